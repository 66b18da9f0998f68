// The command line's notes on a real vault: the application as the program
// sets it up, the bridge's socket opened by its own supervisor, and requests
// sent by Python processes (several at once where they race).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_bridge_fake.hpp"
#include "desktop/cli_bridge/app_lister.hpp"
#include "desktop/cli_bridge/supervisor.hpp"
#include "desktop/plugins/plain_file.hpp"
#include "kelo/runtime/periodic.hpp"
#include "unlocked_app.hpp"

namespace cli_bridge_notes_test {

namespace {

namespace cb = desktop::cli_bridge;
namespace sv = desktop::cli_bridge::supervisor;
namespace fs = std::filesystem;
using cli_bridge_fake::eventually;
using nlohmann::json;

// Today's daily title on the device clock, as the bridge works it out.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

class CliNotes : public ::testing::Test {
 protected:
  CliNotes() : app_(unlocked_app::UnlockedApp::Unbuilt{}) {
    unlocked_app::UnlockedApp::Options options;
    options.bridge.clock = &clock_;
    fs::create_directories(*app_.dirs.data);
    app_.build(options);
    EXPECT_TRUE(eventually([&] { return supervisor().ticks() >= 1; }));
    app_.create_and_unlock();
    app_.ok("prefs", "set_cli_enabled", {{"enabled", true}});
    next_tick();
    EXPECT_TRUE(fs::exists(sock()));
  }

  fs::path sock() const { return *app_.dirs.data / "cli.sock"; }
  sv::Supervisor& supervisor() const { return *sv::lifecycle_supervisor(*app_.app); }
  void next_tick() {
    clock_.wait_for_sleepers(1);
    const auto before = supervisor().ticks();
    clock_.advance(sv::kTickPeriod);
    ASSERT_TRUE(eventually([&] { return supervisor().ticks() > before; }));
  }

  // The replies to the requests, each sent by a process of its own, all at
  // once.
  std::vector<json> ask_all(const std::vector<json>& requests) {
    const fs::path input = app_.tmp / "requests.txt";
    {
      std::ofstream out(input, std::ios::binary);
      for (const auto& r : requests) out << r.dump() << "\n";
    }
    const std::string command = "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/cli_bridge_ask.py' '" +
                                sock().string() + "' < '" + input.string() + "'";
    std::vector<json> replies;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return replies;
    std::string line;
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      replies.push_back(json::parse(line, nullptr, false));
      line.clear();
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    EXPECT_EQ(replies.size(), requests.size());
    replies.resize(requests.size());
    return replies;
  }
  json ask(const json& request) { return ask_all({request})[0]; }

  // The failure kind of a reply, "ok" for a success.
  static std::string kind_of(const json& reply) {
    if (reply.value("ok", false)) return "ok";
    return reply.contains("error") ? reply["error"].value("kind", "?") : "?";
  }
  static std::string message_of(const json& reply) {
    return reply.contains("error") ? reply["error"].value("message", "") : "";
  }

  std::size_t changed_events() const {
    std::size_t n = 0;
    for (const auto& e : app_.shell.events()) n += e.event == cb::kCliNotesChangedEvent ? 1 : 0;
    return n;
  }
  std::vector<std::string> listed() {
    const auto reply = ask({{"cmd", "list"}});
    EXPECT_EQ(kind_of(reply), "ok") << reply.dump();
    return reply.value("notes", std::vector<std::string>{});
  }
  // The vault's notes in a folder, found through the note commands.
  std::vector<std::string> notes_titled(const std::string& title) {
    std::vector<std::string> found;
    for (const auto& id : app_.ok("notes", "note_list")) {
      const auto text = app_.ok("notes", "note_read", {{"noteId", id}});
      if (text.is_string() && text.get<std::string>().find("title: \"" + title + "\"") != std::string::npos)
        found.push_back(id.get<std::string>());
    }
    return found;
  }

  kelo::runtime::ManualClock clock_;
  unlocked_app::UnlockedApp app_;
};

}  // namespace

// Excluded folders, trashed, deleted and template notes stay out of list,
// show and search; "new" refuses an excluded folder and writes nothing.
TEST_F(CliNotes, TheScopeHidesExcludedAndMarkedNotes) {
  app_.ok("prefs", "set_cli_excluded_folders", {{"mutation", {{"add", {"Private"}}}}});
  const struct {
    std::string text;
    bool visible;
  } notes[] = {
      {"---\nfolder: private/\n---\nzebra one", false},
      {"---\nfolder: Private/x/\n---\nzebra two", false},
      {"---\nfolder: privateer/\n---\nzebra three", true},
      {"---\ntrashed: 2026-01-01T00:00:00Z\n---\nzebra four", false},
      {"---\ndeleted: 2026-01-01T00:00:00Z\n---\nzebra five", false},
      {"---\ntemplate: true\n---\nzebra six", false},
      {"zebra seven", true},
  };
  std::set<std::string> visible;
  std::vector<std::string> hidden;
  for (const auto& n : notes) {
    const auto id = app_.create_note(n.text);
    if (n.visible) visible.insert(id);
    else hidden.push_back(id);
  }
  const auto list = listed();
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), visible);
  for (const auto& id : hidden) {
    const auto reply = ask({{"cmd", "show"}, {"id", id}});
    EXPECT_EQ(kind_of(reply), "not_found") << id;
    EXPECT_EQ(message_of(reply), "no matching note");
  }
  EXPECT_EQ(kind_of(ask({{"cmd", "show"}, {"id", *visible.begin()}})), "ok");
  EXPECT_EQ(kind_of(ask({{"cmd", "show"}, {"id", "not-an-id"}})), "not_found");

  const auto search = ask({{"cmd", "search"}, {"query", "zebra"}});
  std::set<std::string> found;
  for (const auto& hit : search.value("results", json::array())) found.insert(hit.at("id").get<std::string>());
  EXPECT_EQ(found, visible) << search.dump();
  // Only excluded notes match exactly: the folded pass runs and finds none
  // of them either.
  EXPECT_EQ(ask({{"cmd", "search"}, {"query", "one"}}).value("results", json::array()), json::array());

  const std::size_t before = app_.ok("notes", "note_list").size();
  const auto refused = ask({{"cmd", "new"}, {"body", "x"}, {"folder", "PRIVATE"}});
  EXPECT_EQ(kind_of(refused), "folder_excluded");
  EXPECT_EQ(message_of(refused), "that folder is excluded from CLI access");
  // The folder argument decides, not the body's own frontmatter.
  EXPECT_EQ(kind_of(ask({{"cmd", "new"}, {"body", "---\nfolder: Work/\n---\nx"}, {"folder", "Private/a"}})),
            "folder_excluded");
  EXPECT_EQ(kind_of(ask({{"cmd", "new"}, {"body", "---\nfolder: Private/\n---\nx"}})), "folder_excluded");
  EXPECT_EQ(kind_of(ask({{"cmd", "new"}, {"body", "x"}, {"folder", "tab\there"}})), "invalid_request");
  // A "." or ".." folder would name no folder or the one above it; nothing is written.
  for (const char* dotted : {"../../escape", "a/../b", "./x", "..", "a/."})
    EXPECT_EQ(kind_of(ask({{"cmd", "new"}, {"body", "x"}, {"folder", dotted}})), "invalid_request") << dotted;
  EXPECT_EQ(app_.ok("notes", "note_list").size(), before);
  EXPECT_EQ(changed_events(), 0u);

  const auto made = ask({{"cmd", "new"}, {"body", "hello"}, {"folder", "/Work//"}});
  ASSERT_EQ(kind_of(made), "ok") << made.dump();
  EXPECT_EQ(app_.ok("notes", "note_read", {{"noteId", made.at("id")}}), "---\nfolder: Work/\n---\nhello");
  const auto root = ask({{"cmd", "new"}, {"body", "bare"}, {"folder", "///"}});
  EXPECT_EQ(app_.ok("notes", "note_read", {{"noteId", root.at("id")}}), "bare");
  EXPECT_EQ(changed_events(), 2u);
}

// "show" reads a note id by the rule MCP's note_read uses: any letter case,
// blanks around it; a hidden note stays hidden however its id is written.
TEST_F(CliNotes, ShowTakesAnIdInAnyLetterCase) {
  app_.ok("prefs", "set_cli_excluded_folders", {{"mutation", {{"add", {"Private"}}}}});
  const auto id = app_.create_note("apple pie");
  const auto hidden = app_.create_note("---\nfolder: Private/\n---\nsecret pie");
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  for (const std::string& given : {id, upper(id), " " + upper(id) + "\t"}) {
    const auto reply = ask({{"cmd", "show"}, {"id", given}});
    EXPECT_EQ(kind_of(reply), "ok") << given << reply.dump();
    EXPECT_NE(reply.dump().find("apple pie"), std::string::npos) << given;
  }
  EXPECT_EQ(kind_of(ask({{"cmd", "show"}, {"id", upper(hidden)}})), "not_found");
}

// "list" with a folder: the notes in it and in the folders below it, by the
// same folder rules as the exclusions; an excluded folder is refused, not
// listed empty; no folder, or null, lists them all.
TEST_F(CliNotes, AListOfOneFolderHoldsItsNotesAndThoseBelow) {
  app_.ok("prefs", "set_cli_excluded_folders", {{"mutation", {{"add", {"Private"}}}}});
  const auto beds = app_.create_note("---\nfolder: Garden/Beds/\n---\nbeds");
  const auto garden = app_.create_note("---\nfolder: garden/\n---\nroot of the garden");
  app_.create_note("---\nfolder: Gardening/\n---\nanother folder");
  app_.create_note("---\nfolder: Garden/\ntrashed: 2026-01-01T00:00:00Z\n---\ngone");
  app_.create_note("no folder");
  app_.create_note("---\nfolder: Private/\n---\nhidden");
  const auto in = [&](const json& folder) {
    const auto reply = ask({{"cmd", "list"}, {"folder", folder}});
    EXPECT_EQ(kind_of(reply), "ok") << reply.dump();
    const auto ids = reply.value("notes", std::vector<std::string>{});
    return std::set<std::string>(ids.begin(), ids.end());
  };
  EXPECT_EQ(in("Garden"), (std::set<std::string>{beds, garden}));
  EXPECT_EQ(in("/Garden/Beds/"), (std::set<std::string>{beds}));
  EXPECT_EQ(in("Nowhere"), std::set<std::string>{});
  // Beds, the garden's root, Gardening and the note without a folder.
  EXPECT_EQ(in(nullptr).size(), 4u);
  EXPECT_EQ(in("/").size(), 4u);
  const auto refused = ask({{"cmd", "list"}, {"folder", "private/sub"}});
  EXPECT_EQ(kind_of(refused), "folder_excluded");
  EXPECT_EQ(message_of(refused), "that folder is excluded from CLI access");
  EXPECT_EQ(kind_of(ask({{"cmd", "list"}, {"folder", "a\tb"}})), "invalid_request");
}

// Eight "daily" requests at once on a vault without today's note make one
// note; asking again finds it and announces nothing.
TEST_F(CliNotes, SimultaneousDailyRequestsMakeOneNote) {
  // The new note's body is its template's, placeholders filled; a name that
  // is none of them stays as written.
  const auto tmpl = app_.create_note("---\ntemplate: true\n---\nDay {{title}} {{period_end}} {{nope}}\n");
  app_.ok("prefs", "set_daily_template", {{"templateId", tmpl}});
  const std::vector<json> requests(8, json{{"cmd", "daily"}});
  const auto replies = ask_all(requests);
  std::set<std::string> bodies;
  for (const auto& r : replies) {
    EXPECT_EQ(kind_of(r), "ok") << r.dump();
    bodies.insert(r.value("body", ""));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"---\ntitle: \"" + today() + "\"\nfolder: Daily/\n---\nDay " + today() +
                                           " " + today() + " {{nope}}\n"}));
  EXPECT_EQ(notes_titled(today()).size(), 1u);
  EXPECT_EQ(changed_events(), 1u);

  EXPECT_EQ(kind_of(ask({{"cmd", "period"}, {"period", "daily"}})), "ok");
  EXPECT_EQ(changed_events(), 1u);
  for (const char* other : {"Daily", " daily", "yearly"}) {
    const auto refused = ask({{"cmd", "period"}, {"period", other}});
    EXPECT_EQ(kind_of(refused), "invalid_request") << other;
    EXPECT_EQ(message_of(refused), "this app does not know that period") << other;
  }
}

// Twenty appends at once all land, each once; an empty weekly folder setting
// puts the weekly note in the root; a trashed match is passed over.
TEST_F(CliNotes, AppendsRacingEachOtherAllLand) {
  std::vector<json> requests;
  std::set<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    lines.insert("line " + std::to_string(i));
    requests.push_back({{"cmd", "daily_append"}, {"line", "line " + std::to_string(i)}});
  }
  for (const auto& r : ask_all(requests)) EXPECT_EQ(kind_of(r), "ok") << r.dump();
  const auto ids = notes_titled(today());
  ASSERT_EQ(ids.size(), 1u);
  const std::string text = app_.ok("notes", "note_read", {{"noteId", ids[0]}}).get<std::string>();
  const std::string head = "---\ntitle: \"" + today() + "\"\nfolder: Daily/\n---\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::multiset<std::string> got;
  std::size_t start = head.size();
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    got.insert(text.substr(start, end - start));
  EXPECT_EQ(got, std::multiset<std::string>(lines.begin(), lines.end()));
  EXPECT_EQ(changed_events(), 20u);

  // A save from the UI between appends is kept.
  app_.update_note(ids[0], text + "saved\n");
  EXPECT_EQ(kind_of(ask({{"cmd", "daily_append"}, {"line", "after"}})), "ok");
  EXPECT_EQ(app_.ok("notes", "note_read", {{"noteId", ids[0]}}), text + "saved\nafter\n");

  // A trashed copy of the note is no match: a new one is made beside it.
  app_.update_note(ids[0], "---\ntitle: \"" + today() + "\"\nfolder: Daily/\ntrashed: 2026-01-01T00:00:00Z\n---\n");
  EXPECT_EQ(kind_of(ask({{"cmd", "daily"}})), "ok");
  EXPECT_EQ(notes_titled(today()).size(), 2u);

  app_.ok("prefs", "set_periodic_note_setting", {{"period", "weekly"}, {"setting", "folder"}, {"value", ""}});
  const auto weekly = ask({{"cmd", "period"}, {"period", "weekly"}});
  ASSERT_EQ(kind_of(weekly), "ok") << weekly.dump();
  EXPECT_EQ(weekly.at("body").get<std::string>().find("folder:"), std::string::npos) << weekly.dump();
  EXPECT_NE(weekly.at("body").get<std::string>().find("-W"), std::string::npos) << weekly.dump();
}

// A live session on the note is a busy note; a locked vault is a locked
// vault; access switched off refuses before the next tick closes the door.
TEST_F(CliNotes, BusyLockedAndSwitchedOffAreToldApart) {
  ASSERT_EQ(kind_of(ask({{"cmd", "daily"}})), "ok");
  const auto id = notes_titled(today()).at(0);
  ASSERT_TRUE(app_.call("live", "live_session_open", {{"noteId", id}}).ok);
  const auto busy = ask({{"cmd", "daily_append"}, {"line", "x"}});
  EXPECT_EQ(kind_of(busy), "note_busy");
  EXPECT_EQ(message_of(busy), "that note is open for live editing; try again when the session ends");
  ASSERT_TRUE(app_.call("live", "live_session_close", {{"noteId", id}}).ok);
  const std::size_t events = changed_events();

  // A write tool the connection may not use emits nothing.
  const auto refused = ask({{"cmd", "mcp_call"},
                            {"connection", "Nobody"},
                            {"tool", "note_create"},
                            {"arguments", {{"title", "t"}, {"body", "b"}}}});
  EXPECT_TRUE(refused.dump().find("\"ok\":true") == std::string::npos ||
              refused.dump().find("\"isError\":true") != std::string::npos)
      << refused.dump();
  EXPECT_EQ(changed_events(), events);

  app_.ok("prefs", "set_cli_enabled", {{"enabled", false}});
  for (const json& request :
       {json{{"cmd", "list"}}, json{{"cmd", "mcp_call"}, {"connection", "c"}, {"tool", "vault_state"}}}) {
    const auto off = ask(request);
    EXPECT_EQ(kind_of(off), "door_disabled") << off.dump();
    EXPECT_EQ(message_of(off), "command-line access is off for this vault");
  }
  app_.ok("prefs", "set_cli_enabled", {{"enabled", true}});

  app_.lock();
  for (const json& request : {json{{"cmd", "list"}}, json{{"cmd", "daily"}}, json{{"cmd", "search"}, {"query", "x"}},
                              json{{"cmd", "daily_append"}, {"line", "x"}}}) {
    const auto locked = ask(request);
    EXPECT_EQ(kind_of(locked), "vault_locked") << request.dump();
    EXPECT_EQ(message_of(locked), "the vault locked during this request");
  }
}

// Tool calls: a write that lands is announced once, a read or a refused
// write never.
TEST_F(CliNotes, OnlyAToolWriteThatLandsIsAnnounced) {
  app_.ok("prefs", "set_mcp_connection_grant",
          {{"name", "Claude"}, {"excludedFolders", json::array()}, {"writeFolders", {"Work"}},
           {"disabledVerbs", json::array()}});
  const auto call = [&](const char* tool, const json& arguments) {
    return ask({{"cmd", "mcp_call"}, {"connection", "Claude"}, {"tool", tool}, {"arguments", arguments}});
  };
  const auto created = call("note_create", {{"folder", "Work"}, {"title", "Fresh"}, {"body", "hello\n"}});
  ASSERT_EQ(kind_of(created), "ok") << created.dump();
  EXPECT_EQ(created.at("result").at("isError"), false) << created.dump();
  EXPECT_EQ(changed_events(), 1u);

  const auto refused = call("note_create", {{"folder", "Work"}, {"title", "a\"b"}, {"body", "x"}});
  EXPECT_EQ(changed_events(), 1u) << refused.dump();
  const auto read = call("note_search", {{"query", "hello"}});
  EXPECT_EQ(kind_of(read), "ok") << read.dump();
  EXPECT_EQ(kind_of(call("Note_Create", json::object())), "invalid_request");
  EXPECT_EQ(changed_events(), 1u);
}

// "open": the editor off, a missing file, a file that is no markdown.
TEST_F(CliNotes, OpenTellsWhyAFileDoesNotOpen) {
  const fs::path md = app_.tmp / "there.md";
  std::ofstream(md) << "# hi\n";
  std::ofstream(app_.tmp / "plain.txt") << "hi\n";
  const fs::path gate = *app_.dirs.config / desktop::plain_file::kGateFileName;
  ASSERT_TRUE(desktop::plain_file::write_gate(gate, false));
  const auto off = ask({{"cmd", "open"}, {"path", md.string()}});
  EXPECT_EQ(kind_of(off), "plain_file_off");
  EXPECT_EQ(message_of(off), "the local-file editor is off; enable it in the app's Settings");

  ASSERT_TRUE(desktop::plain_file::write_gate(gate, true));
  const struct {
    fs::path path;
    std::string kind;
    std::string message;
  } cases[] = {
      {app_.tmp / "missing.md", "not_found", "no such file"},
      {app_.tmp / "plain.txt", "unsupported_file", "only .md and .markdown files open here"},
      {md, "ok", ""},
  };
  for (const auto& c : cases) {
    const auto reply = ask({{"cmd", "open"}, {"path", c.path.string()}});
    EXPECT_EQ(kind_of(reply), c.kind) << c.path;
    EXPECT_EQ(message_of(reply), c.message) << c.path;
  }
}

}  // namespace cli_bridge_notes_test
