/*
 * Turns a phrase into a person key pair and keeps that pair sealed in one file of the config
 * directory. unlock_person_identity is the main path: it enrolls when there is no usable file,
 * otherwise opens the file and compares the stored pair with the one derived from the phrase. When
 * the two differ, the old pair signs a transition to the new one, the transition is written to its
 * own file, and the new pair is sealed over the old. The remaining entry points open without
 * writing, erase the sealed file, or read the waiting transition.
 */
#include "kelo_core/plugins/account/person_identity.hpp"

#include <algorithm>

#include "kelo/big_endian.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/person_key_transition.hpp"

namespace kelo_core::account {

namespace {

using kelo_format::IoFailureKind;
namespace types = protocol::types;

// Layout of the sealed file: salt in bytes 0 to 15, KDF parameters in 16 to 26, nonce in 27 to 50,
// sealed pair from 51 on. The minimum of 83 leaves at least 32 bytes for the sealed part.
// seal_pair_to_file and open_sealed_file must agree on these offsets, or existing files stop
// opening.
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kParamsOffset = 16;
constexpr std::size_t kPersonNonceOffset = 27;
constexpr std::size_t kSealedOffset = 51;
constexpr std::size_t kMinOpenLen = 83;  // a file of 82 bytes or fewer never opens

// The span points into `s` and must not outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An empty phrase is blank too, as all_of holds for an empty range. Only the six ASCII whitespace
// characters count, so a phrase of one no-break space passes.
bool blank(std::string_view phrase) {
  return std::all_of(phrase.begin(), phrase.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The phrase check every entry point starts with, then the person id hash.
IdentityResult<PersonIdHash> id_hash_of(std::string_view phrase) {
  // The phrase is handed on byte for byte here and in the derivations below, so callers must
  // supply the same spelling each time.
  if (blank(phrase)) return kelo::err(PersonIdentityError::EmptyPhrase);
  return protocol::kdf::person_id_hash(bytes_of(phrase));
}

IdentityResult<std::filesystem::path> config_file(const HostCtx& host, std::string_view name) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(PersonIdentityError::Io);
  return *dir / name;
}

}  // namespace

std::string_view to_string(PersonIdentityError e) noexcept {
  return KELO_ENUM_NAMES(PersonIdentityError, KELO_PERSON_IDENTITY_ERROR_KINDS).name(e, "Internal");
}

IdentityResult<std::filesystem::path> sealed_path(const HostCtx& host) { return config_file(host, kSealedFileName); }

IdentityResult<std::filesystem::path> pending_transition_path(const HostCtx& host) {
  return config_file(host, kPendingTransitionFileName);
}

bool is_erased_frame(std::span<const std::uint8_t> file) {
  // The length has to match as well: a run of zeros of any other size is not taken as erased and
  // goes to open_sealed_file, which refuses it.
  return file.size() == kSealedFileLen && std::all_of(file.begin(), file.end(), [](std::uint8_t b) { return b == 0; });
}

// No randomness enters: phrase, id and cost.kdf fix one seed, which is expanded into a separate
// seed for each of the three key types. A changed cost.kdf therefore gives another pair for the
// same phrase, which migrate_pair then treats as a successor.
IdentityResult<PersonKeyPair> deterministic_pair(std::string_view phrase, const PersonIdHash& id,
                                                 const PersonIdentityCost& cost) {
  auto seed = protocol::kdf::derive_person_identity_seed(bytes_of(phrase), id, cost.kdf);
  if (!seed) return kelo::err(PersonIdentityError::Invalid);
  const auto seeds = protocol::kdf::expand_person_identity_key_seeds(seed->span());
  return PersonKeyPair::generate_raw(seeds.ml_kem_768.span(), seeds.ed25519.span(), seeds.ml_dsa_65.span());
}

IdentityResult<PersonKeyPair> open_sealed_file(std::span<const std::uint8_t> file, std::string_view phrase,
                                               const PersonIdHash& id) {
  // The length is checked before any indexing; the fixed fields below reach up to byte 50.
  if (is_erased_frame(file) || file.size() < kMinOpenLen) return kelo::err(PersonIdentityError::Invalid);
  if (file[kParamsOffset] != types::KDF_ID_ARGON2ID || file[26] != types::ARGON2_VERSION_13)
    return kelo::err(PersonIdentityError::Invalid);
  // The KDF parameters come from the file, not from the current cost, so a file sealed at another
  // cost still opens. They are validated before the derivation runs with them.
  const types::KdfParams params{kelo::bytes::be32(file, 17), kelo::bytes::be32(file, 21), file[25], file[26]};
  if (!types::validate_kdf_params(params)) return kelo::err(PersonIdentityError::Invalid);
  auto key = protocol::kdf::derive_person_keypair_wrap_key_from_normalized(
      bytes_of(phrase), id, file.subspan<0, kSaltLen>(), params);
  if (!key) return kelo::err(PersonIdentityError::Invalid);
  auto pair = PersonKeyPair::open(key->span(), file.subspan<kPersonNonceOffset, 24>(), file.subspan(kSealedOffset));
  // A wrong phrase and a damaged file end in the same Invalid.
  if (!pair) return kelo::err(PersonIdentityError::Invalid);
  return std::move(*pair);
}

IdentityResult<UnlockedPersonIdentity> migrate_pair(const PersonKeyPair& stored, std::string_view phrase,
                                                    const PersonIdHash& id, const PersonIdentityCost& cost) {
  auto derived = deterministic_pair(phrase, id, cost);
  if (!derived) return kelo::err(derived.error());
  // Equal fingerprints mean the stored pair already is the derived one. The empty transition tells
  // unlock_person_identity that nothing has to be written.
  if (derived->fingerprint() == stored.fingerprint()) return UnlockedPersonIdentity{std::move(*derived), std::nullopt};
  protocol::person_invite::PersonKeyTransition transition;
  transition.outgoing_kem_ek = stored.kem_ek();
  transition.outgoing_ed_pk = stored.ed_pk();
  transition.outgoing_mldsa_vk = stored.mldsa_vk();
  transition.successor_fingerprint = derived->fingerprint();
  rng::OsRng os;
  // The stored pair signs, not the derived one: the statement carries the old public keys and the
  // successor's fingerprint, so whoever knows the old keys can verify the change.
  auto signed_transition = protocol::person_invite::sign_person_key_transition(stored, transition, os);
  if (!signed_transition) return kelo::err(PersonIdentityError::Internal);
  // The transition travels in the signed frame of group packages.
  auto encoded = protocol::person_invite::encode_signed_group_package(
      {std::move(signed_transition->statement), std::move(signed_transition->signature)});
  if (!encoded) return kelo::err(PersonIdentityError::Internal);
  return UnlockedPersonIdentity{std::move(*derived), std::move(*encoded)};
}

IdentityResult<void> seal_pair_to_file(const HostCtx& host, const kelo_format::VaultIo& io, std::string_view phrase,
                                       const PersonIdHash& id, const PersonKeyPair& pair,
                                       const PersonIdentityCost& cost) {
  auto path = sealed_path(host);
  if (!path) return kelo::err(path.error());
  // Each sealing draws a new salt, so the wrap key differs even when the same phrase and pair are
  // sealed again.
  std::array<std::uint8_t, kSaltLen> salt{};
  rng::OsRng os;
  if (!os.try_fill_bytes(salt)) return kelo::err(PersonIdentityError::Internal);
  auto key = protocol::kdf::derive_person_keypair_wrap_key_from_normalized(bytes_of(phrase), id, salt, cost.kdf);
  if (!key) return kelo::err(PersonIdentityError::Invalid);
  auto sealed = pair.seal(key->span());
  if (!sealed) return kelo::err(PersonIdentityError::Invalid);
  if (!io.create_dir_all(path->parent_path())) return kelo::err(PersonIdentityError::Io);
  const auto params = types::serialize_kdf_params(cost.kdf);
  // Sized from the ciphertext, so the last copy below ends exactly at the end of the file. The
  // parameters are stored next to the salt because open_sealed_file needs both to derive the same
  // wrap key.
  kelo_format::Bytes file(kSealedOffset + sealed->ciphertext.size());
  std::copy(salt.begin(), salt.end(), file.begin());
  std::copy(params.begin(), params.end(), file.begin() + kParamsOffset);
  std::copy(sealed->nonce.begin(), sealed->nonce.end(), file.begin() + kPersonNonceOffset);
  std::copy(sealed->ciphertext.begin(), sealed->ciphertext.end(), file.begin() + kSealedOffset);
  if (!io.write(*path, std::move(file), kelo_format::WriteOptions::vault_file()))
    return kelo::err(PersonIdentityError::Io);
  return {};
}

IdentityResult<PersonKeyPair> enroll_fresh(const kelo_format::VaultIo& io, const HostCtx& host,
                                           std::string_view phrase, const PersonIdHash& id,
                                           const PersonIdentityCost& cost) {
  auto pair = deterministic_pair(phrase, id, cost);
  if (!pair) return kelo::err(pair.error());
  // The pair is returned only once it is on disk; a failed write fails the enrollment.
  if (auto sealed = seal_pair_to_file(host, io, phrase, id, *pair, cost); !sealed) return kelo::err(sealed.error());
  return std::move(*pair);
}

IdentityResult<UnlockedPersonIdentity> unlock_person_identity(const HostCtx& host, const kelo_format::VaultIo& io,
                                                              std::string_view phrase,
                                                              const PersonIdentityCost& cost) {
  auto id = id_hash_of(phrase);
  if (!id) return kelo::err(id.error());
  auto path = sealed_path(host);
  if (!path) return kelo::err(path.error());
  auto file = io.read(*path);
  // Only NotFound may lead to enrollment. Treating another read error the same way would write a
  // new file over one that exists but could not be read just now.
  if (!file && file.error() != IoFailureKind::NotFound) return kelo::err(PersonIdentityError::Io);
  if (!file || is_erased_frame(*file)) {
    auto pair = enroll_fresh(io, host, phrase, *id, cost);
    if (!pair) return kelo::err(pair.error());
    return UnlockedPersonIdentity{std::move(*pair), std::nullopt};
  }
  // A phrase that does not open the file ends here with Invalid and leaves the file as it was; it
  // never enrolls over it.
  auto stored = open_sealed_file(*file, phrase, *id);
  if (!stored) return kelo::err(stored.error());
  auto migrated = migrate_pair(*stored, phrase, *id, cost);
  if (!migrated || !migrated->transition) return migrated;
  // The transition is on disk before the new pair replaces the old one: a
  // crash in between migrates again at the next unlock.
  auto pending = pending_transition_path(host);
  if (!pending) return kelo::err(pending.error());
  if (!io.create_dir_all(pending->parent_path())) return kelo::err(PersonIdentityError::Io);
  // The transition is copied into the write, not moved, because the caller receives it in the
  // result as well.
  if (!io.write(*pending, *migrated->transition, kelo_format::WriteOptions::vault_file()))
    return kelo::err(PersonIdentityError::Io);
  if (auto sealed = seal_pair_to_file(host, io, phrase, *id, migrated->pair, cost); !sealed)
    return kelo::err(sealed.error());
  return migrated;
}

IdentityResult<PersonKeyPair> open_person_identity_without_mutation(const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    std::string_view phrase) {
  auto id = id_hash_of(phrase);
  if (!id) return kelo::err(id.error());
  auto path = sealed_path(host);
  if (!path) return kelo::err(path.error());
  auto file = io.read(*path);
  if (!file) {
    // With no file there is nothing to open, and this path must not enroll, so the answer is
    // Invalid. An erased file gives the same through open_sealed_file. The pair returned is the
    // stored one, even where an unlock would migrate it.
    return kelo::err(file.error() == IoFailureKind::NotFound ? PersonIdentityError::Invalid
                                                             : PersonIdentityError::Io);
  }
  return open_sealed_file(*file, phrase, *id);
}

IdentityResult<void> delete_sealed_file(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto path = sealed_path(host);
  if (!path) return kelo::err(path.error());
  auto file = io.read(*path);
  if (file) {
    const std::size_t len = file->size();
    // Wipes the copy just read into memory; the write below then puts zeros of the same length in
    // the file's place. At kSealedFileLen bytes that is what is_erased_frame recognises, so the
    // next unlock enrolls again.
    kelo::secure_wipe(file->data(), len);
    if (auto zeroed = io.write(*path, kelo_format::Bytes(len, 0), kelo_format::WriteOptions::vault_file());
        !zeroed && zeroed.error() != IoFailureKind::NotFound)
      return kelo::err(PersonIdentityError::Io);
  } else if (file.error() != IoFailureKind::NotFound) {
    return kelo::err(PersonIdentityError::Io);
  }
  // Reached also when the sealed file was missing, so calling again after a partial failure
  // finishes the job. A file that is already gone counts as removed.
  auto pending = pending_transition_path(host);
  if (!pending) return kelo::err(pending.error());
  if (auto removed = io.remove_file(*pending); !removed && removed.error() != IoFailureKind::NotFound)
    return kelo::err(PersonIdentityError::Io);
  return {};
}

IdentityResult<std::optional<std::vector<std::uint8_t>>> read_pending_person_key_transition(
    const HostCtx& host, const kelo_format::VaultIo& io) {
  auto path = pending_transition_path(host);
  if (!path) return kelo::err(path.error());
  auto file = io.read(*path);
  if (!file) {
    // No file is a normal state and gives success with an empty optional. A file of zero bytes is
    // Invalid instead, so a caller never receives an empty transition.
    if (file.error() == IoFailureKind::NotFound) return std::optional<std::vector<std::uint8_t>>();
    return kelo::err(PersonIdentityError::Io);
  }
  if (file->empty()) return kelo::err(PersonIdentityError::Invalid);
  return std::optional<std::vector<std::uint8_t>>(std::move(*file));
}

}  // namespace kelo_core::account
