// The refusals an assistant reads: every code at its number with its
// sentences byte for byte (from the committed table, so no sentence is typed
// twice), the values that select among a code's sentences, and the tool
// names in wire order.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/mcp.hpp"
#include "kelo_format/note_id.hpp"
#include "plugins/vault_indices/calendar_event.hpp"
#include "testkit/settings_places.hpp"

namespace mcp_refusals_test {

namespace {

using kelo_core::plugins::mcp::McpToolError;
using kelo_core::plugins::mcp::McpToolErrorCode;
using kelo_core::plugins::mcp::McpToolErrorValue;
using kelo_core::plugins::mcp::ToolName;
namespace mcp = kelo_core::plugins::mcp;

// One row of the table. A code with several sentences has several rows, which share number and
// code and differ in value. For some codes the value picks the sentence, for others it is only a
// sample of what the refusal carries.
struct Refusal {
  unsigned number = 0;
  std::string code;
  std::string value;  // "-" when the code carries nothing
  std::string sentence;
};

// Reads the rows in file order. A file that cannot be opened yields an empty vector instead of an
// error, so the row count asserted in the first test is what notices it.
std::vector<Refusal> load_refusals() {
  std::ifstream in(std::string(KELO_TEST_DATA_DIR) + "/mcp_refusals.tsv");
  std::vector<Refusal> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Refusal r;
    std::string number;
    std::getline(fields, number, '\t');
    std::getline(fields, r.code, '\t');
    std::getline(fields, r.value, '\t');
    // No delimiter here: the sentence is the rest of the line, so a tab inside it would be kept.
    std::getline(fields, r.sentence);
    // stoul throws on a field that does not start with a number, so a malformed row stops the test
    // instead of passing as code 0.
    r.number = static_cast<unsigned>(std::stoul(number));
    out.push_back(std::move(r));
  }
  return out;
}

const std::vector<Refusal>& refusals() {
  // Loaded on the first call and kept for the whole run, so the references handed out stay valid.
  static const std::vector<Refusal> table = load_refusals();
  return table;
}

// The sentence of the table row for this code and selecting value.
std::string sentence(std::string_view code, std::string_view value) {
  for (const Refusal& r : refusals()) {
    if (r.code == code && r.value == value) return r.sentence;
  }
  // A missing row is a non-fatal failure: the test goes on with an empty sentence and can report
  // further missing rows.
  ADD_FAILURE() << "no row " << code << " / " << value;
  return {};
}

// Builds an error through the factory that fits the code's value kind. For a Number code the value
// must parse as digits, because stoull throws otherwise. Any Number code other than
// budget_exhausted is built as calendar_window_too_wide, so a third such code needs its own branch
// here.
McpToolError make(McpToolErrorCode code, const std::string& value) {
  switch (mcp::value_kind(code)) {
    case McpToolErrorValue::None: return McpToolError::plain(code);
    case McpToolErrorValue::Text: return McpToolError::with_text(code, value);
    case McpToolErrorValue::Number: break;
  }
  const std::uint64_t n = std::stoull(value);
  return code == McpToolErrorCode::budget_exhausted ? McpToolError::budget_exhausted(n)
                                                    : McpToolError::calendar_window_too_wide(n);
}

TEST(McpRefusals, EveryCodeAtItsNumberWithItsSentences) {
  ASSERT_EQ(refusals().size(), 54u) << "the table file did not load whole";
  std::map<unsigned, std::string> codes;
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.code + " / " + r.value);
    // Checked before the cast, and fatal, so that no number outside the enum's range is turned
    // into a code.
    ASSERT_LT(r.number, mcp::kToolErrorCodeCount);
    const auto code = static_cast<McpToolErrorCode>(r.number);
    EXPECT_EQ(mcp::reason(code), r.code);
    // The dash in the table and the kind None must agree in both directions: a code that carries
    // something needs a sample value, and one that carries nothing must not have one.
    EXPECT_EQ((r.value == "-"), (mcp::value_kind(code) == McpToolErrorValue::None));
    const McpToolError e = make(code, r.value == "-" ? std::string() : r.value);
    EXPECT_EQ(e.reason(), r.code);
    EXPECT_EQ(e.message(), r.sentence);
    // Rows that repeat a number leave the first entry in place, so the map ends up with one entry
    // per code however many sentences the code has.
    codes.emplace(r.number, r.code);
  }
  // Every number from 0 to 35 has its row, and no number past the last.
  ASSERT_EQ(codes.size(), mcp::kToolErrorCodeCount);
  EXPECT_EQ(codes.rbegin()->first, mcp::kToolErrorCodeCount - 1);
  // These two numbers are written out here, so moving a code in the enum and in the table together
  // still fails.
  EXPECT_EQ(mcp::reason(static_cast<McpToolErrorCode>(35)), "vault_unavailable");
  EXPECT_EQ(mcp::reason(static_cast<McpToolErrorCode>(32)), "write_queued_for_review");
}

// A refusal that sends the user into the settings names a section the
// settings page has, by its title (the table of places holds those titles).
TEST(McpRefusals, PlacesTheSentencesNameAreSettingsSections) {
  namespace places = kelo::settings_places;
  const auto titles =
      testkit::settings_section_titles(std::filesystem::path(KELO_SHARED_TEST_DATA_DIR) / "../..");
  // The other direction of the check: every place constant must carry a title that the settings
  // page really has.
  for (const auto place : places::kAll) EXPECT_TRUE(titles.contains(std::string(places::section_title(place)))) << place;
  std::size_t naming = 0;
  for (const Refusal& r : refusals()) {
    // Comparing with an empty vector, and not just testing for emptiness, makes a failure print
    // the places that were not recognised.
    EXPECT_EQ(testkit::unknown_settings_places(r.sentence), std::vector<std::string>{}) << r.code;
    // kelo-mcp relays at most 240 bytes of a refusal: a longer one would
    // lose where it sends the user.
    EXPECT_LE(r.sentence.size(), 240u) << r.code;
    naming += r.sentence.find("Settings, ") != std::string::npos ? 1 : 0;
  }
  // Keeps the loop above from passing with hardly any sentence that names a place. It is a lower
  // bound, so further sentences of this kind do not break it.
  EXPECT_GE(naming, 9u);
}

TEST(McpRefusals, NoteIdDetailsComeFromTheIdCheck) {
  using kelo_format::NoteIdParseError;
  const std::pair<NoteIdParseError, const char*> cases[] = {
      {NoteIdParseError::WrongLength, "wrong_length"},
      {NoteIdParseError::InvalidChar, "invalid_char"},
      {NoteIdParseError::WrongHyphenPosition, "wrong_hyphen_position"},
      {NoteIdParseError::ParseFailed, "parse_failed"},
      {NoteIdParseError::WrongVersion, "wrong_version"},
  };
  std::set<std::string> sentences;
  for (const auto& [why, detail] : cases) {
    SCOPED_TRACE(detail);
    const McpToolError e = McpToolError::invalid_note_id(why);
    EXPECT_EQ(e.code(), McpToolErrorCode::invalid_note_id);
    EXPECT_EQ(e.text(), detail);
    EXPECT_EQ(e.message(), sentence("invalid_note_id", detail));
    sentences.insert(std::string(e.message()));
  }
  // Five different sentences for five details: two details that shared a text would shrink the set
  // and fail here.
  EXPECT_EQ(sentences.size(), 5u);
  // Only exact details select: a prefix or another case gets the general one.
  for (const char* other : {"wrong_hyphen", "WRONG_LENGTH", "wrong_length ", ""}) {
    // The table files the general sentence under wrong_hyphen, which is none of the five details
    // above. So "wrong_length " with its trailing space must give that row and not the one for
    // wrong_length.
    EXPECT_EQ(McpToolError::with_text(McpToolErrorCode::invalid_note_id, other).message(),
              sentence("invalid_note_id", "wrong_hyphen"))
        << other;
  }
}

TEST(McpRefusals, EventRefusalsComeFromTheEventValidation) {
  using kelo_core::plugins::vault_indices::calendar::EventWriteRefusal;
  std::set<std::string> sentences;
  // Walks the enum by its numeric values, from 0 up to EndTimeWithoutStartTime. A refusal added
  // after that one would not be visited until this bound moves.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(EventWriteRefusal::EndTimeWithoutStartTime); ++i) {
    const auto why = static_cast<EventWriteRefusal>(i);
    const std::string detail(kelo_core::plugins::vault_indices::calendar::to_string(why));
    SCOPED_TRACE(detail);
    const McpToolError e = McpToolError::event_write_refused(why);
    EXPECT_EQ(e.text(), detail);
    EXPECT_EQ(e.message(), sentence("event_write_refused", detail));
    sentences.insert(std::string(e.message()));
  }
  EXPECT_EQ(sentences.size(), 9u);
  EXPECT_EQ(McpToolError::with_text(McpToolErrorCode::event_write_refused, "start").message(),
            sentence("event_write_refused", "start"));
}

TEST(McpRefusals, DatesToolsAndWaitsSelectTheirSentences) {
  const auto date = [](const char* which) {
    return std::string(McpToolError::with_text(McpToolErrorCode::invalid_date, which).message());
  };
  EXPECT_EQ(date("from"), sentence("invalid_date", "from"));
  EXPECT_EQ(date("to"), sentence("invalid_date", "to"));
  EXPECT_NE(date("from"), date("to"));
  // Matching is by exact case: "To" is not "to", and falls to the sentence the table files under
  // until.
  EXPECT_EQ(date("To"), sentence("invalid_date", "until"));

  // One row stands for each group: note_edit for the tools that write, vault_state for those that
  // read.
  const std::string change = sentence("verb_disabled", "note_edit");
  const std::string reading = sentence("verb_disabled", "vault_state");
  for (const ToolName tool : mcp::kToolsInWireOrder) {
    const std::string name(mcp::wire(tool));
    EXPECT_EQ(McpToolError::with_text(McpToolErrorCode::verb_disabled, name).message(),
              mcp::is_write_tool(tool) ? change : reading)
        << name;
  }
  // A name that is no tool gets the reading sentence, even "Note_Edit", which differs from a write
  // tool only in case.
  for (const char* other : {"Note_Edit", "note_edit ", "no_such_tool", ""}) {
    EXPECT_EQ(McpToolError::with_text(McpToolErrorCode::verb_disabled, other).message(), reading) << other;
  }

  const std::string long_wait = sentence("budget_exhausted", "120");
  const std::string short_wait = sentence("budget_exhausted", "119");
  EXPECT_NE(long_wait, short_wait);
  // The sentence changes between 119 and 120 seconds. The ends of the range, 0 and UINT64_MAX,
  // must stay on their own side, so choosing the sentence may not overflow.
  const std::pair<std::uint64_t, const std::string*> waits[] = {
      {0, &short_wait}, {1, &short_wait}, {119, &short_wait}, {120, &long_wait}, {900, &long_wait},
      {UINT64_MAX, &long_wait}};
  for (const auto& [seconds, expected] : waits) {
    const McpToolError e = McpToolError::budget_exhausted(seconds);
    EXPECT_EQ(e.number(), seconds);
    EXPECT_EQ(e.message(), *expected) << seconds;
  }
}

TEST(McpRefusals, TheCarriedValueNeverEntersTheSentence) {
  // The codes whose value only names what the refusal is about: the same
  // sentence whatever the value, and the value nowhere in it.
  const std::set<std::string> selecting = {"invalid_note_id", "invalid_date", "event_write_refused", "verb_disabled",
                                           "budget_exhausted"};
  for (const Refusal& r : refusals()) {
    if (r.value == "-" || selecting.contains(r.code)) continue;
    SCOPED_TRACE(r.code + " / " + r.value);
    const auto code = static_cast<McpToolErrorCode>(r.number);
    EXPECT_EQ(r.sentence.find(r.value), std::string::npos);
    // The replacement has to suit the kind: make() parses "7" for a Number code, while a Text code
    // gets something shaped like a folder path.
    const std::string other = mcp::value_kind(code) == McpToolErrorValue::Number ? "7" : "Private/Diary";
    EXPECT_EQ(make(code, other).message(), r.sentence);
  }
  // The numbers a refusal carries would be the first to slip in: their
  // sentences hold no digit at all.
  for (const Refusal& r : refusals()) {
    if (r.code != "budget_exhausted" && r.code != "calendar_window_too_wide") continue;
    // The cast is needed because isdigit is undefined for negative values, and a UTF-8 byte above
    // 0x7F is negative where char is signed.
    for (const char c : r.sentence) EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(c))) << r.sentence;
  }
}

TEST(McpToolNames, WireOrderNamesAndKinds) {
  const char* const expected[] = {"note_search",    "note_read", "vault_list",      "vault_state",     "note_create",
                                  "note_append",    "note_set_field", "note_edit", "note_move",
                                  "attachment_list", "attachment_read", "calendar_read", "view_list"};
  // Fatal, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(mcp::kToolsInWireOrder.size(), std::size(expected));
  for (std::size_t i = 0; i < mcp::kToolCount; ++i) {
    const ToolName tool = mcp::kToolsInWireOrder[i];
    // The enum value is also the tool's position in the wire order, so reordering one without the
    // other fails here.
    EXPECT_EQ(static_cast<std::size_t>(tool), i);
    EXPECT_EQ(mcp::wire(tool), expected[i]);
    EXPECT_EQ(mcp::from_wire(expected[i]), tool);
    // The write tools form one block, from note_create at 4 to note_move at 8.
    EXPECT_EQ(mcp::is_write_tool(tool), i >= 4 && i <= 8) << expected[i];
    EXPECT_EQ(mcp::is_switchable(expected[i]), tool != ToolName::vault_state);
  }
  // The settings' and the server's catalogues list note_move before
  // note_edit; the wire order keeps note_edit first.
  EXPECT_LT(static_cast<int>(ToolName::note_edit), static_cast<int>(ToolName::note_move));
  for (const char* not_a_tool : {"Note_Search", "NOTE_READ", " note_read", "note_read ", "note-read", "", "note"}) {
    EXPECT_FALSE(mcp::from_wire(not_a_tool)) << not_a_tool;
    // is_switchable rules out only vault_state and does not check that the tool exists. Its true
    // answer says nothing about whether a name is valid; from_wire decides that.
    EXPECT_TRUE(mcp::is_switchable(not_a_tool)) << not_a_tool;
  }
  const std::set<ToolName> budgeted = {ToolName::note_search, ToolName::note_read, ToolName::attachment_read,
                                       ToolName::calendar_read};
  for (const ToolName tool : mcp::kToolsInWireOrder) {
    EXPECT_EQ(mcp::is_budgeted(tool), budgeted.contains(tool)) << mcp::wire(tool);
  }
}

}  // namespace

}  // namespace mcp_refusals_test
