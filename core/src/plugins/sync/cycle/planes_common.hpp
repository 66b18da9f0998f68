// What the plane sources share: the attempt's keys and identity as the
// planes need them, the lookups of pulled records and baselines, and the
// warning form of a plane that stands down.
//
// Thread safety: the cycle's thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelo/hex.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/planes.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::sync::planes::detail {

inline constexpr std::string_view kTarget = cycle::kCycleLogTarget;

struct Identity {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_1;
  protocol::types::AccountNumberHash vault_id{};
};
// From vault.meta; none when it does not read.
std::optional<Identity> read_identity(const attempt::AttemptContext& ctx);

// The first record of the full list with this id that is not an
// attachment record.
std::optional<engine::SyncMeta> record_of(const attempt::AttemptContext& ctx, const BlobId& id);
std::optional<std::string> baseline_nonce(const attempt::AttemptContext& ctx, const std::string& key);
std::uint64_t baseline_version(const attempt::AttemptContext& ctx, const std::string& key);
inline std::string hex(std::span<const std::uint8_t> bytes) { return kelo::hex::encode_lower(bytes); }
// Whether the hex of `nonce` and `baseline` differ; both absent is equal.
bool differs(const std::optional<Nonce>& nonce, const std::optional<std::string>& baseline);

inline SyncCycleError local_failure() { return SyncCycleError::of(cycle::SyncCycleErrorKind::Local); }

// A record in `list` for a blob the plane could not take.
void hold(attempt::AttemptContext& ctx);

}  // namespace kelo_core::plugins::sync::planes::detail
