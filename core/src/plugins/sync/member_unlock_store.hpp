// Stand-in until the member credential store lands.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::member_unlock_store {
// Carries no detail: a caller learns that the write failed, not why.
struct WriteFailure {};
struct MemberUnlockEnvelope {
  std::string method;
};
// The three Id16 arguments share one type, as do the two key spans, so the compiler will not
// notice a swapped pair; check their order at each call. The spans fix the key length at 32 bytes.
kelo::Result<kelo::SecretArray<32>, WriteFailure> write_member_unlock_password(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const VaultId& id, const Id16& account_hash,
    const Id16& binding_id, const Id16& person_id, const protocol::types::KdfParams& kdf, std::string_view password,
    std::span<const std::uint8_t, 32> group_key, std::span<const std::uint8_t, 32> items_key,
    const PersonKeyPair& pair, std::uint64_t epoch);
// Two layers: the outer result is for I/O errors, the inner optional for whether there is an
// envelope.
kelo_format::IoResult<std::optional<MemberUnlockEnvelope>> read_envelope(const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& dir);
}  // namespace kelo_core::plugins::sync::member_unlock_store

namespace kelo_core::plugins::sync::person_account {
// Both keys travel together, so a caller never gets one without the other.
struct RotationKeys {
  kelo::SecretArray<32> group_key;
  kelo::SecretArray<32> items_key;
};
// Three outcomes to handle: an error, success without keys, and success with both keys. Test the
// result before the optional inside it.
kelo::Result<std::optional<RotationKeys>, SyncDeviceError> fetch_and_open_rotation_package(
    const HostCtx& host, const kelo_format::VaultIo& io, std::string_view owner_code, std::uint64_t epoch,
    const protocol::vault_meta_v0_2::B2bVaultMeta& meta, const PersonKeyPair& pair);
kelo::Result<void, SyncDeviceError> run_member_post_unlock(const HostCtx& host, VaultRuntimeState& state,
                                                           VaultLifecycleHooks& hooks, const kelo_format::VaultIo& io,
                                                           const VaultId& id);
}  // namespace kelo_core::plugins::sync::person_account
