// The person identity files of the app config directory:
// "person_keypair.sealed", the person's hybrid key pair sealed under a key
// derived from the recovery phrase, and "person_key_transition.pending", the
// signed move from an older stored pair to the pair the phrase derives, left
// for the person-account code to publish. The pair is derived from the
// phrase, so a lost file is re-created from it.
//
//   0 salt(16) | 16 0x01 | 17 memory be32 | 21 iterations be32 |
//   25 parallelism | 26 0x13 | 27 nonce(24) | 51 sealed pair (128 + 32)
//
// A file of exactly 211 zero bytes (the erased frame) counts as no identity.
//
// The phrase is handed in already normalised and only borrowed. Every
// secret (seeds, wrapping keys, the old pair) is wiped on every path. Nothing
// here logs.
//
// Thread safety: any thread; blocking (Argon2id runs inline: call it on the
// blocking pool).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/host.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core::account {

using protocol::person_key::PersonKeyPair;
using PersonIdHash = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kSealedFileName = "person_keypair.sealed";
inline constexpr std::string_view kPendingTransitionFileName = "person_key_transition.pending";
inline constexpr std::size_t kSealedFileLen = 211;

// The values are the list order, from 0.
#define KELO_PERSON_IDENTITY_ERROR_KINDS(X)                                              \
  X(EmptyPhrase) /* empty or only white space */                                         \
  X(Invalid) /* does not open (wrong phrase, damage, erased or absent where required) */ \
  X(Io) /* no config directory, or a read, directory or write failed */                  \
  X(Internal) /* no randomness, or signing or encoding the transition failed */
enum class PersonIdentityError : std::uint8_t { KELO_PERSON_IDENTITY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(PersonIdentityError e) noexcept;

template <class T>
using IdentityResult = kelo::Result<T, PersonIdentityError>;

// The cost of the phrase derivations (the pair's seed and the file's
// wrapping key). Every caller of the system uses the default; tests pass a
// cheap one.
struct PersonIdentityCost {
  protocol::types::KdfParams kdf = protocol::types::PERSON_KDF_PARAMS;
};

struct UnlockedPersonIdentity {
  PersonKeyPair pair;
  // The encoded signed transition, when the stored pair was migrated.
  std::optional<std::vector<std::uint8_t>> transition;
};

IdentityResult<std::filesystem::path> sealed_path(const HostCtx& host);
IdentityResult<std::filesystem::path> pending_transition_path(const HostCtx& host);

bool is_erased_frame(std::span<const std::uint8_t> file);

// The same phrase always gives the same pair.
IdentityResult<PersonKeyPair> deterministic_pair(std::string_view phrase, const PersonIdHash& id,
                                                 const PersonIdentityCost& cost = {});
IdentityResult<PersonKeyPair> open_sealed_file(std::span<const std::uint8_t> file, std::string_view phrase,
                                               const PersonIdHash& id);
// The derived pair, and the encoded transition signed by the stored pair
// when the two differ.
IdentityResult<UnlockedPersonIdentity> migrate_pair(const PersonKeyPair& stored, std::string_view phrase,
                                                    const PersonIdHash& id, const PersonIdentityCost& cost = {});

IdentityResult<void> seal_pair_to_file(const HostCtx& host, const kelo_format::VaultIo& io,
                                       std::string_view phrase, const PersonIdHash& id,
                                       const PersonKeyPair& pair, const PersonIdentityCost& cost = {});
IdentityResult<PersonKeyPair> enroll_fresh(const kelo_format::VaultIo& io, const HostCtx& host,
                                           std::string_view phrase, const PersonIdHash& id,
                                           const PersonIdentityCost& cost = {});

// Creates, migrates or re-seals the file as needed.
IdentityResult<UnlockedPersonIdentity> unlock_person_identity(const HostCtx& host, const kelo_format::VaultIo& io,
                                                              std::string_view phrase,
                                                              const PersonIdentityCost& cost = {});
// The stored pair as it is; never writes, never derives a new pair.
IdentityResult<PersonKeyPair> open_person_identity_without_mutation(const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    std::string_view phrase);
// Forgets the stored pair on this device: the file's content is replaced by
// as many zero bytes as it held (the erased frame for a whole file) through
// the private atomic write, then the pending transition is removed. The
// rename leaves the old blocks on the disk, sealed under the phrase, until
// they are reused: this forgets the pair, it does not scrub the disk.
// Absent files are no error; Io for anything else.
IdentityResult<void> delete_sealed_file(const HostCtx& host, const kelo_format::VaultIo& io);
// The pending file's bytes; nothing without a file; Invalid when empty.
IdentityResult<std::optional<std::vector<std::uint8_t>>> read_pending_person_key_transition(
    const HostCtx& host, const kelo_format::VaultIo& io);

}  // namespace kelo_core::account
