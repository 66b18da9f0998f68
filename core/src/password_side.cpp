/*
 * Opens, checks and re-seals the root key that a vault.meta keeps under the password. The version
 * argument picks the matching key derivation and associated data, and the file's generation picks
 * the parser and the rewrite. A root key from open_password_wrapped_root_key can be passed to
 * open_items_key_with_root to test it against the file, and to rewrite_password_side to seal it
 * again. No state is kept between calls, and errors leave through one helper that pairs the step
 * with its cause.
 */
#include "password_side.hpp"

#include <array>

#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace password_side {
namespace {

using protocol::ProtocolError;
using protocol::aead::AadVersion;
using Step = PasswordSideStep;

// Returning the bare unexpected value lets the same helper serve results of different value types,
// such as a key or a byte vector.
std::unexpected<PasswordSideFailure> failed(Step step, ProtocolError cause) {
  return kelo::err(PasswordSideFailure{step, cause});
}

// Each generation's own parse and rewrite; only the password side changes.
kelo::Result<std::vector<std::uint8_t>, PasswordSideFailure> rewrite_by_generation(
    std::span<const std::uint8_t> bytes, AadVersion version, const protocol::vault_meta::VaultMeta& core,
    KeySpan32 root, std::span<const std::uint8_t> password, std::span<const std::uint8_t, 16> salt,
    std::span<const std::uint8_t, 24> nonce) {
  namespace v2 = protocol::vault_meta_v0_2;
  // The initial error only gives `out` a value to start from: each branch below either assigns it
  // or returns.
  kelo::Result<std::vector<std::uint8_t>, ProtocolError> out = kelo::err(ProtocolError::InvalidVaultMeta);
  // Generations 3, 2 and 1 are the NTV8, NTV7 and NTV6 layouts. They parse the bytes again and
  // ignore `version` and `core`, which only the default branch uses.
  switch (v2::vault_meta_generation(bytes)) {
    case 3: {
      auto parsed = protocol::vault_meta_ntv8::parse_vault_meta_ntv8(bytes);
      if (!parsed) return failed(Step::LayoutParse, parsed.error());
      out = protocol::vault_meta_ntv8::rewrite_vault_meta_password_side_ntv8(*parsed, root, password, salt, nonce);
      break;
    }
    case 2: {
      auto parsed = protocol::vault_meta_ntv7::parse_vault_meta_ntv7(bytes);
      if (!parsed) return failed(Step::LayoutParse, parsed.error());
      out = protocol::vault_meta_ntv7::rewrite_vault_meta_password_side_ntv7(*parsed, root, password, salt, nonce);
      break;
    }
    case 1: {
      auto parsed = v2::parse_vault_meta_ntv6(bytes);
      if (!parsed) return failed(Step::LayoutParse, parsed.error());
      out = v2::rewrite_vault_meta_password_side_ntv6(*parsed, root, password, salt, nonce);
      break;
    }
    default:
      // Nothing is parsed again here, so `version` and `core` must come from the same file as
      // `bytes`.
      out = v2::rewrite_vault_meta_password_side_versioned(version, core, root, password, salt, nonce);
      break;
  }
  if (!out) return failed(Step::Rewrite, out.error());
  return std::move(*out);
}

}  // namespace
}  // namespace password_side

namespace ps = password_side;

// The functions below take the version as an argument and do not check it against the bytes, so
// pass the result for the same file.
protocol::aead::AadVersion password_side_version(std::span<const std::uint8_t> meta_bytes) {
  return protocol::vault_meta_v0_2::aad_version_of_meta(meta_bytes);
}

PasswordSideResult<Key32> open_password_wrapped_root_key(protocol::aead::AadVersion version,
                                                         std::span<const std::uint8_t> password,
                                                         const protocol::vault_meta::VaultMeta& core) {
  // The parameters come from the file and nothing has authenticated them yet. Checking them first
  // keeps Argon2id from running with whatever memory and time cost they name.
  if (auto ok = protocol::types::validate_kdf_params(core.kdf_params); !ok)
    return ps::failed(PasswordSideStep::KdfParams, ok.error());
  // One flag drives both the derivation and the associated data. Both must follow the version the
  // key was sealed with, or the open fails even with the right password.
  const bool v0_2 = version == protocol::aead::AadVersion::V0_2;
  auto wrap = v0_2 ? protocol::kdf::derive_password_wrap_key_v0_2(password, core.account_number_hash,
                                                                  core.password_salt, core.kdf_params)
                   : protocol::kdf::derive_password_wrap_key(password, core.account_number_hash,
                                                             core.password_salt, core.kdf_params);
  if (!wrap) return ps::failed(PasswordSideStep::Derivation, wrap.error());
  // The associated data is built from the stored parameters, which ties the sealed root key to
  // them: a changed cost fails the open.
  const auto aad = v0_2 ? protocol::aead::aad_password_wrap_v0_2(core.kdf_params)
                        : protocol::aead::aad_password_wrap(core.kdf_params);
  auto opened = protocol::aead::aead_open_ctx(wrap->span(), core.password_nonce, core.password_wrapped_root_key, aad);
  if (!opened) return ps::failed(PasswordSideStep::RootKeyOpen, opened.error());
  // The fixed-size span below trusts its length, so a shorter plaintext would be read past its
  // end. The step is the same as for a failed open, but the cause is InvalidVaultMeta.
  if (opened->size() != 32) return ps::failed(PasswordSideStep::RootKeyOpen, protocol::ProtocolError::InvalidVaultMeta);
  return Key32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

PasswordSideResult<Key32> open_items_key_with_root(std::span<const std::uint8_t> meta_bytes,
                                                   protocol::aead::AadVersion version, KeySpan32 root_key,
                                                   const protocol::vault_meta::VaultMeta& core) {
  namespace v2 = protocol::vault_meta_v0_2;
  // Without a group tail the root key reaches the items key in one step, using `version` and
  // `core`. With a tail the path is root key, group key, items key, taken from the tail alone.
  if (!v2::has_b2b_tail(meta_bytes)) {
    auto items = v2::derive_items_key_versioned(version, root_key, core);
    if (!items) return ps::failed(PasswordSideStep::ItemsKeyOpen, items.error());
    return std::move(*items);
  }
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes);
  if (!tail) return ps::failed(PasswordSideStep::GroupTailParse, tail.error());
  // Each link reports its own step, so a caller can tell a root key that does not fit the group
  // from a group key that does not fit the items key.
  auto group = v2::unlock_group_key_ntv6(*tail, root_key);
  if (!group) return ps::failed(PasswordSideStep::GroupKeyOpen, group.error());
  auto items = v2::unlock_items_key_ntv6(*tail, *group);
  if (!items) return ps::failed(PasswordSideStep::GroupItemsKeyOpen, items.error());
  return std::move(*items);  // the group key wipes itself
}

PasswordSideResult<std::vector<std::uint8_t>> rewrite_password_side(std::span<const std::uint8_t> meta_bytes,
                                                                    protocol::aead::AadVersion version,
                                                                    const protocol::vault_meta::VaultMeta& core,
                                                                    KeySpan32 root_key,
                                                                    std::span<const std::uint8_t> new_password,
                                                                    kelo_core::rng::RandomSource& rng) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 24> nonce{};
  // A failed draw returns before anything is sealed, so the zero-filled arrays are not used as
  // salt or nonce. The cause is a fixed value here, and the step tells which draw failed.
  if (!rng.try_fill_bytes(salt)) return ps::failed(PasswordSideStep::SaltDraw, protocol::ProtocolError::InvalidVaultMeta);
  if (!rng.try_fill_bytes(nonce))
    return ps::failed(PasswordSideStep::NonceDraw, protocol::ProtocolError::InvalidVaultMeta);
  // The input bytes are only read and the new file comes back as a separate buffer, so storing it
  // is left to the caller.
  return ps::rewrite_by_generation(meta_bytes, version, core, root_key, new_password, salt, nonce);
}

}  // namespace kelo_core::plugins::vault_unlock
