#include "desktop/desktop_main.hpp"

#include <gio/gio.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>

#include "clipper_host/relay.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/framework.hpp"
#include "desktop/logging.hpp"
#include "desktop/plugins/agent.hpp"
#include "desktop/plugins/layout.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "desktop/plugins/plain_file.hpp"
#include "desktop/setup.hpp"
#include "desktop/vault_migration.hpp"
#include "kelo/log/sink.hpp"

namespace desktop {

namespace {

constexpr std::string_view kRelayFlag = "--native-messaging-host";

// Set by the self-update once the new program is in place.
std::atomic<bool> g_restart_requested{false};

gboolean quit_for_restart(gpointer) {
  quit_shell();
  return G_SOURCE_REMOVE;
}

// Starts the program now at `exe` with the same arguments. Only after the
// shell has returned: an earlier start would find this instance still owning
// the application's bus name, hand its arguments over and quit.
int restart_program(const std::filesystem::path& exe, char** argv) {
  ::execv(exe.c_str(), argv);
  std::fprintf(stderr, "kelo-desktop: restarting after the update failed\n");
  return 1;
}

}  // namespace

bool reveal_in_file_manager(const std::filesystem::path& item) { return framework::show_in_file_manager(item); }

bool relay_requested(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == kRelayFlag) return true;
  return false;
}

int desktop_main(int argc, char** argv, DesktopOptions options) {
  const std::vector<std::string> args(argv, argv + argc);
  if (relay_requested(args)) {
    // No window, no runtime, no logging in this mode.
    return clipper_host::run_native_messaging_host();
  }

  auto setup_options = std::make_shared<setup::SetupOptions>();
  setup_options->dirs = resolve_app_dirs();
  setup_options->argv = args;
  setup_options->migrate_legacy_vault = vault_migration::migrate_at_setup;
  // Files named at start or by a second launch: the first that opens is
  // announced.
  setup_options->ingest_files = plain_file::command_line_opener(setup_options->dirs);

  PluginTableOptions table;
  table.dirs = setup_options->dirs;
  table.reveal = reveal_in_file_manager;
  const auto platform = framework::gtk_platform();
  table.dialogs = platform;
  table.creation_kdf = options.creation_kdf;
  table.updater_settings = options.updater_settings;
  table.restart = [] {
    g_restart_requested.store(true);
    g_idle_add(quit_for_restart, nullptr);
  };
  // The path, not the running file: after an update it names the new program.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  setup_options->program_file = exe;

  ShellOptions shell;
  shell.application_id = std::move(options.application_id);
  shell.assets = std::move(options.assets);
  // The window framework's own plugins come first, as the framework's do.
  shell.plugins = framework::framework_plugins({platform, table.dirs, args});
  for (auto& plugin : plugin_table(table)) shell.plugins.push_back(std::move(plugin));
  shell.plugins.push_back(local_inference::init({.dirs = table.dirs}));
  shell.plugins.push_back(agent::init({.dirs = table.dirs}));
  // Only the first instance logs: a second launch hands over first and
  // must not write into the running instance's log.
  shell.on_primary_start = [setup_options] { setup_options->log_sink = logging::init(setup_options->dirs); };
  shell.before_show = [setup_options](App& app) { setup::before_show(app, *setup_options); };
  shell.on_ready = [setup_options, ready = std::move(options.on_ready)](App& app, GtkShell& gtk) {
    setup::after_show(app, *setup_options);
    if (ready) ready(app, gtk);
  };
  shell.on_second_launch = [setup_options](App& app, const SecondLaunch& launch) {
    setup::on_second_launch(app, *setup_options, launch);
  };
  shell.on_focus_gained = setup::count_focus_gain;
  shell.before_stop = [](App& app) {
    return setup::persist_on_exit(app, setup::kExitPersistLimit, plugins::persist_workspace_on_exit);
  };
  const int status = run_shell(argc, argv, std::move(shell));
  if (g_restart_requested.load() && !exe.empty()) return restart_program(exe, argv);
  return status;
}

}  // namespace desktop
