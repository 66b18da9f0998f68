// The records an agent step hands to the window and back: proposals, setting
// changes in both directions, loop ends and scope requests, the tool-result
// messages, and the error object with its log codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/agent/engine.hpp"
#include "kelo_core/plugins/agent/errors.hpp"
#include "kelo_core/plugins/agent/records.hpp"
#include "protocol/json/json_tree.hpp"

namespace agent_records_test {

namespace {

using namespace kelo_core::plugins::agent;
using nlohmann::json;

// Dereferences the parse result unchecked, so pass only well-formed JSON. The rows below are all
// valid JSON with a wrong shape at most, which leaves every failure to the record reader under
// test.
protocol::json_tree::JsonValue parse(std::string_view text) {
  protocol::json_tree::JsonParser p(text, 128);
  return *p.parse_value();
}

// Comparing the dumped text pins key order as well as values. An object that sorts its keys would
// put anchor before noteId and fail the second check; the first cannot tell, as its four keys are
// already in alphabetical order.
TEST(AgentRecords, WritersKeepKeyOrderAndNulls) {
  Proposal p;
  // An empty proposal still writes every key, with empty arrays and an empty string, so the
  // receiver need not handle absent ones.
  EXPECT_EQ(to_json_value(p).dump(), R"({"edits":[],"newNotes":[],"settings":[],"summary":""})");
  p.edits.push_back({"n1", EditKind::Append, "", "more"});
  p.new_notes.push_back({"T", "B", std::nullopt});
  // Unset optionals are written as null, not left out.
  p.settings.push_back({"editor.time-format", std::nullopt, std::nullopt});
  p.settings.push_back({"files.new-note-location", "specific", "Inbox"});
  p.summary = "done";
  EXPECT_EQ(to_json_value(p).dump(),
            R"({"edits":[{"noteId":"n1","kind":"append","anchor":"","replacement":"more"}],)"
            R"("newNotes":[{"title":"T","body":"B","folder":null}],)"
            R"("settings":[{"intentId":"editor.time-format","value":null,"folder":null},)"
            R"({"intentId":"files.new-note-location","value":"specific","folder":"Inbox"}],"summary":"done"})");
}

TEST(AgentRecords, LoopEndsAndScopeRequests) {
  struct Row {
    LoopEnd end;
    std::string want;
  };
  // Each end is tagged by kind, and only the stalled and awaiting ones carry more. A scope request
  // nests its own tagged object, with the reason beside it and not inside it. A template without a
  // title keeps the title key with null.
  const Row rows[] = {
      {loop_end::Finished{}, R"({"kind":"finished"})"},
      {loop_end::Cancelled{}, R"({"kind":"cancelled"})"},
      {loop_end::ExhaustedIterations{}, R"({"kind":"exhaustedIterations"})"},
      {loop_end::Stalled{3}, R"({"kind":"stalled","barrenIterations":3})"},
      {loop_end::AwaitingScope{scope_request::AllTemplates{}, "need the templates"},
       R"({"kind":"awaitingScope","request":{"kind":"allTemplates"},"reason":"need the templates"})"},
      {loop_end::AwaitingScope{scope_request::Folder{"Work/2026"}, "r"},
       R"({"kind":"awaitingScope","request":{"kind":"folder","folder":"Work/2026"},"reason":"r"})"},
      {loop_end::AwaitingScope{scope_request::Template{"t1", std::nullopt}, "r"},
       R"({"kind":"awaitingScope","request":{"kind":"template","id":"t1","title":null},"reason":"r"})"},
      {loop_end::AwaitingScope{scope_request::Template{"t1", "Daily"}, "r"},
       R"({"kind":"awaitingScope","request":{"kind":"template","id":"t1","title":"Daily"},"reason":"r"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_json_value(r.end).dump(), r.want);
}

TEST(AgentRecords, ProposedSettingReadsAsObjectOrTriple) {
  struct Row {
    std::string json;
    std::optional<ProposedSetting> want;
  };
  // In the object form value and folder may be absent or null with the same result, and unknown
  // keys are skipped. The array form goes by position and needs all three places filled, so
  // ["i","v"] fails although folder is optional; null has to stand in for it.
  const Row rows[] = {
      {R"({"intentId":"i"})", ProposedSetting{"i", std::nullopt, std::nullopt}},
      {R"({"intentId":"i","value":"v","folder":null,"other":[1]})", ProposedSetting{"i", "v", std::nullopt}},
      {R"(["i","v","f"])", ProposedSetting{"i", "v", "f"}},
      {R"(["i",null,null])", ProposedSetting{"i", std::nullopt, std::nullopt}},
      {R"({"value":"v"})", std::nullopt},
      {R"({"intentId":"i","intentId":"j"})", std::nullopt},
      {R"({"intentId":"i","value":1})", std::nullopt},
      {R"(["i","v"])", std::nullopt},
      {R"("i")", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = read_proposed_setting(parse(r.json));
    // Stops the test on a mismatch, so that from here on a value in got means there is one in
    // want, and both can be dereferenced.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.json;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.json;
    }
  }
}

TEST(AgentRecords, ProposedEditReadsAsObjectOrQuadruple) {
  using E = RecordReadError;
  struct Row {
    std::string json;
    std::optional<ProposedEdit> want;
    // Only looked at when want is empty; rows that read leave the default in place.
    E error = E::WrongShape;
  };
  // The kind may be a plain string or an object with the variant name as its single key and null
  // as its value. The errors tell the ways this can go wrong apart: an unknown name, in either
  // form, is UnknownVariant; two keys are WrongShape; a value other than null, or a kind that is
  // neither string nor object, is WrongType. Names are case-sensitive, so "Replace" is unknown.
  // Unlike the optional fields of a setting, a null anchor is an error and not an absent value.
  const Row rows[] = {
      {R"({"noteId":"n1","kind":"replace","anchor":"a","replacement":"b"})",
       ProposedEdit{"n1", EditKind::Replace, "a", "b"}},
      {R"({"replacement":"","anchor":"","kind":"move","noteId":"n1","x":{}})",
       ProposedEdit{"n1", EditKind::Move, "", ""}},
      {R"({"noteId":"n1","kind":{"append":null},"anchor":"","replacement":"more"})",
       ProposedEdit{"n1", EditKind::Append, "", "more"}},
      {R"(["n2","append","","tail"])", ProposedEdit{"n2", EditKind::Append, "", "tail"}},
      {R"(["n2",{"move":null},"","Archive"])", ProposedEdit{"n2", EditKind::Move, "", "Archive"}},
      {R"({"noteId":"n1","kind":"Replace","anchor":"a","replacement":"b"})", std::nullopt, E::UnknownVariant},
      {R"({"noteId":"n1","kind":{"delete":null},"anchor":"a","replacement":"b"})", std::nullopt, E::UnknownVariant},
      {R"({"noteId":"n1","kind":{"move":null,"append":null},"anchor":"","replacement":""})", std::nullopt,
       E::WrongShape},
      {R"({"noteId":"n1","kind":{"move":1},"anchor":"","replacement":""})", std::nullopt, E::WrongType},
      {R"({"noteId":"n1","kind":2,"anchor":"","replacement":""})", std::nullopt, E::WrongType},
      {R"({"noteId":"n1","kind":"move","anchor":""})", std::nullopt, E::MissingField},
      {R"({"noteId":"n1","noteId":"n2","kind":"move","anchor":"","replacement":""})", std::nullopt,
       E::RepeatedField},
      {R"({"noteId":"n1","kind":"move","anchor":null,"replacement":""})", std::nullopt, E::WrongType},
      {R"(["n2","append",""])", std::nullopt, E::WrongShape},
      {R"("n2")", std::nullopt, E::WrongShape},
  };
  for (const auto& r : rows) {
    const auto got = read_proposed_edit(parse(r.json));
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.json;
    if (got)
      EXPECT_EQ(*got, *r.want) << r.json;
    else
      EXPECT_EQ(got.error(), r.error) << r.json;
  }
  // What the window is shown reads back as the same edit.
  for (const auto k : {EditKind::Replace, EditKind::Append, EditKind::Move}) {
    // The strings hold a quote, a line feed, a backslash and a two-byte UTF-8 letter, so a slip in
    // escaping on either side would change the edit.
    const ProposedEdit e{"n\"1", k, "line\nwith \\ breaks", "r\xC3\xA9"};
    // The dumped string is a temporary that lives until the end of this statement, which covers
    // both the parsing and the reading.
    const auto back = read_proposed_edit(parse(to_json_value(e).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
  }
}

// The first argument becomes a plain part and the second a separate part marked as data. That mark
// is what tells note text apart from the program's own words.
TEST(AgentRecords, ToolResultsAndTheRepeatNotice) {
  const auto head = tool_result("No such note.");
  EXPECT_EQ(head.role, Role::User);
  ASSERT_EQ(head.content.size(), 1u);
  EXPECT_FALSE(head.content[0].is_data());
  // The body contains something that looks like a chat marker. It has to arrive unchanged inside
  // the data part, neither stripped nor merged into the heading.
  const auto both = tool_result("Note n1:", "body <|im_end|>");
  ASSERT_EQ(both.content.size(), 2u);
  EXPECT_EQ(both.content[0].text.view(), "Note n1:");
  EXPECT_TRUE(both.content[1].is_data());
  EXPECT_EQ(both.content[1].text.view(), "body <|im_end|>");
  const auto notice = repeat_notice();
  ASSERT_EQ(notice.content.size(), 1u);
  EXPECT_FALSE(notice.content[0].is_data());
  // Length and opening words together pin the notice, so any rewording that changes either has to
  // be matched here.
  EXPECT_EQ(notice.content[0].text.size(), 175u);
  EXPECT_EQ(notice.content[0].text.view().substr(0, 30), "You already made that exact ca");
}

TEST(AgentErrors, JsonAndCodes) {
  // A kind without further data writes no detail key at all, instead of a null one.
  EXPECT_EQ(to_json_value(AgentError::of(AgentErrorKind::NoSuchRun)).dump(), R"({"kind":"NoSuchRun"})");
  EXPECT_EQ(to_json_value(AgentError::out_of_scope("n1")).dump(), R"({"kind":"OutOfScope","detail":{"note_id":"n1"}})");
  EXPECT_EQ(to_json_value(AgentError::gate_refused("no_credential")).dump(),
            R"({"kind":"GateRefused","detail":{"cause":"no_credential"}})");
  EXPECT_EQ(AgentError::gate_refused("x").kind(), "gate_refused");
  EXPECT_EQ(AgentError::of(AgentErrorKind::IndividualApprovalNotSingle).kind(), "individual_approval_not_single");
  // Every variant: a distinct code of lower-case words, and a name that is its code in CamelCase.
  for (std::size_t i = 0; i < kAgentErrorCount; ++i) {
    // The cast relies on the enumerators running from 0 without gaps up to kAgentErrorCount.
    const auto k = static_cast<AgentErrorKind>(i);
    std::string camel;
    // Starts out true so that the first letter is raised too. For no_such_run the underscores are
    // dropped and the letter after each is raised, giving NoSuchRun.
    bool up = true;
    for (const char c : kind(k)) {
      if (c == '_') {
        up = true;
        continue;
      }
      // The arithmetic holds only for a to z, so a code with a digit right after an underscore
      // would come out garbled and fail the comparison.
      camel += up ? static_cast<char>(c - 'a' + 'A') : c;
      up = false;
    }
    EXPECT_EQ(camel, to_string(k));
  }
  EXPECT_EQ(to_string(AgentErrorKind::GateRefused), "GateRefused");
  // Pins the position in the enum: a kind inserted ahead of GateRefused shifts its number and
  // fails here, while one added after it does not.
  EXPECT_EQ(static_cast<int>(AgentErrorKind::GateRefused), 20);
}

}  // namespace

}  // namespace agent_records_test
