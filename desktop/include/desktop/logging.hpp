// Logging set-up, the first step of start-up: the console output (every
// event the console filter allows, on standard output) and, with a LogSink,
// the diagnostic log file (the application's own events while the user has
// diagnostic logging switched on). The same step arms the crash record on
// the log directory.
//
// Thread safety: init and install are called once, before anything else
// logs; the returned sink is shared with the diagnostics commands.
#pragma once

#include <memory>

#include "desktop/app_dirs.hpp"
#include "kelo/log/sink.hpp"

namespace desktop::logging {

// The environment variable holding the console filter (target=level syntax).
inline constexpr const char* kConsoleFilterVar = "KELO_LOG";

// Reads the persisted switch, creates the sink (enabled when the switch says
// true; the log files erased when it says false), arms the crash record,
// installs the outputs and logs "app_started". Nothing when the log
// directory cannot be resolved: then only the console is set up.
std::shared_ptr<kelo::log::LogSink> init(const AppDirs& dirs);

// Installs the console output and, with a sink, the file output as the
// process-wide subscriber; does nothing when one is installed already.
void install(std::shared_ptr<kelo::log::LogSink> sink);

}  // namespace desktop::logging
