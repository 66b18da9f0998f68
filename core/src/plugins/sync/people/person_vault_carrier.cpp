#include "plugins/sync/people/person_vault_carrier.hpp"

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/pretty_json.hpp"
#include "json_document.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_vault_carrier {

namespace {

namespace fs = std::filesystem;

// The four members are flat; members this reader does not know may nest a
// little.
constexpr std::size_t kCarrierJsonDepth = 8;

template <std::size_t N>
bool copy_hex_n(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto bytes = hex_n(text, N);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

std::optional<fs::path> carrier_dir(const HostCtx& host) {
  const auto config = host.app_config_dir();
  if (!config) return std::nullopt;
  return *config / kCarrierDirName;
}

std::optional<fs::path> carrier_path(const HostCtx& host, const VaultId& id) {
  auto dir = carrier_dir(host);
  if (!dir) return std::nullopt;
  return *dir / (kelo::hex::encode_lower(id.bytes()) + ".json");
}

Key32 carrier_key(KeySpan32 root_key) {
  return protocol::subkey::derive_owner_subkey_v0_2(root_key, protocol::subkey::OwnerPurpose::PersonVaultCarrierKey);
}

std::optional<std::vector<std::uint8_t>> hex_n(std::string_view text, std::size_t n) {
  if (text.size() != 2 * n) return std::nullopt;
  return kelo::hex::decode_ci_vec(text);
}

bool carrier_applies(const kelo_format::VaultIo& io, const fs::path& root) {
  const auto magic = io.read_prefix(root / "vault.meta", 4);
  return magic && magic->size() == 4 && protocol::vault_meta_v0_2::vault_meta_generation(*magic) == 1;
}

std::string encode_carrier_envelope(const CarrierEnvelope& e) {
  kelo_format::PrettyJsonWriter w(512);
  w.begin_object();
  w.key("vault_id_hex");
  w.string(kelo::hex::encode_lower(e.vault_id));
  w.key("person_id_hex");
  w.string(kelo::hex::encode_lower(e.person_id));
  w.key("nonce_hex");
  w.string(kelo::hex::encode_lower(e.nonce));
  w.key("sealed_hex");
  w.string(kelo::hex::encode_lower(e.sealed));
  w.end_object();
  return w.take();
}

std::optional<CarrierEnvelope> decode_carrier_envelope(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxCarrierBytes) return std::nullopt;
  const auto parsed = json_document::parse_whole(bytes, kCarrierJsonDepth);
  if (!parsed) return std::nullopt;
  const auto members = json_document::members_of(*parsed);
  if (!members) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto* v = json_document::member(*members, key);
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    return std::string_view(*v->as_string());
  };
  const auto vault_hex = text("vault_id_hex");
  const auto person_hex = text("person_id_hex");
  const auto nonce_hex = text("nonce_hex");
  const auto sealed_hex = text("sealed_hex");
  if (!vault_hex || !person_hex || !nonce_hex || !sealed_hex) return std::nullopt;
  const auto vault_id = kelo::hex::decode_lower<16>(*vault_hex);
  const auto person_id = kelo::hex::decode_lower<16>(*person_hex);
  if (!vault_id || !person_id) return std::nullopt;
  CarrierEnvelope out;
  out.vault_id = *vault_id;
  out.person_id = *person_id;
  if (!copy_hex_n(*nonce_hex, out.nonce) || !copy_hex_n(*sealed_hex, out.sealed)) return std::nullopt;
  return out;
}

std::optional<CarrierEnvelope> seal_carrier(const VaultId& id, KeySpan32 root_key, const Id16& person_id,
                                            const PersonKeyPair& pair) {
  CarrierEnvelope out;
  out.vault_id = id.bytes();
  out.person_id = person_id;
  rng::OsRng os;
  if (!os.try_fill_bytes(out.nonce)) return std::nullopt;
  const auto key = carrier_key(root_key);
  const auto plain = pair.to_plaintext_bytes();
  const auto aad = protocol::aead::aad_person_vault_carrier(out.vault_id, out.person_id);
  const auto sealed = protocol::aead::aead_seal_ctx(key.span(), out.nonce, plain.span(), aad);
  if (!sealed || sealed->size() != kCarrierSealedBytes) return std::nullopt;
  std::copy(sealed->begin(), sealed->end(), out.sealed.begin());
  return out;
}

std::optional<OpenedCarrier> open_carrier(const CarrierEnvelope& envelope, const VaultId& id, KeySpan32 root_key) {
  if (envelope.vault_id != id.bytes()) return std::nullopt;
  const auto key = carrier_key(root_key);
  const auto aad = protocol::aead::aad_person_vault_carrier(envelope.vault_id, envelope.person_id);
  auto plain = protocol::aead::aead_open_ctx(key.span(), envelope.nonce, envelope.sealed, aad);
  if (!plain || plain->size() != protocol::person_key::kSecretFormBytes) return std::nullopt;
  auto pair = std::make_unique<PersonKeyPair>(PersonKeyPair::from_plaintext_bytes(
      std::span<const std::uint8_t, protocol::person_key::kSecretFormBytes>(plain->data(), plain->size())));
  return OpenedCarrier{envelope.person_id, std::move(pair)};
}

std::optional<OpenedCarrier> read_person_vault_carrier(const HostCtx& host, const kelo_format::VaultIo& io,
                                                       const VaultId& id, KeySpan32 root_key) {
  const auto path = carrier_path(host, id);
  if (!path) return std::nullopt;
  // One byte over the cap tells an oversized file from one at the cap.
  const auto bytes = io.read_prefix(*path, kMaxCarrierBytes + 1);
  if (!bytes) return std::nullopt;
  const auto envelope = decode_carrier_envelope(*bytes);
  if (!envelope) return std::nullopt;
  return open_carrier(*envelope, id, root_key);
}

bool write_person_vault_carrier(const HostCtx& host, const kelo_format::VaultIo& io, const VaultId& id,
                                KeySpan32 root_key, const Id16& person_id, const PersonKeyPair& pair) {
  const auto dir = carrier_dir(host);
  if (!dir || !io.create_dir_all(*dir)) return false;
  const auto path = carrier_path(host, id);
  if (!path) return false;
  const auto envelope = seal_carrier(id, root_key, person_id, pair);
  if (!envelope) return false;
  const auto text = encode_carrier_envelope(*envelope);
  return static_cast<bool>(
      io.write(*path, kelo_format::Bytes(text.begin(), text.end()), kelo_format::WriteOptions::vault_file()));
}

void refresh_carrier_best_effort(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                 const Id16& person_id, const PersonKeyPair& pair) {
  const auto id = state.active_vault_id();
  if (!id) return;
  const auto data = host.app_data_dir();
  if (!data) return;
  const auto root_key = state.peek_unlocked_root_key_clone();
  if (!root_key) return;
  // The key is the active vault's at the moment it was taken: a switch
  // since the id was read would seal another vault's key under this name.
  if (state.active_vault_id() != id) return;
  if (!carrier_applies(io, paths::vault_root_for_id_from_base(*data, *id))) return;
  (void)write_person_vault_carrier(host, io, *id, root_key->span(), person_id, pair);
}

void delete_person_vault_carrier(const HostCtx& host, const kelo_format::VaultIo& io, const VaultId& id) {
  if (const auto path = carrier_path(host, id)) (void)io.remove_file(*path);
}

void CoreCarrierRefresher::refresh_carrier_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                                       VaultRuntimeState& state, const Id16& person_id,
                                                       const PersonKeyPair& key_pair) {
  person_vault_carrier::refresh_carrier_best_effort(host, io, state, person_id, key_pair);
}

}  // namespace kelo_core::plugins::sync::person_vault_carrier
