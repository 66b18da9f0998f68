// The constructors of the plugins whose command bodies belong to the core,
// one per IPC plugin, used by the plugin table.
#pragma once

#include "plugins/adapter.hpp"

namespace desktop::plugins {

Plugin update_plugin(Options options);
Plugin backup_plugin(Options options);
Plugin clipper_pairing_plugin(Options options);
Plugin export_plugin(Options options);
Plugin text_file_plugin(Options options);
Plugin secret_export_plugin(Options options);
Plugin vault_creation_plugin(Options options);
Plugin vault_unlock_plugin(Options options);
Plugin vault_recover_plugin(Options options);
Plugin vault_change_password_plugin(Options options);
Plugin vault_delete_plugin(Options options);
Plugin member_names_plugin(Options options);
Plugin chats_plugin(Options options);
Plugin memory_plugin(Options options);
Plugin device_binding_plugin(Options options);
Plugin mcp_plugin(Options options);
Plugin notes_plugin(Options options);
Plugin snapshots_plugin(Options options);
Plugin sync_plugin(Options options);
Plugin vault_indices_plugin(Options options);
Plugin quick_unlock_plugin(Options options);
Plugin attachments_plugin(Options options);
Plugin importer_plugin(Options options);
Plugin live_plugin(Options options);
Plugin vault_label_plugin(Options options);
Plugin account_plugin(Options options);
Plugin prefs_plugin(Options options);
Plugin themes_plugin(Options options);
Plugin screen_capture_plugin(Options options);
Plugin plain_file_plugin(Options options);
Plugin spell_plugin(Options options);
// The browsers' registration rows, tried first by the clipper-pairing plugin.
bool handle_clipper_install(const Options& o, Invocation& inv);

}  // namespace desktop::plugins
