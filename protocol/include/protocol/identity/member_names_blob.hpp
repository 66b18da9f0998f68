// Display names the members of a shared vault give themselves: one signed
// row per person id, and the sealed singleton "KLO5" (`vault.member-names`)
// that carries the map, bound to the vault id and group-key epoch. The twin
// of the device bindings: the same hex and signature rules, the same
// exact-re-encoding rule for the JSON plaintext, the same envelope.
//
// Rows are never deleted: clearing a name is a tombstone with an empty name
// at a higher version. A merge never lets a row that does not verify replace
// a row that does: otherwise any member could overwrite another member's
// name with an unsigned row at a higher version, and readers, who show only
// verified rows, would lose the real one.
//
// Pure functions; safe from any thread. Verification costs one hybrid
// signature check per row: run partitions and merges on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/json/json_tree.hpp"

namespace protocol::member_names_blob {

using person_key::PersonKeyPair;
using person_key::PersonPublicHalf;
using person_key::PersonSigned;

inline constexpr std::size_t kPersonIdBytes = 16;
inline constexpr std::size_t kMessageHeadBytes = 45;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kBlobAadBytes = 54;
inline constexpr std::size_t kPlaintextCap = 4u * 1024 * 1024;

using PersonId = std::array<std::uint8_t, kPersonIdBytes>;
using PersonIdSpan = std::span<const std::uint8_t, kPersonIdBytes>;

struct MemberNameEntry {
  std::string name;  // UTF-8; empty in a tombstone
  std::uint64_t version = 0;
  bool tombstone = false;
  std::string signature_hex;  // 6746 lower-case hex
  bool operator==(const MemberNameEntry&) const = default;
};

// Keyed by the person id as 32 lower-case hex characters (byte order).
using MemberNamesMap = std::map<std::string, MemberNameEntry>;

#define KELO_MEMBER_NAMES_BLOB_ERROR_KINDS(X) \
  X(Truncated)                                \
  X(BadMagic)                                 \
  X(UnsupportedVersion)                       \
  X(UnsupportedFormat)                        \
  X(TooLarge)                                 \
  X(LengthMismatch)                           \
  X(AeadFailure)                              \
  X(Csprng)                                   \
  X(InvalidMap)                               \
  X(NotCanonical)                             \
  X(ZeroEpoch)                                \
  X(SigningFailed)
enum class MemberNamesBlobError : std::uint8_t { KELO_MEMBER_NAMES_BLOB_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(MemberNamesBlobError e) noexcept;

std::optional<PersonId> person_id_from_hex(std::string_view text);
std::optional<PersonSigned> signature_from_hex(std::string_view text);

// label (20) | person id | be64 version | tombstone byte | name bytes.
std::vector<std::uint8_t> member_name_signed_bytes(PersonIdSpan person_id, std::uint64_t version, bool tombstone,
                                                   std::string_view name);

// Does not check the name against the map's rules; callers keep it within them.
kelo::Result<MemberNameEntry, MemberNamesBlobError> sign_member_name(const PersonKeyPair& signer,
                                                                     PersonIdSpan person_id, std::uint64_t version,
                                                                     bool tombstone, std::string_view name,
                                                                     kelo_core::rng::RandomSource& rng);

// No fingerprint is compared: the caller picks the half by person id.
bool verify_member_name(const PersonPublicHalf& member, PersonIdSpan person_id, const MemberNameEntry& entry);
bool verify_member_removal(const PersonPublicHalf& removal_signer, PersonIdSpan person_id,
                           const MemberNameEntry& entry);

// Who may vouch for a row: the member its key names (the lookup is called
// with the key text; signer_table gives the ASCII-lower-case table lookup
// partition_verified uses) and, for tombstones, the removal signer, which
// a merge cannot be built without (see BindingSigners).
using NameSigners = device_binding_blob::BindingSigners;

// The row verifies under its key as partition_verified decides.
bool name_verifies(const NameSigners& signers, std::string_view key, const MemberNameEntry& entry);

struct PartitionedNames {
  MemberNamesMap verified;
  std::vector<std::string> unverified;  // input key order
};
// `members` is keyed by person id text; keys are looked up in ASCII lower case.
PartitionedNames partition_verified(const MemberNamesMap& map, const std::map<std::string, PersonPublicHalf>& members,
                                    const PersonPublicHalf* removal_signer);

MemberNamesMap live_member_names(const MemberNamesMap& map);

// A row that verifies beats one that does not, whichever side it is on and
// whatever its version. Between rows alike in that: the higher version; then
// the tombstone; then the byte-wise greater name; then the greater signature
// text. Never fails; the result does not depend on which map is local.
MemberNamesMap merge_member_names(const MemberNamesMap& local, const MemberNamesMap& incoming,
                                  const NameSigners& signers);

// A live name is 1 to 64 bytes of valid UTF-8, a tombstone's name is empty;
// the signature is 6746 lower-case hex characters.
bool valid_entry(const MemberNameEntry& entry);
void write_entry_json(std::string& out, const MemberNameEntry& entry);
std::optional<MemberNameEntry> read_entry(const json_tree::JsonValue& value);

kelo::Result<MemberNamesMap, MemberNamesBlobError> parse_member_names_map(std::span<const std::uint8_t> bytes);
kelo::Result<std::string, MemberNamesBlobError> encode_member_names_map(const MemberNamesMap& map);

std::array<std::uint8_t, kBlobAadBytes> aad_member_names_blob(std::span<const std::uint8_t, 16> vault_id,
                                                              std::uint64_t epoch);

// `key` is the member-names group subkey. The nonce comes from the system
// random source, or from `rng`.
kelo::Result<std::vector<std::uint8_t>, MemberNamesBlobError> encode_member_names_blob(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch,
    const MemberNamesMap& map);
kelo::Result<std::vector<std::uint8_t>, MemberNamesBlobError> encode_member_names_blob(
    kelo_core::rng::RandomSource& rng, std::span<const std::uint8_t, 32> key,
    std::span<const std::uint8_t, 16> vault_id, std::uint64_t epoch, const MemberNamesMap& map);
// Bytes after the sealed part are not examined.
kelo::Result<MemberNamesMap, MemberNamesBlobError> decode_member_names_blob(std::span<const std::uint8_t, 32> key,
                                                                           std::span<const std::uint8_t, 16> vault_id,
                                                                           std::uint64_t epoch,
                                                                           std::span<const std::uint8_t> blob);

}  // namespace protocol::member_names_blob
