// The wire layer of the MCP tools: strict argument records per tool, note
// ids in canonical form, result limits, pages cut by the row limit and the
// read budget, the result records as JSON, the call result (its text held
// against Python's own JSON writer) and the summary line of a write.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_format/note_id.hpp"
#include "plugins/mcp/tools.hpp"
#include "plugins/vault_indices/calendar.hpp"
#include "testkit/temp_dir.hpp"

namespace mcp_tools_test {

namespace {

namespace mcp = kelo_core::plugins::mcp;
namespace tools = kelo_core::plugins::mcp::tools;
using mcp::ToolName;
using nlohmann::json;
using tools::Parsed;

// What the bridge hands over: the arguments read by the strict reader
// (duplicates kept, integers only, up to 2^64 - 1). Text it refuses is a
// malformed call as well.
std::optional<Parsed> parse(ToolName tool, std::string_view text) {
  // The reader is told to keep repeated keys, so a repeated key reaches parse_arguments and is
  // refused there. A reader that merged them would let {"query":"x","query":"y"} through as a
  // valid call.
  protocol::json_tree::JsonParser parser(text, 127, true);
  auto value = parser.parse_value();
  parser.skip_whitespace();
  // Trailing white space is skipped first, so that at_end() fails only on real leftovers: "{} " is
  // read, while "{} x" counts as malformed even though its first value parsed.
  if (!value || !parser.at_end()) return std::nullopt;
  return tools::parse_arguments(tool, *value);
}

// Builds the expected value by variant index, taken straight from the enumerator's number. This
// needs the alternatives of Parsed to stand in the same order as the ToolName enumerators. Naming
// the index also keeps the choice clear when two tools have records of the same type.
template <ToolName T, class Record>
Parsed as(Record record) {
  return Parsed(std::in_place_index<static_cast<std::size_t>(T)>, std::move(record));
}

// The counterpart of as() for tools without arguments: the alternative is default-made and the
// index alone carries the meaning. Comparing two variants looks at the index first, so
// none<vault_list>() and none<view_list>() are unequal even if their payloads are alike.
template <ToolName T>
Parsed none() {
  return Parsed(std::in_place_index<static_cast<std::size_t>(T)>);
}

// One row of the argument table: the JSON text as sent for a tool and the record it must give. The
// name goes into the failure trace, so it should stay unique enough to find the row.
struct ArgCase {
  const char* name;
  ToolName tool;
  const char* arguments;
  std::optional<Parsed> expected;  // none: malformed
};

using S = tools::NoteSearchRequest;
using A = tools::AttachmentListRequest;
using C = tools::CalendarReadRequest;
using F = tools::NoteSetFieldRequest;
constexpr auto kSearch = ToolName::note_search;
constexpr auto kList = ToolName::attachment_list;
constexpr auto kCal = ToolName::calendar_read;
constexpr auto kSet = ToolName::note_set_field;
// An empty optional, equal to what parse() returns for a refused call. A row that uses it fails as
// soon as any record comes back.
const std::optional<Parsed> kMalformed;

// The table holds both accepted forms. Objects match by key in any order, and arrays match by
// position: ["x",null,5] gives query "x", no folder and limit 5. In both forms null means absent
// for an optional field and malformed for a required one. An array may stop early when the rest is
// optional, but one element too many is refused. Limits are read here as sent, 0 and 2^64-1
// included, since clamping is a separate step.
TEST(McpArguments, EachToolReadsItsRecordStrictly) {
  const ArgCase cases[] = {
      // note_search: one required string, an optional string, a limit.
      {"search query only", kSearch, R"({"query":"x"})", as<kSearch>(S{"x", {}, {}})},
      {"search all fields", kSearch, R"({"limit":5,"folder":"Work","query":"x"})", as<kSearch>(S{"x", "Work", 5})},
      {"search nulls are absent", kSearch, R"({"query":"x","folder":null,"limit":null})", as<kSearch>(S{"x", {}, {}})},
      {"search strings kept untrimmed", kSearch, R"({"query":"  x "})", as<kSearch>(S{"  x ", {}, {}})},
      {"search unknown key", kSearch, R"({"query":"x","extra":1})", kMalformed},
      {"search repeated key", kSearch, R"({"query":"x","query":"y"})", kMalformed},
      {"search repeated optional", kSearch, R"({"query":"x","limit":1,"limit":1})", kMalformed},
      {"search wrong type", kSearch, R"({"query":5})", kMalformed},
      {"search required null", kSearch, R"({"query":null})", kMalformed},
      {"search missing required", kSearch, R"({})", kMalformed},
      {"search key case matters", kSearch, R"({"Query":"x"})", kMalformed},
      {"limit 0 reads", kSearch, R"({"query":"x","limit":0})", as<kSearch>(S{"x", {}, 0})},
      {"limit -0 is zero", kSearch, R"({"query":"x","limit":-0})", as<kSearch>(S{"x", {}, 0})},
      {"limit 2^64-1", kSearch, R"({"query":"x","limit":18446744073709551615})",
       as<kSearch>(S{"x", {}, UINT64_MAX})},
      {"limit -1", kSearch, R"({"query":"x","limit":-1})", kMalformed},
      {"limit 1.5", kSearch, R"({"query":"x","limit":1.5})", kMalformed},
      {"limit 2e1", kSearch, R"({"query":"x","limit":2e1})", kMalformed},
      {"limit as string", kSearch, R"({"query":"x","limit":"5"})", kMalformed},
      {"limit true", kSearch, R"({"query":"x","limit":true})", kMalformed},
      {"limit 2^64", kSearch, R"({"query":"x","limit":18446744073709551616})", kMalformed},
      {"folder as number", kSearch, R"({"query":"x","folder":1})", kMalformed},
      {"search array whole", kSearch, R"(["x","Work",5])", as<kSearch>(S{"x", "Work", 5})},
      {"search array short", kSearch, R"(["x"])", as<kSearch>(S{"x", {}, {}})},
      {"search array null middle", kSearch, R"(["x",null,5])", as<kSearch>(S{"x", {}, 5})},
      {"search array long", kSearch, R"(["x",null,5,1])", kMalformed},
      {"search array empty", kSearch, R"([])", kMalformed},
      {"search array wrong type", kSearch, R"(["x","Work","5"])", kMalformed},
      {"search null", kSearch, "null", kMalformed},
      {"search string", kSearch, R"("x")", kMalformed},

      // The single-id tools.
      {"read", ToolName::note_read, R"({"note_id":"n"})", as<ToolName::note_read>(tools::NoteReadRequest{"n", std::nullopt})},
      {"read array", ToolName::note_read, R"(["n"])", as<ToolName::note_read>(tools::NoteReadRequest{"n", std::nullopt})},
      {"read on", ToolName::note_read, R"({"note_id":"n","offset":1048576})",
       as<ToolName::note_read>(tools::NoteReadRequest{"n", 1048576})},
      {"read array long", ToolName::note_read, R"(["n",1,"m"])", kMalformed},
      {"read offset as text", ToolName::note_read, R"({"note_id":"n","offset":"5"})", kMalformed},
      {"read offset negative", ToolName::note_read, R"({"note_id":"n","offset":-1})", kMalformed},
      {"read missing", ToolName::note_read, R"({})", kMalformed},
      {"read unknown key", ToolName::note_read, R"({"noteId":"n"})", kMalformed},
      {"read id as number", ToolName::note_read, R"({"note_id":7})", kMalformed},
      {"attachment read", ToolName::attachment_read, R"({"attachment_id":"ab"})",
       as<ToolName::attachment_read>(tools::AttachmentReadRequest{"ab"})},
      {"attachment read null", ToolName::attachment_read, R"({"attachment_id":null})", kMalformed},

      // The write tools: every field required but the expected value.
      {"create", ToolName::note_create, R"({"folder":"W","title":"T","body":"B"})",
       as<ToolName::note_create>(tools::NoteCreateRequest{"W", "T", "B"})},
      {"create array", ToolName::note_create, R"(["W","T","B"])",
       as<ToolName::note_create>(tools::NoteCreateRequest{"W", "T", "B"})},
      {"create array short", ToolName::note_create, R"(["W","T"])", kMalformed},
      {"create missing body", ToolName::note_create, R"({"folder":"W","title":"T"})", kMalformed},
      {"create body null", ToolName::note_create, R"({"folder":"W","title":"T","body":null})", kMalformed},
      {"append", ToolName::note_append, R"({"note_id":"n","markdown":"m"})",
       as<ToolName::note_append>(tools::NoteAppendRequest{"n", "m"})},
      {"append repeated", ToolName::note_append, R"({"note_id":"n","markdown":"m","markdown":"m"})", kMalformed},
      {"set field", kSet, R"({"note_id":"n","view_id":"v","field":"f","value":"x"})",
       as<kSet>(F{"n", "v", "f", "x", {}})},
      {"set field expected", kSet, R"({"note_id":"n","view_id":"v","field":"f","value":"x","expected_value":"o"})",
       as<kSet>(F{"n", "v", "f", "x", "o"})},
      {"set field expected null", kSet, R"({"note_id":"n","view_id":"v","field":"f","value":"x","expected_value":null})",
       as<kSet>(F{"n", "v", "f", "x", {}})},
      {"set field array", kSet, R"(["n","v","f","x"])", as<kSet>(F{"n", "v", "f", "x", {}})},
      {"set field array long", kSet, R"(["n","v","f","x","o","p"])", kMalformed},
      {"set field value number", kSet, R"({"note_id":"n","view_id":"v","field":"f","value":1})", kMalformed},
      {"edit", ToolName::note_edit, R"({"note_id":"n","source":"s","replacement":""})",
       as<ToolName::note_edit>(tools::NoteEditRequest{"n", "s", ""})},
      {"edit missing replacement", ToolName::note_edit, R"({"note_id":"n","source":"s"})", kMalformed},
      {"move", ToolName::note_move, R"({"note_id":"n","folder":"W"})",
       as<ToolName::note_move>(tools::NoteMoveRequest{"n", "W"})},
      {"move array", ToolName::note_move, R"(["n","W"])", as<ToolName::note_move>(tools::NoteMoveRequest{"n", "W"})},
      {"move unknown key", ToolName::note_move, R"({"note_id":"n","folder":"W","title":"T"})", kMalformed},

      // attachment_list: everything optional.
      {"list empty object", kList, R"({})", as<kList>(A{})},
      {"list empty array", kList, R"([])", as<kList>(A{})},
      {"list all", kList, R"({"folder":"W","name_contains":"scan","limit":7})", as<kList>(A{"W", "scan", 7})},
      {"list array", kList, R"([null,"scan"])", as<kList>(A{{}, "scan", {}})},
      {"list array long", kList, R"([null,null,1,2])", kMalformed},
      {"list limit string", kList, R"({"limit":"7"})", kMalformed},
      {"list limit negative", kList, R"({"limit":-1})", kMalformed},
      {"list unknown key", kList, R"({"x":1})", kMalformed},

      // calendar_read: two required dates, then limit and zone.
      {"calendar", kCal, R"({"from":"2026-01-01","to":"2026-01-31"})", as<kCal>(C{"2026-01-01", "2026-01-31", {}, {}})},
      {"calendar all", kCal, R"({"zone":"Europe/Berlin","limit":3,"to":"b","from":"a"})", as<kCal>(C{"a", "b", 3, "Europe/Berlin"})},
      {"calendar array", kCal, R"(["a","b",null,"UTC"])", as<kCal>(C{"a", "b", {}, "UTC"})},
      {"calendar array short", kCal, R"(["a"])", kMalformed},
      {"calendar missing to", kCal, R"({"from":"a"})", kMalformed},
      {"calendar limit fraction", kCal, R"({"from":"a","to":"b","limit":1.0})", kMalformed},
      {"calendar zone number", kCal, R"({"from":"a","to":"b","zone":1})", kMalformed},

      // The tools without arguments take only an empty object or array.
      {"vault_list {}", ToolName::vault_list, "{}", none<ToolName::vault_list>()},
      {"vault_list []", ToolName::vault_list, "[]", none<ToolName::vault_list>()},
      {"vault_list key", ToolName::vault_list, R"({"x":1})", kMalformed},
      {"vault_list element", ToolName::vault_list, "[1]", kMalformed},
      {"vault_list null", ToolName::vault_list, "null", kMalformed},
      {"vault_state {}", ToolName::vault_state, "{}", none<ToolName::vault_state>()},
      {"vault_state key", ToolName::vault_state, R"({"x":1})", kMalformed},
      {"view_list []", ToolName::view_list, "[]", none<ToolName::view_list>()},
      {"view_list key", ToolName::view_list, R"({"x":1})", kMalformed},
      {"view_list string", ToolName::view_list, R"("")", kMalformed},
  };
  // Each row is judged on its own with EXPECT, so one failing row does not hide the ones after it.
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.tool, c.arguments);
    // Compares whole optionals: whether there is a record, then which alternative it is, then its
    // fields. A right-looking record stored under another tool's index therefore fails too.
    EXPECT_EQ(got, c.expected);
    if (got) {
      // Checks the way back from variant index to tool name, which the later steps rely on. A
      // malformed call has no record to ask, hence the guard.
      EXPECT_EQ(tools::tool_of(*got), c.tool);
    }
  }
}

// Takes a version 4 id from Python's uuid module, so the wrong-version case rests on a real id
// made outside the code under test. If the process cannot be started or prints nothing, the result
// is empty and the caller's length check reports it.
std::string v4_from_python() {
  std::FILE* p = ::popen("python3 -c 'import uuid; print(uuid.uuid4())'", "r");
  std::string out;
  if (!p) return out;
  // An id of 36 characters and its line feed fit in one read of 64 bytes. The loop would still
  // join longer output, and the line feed is then stripped so that the length can be compared with
  // 36.
  char buf[64];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Raises ASCII letters only and does not depend on the locale. Digits, hyphens and the bytes of
// multi-byte characters stay as they are, so an id keeps its length and its hyphen positions.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Every bad input is derived from one fresh valid id by a single change, so each row should trip
// just the check it is named for. The expected texts also fix which check answers first when the
// length is wrong.
TEST(McpNoteIds, CanonicalFormOrTheCheckFailure) {
  const std::string v7 = kelo_format::NoteId::new_v7().to_string();
  const std::string v4 = v4_from_python();
  // This must stop the test. With an empty string the "v4" row would answer wrong_length instead
  // of wrong_version and point at the wrong cause.
  ASSERT_EQ(v4.size(), 36u) << "python3 uuid4";
  std::string moved = v7;
  // Index 8 is the first hyphen of the 8-4-4-4-12 layout and index 9 the digit after it. Swapping
  // them keeps 36 characters and the same set of bytes, so the length check passes and the hyphen
  // position is what fails.
  std::swap(moved[8], moved[9]);
  std::string bad_hex = v7;
  // A letter outside the hex digits and a byte that is no letter at all get different answers: 'g'
  // gives parse_failed, while '_' in the same place gives invalid_char.
  bad_hex[0] = 'g';
  std::string bad_char = v7;
  bad_char[0] = '_';

  // A row either has a canonical form or a failure text. When canonical is set, failure is not
  // looked at and stays "".
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> canonical;
    const char* failure;
  };
  // Surrounding white space is removed before the length is measured, and that covers U+3000 and
  // U+00A0 as well as ASCII. Other wrapping is not removed: braces make 38 characters and the urn
  // prefix makes 45, so both end as wrong_length.
  const Case cases[] = {
      {"v7 as is", v7, v7, ""},
      {"upper case and spaces", " \u3000" + upper(v7) + "\t\n", v7, ""},
      {"no break space trimmed", "\u00a0" + v7, v7, ""},
      {"v4", v4, std::nullopt, "wrong_version"},
      {"35 characters", v7.substr(0, 35), std::nullopt, "wrong_length"},
      {"37 characters", v7 + "0", std::nullopt, "wrong_length"},
      {"braces", "{" + v7 + "}", std::nullopt, "wrong_length"},
      {"urn", "urn:uuid:" + v7, std::nullopt, "wrong_length"},
      {"hyphen moved", moved, std::nullopt, "wrong_hyphen_position"},
      {"not hex", bad_hex, std::nullopt, "parse_failed"},
      {"other byte", bad_char, std::nullopt, "invalid_char"},
      {"empty", "", std::nullopt, "wrong_length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tools::canonical_note_id(c.input);
    if (c.canonical) {
      // The fatal form is needed because the next line dereferences the result.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.canonical);
      // The canonical text must also pass the plain id check, which is stricter about case,
      // because that check is what later code applies to it.
      EXPECT_TRUE(kelo_format::NoteId::parse(*got));
    } else {
      // Fatal for the mirrored reason: error() may be read only when there is no value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), mcp::McpToolErrorCode::invalid_note_id);
      EXPECT_EQ(got.error().text(), c.failure);
    }
  }
  // The id check itself takes no upper case: only the canonical form above
  // reaches it.
  EXPECT_EQ(mcp::McpToolError::invalid_note_id(kelo_format::NoteId::parse(upper(v7)).error()).text(),
            "invalid_char");
}

// Guards against a tool whose record carries a note id but is left out of the canonicalising step.
// A new record with a note_id field needs a row in the list below.
TEST(McpNoteIds, EveryRecordWithAnIdIsCanonicalised) {
  const std::string v7 = kelo_format::NoteId::new_v7().to_string();
  // The leading space and the upper case each make the id unequal to v7, so a record passes only
  // if both trimming and lower-casing were applied to it.
  const std::string sent = " " + upper(v7);
  const Parsed with_ids[] = {
      as<ToolName::note_read>(tools::NoteReadRequest{sent, std::nullopt}),
      as<ToolName::note_append>(tools::NoteAppendRequest{sent, "m"}),
      as<kSet>(F{sent, "v", "f", "x", {}}),
      as<ToolName::note_edit>(tools::NoteEditRequest{sent, "s", "r"}),
      as<ToolName::note_move>(tools::NoteMoveRequest{sent, "W"}),
  };
  for (const Parsed& p : with_ids) {
    SCOPED_TRACE(mcp::wire(tools::tool_of(p)));
    // The input is const and the canonical id comes back in a new record, so p still holds the id
    // as sent and can be copied again further down.
    const auto got = tools::canonicalise_note_ids(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(tools::tool_of(*got), tools::tool_of(p));
    std::visit(
        [&](const auto& r) {
          // The visitor has to compile for every alternative, including those without a note_id,
          // so the field is tested for at compile time. Reaching the other branch at run time
          // means that the tool was changed or a row does not belong in this list, and it is
          // reported instead of passing unnoticed.
          if constexpr (requires { r.note_id; }) {
            EXPECT_EQ(r.note_id, v7);
          } else {
            ADD_FAILURE() << "record without an id";
          }
        },
        *got);
    // A copy, because the rows are const. Only its id is replaced, so the refusal below can come
    // from nothing else in the record.
    Parsed broken = p;
    std::visit(
        [](auto& r) {
          // "nope" has four characters, so the refusal expected below is wrong_length.
          if constexpr (requires { r.note_id; }) r.note_id = "nope";
        },
        broken);
    const auto refused = tools::canonicalise_note_ids(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "wrong_length");
  }
  // The records without a note id pass unchanged, whatever their texts.
  const Parsed without[] = {as<kSearch>(S{" X ", "Y", 1}), none<ToolName::vault_list>(),
                            as<ToolName::note_create>(tools::NoteCreateRequest{"W", "T", "B"}),
                            as<ToolName::attachment_read>(tools::AttachmentReadRequest{"NOT AN ID"}),
                            as<kCal>(C{"a", "b", {}, {}})};
  // Compares the whole record, so an attachment id such as "NOT AN ID" must come through untouched
  // and must not be judged by the note id rules. The search text " X " keeps its spaces for the
  // same reason.
  for (const Parsed& p : without) EXPECT_EQ(tools::canonicalise_note_ids(p), p);
}

// An absent limit takes the default of its rule: 20 for search, 100 for attachments and the
// calendar. A limit that was sent is moved into the range from 1 to the maximum: 0 becomes 1, 51
// becomes 50 for search, and 501 becomes 500 for attachments. Nothing is refused here, not even
// 2^64-1.
TEST(McpLimits, ClampedToOneAndTheToolMaximum) {
  struct Case {
    std::optional<std::uint64_t> requested;
    tools::LimitRule rule;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, tools::kSearchLimit, 20}, {std::nullopt, tools::kAttachmentListLimit, 100},
      {std::nullopt, tools::kCalendarLimit, 100}, {0, tools::kSearchLimit, 1},
      {1, tools::kSearchLimit, 1},             {50, tools::kSearchLimit, 50},
      {51, tools::kSearchLimit, 50},           {80, tools::kSearchLimit, 50},
      {500, tools::kCalendarLimit, 500},       {501, tools::kAttachmentListLimit, 500},
      {UINT64_MAX, tools::kCalendarLimit, 500},
  };
  for (const Case& c : cases) {
    // The number in the message only marks a row whose limit was absent. It plays no part in the
    // comparison.
    EXPECT_EQ(tools::clamped_limit(c.requested, c.rule), c.expected) << c.requested.value_or(999999);
  }
}

// Two cuts follow each other. The first keeps the leading rows up to the limit and notes how many
// there were; the second shortens that page to the budget. The total must survive both cuts, and
// the truncated flag must stay set once either has dropped a row.
TEST(McpPages, CutByTheRowLimitThenByTheBudget) {
  std::vector<int> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  using P = tools::Page<int>;

  // Distinct numbers show that the leading rows are kept and in order, which the equal-valued rows
  // of the table below cannot show.
  const P three = P::bounded(ten, 3);
  EXPECT_EQ(three.items, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(three.total_count, 10u);
  EXPECT_TRUE(three.truncated);
  // The budget leaves two of the three rows, yet the total stays 10: it counts the rows before the
  // first cut, not those of the page handed in.
  const P two = P::within_budget(three, 2);
  EXPECT_EQ(two.items, (std::vector<int>{0, 1}));
  EXPECT_EQ(two.total_count, 10u);
  EXPECT_TRUE(two.truncated);

  struct Case {
    const char* name;
    std::size_t rows;
    std::uint64_t limit;
    std::uint32_t budget;
    std::size_t items;
    bool truncated;
  };
  // The edges lie where a count equals its bound: 10 rows at limit 10 are not truncated, 11 are.
  // With 11 rows and a budget of 300 the second cut drops nothing and must still pass on the flag
  // set by the first. A budget of zero gives an empty page that is marked as truncated, unlike the
  // empty page of an empty source.
  const Case cases[] = {
      {"exactly the limit", 10, 10, 300, 10, false}, {"one past the limit", 11, 10, 300, 10, true},
      {"empty", 0, 5, 300, 0, false},                {"budget larger than items", 4, 10, 5, 4, false},
      {"budget equal to items", 4, 10, 4, 4, false}, {"budget zero", 4, 10, 0, 0, true},
      {"budget cuts", 4, 10, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> rows(c.rows, 7);
    const P cut = P::within_budget(P::bounded(rows, c.limit), c.budget);
    EXPECT_EQ(cut.items.size(), c.items);
    EXPECT_EQ(cut.truncated, c.truncated);
    // Holds in every row, whatever was cut: four rows with budget 0 still report a total of 4.
    EXPECT_EQ(cut.total_count, c.rows);
  }
}

// The golden texts are compared byte for byte, so they fix key names, key order and the presence
// of null keys. A field without a value is written as null and never left out, so a reader finds
// the same keys in every record of a kind.
TEST(McpRecords, EveryKeyWrittenSortedWithNulls) {
  struct Case {
    const char* name;
    json value;
    const char* golden;
  };
  // write_folder_count is left at its default, and the golden text expects 0 for it together with
  // readOnly true. The read-only mark thus follows from the count and has no field set here.
  tools::VaultState state;
  state.folder_count = 3;
  state.note_count = 12;
  state.excluded_folder_count = 1;
  state.stale_exclusion_count = 2;
  state.disabled_verbs = {"note_edit", "note_move"};
  state.app_version = "1.4.0";
  // Differs from the first state in two fields only. Two write folders turn readOnly to false, and
  // the cleared verb list must be written as [] and not as null.
  tools::VaultState writable = state;
  writable.write_folder_count = 2;
  writable.disabled_verbs.clear();

  // Only four fields are set. The rest show how an untouched row is written: null for the missing
  // texts, false for conflicts and repeatUnrecognized.
  kelo_core::plugins::vault_indices::calendar::CalendarRow cal;
  cal.note_id = "n1";
  cal.start = "2026-03-01";
  cal.all_day = true;
  cal.skip = {"2026-03-08"};

  // The root folder is written in two ways. Search rows and folder counts turn the empty key into
  // null, while the results of create and move keep it as "". The byte numbers of the note rows
  // fit their texts: the whole note has 4 + 9 + 4 + 4 = 21 bytes and no next offset, and the part
  // starts at 15, has 4 bytes and continues at 19.
  const Case cases[] = {
      {"search row at the root, untitled", tools::to_value(tools::SearchRow{"n1", {}, {}, "", "the excerpt"}),
       R"({"excerpt":"the excerpt","folder":null,"folderKey":null,"noteId":"n1","title":null})"},
      {"search row in a folder", tools::to_value(tools::SearchRow{"n2", "Plan", "Work/Plans", "work/plans/", "e"}),
       R"({"excerpt":"e","folder":"Work/Plans","folderKey":"work/plans/","noteId":"n2","title":"Plan"})"},
      {"file row without name or folder", tools::to_value(tools::FileRow{"ab12", {}, {}}),
       R"({"attachmentId":"ab12","filename":null,"folder":null})"},
      {"file row", tools::to_value(tools::FileRow{"ab12", "scan.png", "Scans"}),
       R"({"attachmentId":"ab12","filename":"scan.png","folder":"Scans"})"},
      {"view row", tools::to_value(tools::ViewRow{"v1", "Tasks", "board", true, {"status", "due"}}),
       R"({"approved":true,"name":"Tasks","viewId":"v1","viewType":"board","writeFields":["status","due"]})"},
      {"view row without fields", tools::to_value(tools::ViewRow{"v2", "All", "table", false, {}}),
       R"({"approved":false,"name":"All","viewId":"v2","viewType":"table","writeFields":[]})"},
      {"read note", tools::to_value(tools::ReadNote{"n1", "---\ntitle: T\n---\nbody", 0, 21, std::nullopt}),
       R"({"body":"---\ntitle: T\n---\nbody","nextOffset":null,"noteId":"n1","offset":0,"totalBytes":21})"},
      {"read note part", tools::to_value(tools::ReadNote{"n1", "body", 15, 40, 19}),
       R"({"body":"body","nextOffset":19,"noteId":"n1","offset":15,"totalBytes":40})"},
      {"folder counts, root first",
       tools::to_value(std::vector<tools::FolderCount>{{"", 4}, {"work/", 2}}),
       R"([{"count":4,"folder":null},{"count":2,"folder":"work/"}])"},
      {"no folders", tools::to_value(std::vector<tools::FolderCount>{}), "[]"},
      {"read-only vault state", tools::to_value(state),
       R"({"appVersion":"1.4.0","disabledVerbs":["note_edit","note_move"],"excludedFolderCount":1,)"
       R"("externalAccess":true,"folderCount":3,"noteCount":12,"readOnly":true,"staleExclusionCount":2,)"
       R"("unlocked":true,"writeFolderCount":0})"},
      {"writable vault state", tools::to_value(writable),
       R"({"appVersion":"1.4.0","disabledVerbs":[],"excludedFolderCount":1,)"
       R"("externalAccess":true,"folderCount":3,"noteCount":12,"readOnly":false,"staleExclusionCount":2,)"
       R"("unlocked":true,"writeFolderCount":2})"},
      {"created", tools::to_value(tools::CreatedNote{"n1", ""}), R"({"folder":"","noteId":"n1"})"},
      {"appended", tools::to_value(tools::AppendedNote{"n1", "work/", 12}),
       R"({"appendedBytes":12,"folder":"work/","noteId":"n1"})"},
      {"field set", tools::to_value(tools::SetFieldNote{"n1", "status", "work/"}),
       R"({"field":"status","folder":"work/","noteId":"n1"})"},
      {"edited", tools::to_value(tools::EditedNote{"n1", "work/", 0}),
       R"({"addedBytes":0,"folder":"work/","noteId":"n1"})"},
      {"moved", tools::to_value(tools::MovedNote{"n1", "", "archive/"}),
       R"({"from":"","noteId":"n1","to":"archive/"})"},
      {"attachment text", tools::to_value(std::optional<std::string>("OCR text")), R"("OCR text")"},
      {"attachment without text", tools::to_value(std::optional<std::string>()), "null"},
      {"search page", tools::to_value(tools::Page<tools::SearchRow>{{{"n1", "T", {}, "", "e"}}, 10, true}),
       R"({"items":[{"excerpt":"e","folder":null,"folderKey":null,"noteId":"n1","title":"T"}],)"
       R"("totalCount":10,"truncated":true})"},
      {"empty file page", tools::to_value(tools::Page<tools::FileRow>{}),
       R"({"items":[],"totalCount":0,"truncated":false})"},
      {"calendar page, keys sorted", tools::to_value(tools::Page<tools::CalendarRow>{{cal}, 1, false}),
       R"({"items":[{"allDay":true,"calendar":null,"conflicts":false,"end":null,"endUtc":null,"folder":null,)"
       R"("noteId":"n1","occurrenceDate":null,"occurrenceOf":null,"remind":null,"repeat":null,)"
       R"("repeatUnrecognized":false,"skip":["2026-03-08"],"start":"2026-03-01","startUtc":null,)"
       R"("timezone":null,"title":null,"uid":null}],"totalCount":1,"truncated":false})"},
  };
  // Comparing the dumped text, not the JSON values, is what makes key order count, since two
  // objects with the same members are equal as values.
  for (const Case& c : cases) EXPECT_EQ(c.value.dump(), c.golden) << c.name;
}

// Python's pretty text of each value.
std::vector<std::string> python_pretty(const std::vector<json>& values) {
  // The directory must outlive the child process, which reads the file from it. It lives until the
  // function returns, after pclose has waited for Python.
  testkit::TempDir dir;
  const auto file = dir / "values.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it. A named stream could still hold the text in its buffer at that
  // point. Non-ASCII text is written as plain UTF-8, not as escapes.
  std::ofstream(file) << json(values).dump(-1, ' ', false);
  const std::string cmd =
      "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/mcp_pretty_text.py' '" + file.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Parsing without exceptions turns bad or empty output into a discarded value, which is no
  // array. A missing Python, a failed script and garbled output thus all end as an empty list, and
  // the caller sees that by its size.
  const json texts = json::parse(out, nullptr, false);
  if (!texts.is_array()) return {};
  return texts.get<std::vector<std::string>>();
}

// Each value goes through the general path for tools and is checked on two sides: the text must
// equal Python's output byte for byte, and the structured part must be an object whatever the
// value was.
TEST(McpCallResult, ShapeAndTextAsPythonWritesIt) {
  // The values aim at places where two JSON writers can differ: empty containers at the top and
  // nested, control characters and DEL, characters beyond the basic plane, and the largest
  // unsigned integer. The object with é, e, z and E tests sorting: by bytes the order is E, e, z,
  // é.
  const std::vector<json> values = {
      json::array(),
      json::object(),
      json{{"b", 1}, {"a", json::array({true, nullptr, "x"})}, {"c", json{{"z", json::object()}, {"y", json::array()}}}},
      json::array({json{{"noteId", "n1"}, {"title", nullptr}}, json{{"noteId", "n2"}, {"title", "Zürich – 東京 🙂"}}}),
      json{{"ctl", "a\u001fb\u007fc\td\n\"q\"\\"}, {"max", UINT64_MAX}},
      json{{"\u00e9", 1}, {"e", 2}, {"z", 3}, {"E", 4}},
      json("a scalar"),
      json(42),
      json(nullptr),
  };
  const std::vector<std::string> pretty = python_pretty(values);
  // Must be fatal, because the loop reads pretty[i] for every value and an empty answer would be
  // read out of bounds.
  ASSERT_EQ(pretty.size(), values.size()) << "python3 did not answer";
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].dump());
    const json result = tools::call_tool_result(ToolName::vault_list, values[i]);
    // Pins the number of keys, so an extra key in the result is noticed although the checks below
    // read keys by name.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.at("isError"), false);
    const json& content = result.at("content");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].size(), 2u);
    EXPECT_EQ(content[0].at("type"), "text");
    EXPECT_EQ(content[0].at("text").get<std::string>(), pretty[i]);
    const json& structured = result.at("structuredContent");
    // An array is wrapped under "items", an object goes as it is, and a scalar or null is wrapped
    // under "text". The extra parentheses in these checks keep the commas inside the braces from
    // splitting the macro arguments.
    if (values[i].is_array()) {
      EXPECT_EQ(structured, (json{{"items", values[i]}}));
    } else if (values[i].is_object()) {
      EXPECT_EQ(structured, values[i]);
    } else {
      EXPECT_EQ(structured, (json{{"text", values[i]}}));
    }
  }
  // The keys of the result itself, in order.
  EXPECT_EQ(tools::call_tool_result(ToolName::view_list, json::array()).dump(),
            R"({"content":[{"text":"[]","type":"text"}],"isError":false,"structuredContent":{"items":[]}})");
}

// The two read tools leave the general path: their text part is the content itself, with real line
// breaks and quotes, not a JSON rendering of the record.
TEST(McpCallResult, ReadToolsCarryTheirTextItself) {
  // The total of 22 matches the text: 7 bytes of heading, 2 line feeds and 13 bytes for the quoted
  // line.
  const json note = tools::to_value(tools::ReadNote{"n1", "# Title\n\nbody \"quoted\"", 0, 22, std::nullopt});
  const json read = tools::call_tool_result(ToolName::note_read, note);
  EXPECT_EQ(read["content"][0]["text"], "# Title\n\nbody \"quoted\"");
  // The text goes once: the structured part says only which bytes it is.
  EXPECT_EQ(read["structuredContent"], (json{{"nextOffset", nullptr}, {"noteId", "n1"}, {"offset", 0}, {"totalBytes", 22}}));
  const std::string line = read.dump();
  // First and last match at the same place means one occurrence. The pattern holds a backslash
  // before the quote because it is looked up in the dumped line, where quotes are escaped. If
  // nothing matched, both sides would be equal as well, so the check of the text above is what
  // proves that the body is there.
  EXPECT_EQ(line.find("body \\\"quoted"), line.rfind("body \\\"quoted")) << line;
  // A body that is not a string gives an empty text and no exception.
  EXPECT_EQ(tools::call_tool_result(ToolName::note_read, json{{"body", 5}})["content"][0]["text"], "");

  const json text = tools::call_tool_result(ToolName::attachment_read, json("scanned words"));
  EXPECT_EQ(text["content"][0]["text"], "scanned words");
  EXPECT_EQ(text["structuredContent"], (json{{"text", "scanned words"}}));
  const json none = tools::call_tool_result(ToolName::attachment_read, json(nullptr));
  // The text part cannot tell a missing text from an empty one, as both are "". The structured
  // part can: it carries null here.
  EXPECT_EQ(none["content"][0]["text"], "");
  EXPECT_EQ(none["structuredContent"], (json{{"text", nullptr}}));

  // Text that cannot be written leaves the text empty; the structured part
  // still goes.
  const json bad = tools::call_tool_result(ToolName::vault_list, json::array({std::string("\xff")}));
  // The byte 0xff is not valid UTF-8, and the JSON library throws when it dumps such a string with
  // its default settings. The call result must absorb that and still be built.
  EXPECT_EQ(bad["content"][0]["text"], "");
  // Compares the stored strings without dumping them, which would throw here for the same reason.
  EXPECT_EQ(bad["structuredContent"]["items"][0], std::string("\xff"));
}

// The summary is built in steps whose order shows in the table: each control character becomes one
// space, the ends are trimmed, and a line still longer than 240 bytes is cut and gets an ellipsis.
TEST(McpSummary, OneLineOfAtMost240Bytes) {
  const std::string a240(240, 'a');
  const std::string euro = "\u20ac";  // 3 bytes
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The cut never splits a character: 239 letters and a 3-byte euro sign make 242 bytes, so the
  // sign is dropped whole, while after 237 letters it ends exactly at 240 and stays. Spaces left
  // at the cut go too: 200 letters and 60 spaces give 200 letters and the ellipsis. Literals such
  // as "\x01" "b" are split because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"tab and line feed", "one\ttwo\nthree", "one two three"},
      {"runs of controls are not merged", "a\r\n\x01" "b", "a   b"},
      {"C1 control and DEL", "a\u0085b\x7f" "c", "a b c"},
      {"ends trimmed", "\n  x  \t", "x"},
      {"white space only", " \n\t\u3000 ", ""},
      {"line breaks only", "\n\n\r\n", ""},
      {"240 bytes kept whole", a240, a240},
      {"241 ASCII bytes", a240 + "b", a240 + "\u2026"},
      {"character straddling the limit", std::string(239, 'a') + euro, std::string(239, 'a') + "\u2026"},
      {"character ending at the limit", std::string(237, 'a') + euro + "b", std::string(237, 'a') + euro + "\u2026"},
      {"space before the cut trimmed", std::string(200, 'a') + std::string(60, ' ') + "b", std::string(200, 'a') + "\u2026"},
      {"non-ASCII kept", "Zürich – 東京", "Zürich – 東京"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = tools::one_line_summary(c.input);
    EXPECT_EQ(got, c.expected);
    // The ellipsis is added on top of the limit and takes 3 bytes in UTF-8, so 241 ASCII bytes
    // give a line of 240 + 3 = 243 bytes.
    EXPECT_LE(got.size(), tools::kSummaryBytes + 3);
  }
}

// Rows come out in the order of the verbs given, and vault_state gets none in either view.
TEST(McpToolSwitches, RowsPerVerbWithoutVaultState) {
  using Row = tools::McpToolSwitchView;
  // The list mixes known tools with a name that is no tool and one that differs from a tool name
  // only in case. Both must be handled alike, since names are matched exactly.
  const std::vector<std::string> verbs = {"note_move", "vault_state", "note_search", "note_edit", "web_fetch",
                                          "Note_Read"};
  // Being on the disabled list changes the first flag alone: note_edit keeps its other two.
  // web_fetch has all three false whether listed or not, as the next view shows, and listing
  // vault_state does not bring its row back.
  EXPECT_EQ(tools::connection_switch_rows(verbs, {"note_edit", "web_fetch", "vault_state"}),
            (std::vector<Row>{{"note_move", true, true, true},
                              {"note_search", true, true, false},
                              {"note_edit", false, true, true},
                              {"web_fetch", false, false, false},
                              {"Note_Read", false, false, false}}));
  // This view takes no disabled list, so note_edit has its first flag true here. The other rows
  // are the same as above.
  EXPECT_EQ(tools::external_access_switch_rows(verbs),
            (std::vector<Row>{{"note_move", true, true, true},
                              {"note_search", true, true, false},
                              {"note_edit", true, true, true},
                              {"web_fetch", false, false, false},
                              {"Note_Read", false, false, false}}));
  // The reported list is sorted, names a repeated verb once and leaves out vault_state. An unknown
  // verb such as "zz" is kept, unlike in a view that would mark it with false flags.
  EXPECT_EQ(tools::reported_disabled_verbs({"note_move", "vault_state", "attachment_read", "note_move", "zz"}),
            (std::vector<std::string>{"attachment_read", "note_move", "zz"}));
}

}  // namespace

}  // namespace mcp_tools_test
