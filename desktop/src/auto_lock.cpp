#include "desktop/auto_lock.hpp"

#include <cctype>
#include <cstdlib>
#include <stop_token>
#include <string_view>

#include "desktop/desktop_host.hpp"
#include "desktop/plugin_table.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop::auto_lock {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kAutoLockTarget = "kelo_desktop_lib::auto_lock";
constexpr std::string_view kRecoveringTtlTarget = "kelo_core::plugins::vault_unlock::recovering_ttl";
constexpr std::string_view kMainWindow = "main";

class NoDesktopIdle final : public IdleSource {
 public:
  std::optional<milliseconds> desktop_idle() override { return std::nullopt; }
};

// The task and what it ticks with, managed by the app: the task stops (and
// is joined) before the clock, the host and the idle source go.
struct AutoLockTimer {
  std::shared_ptr<DesktopHost> host;
  kelo::runtime::SteadyWaitClock clock;
  std::unique_ptr<IdleSource> idle;
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

milliseconds idle_now(const TickEnv& env, kelo_core::VaultRuntimeState& state) {
  const std::uint64_t now = env.host.monotonic_millis();
  return effective_idle(env.idle, milliseconds(state.idle_millis(now)));
}

}  // namespace

bool wayland_session() {
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && ascii_iequals(type, "wayland");
}

std::unique_ptr<IdleSource> platform_idle_source() {
  if (wayland_session()) return std::make_unique<NoDesktopIdle>();
  return x11_idle_source();
}

milliseconds effective_idle(IdleSource& source, milliseconds fallback) {
  if (wayland_session()) return fallback;
  return source.desktop_idle().value_or(fallback);
}

void idle_lock_tick(const TickEnv& env) {
  const auto state = env.app.states().get<kelo_core::VaultRuntimeState>();
  if (!state) return;
  kelo_core::plugins::vault_unlock::import_source::sweep_expired(*state, env.host, kImportSourceLifetime);
  const auto id = state->active_vault_or_recovering_for_probe();
  if (!id) return;
  switch (state->slot_kind(*id)) {
    case kelo_core::SlotKind::Recovering: bail_recovering_if_expired(env, *state); break;
    case kelo_core::SlotKind::Unlocked: (void)lock_unlocked_if_idle(env, *state); break;
    case kelo_core::SlotKind::Empty:
    case kelo_core::SlotKind::ImportSource: break;
  }
}

void bail_recovering_if_expired(const TickEnv& env, kelo_core::VaultRuntimeState& state) {
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks = env.app.states().get<kelo_core::VaultLifecycleHooks>();
  if (!hooks) hooks = std::make_shared<kelo_core::NoopHooks>();
  auto taken = state.take_recovering_if_expired(env.host.monotonic_millis(),
                                                static_cast<std::uint64_t>(milliseconds(kRecoveryLifetime).count()));
  if (!taken) return;
  kelo::log::info(kRecoveringTtlTarget,
                  "auto-lock lifetime ended the recovery session; its root key and items key are wiped as they drop",
                  {{"event", "vault_locked"}, {"from_slot_kind", "recovering"}, {"reason", "recovering_ttl"}});
  taken.reset();
  hooks->apply_screen_capture(true, "lock_reset");
}

bool lock_unlocked_if_idle(const TickEnv& env, kelo_core::VaultRuntimeState& state) {
  if (const auto hold = env.app.states().get<ImportHold>(); hold && hold->is_held(env.host.monotonic_millis()))
    return false;
  const milliseconds timeout = std::chrono::seconds(state.auto_lock_timeout_secs());
  if (idle_now(env, state) < timeout) return false;

  env.app.emit(kImminentEvent, "null");
  (void)env.clock.sleep_until(env.clock.now() + kWarningDelay, std::stop_token{});

  // The lock command's own sequence, so nothing of the vault outlives an
  // automatic lock: live edits written, the index persisted, the agent and
  // the sync session key torn down with everything else. The user may have
  // locked, switched or come back during the warning, or even while the
  // edits were written: the slot goes only if it is still idle as it is
  // taken.
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks = env.app.states().get<kelo_core::VaultLifecycleHooks>();
  if (!hooks) hooks = std::make_shared<kelo_core::NoopHooks>();
  const bool locked = kelo_core::plugins::vault_unlock::lock_from_host_if_idle(
      state, *hooks, [&] { return idle_now(env, state) >= timeout; });
  if (!locked) return false;
  kelo::log::info(kAutoLockTarget, "auto-lock on idle dropped the unlocked slot; its key fields are wiped as it drops",
                  {{"event", "vault_locked"}, {"from_slot_kind", "unlocked"}, {"reason", "idle_timeout"}});
  run_lock_teardown(env.app);
  return true;
}

void run_lock_teardown(App& app) {
  if (!app.shell().find_window(kMainWindow)) return;
  (void)app.shell().hide_window(kMainWindow);
  renew_main_window(app);
  // The new page is the unlock screen; nothing else would show the window
  // again before a second launch.
  (void)app.shell().show_window(kMainWindow);
}

void renew_main_window(App& app) {
  // The page that showed the vault goes with all it held, its process too.
  if (app.shell().find_window(kMainWindow)) (void)app.shell().renew_window(kMainWindow);
}

void spawn_idle_lock_timer(App& app, const AppDirs& dirs) {
  if (app.states().get<AutoLockTimer>()) return;
  auto timer = std::make_shared<AutoLockTimer>();
  timer->host = desktop_host(app, dirs);
  timer->idle = platform_idle_source();
  AutoLockTimer* t = timer.get();
  timer->task = std::make_unique<kelo::runtime::PeriodicTask>("kelo-auto-lock", t->clock, kTickPeriod, [&app, t] {
    idle_lock_tick(TickEnv{app, *t->host, t->clock, *t->idle});
  });
  app.states().manage(std::move(timer));
}

}  // namespace desktop::auto_lock
