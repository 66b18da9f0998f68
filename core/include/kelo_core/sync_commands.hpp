// The front door of sync's commands room: the sync commands the window
// calls, each a thin function over the rooms below. The status and
// sync-now, the sync loop's start and stop, the published state, the
// immediate vault.meta pusher of this build, the repairs by hand (reset,
// unsynced edits, quarantine, staged conflicts, a note deletion) and the
// vault doctor.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"

// Whether a vault is published on the sync server, as the vault list and
// the published-state command show it: a vault whose sync state names a
// namespace is, otherwise one holding a bearer token is. Unreadable
// vault.meta, sync state or token degrade to false or null; nothing fails.
//
// Thread safety: any thread; it calls VaultIo inline and belongs on the
// blocking pool.

namespace kelo_core::plugins::sync::published {

struct PublishedState {
  bool published = false;
  std::optional<std::string> namespace_hex;
  std::optional<std::uint64_t> published_at_ms;
  bool person_born = false;  // vault.meta is of a person-born generation
  friend bool operator==(const PublishedState&, const PublishedState&) = default;
};
// {"published", "namespace_hex", "published_at_ms", "person_born"}, nulls
// for the absent.
void to_json(nlohmann::json& j, const PublishedState& s);

PublishedState published_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::published


namespace kelo_core::plugins::sync::published {

// "sync_published_state": the view of the active vault (or, with none
// unlocked, the vault the host resolves) as JSON text; the empty view when no
// vault directory resolves. Never an error.
std::string sync_published_state(const CommandEnv& env);

class SyncPublication final : public kelo_core::plugins::vault_unlock::PublicationSource {
 public:
  bool published(const kelo_format::VaultIo& io, const std::filesystem::path& root) const override;
};

}  // namespace kelo_core::plugins::sync::published

// The pusher of this build: waits for the cycle mutex, then PUTs the active
// vault's vault.meta to the configured endpoint with the owner's member
// token when the vault's sync state holds one, else the device token (a
// device token is required either way, and only one the configured server
// issued). The upload runs on the blocking pool; the caller must not hold
// the cycle mutex.


namespace kelo_core::plugins::sync::commands {

class SyncVaultMetaPusher final : public VaultMetaPusher {
 public:
  // `runtime` and `io` must outlive the pusher.
  SyncVaultMetaPusher(kelo::runtime::Runtime& runtime, const kelo_format::VaultIo& io) : runtime_(runtime), io_(io) {}
  void push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) override;

 private:
  kelo::runtime::Runtime& runtime_;
  const kelo_format::VaultIo& io_;
};

// The blocking step: a transport for `endpoint_url`, one PUT "/vault.meta";
// true only for status 200.
bool push_vault_meta_now_via_io(std::string_view endpoint_url, std::string_view bearer_hex,
                                std::span<const std::uint8_t> meta);

}  // namespace kelo_core::plugins::sync::commands

// The sync status the UI shows and the commands around the cycle: the live
// status the loop and sync_now publish (laid over the stored facts only
// when those say idle), sync_now, the progress of the current run and the
// device-verification hold.
//
// Thread safety: the cell under its own mutex, held only to copy or replace
// its value; the commands from any worker (sync_now waits for the cycle
// mutex and runs its cycle on the blocking pool).


namespace kelo_core::plugins::live {
class LiveSessionRegistry;
}


namespace kelo_core::plugins::sync::status {

struct LiveStatus {
  enum class Kind : std::uint8_t { Syncing, Error, Blocked };
  LiveStatus() = default;
  LiveStatus(Kind k, std::string t, std::string c = {}) : kind(k), text(std::move(t)), cause(std::move(c)) {}
  Kind kind = Kind::Syncing;
  std::string text;  // a status code (Error) or a blocked detail (Blocked)
  std::string cause;  // Error: why, when the code is shared; else empty
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

class SyncRuntimeStatusCell {
 public:
  void set_syncing();
  void set_error(std::string_view detail, std::string_view cause = {});
  void set_blocked(std::string_view detail);
  void clear();
  std::optional<LiveStatus> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<LiveStatus> live_;
};

// The status as JSON text, or the endpoint configuration's error object.
kelo::Result<std::string, nlohmann::json> sync_status(const CommandEnv& env, const SyncRuntimeStatusCell* cell);
// One cycle with a push requested; every outcome is a status (JSON text).
// Emits "sync://changed" after a cycle that changed something and
// "sync://status-changed" always.
std::string sync_now(const CommandEnv& env, SyncRuntimeStatusCell* cell);
// {"done":..,"total":..,"generation":..,"active":..}
std::string sync_materialisation_progress();
// At the host's wall clock.
void sync_verify_hold_begin(const HostCtx& host);
void sync_verify_hold_end();

}  // namespace kelo_core::plugins::sync::status

// The sync loop, started once at set-up after the states it reads: once a
// second it decides whether the active vault syncs and runs the cycle. It
// looks each state up at every tick; one the host did not register disables
// only what depends on it.
//
// Thread safety: stop() from any thread but the loop's own.

namespace kelo_core::plugins::sync::loop_control {

// The host's suspension of sync; the desktop registers none.
class SyncLifecycleSignal {
 public:
  bool is_suspended() const noexcept { return suspended_.load(std::memory_order_relaxed); }
  void suspend() noexcept { suspended_.store(true, std::memory_order_relaxed); }
  void resume() noexcept {
    suspended_.store(false, std::memory_order_relaxed);
    resume_pending_.store(true, std::memory_order_relaxed);
  }
  // Reads and clears the resume flag.
  bool take_resume() noexcept { return resume_pending_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> suspended_{false};
  std::atomic<bool> resume_pending_{false};
};

// Getters of the application's states; an empty one or a null answer is a
// state not registered. The counters answer none when not registered.
struct SyncLoopStates {
  std::function<std::shared_ptr<VaultRuntimeState>()> vault_state;
  std::function<std::shared_ptr<VaultLifecycleHooks>()> hooks;
  std::function<std::shared_ptr<live::LiveSessionRegistry>()> live_sessions;
  std::function<std::shared_ptr<status::SyncRuntimeStatusCell>()> status_cell;
  std::function<std::optional<std::uint64_t>()> local_changes;
  std::function<std::optional<std::uint64_t>()> focus_gains;
  std::function<std::optional<std::uint64_t>()> pokes;
  std::function<std::shared_ptr<SyncLifecycleSignal>()> lifecycle;
};

class SyncLoopHandle {
 public:
  virtual ~SyncLoopHandle() = default;
  // Ends the waits of a cycle in progress, then joins its tick.
  virtual void stop() = 0;
};

// `host`, `io` and `clock` must outlive the loop.
std::unique_ptr<SyncLoopHandle> spawn_sync_loop(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                const kelo_format::VaultIo& io, SyncLoopStates states,
                                                kelo::runtime::WaitClock& clock);

}  // namespace kelo_core::plugins::sync::loop_control

namespace kelo_core::plugins::sync::repair {

// Under the sync cycle mutex: the bearer token, then the sync state, head
// baseline, pending deletions, conflicts/ and the vault.meta-dirty marker
// of the active vault (else the current root). Internal at the first
// removal that fails; "sync://enrollment-changed" after a whole reset.
kelo::Result<void, SyncDeviceError> reset_local_from_host(const CommandEnv& env);

// {"note_ids","tracking","credential_pending"}; the empty answer without an
// endpoint or a vault directory. The error is the endpoint record's.
kelo::Result<std::string, nlohmann::json> sync_unsynced_edits(const CommandEnv& env);

// Quarantined files by the name the cycle gave them. The list is a JSON
// array; restore answers the new note's id.
kelo::Result<std::string, SyncDeviceError> sync_list_quarantine(const CommandEnv& env);
kelo::Result<kelo::SecretString, SyncDeviceError> sync_read_quarantine(const CommandEnv& env,
                                                                       std::string_view file_name);
// Indexes the new note and counts a local change even when the file could
// not be removed afterwards (Internal then).
kelo::Result<std::string, SyncDeviceError> sync_restore_quarantine(const CommandEnv& env,
                                                                   std::string_view file_name);
kelo::Result<void, SyncDeviceError> sync_delete_quarantine(const CommandEnv& env, std::string_view file_name);

// Staged conflicts by note id (32 hex digits as listed; either case is
// taken).
kelo::Result<std::vector<std::string>, SyncDeviceError> sync_pending_conflicts(const CommandEnv& env);
kelo::Result<kelo::SecretString, SyncDeviceError> sync_take_conflict(const CommandEnv& env,
                                                                     std::string_view original_id_hex);
kelo::Result<void, SyncDeviceError> sync_resolve_conflict(const CommandEnv& env, std::string_view original_id_hex);

// Queues the note's deletion and counts a local change, so the loop pushes
// it.
kelo::Result<void, SyncDeviceError> sync_mark_tombstone(const CommandEnv& env, std::string_view note_id_hex);

}  // namespace kelo_core::plugins::sync::repair

namespace kelo_core::plugins::sync::doctor {

// The vault doctor's report of the active vault as JSON text; none (null)
// when no vault root resolves. Never an error, no event, no file written.
std::optional<std::string> sync_vault_doctor(const CommandEnv& env);

}  // namespace kelo_core::plugins::sync::doctor
