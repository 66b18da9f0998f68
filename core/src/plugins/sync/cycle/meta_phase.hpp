// The cycle's reconciliation of vault.meta with the server's copy, run once
// after a successful attempt: by the SHA-256 of both files, the stored
// baseline and the "vault.meta-dirty" marker it does nothing, uploads the
// local file, adopts or merges the server's copy, stages a newer generation
// for the next unlock, or refuses. Also the two helpers around it: the
// probe for a newer generation on the server, and the union of the member
// rosters of two copies being merged.
//
// vault.meta holds the wraps of the root key, so nothing the server serves
// is written unless it is this vault's (same vault id), its key-derivation
// parameters are acceptable and within the host's ceiling, and the keys
// this device holds still open it. The phase decides without a lock, across
// its network round trip; it then writes, stages or clears the marker only
// under the vault.meta writer lock and only while the file still holds the
// bytes it decided on, so a password change that got there first is never
// overwritten (the phase then leaves everything to the next cycle).
//
// Lock order: the vault.meta writer lock, briefly, never across a request.
//
// Thread safety: runs on the cycle's blocking thread under the cycle mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/net/transport.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace kelo_core::plugins::sync::orchestrator {

inline constexpr std::string_view kMetaPhaseLogTarget = "kelo_core::plugins::sync::orchestrator";

// Refused also covers every failure; only CredentialAmbiguous reaches the
// cycle's summary.
#define KELO_META_PHASE_OUTCOMES(X) X(Unchanged) X(Pushed) X(Adopted) X(Merged) X(Refused) X(CredentialAmbiguous)
enum class MetaPhaseOutcome : std::uint8_t { KELO_META_PHASE_OUTCOMES(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(MetaPhaseOutcome o) noexcept;

struct MetaPhaseInput {
  const kelo_format::VaultIo& io;
  std::filesystem::path vault_root;
  const transport::SyncTransport& transport;
  std::string_view bearer;  // the cycle's; the owner's member token wins when the state has one
  kelo_format::sync_state::SyncState& working;
  std::optional<KeySpan32> owner_root_key;  // present on an owner device
  std::optional<KeySpan32> group_key;       // a member device's, for a vault with a group tail
  bool push_allowed = false;                // the cycle is not pull-only
  std::optional<std::uint32_t> kdf_ceiling_kib;
};

MetaPhaseOutcome sync_meta_phase(const MetaPhaseInput& in);

// The server's copy when the local file is "KLV1" and the server's is of a
// later protocol ("NTV5" to "NTV8"); none otherwise. No request is made
// unless the local file is "KLV1".
std::optional<std::vector<std::uint8_t>> server_meta_of_newer_generation(const transport::SyncTransport& t,
                                                                         std::optional<std::string_view> bearer,
                                                                         const kelo_format::VaultIo& io,
                                                                         const std::filesystem::path& vault_root);

// Gives the merged copy the union of the member rosters of both copies,
// sealed under the owner root key and the vault id; an absent roster reads
// as an empty one. Every problem (no root key, a side that does not open or
// parse, no randomness, a failed seal) leaves the merged copy's membership
// as it was and is logged. A union equal to a side's roster keeps that
// side's sealed bytes, so merging the same copies again writes the same
// file; any other union is sealed under a fresh nonce. A merged copy
// without a membership section takes no roster.
void merge_roster_extension(std::optional<KeySpan32> owner_root_key, protocol::vault_meta::VaultMeta& merged,
                            const std::optional<protocol::vault_meta::SealedRoster>& local,
                            const std::optional<protocol::vault_meta::SealedRoster>& server,
                            const protocol::vault_meta::Id16& vault_id, kelo_core::rng::RandomSource& rng);
void merge_roster_extension(std::optional<KeySpan32> owner_root_key, protocol::vault_meta::VaultMeta& merged,
                            const std::optional<protocol::vault_meta::SealedRoster>& local,
                            const std::optional<protocol::vault_meta::SealedRoster>& server,
                            const protocol::vault_meta::Id16& vault_id);

}  // namespace kelo_core::plugins::sync::orchestrator
