// The idle auto-lock: one periodic task (every 5 s) that drops an import
// source open for 30 minutes, ends a recovery session after 10 minutes, and
// locks the unlocked vault once the user has been idle for the auto-lock
// time. An idle lock is announced first ("vault-lock-imminent", payload
// null) and called off when the user becomes active within 1.5 s; an import
// that holds the importer's ImportHold postpones it.
//
// The idle lock is a full lock (the lock command's own sequence: live edits
// written, the search index persisted, every per-vault state torn down,
// protection on), followed by hiding the main window and reloading its page,
// so nothing of the vault stays in memory or on screen.
//
// The idle time is the whole desktop's input idle time under X11 (the
// screen-saver extension); under Wayland, or when the X server cannot be
// asked, only the application's own activity reports count.
//
// Thread safety: a tick runs on the task's thread; ticks never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"

namespace kelo::runtime {
class WaitClock;
}
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace desktop::auto_lock {

inline constexpr std::chrono::seconds kTickPeriod{5};
inline constexpr std::chrono::seconds kImportSourceLifetime{1800};
inline constexpr std::chrono::seconds kRecoveryLifetime{600};
inline constexpr std::chrono::milliseconds kWarningDelay{1500};
inline constexpr const char* kImminentEvent = "vault-lock-imminent";

// Where the user's idle time comes from.
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // The time since the user's last input anywhere on the desktop; none when
  // it cannot be asked.
  virtual std::optional<std::chrono::milliseconds> desktop_idle() = 0;
};

// Wayland (WAYLAND_DISPLAY set at all, or XDG_SESSION_TYPE "wayland" in any
// case): a source that never answers. Otherwise the X11 screen-saver
// extension, a new connection to the default display per question.
std::unique_ptr<IdleSource> platform_idle_source();
// The X11 source whatever the session type says.
std::unique_ptr<IdleSource> x11_idle_source();
// Whether the environment names a Wayland session.
bool wayland_session();

std::chrono::milliseconds effective_idle(IdleSource& source, std::chrono::milliseconds fallback);

// What a tick runs with; all borrowed.
struct TickEnv {
  App& app;
  const kelo_core::HostCtx& host;  // the monotonic clock of the session state
  kelo::runtime::WaitClock& clock;  // the 1.5-s wait
  IdleSource& idle;
};

// One tick: the import-source expiry, then the recovery expiry or the idle
// lock of the open vault. Nothing without a managed VaultRuntimeState.
void idle_lock_tick(const TickEnv& env);
// True when the vault was locked.
bool lock_unlocked_if_idle(const TickEnv& env, kelo_core::VaultRuntimeState& state);
void bail_recovering_if_expired(const TickEnv& env, kelo_core::VaultRuntimeState& state);
// After an idle lock: hides "main", renews it as below and shows it again.
void run_lock_teardown(App& app);
// After any lock: "main" loads its page anew in a fresh view, whose web
// process is not the one that showed the vault (which ends). Failures are
// ignored; without the window, nothing happens.
void renew_main_window(App& app);

// Starts the task (managed by the app, so it stops with it); a second call
// does nothing.
void spawn_idle_lock_timer(App& app, const AppDirs& dirs);

}  // namespace desktop::auto_lock
