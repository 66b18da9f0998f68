// MCP tool calls through the tool service's entry, over a real vault made on
// the headless shell: notes written through the note commands (so the
// search index sees them), index records and attachment references pushed
// as the page pushes them, a PDF whose text the real extraction helper
// reads, event notes, saved views approved on this device and a grant set
// through the settings commands. Every successful answer is also held to the
// output schema the MCP server declares for its tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "desktop/desktop_hooks.hpp"
#include "desktop/plugins/extraction.hpp"
#include "kelo/build_info.hpp"
#include "kelo_core/mcp.hpp"
#include "mcp/tool_list.hpp"
#include "command_output.hpp"
#include "pdf_fixture.hpp"
#include "protocol/json/json_tree.hpp"
#include "unlocked_app.hpp"

namespace mcp_tool_calls_test {

namespace {

namespace mcp = kelo_core::plugins::mcp;
using nlohmann::json;
// A refusal's code and what it carries.
using Refusal = std::pair<std::string, std::string>;

// ---- The declared output schemas, as a client reads them ----------------

bool has_type(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

// Where `value` breaks `schema`. Beyond what the schema says, an object may
// hold no key its properties leave undeclared: the tools write exactly the
// declared keys, so an extra one is a record drifting from its contract.
void conform(const json& value, const json& schema, const std::string& at, std::vector<std::string>& faults) {
  const json& type = schema.at("type");
  bool typed = false;
  for (const auto& t : type.is_array() ? type : json::array({type})) typed = typed || has_type(value, t);
  if (!typed) {
    faults.push_back(at + ": " + value.dump() + " is not " + type.dump());
    return;
  }
  if (value.is_number_integer()) {
    if (schema.contains("minimum") && value.get<std::int64_t>() < schema["minimum"].get<std::int64_t>())
      faults.push_back(at + ": below the minimum");
    if (schema.contains("maximum") && value.get<std::int64_t>() > schema["maximum"].get<std::int64_t>())
      faults.push_back(at + ": above the maximum");
  }
  if (value.is_object() && schema.contains("properties")) {
    for (const auto& name : schema.value("required", json::array()))
      if (!value.contains(name.get<std::string>())) faults.push_back(at + ": lacks " + name.get<std::string>());
    for (const auto& [key, member] : value.items()) {
      if (!schema["properties"].contains(key)) {
        faults.push_back(at + ": undeclared " + key);
        continue;
      }
      conform(member, schema["properties"][key], at + "." + key, faults);
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i)
      conform(value[i], schema["items"], at + "[" + std::to_string(i) + "]", faults);
  }
}

std::vector<std::string> schema_faults(std::string_view tool, const json& structured) {
  const auto schema = ::mcp::tool_list::output_schema(tool);
  if (!schema) return {std::string(tool) + " has no output schema"};
  std::vector<std::string> faults;
  conform(structured, *schema, std::string(tool), faults);
  return faults;
}

// ---- The vault -----------------------------------------------------------

// One page whose text layer says `line`.
std::string text_pdf(std::string_view line) {
  const std::string content = "BT /F1 24 Tf 72 700 Td (" + std::string(line) + ") Tj ET";
  return pdf_fixture::make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  });
}

std::shared_ptr<desktop::AttachmentExtractors> real_extraction() {
  desktop::extraction::HelperOptions helper;
  helper.program = KELO_EXTRACT_HELPER;
  helper.timeout = std::chrono::seconds(60);
  return std::make_shared<desktop::extraction::EngineExtractors>(
      std::make_shared<const desktop::extraction::DocumentExtraction>(std::move(helper)));
}

struct Note {
  std::optional<std::string> folder;
  std::string title;
  std::string body;
  json properties = json::array();
  json flags = json::object();
};

std::string note_text(const Note& n) {
  std::string fm;
  if (n.folder) fm += "folder: " + *n.folder + "\n";
  for (const auto& p : n.properties) fm += p["key"].get<std::string>() + ": " + p["value"].get<std::string>() + "\n";
  for (const auto& [k, v] : n.flags.items()) fm += k + ": " + v.get<std::string>() + "\n";
  return (fm.empty() ? "" : "---\n" + fm + "---\n") + "# " + n.title + "\n" + n.body;
}

json property(std::string key, std::string value) {
  return {{"key", std::move(key)}, {"type", "text"}, {"value", std::move(value)}};
}

class McpToolCalls : public ::testing::Test {
 protected:
  McpToolCalls() : app_(real_extraction()) {
    app_.create_and_unlock();
    states_ = desktop::managed_core_states(*app_.app);
  }

  // A note written through the note commands, its index record and its
  // attachment references pushed as the page does after a save.
  std::string note(const Note& n, const std::vector<std::string>& embeds = {}) {
    std::string text = note_text(n);
    for (const auto& id : embeds) text += "\n![[att:" + id + "]]\n";
    const auto id = app_.create_note(text);
    app_.ok("vault-indices", "vault_indices_apply",
            {{"noteId", id},
             {"title", n.title},
             {"folder", n.folder ? json(*n.folder) : json(nullptr)},
             {"wikilinks", json::array()},
             {"tags", json::array()},
             {"properties", n.properties},
             {"live", n.flags.empty()},
             {"grantable", n.flags.empty()},
             {"template", false},
             {"flags", n.flags}});
    app_.ok("attachments", "attachment_refs_apply", {{"noteId", id}, {"attachmentIds", embeds}});
    return id;
  }

  std::string import(std::string_view bytes, std::string_view filename) { return app_.import_text(bytes, filename); }

  void grant(std::string name, json excluded, json writes = json::array(), json disabled = json::array()) {
    app_.ok("prefs", "set_mcp_connection_grant",
            {{"name", std::move(name)}, {"excludedFolders", excluded}, {"writeFolders", writes},
             {"disabledVerbs", disabled}});
  }

  kelo_core::CommandEnv env() {
    return {app_.rt, app_.state(), *app_.app->states().get<desktop::DesktopHost>(), app_.io, app_.hooks(),
            states_.get()};
  }

  // One call as the bridge's lister makes it: on the runtime, this thread
  // waiting.
  mcp::McpCallOutcome call(std::string_view connection, std::string_view tool, std::string_view arguments) {
    protocol::json_tree::JsonParser parser(arguments, 64);
    auto tree = parser.parse_value();
    EXPECT_TRUE(tree.has_value()) << arguments;
    const auto e = env();
    const std::string version(kelo::build_info::version());
    auto joined = app_.rt
                      .spawn([&] {
                        return mcp::door_call(e, {version, connection, tool, *tree});
                      })
                      .join();
    EXPECT_TRUE(joined.has_value());
    return joined ? std::move(*joined) : mcp::McpCallOutcome{mcp::McpCallFailure::Internal};
  }

  // The structured answer of a call that must succeed, held to its schema.
  json value(std::string_view tool, std::string_view arguments = "{}", std::string_view connection = "Claude") {
    auto outcome = call(connection, tool, arguments);
    const auto* v = std::get_if<mcp::McpCallValue>(&outcome);
    if (!v) {
      const auto* refusal = std::get_if<mcp::McpToolError>(&outcome);
      ADD_FAILURE() << tool << " " << arguments << " answered "
                    << (refusal ? std::string(refusal->reason()) : "a failure " + std::to_string(outcome.index()));
      return json();
    }
    EXPECT_EQ(v->result.at("isError"), false) << tool;
    const json& structured = v->result.at("structuredContent");
    // The writing tools declare no output schema.
    if (!mcp::is_write_tool(tool)) {
      EXPECT_EQ(schema_faults(tool, structured), std::vector<std::string>{}) << structured.dump();
    }
    return structured;
  }

  // The refusal of a call that must be refused: its code and what it
  // carries.
  Refusal refusal(std::string_view tool, std::string_view arguments,
                                              std::string_view connection = "Claude") {
    auto outcome = call(connection, tool, arguments);
    const auto* r = std::get_if<mcp::McpToolError>(&outcome);
    if (!r) {
      ADD_FAILURE() << tool << " " << arguments << " was not refused (case " << outcome.index() << ")";
      return {};
    }
    return {std::string(r->reason()), r->text()};
  }

  json prefs() { return app_.ok("prefs", "prefs_read"); }

  unlocked_app::UnlockedApp app_;
  std::shared_ptr<kelo_core::CoreStates> states_;
};

}  // namespace

// The eight reading tools over one vault: what each answers, that hidden,
// excluded and trashed notes never show, and that the PDF's text comes from
// the extraction helper.
TEST_F(McpToolCalls, TheReadingToolsAnswerOverARealVault) {
  const auto pdf = import(text_pdf("Quarterly okapi census"), "census.pdf");
  const auto secret = import("the private okapi ledger", "ledger.txt");
  const auto loose = import("an unfiled okapi list", "loose.txt");
  const auto plan = note({"Work", "Plan", "The okapi census starts in May.\n"});
  const auto inbox = note({std::nullopt, "Inbox", "An okapi sketch.\n"}, {pdf});
  const auto diary = note({"Private", "Diary", "The okapi at night.\n"}, {secret});
  note({"Work", "Old", "An okapi long gone.\n", json::array(), {{"trashed", "2024-04-01"}}});
  const auto standup =
      note({"Work", "Standup", "", json::array({property("kind", "event"), property("start", "2024-05-02")})});
  note({"Private", "Doctor", "", json::array({property("kind", "event"), property("start", "2024-05-03")})});
  app_.ok("prefs", "upsert_saved_view",
          {{"view",
            {{"id", "tasks"}, {"name", "Tasks"}, {"view_type", "table"}, {"filters", {{"kind", "all"}}},
             {"version", 2}, {"write_fields", {"status"}}}}});
  app_.ok("prefs", "set_view_approval", {{"viewId", "tasks"}, {"version", 2}});
  grant("Claude", {"Private"}, {"Work"}, {"note_move", "note_edit"});

  // The text layer, as the helper read it at the import.
  const auto extracted = app_.ok("attachments", "attachment_read_extracted_text", {{"id", pdf}});
  ASSERT_TRUE(extracted.is_object()) << extracted.dump();

  auto found = value("note_search", R"({"query":"okapi"})");
  std::set<std::string> ids;
  for (const auto& row : found["items"]) ids.insert(row["noteId"]);
  EXPECT_EQ(ids, (std::set<std::string>{plan, inbox})) << found.dump();
  EXPECT_EQ(found["totalCount"], 2);
  EXPECT_EQ(found["truncated"], false);
  for (const auto& row : found["items"]) {
    const json want = row["noteId"] == plan
                          ? json{{"noteId", plan}, {"title", "Plan"}, {"folder", "Work"}, {"folderKey", "work/"}}
                          : json{{"noteId", inbox}, {"title", "Inbox"}, {"folder", nullptr}, {"folderKey", nullptr}};
    json got = row;
    const std::string excerpt = got["excerpt"];
    got.erase("excerpt");
    EXPECT_EQ(got, want);
    EXPECT_NE(excerpt.find("okapi"), std::string::npos) << excerpt;
  }

  // The text is the answer's text item; the structured part says which bytes.
  EXPECT_EQ(value("note_read", R"({"note_id":")" + plan + R"("})"),
            json({{"noteId", plan}, {"offset", 0}, {"nextOffset", nullptr}, {"totalBytes", 60}}));
  EXPECT_EQ(refusal("note_read", R"({"note_id":")" + diary + R"("})"), Refusal("out_of_scope", diary));

  EXPECT_EQ(value("vault_list"),
            json::parse(R"({"items":[{"count":1,"folder":null},{"count":2,"folder":"work/"}]})"));
  EXPECT_EQ(value("vault_state"), json({{"appVersion", kelo::build_info::version()},
                                        {"disabledVerbs", {"note_edit", "note_move"}},
                                        {"excludedFolderCount", 1},
                                        {"externalAccess", true},
                                        {"folderCount", 2},
                                        {"noteCount", 3},
                                        {"readOnly", false},
                                        {"staleExclusionCount", 0},
                                        {"unlocked", true},
                                        {"writeFolderCount", 1}}));

  // The ledger is filed at the root but embedded only in the diary.
  auto files = value("attachment_list");
  std::set<std::string> listed;
  for (const auto& row : files["items"]) listed.insert(row["attachmentId"]);
  EXPECT_EQ(listed, (std::set<std::string>{pdf, loose})) << files.dump();
  EXPECT_EQ(refusal("attachment_read", R"({"attachment_id":")" + secret + R"("})"),
            Refusal("out_of_scope_file", secret));
  const auto text = value("attachment_read", R"({"attachment_id":")" + pdf + R"("})");
  ASSERT_TRUE(text["text"].is_string()) << text.dump();
  EXPECT_NE(text["text"].get<std::string>().find("Quarterly okapi census"), std::string::npos) << text.dump();

  const auto days = value("calendar_read", R"({"from":"2024-05-01","to":"2024-05-31"})");
  ASSERT_EQ(days["items"].size(), 1u) << days.dump();
  EXPECT_EQ(days["items"][0]["noteId"], standup);
  EXPECT_EQ(days["totalCount"], 1);

  EXPECT_EQ(value("view_list"), json::parse(R"({"items":[{"approved":true,"name":"Tasks","viewId":"tasks",)"
                                            R"("viewType":"table","writeFields":["status"]}]})"));
}

// The gate in front of the tools: the grant before the tool name, the
// trimmed name served but not stamped, a refused read left as a request for
// the user, and a locked vault answered before anything is read.
TEST_F(McpToolCalls, TheGateDecidesBeforeTheToolRuns) {
  note({"Work", "Plan", "The okapi census.\n"});
  grant("Claude", {"Private"});
  grant("Quiet", json::array(), json::array(), {"note_search", "vault_list"});

  // Served under the trimmed grant, but only the name as sent is stamped.
  EXPECT_EQ(value("vault_list", "{}", "  Claude ")["items"].size(), 1u);
  EXPECT_TRUE(prefs()["mcp_connections"]["Claude"]["last_used_at"].is_null());

  EXPECT_EQ(refusal("no_such_tool", "[1]", "Nobody").first, "no_grant");
  // A name that is no tool still counts as a use of the connection.
  EXPECT_EQ(std::get<mcp::McpCallFailure>(call("Claude", "Note_Search", "{}")), mcp::McpCallFailure::NoSuchTool);
  EXPECT_FALSE(prefs()["mcp_connections"]["Claude"]["last_used_at"].is_null());
  EXPECT_EQ(std::get<mcp::McpCallFailure>(call("Claude", "note_search", R"({"query":"a","query":"b"})")),
            mcp::McpCallFailure::MalformedArguments);
  EXPECT_EQ(refusal("note_read", R"({"note_id":"nope"})").first, "invalid_note_id");
  EXPECT_EQ(refusal("note_search", R"({"query":"okapi"})", "Quiet"), Refusal("verb_disabled", "note_search"));
  EXPECT_EQ(value("vault_state", "{}", "Quiet")["disabledVerbs"], json({"note_search", "vault_list"}));

  // A folder filter the grant excludes leaves one read request for the user.
  EXPECT_EQ(refusal("note_search", R"({"query":"okapi","folder":"Private"})"),
            Refusal("out_of_scope_folder", "Private"));
  const auto queue = prefs()["mcp_write_requests"];
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["kind"], "read");
  EXPECT_EQ(queue[0]["verb"], "note_search");
  EXPECT_EQ(queue[0]["summary"], "");

  // What the search finds is read in full.
  const auto plan = value("note_search", R"({"query":"okapi"})")["items"][0]["noteId"].get<std::string>();
  EXPECT_EQ(value("note_read", R"({"note_id":")" + plan + R"("})")["noteId"], plan);

  app_.lock();
  EXPECT_EQ(std::get<mcp::McpCallFailure>(call("Claude", "vault_state", "{}")), mcp::McpCallFailure::VaultLocked);
}

namespace {

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The snapshot files of one note.
std::vector<std::filesystem::path> snapshots_of(const std::filesystem::path& root, const std::string& note) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(root / "snapshots")) return out;
  for (const auto& e : std::filesystem::directory_iterator(root / "snapshots"))
    if (e.path().filename().string().starts_with(note + "__")) out.push_back(e.path());
  return out;
}

using command_output::run_output;

}  // namespace

// The five writing tools through the entry: every overwrite keeps a
// snapshot equal to the sealed file it replaced, the guard is the hash of the
// text the tool read, an open editor session and a save in between stop the
// write, and writes outside the write folders wait in the sealed queue.
TEST_F(McpToolCalls, WritesKeepARestorePointAndWaitForReviewOutsideTheWriteFolders) {
  const auto plan = note({"Work", "Plan", "alpha beta\n"});
  const auto shared = note({"Shared", "Shared", "gamma\n"});
  app_.ok("prefs", "upsert_saved_view",
          {{"view",
            {{"id", "tasks"}, {"name", "Tasks"}, {"view_type", "table"}, {"filters", {{"kind", "all"}}},
             {"version", 1}, {"write_fields", {"status", "template"}}}}});
  app_.ok("prefs", "set_view_approval", {{"viewId", "tasks"}, {"version", 1}});
  grant("Claude", {"Private"}, {"Work"});
  const auto note_file = app_.root() / "notes" / (plan + ".kln");
  const auto id_args = [&](const std::string& id, const std::string& rest) {
    return R"({"note_id":")" + id + "\"," + rest + "}";
  };

  // Each overwrite leaves one more snapshot, equal to the file it replaced.
  struct Write {
    const char* tool;
    std::string rest;
  };
  const std::vector<Write> writes = {
      {"note_append", R"("markdown":"delta")"},
      {"note_edit", R"("source":"beta","replacement":"BETA")"},
      {"note_set_field", R"("view_id":"tasks","field":"status","value":"open")"},
  };
  for (const auto& w : writes) {
    const auto sealed = file_bytes(note_file);
    const auto before = snapshots_of(app_.root(), plan);
    (void)value(w.tool, id_args(plan, w.rest));
    const auto after = snapshots_of(app_.root(), plan);
    ASSERT_EQ(after.size(), before.size() + 1) << w.tool;
    bool kept = false;
    for (const auto& snap : after) kept = kept || file_bytes(snap) == sealed;
    EXPECT_TRUE(kept) << w.tool;
    EXPECT_NE(file_bytes(note_file), sealed) << w.tool;
  }
  const auto text = app_.ok("notes", "note_read", {{"noteId", plan}}).get<std::string>();
  EXPECT_EQ(text, "---\nfolder: Work\nstatus: open\n---\n# Plan\nalpha BETA\n\ndelta\n");
  // The guard is the hash of exactly that text.
  testkit::put_file(app_.tmp / "text", text);
  EXPECT_EQ(run_output("sha256sum " + (app_.tmp / "text").string()).substr(0, 64),
            kelo::hex::encode_lower(kelo_core::plugins::notes::commands::text_sha256(text)));

  // Refusals that leave the note as it was.
  const auto sealed = file_bytes(note_file);
  EXPECT_EQ(refusal("note_set_field", id_args(plan, R"("view_id":"tasks","field":"Template","value":"true")")).first,
            "field_reserved");
  EXPECT_EQ(refusal("note_set_field", id_args(plan, R"("view_id":"nope","field":"status","value":"x","expected_value":"open")")),
            Refusal("view_not_approved", "nope"));
  EXPECT_EQ(refusal("note_edit", id_args(plan, R"("source":"folder: Work","replacement":"folder: Shared")")).first,
            "edit_would_move");
  EXPECT_EQ(refusal("note_move", id_args(plan, R"("folder":"Private")")),
            Refusal("out_of_scope_folder", "private/"));
  EXPECT_EQ(refusal("note_create", R"({"folder":"Work","title":"a\"b","body":"x"})").first, "unwritable_title");
  EXPECT_EQ(refusal("note_create", R"({"folder":"Work","title":"Meet","body":"---\nkind: event\nstart: 2024-05-02T10:00\nend: 2024-05-01T10:00\n---\n"})"),
            Refusal("event_write_refused", "end-before-start"));
  // The page's own field write refuses the template marker as well now.
  const auto ui = app_.call("notes", "note_set_field",
                            {{"noteId", plan}, {"viewId", "tasks"}, {"field", "template"}, {"newValue", "true"}});
  EXPECT_EQ(unlocked_app::kind(ui), "FieldReserved") << ui.json;
  // An editor session owns the note.
  ASSERT_TRUE(app_.call("live", "live_session_open", {{"noteId", plan}}).ok);
  EXPECT_EQ(refusal("note_append", id_args(plan, R"("markdown":"x")")),
            Refusal("note_open_in_editor", plan));
  EXPECT_EQ(file_bytes(note_file), sealed);

  // A new note in a write folder, and writes that wait for the user.
  const auto created = value("note_create", R"({"folder":" Work ","title":"Fresh","body":"hello\n"})");
  EXPECT_EQ(created["folder"], "Work/");
  const auto fresh = app_.ok("notes", "note_read", {{"noteId", created["noteId"]}}).get<std::string>();
  EXPECT_EQ(fresh, "---\ntitle: Fresh\nfolder: Work/\n---\n\nhello\n");
  EXPECT_EQ(refusal("note_create", R"({"folder":"Shared","title":"Idea","body":"secret words"})"),
            Refusal("write_queued_for_review", "shared/"));
  EXPECT_EQ(refusal("note_create", R"({"folder":"Shared","title":"Idea again","body":"x"})").first,
            "write_queued_for_review");
  EXPECT_EQ(refusal("note_move", id_args(shared, R"("folder":"Work")")),
            Refusal("write_queued_for_review", "shared/"));

  // What waits, read back from the sealed record after a lock.
  app_.lock();
  app_.unlock();
  const auto prefs = app_.ok("prefs", "prefs_read");
  const auto queue = prefs["mcp_write_requests"];
  ASSERT_EQ(queue.size(), 2u) << queue.dump();
  std::set<std::string> verbs;
  for (const auto& r : queue) {
    verbs.insert(r["verb"]);
    EXPECT_EQ(r["folder"], "shared/");
    EXPECT_EQ(r["kind"], "write");
    EXPECT_EQ(r["summary"].get<std::string>().find("secret"), std::string::npos);
  }
  EXPECT_EQ(verbs, (std::set<std::string>{"note_create", "note_move"}));
  EXPECT_FALSE(prefs["mcp_connections"]["Claude"]["last_used_at"].is_null());
}

// The queue holds eight requests in all and one connection cannot push out
// another's: a write that finds it full of others' requests is refused.
TEST_F(McpToolCalls, AFullQueueOfOtherRequestsRefusesTheWrite) {
  grant("Claude", json::array(), {"Work"});
  grant("Other", json::array());
  for (int i = 0; i < 8; ++i) {
    const std::string args = R"({"folder":"F)" + std::to_string(i) + R"(","title":"t","body":"b"})";
    EXPECT_EQ(refusal("note_create", args, "Other").first, "write_queued_for_review") << i;
  }
  EXPECT_EQ(refusal("note_create", R"({"folder":"Shared","title":"t","body":"b"})"),
            Refusal("out_of_scope_folder", "shared/"));
  EXPECT_EQ(app_.ok("prefs", "prefs_read")["mcp_write_requests"].size(), 8u);
}

}  // namespace mcp_tool_calls_test
