// Real vault.meta files of every generation for the unlock tests, sealed at
// the cheapest Argon2id cost the stored-parameter check accepts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace unlock_fixtures {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i modulo 256, so no byte repeats within an array of up to 256 and a shifted
// or reversed copy never compares equal. Two seeds differ at every index. With seed 0xB0 and N =
// 24 the last byte is 176 + 161 = 337, which the cast wraps to 0x51.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + i * 7);
  return a;
}

// One cost for both sides: sealed_core writes it into the header, person_pair derives with it, and
// the rig hands the same value to the unlock. A different value in one place would derive a
// different key.
inline constexpr protocol::types::KdfParams kTestKdf{8192, 1, 1, 0x13};
inline const std::string kPassword = "correct horse battery";
inline const std::string kPhrase = "abandon ability able about above absent absorb abstract";

// Borrows the string's bytes without a copy, so the span is valid only while the string lives
// unchanged.
inline std::span<const std::uint8_t> sv(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The person key pair a phrase yields at test cost.
inline protocol::person_key::PersonKeyPair person_pair(const std::string& phrase) {
  // The phrase is both the secret and, through its hash, the id that goes into the derivation. A
  // test can therefore call this again with the same phrase to get the pair that opens ntv7.
  const auto id = protocol::kdf::person_id_hash(sv(phrase));
  auto seed = protocol::kdf::derive_person_identity_seed(sv(phrase), id, kTestKdf);
  const auto seeds = protocol::kdf::expand_person_identity_key_seeds(seed->span());
  return protocol::person_key::PersonKeyPair::generate_raw(seeds.ml_kem_768.span(),
                                                           seeds.ed25519.span(),
                                                           seeds.ml_dsa_65.span());
}

// The member initialisers fill the keys and ids before the constructor body seals them. All five
// files carry the same root and items key, so a test compares what an unlock yields with these
// fields. Changing a field afterwards does not reseal the files.
struct Vault {
  std::array<std::uint8_t, 32> root_key = filled<32>(0x11);
  std::array<std::uint8_t, 32> items_key = filled<32>(0x22);
  std::array<std::uint8_t, 32> group_key = filled<32>(0x33);
  std::array<std::uint8_t, 16> binding_id = filled<16>(0x90);

  // What the derivations and the header bind; a real account number's hash
  // where a test parses one.
  protocol::types::AccountNumberHash account_hash{filled<16>(0x40)};

  Bytes klv1, ntv5, ntv6, ntv7, ntv8;

  Vault() : Vault(protocol::types::AccountNumberHash{filled<16>(0x40)}) {}
  // The initialiser list replaces the default of account_hash before sealed_core reads it, so
  // every file built here binds the hash passed in.
  explicit Vault(const protocol::types::AccountNumberHash& hash) : account_hash(hash) {
    const auto v1 = protocol::vault_meta::serialize_vault_meta(sealed_core(protocol::aead::AadVersion::V0_1, false));
    klv1 = Bytes(v1.begin(), v1.end());
    ntv5 = protocol::vault_meta_v0_2::serialize_vault_meta_v0_2(sealed_core(protocol::aead::AadVersion::V0_2, false));

    protocol::vault_meta_v0_2::B2bVaultMeta b;
    b.meta = sealed_core(protocol::aead::AadVersion::V0_2, true);
    // Clears the recovery filler that sealed_core wrote. ntv8 and ntv7 copy b.meta below, so this
    // must come first for all three shared files to have zeroed recovery fields.
    b.meta.recovery_salt = {};
    b.meta.recovery_nonce = {};
    b.meta.recovery_wrapped_root_key = {};
    // The epoch must equal the 1 passed to the associated data below, because the group key's seal
    // is bound to it.
    b.group_key_epoch = 1;
    b.group_key_nonce = filled<24>(0xB0);
    // This gives the shared files their chain: the password opens the root key, the root key's
    // owner subkey opens the group key, and a subkey of the group key opens the items key.
    const auto owner = protocol::subkey::derive_owner_subkey_v0_2(
        root_key, protocol::subkey::OwnerPurpose::GroupKeyWrap);
    auto wg = protocol::aead::aead_seal_ctx(
        owner.span(), b.group_key_nonce, group_key,
        protocol::aead::aad_vault_group_key_wrap_v0_2(b.meta.account_number_hash, 1));
    std::copy(wg->begin(), wg->end(), b.wrapped_group_key.begin());
    // Filler, not a sealed roster: no key here produced these 96 bytes, so a test that opens the
    // roster has to build its own.
    b.sealed_group_roster.assign(96, 0x5A);
    ntv6 = *protocol::vault_meta_v0_2::serialize_vault_meta_ntv6(b);

    protocol::vault_meta_ntv8::PasswordOnlyVaultMeta p8;
    p8.sealed_group_roster = b.sealed_group_roster;
    p8.meta = b.meta;
    // Nonce, wrapped key and epoch belong to one seal and have to be copied together, here and for
    // p7.
    p8.group_key_nonce = b.group_key_nonce;
    p8.wrapped_group_key = b.wrapped_group_key;
    p8.group_key_epoch = b.group_key_epoch;
    ntv8 = *protocol::vault_meta_ntv8::serialize_vault_meta_ntv8(p8);

    protocol::vault_meta_ntv7::PersonWrappedVaultMeta p7;
    p7.sealed_group_roster = b.sealed_group_roster;
    p7.meta = b.meta;
    p7.group_key_nonce = b.group_key_nonce;
    p7.wrapped_group_key = b.wrapped_group_key;
    p7.group_key_epoch = b.group_key_epoch;
    const auto owner_pair = person_pair(kPhrase);
    // Binds the wrap to the owner's fingerprint and to binding_id, the value sealed_core stores as
    // items_key_id.
    const auto aad =
        protocol::vault_meta_ntv7::aad_person_wrapped_root_key(owner_pair.fingerprint(), binding_id);
    // Sealing to the person key draws fresh randomness, so the bytes of ntv7 can differ between
    // runs and should not be compared with a stored copy.
    kelo_core::rng::OsRng rng;
    p7.person_wrapped_root_key = *owner_pair.public_half().seal_to_member_with_aad(root_key, aad, rng);
    ntv7 = *protocol::vault_meta_ntv7::serialize_vault_meta_ntv7(p7);
  }

  // The core with the password side and the items key sealed for real (the
  // items key under the group key when `shared`). The recovery side is left
  // as filler: nothing here opens it.
  protocol::vault_meta::VaultMeta sealed_core(protocol::aead::AadVersion version, bool shared) const {
    namespace aead = protocol::aead;
    protocol::vault_meta::VaultMeta m;
    m.account_number_hash = account_hash;
    m.kdf_params = kTestKdf;
    m.password_salt = filled<16>(0x50);
    m.recovery_salt = filled<16>(0x60);
    m.password_nonce = filled<24>(0x70);
    m.recovery_nonce = filled<24>(0x80);
    m.items_key_id = binding_id;
    m.items_key_nonce = filled<24>(0xA0);
    // The version picks the key derivation here and the associated data below. Both must come from
    // the same generation or the password side will not open.
    auto pw = version == aead::AadVersion::V0_2 ? protocol::kdf::derive_password_wrap_key_v0_2(sv(kPassword), m.account_number_hash,
                                                                  m.password_salt, m.kdf_params)
                   : protocol::kdf::derive_password_wrap_key(sv(kPassword), m.account_number_hash,
                                                             m.password_salt, m.kdf_params);
    auto sealed = aead::aead_seal_ctx(pw->span(), m.password_nonce, root_key,
                                      version == aead::AadVersion::V0_2 ? aead::aad_password_wrap_v0_2(m.kdf_params)
                                           : aead::aad_password_wrap(m.kdf_params));
    std::copy(sealed->begin(), sealed->end(), m.password_wrapped_root_key.begin());
    // The shared branch uses the v0_2 derivation whatever `version` says, so `shared` goes with
    // V0_2, as the constructor calls it.
    const protocol::subkey::Subkey wrap =
        shared ? protocol::subkey::derive_group_subkey_v0_2(protocol::subkey::GroupKey(group_key),
                                                            protocol::subkey::GroupPurpose::ItemsKeyWrap)
               : protocol::subkey::derive_subkey_versioned(root_key, version,
                                                           protocol::subkey::VaultPurpose::ItemsKeyWrap);
    auto wi = aead::aead_seal_ctx(wrap.span(), m.items_key_nonce, items_key,
                                  version == aead::AadVersion::V0_2 ? aead::aad_vault_items_key_wrap_v0_2(m.items_key_id)
                                       : aead::aad_vault_items_key_wrap(m.items_key_id));
    std::copy(wi->begin(), wi->end(), m.wrapped_items_key.begin());
    return m;
  }
};

inline const Vault& vault() {
  // Built on the first call and then shared, so the three password derivations and the one phrase
  // derivation run once per process, not once per test.
  static const Vault v;
  return v;
}

}  // namespace unlock_fixtures
