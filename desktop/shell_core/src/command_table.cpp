/*
 * Holds the fixed data behind the command grants: which commands each plugin has, which named sets
 * and scopes it offers, and which permissions each class of window receives. The command arrays
 * feed the named sets and kPlugins, kExceptions adjusts single commands, and the capability rows
 * tie a window label pattern to a list of "plugin:permission" references. Everything is constant
 * and is handed out as spans by the accessors at the end. The tables refer to one another by text,
 * so renaming a plugin, command or set means changing each place that spells it.
 */
#include "command_table.hpp"

namespace desktop::table {
namespace {

// ---- The application's plugins: command names in declared order ----

constexpr std::string_view kAccount[] = {
    "account_list",
};
// Note windows get these through agent:default in kNoteWindows. The main window's static list has
// no agent entry; its row is in kRuntimeCapabilities.
constexpr std::string_view kAgent[] = {
    "agent_start", "agent_approve_scope", "agent_preview_grant", "agent_cancel", "agent_apply",
    "agent_undo", "agent_last_run", "agent_capability",
};
// attachment_set_folders here and set_attachment_folders under prefs are two different commands.
// This one also has a row of its own in kExceptions. Note windows get only the detached-read set
// of this plugin.
constexpr std::string_view kAttachments[] = {
    "attachment_import", "attachment_extract_ephemeral", "catalog_list", "attachment_delete",
    "attachment_rename", "attachment_set_folders", "attachment_export", "attachment_read_text",
    "attachment_read_structured", "attachment_read_extracted_text", "attachment_refs_apply",
    "attachment_refs_remove", "attachment_refs_referencing", "attachment_unused_list",
    "attachment_clean_unused", "voice_record_start", "voice_record_stop", "voice_record_cancel",
    "meeting_session_start", "meeting_session_stop", "meeting_session_cancel",
};
constexpr std::string_view kBackup[] = {
    "vault_export_backup", "vault_restore_backup", "backup_default_filename", "backup_cancel",
    "backup_schedule_read", "backup_schedule_write", "backup_schedule_record_result",
};
constexpr std::string_view kChats[] = {
    "chats_create", "chats_append_turn", "chats_read", "chats_list", "chats_rename", "chats_delete",
};
// Only the state query sits here; the commands that change CLI settings, such as set_cli_enabled,
// are listed under prefs and need that plugin's name in their key.
constexpr std::string_view kCliBridge[] = {
    "cli_access_state",
};
constexpr std::string_view kClipperPairing[] = {
    "pairing_pending", "pairing_accept", "pairing_reject", "pairing_revoke", "pairing_list_paired",
    "clipper_install_status", "clipper_install_set_enabled", "clip_dispatch_complete",
    "pairing_dispatch_complete",
};
// Only the main window's list refers to this plugin, so the static grants do not let a note window
// call detached_window_open.
constexpr std::string_view kDetachedWindow[] = {
    "detached_window_open", "detached_window_snapshot",
};
constexpr std::string_view kDeviceBinding[] = {
    "device_bindings_list",
};
constexpr std::string_view kDiagnostics[] = {
    "diagnostic_log_enabled_get", "diagnostic_log_enabled_set", "crash_record_state",
    "crash_record_clear", "reveal_logs_folder", "report_manifest", "save_report", "build_digest",
    "vault_usage",
};
constexpr std::string_view kExport[] = {
    "vault_export_markdown", "vault_export_cancel",
};
constexpr std::string_view kGraphLayout[] = {
    "graph_layout_read", "graph_layout_write",
};
constexpr std::string_view kImporter[] = {
    "import_read_dir", "import_read_file", "import_set_hold", "import_source_open",
    "import_source_close", "import_source_list_notes", "import_source_read_note",
    "import_source_reseal_attachment", "import_source_merge_dictionary",
    "import_source_open_backup", "import_source_close_backup", "import_attach_file",
};
constexpr std::string_view kLive[] = {
    "live_session_open", "live_session_patch_frontmatter", "live_session_take_remote_splices",
    "live_session_read", "live_session_set_presence", "live_session_close",
};
// The one plugin in kPlugins marked DefaultSet::None, and no static capability refers to it.
// Adding a name here therefore gives no window the command through the static lists.
constexpr std::string_view kLocalInference[] = {
    "infer", "infer_ambient", "infer_batch", "chat_stop", "transcribe", "read_transcript",
    "suggest_tags", "set_model_path", "get_model_path", "ai_capability_report", "get_ai_endpoint",
    "set_ai_endpoint", "list_provider_models", "download_model", "cancel_model_download",
    "remove_model", "seed_memory_status", "seed_memory_payload", "seed_memory_generate",
    "seed_memory_cancel",
};
// The commands that change a connection's grant, such as set_mcp_connection_grant and
// revoke_mcp_connection, belong to prefs. A key built with the plugin name mcp would not find
// them.
constexpr std::string_view kMcp[] = {
    "mcp_external_access", "mcp_grant_preview",
};
constexpr std::string_view kMemberNames[] = {
    "member_names_list", "member_names_set_mine", "member_names_clear_mine",
};
constexpr std::string_view kMemory[] = {
    "memory_list", "memory_read", "memory_write", "memory_delete", "memory_seed_apply",
    "personality_read", "personality_write",
};
// Note windows are granted the "detached" set and not the default, so a command added here stays
// out of their reach until kNotesDetached names it too.
constexpr std::string_view kNotes[] = {
    "note_create", "note_read", "note_update", "note_set_field", "note_write_batch_transactional",
    "note_delete", "note_list", "note_titles_batch", "note_search", "note_snapshot_flush",
    "note_export_as_markdown", "note_export_attachments", "note_export_html",
    "note_export_html_attachments", "note_image_export",
};
// The three commands are split between windows: pdf_export_render is for the windows that ask for
// an export, while the other two form the "page" set for the window labelled pdf-export.
constexpr std::string_view kPdfExport[] = {
    "pdf_export_render", "pdf_export_payload", "pdf_export_ready",
};
constexpr std::string_view kPlainFile[] = {
    "gate_get", "gate_set", "plain_file_read", "plain_file_write", "plain_file_save_copy",
    "plain_file_close", "plain_file_take_unclaimed", "plain_file_open_dialog",
    "plain_file_resolve_path", "plain_file_open_confirmed",
};
// The main window gets this plugin's default set, whereas note windows get the single permission
// prefs:allow-prefs-read. A note window can therefore read preferences but call none of the
// setters listed here.
constexpr std::string_view kPrefs[] = {
    "prefs_read", "set_screen_capture_protection", "set_deliberate_folders", "set_archived_folders",
    "set_auto_lock_timeout", "set_item_order", "set_hidden_bar_items", "set_bar_items_order",
    "set_favorites", "set_editor_layout", "set_theme", "set_custom_theme", "set_daily_date_format",
    "set_daily_folder", "set_daily_template", "set_periodic_note_setting", "set_calendar_setting",
    "set_ribbon_items", "set_ribbon_visible", "set_home_cards", "set_home_open_on_start",
    "set_new_note_location", "set_startup_open", "set_editor_text_size", "set_editor_line_numbers",
    "set_editor_vim_mode", "set_archive_disabled", "set_show_task_marker",
    "set_folder_notes_enabled", "set_transcription_enabled", "set_auto_tag_enabled",
    "set_ai_provider", "set_ai_provider_consent", "set_ai_provider_key", "set_ai_provider_model",
    "set_meeting_ai_prompt", "ai_provider_has_key", "set_reminders_enabled",
    "set_reminder_horizon_days", "set_reminder_show_text", "set_editor_line_spacing",
    "set_date_format", "set_time_format", "set_timezone", "set_editor_content_width",
    "set_editor_font_family", "set_active_workspace", "set_ai_enabled",
    "set_attachment_ocr_enabled", "set_attachment_compression_enabled", "set_attachment_folders",
    "set_ai_excluded_folders", "set_chat_history_budget", "set_developer_mode",
    "set_editor_default_view_mode", "set_editor_focus_dim_inactive", "set_editor_focus_typewriter",
    "set_editor_toolbar_order", "set_editor_toolbar_hidden", "set_editor_slash_order",
    "set_editor_slash_hidden", "set_item_colors", "set_folder_icons", "set_device_name",
    "device_platform", "vault_set_label", "vault_set_icon", "set_spell_enabled",
    "set_spell_languages", "set_show_note_timestamps", "set_keymap_binding", "upsert_saved_view",
    "delete_saved_view", "set_view_order", "set_right_panel_active_tab",
    "set_right_panel_hidden_tabs", "set_right_panel_tab_order", "set_cli_enabled",
    "set_cli_excluded_folders", "set_cli_rate_limit_disabled", "set_color_groups",
    "set_view_approval", "export_view_manifest", "read_view_manifest", "set_mcp_connection_grant",
    "rewrite_mcp_folder_paths", "revoke_mcp_connection", "accept_mcp_read_request",
    "accept_mcp_write_request", "dismiss_mcp_write_request",
};
constexpr std::string_view kQuickUnlock[] = {
    "quick_unlock_setup_pin", "quick_unlock_with_pin", "quick_unlock_setup_biometric",
    "quick_unlock_with_biometric", "quick_unlock_status", "quick_unlock_disable",
};
constexpr std::string_view kReminders[] = {
    "reminders_schedule", "reminders_cancel", "reminders_list_pending",
    "reminders_permission_status", "reminders_request_permission",
};
constexpr std::string_view kScreenCapture[] = {
    "screen_capture_override_get", "screen_capture_override_set", "screen_capture_show_protected",
};
constexpr std::string_view kSecretExport[] = {
    "save_secret_text", "clipboard_clear_if_matches",
};
// Both the main window and the note windows take snapshots:default, so a change to this plugin's
// default set affects both. That includes snapshot_restore and snapshot_prune, which note windows
// may call.
constexpr std::string_view kSnapshots[] = {
    "snapshot_list", "snapshot_preview", "snapshot_restore", "snapshot_prune",
};
// Granted by spell:default to the main window and to note windows alike, so a change to the
// default set reaches both.
constexpr std::string_view kSpell[] = {
    "spell_check", "spell_set_active_languages", "add_to_personal_dictionary",
    "ignore_word_in_vault",
};
// The main window takes the default set, while note windows get only the three names in
// kSyncDetachedStatus. A new command that note windows need must be added to that set as well.
constexpr std::string_view kSync[] = {
    "sync_get_endpoint", "sync_set_endpoint", "sync_status", "sync_vault_doctor",
    "sync_unsynced_edits", "sync_materialisation_progress", "sync_now", "sync_published_state",
    "resolve_identity", "sync_person_create_invite", "sync_list_vault_invites",
    "sync_person_accept_invite", "sync_member_join_vault", "sync_member_vault_status",
    "sync_person_set_member_password", "sync_person_unlock_member_vault_with_password",
    "sync_person_set_member_pin", "sync_person_set_member_biometric",
    "sync_person_unlock_member_vault_with_pin", "sync_person_unlock_member_vault_with_biometric",
    "sync_member_unlock_status", "sync_person_clear_member_unlock", "sync_list_roster",
    "sync_person_unlock", "sync_person_setup", "sync_person_join_device",
    "sync_person_claim_device", "sync_person_list_vaults", "sync_person_join_qr",
    "sync_decode_join_qr", "sync_person_status", "sync_person_register",
    "sync_person_account_number", "sync_person_list_invites", "sync_person_decline_invite",
    "sync_person_lock", "sync_start_b2b_migration", "sync_remove_member", "sync_list_devices",
    "sync_account_status", "sync_approve_device", "sync_remove_device", "sync_pending_conflicts",
    "sync_awareness_stats", "sync_take_conflict", "sync_resolve_conflict", "sync_mark_tombstone",
    "sync_enroll", "sync_join_account", "sync_reset_local", "sync_head_fingerprint",
    "sync_verify_hold_begin", "sync_verify_hold_end", "sync_list_quarantine",
    "sync_read_quarantine", "sync_restore_quarantine", "sync_delete_quarantine",
    "sync_device_join_qr", "sync_member_join_qr", "sync_beta_terms_accepted",
    "sync_accept_beta_terms", "sync_get_tor_routing", "sync_set_tor_routing", "sync_get_tor_state",
};
constexpr std::string_view kTextFile[] = {
    "export_text_file", "import_text_file",
};
constexpr std::string_view kThemes[] = {
    "themes_list", "themes_read", "themes_export", "themes_import", "themes_delete",
};
constexpr std::string_view kUpdate[] = {
    "update_check", "update_install", "update_get_auto_check", "update_set_auto_check",
};
constexpr std::string_view kVaultChangePassword[] = {
    "change_password",
};
// Such short names cannot clash with another plugin's, because the plugin is part of the key:
// commit here becomes "plugin:vault-creation|commit". The same holds for "open" under dialog and
// "resolve" under path.
constexpr std::string_view kVaultCreation[] = {
    "begin", "commit", "cancel",
};
constexpr std::string_view kVaultDelete[] = {
    "vault_delete",
};
// Note windows take vault-indices:default like the main window, so they may also call the commands
// that change the indices, such as vault_indices_apply and vault_indices_remove.
constexpr std::string_view kVaultIndices[] = {
    "vault_indices_apply", "vault_indices_remove", "vault_indices_forward",
    "vault_indices_all_edges", "vault_indices_block_anchors", "vault_indices_tasks",
    "vault_indices_calendar_range", "vault_indices_calendar_series", "vault_indices_headings",
    "vault_indices_orphans", "vault_indices_notes", "vault_indices_backlink_candidates",
    "vault_indices_by_tag", "vault_indices_tag_tree", "vault_indices_property_values",
    "vault_indices_property_keys", "vault_indices_persist", "vault_indices_hydrate",
};
// vault_set_label and vault_set_icon are not here but under prefs.
constexpr std::string_view kVaultLabel[] = {
    "hide_vault_names", "set_hide_vault_names", "vault_label_keychain_status",
};
constexpr std::string_view kVaultRecover[] = {
    "recover_with_phrase", "check_recovery_sheet", "complete_recovery", "resolve_vault_by_account_number",
};
constexpr std::string_view kVaultRepair[] = {
    "vault_residue_scan", "vault_repair",
};
constexpr std::string_view kVaultUnlock[] = {
    "unlock", "unlock_with_person_phrase", "lock", "vault_status", "vault_storage_health",
    "vault_list", "vault_is_unlocked", "vault_is_person_wrapped", "vault_slot_kind",
    "vault_active_id", "report_user_activity",
};
constexpr std::string_view kWorkspace[] = {
    "workspace_read", "workspace_write", "workspace_stage",
};

// ---- The shell's own plugins, as far as the grants use them ----

constexpr std::string_view kWindow[] = {
    // read-only queries
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
    "theme", "is_always_on_top", "activity_name", "scene_identifier",
    // the one change in the default set
    "internal_toggle_maximize",
    // outside the default set
    "destroy", "start_dragging",
};
// Both window classes take event:default, but the pdf-export window does not, so the static grants
// give that window neither listen nor emit.
constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kPath[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
};
// The window lists name these three one by one as allow-message, allow-open and allow-save, not
// through dialog:default. A fourth command added here would reach no window until a list refers to
// it.
constexpr std::string_view kDialog[] = {"message", "open", "save"};
constexpr std::string_view kOpener[] = {"open_url", "open_path", "reveal_item_in_dir"};
// With write_text as the plugin's only command, no permission for reading the clipboard can come
// from this table.
constexpr std::string_view kClipboard[] = {"write_text"};
constexpr std::string_view kDeepLink[] = {"get_current"};

constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// This permission carries a scope and no command. add_capability_grants files such a scope as the
// plugin's global one, so the URL patterns belong to opener as a whole, unlike kVaultPaths, which
// is attached to a single reference.
constexpr ScopeOnlyRow kOpenerScopes[] = {{"allow-default-urls", "url", kDefaultUrls}};

// ---- Named sets other than the default ----

constexpr std::string_view kAttachmentsDetachedRead[] = {
    "attachment_import", "catalog_list", "attachment_read_text", "attachment_read_structured",
    "attachment_read_extracted_text",
};
// The set holds attachment_import besides the listing and reading commands, so it is not purely
// for reading. Deleting, renaming, moving between folders, exporting and recording stay with the
// default set.
constexpr SetRow kAttachmentsSets[] = {{"detached-read", kAttachmentsDetachedRead}};

constexpr std::string_view kNotesDetached[] = {
    "note_create", "note_read", "note_update", "note_list", "note_titles_batch", "note_search",
    "note_snapshot_flush", "note_export_as_markdown", "note_export_attachments", "note_export_html",
    "note_export_html_attachments", "note_image_export",
};
// Twelve of the plugin's fifteen commands; the three left out are note_set_field,
// note_write_batch_transactional and note_delete.
constexpr SetRow kNotesSets[] = {{"detached", kNotesDetached}};

constexpr std::string_view kSyncDetachedStatus[] = {
    "sync_status", "sync_unsynced_edits", "sync_materialisation_progress",
};
constexpr SetRow kSyncSets[] = {{"detached-status", kSyncDetachedStatus}};

constexpr std::string_view kThemesDetachedRead[] = {"themes_list", "themes_read", "themes_export"};
// Leaves out themes_import and themes_delete, so a window holding only this set cannot add or
// remove a theme.
constexpr SetRow kThemesSets[] = {{"detached-read", kThemesDetachedRead}};

constexpr std::string_view kPdfExportPage[] = {"pdf_export_payload", "pdf_export_ready"};
// These are the same two commands that kExceptions keeps out of the default set. Keep the two
// places in step, or the windows that hold pdf-export:default would gain the page's commands.
constexpr SetRow kPdfExportSets[] = {{"page", kPdfExportPage}};

// Fields are positional: name, commands, default set, named sets, scope-only permissions, then a
// flag that is true on the shell's own plugins. A row that needs a later field must fill the
// earlier ones, which is why some spell out AllAllows or an empty {}. Under AllAllows a new
// command joins the default set, and so reaches each window that holds it, unless kExceptions says
// otherwise.
constexpr PluginRow kPlugins[] = {
    {"account", kAccount},
    {"agent", kAgent},
    {"attachments", kAttachments, DefaultSet::AllAllows, kAttachmentsSets},
    {"backup", kBackup},
    {"chats", kChats},
    {"cli-bridge", kCliBridge},
    {"clipper-pairing", kClipperPairing},
    {"detached-window", kDetachedWindow},
    {"device-binding", kDeviceBinding},
    {"diagnostics", kDiagnostics},
    {"export", kExport},
    {"graph-layout", kGraphLayout},
    {"importer", kImporter},
    {"live", kLive},
    {"local-inference", kLocalInference, DefaultSet::None},
    {"mcp", kMcp},
    {"member-names", kMemberNames},
    {"memory", kMemory},
    {"notes", kNotes, DefaultSet::AllAllows, kNotesSets},
    {"pdf-export", kPdfExport, DefaultSet::AllAllows, kPdfExportSets},
    {"plain-file", kPlainFile},
    {"prefs", kPrefs},
    {"quick-unlock", kQuickUnlock},
    {"reminders", kReminders},
    {"screen-capture", kScreenCapture},
    {"secret-export", kSecretExport},
    {"snapshots", kSnapshots},
    {"spell", kSpell},
    {"sync", kSync, DefaultSet::AllAllows, kSyncSets},
    {"text-file", kTextFile},
    {"themes", kThemes, DefaultSet::AllAllows, kThemesSets},
    {"update", kUpdate},
    {"vault-change-password", kVaultChangePassword},
    {"vault-creation", kVaultCreation},
    {"vault-delete", kVaultDelete},
    {"vault-indices", kVaultIndices},
    {"vault-label", kVaultLabel},
    {"vault-recover", kVaultRecover},
    {"vault-repair", kVaultRepair},
    {"vault-unlock", kVaultUnlock},
    {"workspace", kWorkspace},

    {"clipboard", kClipboard, DefaultSet::AllAllows, {}, {}, true},
    {"deep-link", kDeepLink, DefaultSet::AllAllows, {}, {}, true},
    {"dialog", kDialog, DefaultSet::AllAllows, {}, {}, true},
    {"event", kEvent, DefaultSet::AllAllows, {}, {}, true},
    {"opener", kOpener, DefaultSet::AllAllows, {}, kOpenerScopes, true},
    {"path", kPath, DefaultSet::AllAllows, {}, {}, true},
    {"window", kWindow, DefaultSet::AllAllows, {}, {}, true},
};

// A false at the end keeps a command out of its plugin's default set; window thus has 28 commands
// in the set and 2 outside it. For open_path this matters doubly: opener:default comes before
// opener:allow-open-path in the lists, and add_capability_grants keeps the first grant per
// command, so an open_path in the default set would lose the path scope. The first row instead
// gives a permission name, because swapping underscores for hyphens would yield
// "attachment-set-folders".
constexpr CommandException kExceptions[] = {
    {"attachments", "attachment_set_folders", "attachment-set-folder"},
    {"pdf-export", "pdf_export_payload", {}, false},
    {"pdf-export", "pdf_export_ready", {}, false},
    {"opener", "open_path", {}, false},
    {"window", "destroy", {}, false},
    {"window", "start_dragging", {}, false},
};

// ---- The grants, by window class ----

// The opener may open the vaults directory, a vault in it, and the legacy
// vault directory; nothing else.
constexpr std::string_view kVaultPaths[] = {"$APPDATA/vaults", "$APPDATA/vaults/*", "$APPDATA/vault"};

// Takes the default set of 39 of the application's 41 plugins; the two absent, agent and
// local-inference, are the ones in kRuntimeCapabilities. A new application plugin is not granted
// until a line is added here. Commands outside a default set, such as window's destroy, need their
// own allow- reference.
constexpr CapabilityRef kMainWindow[] = {
    {"account:default"}, {"attachments:default"}, {"backup:default"}, {"chats:default"},
    {"cli-bridge:default"}, {"clipper-pairing:default"}, {"detached-window:default"},
    {"device-binding:default"}, {"diagnostics:default"}, {"export:default"}, {"graph-layout:default"},
    {"importer:default"}, {"live:default"}, {"mcp:default"}, {"member-names:default"}, {"memory:default"},
    {"notes:default"}, {"pdf-export:default"}, {"plain-file:default"}, {"prefs:default"},
    {"quick-unlock:default"}, {"reminders:default"}, {"screen-capture:default"},
    {"secret-export:default"}, {"snapshots:default"}, {"spell:default"}, {"sync:default"},
    {"text-file:default"}, {"themes:default"}, {"update:default"}, {"vault-change-password:default"},
    {"vault-creation:default"}, {"vault-delete:default"}, {"vault-indices:default"},
    {"vault-label:default"}, {"vault-recover:default"}, {"vault-repair:default"},
    {"vault-unlock:default"}, {"workspace:default"},
    {"clipboard:allow-write-text"}, {"deep-link:allow-get-current"},
    {"dialog:allow-message"}, {"dialog:allow-open"}, {"dialog:allow-save"},
    {"event:default"},
    {"opener:default"}, {"opener:allow-open-path", "path", kVaultPaths},
    {"path:default"},
    {"window:default"}, {"window:allow-destroy"}, {"window:allow-start-dragging"},
};

// Narrower than the main window's list: attachments, notes, sync and themes come as their detached
// sets, and the plugins for unlocking, backup or deleting a vault do not appear at all. Only agent
// goes the other way, being granted here and not in kMainWindow.
constexpr CapabilityRef kNoteWindows[] = {
    {"agent:default"}, {"attachments:detached-read"}, {"notes:detached"}, {"pdf-export:default"},
    {"prefs:allow-prefs-read"}, {"snapshots:default"}, {"spell:default"}, {"sync:detached-status"},
    {"themes:detached-read"}, {"vault-indices:default"},
    {"clipboard:allow-write-text"},
    {"dialog:allow-message"}, {"dialog:allow-open"}, {"dialog:allow-save"},
    {"event:default"},
    {"opener:default"}, {"opener:allow-open-path", "path", kVaultPaths},
    {"path:default"},
    {"window:default"}, {"window:allow-destroy"}, {"window:allow-start-dragging"},
};

// The whole grant of that window: pdf_export_payload and pdf_export_ready. It has no event, path
// or window permissions.
constexpr CapabilityRef kPdfExportWindow[] = {{"pdf-export:page"}};

// Each row is a capability name, a window label pattern and its references. Matched with
// glob_match, "note-*" takes labels such as "note-7", while "main" and "pdf-export" have no star
// and fit only that exact label. No label fits two rows, so a window's static grants come from one
// list.
constexpr CapabilityRow kCapabilities[] = {
    {"main-window", "main", kMainWindow},
    {"note-windows", "note-*", kNoteWindows},
    {"pdf-export-window", "pdf-export", kPdfExportWindow},
};

// These rows carry a plugin name, a window label and a description, but no list of references.
// Both are for "main", whose static list leaves these two plugins out.
constexpr RuntimeCapabilityRow kRuntimeCapabilities[] = {
    {"agent", "main", "The agent's commands for the main window."},
    {"local-inference", "main", "The local-inference commands for the main window."},
};

}  // namespace

// The spans view constant arrays with static storage, so they stay valid for the whole run,
// nothing is copied, and several threads may read them at once. Rows come in the order written
// above.
std::span<const PluginRow> plugins() { return kPlugins; }
std::span<const CommandException> command_exceptions() { return kExceptions; }
std::span<const CapabilityRow> static_capabilities() { return kCapabilities; }
std::span<const RuntimeCapabilityRow> runtime_capabilities() { return kRuntimeCapabilities; }

}  // namespace desktop::table
