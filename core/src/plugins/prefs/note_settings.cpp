#include "kelo_core/prefs.hpp"

#include <array>
#include <algorithm>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/prefs/tag_model_release.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "plugins/prefs/set_mutation.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::note_settings {

namespace {

using commands::kLogTarget;
using protocol::prefs::PrefsView;

constexpr std::array<SwitchInfo, 9> kSwitches{{
    {"set_reminders_enabled", "reminders_enabled", "value"},
    {"set_reminder_show_text", "reminder_show_text", "value"},
    {"set_attachment_ocr_enabled", "attachment_ocr_enabled", "enabled"},
    {"set_attachment_compression_enabled", "attachment_compression_enabled", "enabled"},
    {"set_transcription_enabled", "transcription_enabled", "value"},
    {"set_folder_notes_enabled", "folder_notes_enabled", "value"},
    {"set_archive_disabled", "archive_disabled", "value"},
    {"set_auto_tag_enabled", "auto_tag_enabled", "value"},
    {"set_cli_enabled", "cli_enabled", "enabled"},
}};

constexpr std::array<FolderSetInfo, 4> kFolderSets{{
    {"set_deliberate_folders", "deliberate_folders"},
    {"set_attachment_folders", "deliberate_attachment_folders"},
    {"set_archived_folders", "archived_folders"},
    {"set_cli_excluded_folders", "cli_excluded_folders"},
}};

void store_switch(PrefsView& record, Switch s, bool v) {
  switch (s) {
    case Switch::RemindersEnabled:
      record.reminders_enabled = v;
      return;
    case Switch::ReminderShowText:
      record.reminder_show_text = v;
      return;
    case Switch::AttachmentOcrEnabled:
      record.attachment_ocr_enabled = v;
      return;
    case Switch::AttachmentCompressionEnabled:
      record.attachment_compression_enabled = v;
      return;
    case Switch::TranscriptionEnabled:
      record.transcription_enabled = v;
      return;
    case Switch::FolderNotesEnabled:
      record.folder_notes_enabled = v;
      return;
    case Switch::ArchiveDisabled:
      record.archive_disabled = v;
      return;
    case Switch::AutoTagEnabled:
      record.auto_tag_enabled = v;
      return;
    case Switch::CliEnabled:
      record.cli_enabled = v;
      return;
  }
}

WriteResult write_record(const fs::path& root, const CommandEnv& env, const commands::PrefsChange& change) {
  return commands::update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks, change);
}

void log_written(std::string_view field) {
  kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", field}});
}

template <class F>
auto with_setter_root(const CommandEnv& env, F&& write) -> decltype(write(std::declval<const fs::path&>())) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return write(*root);
}

std::string trimmed_copy(std::string_view text) {
  return std::string(kelo_format::title_extract::trim_unicode_ws(text));
}

bool is_lower_ascii_word(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace


// ---- switches -------------------------------------------------------------------

const SwitchInfo& switch_info(Switch s) noexcept { return kSwitches[static_cast<std::size_t>(s)]; }

std::optional<Switch> switch_for_command(std::string_view command) noexcept {
  for (std::size_t i = 0; i < kSwitches.size(); ++i) {
    if (kSwitches[i].command == command) return static_cast<Switch>(i);
  }
  return std::nullopt;
}

WriteResult set_switch_with_dir(const fs::path& root, const CommandEnv& env, Switch s, bool enabled) {
  auto written = write_record(root, env, [&](PrefsView& record) { store_switch(record, s, enabled); });
  if (written) {
    const SwitchInfo& info = switch_info(s);
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", info.field}, {info.log_key, enabled}});
  }
  return written;
}

WriteResult set_switch_from_host(const CommandEnv& env, Switch s, bool enabled) {
  return with_setter_root(env, [&](const fs::path& root) { return set_switch_with_dir(root, env, s, enabled); });
}

WriteResult set_switch(const CommandEnv& env, Switch s, bool enabled) {
  auto written = set_switch_from_host(env, s, enabled);
  if (written && s == Switch::AutoTagEnabled && !enabled && env.states && env.states->local_inference) {
    // Nobody reads the outcome of the release.
    (void)env.runtime.spawn_blocking([inference = env.states->local_inference] { inference->invalidate_tag_model(); });
  }
  return written;
}

// ---- folder sets ----------------------------------------------------------------

const FolderSetInfo& folder_set_info(FolderSet f) noexcept { return kFolderSets[static_cast<std::size_t>(f)]; }

std::optional<FolderSet> folder_set_for_command(std::string_view command) noexcept {
  for (std::size_t i = 0; i < kFolderSets.size(); ++i) {
    if (kFolderSets[i].command == command) return static_cast<FolderSet>(i);
  }
  return std::nullopt;
}

RefusedResult set_folder_set_with_dir(const fs::path& root, const CommandEnv& env, FolderSet f,
                                      const SetMutation& mutation) {
  const std::string_view field = folder_set_info(f).field;
  std::uint64_t refused = 0;
  auto written = write_record(root, env, [&](PrefsView& record) {
    refused = set_mutation::apply_set_mutation(record, field, mutation);
  });
  if (!written) return kelo::err(written.error());
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(refused, UINT32_MAX));
  kelo::log::info(kLogTarget, "",
                  {{"event", "prefs_written"},
                   {"field", field},
                   {"added", mutation.add.size()},
                   {"removed", mutation.remove.size()},
                   {"refused", count}});
  return count;
}

RefusedResult set_folder_set_from_host(const CommandEnv& env, FolderSet f, const SetMutation& mutation) {
  return with_setter_root(env, [&](const fs::path& root) { return set_folder_set_with_dir(root, env, f, mutation); });
}

// ---- date, time and time zone ----------------------------------------------------------

WriteResult set_date_format_from_host(const CommandEnv& env, std::optional<std::string> value) {
  return with_setter_root(env, [&](const fs::path& root) {
    return commands::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "date_format",
                                                   std::move(value), &PrefsView::date_format);
  });
}

WriteResult set_time_format_from_host(const CommandEnv& env, std::optional<std::string> value) {
  return with_setter_root(env, [&](const fs::path& root) {
    return commands::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "time_format",
                                                   std::move(value), &PrefsView::time_format);
  });
}

WriteResult set_timezone_from_host(const CommandEnv& env, std::optional<std::string> value) {
  return with_setter_root(env, [&](const fs::path& root) {
    return commands::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "timezone",
                                                   std::move(value), &PrefsView::timezone);
  });
}

WriteResult set_daily_date_format_with_dir(const fs::path& root, const CommandEnv& env, std::string format) {
  return commands::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "daily_date_format",
                                                 std::move(format), &PrefsView::daily_date_format);
}

WriteResult set_daily_date_format_from_host(const CommandEnv& env, std::string format) {
  return with_setter_root(env, [&](const fs::path& root) {
    return set_daily_date_format_with_dir(root, env, std::move(format));
  });
}

WriteResult clear_daily_date_format_with_dir(const fs::path& root, const CommandEnv& env) {
  return commands::set_typography_field_with_dir(root, env.io, env.host, env.state, env.hooks, "daily_date_format",
                                                 std::nullopt, &PrefsView::daily_date_format);
}

// ---- daily note and new-note location ------------------------------------------------------

bool is_note_id(std::string_view text) noexcept {
  const std::string_view t = kelo_format::title_extract::trim_unicode_ws(text);
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex_digit(t[i])) return false;
  }
  return true;
}

WriteResult set_daily_folder_with_dir(const fs::path& root, const CommandEnv& env, std::string folder) {
  auto written = write_record(root, env, [&](PrefsView& record) {
    record.daily_folder = folder;
    // A folder the budget refuses is simply not registered.
    (void)set_mutation::register_deliberate_folder(record, folder);
  });
  if (written) log_written("daily_folder");
  return written;
}

WriteResult set_daily_folder_from_host(const CommandEnv& env, std::string folder) {
  return with_setter_root(env, [&](const fs::path& root) { return set_daily_folder_with_dir(root, env, std::move(folder)); });
}

WriteResult clear_daily_folder_with_dir(const fs::path& root, const CommandEnv& env) {
  auto written = write_record(root, env, [](PrefsView& record) { record.daily_folder.reset(); });
  if (written) log_written("daily_folder");
  return written;
}

WriteResult clear_daily_folder_from_host(const CommandEnv& env) {
  return with_setter_root(env, [&](const fs::path& root) { return clear_daily_folder_with_dir(root, env); });
}

WriteResult write_daily_template(const fs::path& root, const CommandEnv& env, std::optional<std::string> template_id,
                                 bool check_note_id) {
  if (check_note_id && template_id && !is_note_id(*template_id)) {
    return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  }
  const bool cleared = !template_id;
  std::optional<std::string> value;
  if (template_id) value = trimmed_copy(*template_id);
  auto written = write_record(root, env, [&](PrefsView& record) { record.daily_template = std::move(value); });
  if (written) {
    kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "daily_template"}, {"cleared", cleared}});
  }
  return written;
}

WriteResult set_daily_template_with_dir(const fs::path& root, const CommandEnv& env,
                                        std::optional<std::string> template_id) {
  return write_daily_template(root, env, std::move(template_id), true);
}

WriteResult set_daily_template_from_host(const CommandEnv& env, std::optional<std::string> template_id) {
  return with_setter_root(env, [&](const fs::path& root) {
    return set_daily_template_with_dir(root, env, std::move(template_id));
  });
}

WriteResult set_new_note_location_with_dir(const fs::path& root, const CommandEnv& env,
                                           std::optional<std::string> location, std::optional<std::string> folder) {
  auto written = write_record(root, env, [&](PrefsView& record) {
    record.new_note_location = location;
    record.new_note_location_folder = folder;
    if (folder) (void)set_mutation::register_deliberate_folder(record, *folder);
  });
  if (written) log_written("new_note_location");
  return written;
}

WriteResult set_new_note_location_from_host(const CommandEnv& env, std::optional<std::string> location,
                                            std::optional<std::string> folder) {
  return with_setter_root(env, [&](const fs::path& root) {
    return set_new_note_location_with_dir(root, env, std::move(location), std::move(folder));
  });
}

// ---- periodic notes ------------------------------------------------------------------

WriteResult write_periodic_note_setting(const fs::path& root, const CommandEnv& env, std::string_view period,
                                        std::string_view setting, std::optional<std::string> value,
                                        bool check_template) {
  const auto invalid = [] { return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue)); };
  if (setting != "template" && setting != "folder" && setting != "format") return invalid();
  if (!is_lower_ascii_word(period) || period == "daily") return invalid();
  const bool is_template = setting == "template";
  if (check_template && is_template && value && !is_note_id(*value)) return invalid();
  if (is_template && value) value = trimmed_copy(*value);

  std::string key = std::string(period) + "." + std::string(setting);
  const bool cleared = !value;
  auto written = write_record(root, env, [&](PrefsView& record) {
    if (!value) {
      record.periodic_notes.erase(key);
      return;
    }
    record.periodic_notes.insert_or_assign(key, *value);
    if (setting == "folder") (void)set_mutation::register_deliberate_folder(record, *value);
  });
  if (written) {
    kelo::log::info(kLogTarget, "",
                    {{"event", "prefs_written"}, {"field", "periodic_notes"}, {"entry", key}, {"cleared", cleared}});
  }
  return written;
}

WriteResult set_periodic_note_setting_with_dir(const fs::path& root, const CommandEnv& env, std::string_view period,
                                               std::string_view setting, std::optional<std::string> value) {
  return write_periodic_note_setting(root, env, period, setting, std::move(value), true);
}

WriteResult set_periodic_note_setting_from_host(const CommandEnv& env, std::string_view period,
                                                std::string_view setting, std::optional<std::string> value) {
  return with_setter_root(env, [&](const fs::path& root) {
    return set_periodic_note_setting_with_dir(root, env, period, setting, std::move(value));
  });
}

}  // namespace kelo_core::plugins::prefs::note_settings
