// The wire layer of the MCP tools: the arguments of each tool read strictly
// into its record, note ids brought to their canonical form, the result
// records and pages written as JSON, and the call result that travels back to
// the assistant's client.
//
// An assistant learns what a tool returned only from these shapes, so every
// key of a record is written (an absent value as null) and every object keeps
// its keys in ascending order, whatever produced the value.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/mcp.hpp"
#include "kelo_core/plugins/mcp/note_source.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::mcp::tools {

// ---------------------------------------------------------------------------
// Arguments

struct NoArguments {
  friend bool operator==(const NoArguments&, const NoArguments&) = default;
};

struct NoteSearchRequest {
  std::string query;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const NoteSearchRequest&, const NoteSearchRequest&) = default;
};

struct NoteReadRequest {
  std::string note_id;
  // Where to start, in bytes of the note's text: 0 when absent.
  std::optional<std::uint64_t> offset;
  friend bool operator==(const NoteReadRequest&, const NoteReadRequest&) = default;
};

struct NoteCreateRequest {
  std::string folder;
  std::string title;
  std::string body;
  friend bool operator==(const NoteCreateRequest&, const NoteCreateRequest&) = default;
};

struct NoteAppendRequest {
  std::string note_id;
  std::string markdown;
  friend bool operator==(const NoteAppendRequest&, const NoteAppendRequest&) = default;
};

struct NoteSetFieldRequest {
  std::string note_id;
  std::string view_id;
  std::string field;
  std::string value;
  std::optional<std::string> expected_value;
  friend bool operator==(const NoteSetFieldRequest&, const NoteSetFieldRequest&) = default;
};

struct NoteEditRequest {
  std::string note_id;
  std::string source;
  std::string replacement;
  friend bool operator==(const NoteEditRequest&, const NoteEditRequest&) = default;
};

struct NoteMoveRequest {
  std::string note_id;
  std::string folder;
  friend bool operator==(const NoteMoveRequest&, const NoteMoveRequest&) = default;
};

struct AttachmentListRequest {
  std::optional<std::string> folder;
  std::optional<std::string> name_contains;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const AttachmentListRequest&, const AttachmentListRequest&) = default;
};

struct AttachmentReadRequest {
  std::string attachment_id;
  friend bool operator==(const AttachmentReadRequest&, const AttachmentReadRequest&) = default;
};

struct CalendarReadRequest {
  std::string from;
  std::string to;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> zone;
  friend bool operator==(const CalendarReadRequest&, const CalendarReadRequest&) = default;
};

// One case per tool, at the index of its ToolName (the three tools without
// arguments each have their own NoArguments case).
using Parsed = std::variant<NoteSearchRequest, NoteReadRequest, NoArguments, NoArguments, NoteCreateRequest,
                            NoteAppendRequest, NoteSetFieldRequest, NoteEditRequest, NoteMoveRequest,
                            AttachmentListRequest, AttachmentReadRequest, CalendarReadRequest, NoArguments>;

inline ToolName tool_of(const Parsed& parsed) noexcept { return static_cast<ToolName>(parsed.index()); }

// The tool's record from an object (every key a field of the record, none
// twice, each of its JSON type, every required field present; null stands
// for an absent optional field) or from an array of the fields in declared
// order (trailing optional fields may be left off). A limit is a
// non-negative integer of at most 64 bits. Anything else, null included, is
// none: the call is malformed and the reason is not kept.
std::optional<Parsed> parse_arguments(ToolName tool, const protocol::json_tree::JsonValue& arguments);

// The note id trimmed of white space with A-Z lowered, when that is the
// canonical text of a version-7 id; otherwise "invalid_note_id" with the
// check's cause.
kelo::Result<std::string, McpToolError> canonical_note_id(std::string_view text);

// The record with its "note_id" in canonical form; the records without a
// note id pass unchanged.
kelo::Result<Parsed, McpToolError> canonicalise_note_ids(Parsed parsed);

// ---------------------------------------------------------------------------
// Small shared rules

struct LimitRule {
  std::uint64_t default_rows;
  std::uint64_t maximum_rows;  // at least 1
};
inline constexpr LimitRule kSearchLimit{20, 50};
inline constexpr LimitRule kAttachmentListLimit{100, 500};
inline constexpr LimitRule kCalendarLimit{100, 500};

// The requested count or the default, within 1 and the maximum.
std::uint64_t clamped_limit(std::optional<std::uint64_t> requested, std::uint64_t default_rows,
                            std::uint64_t maximum_rows) noexcept;
inline std::uint64_t clamped_limit(std::optional<std::uint64_t> requested, LimitRule rule) noexcept {
  return clamped_limit(requested, rule.default_rows, rule.maximum_rows);
}

// A write's summary line for the review card: control characters become
// spaces, the ends are trimmed, and a text above 240 bytes is cut at a
// character boundary and marked with "…".
inline constexpr std::size_t kSummaryBytes = 240;
std::string one_line_summary(std::string_view text);

// One tool switch of the MCP settings views.
struct McpToolSwitchView {
  std::string verb;
  bool enabled = false;
  bool available_in_build = false;
  bool is_write = false;
  friend bool operator==(const McpToolSwitchView&, const McpToolSwitchView&) = default;
};

// A row per verb in the given order, "vault_state" left out (it cannot be
// switched off); a name that is no tool of this build is listed as
// unavailable and off. For one connection a tool is on unless it is among
// the connection's disabled verbs.
std::vector<McpToolSwitchView> connection_switch_rows(const std::vector<std::string>& verbs,
                                                      const std::vector<std::string>& disabled);
// The same for the view of external access as a whole: every tool of the
// build is on.
std::vector<McpToolSwitchView> external_access_switch_rows(const std::vector<std::string>& verbs);

// The disabled verbs vault_state reports: ascending, without the names that
// cannot be switched off.
std::vector<std::string> reported_disabled_verbs(std::vector<std::string> disabled);

// ---------------------------------------------------------------------------
// Result records

template <class Row>
struct Page {
  std::vector<Row> items;
  std::uint64_t total_count = 0;
  // Rows were dropped, by the row limit or by the read budget.
  bool truncated = false;

  // The first `limit` rows; the total counts them all.
  static Page bounded(std::vector<Row> rows, std::uint64_t limit) {
    Page page;
    page.total_count = rows.size();
    page.truncated = limit < page.total_count;
    if (page.truncated) rows.resize(static_cast<std::size_t>(limit));
    page.items = std::move(rows);
    return page;
  }

  // At most `remaining` rows; the total keeps counting the rows before the
  // row limit.
  static Page within_budget(Page page, std::uint32_t remaining) {
    if (remaining < page.items.size()) {
      page.items.resize(remaining);
      page.truncated = true;
    }
    return page;
  }
};

struct SearchRow {
  std::string note_id;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  std::string folder_key;  // written as null for the vault's top level
  std::string excerpt;
};

// At most this much of a note's text goes into one answer: with JSON's
// escapes the line stays well under what MCP clients read as one message
// (the official SDK's reader stops at 10 MiB), and a longer note is read on
// from the offset the answer gives.
inline constexpr std::size_t kNoteReadPartBytes = std::size_t{1} << 20;

// One part of a note's text: bytes [offset, offset + body size) of
// total_bytes; next_offset is where the next part starts, none at the end.
struct ReadNote {
  std::string note_id;
  std::string body;
  std::uint64_t offset = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> next_offset;
};

// The part of `text` that starts at `offset` (moved back to the start of the
// character it falls in; past the end is the end) and holds at most
// kNoteReadPartBytes, ending on a character boundary.
ReadNote note_part(std::string note_id, std::string_view text, std::uint64_t offset);

struct FolderCount {
  std::string folder;  // canonical key; written as null for the vault's top level
  std::uint64_t count = 0;
};

struct VaultState {
  std::uint64_t folder_count = 0;
  std::uint64_t note_count = 0;
  std::uint64_t excluded_folder_count = 0;
  std::uint64_t stale_exclusion_count = 0;
  std::uint64_t write_folder_count = 0;
  std::vector<std::string> disabled_verbs;
  std::string app_version;
  // "unlocked" and "externalAccess" are always true (a tool runs only for a
  // granted connection on an unlocked vault); "readOnly" follows from the
  // write folder count.
};

struct CreatedNote {
  std::string note_id;
  std::string folder;
};

struct AppendedNote {
  std::string note_id;
  std::string folder;
  std::uint64_t appended_bytes = 0;
};

struct SetFieldNote {
  std::string note_id;
  std::string field;
  std::string folder;
};

struct EditedNote {
  std::string note_id;
  std::string folder;
  std::uint64_t added_bytes = 0;
};

struct MovedNote {
  std::string note_id;
  std::string from;
  std::string to;
};

// The records as JSON values, keys ascending. The records hold only texts,
// counts and flags, so writing cannot fail here; text that is not UTF-8
// fails only when the value is dumped, which call_tool_result absorbs.
nlohmann::json to_value(const SearchRow& row);
nlohmann::json to_value(const FileRow& row);
nlohmann::json to_value(const ViewRow& row);
nlohmann::json to_value(const CalendarRow& row);
nlohmann::json to_value(const ReadNote& note);
nlohmann::json to_value(const FolderCount& row);
nlohmann::json to_value(const VaultState& state);
nlohmann::json to_value(const CreatedNote& note);
nlohmann::json to_value(const AppendedNote& note);
nlohmann::json to_value(const SetFieldNote& note);
nlohmann::json to_value(const EditedNote& note);
nlohmann::json to_value(const MovedNote& note);
// attachment_read: the extracted text, or null when there is none.
nlohmann::json to_value(const std::optional<std::string>& text);

// A list of rows: an array of the rows' objects in list order.
nlohmann::json to_value(const std::vector<SearchRow>& rows);
nlohmann::json to_value(const std::vector<FileRow>& rows);
nlohmann::json to_value(const std::vector<ViewRow>& rows);
nlohmann::json to_value(const std::vector<CalendarRow>& rows);
nlohmann::json to_value(const std::vector<FolderCount>& rows);

// {"items", "totalCount", "truncated"}.
nlohmann::json to_value(const Page<SearchRow>& page);
nlohmann::json to_value(const Page<FileRow>& page);
nlohmann::json to_value(const Page<CalendarRow>& page);

// The MCP call result {"content":[{"text","type":"text"}],"isError":false,
// "structuredContent"}. The text is the note body for note_read, the text
// itself for attachment_read, and the pretty-printed value for every other
// tool (empty when it cannot be written); an array is carried as
// {"items": …}, a scalar as {"text": …}.
nlohmann::json call_tool_result(ToolName tool, nlohmann::json value);

}  // namespace kelo_core::plugins::mcp::tools
