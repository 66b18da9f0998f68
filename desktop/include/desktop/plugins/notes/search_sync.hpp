// The desktop's periodic flush of the search index: every period, one
// persist through the managed lifecycle hooks while the active vault is
// Unlocked with unwritten changes. The persist itself (sealing, the choice
// between an appended record and a full snapshot, the revision bookkeeping)
// is the core's.
//
// Thread safety: every function may be called from any worker thread; the
// core serialises persists of one vault.
#pragma once

#include <chrono>
#include <memory>

namespace kelo::runtime {
class PeriodicTask;
class WaitClock;
}  // namespace kelo::runtime

namespace desktop {
class App;
}

namespace desktop::search_sync {

inline constexpr std::chrono::seconds kFlushPeriod{30};

// One check of the flush timer: a persist when the active vault is Unlocked
// and its index has changes not yet written; nothing otherwise (no file is
// touched for a locked vault).
void flush_tick(App& app);
// The flush task over `clock`: its first check comes one period after the
// start; checks missed during a long persist are not made up in a burst.
std::unique_ptr<kelo::runtime::PeriodicTask> flush_task(App& app, kelo::runtime::WaitClock& clock);
// Starts the flush task once, on the steady clock, managed by the app so it
// stops before the app goes.
void spawn_periodic_flush_timer(App& app);
// Stops the started flush task and waits for a check in progress; nothing
// when none was started.
void stop_periodic_flush_timer(App& app);

}  // namespace desktop::search_sync
