// How a model's reply is cut into candidate objects and read as actions:
// the line-start brace scan with its string and escape tracking, the strict
// reading of one object, and the counts of the per-reply log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo_core/plugins/agent/protocol.hpp"

namespace agent_protocol_test {

namespace {

using namespace kelo_core::plugins::agent;

// Runs the whole reading path, from reply text to typed actions, and keeps just the verb of each
// one, so a test can compare order without building action values.
std::vector<std::string> verbs(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto& a : parse_actions(reply)) out.emplace_back(verb(a));
  return out;
}

// Copies each candidate into its own string, so the rows below compare by content. The text is the
// raw cut, before anything has tried to read it as JSON.
std::vector<std::string> slices(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto s : scan_objects(reply)) out.emplace_back(s);
  return out;
}

using V = std::vector<std::string>;

// A candidate opens at a brace with nothing but blanks before it on its line, and closes when the
// brace depth is back to zero outside a string. After a close, another may follow on the same line
// if only blanks lie between; a comma ends that chance until the next line.
TEST(AgentProtocol, ScanFindsObjectsOnlyAtLineStart) {
  struct Row {
    std::string name;
    std::string reply;
    V want;
  };
  // In the escaped backslash row the string holds a and two backslashes. They pair up as one
  // escape, so the next quote closes the string and the brace after it ends the object. Looking
  // only one character back would take that quote as escaped and run on into the second object. In
  // the single quotes row the first closing brace ends the cut, since only double quotes shield
  // braces. In the last row {"b": raises the depth to 1, and each later object goes to 2 and back
  // to 1, so nothing after it is ever cut out.
  const Row rows[] = {
      {"empty", "", {}},
      {"two lines", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"indented", "  \t{\"a\":1}", {"{\"a\":1}"}},
      {"no-break space before", "\xC2\xA0{\"a\":1}", {"{\"a\":1}"}},
      {"mid-line after a word", "Here: {\"a\":1}\n{\"b\":2}", {"{\"b\":2}"}},
      {"two on one line, spaces", "{\"a\":1}  {\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
      {"two on one line, comma", "{\"a\":1}, {\"b\":2}", {"{\"a\":1}"}},
      {"pretty printed", "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n", {"{\n  \"a\": {\n    \"b\": 1\n  }\n}"}},
      {"braces inside a string", "{\"r\":\"}{ }}\"}", {"{\"r\":\"}{ }}\"}"}},
      {"escaped quote", "{\"r\":\"a\\\"}\"}", {"{\"r\":\"a\\\"}\"}"}},
      {"escaped backslash before the closing quote", "{\"r\":\"a\\\\\"}\n{\"b\":2}", {"{\"r\":\"a\\\\\"}", "{\"b\":2}"}},
      {"single quotes are plain", "{'a':'}'}", {"{'a':'}"}},
      {"fenced", "```json\n{\"a\":1}\n```\n", {"{\"a\":1}"}},
      {"an array is no candidate", "[{\"a\":1}]", {}},
      {"an open object hides the rest", "{\"a\":1}\n{\"b\":\n{\"c\":3}\n{\"d\":4}\n{\"e\":5}\n", {"{\"a\":1}"}},
  };
  for (const auto& r : rows) EXPECT_EQ(slices(r.reply), r.want) << r.name;
}

TEST(AgentProtocol, EachVerbReadsWithItsFieldsAndFailsWithoutOne) {
  struct Row {
    std::string object;   // complete
    std::string missing;  // the same verb without one required field; empty when it has none
  };
  // Row order matters: row i must hold the verb whose action is alternative i of the variant,
  // because the loop below compares index() with i.
  const Row rows[] = {
      {R"({"action":"list_scope"})", ""},
      {R"({"action":"read_note","note_id":"n"})", R"({"action":"read_note"})"},
      {R"({"action":"search_scope","query":"q"})", R"({"action":"search_scope"})"},
      {R"({"action":"search_vault","query":"q"})", R"({"action":"search_vault"})"},
      {R"({"action":"calendar_range","from":"2026-11-01","to":"2026-11-30","zone":"Europe/Berlin"})",
       R"({"action":"calendar_range","from":"2026-11-01"})"},
      {R"({"action":"propose_edit","note_id":"n","anchor":"a","replacement":"r"})",
       R"({"action":"propose_edit","note_id":"n","anchor":"a"})"},
      {R"({"action":"append_to_note","note_id":"n","text":"t"})", R"({"action":"append_to_note","note_id":"n"})"},
      {R"({"action":"move_note","note_id":"n","folder":"f"})", R"({"action":"move_note","folder":"f"})"},
      {R"({"action":"set_setting","intent_id":"i","value":"v","folder":"f"})", R"({"action":"set_setting","value":"v"})"},
      {R"({"action":"clear_setting","intent_id":"i"})", R"({"action":"clear_setting"})"},
      {R"({"action":"propose_note","title":"t","body":"b","folder":"f"})", R"({"action":"propose_note","title":"t"})"},
      {R"({"action":"remember","entry_id":"e","text":"t"})", R"({"action":"remember","entry_id":"e"})"},
      {R"({"action":"request_scope","folder":"f","reason":"r"})", R"({"action":"request_scope","folder":"f"})"},
      {R"({"action":"finish","summary":"s"})", R"({"action":"finish"})"},
  };
  // Ties the table to the verb list, so a verb added without a row here fails at once instead of
  // going untested.
  ASSERT_EQ(std::size(rows), std::size(kActionVerbs));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto a = read_action(rows[i].object);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(a) << rows[i].object;
    EXPECT_EQ(a->index(), i) << rows[i].object;
    if (!rows[i].missing.empty()) {
      EXPECT_FALSE(read_action(rows[i].missing)) << rows[i].missing;
    }
  }
  // Joining the three fields checks that each value landed in its own member: n, a and r give
  // "nar", while a swapped anchor and replacement would give "nra". The row is picked by position,
  // and std::get throws if another verb moves into it.
  const auto edit = std::get<action::ProposeEdit>(*read_action(rows[5].object));
  EXPECT_EQ(edit.note_id + edit.anchor + edit.replacement, "nar");
  const auto range = std::get<action::CalendarRange>(*read_action(rows[4].object));
  EXPECT_EQ(range.zone, "Europe/Berlin");
}

// Repeated keys fail even when the verb has no use for them, whereas a single unknown key is
// ignored whatever its value. Null counts as absent for an optional field but fails for a required
// one. An empty string is a valid value, so any check for emptiness belongs after reading.
TEST(AgentProtocol, ReadingIsStrict) {
  struct Row {
    std::string name;
    std::string object;
    bool reads;
  };
  // Rows 10 and 13 are read again by position after the loop, so new rows are best added at the
  // end.
  const Row rows[] = {
      {"action twice", R"({"action":"finish","action":"finish","summary":"s"})", false},
      {"a field twice", R"({"action":"finish","summary":"a","summary":"b"})", false},
      {"tag in another case", R"({"action":"Finish","summary":"s"})", false},
      {"unknown verb", R"({"action":"delete_note","note_id":"n"})", false},
      {"no tag", R"({"summary":"s"})", false},
      {"tag not a string", R"({"action":1,"summary":"s"})", false},
      {"number for a string", R"({"action":"read_note","note_id":7})", false},
      {"null for a required string", R"({"action":"read_note","note_id":null})", false},
      {"all_templates as a string", R"({"action":"request_scope","all_templates":"yes","reason":"r"})", false},
      {"all_templates as \"true\"", R"({"action":"request_scope","all_templates":"true","reason":"r"})", false},
      {"all_templates as a boolean", R"({"action":"request_scope","all_templates":true,"reason":"r"})", true},
      {"an unknown extra key", R"({"action":"read_note","note_id":"n","why":{"deep":[1.5,2]}})", true},
      {"list_scope with a note id", R"({"action":"list_scope","note_id":"n"})", true},
      {"optional value null", R"({"action":"set_setting","intent_id":"i","value":null})", true},
      {"optional value a number", R"({"action":"set_setting","intent_id":"i","value":3})", false},
      {"tag last", R"({"summary":"s","action":"finish"})", true},
      {"empty strings", R"({"action":"propose_edit","note_id":"","anchor":"","replacement":""})", true},
      {"trailing comma", R"({"action":"finish","summary":"s",})", false},
      {"single-quoted", R"({'action':'finish','summary':'s'})", false},
      {"a key the verb does not read, twice", R"({"action":"finish","summary":"s","note_id":"a","note_id":"b"})",
       false},
      {"an unknown key twice", R"({"action":"list_scope","why":1,"why":{}})", false},
  };
  for (const auto& r : rows) EXPECT_EQ(read_action(r.object).has_value(), r.reads) << r.name;
  const auto scope = std::get<action::RequestScope>(*read_action(rows[10].object));
  EXPECT_TRUE(scope.all_templates);
  // A request that leaves all_templates out reads as false, the same as not asking for them.
  EXPECT_FALSE(std::get<action::RequestScope>(*read_action(R"({"action":"request_scope","reason":"r"})")).all_templates);
  EXPECT_FALSE(std::get<action::SetSetting>(*read_action(rows[13].object)).value);
}

TEST(AgentProtocol, NestingDeeperThanTheReaderAllowsFails) {
  // The outer object is the first level and the loop adds depth - 1 arrays. So nested(128) has 127
  // brackets inside the object and still reads, and nested(129) has one more and fails. The
  // nesting sits under a key the verb does not use, which shows that ignored values count towards
  // the limit too. A depth of 1 would leave x without a value, so pass at least 2.
  auto nested = [](int depth) {
    std::string s = R"({"action":"finish","summary":"s","x":)";
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(read_action(nested(128)));
  EXPECT_FALSE(read_action(nested(129)));
}

TEST(AgentProtocol, ActionsKeepReplyOrder) {
  // The opening sentence yields no action, and the braces in the anchor and replacement strings
  // must not end the second object early.
  const std::string reply =
      "I will read it first.\n{\"action\":\"read_note\",\"note_id\":\"n1\"}\n"
      "{\"action\":\"propose_edit\",\"note_id\":\"n1\",\"anchor\":\"{x}\",\"replacement\":\"}\"}\n"
      "{\"action\":\"finish\",\"summary\":\"done\"}";
  EXPECT_EQ(verbs(reply), (V{"read_note", "propose_edit", "finish"}));
}

TEST(AgentProtocol, ShapeCountsOverAMixedReply) {
  struct Row {
    std::string name;
    std::string reply;
    ReplyShape want;
  };
  // In the mixed row four of the five lines open with a brace, but only the finish object reads as
  // an action: dance is no known verb, note_id is a number, and {not json} does not parse. The
  // pretty printed row has five lines although the last has no line feed, and just one of them
  // starts with a brace.
  const Row rows[] = {
      {"empty", "", {0, 0, 0, 0, 0}},
      {"one line feed", "\n", {1, 0, 0, 0, 0}},
      {"a letter and a line feed", "a\n", {1, 0, 0, 0, 0}},
      {"two actions", "{\"action\":\"list_scope\"}\n{\"action\":\"finish\",\"summary\":\"s\"}\n", {2, 2, 2, 2, 0}},
      {"pretty printed", "{\n\"action\":\n\"finish\",\n\"summary\":\"s\"\n}", {5, 1, 1, 1, 0}},
      {"mixed",
       "Thinking.\n{\"action\":\"dance\"}\n{\"action\":\"read_note\",\"note_id\":1}\n{not json}\n"
       "{\"action\":\"finish\",\"summary\":\"s\"}\n",
       {5, 4, 4, 1, 2}},
  };
  for (const auto& r : rows) EXPECT_EQ(reply_shape(r.reply), r.want) << r.name;
  // Four lines: a word, an object, an empty line and an indented object. The empty line counts as
  // a line, and indentation does not stop the last from being a brace line.
  const std::string lf = "x\n{\"action\":\"list_scope\"}\n\n  {\"a\":1}\n";
  std::string crlf;
  // Every line feed becomes a carriage return and line feed, so the empty line now holds a lone
  // carriage return. The counts must not change with the line ending.
  for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto a = reply_shape(lf);
  const auto b = reply_shape(crlf);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.brace_lines, b.brace_lines);
  // Fixed numbers as well, since the two comparisons above would also pass if both replies were
  // counted wrongly in the same way.
  EXPECT_EQ(a.lines, 4u);
  EXPECT_EQ(a.brace_lines, 2u);
}

}  // namespace

}  // namespace agent_protocol_test
