// The front door of the core's "prefs" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/sync.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/dest_guard.hpp"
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
// The same from raw JSON text, where a repeated key is still visible.
std::optional<SetMutation> parse_set_mutation_text(std::string_view text, ParseFailure* failure = nullptr);

inline constexpr std::uint64_t kAdditionBudget = 61440;
inline constexpr std::uint64_t kAssumedClockDigits = 13;
inline constexpr std::uint64_t kPlaintextCap = 65536;

// Read and write access to a set field by its registry name.
const std::vector<std::string>& set_field(const PrefsView& record, std::string_view field);
std::vector<std::string>& set_field_mut(PrefsView& record, std::string_view field);

// "{field}/{element}".
std::string clock_key(std::string_view field, std::string_view element);

// Applies the mutation to the field's list; returns how many additions the
// budget refused. Never touches field_clocks.
std::uint64_t apply_set_mutation(PrefsView& record, std::string_view field, const SetMutation& mutation);

// The field lacks the element's identity and its removal clock is on record.
bool removal_on_record(const PrefsView& record, std::string_view field, std::string_view element);

std::uint64_t register_deliberate_folder(PrefsView& record, std::string_view folder);
bool ensure_deliberate_folder(PrefsView& record, std::string_view folder);

// Removes the oldest removal clocks while the canonical plaintext is over the
// cap; returns how many it removed. Once none is left, the clocks of map keys
// no longer in their map go the same way, oldest first.
std::uint64_t shed_retained_clocks(PrefsView& record);

// Whether the folder (none: the vault root) lies under one of the
// exclusions, by whole canonical segments.
bool folder_is_excluded(const std::optional<std::string>& folder, const std::vector<std::string>& exclusions);

// Distinct non-blank trimmed texts in byte order.
std::vector<std::string> trimmed_string_set(const std::vector<std::string>& texts);
// Distinct canonical folder keys in byte order.
std::vector<std::string> canonical_input_folder_set(const std::vector<std::string>& folders);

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

inline constexpr std::size_t kModelMaxBytes = 200;
inline constexpr std::uint32_t kChatHistoryBudgetMax = 12000;
inline constexpr std::size_t kMeetingPromptMaxBytes = 4000;

// Exactly one of "ollama-cloud", "openrouter", "opencode-zen", "opencode-go".
bool is_provider_id(std::string_view id) noexcept;

// "set_ai_provider": a change of provider, or a clear, also clears the key
// (wiped), the model and the consent; the same provider again keeps them.
WriteResult<void> set_ai_provider_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                           const std::optional<std::string>& provider);
WriteResult<void> set_ai_provider_from_host(const CommandEnv& env, const std::optional<std::string>& provider);

// "set_ai_provider_consent": stored as "<id>@device"; the value is checked
// before any vault is looked at.
WriteResult<void> set_ai_provider_consent_from_host(const CommandEnv& env,
                                                    const std::optional<std::string>& granted_for);

// "set_ai_enabled".
WriteResult<void> set_ai_enabled_with_dir(const CommandEnv& env, const std::filesystem::path& root, bool enabled);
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
WriteResult<std::uint32_t> set_ai_excluded_folders_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                            const set_mutation::SetMutation& mutation);
WriteResult<std::uint32_t> set_ai_excluded_folders_from_host(const CommandEnv& env,
                                                             const set_mutation::SetMutation& mutation);

// "set_chat_history_budget": above kChatHistoryBudgetMax stores the maximum.
WriteResult<void> set_chat_history_budget_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                   std::optional<std::uint32_t> budget);
WriteResult<void> set_chat_history_budget_from_host(const CommandEnv& env, std::optional<std::uint64_t> budget);

// "set_meeting_ai_prompt": blank clears; over kMeetingPromptMaxBytes as sent
// is InvalidValue; otherwise stored exactly as sent. Never logged.
WriteResult<void> set_meeting_ai_prompt_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                 const std::optional<std::string>& prompt);
WriteResult<void> set_meeting_ai_prompt_from_host(const CommandEnv& env, const std::optional<std::string>& prompt);

// Wipes and removes the provider key: for every copy of the record that
// leaves this device or is adopted from another one.
void withhold_provider_key(PrefsView& record) noexcept;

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

// The directory of the active vault for a setter; Io when it cannot be
// resolved.
kelo::Result<std::filesystem::path, PrefsWriteError> setter_root(const CommandEnv& env);

// `custom_theme`: the name of the custom theme this device shows, or none.
// Not looked up in the library. Logs `set`.
kelo::Result<void, PrefsWriteError> set_custom_theme_with_dir(const std::filesystem::path& root,
                                                              const CommandEnv& env,
                                                              std::optional<std::string> name);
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

// The first candidate copy of the file that decodes, else the defaults.
// Warns "prefs_io_failed" or "prefs_decrypt_failed" on a degraded read.
// Never writes, moves or removes a file.
OriginRead read_or_default_reporting_origin(const kelo_format::VaultIo& io, const std::filesystem::path& prefs_path,
                                            std::span<const std::uint8_t, 32> prefs_key,
                                            const protocol::types::AccountNumberHash& account_number_hash);

// The unlocked vault's record in `root`, with its origin. Fails only before
// vault.prefs is touched.
kelo::Result<OriginRead, PrefsReadError> prefs_read_with_dir_reporting_origin(const std::filesystem::path& root,
                                                                              VaultRuntimeState& state,
                                                                              const kelo_format::VaultIo& io);
kelo::Result<PrefsView, PrefsReadError> prefs_read_with_dir(const std::filesystem::path& root,
                                                            VaultRuntimeState& state, const kelo_format::VaultIo& io);
kelo::Result<PrefsView, PrefsReadError> prefs_read_from_host(const HostCtx& host, VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io);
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

enum class Mutated : std::uint8_t { Write, NothingToWrite };

// Asked after the read: false ends the write with success and nothing done.
using WriteCondition = std::function<bool(PrefsOrigin)>;
// Changes `record` (`before` is the record as read).
using WriteMutation = std::function<Mutated(PrefsView& record, const PrefsView& before)>;
using PrefsChange = std::function<void(PrefsView& record)>;

kelo::Result<void, PrefsWriteError> update_prefs_with_dir_if(const std::filesystem::path& root,
                                                             const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                             VaultLifecycleHooks& hooks,
                                                             const WriteCondition& condition,
                                                             const WriteMutation& mutation);
// The change, then the field clocks stamped with the host's clock; always
// writes.
kelo::Result<void, PrefsWriteError> update_prefs_with_dir(const std::filesystem::path& root,
                                                          const kelo_format::VaultIo& io, const HostCtx& host,
                                                          VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                          const PrefsChange& change);

// One optional-text field replaced through the pipeline; logs
// "prefs_written" with the field name, never the value.
kelo::Result<void, PrefsWriteError> set_typography_field_with_dir(
    const std::filesystem::path& root, const kelo_format::VaultIo& io, const HostCtx& host, VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, std::string_view field, std::optional<std::string> value,
    std::optional<std::string> PrefsView::* member);

// last_backup_at, in whole Unix seconds.
kelo::Result<void, PrefsWriteError> record_last_backup_at_with_dir(const std::filesystem::path& root,
                                                                   VaultRuntimeState& state,
                                                                   VaultLifecycleHooks& hooks,
                                                                   const kelo_format::VaultIo& io, const HostCtx& host,
                                                                   std::uint64_t unix_secs);

// The platform label recorded with a device name.
std::string_view device_platform() noexcept;

// The read seam of the unlock's post-unlock pipeline and of note field
// checks, backed by this store.
class CorePrefsSource final : public vault_unlock::PrefsSource {
 public:
  kelo::Result<PrefsView, vault_unlock::PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) override;
};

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

// ---- toggles: log `value` ---------------------------------------------------
WriteResult set_spell_enabled_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_line_numbers_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_vim_mode_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_show_task_marker_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_show_note_timestamps_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_dim_inactive_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
WriteResult set_editor_focus_typewriter_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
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

// ---- whole lists, stored as sent: log `count` ----------------------------------
WriteResult set_editor_slash_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_toolbar_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_slash_hidden_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_toolbar_hidden_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_slash_order(const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_toolbar_order(const CommandEnv& env, std::vector<std::string> order);
WriteResult set_editor_slash_hidden(const CommandEnv& env, std::vector<std::string> items);
WriteResult set_editor_toolbar_hidden(const CommandEnv& env, std::vector<std::string> items);

// The chords of one editor command; none removes its entry, an empty list
// keeps an entry without chords. Logs `removed` and `count`.
WriteResult set_keymap_binding_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::string command_id,
                                        std::optional<std::vector<std::string>> chords);
WriteResult set_keymap_binding_from_host(const CommandEnv& env, std::string command_id,
                                         std::optional<std::vector<std::string>> chords);
WriteResult set_keymap_binding(const CommandEnv& env, std::string command_id,
                               std::optional<std::vector<std::string>> chords);

// ---- theme, layout, spell languages ---------------------------------------------
// None is the system's theme (logged "system"); `custom_theme` is left alone.
WriteResult set_theme_with_dir(const std::filesystem::path& root, const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);
WriteResult set_theme_from_host(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);
WriteResult set_theme(const CommandEnv& env, std::optional<protocol::prefs::ThemeChoice> theme);

// Logs `left_collapsed` and `right_collapsed`.
WriteResult set_editor_layout_with_dir(const std::filesystem::path& root, const CommandEnv& env, protocol::prefs::editor::EditorLayout layout);
WriteResult set_editor_layout(const CommandEnv& env, protocol::prefs::editor::EditorLayout layout);

// The number of additions refused for size; logs `added`, `removed` (the
// mutation's list lengths) and `refused`. Loads no dictionary.
kelo::Result<std::uint64_t, PrefsWriteError> set_spell_languages_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                                          const set_mutation::SetMutation& mutation);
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
LayoutResult upsert_saved_view_with_dir(const std::filesystem::path& root, const CommandEnv& env, SavedView view);
LayoutResult upsert_saved_view_from_host(const CommandEnv& env, SavedView view);
// Removes every view with the id, the id from the order and its approval.
LayoutResult delete_saved_view_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                        const std::string& id);
LayoutResult delete_saved_view_from_host(const CommandEnv& env, const std::string& id);
LayoutResult set_view_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_view_order_from_host(const CommandEnv& env, StringList order);
// Stores the definition when given (its id must be `view_id`), then sets
// this device's approval of `view_id` to `version`, or removes it.
LayoutResult set_view_approval_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                        const std::string& view_id, std::optional<std::uint32_t> version,
                                        std::optional<SavedView> definition);
LayoutResult set_view_approval_from_host(const CommandEnv& env, const std::string& view_id,
                                         std::optional<std::uint32_t> version, std::optional<SavedView> definition);

// ---- bar and ribbon -------------------------------------------------------

inline constexpr std::size_t kMaxRibbonItems = 128;
inline constexpr std::size_t kMaxRibbonItemBytes = 200;
// At most 128 entries of at most 200 bytes each.
bool ribbon_items_are_writable(const StringList& items) noexcept;

LayoutResult set_hidden_bar_items_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                           StringList items);
LayoutResult set_hidden_bar_items_from_host(const CommandEnv& env, StringList items);
LayoutResult set_bar_items_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_bar_items_order_from_host(const CommandEnv& env, StringList order);
LayoutResult set_ribbon_items_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList items);
LayoutResult set_ribbon_items_from_host(const CommandEnv& env, StringList items);
LayoutResult set_ribbon_visible_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool visible);
LayoutResult set_ribbon_visible_from_host(const CommandEnv& env, bool visible);

// ---- right panel and start-up ---------------------------------------------

LayoutResult set_right_panel_tab_order_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                StringList order);
LayoutResult set_right_panel_tab_order_from_host(const CommandEnv& env, StringList order);
LayoutResult set_right_panel_hidden_tabs_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                                  StringList items);
LayoutResult set_right_panel_hidden_tabs_from_host(const CommandEnv& env, StringList items);
LayoutResult set_right_panel_active_tab_from_host(const CommandEnv& env, std::optional<std::string> value);
// Writes both fields, each absent when not given.
LayoutResult set_startup_open_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                       std::optional<std::string> mode, std::optional<std::string> note);
LayoutResult set_startup_open_from_host(const CommandEnv& env, std::optional<std::string> mode,
                                        std::optional<std::string> note);

// ---- file-tree decorations ------------------------------------------------

LayoutResult set_item_order_with_dir(const std::filesystem::path& root, const CommandEnv& env, ListMap order);
LayoutResult set_item_order_from_host(const CommandEnv& env, ListMap order);
LayoutResult set_item_colors_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringMap colors);
LayoutResult set_item_colors_from_host(const CommandEnv& env, StringMap colors);
LayoutResult set_folder_icons_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringMap icons);
LayoutResult set_folder_icons_from_host(const CommandEnv& env, StringMap icons);
LayoutResult set_color_groups_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                       std::vector<ColorGroup> groups);
LayoutResult set_color_groups_from_host(const CommandEnv& env, std::vector<ColorGroup> groups);

// ---- favourites, home and active workspace --------------------------------

LayoutResult set_favorites_with_dir(const std::filesystem::path& root, const CommandEnv& env, StringList order);
LayoutResult set_favorites_from_host(const CommandEnv& env, StringList order);
LayoutResult set_home_cards_with_dir(const std::filesystem::path& root, const CommandEnv& env,
                                     std::vector<HomeCard> cards);
LayoutResult set_home_cards_from_host(const CommandEnv& env, std::vector<HomeCard> cards);
LayoutResult set_home_open_on_start_with_dir(const std::filesystem::path& root, const CommandEnv& env, bool enabled);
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

inline constexpr std::uint64_t kGrantBudget = 61440;

// The name in Unicode NFC, nothing trimmed; none when that is empty.
std::optional<std::string> normalize_connection_name(std::string_view name);

// The record's canonical text is at most kGrantBudget bytes.
bool mcp_grant_fits(const PrefsView& record);


// ---- access requests ------------------------------------------------------

// Queues a request in `root`; true when it is now queued. The time is taken
// before the write mutex, so queue order is by time, not arrival.
WriteResult<bool> enqueue_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     std::string_view verb, std::string_view summary,
                                                     McpRequestKind kind);
WriteResult<bool> enqueue_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, std::string_view verb,
                                                      std::string_view summary);
WriteResult<bool> enqueue_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder, std::string_view verb);

// "accept_mcp_write_request": true when the folder became a write folder.
WriteResult<bool> accept_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                    std::string_view connection, std::string_view folder);
WriteResult<bool> accept_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                     std::string_view folder);
// "accept_mcp_read_request": true when the folder is no longer excluded.
WriteResult<bool> accept_mcp_read_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                   std::string_view connection, std::string_view folder);
WriteResult<bool> accept_mcp_read_request_from_host(const CommandEnv& env, std::string_view connection,
                                                    std::string_view folder);

// "dismiss_mcp_write_request": true when a request was removed. Logs nothing.
WriteResult<bool> dismiss_mcp_write_request_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                     std::string_view connection, std::string_view folder,
                                                     McpRequestKind kind);
WriteResult<bool> dismiss_mcp_write_request_from_host(const CommandEnv& env, std::string_view connection,
                                                      std::string_view folder, McpRequestKind kind);

// ---- grants ---------------------------------------------------------------

struct GrantRequest {
  std::string name;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
};

// A grant as the user asked for it, normalised: folders as distinct
// canonical keys, verbs trimmed and distinct, all in byte order.
struct GrantPlan {
  std::string name;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
  std::uint64_t approved_at = 0;
};

// InvalidValue for an empty name, or a write folder at or under one of the
// grant's own excluded folders. Reads no file.
WriteResult<GrantPlan> plan_mcp_connection_grant(const HostCtx& host, const GrantRequest& request);
// Stores the plan as the connection's "exclude" grant, keeping its
// last_used_at, and drops its requests for folders now writable; false when
// it does not fit. InvalidValue, nothing written, when a write folder lies at
// or under a quiet folder of the record as read under the write mutex.
WriteResult<bool> write_mcp_connection_grant(const CommandEnv& env, const std::filesystem::path& root,
                                             const GrantPlan& plan);
// "set_mcp_connection_grant": the two above.
WriteResult<bool> set_mcp_connection_grant_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                    const GrantRequest& request);
WriteResult<bool> set_mcp_connection_grant_from_host(const CommandEnv& env, const GrantRequest& request);

// "revoke_mcp_connection": true when a grant was removed; the name's queued
// requests go either way.
WriteResult<bool> revoke_mcp_connection_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                 std::string_view name);
WriteResult<bool> revoke_mcp_connection_from_host(const CommandEnv& env, std::string_view name);

// "rewrite_mcp_folder_paths": moves every excluded and write folder of every
// grant, and every request's folder, from `from` to `to`; returns how many
// entries moved. Equal keys answer 0 without touching a file. Write folders
// that land at or under an exclusion or a quiet folder are dropped.
WriteResult<std::uint64_t> rewrite_mcp_folder_paths_with_dir(const CommandEnv& env,
                                                             const std::filesystem::path& root,
                                                             std::string_view from, std::string_view to);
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

struct SwitchInfo {
  std::string_view command;  // "set_reminders_enabled"
  std::string_view field;    // "reminders_enabled"
  std::string_view log_key;  // "value" or "enabled"
};
const SwitchInfo& switch_info(Switch s) noexcept;
std::optional<Switch> switch_for_command(std::string_view command) noexcept;

// Stores `enabled` in the switch's field; archive_disabled becomes present.
WriteResult set_switch_with_dir(const fs::path& root, const CommandEnv& env, Switch s, bool enabled);
WriteResult set_switch_from_host(const CommandEnv& env, Switch s, bool enabled);
// The switch commands: the write above; after auto-tagging was switched off,
// the inference engines (the environment's managed one, when there is one)
// drop their tag models in one job on the blocking pool, not awaited.
WriteResult set_switch(const CommandEnv& env, Switch s, bool enabled);

inline WriteResult set_reminders_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::RemindersEnabled, v);
}
inline WriteResult set_reminder_show_text_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::ReminderShowText, v);
}
inline WriteResult set_attachment_ocr_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::AttachmentOcrEnabled, v);
}
inline WriteResult set_attachment_compression_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::AttachmentCompressionEnabled, v);
}
inline WriteResult set_transcription_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::TranscriptionEnabled, v);
}
inline WriteResult set_folder_notes_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::FolderNotesEnabled, v);
}
inline WriteResult set_archive_disabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::ArchiveDisabled, v);
}
inline WriteResult set_auto_tag_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::AutoTagEnabled, v);
}
inline WriteResult set_cli_enabled_with_dir(const fs::path& root, const CommandEnv& env, bool v) {
  return set_switch_with_dir(root, env, Switch::CliEnabled, v);
}

// ---- folder sets ---------------------------------------------------------------

enum class FolderSet : std::uint8_t { Deliberate, Attachment, Archived, CliExcluded };

struct FolderSetInfo {
  std::string_view command;  // "set_deliberate_folders"
  std::string_view field;    // "deliberate_folders"
};
const FolderSetInfo& folder_set_info(FolderSet f) noexcept;
std::optional<FolderSet> folder_set_for_command(std::string_view command) noexcept;

// Applies the mutation to the field; logs `added` and `removed` as sent and
// `refused`.
RefusedResult set_folder_set_with_dir(const fs::path& root, const CommandEnv& env, FolderSet f,
                                      const SetMutation& mutation);
RefusedResult set_folder_set_from_host(const CommandEnv& env, FolderSet f, const SetMutation& mutation);

inline RefusedResult set_deliberate_folders_with_dir(const fs::path& root, const CommandEnv& env,
                                                     const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::Deliberate, m);
}
inline RefusedResult set_attachment_folders_with_dir(const fs::path& root, const CommandEnv& env,
                                                     const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::Attachment, m);
}
inline RefusedResult set_archived_folders_with_dir(const fs::path& root, const CommandEnv& env, const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::Archived, m);
}
inline RefusedResult set_cli_excluded_folders_with_dir(const fs::path& root, const CommandEnv& env,
                                                       const SetMutation& m) {
  return set_folder_set_with_dir(root, env, FolderSet::CliExcluded, m);
}

// ---- date, time and time zone -------------------------------------------------------

// None makes the field absent; a text is stored as sent.
WriteResult set_date_format_from_host(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_time_format_from_host(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_timezone_from_host(const CommandEnv& env, std::optional<std::string> value);
WriteResult set_daily_date_format_from_host(const CommandEnv& env, std::string format);
WriteResult set_daily_date_format_with_dir(const fs::path& root, const CommandEnv& env, std::string format);
WriteResult clear_daily_date_format_with_dir(const fs::path& root, const CommandEnv& env);

// ---- daily note and new-note location ------------------------------------------------

// Trimmed of Unicode white space, 36 bytes of hyphenated hexadecimal UUID
// text (either case, any version).
bool is_note_id(std::string_view text) noexcept;

// daily_folder := folder as sent; the folder joins deliberate_folders even
// over a removal record, unless the budget refuses it.
WriteResult set_daily_folder_with_dir(const fs::path& root, const CommandEnv& env, std::string folder);
WriteResult set_daily_folder_from_host(const CommandEnv& env, std::string folder);
// daily_folder absent; deliberate_folders as it is.
WriteResult clear_daily_folder_with_dir(const fs::path& root, const CommandEnv& env);
WriteResult clear_daily_folder_from_host(const CommandEnv& env);

// With `check_note_id`, a present id failing is_note_id is InvalidValue
// before anything is locked or read; a present id is stored trimmed, case
// kept; none clears.
WriteResult write_daily_template(const fs::path& root, const CommandEnv& env, std::optional<std::string> template_id,
                                 bool check_note_id);
WriteResult set_daily_template_with_dir(const fs::path& root, const CommandEnv& env,
                                        std::optional<std::string> template_id);
WriteResult set_daily_template_from_host(const CommandEnv& env, std::optional<std::string> template_id);

// Both fields as sent (none clears); a present folder joins
// deliberate_folders as the daily folder does.
WriteResult set_new_note_location_with_dir(const fs::path& root, const CommandEnv& env,
                                           std::optional<std::string> location, std::optional<std::string> folder);
WriteResult set_new_note_location_from_host(const CommandEnv& env, std::optional<std::string> location,
                                            std::optional<std::string> folder);

// ---- periodic notes -----------------------------------------------------------

// periodic_notes["{period}.{setting}"]: the setting one of "folder",
// "format", "template"; the period lower-case ASCII letters, not "daily".
// A template value is checked (with `check_template`) and trimmed; a folder
// joins deliberate_folders; none removes the entry.
WriteResult write_periodic_note_setting(const fs::path& root, const CommandEnv& env, std::string_view period,
                                        std::string_view setting, std::optional<std::string> value,
                                        bool check_template);
WriteResult set_periodic_note_setting_with_dir(const fs::path& root, const CommandEnv& env, std::string_view period,
                                               std::string_view setting, std::optional<std::string> value);
WriteResult set_periodic_note_setting_from_host(const CommandEnv& env, std::string_view period,
                                                std::string_view setting, std::optional<std::string> value);

// ---- calendar and reminders ----------------------------------------------------------

// 1 to 64 bytes of a-z, 0-9 and "-", not starting with "-".
bool is_token_name(std::string_view text) noexcept;
// "HH:MM", 00:00 to 23:59.
bool is_wall_clock_hm(std::string_view text) noexcept;
// A signed 64-bit decimal integer with an optional sign; no spaces.
bool is_calendar_order(std::string_view text) noexcept;
// One to four digits (not the lone "0") and a unit d, h or m in either case.
bool is_reminder_lead(std::string_view text) noexcept;
// A zone the calendar's time-zone database knows, except "localtime",
// which names a different zone on every device.
bool is_known_timezone(std::string_view name);

// "calendars.{name}.{field}" split at its last full stop: (name, field);
// none without the prefix, without a full stop after it or with an empty
// name.
std::optional<std::pair<std::string_view, std::string_view>> calendar_registry_entry(std::string_view key) noexcept;

// Checks the key and the value by the key's rule (InvalidValue, nothing
// locked or read), then sets or, for none, removes the entry.
WriteResult set_calendar_setting_with_dir(const fs::path& root, const CommandEnv& env, std::string_view setting,
                                          std::optional<std::string> value);
WriteResult set_calendar_setting_from_host(const CommandEnv& env, std::string_view setting,
                                           std::optional<std::string> value);

// None makes the field absent.
WriteResult set_reminder_horizon_days_with_dir(const fs::path& root, const CommandEnv& env,
                                               std::optional<std::uint32_t> days);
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
WriteResult set_screen_capture_protection_with_dir(const fs::path& root, const CommandEnv& env, bool enabled);
WriteResult set_screen_capture_protection_from_host(const CommandEnv& env, bool enabled);

// auto_lock_seconds := seconds, unclamped; then the applied timeout becomes
// the hooks' effective_auto_lock_secs of it.
WriteResult set_auto_lock_timeout_with_dir(const fs::path& root, const CommandEnv& env, std::uint32_t seconds);
WriteResult set_auto_lock_timeout_from_host(const CommandEnv& env, std::uint32_t seconds);

// cli_rate_limit_disabled := disabled, always present.
WriteResult set_cli_rate_limit_disabled_with_dir(const fs::path& root, const CommandEnv& env, bool disabled);
WriteResult set_cli_rate_limit_disabled_from_host(const CommandEnv& env, bool disabled);

// developer_mode := enabled.
WriteResult set_developer_mode_with_dir(const fs::path& root, const CommandEnv& env, bool enabled);
WriteResult set_developer_mode_from_host(const CommandEnv& env, bool enabled);

// icon := the text as sent, or absent; then the vault's icon cache entry.
WriteResult vault_set_icon_with_dir(const fs::path& root, const CommandEnv& env, std::optional<std::string> icon);
WriteResult vault_set_icon_from_host(const CommandEnv& env, std::optional<std::string> icon);

// label := the text as sent, or absent; then the vault's label cache entry
// and, best effort, its vault.label through `keychain`.
WriteResult vault_set_label_with_dir(const fs::path& root, const CommandEnv& env,
                                     const vault_label::LabelKeychain& keychain, std::optional<std::string> label);
// Takes the platform keychain first.
WriteResult vault_set_label_from_host(const CommandEnv& env, std::optional<std::string> label);

// ---- device names ------------------------------------------------------------------

// (id, name trimmed of Unicode white space) when the id is 32 lower-case hex
// digits and the trimmed name is not empty.
std::optional<std::pair<std::string, std::string>> validated_device_name(std::string device_id_hex,
                                                                         std::string name);
// device_names holds a name for the id that is not blank.
bool has_stored_device_name(const protocol::prefs::PrefsView& record, std::string_view device_id_hex);

// Bad texts: false, nothing read or written. Otherwise the entry is set
// (true).
BoolResult set_device_name_with_dir(const fs::path& root, const CommandEnv& env, std::string device_id_hex,
                                    std::string name);
BoolResult set_device_name_from_host(const CommandEnv& env, std::string device_id_hex, std::string name);
// As above, but false with nothing written when the unlocked vault speaks for
// a person account, when there is no stored record or when the device has a
// name already; the new entry gets no clock.
BoolResult self_name_device_with_dir(const fs::path& root, const CommandEnv& env, std::string device_id_hex,
                                     std::string name);
BoolResult self_name_device_from_host(const CommandEnv& env, std::string device_id_hex, std::string name);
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

// Blocking. Logs a refused destination (stage "dest_check").
kelo::Result<void, ViewManifestExportError> write_manifest_to(
    const std::filesystem::path& target, const protocol::saved_view::SavedView& view, bool overwrite,
    std::span<const kelo_format::dest_guard::ProtectedRoot> protected_roots);
// Blocking.
kelo::Result<protocol::saved_view::SavedView, ViewManifestReadError> read_manifest_from(
    const std::filesystem::path& source);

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
