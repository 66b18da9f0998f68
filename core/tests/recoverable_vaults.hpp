// The unlock fixtures' vault.meta files of the three generations that carry
// a recovery side (KLV1, NTV5, NTV6), that side sealed for real under one
// phrase; and a file-system vault I/O that runs a hook before every read,
// to land a lock or a file change inside a command's job.
#pragma once

#include <algorithm>
#include <functional>
#include <string>

#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/account/phrase.hpp"
#include "unlock_fixtures.hpp"

namespace recoverable_vaults {

using unlock_fixtures::Bytes;

inline const std::string kRecoveryPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Seals the root key under the phrase on the core's recovery side.
inline void seal_recovery_side(protocol::vault_meta::VaultMeta& m, protocol::aead::AadVersion version,
                               const std::string& phrase = kRecoveryPhrase) {
  const bool v0_2 = version == protocol::aead::AadVersion::V0_2;
  const auto normalized = protocol::phrase::normalize_user_phrase(phrase);
  auto key = v0_2 ? protocol::kdf::derive_recovery_wrap_key_from_normalized_v0_2(normalized.bytes(), m.account_number_hash,
                                                                               m.recovery_salt, m.kdf_params)
                  : protocol::kdf::derive_recovery_wrap_key_from_normalized(normalized.bytes(), m.account_number_hash,
                                                                            m.recovery_salt, m.kdf_params);
  auto sealed = protocol::aead::aead_seal_ctx(key->span(), m.recovery_nonce, unlock_fixtures::vault().root_key,
                                              v0_2 ? protocol::aead::aad_recovery_wrap_v0_2(m.kdf_params)
                                                   : protocol::aead::aad_recovery_wrap(m.kdf_params));
  std::copy(sealed->begin(), sealed->end(), m.recovery_wrapped_root_key.begin());
}

struct Recoverable {
  Bytes klv1, ntv5, ntv6;
  Recoverable() {
    using protocol::aead::AadVersion;
    const auto& vault = unlock_fixtures::vault();
    auto v1 = *protocol::vault_meta::parse_vault_meta(vault.klv1);
    seal_recovery_side(v1, AadVersion::V0_1);
    const auto core1 = protocol::vault_meta::serialize_vault_meta(v1);
    klv1.assign(core1.begin(), core1.end());
    auto v5 = *protocol::vault_meta_v0_2::parse_vault_meta_v0_2(vault.ntv5);
    seal_recovery_side(v5, AadVersion::V0_2);
    ntv5 = protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(v5);
    auto v6 = *protocol::vault_meta_v0_2::parse_vault_meta_ntv6(vault.ntv6);
    v6.meta.recovery_salt = unlock_fixtures::filled<16>(0x60);
    v6.meta.recovery_nonce = unlock_fixtures::filled<24>(0x80);
    seal_recovery_side(v6.meta, AadVersion::V0_2);
    ntv6 = *protocol::vault_meta_v0_2::serialize_vault_meta_ntv6(v6);
  }
};

inline const Recoverable& recoverable() {
  static const Recoverable r;
  return r;
}

// The file-system vault I/O with a hook run before every read.
struct HookedIo : kelo_format::testing::FaultyVaultIo {
  using FaultyVaultIo::FaultyVaultIo;
  std::function<void()> before_read;
  kelo_format::IoResult<Bytes> read(const std::filesystem::path& path) const override {
    if (before_read) before_read();
    return FaultyVaultIo::read(path);
  }
};

// Whether `password` opens a file of any generation to the fixtures' root key.
inline bool opens_with(const Bytes& meta, const std::string& password) {
  namespace vu = kelo_core::plugins::vault_unlock;
  const bool group = protocol::vault_meta_v0_2::has_b2b_tail(meta);
  auto keys = group ? vu::derive_keys_group_task(meta, kelo::SecretString(password))
                    : vu::derive_keys_password_task(meta, kelo::SecretString(password));
  const auto& root = unlock_fixtures::vault().root_key;
  return keys && std::equal(keys->root_key.begin(), keys->root_key.end(), root.begin());
}

// The bytes a password change rewrites: the password salt, the password
// nonce and the password-wrapped root key.
inline bool in_password_side(std::size_t at) {
  namespace vm = protocol::vault_meta;
  return (at >= vm::kOffPasswordSalt && at < vm::kOffRecoverySalt) ||
         (at >= vm::kOffPasswordNonce && at < vm::kOffRecoveryNonce);
}

}  // namespace recoverable_vaults
