// The setup sequence of kelo-desktop, the run events it answers, and the
// bounded final persist at exit. Setup runs once, on the GTK thread, where
// the shell shows the main window: the log sink, the legacy vault layout and
// the sweep of empty vault directories before the window shows; the
// lifecycle hooks, the application-wide states, the removal of the old
// themes directory and the files named on the command line after it.
//
// Thread safety: GTK thread, except where noted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/cli_bridge/supervisor.hpp"
#include "desktop/shell.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo::log {
class LogSink;
}

namespace desktop::setup {

struct SetupOptions {
  AppDirs dirs;
  // The diagnostic log sink of the logging set-up, when there is one.
  std::shared_ptr<kelo::log::LogSink> log_sink;
  // The legacy single-vault migration on the app data directory; answers
  // the failure's kind when it failed. Empty: there is none to run.
  std::function<std::optional<kelo_format::IoFailureKind>(const std::filesystem::path&)> migrate_legacy_vault;
  // The process arguments, the program path first.
  std::vector<std::string> argv;
  // Opens files as plain files. Empty: they are logged and dropped.
  std::function<void(App&, const std::vector<std::string>&)> ingest_files;
  // The command-line bridge's supervisor: its lister, server and clock
  // (the clock also of the bridge's activity clock).
  cli_bridge::supervisor::SupervisorOptions cli_bridge;
  // The program file as the system reports it (empty when it could not),
  // beside which the PATH shims find their programs. None: no shims.
  std::optional<std::filesystem::path> program_file;
};

// Manages the log sink, runs the migration and then the sweep of empty vault
// directories (two ERROR lines name what failed), then manages the
// screen-capture state from the command line and the override file and
// protects, frames and shows the main window.
void before_show(App& app, const SetupOptions& options);
// The migration and the sweep alone.
void migrate_and_sweep(const SetupOptions& options);
// Starts the idle auto-lock; manages the host and the vault I/O; manages the
// command-line bridge's activity clock, starts its supervisor and installs
// or refreshes the PATH shims (their outcomes are only logged); manages
// the lifecycle hooks over host and I/O, the
// search index, vault indices, the proxy gate and the Tor sidecar with the
// saved routing setting applied, the two sync counters and the live-session
// registry in this order; starts the browser clipper's relay listener;
// removes "themes" in the config directory; hands the command line's files
// on.
void after_show(App& app, const SetupOptions& options);

// The arguments after the program path that are not empty, do not begin
// with "-" and name an existing regular file (a link to one counts), in
// order and unchanged: a relative path is tested against the current
// directory.
std::vector<std::string> command_line_files(const std::vector<std::string>& argv);

// The first argument that is a URL of the application's scheme ("kelo:").
std::optional<std::string> first_deep_link(const std::vector<std::string>& argv);

// A window gained the focus: one more for the sync loop.
void count_focus_gain(App& app);

// A second launch: its first deep link is recorded and emitted
// ("deep-link://new-url", an array with the URL), its files are handed on
// as at setup (relative ones resolved against its own directory), its
// screen-capture opt-out honoured and the main window raised.
void on_second_launch(App& app, const SetupOptions& options, const SecondLaunch& launch);

// The deep link last handed to the application, managed once one came.
struct CurrentDeepLink {
  std::string url;
};

inline constexpr std::chrono::milliseconds kExitPersistLimit{5000};

// What the exit writes of the open vault after its search index (the staged
// workspace); runs on the persist thread.
using ExitStep = std::function<void(App&)>;

// First stops the command-line bridge (its supervisor, its socket and its
// status file go). Then the final persist, on a thread of its own: the live sessions' edits not
// yet in their note files, the search index (which those writes re-index)
// through the hooks, then `workspace`. Waits at most `limit`; past it, logs WARN
// "exit_persist_timed_out" and answers false, leaving the thread running.
// Nothing to do without a managed VaultRuntimeState or hooks: true.
bool persist_on_exit(App& app, std::chrono::milliseconds limit = kExitPersistLimit, ExitStep workspace = {});

}  // namespace desktop::setup
