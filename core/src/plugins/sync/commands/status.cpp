/*
 * Works out the sync status shown to the user and writes it as JSON. read_status first checks the
 * configuration, then gathers enrolment facts from disk, reduces them to a base state and lays the
 * live status over it. The live part sits in SyncRuntimeStatusCell behind a mutex and is passed in
 * as a copy. Facts are read anew on each call, so the only state kept here is that cell's.
 */
#include "plugins/sync/commands/status.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/change_gate.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/pending_conflicts.hpp"

namespace kelo_core::plugins::sync::status {

// The table is indexed by the enum's value, so its order must match StatusState; a value past its
// end gives "unknown".
std::string_view state_token(const SyncRuntimeStatus& s) noexcept {
  static constexpr std::string_view kTokens[] = {"disabled", "not_enrolled", "pending",   "idle",
                                                 "syncing",  "error",        "conflicts", "uploads_blocked"};
  const auto i = static_cast<std::size_t>(s.state);
  return i < std::size(kTokens) ? kTokens[i] : std::string_view("unknown");
}

// Optional keys are left out rather than written as null; three conflicts give
// {"state":"conflicts","count":3}.
std::string to_json_text(const SyncRuntimeStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = state_token(s);
  switch (s.state) {
    case StatusState::Error:
      j["detail"] = s.detail;
      if (!s.cause.empty()) j["cause"] = s.cause;
      if (s.time) {
        j["last_success_at"] = *s.time;
        j["last_success_exact"] = s.time_exact;
      }
      break;
    case StatusState::UploadsBlocked:
      j["detail"] = s.detail;
      if (s.time) j["last_upload_at"] = *s.time;
      break;
    case StatusState::Conflicts: j["count"] = s.count; break;
    default: break;
  }
  // With the replace handler, invalid UTF-8 in a detail or cause becomes the replacement
  // character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each setter replaces the whole live status, so no text or cause of an earlier error lingers.
void SyncRuntimeStatusCell::set_syncing() {
  std::lock_guard lock(mu_);
  live_ = LiveStatus{LiveStatus::Kind::Syncing, {}};
}
void SyncRuntimeStatusCell::set_error(std::string_view detail, std::string_view cause) {
  std::lock_guard lock(mu_);
  live_ = LiveStatus{LiveStatus::Kind::Error, std::string(detail), std::string(cause)};
}
void SyncRuntimeStatusCell::set_blocked(std::string_view detail) {
  std::lock_guard lock(mu_);
  live_ = LiveStatus{LiveStatus::Kind::Blocked, std::string(detail)};
}
void SyncRuntimeStatusCell::clear() {
  std::lock_guard lock(mu_);
  live_.reset();
}
// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// status.
std::optional<LiveStatus> SyncRuntimeStatusCell::get() const {
  std::lock_guard lock(mu_);
  return live_;
}

SyncRuntimeStatus overlay_status(SyncRuntimeStatus base, const std::optional<LiveStatus>& live, std::uint64_t conflicts,
                                 std::optional<std::uint64_t> last_success, std::optional<std::uint64_t> last_upload,
                                 bool last_success_exact) {
  // Live status and conflicts count only for an enrolled vault: a Pending base stays Pending even
  // when the last cycle left an error. After that the live status wins over conflicts, and
  // conflicts over Idle.
  if (base.state != StatusState::Idle) return base;
  if (live) {
    switch (live->kind) {
      case LiveStatus::Kind::Syncing: return SyncRuntimeStatus::of(StatusState::Syncing);
      case LiveStatus::Kind::Error:
        return SyncRuntimeStatus::error(live->text, live->cause, {last_success, last_success_exact});
      case LiveStatus::Kind::Blocked: return SyncRuntimeStatus::uploads_blocked(live->text, last_upload);
    }
  }
  // The count is capped before it is narrowed: 4294967296 becomes 4294967295, where a bare cast
  // would give 0.
  if (conflicts > 0)
    return SyncRuntimeStatus::conflicts(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(conflicts, std::numeric_limits<std::uint32_t>::max())));
  return SyncRuntimeStatus::of(StatusState::Idle);
}

SyncRuntimeStatus ran_status(const std::optional<std::string>& blocked_detail, std::optional<std::uint64_t> last_upload) {
  // Presence decides, not content: an empty detail still means blocked.
  if (!blocked_detail) return SyncRuntimeStatus::of(StatusState::Idle);
  return SyncRuntimeStatus::uploads_blocked(*blocked_detail, last_upload);
}

void note_reported_status(const std::optional<SyncRuntimeStatus>& s) {
  const std::string_view token = s ? state_token(*s) : std::string_view("none");
  // The detail is taken only for these two states. The cause is not part of the hashed pair, so
  // two errors that differ only in cause count as the same report.
  const bool has_detail = s && (s->state == StatusState::Error || s->state == StatusState::UploadsBlocked);
  const std::string_view detail = has_detail ? std::string_view(s->detail) : std::string_view();
  // The gate is asked before the log level, so it also sees statuses reported while Info logging
  // is off.
  if (!change_gate::first_sighting("reported_status", change_gate::pair_hash(token, detail))) return;
  if (!kelo::log::enabled(kelo::log::Level::Info, kStatusLogTarget)) return;
  kelo::log::info(kStatusLogTarget, "the status this app reports to its own UI changed",
                  {{"stage", "sync_status"},
                   {"event", "sync_status_changed"},
                   {"state", std::string(token)},
                   {"detail", std::string(detail)}});
}

namespace {

// The namespace rule of the cycle: a recorded namespace, or a person-born
// vault.meta.
bool person_namespaced(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                       const state::SyncState& s) {
  // A recorded namespace settles the question without reading vault.meta; an empty one counts as
  // none.
  if (s.namespace_hex && !s.namespace_hex->empty()) return true;
  auto meta = io.read(root / "vault.meta");
  return meta && meta_kind::is_person_born(*meta);
}

}  // namespace

EnrolmentFacts enrolment_facts(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  EnrolmentFacts f;
  auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return f;
  f.root_resolved = true;
  // token_stored says that a token exists, token that it also belongs to the configured server.
  // enrolment_status needs both to tell a vault waiting for approval from one whose token does not
  // fit.
  if (auto stored = token_store::FileTokenStore::read(io, *root); stored && *stored) {
    f.token_stored = true;
    f.token = static_cast<bool>(
        token_store::read_bound_token(host, io, *root, token_store::VaultBearer::SyncToken));
  }
  if (auto s = state::read_sync_state(io, *root)) {
    const bool namespaced = person_namespaced(io, *root, *s);
    // Every vault opened with a person unlocked takes the person's device
    // id; only an enrolment or a join records the vault's account, and only
    // then is there an approval to wait for.
    const bool account = s->account_hash_hex && !s->account_hash_hex->empty();
    f.device_id = s->device_id_hex.has_value() && (account || namespaced);
    const auto last = state::last_success(*root, s->last_success_at_ms);
    f.last_success_at_ms = last.at_ms;
    f.last_success_exact = last.exact;
    f.last_upload_at_ms = s->last_upload_at_ms;
    // The person's credential is looked up only for a namespaced vault, so holding one does not
    // make other vaults look enrolled.
    if (namespaced)
      f.person_token = static_cast<bool>(devices::person_plane_credential_from_host(host, io));
  }
  // Counted outside the block above, so staged conflicts are found even when the sync state cannot
  // be read.
  f.conflicts = pending_conflicts::list_pending_conflicts(io, *root).size();
  return f;
}

StatusState enrolment_status(const EnrolmentFacts& f) noexcept {
  const bool identified = f.device_id || f.person_token;
  const bool enrolled = f.token || f.person_token;
  if (!identified) return StatusState::NotEnrolled;
  if (enrolled) return StatusState::Idle;
  // A device id without any token gives Pending; a device id with a stored token that is not bound
  // gives NotEnrolled. A person token alone satisfies both conditions above and gives Idle.
  return f.token_stored ? StatusState::NotEnrolled : StatusState::Pending;
}

kelo::Result<SyncRuntimeStatus, config::SyncConfigError> read_status(const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state,
                                                                     const std::optional<LiveStatus>& live) {
  auto path = config::config_path_from_host(host, io);
  if (!path) return kelo::err(path.error());
  auto config = config::read_config(io, *path);
  if (!config) return kelo::err(config.error());
  // Without an endpoint the answer is Disabled before any vault file is read, whatever the live
  // status says.
  if (!config->endpoint_url) return SyncRuntimeStatus::of(StatusState::Disabled);
  const auto f = enrolment_facts(host, io, state);
  return overlay_status(SyncRuntimeStatus::of(enrolment_status(f)), live, f.conflicts, f.last_success_at_ms,
                        f.last_upload_at_ms, f.last_success_exact);
}

SyncRuntimeStatus not_ready_reason(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  const auto s = enrolment_status(enrolment_facts(host, io, state));
  // Every state but Pending is folded into NotEnrolled, including an Idle found because the facts
  // changed since the caller's own check.
  return SyncRuntimeStatus::of(s == StatusState::Pending ? StatusState::Pending : StatusState::NotEnrolled);
}

}  // namespace kelo_core::plugins::sync::status
