/*
 * Turns a whole preferences view into one canonical JSON object and back. The encoder writes
 * members in ascending key order around a landmark, screen_capture_protection, which is present in
 * every text. The decoder works in three stages: an anchored head read at exact offsets, a middle
 * searched with one forward cursor, and a tail whose members are looked up independently after the
 * landmark. Families of related members are delegated to the ai, layout, editor, mcp and embedded
 * helpers, which take part in the same order. A member added on one side needs its counterpart at
 * the matching place on the other.
 */
#include "protocol/prefs/canonical.hpp"

#include <limits>

#include "protocol/prefs/ai.hpp"
#include "protocol/prefs/editor.hpp"
#include "protocol/prefs/embedded.hpp"
#include "protocol/prefs/layout.hpp"
#include "protocol/prefs/mcp.hpp"
#include "protocol/prefs/scan.hpp"
#include "protocol/prefs/write.hpp"

namespace protocol::prefs {
namespace {

using codec::PrefsBlobError;

// ---- writing ---------------------------------------------------------------
// Members before the landmark end with a comma, members after it start with
// one: since the landmark is always written, no member needs to know whether
// another one follows.

void text_member(TextBuffer& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  push_marker(out, key);
  push_nfc_string(out, *v);
  out.push_back(',');
}

// Whether to write and what to write are separate, which serves three kinds of flag: one that is
// on by default is written only as false, one that is off by default only as true, and an optional
// one whenever it has a value, so that an explicit false survives.
void flag_member(TextBuffer& out, std::string_view key, bool write, bool value) {
  if (!write) return;
  push_marker(out, key);
  out.append(value ? "true," : "false,");
}

void uint_member(TextBuffer& out, std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v) return;
  push_marker(out, key);
  push_uint(out, *v);
  out.push_back(',');
}

// Lets the 32-bit optional fields share uint_member with last_backup_at, which is passed as
// 64-bit; an absent value stays absent rather than becoming 0.
std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return *v;
}

// An empty map is left out, so the text does not distinguish it from one that was never set.
void string_map_member(TextBuffer& out, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  push_marker(out, key);
  push_canonical_string_map(out, m);
  out.push_back(',');
}

void tail_flag(TextBuffer& out, std::string_view key, bool write, bool value) {
  if (!write) return;
  out.push_back(',');
  push_marker(out, key);
  out.append(value ? "true" : "false");
}

void tail_text(TextBuffer& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  out.push_back(',');
  push_marker(out, key);
  push_nfc_string(out, *v);
}

// ---- reading ---------------------------------------------------------------

// An anchored member: only when its marker begins exactly at `pos`; its value
// must be followed by a comma, and `pos` moves past that comma.
template <class Read>
bool anchored(std::string_view content, std::size_t& pos, std::string_view marker, Read read,
              bool& failed) {
  // A false return means either absent or faulty, and only failed tells the two apart. Once it is
  // set, later calls do nothing, so a run of anchored reads can be checked once at its end.
  if (failed || !content.substr(pos).starts_with(marker)) return false;
  std::size_t at = pos + marker.size();
  auto consumed = read(content.substr(at));
  // The reader reports a length relative to the value, so at is added back before the comma is
  // looked for in the full content.
  if (!consumed || !comma_at(content, at + *consumed)) {
    failed = true;
    return false;
  }
  pos = at + *consumed + 1;
  return true;
}

}  // namespace

// The calls below must stay in ascending byte order of their keys, because the decoder's head and
// middle rely on it. In that order an underscore sorts before lowercase letters, which is why
// archive_disabled precedes archived_folders. A member that is written here but not read by
// canonical_json_decode vanishes on the second encoding, and the blob encoder then refuses the
// record.
TextBuffer canonical_json_encode(const PrefsView& v) {
  TextBuffer out;
  out.reserve(64);
  out.push_back('{');
  text_member(out, "active_workspace", v.active_workspace);
  ai::push_ai_family(out, v);
  // The fallback false never reaches the text: when the optional is empty, the write argument is
  // false too.
  flag_member(out, "archive_disabled", v.archive_disabled.has_value(), v.archive_disabled.value_or(false));
  push_set_member(out, "archived_folders", v.archived_folders);
  // This flag defaults to on, so it appears only when switched off, and the value written is then
  // always false.
  flag_member(out, "attachment_compression_enabled", !v.attachment_compression_enabled, false);
  flag_member(out, "attachment_ocr_enabled", !v.attachment_ocr_enabled, false);
  uint_member(out, "auto_lock_seconds", widen(v.auto_lock_seconds));
  flag_member(out, "auto_tag_enabled", v.auto_tag_enabled, true);
  layout::push_bar_and_calendar(out, v);
  uint_member(out, "chat_history_budget", widen(v.chat_history_budget));
  flag_member(out, "cli_enabled", v.cli_enabled, true);
  push_set_member(out, "cli_excluded_folders", v.cli_excluded_folders);
  flag_member(out, "cli_rate_limit_disabled", v.cli_rate_limit_disabled.has_value(),
              v.cli_rate_limit_disabled.value_or(false));
  if (!v.color_groups.empty()) {
    push_marker(out, "color_groups");
    out.append(color_group::canonical_encode_color_groups(v.color_groups));
    out.push_back(',');
  }
  text_member(out, "custom_theme", v.custom_theme);
  text_member(out, "daily_date_format", v.daily_date_format);
  text_member(out, "daily_folder", v.daily_folder);
  text_member(out, "daily_template", v.daily_template);
  text_member(out, "date_format", v.date_format);
  push_set_member(out, "deliberate_attachment_folders", v.deliberate_attachment_folders);
  push_set_member(out, "deliberate_folders", v.deliberate_folders);
  flag_member(out, "developer_mode", v.developer_mode, true);
  string_map_member(out, "device_names", v.device_names);
  editor::push_editor_family(out, v);
  if (!v.favorites.empty()) {
    push_marker(out, "favorites");
    push_ordered_string_array(out, v.favorites);
    out.push_back(',');
  }
  if (!v.field_clocks.empty()) {
    push_marker(out, "field_clocks");
    push_canonical_u64_map(out, v.field_clocks);
    out.push_back(',');
  }
  string_map_member(out, "folder_icons", v.folder_icons);
  flag_member(out, "folder_notes_enabled", v.folder_notes_enabled, true);
  layout::push_hidden_bar_items(out, v);
  if (v.home_cards) {
    // Written even when empty: an empty home layout differs from none.
    push_marker(out, "home_cards");
    home_layout::push_home_cards(out, *v.home_cards);
    out.push_back(',');
  }
  flag_member(out, "home_open_on_start", v.home_open_on_start, true);
  text_member(out, "icon", v.icon);
  string_map_member(out, "item_colors", v.item_colors);
  if (!v.item_order.empty()) {
    push_marker(out, "item_order");
    push_canonical_list_map(out, v.item_order, false);
    out.push_back(',');
  }
  if (!v.keymap.empty()) {
    push_marker(out, "keymap");
    push_canonical_list_map(out, v.keymap, true);
    out.push_back(',');
  }
  text_member(out, "label", v.label);
  uint_member(out, "last_backup_at", v.last_backup_at);
  if (!v.mcp_connections.empty()) {
    push_marker(out, "mcp_connections");
    mcp::push_mcp_connections_map(out, v.mcp_connections);
    out.push_back(',');
  }
  if (!v.mcp_write_requests.empty()) {
    push_marker(out, "mcp_write_requests");
    mcp::push_mcp_write_requests(out, v.mcp_write_requests);
    out.push_back(',');
  }
  text_member(out, "meeting_ai_prompt", v.meeting_ai_prompt);
  text_member(out, "new_note_location", v.new_note_location);
  text_member(out, "new_note_location_folder", v.new_note_location_folder);
  if (!v.paired_extensions.empty()) {
    push_marker(out, "paired_extensions");
    TextBuffer arr = paired_extension::canonical_encode_paired_extensions(v.paired_extensions);
    out.append(arr);
    out.push_back(',');
  }
  string_map_member(out, "periodic_notes", v.periodic_notes);
  uint_member(out, "reminder_horizon_days", widen(v.reminder_horizon_days));
  flag_member(out, "reminder_show_text", !v.reminder_show_text, false);
  flag_member(out, "reminders_enabled", !v.reminders_enabled, false);
  layout::push_ribbon_and_right_panel(out, v);
  // Either list alone is enough to write the member; testing only saved_views would lose a record
  // whose views are all opaque.
  if (!v.saved_views.empty() || !v.opaque_saved_views.empty()) {
    push_marker(out, "saved_views");
    out.append(saved_view::canonical_encode_saved_views_with_opaque(v.saved_views,
                                                                   v.opaque_saved_views));
    out.push_back(',');
  }

  // Written without a condition and without a comma on either side. The members before it end with
  // their own comma and those after it bring one, so a view with nothing else to store gives
  // {"screen_capture_protection":true} or the same with false.
  push_marker(out, "screen_capture_protection");
  out.append(v.screen_capture_protection ? "true" : "false");

  tail_flag(out, "show_note_timestamps", !v.show_note_timestamps, false);
  tail_flag(out, "show_task_marker", !v.show_task_marker, false);
  tail_flag(out, "spell_enabled", v.spell_enabled.has_value(), v.spell_enabled.value_or(false));
  {
    // Emptiness is tested on the canonical list, not on the input, so the test applies to exactly
    // what would be written.
    std::vector<std::string> set = canonical_folder_list(v.spell_languages);
    if (!set.empty()) {
      out.push_back(',');
      push_marker(out, "spell_languages");
      push_string_array_as_is(out, set);
    }
  }
  tail_text(out, "startup_open", v.startup_open);
  tail_text(out, "startup_open_note", v.startup_open_note);
  if (v.theme) {
    out.push_back(',');
    push_marker(out, "theme");
    push_string(out, theme_name(*v.theme));
  }
  tail_text(out, "time_format", v.time_format);
  tail_text(out, "timezone", v.timezone);
  tail_flag(out, "transcription_enabled", !v.transcription_enabled, false);
  if (!v.view_approvals.empty()) {
    out.push_back(',');
    push_marker(out, "view_approvals");
    push_canonical_u64_map(out, v.view_approvals);
  }
  if (!v.view_order.empty()) {
    out.push_back(',');
    push_marker(out, "view_order");
    push_ordered_string_array(out, v.view_order);
  }
  out.push_back('}');
  return out;
}

// Reads the text in the order the encoder wrote it and gives InvalidJson for every failure it
// reports. Success does not prove that the text was canonical: some tail members can be dropped
// without an error, so a caller that needs an exact round trip must encode the result again and
// compare, as the blob encoder does.
kelo::Result<PrefsView, PrefsBlobError> canonical_json_decode(std::string_view text) {
  const auto invalid = kelo::err(PrefsBlobError::InvalidJson);
  // The length test comes first because front and back need a non-empty text and the subtraction
  // of 2 below must not wrap. The text {} passes this line but is refused later for want of the
  // landmark.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return invalid;
  const std::string_view c = text.substr(1, text.size() - 2);
  PrefsView v;

  // ---- anchored head
  std::size_t pos = 0;
  // Shared by all anchored reads of the head; it is what separates a malformed member from one
  // that is simply not there.
  bool failed = false;
  anchored(c, pos, "\"active_workspace\":", [&](std::string_view t) -> std::optional<std::size_t> {
    auto s = parse_json_string(t);
    if (!s) return std::nullopt;
    v.active_workspace = std::move(s->value);
    return s->consumed;
  }, failed);
  // Checked before the AI block because parse_ai_family knows nothing of this flag and would start
  // at an offset that a failed read left unmoved.
  if (failed) return invalid;

  auto ai_block = ai::parse_ai_family(c.substr(pos));
  if (!ai_block) return invalid;
  // The block's offsets count from the substring it was given, so pos is added to each. This one
  // must be computed before pos moves on, since it marks the place just after the excluded folders
  // and not the end of the block.
  const std::size_t middle_fallback = pos + ai_block->resume_after_folders;
  pos += ai_block->resume_after_block;
  v.ai_enabled = ai_block->ai_enabled;
  v.ai_excluded_folders = std::move(ai_block->ai_excluded_folders);
  v.ai_provider = std::move(ai_block->ai_provider);
  v.ai_provider_consent = std::move(ai_block->ai_provider_consent);
  v.ai_provider_key = std::move(ai_block->ai_provider_key);
  v.ai_provider_model = std::move(ai_block->ai_provider_model);

  // Builds a reader that stores straight into dst. The reference is held only for the duration of
  // the anchored call, and dst is untouched when the member is absent, so the view's own default
  // stands.
  auto flag_reader = [](bool& dst) {
    return [&dst](std::string_view t) -> std::optional<std::size_t> {
      auto b = parse_json_bool(t);
      if (!b) return std::nullopt;
      dst = b->value;
      return b->consumed;
    };
  };
  // A plain local is needed because the field is optional: it is assigned only when the member was
  // read, which keeps an absent flag distinct from a stored false.
  bool archive_disabled = false;
  if (anchored(c, pos, "\"archive_disabled\":", flag_reader(archive_disabled), failed))
    v.archive_disabled = archive_disabled;
  anchored(c, pos, "\"archived_folders\":", [&](std::string_view t) -> std::optional<std::size_t> {
    auto a = parse_json_string_array(t);
    if (!a) return std::nullopt;
    v.archived_folders = std::move(a->value);
    return a->consumed;
  }, failed);
  anchored(c, pos, "\"attachment_compression_enabled\":",
           flag_reader(v.attachment_compression_enabled), failed);
  anchored(c, pos, "\"attachment_ocr_enabled\":", flag_reader(v.attachment_ocr_enabled), failed);
  const bool have_auto_lock =
      anchored(c, pos, "\"auto_lock_seconds\":", [&](std::string_view t) -> std::optional<std::size_t> {
        auto n = parse_json_uint(t);
        if (!n) return std::nullopt;
        v.auto_lock_seconds = n->value;
        return n->consumed;
      }, failed);
  // One check covers every anchored read since the AI block, because the first failure turns the
  // following ones into no-ops.
  if (failed) return invalid;

  // ---- searched middle: one cursor that only moves forward
  std::size_t cur = have_auto_lock ? pos : middle_fallback;
  // Three outcomes are folded into two: a malformed value returns false, while an absent member
  // returns true and leaves dst at its default, just as a present one returns true after setting
  // it.
  auto flag_field = [&](bool& dst, std::string_view marker) -> bool {
    auto r = parse_optional_bool_field(c, cur, marker);
    if (!r) return false;
    if (*r) dst = **r;
    return true;
  };

  // From here to saved_views the reads follow the encoder's order. Since cur never goes back, a
  // read moved ahead of its turn could carry it past members that are still to be read.
  if (!flag_field(v.auto_tag_enabled, "\"auto_tag_enabled\":")) return invalid;
  {
    auto bc = layout::parse_bar_and_calendar(c, cur);
    if (!bc) return invalid;
    v.bar_items_order = std::move(bc->bar_items_order);
    v.calendar_settings = std::move(bc->calendar_settings);
  }
  KELO_TRY(v.chat_history_budget, parse_optional_uint_field(c, cur), invalid);
  if (!flag_field(v.cli_enabled, "\"cli_enabled\":")) return invalid;
  KELO_TRY(v.cli_excluded_folders, parse_optional_array_field(c, cur, "\"cli_excluded_folders\":"), invalid);
  KELO_TRY(v.cli_rate_limit_disabled, parse_optional_bool_field(c, cur, "\"cli_rate_limit_disabled\":"), invalid);
  KELO_TRY(v.color_groups, embedded::parse_color_groups(c, cur), invalid);
  KELO_TRY(v.custom_theme, parse_optional_string_field(c, cur, "\"custom_theme\":"), invalid);
  KELO_TRY(v.daily_date_format, parse_optional_string_field(c, cur, "\"daily_date_format\":"), invalid);
  KELO_TRY(v.daily_folder, parse_optional_string_field(c, cur, "\"daily_folder\":"), invalid);
  KELO_TRY(v.daily_template, parse_optional_string_field(c, cur, "\"daily_template\":"), invalid);
  KELO_TRY(v.date_format, parse_optional_string_field(c, cur, "\"date_format\":"), invalid);
  KELO_TRY(v.deliberate_attachment_folders, parse_optional_array_field(c, cur, "\"deliberate_attachment_folders\":"),
           invalid);
  KELO_TRY(v.deliberate_folders, parse_optional_array_field(c, cur, "\"deliberate_folders\":"), invalid);
  if (!flag_field(v.developer_mode, "\"developer_mode\":")) return invalid;
  KELO_TRY(v.device_names, parse_optional_string_map_field(c, cur, "\"device_names\":"), invalid);
  {
    // The family is parsed into a struct of its own and copied over only after success; cur comes
    // back advanced for the next search.
    auto e = editor::parse_editor_family(c, cur);
    if (!e) return invalid;
    v.editor_content_width = std::move(e->editor_content_width);
    v.editor_default_view_mode = std::move(e->editor_default_view_mode);
    v.editor_focus_dim_inactive = e->editor_focus_dim_inactive;
    v.editor_focus_typewriter = e->editor_focus_typewriter;
    v.editor_font_family = std::move(e->editor_font_family);
    v.editor_layout = e->editor_layout;
    v.editor_line_numbers = e->editor_line_numbers;
    v.editor_line_spacing = std::move(e->editor_line_spacing);
    v.editor_slash_hidden = std::move(e->editor_slash_hidden);
    v.editor_slash_order = std::move(e->editor_slash_order);
    v.editor_text_size = std::move(e->editor_text_size);
    v.editor_toolbar_hidden = std::move(e->editor_toolbar_hidden);
    v.editor_toolbar_order = std::move(e->editor_toolbar_order);
    v.editor_vim_mode = e->editor_vim_mode;
  }
  KELO_TRY(v.favorites, parse_optional_array_field(c, cur, "\"favorites\":"), invalid);
  KELO_TRY(v.field_clocks, parse_optional_u64_map_field(c, cur, "\"field_clocks\":"), invalid);
  KELO_TRY(v.folder_icons, parse_optional_string_map_field(c, cur, "\"folder_icons\":"), invalid);
  if (!flag_field(v.folder_notes_enabled, "\"folder_notes_enabled\":")) return invalid;
  KELO_TRY(v.hidden_bar_items, layout::parse_hidden_bar_items(c, cur), invalid);
  KELO_TRY(v.home_cards, embedded::parse_home_cards(c, cur), invalid);
  if (!flag_field(v.home_open_on_start, "\"home_open_on_start\":")) return invalid;
  KELO_TRY(v.icon, parse_optional_string_field(c, cur, "\"icon\":"), invalid);
  KELO_TRY(v.item_colors, parse_optional_string_map_field(c, cur, "\"item_colors\":"), invalid);
  KELO_TRY(v.item_order, parse_optional_string_array_map_field(c, cur, "\"item_order\":"), invalid);
  KELO_TRY(v.keymap, parse_optional_string_array_map_field(c, cur, "\"keymap\":"), invalid);
  KELO_TRY(v.label, parse_optional_string_field(c, cur, "\"label\":"), invalid);
  KELO_TRY(v.last_backup_at, parse_optional_uint64_field(c, cur, "\"last_backup_at\":"), invalid);
  KELO_TRY(v.mcp_connections, mcp::parse_optional_mcp_connections_field(c, cur, "\"mcp_connections\":"), invalid);
  KELO_TRY(v.mcp_write_requests, mcp::parse_optional_mcp_write_requests_field(c, cur, "\"mcp_write_requests\":"),
           invalid);
  KELO_TRY(v.meeting_ai_prompt, parse_optional_string_field(c, cur, "\"meeting_ai_prompt\":"), invalid);
  KELO_TRY(v.new_note_location, parse_optional_string_field(c, cur, "\"new_note_location\":"), invalid);
  KELO_TRY(v.new_note_location_folder, parse_optional_string_field(c, cur, "\"new_note_location_folder\":"), invalid);
  KELO_TRY(v.paired_extensions, embedded::parse_paired_extensions(c, cur), invalid);
  KELO_TRY(v.periodic_notes, parse_optional_string_map_field(c, cur, "\"periodic_notes\":"), invalid);
  {
    // Read at 64 bits and clamped before narrowing, so 4294967296 becomes 4294967295 where a bare
    // cast would wrap it to 0. An absent member leaves the optional empty.
    auto r = parse_optional_uint64_field(c, cur, "\"reminder_horizon_days\":");
    if (!r) return invalid;
    if (*r)
      v.reminder_horizon_days = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(**r, std::numeric_limits<std::uint32_t>::max()));
  }
  if (!flag_field(v.reminder_show_text, "\"reminder_show_text\":")) return invalid;
  if (!flag_field(v.reminders_enabled, "\"reminders_enabled\":")) return invalid;
  {
    auto r = layout::parse_ribbon_and_right_panel(c, cur);
    if (!r) return invalid;
    v.ribbon_items = std::move(r->ribbon_items);
    v.ribbon_visible = r->ribbon_visible;
    v.right_panel_active_tab = std::move(r->right_panel_active_tab);
    v.right_panel_hidden_tabs = std::move(r->right_panel_hidden_tabs);
    v.right_panel_tab_order = std::move(r->right_panel_tab_order);
  }
  {
    // Views come back in two lists, and both must be kept, because the encoder merges them again
    // into the single saved_views member.
    auto r = embedded::parse_saved_views(c, cur);
    if (!r) return invalid;
    v.saved_views = std::move(r->views);
    v.opaque_saved_views = std::move(r->opaque);
  }

  // ---- landmark
  auto landmark = find_subslice(c.substr(cur));
  if (!landmark) return invalid;
  const std::string_view rest = c.substr(cur + *landmark + kLandmarkMarker.size());
  // The value must end the text or be followed by a comma, so "truex" is refused. The value stays
  // at the front of rest, which means that each tail member still has its leading comma.
  if (rest == "true" || rest.starts_with("true,")) {
    v.screen_capture_protection = true;
  } else if (rest == "false" || rest.starts_with("false,")) {
    v.screen_capture_protection = false;
  } else {
    return invalid;
  }

  // ---- tail: each member on its own, at the top level of the rest
  v.theme = parse_optional_theme(rest);
  v.spell_enabled = parse_optional_bool_marker(rest, "\"spell_enabled\":");
  {
    auto r = parse_optional_array_marker(rest);
    if (!r) return invalid;
    v.spell_languages = std::move(*r);
  }
  // The fallback true mirrors the encoder, which writes these flags only when they are false.
  // spell_enabled above has no fallback because its absence is a state of its own.
  v.show_note_timestamps = parse_optional_bool_marker(rest, "\"show_note_timestamps\":").value_or(true);
  v.show_task_marker = parse_optional_bool_marker(rest, "\"show_task_marker\":").value_or(true);
  v.transcription_enabled =
      parse_optional_bool_marker(rest, "\"transcription_enabled\":").value_or(true);
  v.time_format = parse_optional_string_marker(rest, "\"time_format\":");
  v.timezone = parse_optional_string_marker(rest, "\"timezone\":");
  {
    auto r = embedded::parse_view_approvals_and_order(rest);
    if (!r) return invalid;
    v.view_approvals = std::move(r->view_approvals);
    v.view_order = std::move(r->view_order);
  }
  v.startup_open = parse_optional_string_marker(rest, "\"startup_open\":");
  v.startup_open_note = parse_optional_string_marker(rest, "\"startup_open_note\":");
  return v;
}

}  // namespace protocol::prefs
