/*
 * Builds the secrets of a new vault and the vault.meta record that stores them sealed.
 * build_session or build_person_session first makes the salts, root key and wrap keys in memory;
 * serialize_meta later turns that session into bytes, choosing the record by whether the session
 * carries a person. Both records seal the root key under the password wrap key. The items key
 * hangs from a root subkey in an owner vault and from a group key in a person vault. Failures
 * return as AppError, while a broken size invariant aborts the process. vault_artifacts_present
 * separately checks a directory for existing vault files.
 */
#include "plugins/vault_creation/new_vault.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo/uuid.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_creation {

namespace new_vault_detail {
namespace {

namespace fs = std::filesystem;
using protocol::ProtocolError;
using protocol::vault_meta::VaultMeta;

// The group key wrap, the roster payload, the roster seal and the stored group_key_epoch all take
// this value and have to agree, because the wrap binds the epoch as associated data.
constexpr std::uint64_t kFirstEpoch = 1;

// Kept for broken size invariants, where going on would overrun a buffer or hand out a malformed
// record. Ordinary failures return an AppError instead.
[[noreturn]] void stop(const char* why) {
  std::fprintf(stderr, "kelo: %s\n", why);
  std::abort();
}

// A failing system random source becomes a Csprng error, so the zero-filled buffer never leaves
// here as a salt or nonce.
template <std::size_t N>
CreationResult<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> out{};
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(out)) return kelo::err(AppError::from_protocol(ProtocolError::Csprng));
  return out;
}

// A UUIDv7 leads with the millisecond time passed in, so ids made at later times sort after
// earlier ones.
CreationResult<Id16> time_ordered_id(std::uint64_t now_unix_ms) {
  kelo_core::rng::OsRng rng;
  auto id = kelo::Uuid::new_v7(now_unix_ms, rng);
  if (!id) return kelo::err(AppError::from_protocol(ProtocolError::Csprng));
  return id->bytes;
}

// Root, items and group keys all come from here, each from its own call, despite the name of the
// generator.
CreationResult<Key32> fresh_key() {
  auto key = protocol::types::generate_root_key();
  if (!key) return kelo::err(AppError::from_protocol(key.error()));
  return std::move(*key);
}

// Lifts a protocol result into a CreationResult, so KELO_TRY can be used on it in functions that
// return AppError.
template <class T>
CreationResult<T> protocol_result(kelo::Result<T, ProtocolError> r) {
  if (!r) return kelo::err(AppError::from_protocol(r.error()));
  return std::move(*r);
}

// The items key sealed under `wrapping_key`, under a fresh time-ordered id.
struct SealedItemsKey {
  Id16 id{};
  SealedSecret sealed;
};
// The id is drawn before the seal because it is part of the associated data. Opening the items key
// needs the same id, so id, nonce and sealed bytes must be stored together. The caller gets the
// plain key back in no form but the sealed one.
CreationResult<SealedItemsKey> seal_new_items_key(KeySpan32 wrapping_key, std::uint64_t now_unix_ms) {
  SealedItemsKey out;
  KELO_TRY(out.id, time_ordered_id(now_unix_ms));
  Key32 items_key;
  KELO_TRY(items_key, fresh_key());
  KELO_TRY(out.sealed, seal_32_byte_secret(wrapping_key, items_key.span(),
                                           protocol::aead::aad_vault_items_key_wrap_v0_2(out.id)));
  return out;
}

// The password side, shared by both kinds of vault.
CreationResult<VaultMeta> core_with_password_side(const VaultCreationSession& s) {
  VaultMeta m;
  m.account_number_hash = s.vault_account_hash;
  m.kdf_params = s.kdf_params;
  m.password_salt = s.password_salt;
  m.recovery_salt = s.recovery_salt;
  SealedSecret pw;
  // The KDF parameters are the associated data of this seal. If the stored parameters are altered,
  // the root key no longer opens, even with the right wrap key.
  KELO_TRY(pw, seal_32_byte_secret(s.password_wrap_key.span(), s.root_key.span(),
                                   protocol::aead::aad_password_wrap_v0_2(s.kdf_params)));
  m.password_nonce = pw.nonce;
  m.password_wrapped_root_key = pw.sealed;
  return m;
}

// Builds the first roster, whose single member is also its owner. The person's key_pair must be
// set, since its public keys are read here. One fingerprint string fills both the member entry and
// the roster's owner field, which ties the two together.
protocol::person_invite::GroupRosterPayload one_owner_roster(const VaultCreationSession& s,
                                                             const CreationPerson& person) {
  using namespace protocol::person_invite;
  const std::string fingerprint = kelo::hex::encode_lower(person.fingerprint);
  GroupRosterMember owner;
  owner.fingerprint_hex = fingerprint;
  owner.person_id_hex = kelo::hex::encode_lower(person.person_id);
  owner.display_name = "";
  owner.role = GroupRosterRole::Owner;
  owner.state = GroupMemberState::Live;
  owner.member_kem_ek_hex = kelo::hex::encode_lower(person.key_pair->kem_ek());
  owner.member_ed_pk_hex = kelo::hex::encode_lower(person.key_pair->ed_pk());
  owner.member_mldsa_vk_hex = kelo::hex::encode_lower(person.key_pair->mldsa_vk());
  owner.continuity = GroupKeyContinuity::Current;
  GroupRosterPayload roster;
  // This is the vault's own hash, which is random for a person vault, and not the hash of the
  // person's account number.
  roster.account_number_hash_hex = kelo::hex::encode_lower(s.vault_account_hash.bytes);
  roster.group_key_epoch = kFirstEpoch;
  roster.owner_fingerprint_hex = fingerprint;
  roster.members.push_back(std::move(owner));
  return roster;
}

// The error_code overload makes a failed query read as false instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether the directory, when it is one, holds an entry that `matches`;
// a failed listing is the error.
template <class Pred>
kelo::Result<bool, kelo_format::IoFailureKind> dir_holds(const fs::path& dir, Pred matches) {
  std::error_code ec;
  // A missing directory is an ordinary no, not an error, so a vault without this subfolder passes.
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (matches(*it)) return true;
  // A failed increment turns the iterator into the end iterator, so the loop looks finished.
  // Testing ec afterwards keeps a listing that was cut short from passing as no match.
  if (ec) return kelo::err(kelo_format::from_io_error_kind(ec));
  return false;
}

}  // namespace
}  // namespace new_vault_detail

namespace nv = new_vault_detail;

// The order matters: the account hash and the salts must exist before the two wrap keys are
// derived from them. The first step that fails ends the build, and the partly filled session is
// dropped.
CreationResult<VaultCreationSession> build_session(const VaultId& vault_id, std::span<const std::uint8_t> password,
                                                   const protocol::types::KdfParams& kdf) {
  VaultCreationSession s;
  s.vault_id = vault_id;
  s.kdf_params = kdf;
  KELO_TRY(s.account_number, nv::protocol_result(protocol::account_number::generate_account_number()));
  // Both derivations below take this hash as input, so it has to be set first.
  s.vault_account_hash = s.account_number.hash;
  auto phrase = protocol::phrase::generate_recovery_phrase();
  if (!phrase) return kelo::err(AppError::from_protocol(phrase.error()));
  KELO_TRY(s.root_key, nv::fresh_key());
  KELO_TRY(s.password_salt, nv::random_bytes<16>());
  KELO_TRY(s.recovery_salt, nv::random_bytes<16>());
  KELO_TRY(s.password_wrap_key, nv::protocol_result(protocol::kdf::derive_password_wrap_key_v0_2(
                                    password, s.vault_account_hash, s.password_salt, kdf)));
  Key32 recovery;
  // The phrase takes the part of the password here, with its own salt. That gives a second,
  // separate wrap key for the same root key, at the cost of a second key derivation.
  KELO_TRY(recovery, nv::protocol_result(protocol::kdf::derive_recovery_wrap_key_v0_2(*phrase, s.vault_account_hash,
                                                                                s.recovery_salt, kdf)));
  s.recovery_wrap_key = std::move(recovery);
  // The phrase moves into the session last because the recovery derivation still reads it.
  s.recovery_phrase = std::move(*phrase);
  return s;
}

// Unlike build_session, this leaves recovery_wrap_key unset. Such a session fits
// build_person_vault_meta, while build_vault_meta refuses it.
CreationResult<VaultCreationSession> build_person_session(const VaultId& vault_id,
                                                          std::span<const std::uint8_t> password,
                                                          const protocol::types::KdfParams& kdf,
                                                          CreationPerson person) {
  VaultCreationSession s;
  s.vault_id = vault_id;
  s.kdf_params = kdf;
  // Copied out of the person while it is still whole; the person itself moves into the session at
  // the end.
  s.account_number = person.account_number;
  KELO_TRY(s.root_key, nv::fresh_key());
  // A random hash, not one taken from the account number, gives vaults of the same person
  // different hashes, and with them different password derivation inputs and group key bindings.
  KELO_TRY(s.vault_account_hash.bytes, nv::random_bytes<16>());
  KELO_TRY(s.password_salt, nv::random_bytes<16>());
  KELO_TRY(s.password_wrap_key, nv::protocol_result(protocol::kdf::derive_password_wrap_key_v0_2(
                                    password, s.vault_account_hash, s.password_salt, kdf)));
  s.person = std::move(person);
  return s;
}

CreationResult<SealedSecret> seal_32_byte_secret(KeySpan32 wrapping_key, KeySpan32 secret,
                                                 std::span<const std::uint8_t> aad) {
  SealedSecret out;
  // A new random nonce for each call lets one wrapping key seal more than once without repeating a
  // nonce.
  KELO_TRY(out.nonce, nv::random_bytes<24>());
  auto sealed = protocol::aead::aead_seal_ctx(wrapping_key, out.nonce, secret, aad);
  if (!sealed) return kelo::err(AppError::from_protocol(sealed.error()));
  // The copy below writes into a fixed 64-byte array, so the length must be proven first: 32 bytes
  // of secret plus a 32-byte tag.
  if (sealed->size() != out.sealed.size()) nv::stop("32-byte plaintext + 32-byte CTX tag = 64 bytes");
  std::copy(sealed->begin(), sealed->end(), out.sealed.begin());
  return out;
}

// The root key ends up sealed twice, once under the password wrap key and once under the recovery
// wrap key, so either one alone opens the vault. Each seal has its own nonce and its own
// associated data.
CreationResult<protocol::vault_meta::VaultMeta> build_vault_meta(const VaultCreationSession& session,
                                           std::optional<protocol::vault_meta::MembershipSection> membership,
                                           std::uint64_t now_unix_ms) {
  protocol::vault_meta::VaultMeta m;
  KELO_TRY(m, nv::core_with_password_side(session));
  // A person session stops here, before anything is sealed under a missing key.
  if (!session.recovery_wrap_key) return kelo::err(AppError::from_protocol(protocol::ProtocolError::InvalidVaultMeta));
  SealedSecret recovery;
  KELO_TRY(recovery, seal_32_byte_secret(session.recovery_wrap_key->span(), session.root_key.span(),
                                         protocol::aead::aad_recovery_wrap_v0_2(session.kdf_params)));
  m.recovery_nonce = recovery.nonce;
  m.recovery_wrapped_root_key = recovery.sealed;
  // The items key is sealed under a subkey derived for that purpose, not under the root key
  // itself. Resealing the same root key under another password therefore leaves this wrap valid.
  const auto wrap = protocol::subkey::derive_subkey_versioned(
      session.root_key.span(), protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::ItemsKeyWrap);
  nv::SealedItemsKey items;
  KELO_TRY(items, nv::seal_new_items_key(wrap.span(), now_unix_ms));
  m.items_key_id = items.id;
  m.items_key_nonce = items.sealed.nonce;
  m.wrapped_items_key = items.sealed.sealed;
  m.membership = std::move(membership);
  return m;
}

CreationResult<kelo_format::Bytes> build_and_serialize_vault_meta(const VaultCreationSession& session,
                                                                  std::uint64_t now_unix_ms) {
  protocol::vault_meta::VaultMeta m;
  KELO_TRY(m, build_vault_meta(session, std::nullopt, now_unix_ms));
  auto bytes = protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(m);
  // Without membership the record has a fixed length. A mismatch means the serializer and the
  // constant have drifted apart, and stopping here keeps such a record from being returned.
  if (bytes.size() != kOwnerMetaLen) nv::stop("an owner vault.meta without membership is 345 bytes");
  return bytes;
}

CreationResult<kelo_format::Bytes> build_and_serialize_vault_meta_with_membership(
    const VaultCreationSession& session, protocol::vault_meta::MembershipSection membership,
    std::uint64_t now_unix_ms) {
  protocol::vault_meta::VaultMeta m;
  KELO_TRY(m, build_vault_meta(session, std::move(membership), now_unix_ms));
  return protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(m);
}

// Builds a chain: the password wrap key opens the root key, an owner subkey of the root key opens
// the group key, and a subkey of the group key opens the items key. Someone given the group key
// can thus reach the items without learning the root key.
CreationResult<PersonVaultMeta> build_person_vault_meta(const VaultCreationSession& session,
                                                        const CreationPerson& person, std::uint64_t now_unix_ms) {
  namespace subkey = protocol::subkey;
  protocol::vault_meta_ntv8::PasswordOnlyVaultMeta out;
  KELO_TRY(out.meta, nv::core_with_password_side(session));
  // The shared password part copied the session's salt, so it is cleared here whatever the session
  // held.
  out.meta.recovery_salt = {};  // no recovery side at all

  Key32 group_key;
  KELO_TRY(group_key, nv::fresh_key());
  const auto owner_wrap = subkey::derive_owner_subkey_v0_2(session.root_key.span(), subkey::OwnerPurpose::GroupKeyWrap);
  SealedSecret sealed_group;
  // Binding the vault hash and the epoch means this wrapped key will not open when copied into
  // another vault's record or stored under another epoch.
  KELO_TRY(sealed_group, seal_32_byte_secret(owner_wrap.span(), group_key.span(),
                                             protocol::aead::aad_vault_group_key_wrap_v0_2(
                                                 session.vault_account_hash, nv::kFirstEpoch)));
  out.group_key_nonce = sealed_group.nonce;
  out.wrapped_group_key = sealed_group.sealed;
  out.group_key_epoch = nv::kFirstEpoch;

  const subkey::GroupKey group(group_key.span());
  // From here on the keys hang from the group key. The items key uses the same helper as an owner
  // vault, but with a group subkey as the wrapping key.
  const auto items_wrap = subkey::derive_group_subkey_v0_2(group, subkey::GroupPurpose::ItemsKeyWrap);
  nv::SealedItemsKey items;
  KELO_TRY(items, nv::seal_new_items_key(items_wrap.span(), now_unix_ms));
  out.meta.items_key_id = items.id;
  out.meta.items_key_nonce = items.sealed.nonce;
  out.meta.wrapped_items_key = items.sealed.sealed;

  kelo_core::rng::OsRng rng;
  // Signing comes before sealing, so the signature is hidden along with the roster and can be
  // checked after opening it. Signing and sealing failures share one error code, so the kind does
  // not tell them apart.
  auto signed_roster = protocol::person_invite::sign_group_roster(*person.key_pair, nv::one_owner_roster(session, person), rng);
  if (!signed_roster) return kelo::err(AppError::from_protocol(protocol::ProtocolError::AeadFailure));
  std::array<std::uint8_t, 24> roster_nonce{};
  KELO_TRY(roster_nonce, nv::random_bytes<24>());
  auto sealed_roster = protocol::person_invite::seal_group_roster(group, session.vault_account_hash.span(), nv::kFirstEpoch,
                                                                  roster_nonce, *signed_roster);
  if (!sealed_roster) return kelo::err(AppError::from_protocol(protocol::ProtocolError::AeadFailure));
  out.sealed_group_roster = std::move(*sealed_roster);

  PersonVaultMeta result;
  KELO_TRY(result.bytes, nv::protocol_result(protocol::vault_meta_ntv8::serialize_vault_meta_ntv8(out)));
  // The group key moves out only after its last use above. The caller receives it in plain form
  // beside the bytes, which hold it sealed.
  result.group_key = std::move(group_key);
  return result;
}

CreationResult<SerializedMeta> serialize_meta(const VaultCreationSession& session,
                                              std::optional<protocol::vault_meta::MembershipSection> membership,
                                              std::uint64_t now_unix_ms) {
  SerializedMeta out;
  if (session.person) {
    PersonVaultMeta person;
    KELO_TRY(person, build_person_vault_meta(session, *session.person, now_unix_ms));
    out.bytes = std::move(person.bytes);
    out.group_key = std::move(person.group_key);
  } else if (membership) {
    // No fixed length is checked on this path, because the size depends on the membership section.
    KELO_TRY(out.bytes, build_and_serialize_vault_meta_with_membership(session, std::move(*membership), now_unix_ms));
  } else {
    KELO_TRY(out.bytes, build_and_serialize_vault_meta(session, now_unix_ms));
  }
  return out;
}

kelo::Result<bool, kelo_format::IoFailureKind> vault_artifacts_present(const std::filesystem::path& dir) {
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  if (ec) return false;
  // The .tmp and .incoming names count as well, so a directory that holds nothing but such a
  // leftover is still reported as occupied.
  for (const char* name : {"vault.meta", "vault.meta.tmp", "vault.meta.incoming", "vault.prefs", "vault.prefs.tmp",
                           "vault.attachments", "vault.attachments.tmp"})
    if (nv::is_regular(dir / name)) return true;
  // Only the extension is looked at, so a subdirectory whose name ends in .kln counts too.
  const auto is_kln = [](const std::filesystem::directory_entry& e) { return e.path().extension() == ".kln"; };
  const auto is_file = [](const std::filesystem::directory_entry& e) { return nv::is_regular(e.path()); };
  // The flag picks the test: true accepts any regular file, false only .kln entries. A readme.txt
  // in attachments therefore counts as an artefact, while the same file in notes does not.
  for (auto [sub, pred] : {std::pair{"notes", false}, std::pair{"attachments", true}, std::pair{"snapshots", false}}) {
    auto held = pred ? nv::dir_holds(dir / sub, is_file) : nv::dir_holds(dir / sub, is_kln);
    // Returns on an error as well as on a hit; only a clean no goes on to the next folder.
    if (!held || *held) return held;
  }
  return false;
}

}  // namespace kelo_core::plugins::vault_creation
