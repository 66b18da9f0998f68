// The two wake-up counters of the sync loop, managed for the whole process.
// SyncLocalChange counts local changes (the lifecycle hook bump_local_change);
// SyncFocusChange counts window focus gains (the window-event handler). The
// sync loop reads both without a lock and syncs when either moved.
//
// Thread safety: one atomic each; any thread may add or read.
#pragma once

#include <atomic>
#include <cstdint>

namespace desktop {

struct SyncLocalChange {
  std::atomic<std::uint64_t> count{0};
};

// Same content as SyncLocalChange, a distinct type so each is managed apart.
struct SyncFocusChange {
  std::atomic<std::uint64_t> count{0};
};

}  // namespace desktop
