/*
 * Turns the JSON arguments of an MCP tool call into a typed request, and typed answers back into
 * the JSON the client receives. parse_arguments picks the record for the tool, read_slots checks
 * the fields against a table, and the result is a variant whose index is the tool's enum value;
 * canonicalise_note_ids then rewrites any note id in it. On the way out the to_value overloads
 * build sorted-key JSON and call_tool_result wraps it as the tool's answer. Small rules about
 * which tools write, spend budget or can be switched off sit beside them. Folder scope is not
 * tested here.
 */
#include "plugins/mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_core/plugins/vault_indices/calendar.hpp"

namespace kelo_core::plugins::mcp {

// Compares against wire(), so both directions share one name table. The match is exact, and an
// unknown name gives none.
std::optional<ToolName> from_wire(std::string_view name) noexcept {
  for (const ToolName tool : kToolsInWireOrder) {
    if (wire(tool) == name) return tool;
  }
  return std::nullopt;
}

std::string_view wire(ToolName tool) noexcept {
  return KELO_ENUM_NAMES(ToolName, KELO_MCP_TOOL_NAMES).name(tool, "");
}

// A tool not listed here counts as one that reads, so a new writing tool must be added to the
// cases.
bool is_write_tool(ToolName tool) noexcept {
  switch (tool) {
    case ToolName::note_create:
    case ToolName::note_append:
    case ToolName::note_set_field:
    case ToolName::note_edit:
    case ToolName::note_move:
      return true;
    default:
      return false;
  }
}

// False also covers names that no tool has, so it does not prove that the name is a reading tool.
bool is_write_tool(std::string_view name) noexcept {
  const auto tool = from_wire(name);
  return tool && is_write_tool(*tool);
}

// Only vault_state is refused. Unknown names count as switchable, which is why
// connection_switch_rows can still show them as unavailable.
bool is_switchable(std::string_view name) noexcept { return name != wire(ToolName::vault_state); }

bool is_budgeted(ToolName tool) noexcept {
  return tool == ToolName::note_search || tool == ToolName::note_read || tool == ToolName::attachment_read ||
         tool == ToolName::calendar_read;
}

}  // namespace kelo_core::plugins::mcp

namespace kelo_core::plugins::mcp::tools {

// note_search cannot page past what one search pass returns.
static_assert(kSearchLimit.maximum_rows == notes::search_sync_core::kMaxResults);

namespace {

using protocol::json_tree::JsonValue;

// One field of an arguments record: its key and what it takes.
enum class ArgKind : std::uint8_t { Text, OptionalText, OptionalCount };

// A spec's position in its table is also its index in the array form and the slot number used in
// parse_arguments. Reordering a table therefore changes what callers may send and which slot feeds
// which request field.
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// A field as read: absent (or null), a text or a count.
using ArgSlot = std::variant<std::monostate, std::string, std::uint64_t>;

// Reads one value into its slot; false when it is of the wrong JSON type.
bool read_slot(ArgSlot& slot, ArgKind kind, const JsonValue& value) {
  // Null for an optional field leaves the slot empty, the same as leaving the field out. Null for
  // a required text goes on to as_string and is refused.
  if (kind != ArgKind::Text && value.is_null()) return true;
  if (kind == ArgKind::OptionalCount) {
    // "-0" is zero, not a negative count.
    const auto* n = value.as_integer();
    if (!n || (n->negative && n->magnitude != 0)) return false;
    slot = n->magnitude;
    return true;
  }
  const std::string* s = value.as_string();
  if (!s) return false;
  slot = *s;
  return true;
}

// Accepts an object by key or an array by position and fills the slots in table order. For
// note_search, an object with limit 5 and query x gives the same slots as the array x, null, 5. An
// unknown or repeated key, a surplus item, a wrong type or a missing required text refuses the
// whole call.
template <std::size_t N>
std::optional<std::array<ArgSlot, N>> read_slots(const JsonValue& arguments, const std::array<ArgSpec, N>& specs) {
  std::array<ArgSlot, N> slots{};
  std::array<bool, N> seen{};
  if (const auto* object = arguments.as_object()) {
    for (const auto& member : *object) {
      std::size_t i = 0;
      while (i < N && specs[i].key != member.key) ++i;
      // Repeats are caught through seen and not through the slot, because a null leaves its slot
      // empty and a second value for that key would otherwise slip in.
      if (i == N || seen[i]) return std::nullopt;
      seen[i] = true;
      if (!read_slot(slots[i], specs[i].kind, member.value)) return std::nullopt;
    }
  } else if (const auto* array = arguments.as_array()) {
    // A shorter array is allowed here; the check at the end decides whether what it leaves out was
    // optional.
    if (array->size() > N) return std::nullopt;
    for (std::size_t i = 0; i < array->size(); ++i) {
      seen[i] = true;
      if (!read_slot(slots[i], specs[i].kind, (*array)[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Past this loop every Text slot holds a string, which text_of depends on.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && specs[i].kind == ArgKind::Text) return std::nullopt;
  }
  return slots;
}

// std::get throws if the slot holds no string, so use this only for fields declared kText. The
// text is moved out, so read each slot once.
std::string text_of(ArgSlot& slot) { return std::move(std::get<std::string>(slot)); }

std::optional<std::string> optional_text_of(ArgSlot& slot) {
  if (auto* text = std::get_if<std::string>(&slot)) return std::move(*text);
  return std::nullopt;
}

std::optional<std::uint64_t> optional_count_of(const ArgSlot& slot) {
  if (const auto* n = std::get_if<std::uint64_t>(&slot)) return *n;
  return std::nullopt;
}

constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kOptText = ArgKind::OptionalText;
constexpr ArgKind kOptCount = ArgKind::OptionalCount;

// The fields of each record in declared order: the order of the array form.
constexpr std::array<ArgSpec, 3> kNoteSearchArgs{{{"query", kText}, {"folder", kOptText}, {"limit", kOptCount}}};
constexpr std::array<ArgSpec, 2> kNoteReadArgs{{{"note_id", kText}, {"offset", kOptCount}}};
constexpr std::array<ArgSpec, 3> kNoteCreateArgs{{{"folder", kText}, {"title", kText}, {"body", kText}}};
constexpr std::array<ArgSpec, 2> kNoteAppendArgs{{{"note_id", kText}, {"markdown", kText}}};
// A null value is refused because value is a required text; only expected_value may be null or
// left out.
constexpr std::array<ArgSpec, 5> kNoteSetFieldArgs{
    {{"note_id", kText}, {"view_id", kText}, {"field", kText}, {"value", kText}, {"expected_value", kOptText}}};
constexpr std::array<ArgSpec, 3> kNoteEditArgs{{{"note_id", kText}, {"source", kText}, {"replacement", kText}}};
constexpr std::array<ArgSpec, 2> kNoteMoveArgs{{{"note_id", kText}, {"folder", kText}}};
// All three fields are optional, so an empty object or array is a valid call.
constexpr std::array<ArgSpec, 3> kAttachmentListArgs{
    {{"folder", kOptText}, {"name_contains", kOptText}, {"limit", kOptCount}}};
constexpr std::array<ArgSpec, 1> kAttachmentReadArgs{{{"attachment_id", kText}}};
constexpr std::array<ArgSpec, 4> kCalendarReadArgs{
    {{"from", kText}, {"to", kText}, {"limit", kOptCount}, {"zone", kOptText}}};

// Builds the variant by index, so the alternatives of Parsed must stand in the order of ToolName.
// Choosing by index also works where two tools share one argument type.
template <ToolName T, class Record>
Parsed parsed(Record record) {
  return Parsed(std::in_place_index<static_cast<std::size_t>(T)>, std::move(record));
}

bool is_empty_container(const JsonValue& arguments) {
  if (const auto* object = arguments.as_object()) return object->empty();
  if (const auto* array = arguments.as_array()) return array->empty();
  return false;
}

// A tool without arguments takes an empty object or an empty array. Null, a plain value or a
// container with anything in it is refused.
template <ToolName T>
std::optional<Parsed> no_arguments(const JsonValue& arguments) {
  if (!is_empty_container(arguments)) return std::nullopt;
  return Parsed(std::in_place_index<static_cast<std::size_t>(T)>);
}

nlohmann::json json_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The vault's top level as null, as the catalog tells the model.
nlohmann::json root_as_null(const std::string& key) { return key.empty() ? nlohmann::json(nullptr) : nlohmann::json(key); }

template <class Row>
nlohmann::json rows_value(const std::vector<Row>& rows) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const Row& row : rows) out.push_back(to_value(row));
  return out;
}

template <class Row>
nlohmann::json page_value(const Page<Row>& page) {
  return nlohmann::json{{"items", rows_value(page.items)}, {"totalCount", page.total_count}, {"truncated", page.truncated}};
}

// The first range holds tab and the line breaks, the second DELETE and the C1 controls.
bool is_summary_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// None means the arguments do not fit the tool's record; which field was at fault is not reported.
// Only shape and JSON type are checked here, so ids, dates and limits still hold whatever the
// caller sent.
std::optional<Parsed> parse_arguments(ToolName tool, const JsonValue& arguments) {
  using T = ToolName;
  switch (tool) {
    case T::note_search: {
      auto f = read_slots(arguments, kNoteSearchArgs);
      if (!f) return std::nullopt;
      return parsed<T::note_search>(
          NoteSearchRequest{text_of((*f)[0]), optional_text_of((*f)[1]), optional_count_of((*f)[2])});
    }
    case T::note_read: {
      auto f = read_slots(arguments, kNoteReadArgs);
      if (!f) return std::nullopt;
      return parsed<T::note_read>(NoteReadRequest{text_of((*f)[0]), optional_count_of((*f)[1])});
    }
    case T::vault_list: return no_arguments<T::vault_list>(arguments);
    case T::vault_state: return no_arguments<T::vault_state>(arguments);
    case T::note_create: {
      auto f = read_slots(arguments, kNoteCreateArgs);
      if (!f) return std::nullopt;
      // All three slots are texts, so swapping two of these numbers would still compile and run,
      // with the title taken as the folder. note_edit's source and replacement need the same care.
      return parsed<T::note_create>(NoteCreateRequest{text_of((*f)[0]), text_of((*f)[1]), text_of((*f)[2])});
    }
    case T::note_append: {
      auto f = read_slots(arguments, kNoteAppendArgs);
      if (!f) return std::nullopt;
      return parsed<T::note_append>(NoteAppendRequest{text_of((*f)[0]), text_of((*f)[1])});
    }
    case T::note_set_field: {
      auto f = read_slots(arguments, kNoteSetFieldArgs);
      if (!f) return std::nullopt;
      // Slot 4 keeps a missing expected_value (none) apart from an empty one (an empty string).
      return parsed<T::note_set_field>(NoteSetFieldRequest{text_of((*f)[0]), text_of((*f)[1]), text_of((*f)[2]),
                                                           text_of((*f)[3]), optional_text_of((*f)[4])});
    }
    case T::note_edit: {
      auto f = read_slots(arguments, kNoteEditArgs);
      if (!f) return std::nullopt;
      return parsed<T::note_edit>(NoteEditRequest{text_of((*f)[0]), text_of((*f)[1]), text_of((*f)[2])});
    }
    case T::note_move: {
      auto f = read_slots(arguments, kNoteMoveArgs);
      if (!f) return std::nullopt;
      return parsed<T::note_move>(NoteMoveRequest{text_of((*f)[0]), text_of((*f)[1])});
    }
    case T::attachment_list: {
      auto f = read_slots(arguments, kAttachmentListArgs);
      if (!f) return std::nullopt;
      return parsed<T::attachment_list>(
          AttachmentListRequest{optional_text_of((*f)[0]), optional_text_of((*f)[1]), optional_count_of((*f)[2])});
    }
    case T::attachment_read: {
      auto f = read_slots(arguments, kAttachmentReadArgs);
      if (!f) return std::nullopt;
      return parsed<T::attachment_read>(AttachmentReadRequest{text_of((*f)[0])});
    }
    case T::calendar_read: {
      auto f = read_slots(arguments, kCalendarReadArgs);
      if (!f) return std::nullopt;
      return parsed<T::calendar_read>(CalendarReadRequest{text_of((*f)[0]), text_of((*f)[1]),
                                                          optional_count_of((*f)[2]), optional_text_of((*f)[3])});
    }
    // Leaves the switch so that the last return serves view_list. With no default label the
    // compiler can warn about a tool without a case; such a tool would otherwise be parsed as
    // view_list.
    case T::view_list: break;
  }
  return no_arguments<T::view_list>(arguments);
}

// The text is put into canonical form first and parsed only to check it; the canonical text, not
// the parsed id, is returned.
kelo::Result<std::string, McpToolError> canonical_note_id(std::string_view text) {
  std::string id = kelo_format::canonical_note_id_text(text);
  if (auto parsed = kelo_format::NoteId::parse(id); !parsed) {
    return kelo::err(McpToolError::invalid_note_id(parsed.error()));
  }
  return id;
}

// Whether a record has a note_id is settled at compile time, so records without one, such as
// note_create's, pass through unchanged. A field of another name, such as attachment_id, is not
// touched.
kelo::Result<Parsed, McpToolError> canonicalise_note_ids(Parsed parsed) {
  // The visitor returns nothing, so a refusal is carried out of it here.
  std::optional<McpToolError> refused;
  std::visit(
      [&](auto& record) {
        if constexpr (requires { record.note_id; }) {
          auto id = canonical_note_id(record.note_id);
          if (id) {
            record.note_id = std::move(*id);
          } else {
            refused = std::move(id.error());
          }
        }
      },
      parsed);
  if (refused) return kelo::err(std::move(*refused));
  return parsed;
}

std::uint64_t clamped_limit(std::optional<std::uint64_t> requested, std::uint64_t default_rows,
                            std::uint64_t maximum_rows) noexcept {
  // The default is filled in before clamping, so it is bounded too. With a default of 20 and a
  // maximum of 50, none gives 20, 0 gives 1 and 900 gives 50. maximum_rows must be at least 1,
  // since std::clamp needs ordered bounds.
  return std::clamp<std::uint64_t>(requested.value_or(default_rows), 1, maximum_rows);
}

// Turns each control character into a space, trims, and shortens to at most kSummaryBytes. The
// ellipsis is added after the cut, so a shortened line can be three bytes longer than that.
std::string one_line_summary(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  while (!text.empty()) {
    // Whole characters are decoded because a C1 control takes two bytes in UTF-8, and its second
    // byte also occurs inside ordinary letters. Invalid bytes are copied unchanged. The loop ends
    // only if d.len is at least 1 for those as well.
    const auto d = kelo::utf8::decode_one(text);
    if (d.valid && is_summary_control(d.cp)) {
      line.push_back(' ');
    } else {
      line.append(text.substr(0, d.len));
    }
    text.remove_prefix(d.len);
  }
  std::string_view kept = kelo_format::title_extract::trim_unicode_ws(line);
  if (kept.size() <= kSummaryBytes) return std::string(kept);
  // kept is longer than the limit here, so kept[cut] exists. If it is a continuation byte, the cut
  // moves back to the start of that character, which is then left out whole: with a limit of 10
  // and a three-byte character at 9 to 11, cut becomes 9.
  std::size_t cut = kSummaryBytes;
  while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
  // The second trim removes white space left at the cut, so the ellipsis follows the last word
  // directly.
  std::string out(kelo_format::title_extract::trim_unicode_ws(kept.substr(0, cut)));
  out += "\u2026";
  return out;
}

std::vector<McpToolSwitchView> connection_switch_rows(const std::vector<std::string>& verbs,
                                                      const std::vector<std::string>& disabled) {
  std::vector<McpToolSwitchView> rows;
  for (const std::string& verb : verbs) {
    if (!is_switchable(verb)) continue;
    const bool available = from_wire(verb).has_value();
    const bool off = std::find(disabled.begin(), disabled.end(), verb) != disabled.end();
    // A disabled note_read gives false, true, false after its name. A verb that no tool has gives
    // three times false, whether or not it is in the disabled list.
    rows.push_back({verb, available && !off, available, is_write_tool(verb)});
  }
  return rows;
}

std::vector<McpToolSwitchView> external_access_switch_rows(const std::vector<std::string>& verbs) {
  return connection_switch_rows(verbs, {});
}

// std::unique removes only neighbouring repeats, so the sort must come first. Names that no tool
// has are kept.
std::vector<std::string> reported_disabled_verbs(std::vector<std::string> disabled) {
  std::erase_if(disabled, [](const std::string& verb) { return !is_switchable(verb); });
  std::sort(disabled.begin(), disabled.end());
  disabled.erase(std::unique(disabled.begin(), disabled.end()), disabled.end());
  return disabled;
}

nlohmann::json to_value(const SearchRow& row) {
  // Only an empty folder_key becomes null; folder is null when it is absent, and an empty text
  // stays an empty string.
  return {{"excerpt", row.excerpt},
          {"folder", json_or_null(row.folder)},
          {"folderKey", root_as_null(row.folder_key)},
          {"noteId", row.note_id},
          {"title", json_or_null(row.title)}};
}

nlohmann::json to_value(const FileRow& row) {
  return {{"attachmentId", row.attachment_id}, {"filename", json_or_null(row.filename)}, {"folder", json_or_null(row.folder)}};
}

nlohmann::json to_value(const ViewRow& row) {
  return {{"approved", row.approved},
          {"name", row.name},
          {"viewId", row.view_id},
          {"viewType", row.view_type},
          {"writeFields", row.write_fields}};
}

nlohmann::json to_value(const CalendarRow& row) {
  // The indices write their row in its own key order; here it is sorted.
  return nlohmann::json(vault_indices::calendar::calendar_row_json(row));
}

nlohmann::json to_value(const ReadNote& note) {
  // nextOffset is null on the last part. call_tool_result takes a number there as the sign that
  // the note was cut.
  return {{"body", note.body},
          {"nextOffset", note.next_offset ? nlohmann::json(*note.next_offset) : nlohmann::json(nullptr)},
          {"noteId", note.note_id},
          {"offset", note.offset},
          {"totalBytes", note.total_bytes}};
}

// Returns the part of the text that starts at offset, cut at UTF-8 character boundaries. With
// parts of 10 bytes, 25 ASCII bytes are read as 0 to 10, 10 to 20 and 20 to 25, and only the last
// has no next_offset.
ReadNote note_part(std::string note_id, std::string_view text, std::uint64_t offset) {
  // A position at or past the end never counts as inside a character, so the end of the text is a
  // valid boundary.
  const auto continues = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // An offset past the end becomes the text's size and gives an empty last part. One inside a
  // character moves back to its first byte, and the part reports that position rather than the one
  // requested.
  std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(offset, text.size()));
  while (begin > 0 && continues(begin)) --begin;
  // Taking the minimum with what is left keeps end within the text. A character that straddles the
  // limit goes to the next part, which starts at this end, so nothing is lost or sent twice. The
  // part size must be at least 4 bytes, the longest UTF-8 character, or end could fall back to
  // begin and reading would not advance.
  std::size_t end = begin + std::min(text.size() - begin, kNoteReadPartBytes);
  while (end > begin && continues(end)) --end;
  ReadNote part{std::move(note_id), std::string(text.substr(begin, end - begin)), begin, text.size(), std::nullopt};
  if (end < text.size()) part.next_offset = end;
  return part;
}

nlohmann::json to_value(const FolderCount& row) {
  return {{"count", row.count}, {"folder", root_as_null(row.folder)}};
}

nlohmann::json to_value(const VaultState& state) {
  // readOnly is derived from write_folder_count, so the two cannot disagree. externalAccess and
  // unlocked are constants here, not read from the state.
  return {{"appVersion", state.app_version},
          {"disabledVerbs", state.disabled_verbs},
          {"excludedFolderCount", state.excluded_folder_count},
          {"externalAccess", true},
          {"folderCount", state.folder_count},
          {"noteCount", state.note_count},
          {"readOnly", state.write_folder_count == 0},
          {"staleExclusionCount", state.stale_exclusion_count},
          {"unlocked", true},
          {"writeFolderCount", state.write_folder_count}};
}

nlohmann::json to_value(const CreatedNote& note) { return {{"folder", note.folder}, {"noteId", note.note_id}}; }

nlohmann::json to_value(const AppendedNote& note) {
  return {{"appendedBytes", note.appended_bytes}, {"folder", note.folder}, {"noteId", note.note_id}};
}

nlohmann::json to_value(const SetFieldNote& note) {
  return {{"field", note.field}, {"folder", note.folder}, {"noteId", note.note_id}};
}

nlohmann::json to_value(const EditedNote& note) {
  return {{"addedBytes", note.added_bytes}, {"folder", note.folder}, {"noteId", note.note_id}};
}

nlohmann::json to_value(const MovedNote& note) {
  return {{"from", note.from}, {"noteId", note.note_id}, {"to", note.to}};
}

nlohmann::json to_value(const std::optional<std::string>& text) { return json_or_null(text); }

nlohmann::json to_value(const std::vector<SearchRow>& rows) { return rows_value(rows); }
nlohmann::json to_value(const std::vector<FileRow>& rows) { return rows_value(rows); }
nlohmann::json to_value(const std::vector<ViewRow>& rows) { return rows_value(rows); }
nlohmann::json to_value(const std::vector<CalendarRow>& rows) { return rows_value(rows); }
nlohmann::json to_value(const std::vector<FolderCount>& rows) { return rows_value(rows); }
nlohmann::json to_value(const Page<SearchRow>& page) { return page_value(page); }
nlohmann::json to_value(const Page<FileRow>& page) { return page_value(page); }
nlohmann::json to_value(const Page<CalendarRow>& page) { return page_value(page); }

// Puts the answer in two forms: a text item for the model and a structured object. isError is
// fixed to false, so a refused call must not be passed through here.
nlohmann::json call_tool_result(ToolName tool, nlohmann::json value) {
  std::string text;
  if (tool == ToolName::note_read) {
    // The text goes once, as the text item the model reads; the structured
    // part says which bytes it holds and where the rest starts.
    if (value.is_object()) {
      const auto body = value.find("body");
      if (body != value.end() && body->is_string()) {
        // The body is moved out and its key erased, so the structured part keeps only the id, the
        // offsets and the size.
        text = std::move(body->get_ref<std::string&>());
        value.erase(body);
      }
      const auto next = value.find("nextOffset");
      // Null fails this test, so a note read to its end gets no notice.
      if (next != value.end() && next->is_number_unsigned()) {
        // A missing key reads as 0. The second number in the notice is exclusive: it is the first
        // byte not sent and the offset for the next call.
        const auto at = [&](const char* key) { return std::to_string(value.value(key, std::uint64_t{0})); };
        text += "\n\n[Kelo cut this note here: this answer holds bytes " + at("offset") + " to " + at("nextOffset") +
                " of its " + at("totalBytes") + ". Call note_read with offset " + at("nextOffset") +
                " to read on.]";
      }
    }
  } else if (tool == ToolName::attachment_read) {
    // The text is copied because value still goes into the structured part below. Anything but a
    // string, such as null, leaves the text item empty.
    if (value.is_string()) text = value.get<std::string>();
  } else {
    try {
      // The last argument keeps characters outside ASCII as they are instead of writing them as
      // escapes.
      text = value.dump(2, ' ', false);
    } catch (const nlohmann::json::exception&) {
      text.clear();  // text that is not UTF-8: the structured part still goes
    }
  }
  nlohmann::json structured;
  // The structured part has to be an object, so a list is wrapped under items, and a plain text or
  // null under text.
  if (value.is_array()) {
    structured = nlohmann::json{{"items", std::move(value)}};
  } else if (value.is_object()) {
    structured = std::move(value);
  } else {
    structured = nlohmann::json{{"text", std::move(value)}};
  }
  return nlohmann::json{{"content", nlohmann::json::array({nlohmann::json{{"text", std::move(text)}, {"type", "text"}}})},
                        {"isError", false},
                        {"structuredContent", std::move(structured)}};
}

}  // namespace kelo_core::plugins::mcp::tools
