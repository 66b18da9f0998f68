// The password side of a vault.meta of any generation: opening the
// password-wrapped root key step by step, proving that a root key still
// opens the file's items key, and sealing that root key again for a new
// password. The unlock, the recovery's password commit and the password
// change share these steps; each failure names the step that failed and the
// protocol error beneath it, so every caller maps it to its own error and
// log event.
//
// Thread safety: pure functions (the random source is the caller's). The
// password operations run Argon2id with the stored cost: call them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/error.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace kelo_core::plugins::vault_unlock {

enum class PasswordSideStep : std::uint8_t {
  // The stored Argon2id parameters are outside the accepted range.
  KdfParams = 0,
  // Argon2id refused to derive the password wrap key.
  Derivation = 1,
  // The sealed root key did not open (AeadFailure: wrong password, or a
  // tampered password section).
  RootKeyOpen = 2,
  // The group tail (NTV6, NTV7, NTV8) does not parse.
  GroupTailParse = 3,
  // The root key does not open the group key.
  GroupKeyOpen = 4,
  // The group key does not open the items key.
  GroupItemsKeyOpen = 5,
  // The root key's items-key subkey does not open the items key.
  ItemsKeyOpen = 6,
  // The operating system's random source failed for the salt or the nonce.
  SaltDraw = 7,
  NonceDraw = 8,
  // The generation's own layout does not parse.
  LayoutParse = 9,
  // Sealing the root key under the new password failed.
  Rewrite = 10,
};

struct PasswordSideFailure {
  PasswordSideStep step = PasswordSideStep::Rewrite;
  protocol::ProtocolError cause = protocol::ProtocolError::InvalidVaultMeta;
};

template <class T>
using PasswordSideResult = kelo::Result<T, PasswordSideFailure>;

// v0.2 for NTV5..NTV8, v0.1 for KLV1 and anything else (files shorter than
// 4 bytes included).
protocol::aead::AadVersion password_side_version(std::span<const std::uint8_t> meta_bytes);

// The stored parameters checked, the password wrap key derived with them,
// the root key opened under it.
PasswordSideResult<Key32> open_password_wrapped_root_key(protocol::aead::AadVersion version,
                                                         std::span<const std::uint8_t> password,
                                                         const protocol::vault_meta::VaultMeta& core);

// The items key under `root_key`: through the group key when the file has a
// group tail, else under the root key's items-key subkey.
PasswordSideResult<Key32> open_items_key_with_root(std::span<const std::uint8_t> meta_bytes,
                                                   protocol::aead::AadVersion version, KeySpan32 root_key,
                                                   const protocol::vault_meta::VaultMeta& core);

// The complete new file: only the password salt, the password nonce and
// the password-wrapped root key change, sealed for `new_password` with the
// stored parameters under a fresh salt (drawn first) and nonce; every other
// byte, tail and section is carried over. The caller has checked that
// `root_key` opens the file.
PasswordSideResult<std::vector<std::uint8_t>> rewrite_password_side(std::span<const std::uint8_t> meta_bytes,
                                                                    protocol::aead::AadVersion version,
                                                                    const protocol::vault_meta::VaultMeta& core,
                                                                    KeySpan32 root_key,
                                                                    std::span<const std::uint8_t> new_password,
                                                                    kelo_core::rng::RandomSource& rng);

}  // namespace kelo_core::plugins::vault_unlock
