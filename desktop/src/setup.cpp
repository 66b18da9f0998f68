#include "desktop/setup.hpp"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/auto_lock.hpp"
#include "desktop/cli_bridge/activity.hpp"
#include "desktop/cli_bridge/path_shim.hpp"
#include "desktop/cli_bridge/supervisor.hpp"
#include "desktop/clipper/install.hpp"
#include "desktop/clipper/listener.hpp"
#include "desktop/desktop_hooks.hpp"
#include "desktop/desktop_host.hpp"
#include "desktop/plugins/notes/search_sync.hpp"
#include "desktop/plugins/recording.hpp"
#include "desktop/screen_capture.hpp"
#include "desktop/spell/spell_target.hpp"
#include "desktop/sync_signals.hpp"
#include "desktop/sync_streams.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "desktop/tor_routing.hpp"
#include "kelo/log/log.hpp"
#include "kelo/log/sink.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/chats.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/export.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::setup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupTarget = "kelo_desktop_lib";

void hand_on_files(App& app, const SetupOptions& options, const std::vector<std::string>& files) {
  if (files.empty()) return;
  if (options.ingest_files) return options.ingest_files(app, files);
  kelo::log::info(kSetupTarget, "files named on the command line are not opened: plain files are not available",
                  {{"event", "command_line_files_dropped"}, {"count", files.size()}});
}

bool keeps_as_file(const std::string& arg, const fs::path& path) {
  if (arg.empty() || arg.front() == '-') return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

void before_show(App& app, const SetupOptions& options) {
  if (options.log_sink) app.states().manage(options.log_sink);
  migrate_and_sweep(options);
  // The main window is never shown before its first protection request.
  const auto flags = screen_capture::override_at_startup(app, options.dirs, options.argv);
  auto capture = std::make_shared<screen_capture::ScreenCaptureState>();
  capture->file_disabled.store(flags.file_disabled);
  capture->via_flag.store(flags.via_flag);
  capture->requested.store(flags.requested);
  app.states().manage(std::move(capture));
  if (auto shown = screen_capture::init(app); !shown)
    kelo::log::error(kSetupTarget, "the main window could not be shown",
                     {{"stage", "screen_capture_init"}, {"error_kind", std::string(to_string(shown.error()))}});
}

void migrate_and_sweep(const SetupOptions& options) {
  if (!options.dirs.data) {
    kelo::log::error(kSetupTarget, "could not resolve app_data_dir for boot migration; skipping",
                     {{"stage", "vault_migration_app_data_dir"}});
    return;
  }
  if (options.migrate_legacy_vault) {
    if (auto failed = options.migrate_legacy_vault(*options.dirs.data)) {
      kelo::log::error(kSetupTarget, "boot migration failed; old vault/ left intact for next-boot retry",
                       {{"stage", "vault_migration_failed"},
                        {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(*failed))}}});
    }
  }
  kelo_core::vault_registry::sweep_empty_vault_dirs(*options.dirs.data);
  // A restore that died left its staging directory; no restore of this
  // process has started yet.
  kelo_core::plugins::backup::sweep_stale_staging(*options.dirs.data / "vaults");
}

void after_show(App& app, const SetupOptions& options) {
  auto& states = app.states();
  auto_lock::spawn_idle_lock_timer(app, options.dirs);
  const auto host = desktop_host(app, options.dirs);
  const auto io = desktop_vault_io(app);
  // The command-line bridge: its activity clock, then the task that opens
  // and closes it with the vault and its setting, then the programs that
  // reach it on the user's PATH.
  states.manage_new<cli_bridge::LastAccess>(options.cli_bridge.clock);
  cli_bridge::supervisor::spawn_lifecycle_supervisor(app, options.dirs, options.cli_bridge);
  if (options.program_file) cli_bridge::path_shim::reconcile(*options.program_file);
  states.manage<kelo_core::VaultLifecycleHooks>(std::make_shared<DesktopHooks>(app, *host, *io));
  states.manage_new<kelo_core::search::SearchIndexState>();
  states.manage_new<kelo_core::plugins::vault_indices::VaultIndicesState>();
  search_sync::spawn_periodic_flush_timer(app);
  // Before anything that connects: a saved "on" is in force from here.
  tor_routing::set_up_and_restore(app, options.dirs);
  states.manage_new<SyncLocalChange>();
  states.manage_new<SyncFocusChange>();
  states.manage_new<kelo_core::plugins::sync::status::SyncRuntimeStatusCell>();
  // The push the password change and the recovery make once vault.meta is
  // rewritten.
  states.manage<kelo_core::plugins::sync::VaultMetaPusher>(
      std::make_shared<kelo_core::plugins::sync::commands::SyncVaultMetaPusher>(app.runtime(), *io));
  sync_streams::spawn_sync_loop(app, options.dirs);
  sync_streams::spawn_stream_supervisors(app, options.dirs);
  states.manage_new<kelo_core::plugins::live::LiveSessionRegistry>();
  states.manage_new<kelo_core::plugins::attachments::AttachmentRefsState>();
  // The attachment store, where the import-source reseal looks for it.
  states.manage_new<kelo_core::VaultRuntimeState>();  // an earlier one stays
  states.manage<kelo_core::plugins::vault_unlock::import_source::AttachmentImportTarget>(
      std::make_shared<kelo_core::plugins::attachments::CoreAttachmentImportTarget>(
          app.runtime(), *states.get<kelo_core::VaultRuntimeState>()));
  // What deleting and cleaning up attachments need of sync and of the
  // assistant's conversations.
  states.manage<kelo_core::plugins::attachments::AttachmentSyncQueue>(
      std::make_shared<kelo_core::plugins::sync::attachment_queue::SyncAttachmentQueue>());
  states.manage<kelo_core::plugins::attachments::ConversationReferences>(
      std::make_shared<kelo_core::plugins::chats::VaultConversationReferences>());
  // The spell state, also where the importer's dictionary merge finds it.
  const auto spell_state = std::make_shared<spell::SpellState>();
  states.manage(spell_state);
  states.manage<kelo_core::plugins::vault_unlock::import_source::SpellDictionaryTarget>(
      std::make_shared<spell::SpellDictionaryBridge>(spell_state, io, states.get<kelo_core::VaultLifecycleHooks>()));
  // The two recorders, idle.
  states.manage_new<recording::VoiceRecordState>();
  states.manage_new<recording::MeetingSessionState>();
  // The preference store under its read seam, where the unlock pipeline and
  // the note field checks look for it.
  states.manage<kelo_core::plugins::vault_unlock::PrefsSource>(
      std::make_shared<kelo_core::plugins::prefs::commands::CorePrefsSource>());
  // The same states once more, as the commands' environment carries them.
  states.manage(managed_core_states(app));
  // The browser clipper's socket, for the process's life.
  clipper::listener::spawn_relay_listener(app, options.dirs);
  // The browsers' registration follows the user's stored switch at every start.
  if (options.dirs.data) clipper::install::reconcile(*options.dirs.data, clipper::install::read_enabled(*options.dirs.data));

  if (options.dirs.config) {
    std::error_code ignored;  // a missing directory is the normal case
    fs::remove_all(*options.dirs.config / "themes", ignored);
  }
  hand_on_files(app, options, command_line_files(options.argv));
}

std::vector<std::string> command_line_files(const std::vector<std::string>& argv) {
  std::vector<std::string> files;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (keeps_as_file(argv[i], argv[i])) files.push_back(argv[i]);
  return files;
}

std::optional<std::string> first_deep_link(const std::vector<std::string>& argv) {
  constexpr std::string_view kScheme = "kelo:";
  for (const auto& arg : argv) {
    if (arg.size() <= kScheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kScheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(arg[i])) == kScheme[i];
    if (same) return arg;
  }
  return std::nullopt;
}

void count_focus_gain(App& app) {
  if (auto counter = app.states().get<SyncFocusChange>()) counter->count.fetch_add(1);
}

void on_second_launch(App& app, const SetupOptions& options, const SecondLaunch& launch) {
  if (auto url = first_deep_link(launch.argv)) {
    app.states().manage_new<CurrentDeepLink>();
    // Handed over on the GTK thread only, so the record needs no lock.
    app.states().get<CurrentDeepLink>()->url = *url;
    const std::string payload =
        nlohmann::json::array({*url}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    app.emit("deep-link://new-url", payload);
  }
  hand_on_files(app, options, second_launch_files(launch));
  screen_capture::on_second_launch(app, launch.argv);
}

bool persist_on_exit(App& app, std::chrono::milliseconds limit, ExitStep workspace) {
  // No cycle writes the vault while it is persisted: a cycle in progress
  // ends at its next wait and the loop's tick is joined.
  sync_streams::stop_sync_loop(app);
  // No stream holds a token or a connection past this point.
  sync_streams::stop_stream_supervisors(app);
  // No client may reach the vault while it is written away, and one that
  // tries after the exit is told the application is not running.
  cli_bridge::supervisor::stop_lifecycle_supervisor(app);
  // No Tor child outlives the program, nor a restart after an update.
  tor_routing::stop_sidecar(app);
  // A pending tag-model check would keep the pools' shutdown waiting for up to ten minutes.
  local_inference::stop_tag_idle_release(app);
  auto state = app.states().get<kelo_core::VaultRuntimeState>();
  auto hooks = app.states().get<kelo_core::VaultLifecycleHooks>();
  if (!state || !hooks) return true;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // A recording still running would keep its clip task, and with it the
  // pools' shutdown, waiting for a capture thread nobody stops.
  recording::abort_active_recording(app);
  recording::abort_active_session(app);
  auto done = std::make_shared<Done>();
  std::thread([&app, state, hooks, workspace = std::move(workspace), done] {
    // Edits a session holds past a failed or pending write would end with
    // the process; they are written first, so the index persisted holds them.
    hooks->flush_live_sessions(*state);
    hooks->persist_search_index(*state);
    if (workspace) workspace(app);
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mu);
  if (done->cv.wait_for(lock, limit, [&] { return done->done; })) return true;
  kelo::log::warn(kSetupTarget, "", {{"event", "exit_persist_timed_out"}});
  return false;
}

}  // namespace desktop::setup
