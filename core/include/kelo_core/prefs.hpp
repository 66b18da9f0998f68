// The front door of the core's "prefs" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/sync.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/prefs/editor.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "protocol/prefs/saved_view.hpp"
#include "protocol/prefs/theme.hpp"
#include "protocol/prefs/view_manifest.hpp"

// The errors of the preference store: PrefsReadError of every read entry
// point and PrefsWriteError of the write pipeline and every setter. Both
// reach the web UI as {"kind": variant} and, for Io only, "detail" with the
// IoFailureKind name.
//
// Thread safety: plain values.

// The preference record as the unlock and the features that read it see it:
// the source they are handed and the kinds of its read failure.
namespace kelo_core::plugins::vault_unlock {

enum class PrefsReadErrorKind : std::uint8_t { SlotNotUnlocked = 0, IoError = 1, InvalidVaultMeta = 2 };
// "slot_not_unlocked", "io_error", "invalid_vault_meta".
std::string_view log_name(PrefsReadErrorKind kind) noexcept;

class PrefsSource {
 public:
  virtual ~PrefsSource() = default;
  // The vault's sealed preference record.
  virtual kelo::Result<protocol::prefs::PrefsView, PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) = 0;
};

}  // namespace kelo_core::plugins::vault_unlock

namespace kelo_core::plugins::prefs {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_PREFS_READ_ERROR_KINDS(X) X(SlotNotUnlocked) X(Io) X(InvalidVaultMeta)
enum class PrefsReadErrorKind : std::uint8_t { KELO_PREFS_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

// The values are the list order, from 0.
#define KELO_PREFS_WRITE_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                    \
  X(Io)                                 \
  X(InvalidVaultMeta)                   \
  X(VaultTargetMismatch)                \
  X(PrefsEncodeFailed)                  \
  X(InvalidValue)                       \
  X(PrefsUnreadable)
enum class PrefsWriteErrorKind : std::uint8_t { KELO_PREFS_WRITE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

using PrefsReadError = IoDetailError<PrefsReadErrorKind, PrefsReadErrorKind::Io, PrefsReadErrorKind::SlotNotUnlocked>;
using PrefsWriteError =
    IoDetailError<PrefsWriteErrorKind, PrefsWriteErrorKind::Io, PrefsWriteErrorKind::SlotNotUnlocked>;

// The variant name ("SlotNotUnlocked").
std::string_view to_string(PrefsReadErrorKind kind) noexcept;
std::string_view to_string(PrefsWriteErrorKind kind) noexcept;

nlohmann::json to_json_value(const PrefsReadError& e);
nlohmann::json to_json_value(const PrefsWriteError& e);

}  // namespace kelo_core::plugins::prefs

// Set mutations of the preference record's six set fields, folder scope
// tests, and the shedding of old removal clocks that keeps the record under
// its plaintext cap. Nothing here reads a file or takes a lock: the write
// pipeline runs these on its working copy of the record.
//
// An element's identity is its canonical folder key in a folded field, else
// its text; every comparison here is by identity. Naming a field that is not
// a set-union row is a programming error and ends the process.
//
// Thread safety: pure functions over what they are given.

namespace kelo_core::plugins::prefs::set_mutation {

using protocol::prefs::PrefsView;

struct PrefixRename {
  std::string from;
  std::string to;
  friend bool operator==(const PrefixRename&, const PrefixRename&) = default;
};

struct SetMutation {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<std::string> add_unless_removed;
  std::vector<std::string> remove_prefix;
  std::vector<PrefixRename> rename_prefix;
  friend bool operator==(const SetMutation&, const SetMutation&) = default;
};

// The argument "mutation": an object with the optional lists "add",
// "remove", "addUnlessRemoved", "removePrefix", "renamePrefix", or an array
// of up to five lists in that order. A key given twice, a list that is null
// or of the wrong type, a rename without "from" or "to" give the reason
// (naming "struct SetMutation" or "struct PrefixRename"); other keys are
// ignored.
struct ParseFailure {
  std::string reason;
};
std::optional<SetMutation> parse_set_mutation(const nlohmann::json& value, ParseFailure* failure = nullptr);

}  // namespace kelo_core::plugins::prefs::set_mutation

// The AI settings of the open vault: the AI switch, the remote model
// provider, this device's consent to it, the provider's API key and model,
// the folders hidden from AI, the chat history budget and the meeting
// prompt. Each setter is one run of the preference write pipeline.
//
// The provider key is a credential and stays on this device. The web UI can
// set or clear it but never read it back ("prefs_read" leaves it out;
// ai_provider_has_key answers only whether one is stored). From the decoded
// argument on it lives in wiping containers, the value it replaces is wiped,
// and no log line or error object carries it. It is device-local: a write of
// it stamps no clock and schedules no sync cycle, and a merge keeps this
// device's value, so a key cleared here never comes back. Device-local is not
// enough on its own, because the record travels whole: the copy of
// vault.prefs the sync cycle uploads (read by every member of a group vault)
// and the record an enrolment seed adopts must first pass through
// withhold_provider_key.
//
// Thread safety: every function may be called from any worker; writes are
// serialised by the preference write pipeline.

namespace kelo_core::plugins::prefs::ai_settings {

using protocol::prefs::PrefsView;

template <class T>
using WriteResult = kelo::Result<T, PrefsWriteError>;

// "set_ai_provider": a change of provider, or a clear, also clears the key
// (wiped), the model and the consent; the same provider again keeps them.
WriteResult<void> set_ai_provider_from_host(const CommandEnv& env, const std::optional<std::string>& provider);

// "set_ai_provider_consent": stored as "<id>@device"; the value is checked
// before any vault is looked at.
WriteResult<void> set_ai_provider_consent_from_host(const CommandEnv& env,
                                                    const std::optional<std::string>& granted_for);

// "set_ai_enabled".
WriteResult<void> set_ai_enabled_from_host(const CommandEnv& env, bool enabled);

// "set_ai_provider_key": trimmed of Unicode white space; blank clears. Never
// InvalidValue. Logs only whether a key is now stored.
WriteResult<void> set_ai_provider_key_from_host(const CommandEnv& env, std::optional<kelo::SecretString> key);

// "set_ai_provider_model": InvalidValue when the text as received is over
// kModelMaxBytes and not blank, before anything else; stored trimmed.
WriteResult<void> set_ai_provider_model_from_host(const CommandEnv& env, const std::optional<std::string>& model);

// "ai_provider_has_key": every failure reads as false. Writes nothing.
bool ai_provider_has_key(const CommandEnv& env);

// "set_ai_excluded_folders": the number of additions refused for lack of room.
WriteResult<std::uint32_t> set_ai_excluded_folders_from_host(const CommandEnv& env,
                                                             const set_mutation::SetMutation& mutation);

// "set_chat_history_budget": above kChatHistoryBudgetMax stores the maximum.
WriteResult<void> set_chat_history_budget_from_host(const CommandEnv& env, std::optional<std::uint64_t> budget);

// "set_meeting_ai_prompt": blank clears; over kMeetingPromptMaxBytes as sent
// is InvalidValue; otherwise stored exactly as sent. Never logged.
WriteResult<void> set_meeting_ai_prompt_from_host(const CommandEnv& env, const std::optional<std::string>& prompt);

}  // namespace kelo_core::plugins::prefs::ai_settings

// The editor and appearance setters of the "prefs" plugin. Each resolves the
// active vault's directory, runs the one write pipeline with a change to one
// field and, after success only, logs "prefs_written" with the field and the
// setter's own fields. Which fields stamp a clock and prompt a sync is the
// field registry's business, never the setter's.
//
// Thread safety: as the write pipeline (serialised by its write lock).

namespace kelo_format {
class VaultIo;
}

namespace kelo_core::plugins::prefs::commands {

// `custom_theme`: the name of the custom theme this device shows, or none.
// Not looked up in the library. Logs `set`.
kelo::Result<void, PrefsWriteError> set_custom_theme(const CommandEnv& env, std::optional<std::string> name);

}  // namespace kelo_core::plugins::prefs::commands

// The per-vault preference store: reading vault.prefs with where the record
// came from, the read entry points and the "prefs_read" command, and the one
// read-modify-seal-write pipeline every preference writer shares.
//
// A read never fails because of vault.prefs itself: a missing, unreadable or
// undecodable file gives the defaults, and PrefsOrigin tells them apart. A
// write refuses to replace a record it could not read, refuses a directory
// that is not the unlocked vault's, stamps field clocks, keeps the record
// under its plaintext cap and bumps the local-change counter when the
// synchronised subset changed.
//
// Lock order of a write: the unlocked vault's slot read guard, a shared
// singleton quiesce permit, write_mutex() (a single-file lock, last);
// released in reverse.
//
// Thread safety: every function may be called from any worker; writes are
// serialised by write_mutex() in arrival order.

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::prefs::commands {

using protocol::prefs::PrefsView;

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::prefs::commands";

enum class PrefsOrigin : std::uint8_t { Stored = 0, Absent = 1, Degraded = 2 };

struct OriginRead {
  PrefsView record;
  PrefsOrigin origin = PrefsOrigin::Absent;
};

// The unlocked vault's record in `root`, with its origin. Fails only before
// vault.prefs is touched.
kelo::Result<OriginRead, PrefsReadError> prefs_read_with_dir_reporting_origin(const std::filesystem::path& root,
                                                                              VaultRuntimeState& state,
                                                                              const kelo_format::VaultIo& io);
kelo::Result<PrefsView, PrefsReadError> prefs_read_with_dir(const std::filesystem::path& root,
                                                            VaultRuntimeState& state, const kelo_format::VaultIo& io);
// The "prefs_read" command.
kelo::Result<PrefsView, PrefsReadError> prefs_read(const HostCtx& host, VaultRuntimeState& state,
                                                   const kelo_format::VaultIo& io);

// The root of `id`, else the host's sole vault, else the current root.
paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id);

// The process-wide preference write lock, taken exclusively; grants in
// arrival order. The sync cycle holds it around its own merge and rewrite.
kelo::runtime::FairRwLock& write_mutex();

struct MetaForWrite {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash account_number_hash{};
};
kelo::Result<MetaForWrite, PrefsWriteError> read_account_number_hash_for_write(const kelo_format::VaultIo& io,
                                                                               const std::filesystem::path& meta_path);

// The platform label recorded with a device name.
std::string_view device_platform() noexcept;

// The read seam of the unlock's post-unlock pipeline and of note field
// checks, backed by this store.
class CorePrefsSource final : public vault_unlock::PrefsSource {
 public:
  kelo::Result<PrefsView, vault_unlock::PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) override;
};

// The browser extensions paired with the vault in `root`: the whole list
// replaced by what `current` gives. `current` is asked with the write lock
// held, so of overlapping writes the last stores the newest list. Logs
// "prefs_written" with the count, never an id or a token.
using PairedExtensionsSource = std::function<std::vector<protocol::paired_extension::PairedExtension>()>;
kelo::Result<void, PrefsWriteError> persist_paired_extensions_with_dir(const HostCtx& host,
                                                                       const std::filesystem::path& root,
                                                                       const kelo_format::VaultIo& io,
                                                                       VaultRuntimeState& state,
                                                                       VaultLifecycleHooks& hooks,
                                                                       const PairedExtensionsSource& current);

}  // namespace kelo_core::plugins::prefs::commands

// The editor and appearance settings of the "prefs" plugin: the toggles,
// the typography texts, the toolbar, slash menu and key bindings, the
// built-in theme, the editor layout and the spell languages. Each setter
// changes one field through the one write pipeline and, after success only,
// logs "prefs_written" with the field and its own fields; the value of a
// text is never logged. Which fields stamp a clock and prompt a sync is the
// field registry's business (show_task_marker and spell_languages are the
// shared ones here).
//
// Every setter comes in two layers: `<name>_with_dir` on a resolved vault
// directory, and `<name>` on the active vault (Io when its directory cannot
// be resolved).
//
// Thread safety: as the write pipeline (serialised by its write lock).

namespace kelo_core::plugins::prefs::commands {

using WriteResult = kelo::Result<void, PrefsWriteError>;

WriteResult set_spell_enabled(const CommandEnv& env, bool enabled);
WriteResult set_editor_line_numbers(const CommandEnv& env, bool enabled);
WriteResult set_editor_vim_mode(const CommandEnv& env, bool enabled);
WriteResult set_show_task_marker(const CommandEnv& env, bool enabled);
WriteResult set_show_note_timestamps(const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_dim_inactive(const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_typewriter(const CommandEnv& env, bool enabled);

// ---- optional texts: none clears; through set_typography_field_with_dir -----
WriteResult set_editor_text_size(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_content_width(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_line_spacing(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_font_family(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_editor_default_view_mode(const CommandEnv& env, std::optional<std::string> value);

WriteResult set_editor_slash_order(const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_toolbar_order(const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_slash_hidden(const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_toolbar_hidden(const CommandEnv& env, std::vector<std::string> items);

WriteResult set_keymap_binding(const CommandEnv& env, std::string command_id,
                               std::optional<std::vector<std::string>> chords);

WriteResult set_theme(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);

// Logs `left_collapsed` and `right_collapsed`.
WriteResult set_editor_layout(const CommandEnv& env, protocol::prefs::editor::EditorLayout layout);

// The number of additions refused for size; logs `added`, `removed` (the
// mutation's list lengths) and `refused`. Loads no dictionary.
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages(const CommandEnv& env,
                                                                 const set_mutation::SetMutation& mutation);

}  // namespace kelo_core::plugins::prefs::commands

// The layout, navigation and saved-view settings of a vault's preference
// record: saved views with their order and this device's approvals, bar and
// ribbon, right panel and start-up choice, file-tree decorations and colour
// groups, favourites, home cards, home on start and the active workspace.
//
// Each command replaces one field (set_startup_open two, set_view_approval
// views and approvals) through the one write pipeline, which stamps the
// shared fields' clocks and reports a changed synchronised subset; on
// success it logs INFO "prefs_written" with the field and its counts.
// A command's own check (set_view_approval's id match, the ribbon bounds,
// the home cards) runs after the vault directory is resolved and before any
// lock: a refusal is InvalidValue, reads, writes and logs nothing.
//
// Thread safety: every function may be called from any worker; the
// pipeline serialises the writes.

namespace kelo_core::plugins::prefs::commands {

using protocol::prefs::ColorGroup;
using protocol::prefs::HomeCard;
using protocol::prefs::ListMap;
using protocol::prefs::SavedView;
using protocol::prefs::StringList;
using protocol::prefs::StringMap;

using LayoutResult = kelo::Result<void, PrefsWriteError>;

// ---- saved views ----------------------------------------------------------

// Replaces the first view with the view's id, else appends it.
LayoutResult upsert_saved_view_from_host(const CommandEnv& env, SavedView view);
// Removes every view with the id, the id from the order and its approval.
LayoutResult delete_saved_view_from_host(const CommandEnv& env, const std::string& id);
LayoutResult set_view_order_from_host(const CommandEnv& env, StringList order);
// Stores the definition when given (its id must be `view_id`), then sets
// this device's approval of `view_id` to `version`, or removes it.
LayoutResult set_view_approval_from_host(const CommandEnv& env, const std::string& view_id,
                                         std::optional<std::uint32_t> version, std::optional<SavedView> definition);

// ---- bar and ribbon -------------------------------------------------------

LayoutResult set_hidden_bar_items_from_host(const CommandEnv& env, StringList items);
LayoutResult set_bar_items_order_from_host(const CommandEnv& env, StringList order);
LayoutResult set_ribbon_items_from_host(const CommandEnv& env, StringList items);
LayoutResult set_ribbon_visible_from_host(const CommandEnv& env, bool visible);

// ---- right panel and start-up ---------------------------------------------

LayoutResult set_right_panel_tab_order_from_host(const CommandEnv& env, StringList order);
LayoutResult set_right_panel_hidden_tabs_from_host(const CommandEnv& env, StringList items);
LayoutResult set_right_panel_active_tab_from_host(const CommandEnv& env, std::optional<std::string> value);
// Writes both fields, each absent when not given.
LayoutResult set_startup_open_from_host(const CommandEnv& env, std::optional<std::string> mode,
                                        std::optional<std::string> note);

// ---- file-tree decorations ------------------------------------------------

LayoutResult set_item_order_from_host(const CommandEnv& env, ListMap order);
LayoutResult set_item_colors_from_host(const CommandEnv& env, StringMap colors);
LayoutResult set_folder_icons_from_host(const CommandEnv& env, StringMap icons);
LayoutResult set_color_groups_from_host(const CommandEnv& env, std::vector<ColorGroup> groups);

// ---- favourites, home and active workspace --------------------------------

LayoutResult set_favorites_from_host(const CommandEnv& env, StringList order);
LayoutResult set_home_cards_from_host(const CommandEnv& env, std::vector<HomeCard> cards);
LayoutResult set_home_open_on_start_from_host(const CommandEnv& env, bool enabled);
LayoutResult set_active_workspace_from_host(const CommandEnv& env, std::optional<std::string> value);

}  // namespace kelo_core::plugins::prefs::commands

// What an outside assistant, reaching the vault through a named MCP
// connection, may read and write on this device: the grants
// (`mcp_connections`), the queue of its access requests
// (`mcp_write_requests`), and the "prefs" commands and host writers that
// change them. Both records are device-local: no clock, no merge, no sync
// cycle scheduled.
//
// The rule every writer here keeps: no grant lets a connection write at or
// under a folder its own grant excludes or a quiet folder (hidden from AI or
// from the command line). The check runs on the record as read under the
// preference write mutex, so a folder made quiet by another writer just
// before cannot be granted for writing.
//
// Every change is adopted only while the record's canonical text stays within
// kGrantBudget bytes; otherwise the record is written back as read and the
// command answers false (or 0).
//
// Thread safety: every function may be called from any worker; writes are
// serialised by the preference write pipeline.

namespace kelo_core::plugins::prefs::mcp_grants {

using protocol::prefs::PrefsView;
using protocol::prefs::mcp::McpRequestKind;

template <class T>
using WriteResult = kelo::Result<T, PrefsWriteError>;

// ---- access requests ------------------------------------------------------

// "accept_mcp_write_request": true when the folder became a write folder.
WriteResult<bool> accept_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder);
// "accept_mcp_read_request": true when the folder is no longer excluded.
WriteResult<bool> accept_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                    std::string_view folder);

// "dismiss_mcp_write_request": true when a request was removed. Logs nothing.
WriteResult<bool> dismiss_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, McpRequestKind kind);

// ---- grants ---------------------------------------------------------------

struct GrantRequest {
  std::string name;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
};

// The connection's last use, in the host's Unix seconds, on the grant of
// exactly that (NFC) name: true when written. A stamp less than
// kLastUsedRefreshSecs old is kept, so a busy assistant does not rewrite the
// record on every call; one in the future (the clock set back) is replaced.
inline constexpr std::uint64_t kLastUsedRefreshSecs = 300;
WriteResult<bool> touch_mcp_connection_last_used_from_host(const CommandEnv& env, std::string_view connection);

// "set_mcp_connection_grant": the two above.
WriteResult<bool> set_mcp_connection_grant_from_host(const CommandEnv& env, const GrantRequest& request);

// "revoke_mcp_connection": true when a grant was removed; the name's queued
// requests go either way.
WriteResult<bool> revoke_mcp_connection_from_host(const CommandEnv& env, std::string_view name);

// "rewrite_mcp_folder_paths": moves every excluded and write folder of every
// grant, and every request's folder, from `from` to `to`; returns how many
// entries moved. Equal keys answer 0 without touching a file. Write folders
// that land at or under an exclusion or a quiet folder are dropped.
WriteResult<std::uint64_t> rewrite_mcp_folder_paths_from_host(const CommandEnv& env, std::string_view from,
                                                              std::string_view to);

}  // namespace kelo_core::plugins::prefs::mcp_grants

// The note, date, folder, calendar and attachment settings of the open vault:
// the switches, the folder sets, the date and time formats and time zone, the
// daily and periodic note settings, the calendar settings and the reminder
// horizon. Every writer runs the one preference write pipeline
// (commands.hpp) with a mutation of its own and logs "prefs_written" after a
// successful write, never a text value.
//
// A `_from_host` setter resolves the root of the unlocked vault (the current
// root when none is unlocked; the pipeline then refuses) and calls its
// `_with_dir` writer; an unresolvable root is Io with detail Other. The agent
// and the command-line bridge call the host setters and the writers below as
// the web UI's commands do.
//
// Thread safety: every function may be called from any worker; writes are
// serialised by the pipeline.

namespace kelo_core::plugins::prefs::set_mutation {
struct SetMutation;
}

namespace kelo_core::plugins::prefs::note_settings {

namespace fs = std::filesystem;
using set_mutation::SetMutation;
using kelo_core::CommandEnv;
using WriteResult = kelo::Result<void, PrefsWriteError>;
// The number of additions refused for lack of room.
using RefusedResult = kelo::Result<std::uint32_t, PrefsWriteError>;

// ---- switches ----------------------------------------------------------------

enum class Switch : std::uint8_t {
  RemindersEnabled,
  ReminderShowText,
  AttachmentOcrEnabled,
  AttachmentCompressionEnabled,
  TranscriptionEnabled,
  FolderNotesEnabled,
  ArchiveDisabled,
  AutoTagEnabled,
  CliEnabled,
};

// The switch commands: stores `enabled` in the switch's field
// (archive_disabled becomes present); after auto-tagging was switched off,
// the inference engines (the environment's managed one, when there is one)
// drop their tag models in one job on the blocking pool, not awaited.
WriteResult set_switch(const CommandEnv& env, Switch s, bool enabled);

// ---- folder sets ---------------------------------------------------------------

enum class FolderSet : std::uint8_t { Deliberate, Attachment, Archived, CliExcluded };

// Applies the mutation to the field; logs `added` and `removed` as sent and
// `refused`.
RefusedResult set_folder_set_from_host(const CommandEnv& env, FolderSet f, const SetMutation& mutation);

// ---- date, time and time zone -------------------------------------------------------

// None makes the field absent; a text is stored as sent.
WriteResult set_date_format_from_host(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_time_format_from_host(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_timezone_from_host(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_daily_date_format_from_host(const CommandEnv& env, std::string format);

// ---- daily note and new-note location ------------------------------------------------

// daily_folder := folder as sent; the folder joins deliberate_folders even
// over a removal record, unless the budget refuses it.
WriteResult set_daily_folder_from_host(const CommandEnv& env, std::string folder);

WriteResult set_daily_template_from_host(const CommandEnv& env, std::optional<std::string> template_id);

// Both fields as sent (none clears); a present folder joins
// deliberate_folders as the daily folder does.
WriteResult set_new_note_location_from_host(const CommandEnv& env, std::optional<std::string> location,
                                            std::optional<std::string> folder);

// ---- periodic notes -----------------------------------------------------------

WriteResult set_periodic_note_setting_from_host(const CommandEnv& env, std::string_view period,
                                                std::string_view setting, std::optional<std::string> value);

// ---- calendar and reminders ----------------------------------------------------------

// Checks the key and the value by the key's rule (InvalidValue, nothing
// locked or read), then sets or, for none, removes the entry.
WriteResult set_calendar_setting_from_host(const CommandEnv& env, std::string_view setting,
                                           std::optional<std::string> value);

// None makes the field absent.
WriteResult set_reminder_horizon_days_from_host(const CommandEnv& env, std::optional<std::uint32_t> days);

}  // namespace kelo_core::plugins::prefs::note_settings

// The settings that act on the running program or name what the user sees:
// screen-capture protection and the auto-lock timeout (applied at once, after
// the write), the command-line rate limit, the vault's icon and label (with
// their caches and the sealed label file), developer mode and the names of
// the vault's devices. The command-line switch and its excluded folders are
// a switch and a folder set of note_settings.hpp.
//
// What follows a write (the screen-capture hook, the applied timeout, the
// caches, the label file) runs after the pipeline released its locks. The
// icon and label caches and the label file belong to the vault written, and
// are updated only while that vault is still the unlocked one: after a switch
// in between they would name the wrong vault.
//
// Thread safety: every function may be called from any worker.

namespace protocol::prefs {
struct PrefsView;
}

namespace kelo_core::vault_label {
class LabelKeychain;
}

namespace kelo_core::plugins::prefs::security_settings {

using note_settings::CommandEnv;
using note_settings::WriteResult;
namespace fs = std::filesystem;
using BoolResult = kelo::Result<bool, PrefsWriteError>;

// screen_capture_protection := enabled, then apply_screen_capture(enabled,
// "runtime_apply"), also when the value did not change.
WriteResult set_screen_capture_protection_from_host(const CommandEnv& env, bool enabled);

// auto_lock_seconds := seconds, unclamped; then the applied timeout becomes
// the hooks' effective_auto_lock_secs of it.
WriteResult set_auto_lock_timeout_from_host(const CommandEnv& env, std::uint32_t seconds);

// cli_rate_limit_disabled := disabled, always present.
WriteResult set_cli_rate_limit_disabled_from_host(const CommandEnv& env, bool disabled);

// developer_mode := enabled.
WriteResult set_developer_mode_from_host(const CommandEnv& env, bool enabled);

// icon := the text as sent, or absent; then the vault's icon cache entry.
WriteResult vault_set_icon_from_host(const CommandEnv& env, std::optional<std::string> icon);

// Takes the platform keychain first.
WriteResult vault_set_label_from_host(const CommandEnv& env, std::optional<std::string> label);

// ---- device names ------------------------------------------------------------------

// The "set_device_name" command's body.
BoolResult set_device_name(const CommandEnv& env, std::string device_id_hex, std::string name, bool self_name);

}  // namespace kelo_core::plugins::prefs::security_settings

// View manifest files: one saved view written to a file the user chose, or
// read back from one, so a view definition can move between vaults. Neither
// direction touches a vault or needs one unlocked.
//
// The export writes the view's canonical JSON (at most 64 KiB) atomically,
// never inside the application's own directories (data, config, logs) and
// never over an existing file unless asked. The import opens regular files
// only and reads at most one byte past the cap, leaving the verdict to the
// manifest parser.
//
// Thread safety: no shared state; the file work runs on the blocking pool.

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::prefs::view_manifest_files {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::prefs::view_manifest_files";

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_VIEW_MANIFEST_EXPORT_ERROR_KINDS(X) \
  X(InvalidDestination)                          \
  X(TargetAlreadyExists)                         \
  X(TooLarge)                                    \
  X(Io)                                          \
  X(JoinFailure)
enum class ViewManifestExportErrorKind : std::uint8_t { KELO_VIEW_MANIFEST_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

struct ViewManifestExportError {
  ViewManifestExportErrorKind kind = ViewManifestExportErrorKind::InvalidDestination;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // for Io only
  friend bool operator==(const ViewManifestExportError&, const ViewManifestExportError&) = default;
};

// The values are the list order, from 0.
#define KELO_VIEW_MANIFEST_READ_ERROR_KINDS(X) X(Unreadable) X(Invalid) X(JoinFailure)
enum class ViewManifestReadErrorKind : std::uint8_t { KELO_VIEW_MANIFEST_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

struct ViewManifestReadError {
  ViewManifestReadErrorKind kind = ViewManifestReadErrorKind::Unreadable;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // for Unreadable only
  protocol::view_manifest::ViewManifestError invalid;                 // for Invalid only
  friend bool operator==(const ViewManifestReadError&, const ViewManifestReadError&) = default;
};

std::string_view to_string(ViewManifestExportErrorKind kind) noexcept;
std::string_view to_string(ViewManifestReadErrorKind kind) noexcept;
// {"kind": name}; "detail" the IoFailureKind name for Io and Unreadable,
// the parser's own error object for Invalid.
nlohmann::json to_json_value(const ViewManifestExportError& e);
nlohmann::json to_json_value(const ViewManifestReadError& e);

// The "export_view_manifest" command: guards the host's data, config and
// log directories; logs every failure but a JoinFailure.
struct ViewManifestExport {
  protocol::saved_view::SavedView view;
  std::filesystem::path target;
  bool overwrite = false;
};
kelo::Result<void, ViewManifestExportError> export_view_manifest(kelo::runtime::Runtime& runtime,
                                                                 const HostCtx& host,
                                                                 const ViewManifestExport& request);
// The "read_view_manifest" command: logs every failure but a JoinFailure.
kelo::Result<protocol::saved_view::SavedView, ViewManifestReadError> read_view_manifest(
    kelo::runtime::Runtime& runtime, const std::filesystem::path& source);

}  // namespace kelo_core::plugins::prefs::view_manifest_files
