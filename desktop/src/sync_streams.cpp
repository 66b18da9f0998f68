/*
 * Starts and stops the background sync work: the poke and awareness streams, and the sync loop.
 * Each group lives in one struct, managed in the app's states, that owns the clocks, host and I/O
 * its workers refer to. The workers get lookup functions instead of state objects, so they see
 * whatever is managed at the moment they ask.
 */
#include "desktop/sync_streams.hpp"

#include "desktop/desktop_host.hpp"
#include "desktop/sync_signals.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::sync_streams {

namespace {

namespace streams = kelo_core::plugins::sync::streams;

// The clocks, the host and the I/O the supervisors hold by reference, and
// the supervisors last, so they stop first.
struct StreamSupervisors {
  kelo::runtime::SteadyWaitClock tick_clock;
  std::shared_ptr<kelo::runtime::WaitClock> backoff_clock = std::make_shared<kelo::runtime::SteadyWaitClock>();
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::unique_ptr<streams::PokeStream> poke;
  std::unique_ptr<streams::AwarenessStream> awareness;
  // Runs from stop_stream_supervisors and again from the destructor, as the pointers are kept. The
  // null checks cover a struct dropped before both streams were spawned.
  void stop() {
    if (awareness) awareness->stop();
    if (poke) poke->stop();
  }
  ~StreamSupervisors() { stop(); }
};

// The result refers into s and app, so both must outlive the stream that takes it; s is on the
// heap and its address does not change.
streams::StreamEnv env_of(App& app, StreamSupervisors& s) {
  // The suspension signal is never managed here: the streams are not
  // suspended.
  return streams::StreamEnv{
      app.runtime(),
      *s.host,
      *s.io,
      s.backoff_clock,
      [&app] { return app.states().get<kelo_core::VaultRuntimeState>(); },
      [&app] { return app.states().get<kelo_core::plugins::live::LiveSessionRegistry>(); },
      {},
      {},
  };
}

// The loop's clock, host and I/O, and the loop last, so it stops first.
struct SyncLoopRunner {
  kelo::runtime::SteadyWaitClock clock;
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::unique_ptr<kelo_core::plugins::sync::loop_control::SyncLoopHandle> loop;
  ~SyncLoopRunner() {
    if (loop) loop->stop();
  }
};

// Nothing means the counter is not managed, which the reader can tell from a count of 0.
template <class Counter>
std::function<std::optional<std::uint64_t>()> counter_of(App& app) {
  return [&app]() -> std::optional<std::uint64_t> {
    const auto c = app.states().get<Counter>();
    if (!c) return std::nullopt;
    return c->count.load();
  };
}

}  // namespace

void spawn_stream_supervisors(App& app, const AppDirs& dirs) {
  auto& states = app.states();
  // One set per app: a second call finds the first and returns, even after
  // stop_stream_supervisors, which leaves the struct managed.
  if (states.get<StreamSupervisors>()) return;
  auto s = std::make_shared<StreamSupervisors>();
  s->host = desktop_host(app, dirs);
  s->io = desktop_vault_io(app);
  // Managed before the spawn, so the supervisor's first lookup can find it.
  states.manage_new<streams::SsePokeSignal>();
  s->poke = streams::spawn_poke_supervisor(env_of(app, *s), s->tick_clock,
                                           [&app] { return app.states().get<streams::SsePokeSignal>(); });
  // Under its own type for the supervisor and the statistics, under the
  // live module's seam for the presence command and the lock.
  auto awareness = std::make_shared<streams::AwarenessSignal>();
  states.manage(awareness);
  states.manage<kelo_core::plugins::live::AwarenessSignal>(awareness);
  s->awareness = streams::spawn_awareness_supervisor(env_of(app, *s), s->tick_clock,
                                                     [&app] { return app.states().get<streams::AwarenessSignal>(); });
  // Managed only once both streams exist; from here the app's states keep them alive.
  states.manage(std::move(s));
}

void stop_stream_supervisors(App& app) {
  if (const auto s = app.states().get<StreamSupervisors>()) s->stop();
}

void spawn_sync_loop(App& app, const AppDirs& dirs) {
  namespace loop = kelo_core::plugins::sync::loop_control;
  auto& states = app.states();
  if (states.get<SyncLoopRunner>()) return;
  auto r = std::make_shared<SyncLoopRunner>();
  r->host = desktop_host(app, dirs);
  r->io = desktop_vault_io(app);
  // The order of the entries matters: the two counters and the poke lookup have the same
  // signature, so swapping them would still compile.
  loop::SyncLoopStates looked_up{
      [&app] { return app.states().get<kelo_core::VaultRuntimeState>(); },
      [&app] { return app.states().get<kelo_core::VaultLifecycleHooks>(); },
      [&app] { return app.states().get<kelo_core::plugins::live::LiveSessionRegistry>(); },
      [&app] { return app.states().get<kelo_core::plugins::sync::status::SyncRuntimeStatusCell>(); },
      counter_of<SyncLocalChange>(app),
      counter_of<SyncFocusChange>(app),
      [&app]() -> std::optional<std::uint64_t> {
        const auto poke = app.states().get<streams::SsePokeSignal>();
        if (!poke) return std::nullopt;
        return poke->get();
      },
      {},
  };
  // The host, I/O and clock come from the runner, not from locals, because the loop goes on after
  // this function returns.
  r->loop = loop::spawn_sync_loop(app.runtime(), *r->host, *r->io, std::move(looked_up), r->clock);
  states.manage(std::move(r));
}

void stop_sync_loop(App& app) {
  // Stops the loop but keeps the runner managed, so a later spawn_sync_loop returns at its first
  // check.
  if (const auto r = app.states().get<SyncLoopRunner>(); r && r->loop) r->loop->stop();
}

}  // namespace desktop::sync_streams
