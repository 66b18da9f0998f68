/*
 * Sets up logging for the process: a console output that is present in every case, plus a file
 * output when a log directory is known. `init` reads the diagnostics switch, prepares the sink and
 * crash logging, then hands the sink to `install`, which builds the subscriber. Events logged by
 * `init` come after `install`, so they pass through the outputs just set up.
 */
#include "desktop/logging.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop/plugins/diagnostics/flag.hpp"
#include "kelo/build_info.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/log/log.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::logging {

namespace {

constexpr const char* kTarget = "kelo_desktop_lib::logging";

// A single write may accept only part of the line, so the loop resumes after the bytes taken. An
// error or a zero return drops the rest.
void write_stdout(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void install(std::shared_ptr<kelo::log::LogSink> sink) {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset, so colour stays on.
  const bool ansi = no_color == nullptr || no_color[0] == '\0';
  const char* directives = std::getenv(kConsoleFilterVar);
  auto console = directives != nullptr ? kelo::log::TargetFilter::parse(directives) : std::nullopt;
  if (!console) console = kelo::log::TargetFilter(kelo::log::LevelFilter::Info);

  std::vector<kelo::log::Output> outputs;
  outputs.push_back({*console, ansi, write_stdout, {}});
  if (sink) {
    outputs.push_back({kelo::log::file_filter(), false,
                       [sink](std::string_view line) { sink->write_bytes(line); },
                       [sink] { return sink->enabled(); }});
  }
  (void)kelo::log::install(std::make_shared<kelo::log::Subscriber>(std::move(outputs)));
}

std::shared_ptr<kelo::log::LogSink> init(const AppDirs& dirs) {
  std::optional<bool> switch_state;
  if (dirs.config) switch_state = diagnostics::flag::read_switch(*dirs.config / diagnostics::flag::kFlagFileName);

  if (!dirs.log) {
    install(nullptr);
    kelo::log::warn(kTarget, "the platform log directory could not be resolved; only stdout is active",
                    {{"event", "diagnostic_log_dir_unresolved"}});
    return nullptr;
  }
  auto sink = std::make_shared<kelo::log::LogSink>(*dirs.log, switch_state == true);
  std::optional<kelo_format::IoFailureKind> erase_failure;
  // The switch has three states: true enables the sink, false also erases existing files, and an
  // unreadable state (nullopt) leaves the sink disabled but the files untouched. An erase failure
  // is kept until logging is installed and can report it.
  if (switch_state == false) {
    if (auto erased = sink->erase_log_files(); !erased)
      erase_failure = kelo_format::from_io_error_kind(erased.error());
  }
  kelo::log::crash::install(*dirs.log);
  install(sink);
  kelo::log::info(kTarget, "",
                  {{"event", "app_started"}, {"version", kelo::build_info::version()}, {"platform", "linux"}});
  if (erase_failure) {
    kelo::log::warn(kTarget, "the diagnostic log could not be fully erased; the next start retries",
                    {{"event", "diagnostic_log_erase_incomplete"},
                     {"io_error_kind", kelo::log::Debug{std::string(kelo_format::to_string(*erase_failure))}}});
  }
  return sink;
}

}  // namespace desktop::logging
