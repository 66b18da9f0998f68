/*
 * Builds the shell's list of plugins by calling one maker for each row of a constant table. The
 * rows are lambdas without captures, so they convert to the plain function pointer `Make`, and
 * they level out the makers' different signatures: most pass the shared options on, the
 * diagnostics row passes two of their fields, and a few makers take nothing. A new plugin
 * therefore needs its header and one row here, while plugin_table stays as it is.
 */
#include "desktop/plugin_table.hpp"

#include "desktop/cli_bridge/plugin.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "desktop/plugins/diagnostics/plugin.hpp"
#include "desktop/plugins/layout.hpp"
#include "desktop/plugins/pdf_export/plugin.hpp"
#include "desktop/plugins/vault_repair.hpp"
#include "desktop/plugins/reminders.hpp"
#include "plugins/plugins.hpp"

namespace desktop {

namespace {

using Make = Plugin (*)(const plugins::Options&);

// The application's plugins in registration order.
constexpr Make kTableRows[] = {
    [](const plugins::Options& o) { return plugins::update_plugin(o); },
    [](const plugins::Options& o) { return plugins::backup_plugin(o); },
    [](const plugins::Options& o) { return plugins::export_plugin(o); },
    [](const plugins::Options& o) { return plugins::text_file_plugin(o); },
    [](const plugins::Options& o) { return plugins::secret_export_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_creation_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_unlock_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_recover_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_change_password_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_delete_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_repair_plugin(o); },
    [](const plugins::Options& o) { return plugins::prefs_plugin(o); },
    [](const plugins::Options& o) { return plugins::themes_plugin(o); },
    [](const plugins::Options& o) { return plugins::member_names_plugin(o); },
    [](const plugins::Options& o) { return plugins::device_binding_plugin(o); },
    [](const plugins::Options& o) { return plugins::mcp_plugin(o); },
    [](const plugins::Options& o) { return plugins::notes_plugin(o); },
    [](const plugins::Options& o) { return plugins::snapshots_plugin(o); },
    [](const plugins::Options& o) { return plugins::sync_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_indices_plugin(o); },
    [](const plugins::Options& o) { return plugins::quick_unlock_plugin(o); },
    [](const plugins::Options& o) { return plugins::attachments_plugin(o); },
    [](const plugins::Options& o) { return plugins::importer_plugin(o); },
    [](const plugins::Options& o) { return plugins::graph_layout_plugin(o); },
    [](const plugins::Options&) { return reminders::init(); },
    [](const plugins::Options& o) { return plugins::live_plugin(o); },
    [](const plugins::Options& o) { return plugins::chats_plugin(o); },
    [](const plugins::Options& o) { return plugins::memory_plugin(o); },
    [](const plugins::Options& o) { return plugins::vault_label_plugin(o); },
    [](const plugins::Options& o) { return plugins::account_plugin(o); },
    [](const plugins::Options& o) { return plugins::screen_capture_plugin(o); },
    [](const plugins::Options& o) { return plugins::plain_file_plugin(o); },
    [](const plugins::Options& o) { return diagnostics::init(o->dirs, o->reveal); },
    [](const plugins::Options& o) { return plugins::workspace_plugin(o); },
    [](const plugins::Options&) { return pdf_export::init(); },
    [](const plugins::Options&) { return detached_window::init(); },
    [](const plugins::Options& o) { return plugins::clipper_pairing_plugin(o); },
    [](const plugins::Options&) { return plugins::cli_bridge_plugin(); },
    [](const plugins::Options& o) { return plugins::spell_plugin(o); },
};

}  // namespace

// Each call runs every maker once and returns a fresh set of plugins, in row order, that belongs
// to the caller. Nothing is cached, so two calls give two separate sets, each with its own copy of
// the options.
std::vector<Plugin> plugin_table(const PluginTableOptions& options) {
  // One copy on the heap serves all rows. A handler made by make_plugin keeps this pointer in its
  // closure, so the options must not refer back to the caller's object, which may be gone by the
  // time a command arrives. Being const, the copy cannot be changed by one plugin under another.
  const auto shared = std::make_shared<const PluginTableOptions>(options);
  std::vector<Plugin> table;
  for (Make make : kTableRows) table.push_back(make(shared));
  return table;
}

}  // namespace desktop
