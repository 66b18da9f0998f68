// The server's event streams in the program: the poke counter and the
// awareness signal, managed for the whole process, and their two
// supervisors, each on its own once-a-second task, started at set-up and
// stopped first at exit. Beside them the sync loop, which reads the poke
// counter, the two wake-up counters and the status cell; it is stopped
// before anything else at exit, so no cycle writes while the vault is
// persisted.
#pragma once

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"

namespace desktop::sync_streams {

// Manages each signal, then starts its supervisor; a second call does
// nothing.
void spawn_stream_supervisors(App& app, const AppDirs& dirs);
// Stops both supervisors and their workers; safe to repeat.
void stop_stream_supervisors(App& app);

// Starts the loop once; it looks its states up at every tick.
void spawn_sync_loop(App& app, const AppDirs& dirs);
// Ends a cycle's waits and joins the loop's tick; safe to repeat.
void stop_sync_loop(App& app);

}  // namespace desktop::sync_streams
