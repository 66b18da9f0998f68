// Small fixtures shared by the vault-format tests: fixed keys and ids, byte
// helpers, and real vault.meta records sealed at the lowest Argon2id cost.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i, cut to 8 bits: filled<16>(3) starts 3, 10, 17. Two different seeds give
// arrays that differ at every position.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + i * 7);
  return a;
}

// Steps by 13: pattern(3) is 1, 14, 27. A length of 0 gives an empty vector.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class C>
std::string text_of(const C& c) {
  return std::string(c.begin(), c.end());
}

// Tests that need a second vault pass another seed; the default names the vault used by VaultKeys.
inline protocol::types::AccountNumberHash vault_id(std::uint8_t seed = 0x40) {
  return protocol::types::AccountNumberHash{filled<16>(seed)};
}

// Differs from the original in exactly one bit of byte `at`.
inline Bytes flip(Bytes b, std::size_t at, std::uint8_t mask = 0x01) {
  // at() throws when the position is past the end, so a wrong offset fails the test. The bytes
  // came in by value, so the caller's copy is unchanged.
  b.at(at) ^= mask;
  return b;
}

// The cheapest parameters Argon2id accepts: keeps tests quick.
// The generation a blob of `version` must not open under.
inline protocol::aead::AadVersion other_version(protocol::aead::AadVersion version) {
  return version == protocol::aead::AadVersion::V0_2 ? protocol::aead::AadVersion::V0_1 : protocol::aead::AadVersion::V0_2;
}

// These parameters feed both the key derivation and the associated data of the password and
// recovery wraps, so a reader must use the same ones to open them.
inline constexpr protocol::types::KdfParams kFastKdf{8, 1, 1, 0x13};

inline const std::string kPassword = "correct horse battery";
// Handed to the functions that take normalized input, so it must already be in that form.
inline const std::string kRecovery = "alpha bravo charlie delta";

// Only a view of the string's memory: the string must outlive it and stay unmodified.
inline std::span<const std::uint8_t> sv(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A vault whose every sealed field is real: the root key wraps under the
// password and recovery keys, the items key under the root (personal) or
// group (shared) key.
struct VaultKeys {
  // Different seeds keep the three keys distinct, so unwrapping the wrong one cannot pass a
  // comparison.
  std::array<std::uint8_t, 32> root_key = filled<32>(0x11);
  std::array<std::uint8_t, 32> items_key = filled<32>(0x22);
  std::array<std::uint8_t, 32> group_key = filled<32>(0x33);
  // Stored in the shared record and also bound into the group key wrap; shared_meta takes both
  // from here.
  std::uint64_t epoch = 1;

  // Builds the part common to personal and shared vaults: root key under the password, then under
  // the recovery key, then the items key under a derived wrap key. The version selects derivation
  // and associated data together, since a wrap opens only if both match.
  protocol::vault_meta::VaultMeta core(protocol::aead::AadVersion version, bool shared = false, bool zero_recovery = false) const {
    namespace kdf = protocol::kdf;
    namespace aead = protocol::aead;
    protocol::vault_meta::VaultMeta m;
    m.account_number_hash = vault_id();
    m.kdf_params = kFastKdf;
    // Salts, nonces and ids are fixed but have different seeds, so the record is repeatable and a
    // mixed-up field shows.
    m.password_salt = filled<16>(0x50);
    m.recovery_salt = filled<16>(0x60);
    m.password_nonce = filled<24>(0x70);
    m.recovery_nonce = filled<24>(0x80);
    m.items_key_id = filled<16>(0x90);
    m.items_key_nonce = filled<24>(0xA0);
    auto pw = version == protocol::aead::AadVersion::V0_2 ? kdf::derive_password_wrap_key_v0_2(sv(kPassword), m.account_number_hash, m.password_salt, m.kdf_params)
                   : kdf::derive_password_wrap_key(sv(kPassword), m.account_number_hash, m.password_salt, m.kdf_params);
    EXPECT_TRUE(pw.has_value());
    auto sealed = aead::aead_seal_ctx(pw->span(), m.password_nonce, root_key,
                                      version == protocol::aead::AadVersion::V0_2 ? aead::aad_password_wrap_v0_2(m.kdf_params) : aead::aad_password_wrap(m.kdf_params));
    // The target field already has its size, so the sealed root key has to fit it exactly.
    std::copy(sealed->begin(), sealed->end(), m.password_wrapped_root_key.begin());
    // Models a vault without recovery: salt and nonce are zeroed and the wrapped key keeps its
    // initial value, because nothing is sealed into it.
    if (zero_recovery) {
      m.recovery_salt = {};
      m.recovery_nonce = {};
    } else {
      auto rk = version == protocol::aead::AadVersion::V0_2 ? kdf::derive_recovery_wrap_key_from_normalized_v0_2(sv(kRecovery), m.account_number_hash, m.recovery_salt, m.kdf_params)
                     : kdf::derive_recovery_wrap_key_from_normalized(sv(kRecovery), m.account_number_hash, m.recovery_salt, m.kdf_params);
      auto rs = aead::aead_seal_ctx(rk->span(), m.recovery_nonce, root_key,
                                    version == protocol::aead::AadVersion::V0_2 ? aead::aad_recovery_wrap_v0_2(m.kdf_params) : aead::aad_recovery_wrap(m.kdf_params));
      std::copy(rs->begin(), rs->end(), m.recovery_wrapped_root_key.begin());
    }
    // shared is tested first and uses the v0.2 group derivation whatever the version says. A
    // shared vault should therefore be built with V0_2, as shared_meta does.
    protocol::subkey::Subkey wrap =
        shared ? protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(group_key),
                                                            protocol::subkey::GroupPurpose::ItemsKeyWrap)
        : version == protocol::aead::AadVersion::V0_2 ? protocol::subkey::derive_subkey_v0_2(root_key, protocol::subkey::VaultPurpose::ItemsKeyWrap)
               : protocol::subkey::derive_subkey(root_key, protocol::subkey::VaultPurpose::ItemsKeyWrap);
    // The items key id is part of the associated data, so changing the id in the record makes this
    // wrap fail to open.
    auto wi = aead::aead_seal_ctx(wrap.span(), m.items_key_nonce, items_key,
                                  version == protocol::aead::AadVersion::V0_2 ? aead::aad_vault_items_key_wrap_v0_2(m.items_key_id)
                                       : aead::aad_vault_items_key_wrap(m.items_key_id));
    std::copy(wi->begin(), wi->end(), m.wrapped_items_key.begin());
    return m;
  }

  // Adds the group layer. The password opens the root key, an owner subkey of the root opens the
  // group key, and a group subkey opens the items key.
  protocol::vault_meta_v0_2::B2bVaultMeta shared_meta(std::size_t roster_len = 96, bool zero_recovery = false) const {
    protocol::vault_meta_v0_2::B2bVaultMeta b;
    b.meta = core(protocol::aead::AadVersion::V0_2, true, zero_recovery);
    b.group_key_epoch = epoch;
    b.group_key_nonce = filled<24>(0xB0);
    const auto owner = protocol::subkey::derive_owner_subkey_v0_2(root_key, protocol::subkey::OwnerPurpose::GroupKeyWrap);
    // Binds the vault's hash and the epoch, so a wrap moved to another vault or epoch does not
    // open.
    auto wg = protocol::aead::aead_seal_ctx(owner.span(), b.group_key_nonce, group_key,
                                            protocol::aead::aad_vault_group_key_wrap_v0_2(b.meta.account_number_hash, epoch));
    std::copy(wg->begin(), wg->end(), b.wrapped_group_key.begin());
    // Pattern bytes of the requested length, not the output of a seal: they serve tests of size
    // and layout, not of opening the roster.
    b.sealed_group_roster = pattern(roster_len, 0x5A);
    return b;
  }
};

}  // namespace fixtures
