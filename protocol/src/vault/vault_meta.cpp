/*
 * Reads and writes the fixed-size KLV1 vault record and works with the keys wrapped inside it.
 * Parsing and serializing use one table of offsets and involve no cryptography. derive_items_key
 * goes from the root key through a subkey to the items key, while rewrite_vault_meta_password_side
 * wraps the same root key under a new password and returns a complete new record. The v0.2 formats
 * reuse this record as their first 345 bytes.
 */
#include "protocol/vault/vault_meta.hpp"

#include <algorithm>

#include "format_bytes.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/subkey.hpp"

namespace protocol::vault_meta {
namespace fb = protocol::format_bytes;

namespace {

constexpr std::uint8_t kKdfIdArgon2id = 0x01;
constexpr std::uint8_t kArgonVersion13 = 0x13;

// The items key must come back as exactly 32 bytes; any other length is
// treated like a failed open.
kelo::Result<kelo::SecretArray<32>, ProtocolError> take_key32(kelo::SecretBytes opened) {
  if (opened.size() != 32) return kelo::err(ProtocolError::AeadFailure);
  kelo::SecretArray<32> key(std::span<const std::uint8_t, 32>(opened.data(), 32));
  return key;
}

}  // namespace

kelo::Result<VaultMeta, ProtocolError> parse_vault_meta(std::span<const std::uint8_t> b) {
  // The exact length comes first because the reads below index the buffer at fixed offsets without
  // further checks.
  if (b.size() != kCoreLen) return kelo::err(ProtocolError::InvalidVaultMeta);
  if (!fb::has_magic(b, "KLV1") || b[4] != 0x01 || b[kOffFlags] != 0x00)
    return kelo::err(ProtocolError::InvalidVaultMeta);
  // One KDF and one Argon2 version are accepted, so kdf_params.version is 0x13 in a successfully
  // parsed record.
  if (b[kOffKdfId] != kKdfIdArgon2id || b[kOffArgonVersion] != kArgonVersion13)
    return kelo::err(ProtocolError::InvalidVaultMeta);
  VaultMeta m;
  m.account_number_hash.bytes = fb::take<16>(b, kOffAccountNumberHash);
  m.kdf_params.memory_kib = fb::be32(b, kOffMemory);
  m.kdf_params.iterations = fb::be32(b, kOffIterations);
  m.kdf_params.parallelism = b[kOffParallelism];
  m.kdf_params.version = b[kOffArgonVersion];
  m.password_salt = fb::take<16>(b, kOffPasswordSalt);
  m.recovery_salt = fb::take<16>(b, kOffRecoverySalt);
  m.password_nonce = fb::take<24>(b, kOffPasswordNonce);
  m.password_wrapped_root_key = fb::take<64>(b, kOffPasswordWrappedRootKey);
  m.recovery_nonce = fb::take<24>(b, kOffRecoveryNonce);
  m.recovery_wrapped_root_key = fb::take<64>(b, kOffRecoveryWrappedRootKey);
  m.items_key_id = fb::take<16>(b, kOffItemsKeyId);
  m.items_key_nonce = fb::take<24>(b, kOffItemsKeyNonce);
  m.wrapped_items_key = fb::take<64>(b, kOffWrappedItemsKey);
  return m;
}

// Writes the fields at the offsets the parser reads. Together they fill the record: 33 bytes up to
// the Argon2 version, 32 of salts, two nonce and wrapped-key pairs of 88, then 16 + 24 + 64 for
// the items key, 345 in all. The optional membership and person binding sections have no place
// here; the v0.2 writer appends them.
CoreBytes serialize_vault_meta(const VaultMeta& m) {
  CoreBytes out{};
  // Does no bounds check, so offset plus length must stay within the record.
  auto put = [&](std::size_t off, std::span<const std::uint8_t> v) {
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
  };
  put(0, std::array<std::uint8_t, 4>{'K', 'L', 'V', '1'});
  out[4] = 0x01;
  out[kOffFlags] = 0x00;
  put(kOffAccountNumberHash, m.account_number_hash.bytes);
  out[kOffKdfId] = kKdfIdArgon2id;
  fb::put_be32(out.data() + kOffMemory, m.kdf_params.memory_kib);
  fb::put_be32(out.data() + kOffIterations, m.kdf_params.iterations);
  out[kOffParallelism] = m.kdf_params.parallelism;
  // Taken from the struct, unlike the KDF id, so it must be 0x13 for parse_vault_meta to accept
  // the result.
  out[kOffArgonVersion] = m.kdf_params.version;
  put(kOffPasswordSalt, m.password_salt);
  put(kOffRecoverySalt, m.recovery_salt);
  put(kOffPasswordNonce, m.password_nonce);
  put(kOffPasswordWrappedRootKey, m.password_wrapped_root_key);
  put(kOffRecoveryNonce, m.recovery_nonce);
  put(kOffRecoveryWrappedRootKey, m.recovery_wrapped_root_key);
  put(kOffItemsKeyId, m.items_key_id);
  put(kOffItemsKeyNonce, m.items_key_nonce);
  put(kOffWrappedItemsKey, m.wrapped_items_key);
  return out;
}

// The items key id is part of the associated data, so changing it in the record makes the wrapped
// key fail to open.
kelo::Result<kelo::SecretArray<32>, ProtocolError> derive_items_key(
    std::span<const std::uint8_t, 32> root_key, const VaultMeta& meta) {
  const auto subkey = protocol::subkey::derive_subkey(root_key, protocol::subkey::VaultPurpose::ItemsKeyWrap);
  const auto aad = protocol::aead::aad_vault_items_key_wrap(meta.items_key_id);
  auto opened = protocol::aead::aead_open_ctx(subkey.span(), meta.items_key_nonce,
                                              meta.wrapped_items_key, aad);
  if (!opened) return kelo::err(opened.error());
  return take_key32(std::move(*opened));
}

// Only the password salt, nonce and wrapped root key change; the recovery side and the items key
// stay valid because the root key stays the same. root_key is not compared with the one already
// wrapped, so the caller must pass that same key.
kelo::Result<CoreBytes, ProtocolError> rewrite_vault_meta_password_side(
    const VaultMeta& meta, std::span<const std::uint8_t, 32> root_key,
    std::span<const std::uint8_t> new_password, std::span<const std::uint8_t, 16> new_password_salt,
    std::span<const std::uint8_t, 24> new_nonce) {
  auto wrap_key = protocol::kdf::derive_password_wrap_key(new_password, meta.account_number_hash,
                                                         new_password_salt, meta.kdf_params);
  if (!wrap_key) return kelo::err(wrap_key.error());
  const auto aad = protocol::aead::build_wrap_aad(protocol::labels::AAD_PASSWORD_WRAP, meta.kdf_params);
  auto sealed = protocol::aead::aead_seal_ctx(wrap_key->span(), new_nonce, root_key, aad);
  if (!sealed) return kelo::err(sealed.error());
  // A 32-byte key seals to 64 bytes. The check also keeps the copy below inside the 64-byte field.
  if (sealed->size() != 64) return kelo::err(ProtocolError::AeadFailure);
  VaultMeta next = meta;
  std::copy(new_password_salt.begin(), new_password_salt.end(), next.password_salt.begin());
  std::copy(new_nonce.begin(), new_nonce.end(), next.password_nonce.begin());
  std::copy(sealed->begin(), sealed->end(), next.password_wrapped_root_key.begin());
  return serialize_vault_meta(next);
}

}  // namespace protocol::vault_meta
