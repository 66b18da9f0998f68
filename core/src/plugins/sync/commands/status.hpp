// The one sync status the UI shows for the active vault. Stored facts (the
// endpoint, the vault's token, its sync-state.json, the person token, the
// pending conflicts) give the base status; the live status the loop and
// sync_now publish in the cell is laid over it only when the base is idle.
//
// A token counts only while the configured endpoint is the server that
// issued it, so a vault whose bearer belongs to another server reads as not
// enrolled, as its cycles end NotReady without a request.
//
// Thread safety: the cell under its own mutex, held only to copy or replace
// its value and taken alone; the rest is stateless and reads files inline.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/sync_state.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync::status {

inline constexpr std::string_view kStatusLogTarget = "kelo_core::plugins::sync::status";

enum class StatusState : std::uint8_t { Disabled, NotEnrolled, Pending, Idle, Syncing, Error, Conflicts, UploadsBlocked };

struct SyncRuntimeStatus {
  StatusState state = StatusState::Disabled;
  std::uint32_t count = 0;            // Conflicts
  std::string detail;                 // Error, UploadsBlocked
  std::optional<std::uint64_t> time;  // last success (Error), last upload (UploadsBlocked)
  std::string cause;                  // Error: why, when the detail is shared
  // Error: the time is this run's own record of the cycle; otherwise the
  // stored stamp, which is renewed at most once an hour.
  bool time_exact = false;

  static SyncRuntimeStatus of(StatusState s) { return {s, 0, {}, std::nullopt, {}, false}; }
  static SyncRuntimeStatus error(std::string detail, std::optional<std::uint64_t> last_success) {
    return {StatusState::Error, 0, std::move(detail), last_success, {}, false};
  }
  static SyncRuntimeStatus error(std::string detail, std::string cause, state::LastSuccess last) {
    return {StatusState::Error, 0, std::move(detail), last.at_ms, std::move(cause), last.exact};
  }
  static SyncRuntimeStatus uploads_blocked(std::string detail, std::optional<std::uint64_t> last_upload) {
    return {StatusState::UploadsBlocked, 0, std::move(detail), last_upload, {}, false};
  }
  static SyncRuntimeStatus conflicts(std::uint32_t n) {
    return {StatusState::Conflicts, n, {}, std::nullopt, {}, false};
  }
  friend bool operator==(const SyncRuntimeStatus&, const SyncRuntimeStatus&) = default;
};

// "disabled", "not_enrolled", ..., "uploads_blocked".
std::string_view state_token(const SyncRuntimeStatus& s) noexcept;
// {"state":..} and the variant's keys in order; an absent time left out.
std::string to_json_text(const SyncRuntimeStatus& s);

SyncRuntimeStatus overlay_status(SyncRuntimeStatus base, const std::optional<LiveStatus>& live, std::uint64_t conflicts,
                                 std::optional<std::uint64_t> last_success, std::optional<std::uint64_t> last_upload,
                                 bool last_success_exact = false);
SyncRuntimeStatus ran_status(const std::optional<std::string>& blocked_detail,
                             std::optional<std::uint64_t> last_upload);

// Logs the reported status at INFO when its state or detail differs from
// the last one logged; none stands for a failed read.
void note_reported_status(const std::optional<SyncRuntimeStatus>& s);

// What the stored files say of the active vault's enrolment.
struct EnrolmentFacts {
  bool root_resolved = false;
  bool token_stored = false;  // a sync-token exists, whatever its server
  bool token = false;         // a sync-token this endpoint may be sent
  // A device id of the vault's account or person namespace; the person's
  // device id adopted into an own vault never enrolled is not one.
  bool device_id = false;
  bool person_token = false;  // a person token this endpoint may be sent
  std::optional<std::uint64_t> last_success_at_ms;
  bool last_success_exact = false;
  std::optional<std::uint64_t> last_upload_at_ms;
  std::uint64_t conflicts = 0;
};
// Every unreadable file counts as absent.
EnrolmentFacts enrolment_facts(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);

// The base status of configured sync by the facts: not_enrolled unless
// identified (a device id or a person token); pending when identified but
// holding no token at all; idle when it holds one it may present. A token
// stored for another server is not_enrolled.
StatusState enrolment_status(const EnrolmentFacts& f) noexcept;

kelo::Result<SyncRuntimeStatus, config::SyncConfigError> read_status(const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state,
                                                                     const std::optional<LiveStatus>& live);

// The status after a cycle that answered NotReady, by the same facts: never
// idle, as the cycle could not run.
SyncRuntimeStatus not_ready_reason(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);

}  // namespace kelo_core::plugins::sync::status
