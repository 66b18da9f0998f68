/*
 * Seals a member's vault keys into a small JSON file and opens them again. Writing packs the keys
 * into a fixed 232-byte payload, encrypts it under a wrap key with the vault id and account hash
 * as associated data, and stores the result as hex beside the salt and nonce. The password writers
 * derive that wrap key first; the provider writer is handed one. Reading caps the size, parses,
 * checks version and vault id, decrypts and unpacks. Packing and unpacking share only the offset
 * constants, so both must change together.
 */
#include "plugins/sync/people/member_unlock_store.hpp"

#include <algorithm>

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo_format/pretty_json.hpp"
#include "json_document.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"

namespace kelo_core::plugins::sync::member_unlock_store {

namespace {

namespace fs = std::filesystem;
using protocol::person_key::kSecretFormBytes;
using protocol::person_key::PersonKeyPair;

// The eight members are flat; members this reader does not know may nest a
// little.
constexpr std::size_t kEnvelopeJsonDepth = 8;

// Payload layout: group key 0 to 31, items key 32 to 63, binding id 64 to 79, epoch 80 to 87,
// person id 88 to 103, key pair 104 to 231. Nothing in the payload names these offsets, so moving
// one makes credentials already on disk unpack wrongly even though they still decrypt.
constexpr std::size_t kGroupAt = 0;
constexpr std::size_t kItemsAt = 32;
constexpr std::size_t kBindingAt = 64;
constexpr std::size_t kEpochAt = 80;
constexpr std::size_t kPersonAt = 88;
constexpr std::size_t kSeedsAt = 104;
static_assert(kSeedsAt + kSecretFormBytes == kPayloadBytes);

// Does no bounds check: the caller must have sized `out` to hold at least `at` + N bytes. N is
// part of the type, so a field of the wrong fixed length does not compile.
template <std::size_t N>
void put(kelo::SecretBytes& out, std::size_t at, std::span<const std::uint8_t, N> bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

template <std::size_t N>
std::array<std::uint8_t, N> take(const kelo::SecretBytes& in, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

kelo::SecretBytes build_payload(const MemberSealKeys& keys) {
  kelo::SecretBytes payload(kPayloadBytes, 0);
  put<32>(payload, kGroupAt, keys.group_key);
  put<32>(payload, kItemsAt, keys.items_key);
  put<16>(payload, kBindingAt, keys.binding_id);
  // Low byte first, whatever the host's byte order: epoch 258 is stored as 2, 1 and six zeros.
  // read_member_unlock_with_wrap_key shifts the bytes back the same way.
  for (std::size_t i = 0; i < 8; ++i)
    payload[kEpochAt + i] = static_cast<std::uint8_t>(keys.epoch >> (8 * i));
  put<16>(payload, kPersonAt, keys.person_id);
  // The seeds' own container wipes itself when this scope ends.
  const auto seeds = keys.person_keypair.to_plaintext_bytes();
  put<kSecretFormBytes>(payload, kSeedsAt, seeds.span());
  return payload;
}

kelo::Result<void, StoreFailure> write_envelope(const kelo_format::VaultIo& io, const fs::path& dir,
                                                const MemberUnlockEnvelope& envelope) {
  const std::string text = encode_envelope(envelope);
  if (!io.write(credential_path(dir), kelo_format::Bytes(text.begin(), text.end()),
                kelo_format::WriteOptions::vault_file()))
    return kelo::err(StoreFailure{});
  return {};
}

std::optional<std::string> text_of(const std::map<std::string_view, const protocol::json_tree::JsonValue*>& m,
                                   std::string_view key) {
  const auto* v = json_document::member(m, key);
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

// A negative number is refused by its sign rather than wrapped to a large unsigned value: -1 gives
// none, 7 gives 7.
std::optional<std::uint64_t> unsigned_of(const protocol::json_tree::JsonValue& v) {
  const auto* n = v.as_integer();
  if (n == nullptr || n->negative) return std::nullopt;
  return n->magnitude;
}

}  // namespace

fs::path credential_path(const fs::path& dir) { return dir / kCredentialFile; }
fs::path attempts_path(const fs::path& dir) { return dir / kAttemptsFile; }

std::string hex_lower(std::span<const std::uint8_t> bytes) { return kelo::hex::encode_lower(bytes); }

std::string encode_envelope(const MemberUnlockEnvelope& e) {
  kelo_format::PrettyJsonWriter w(1024);
  w.begin_object();
  w.key("version");
  w.uint(e.version);
  w.key("vault_id_hex");
  w.string(e.vault_id_hex);
  w.key("account_hash_hex");
  w.string(e.account_hash_hex);
  w.key("method");
  w.string(e.method);
  w.key("group_key_epoch");
  // Takes a pointer so that a missing epoch can be told from epoch 0. decode_envelope reads a null
  // value or an absent key as no epoch.
  w.optional_uint(e.group_key_epoch ? &*e.group_key_epoch : nullptr);
  w.key("salt_hex");
  w.string(e.salt_hex);
  w.key("nonce_hex");
  w.string(e.nonce_hex);
  w.key("sealed_hex");
  w.string(e.sealed_hex);
  w.end_object();
  return w.take();
}

std::optional<MemberUnlockEnvelope> decode_envelope(std::span<const std::uint8_t> bytes) {
  // read_envelope asks for at most 16385 bytes, so a file of 16384 still passes here and a longer
  // one is refused before parsing.
  if (bytes.size() > kMaxEnvelopeBytes) return std::nullopt;
  const auto parsed = json_document::parse_whole(bytes, kEnvelopeJsonDepth);
  if (!parsed) return std::nullopt;
  const auto members = json_document::members_of(*parsed);
  if (!members) return std::nullopt;
  MemberUnlockEnvelope out;
  const auto* version = json_document::member(*members, "version");
  if (version == nullptr) return std::nullopt;
  const auto v = unsigned_of(*version);
  if (!v) return std::nullopt;
  out.version = *v;
  // The one optional field: absent or null leaves it empty, but a present value of the wrong kind,
  // such as a string or -1, fails the whole envelope.
  if (const auto* epoch = json_document::member(*members, "group_key_epoch"); epoch != nullptr && !epoch->is_null()) {
    const auto e = unsigned_of(*epoch);
    if (!e) return std::nullopt;
    out.group_key_epoch = *e;
  }
  auto vault = text_of(*members, "vault_id_hex");
  auto account = text_of(*members, "account_hash_hex");
  auto method = text_of(*members, "method");
  auto salt = text_of(*members, "salt_hex");
  auto nonce = text_of(*members, "nonce_hex");
  auto sealed = text_of(*members, "sealed_hex");
  if (!vault || !account || !method || !salt || !nonce || !sealed) return std::nullopt;
  out.vault_id_hex = std::move(*vault);
  out.account_hash_hex = std::move(*account);
  out.method = std::move(*method);
  out.salt_hex = std::move(*salt);
  out.nonce_hex = std::move(*nonce);
  out.sealed_hex = std::move(*sealed);
  return out;
}

kelo::Result<void, StoreFailure> write_sealed(const kelo_format::VaultIo& io, const fs::path& dir,
                                              const MemberSealKeys& keys, std::string_view method,
                                              const std::array<std::uint8_t, 16>& salt, KeySpan32 wrap_key) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  rng::OsRng os;
  // A new nonce for each seal, because the same wrap key can come in more than once and a nonce
  // repeated under one key would break the encryption. Without randomness nothing is written.
  if (!os.try_fill_bytes(nonce)) return kelo::err(StoreFailure{});
  const kelo::SecretBytes payload = build_payload(keys);
  // The reader must rebuild the same associated data or decryption fails. The vault id and account
  // hash are its only inputs here; the method, the salt and the envelope's epoch are not among
  // them.
  const auto aad = protocol::aead::aad_person_member_unlock_store(keys.vault_id, keys.account_hash);
  const auto sealed = protocol::aead::aead_seal_ctx(wrap_key, nonce, payload, aad);
  // The reader takes exactly 264 sealed bytes, 232 of payload and 32 added by the sealing, so
  // another length would leave a file that could never be opened.
  if (!sealed || sealed->size() != kSealedBytes) return kelo::err(StoreFailure{});
  MemberUnlockEnvelope envelope{.version = 1,
                                .vault_id_hex = hex_lower(keys.vault_id),
                                .account_hash_hex = hex_lower(keys.account_hash),
                                .method = std::string(method),
                                .group_key_epoch = keys.epoch,
                                .salt_hex = hex_lower(salt),
                                .nonce_hex = hex_lower(nonce),
                                .sealed_hex = hex_lower(*sealed)};
  return write_envelope(io, dir, envelope);
}

kelo::Result<void, StoreFailure> write_member_unlock_provider(const kelo_format::VaultIo& io, const fs::path& dir,
                                                              const MemberSealKeys& keys, std::string_view method,
                                                              const std::array<std::uint8_t, 16>& salt,
                                                              KeySpan32 wrap_key) {
  return write_sealed(io, dir, keys, method, salt, wrap_key);
}

// Derivation comes before the write, so a failed derivation leaves the existing file as it was.
// The key is handed back only once the envelope is stored; it is the same wrap key that
// read_member_unlock_with_wrap_key needs.
kelo::Result<kelo::SecretArray<32>, StoreFailure> write_member_unlock_password_with_salt(
    const kelo_format::VaultIo& io, const fs::path& dir, const MemberSealKeys& keys,
    const protocol::types::KdfParams& params, std::string_view password, const std::array<std::uint8_t, 16>& salt) {
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(password.data()),
                                             password.size());
  auto key = protocol::kdf::derive_person_vault_member_unlock_key(secret, keys.account_hash, salt, params);
  if (!key) return kelo::err(StoreFailure{});
  if (auto ok = write_sealed(io, dir, keys, kMethodPassword, salt, key->span()); !ok) return kelo::err(ok.error());
  return std::move(*key);
}

// The new salt gives a new wrap key even for an unchanged password, so a key kept from an earlier
// call does not open the file written here.
kelo::Result<kelo::SecretArray<32>, StoreFailure> write_member_unlock_password(
    const kelo_format::VaultIo& io, const fs::path& dir, const MemberSealKeys& keys,
    const protocol::types::KdfParams& params, std::string_view password) {
  std::array<std::uint8_t, 16> salt{};
  rng::OsRng os;
  if (!os.try_fill_bytes(salt)) return kelo::err(StoreFailure{});
  return write_member_unlock_password_with_salt(io, dir, keys, params, password, salt);
}

std::optional<MemberUnlockEnvelope> read_envelope(const kelo_format::VaultIo& io, const fs::path& dir) {
  // One byte over the cap tells an oversized file from one at the cap.
  const auto bytes = io.read_prefix(credential_path(dir), kMaxEnvelopeBytes + 1);
  if (!bytes) return std::nullopt;
  return decode_envelope(*bytes);
}

std::optional<std::string> member_unlock_method(const kelo_format::VaultIo& io, const fs::path& dir) {
  auto envelope = read_envelope(io, dir);
  if (!envelope || envelope->version != 1) return std::nullopt;
  // Refers into the envelope, so the comparisons have to finish before the method is moved out
  // below.
  const auto& m = envelope->method;
  if (m != kMethodPin && m != kMethodPassword && m != kMethodBiometric) return std::nullopt;
  return std::move(envelope->method);
}

std::optional<OpenedMemberUnlock> read_member_unlock_with_wrap_key(const kelo_format::VaultIo& io,
                                                                   const fs::path& dir, const Id16& vault_id,
                                                                   KeySpan32 wrap_key) {
  const auto envelope = read_envelope(io, dir);
  if (!envelope || envelope->version != 1) return std::nullopt;
  // Compared as text against lower-case hex, so the same id written in upper case does not match.
  if (envelope->vault_id_hex != hex_lower(vault_id)) return std::nullopt;
  // Taken from the file, as the caller passes none. It feeds the associated data below, so an
  // altered hash makes the decryption fail rather than yield another account.
  const auto account_hash = kelo::hex::decode_lower<16>(envelope->account_hash_hex);
  if (!account_hash) return std::nullopt;
  const auto nonce = hex_n(envelope->nonce_hex, kNonceBytes);
  const auto sealed = hex_n(envelope->sealed_hex, kSealedBytes);
  if (!nonce || !sealed) return std::nullopt;
  const auto aad = protocol::aead::aad_person_member_unlock_store(vault_id, *account_hash);
  const auto payload = protocol::aead::aead_open_ctx(
      wrap_key, std::span<const std::uint8_t, kNonceBytes>(nonce->data(), kNonceBytes), *sealed, aad);
  if (!payload || payload->size() != kPayloadBytes) return std::nullopt;

  OpenedMemberUnlock out;
  out.person_keypair = std::make_unique<PersonKeyPair>(PersonKeyPair::from_plaintext_bytes(
      std::span<const std::uint8_t, kSecretFormBytes>(payload->data() + kSeedsAt, kSecretFormBytes)));
  out.group_key = Key32(std::span<const std::uint8_t, 32>(payload->data() + kGroupAt, 32));
  out.items_key = Key32(std::span<const std::uint8_t, 32>(payload->data() + kItemsAt, 32));
  out.binding_id = take<16>(*payload, kBindingAt);
  out.person_id = take<16>(*payload, kPersonAt);
  for (std::size_t i = 0; i < 8; ++i) out.epoch |= static_cast<std::uint64_t>((*payload)[kEpochAt + i]) << (8 * i);
  out.account_hash = *account_hash;
  // Needs person_id and account_hash filled in above, and the key derived next needs this id. That
  // key comes from the wrap key, so the reader never needs the password or phrase itself.
  out.profile_id = protocol::kdf::person_profile_id(out.person_id, out.account_hash);
  out.profile_key = protocol::kdf::derive_person_vault_profile_key_from_gate(wrap_key, out.profile_id);
  return out;
}

}  // namespace kelo_core::plugins::sync::member_unlock_store
