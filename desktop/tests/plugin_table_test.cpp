// The plugin table through the headless shell and the application's real
// command authority: the registered plugins and their order, which commands
// each one handles, the argument reader, and a vault's life from creation to
// lock through the commands as the page calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kelo_core/live.hpp"
#include "unlocked_app.hpp"

namespace plugin_table_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using unlocked_app::detail;
using unlocked_app::kCheapKdf;
using unlocked_app::kind;
using unlocked_app::kPassword;

// The application's plugins whose bodies are built, in registration order.
const std::vector<std::string> kRegistered = {
    "update",         "backup",         "export",         "text-file",     "secret-export", "vault-creation", "vault-unlock", "vault-recover",
    "vault-change-password", "vault-delete", "vault-repair", "prefs",      "themes",       "member-names", "device-binding",
    "mcp",            "notes",          "snapshots",      "sync",          "vault-indices",  "quick-unlock", "attachments",
    "importer",
    "graph-layout",   "reminders",      "live",          "chats",          "memory",         "vault-label",    "account",      "screen-capture",
    "plain-file",     "diagnostics",    "workspace",      "pdf-export",     "detached-window", "clipper-pairing", "cli-bridge", "spell",
    "local-inference", "agent",
};

// The rig starts out unbuilt, so a test calls build() before anything else; that leaves room to
// wrap a plugin's handler first. After that, call() sends a command by plugin and name with its
// arguments as JSON text, and create_vault() makes a vault to work on.
class PluginTable : public ::testing::Test {
 protected:
  // `wrap` may replace a plugin's handler before the build.
  void build(const std::function<void(desktop::Plugin&)>& wrap = {}) {
    // The reveal hook is replaced by one that records the path and reports success, so a command
    // that asks to show a file opens nothing on the machine running the test.
    rig_.build({.reveal =
                    [this](const fs::path& p) {
                      revealed_ = p;
                      return true;
                    },
                .wrap = wrap});
  }

  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return rig_.call_text(std::move(plugin), std::move(command), std::move(args));
  }

  // A new vault through begin and commit; its id.
  std::string create_vault() { return rig_.create(); }

  // Declared before rig_ and therefore destroyed after it: the reveal hook handed to rig_ writes
  // here through the captured this pointer, so the path has to outlive the application.
  fs::path revealed_;
  unlocked_app::UnlockedApp rig_{unlocked_app::UnlockedApp::Unbuilt{}};
};

}  // namespace

// The vectors are compared element by element, so a plugin that is added, dropped or merely moved
// fails the test. kRegistered has to change together with the registration.
TEST_F(PluginTable, RegistersTheBuiltPluginsInTheirOrder) {
  build();
  EXPECT_EQ(rig_.app->plugin_names(), kRegistered);
}

// Every command of a registered plugin reaches its handler and answers (a
// result, its error or the argument error); none is left to the shell's
// MissingCommand.
TEST_F(PluginTable, EveryBuiltCommandIsHandled) {
  build();
  std::size_t handled = 0;
  // The index supplies the command names, so a command listed there without a branch in its
  // handler shows up as MissingCommand.
  for (const auto& row : desktop::ipc_command_index()) {
    // Rows of plugins absent from kRegistered are passed over and do not enter the count below.
    if (std::find(kRegistered.begin(), kRegistered.end(), row.plugin) == kRegistered.end()) continue;
    for (std::string_view command : row.commands) {
      SCOPED_TRACE(std::string(row.plugin) + "|" + std::string(command));
      // The arguments are an empty object and the test unlocks no vault itself, so a refusal is as
      // good as a result here. The calls share one application, and a command that needs no
      // argument really runs and may leave state for the next one.
      const auto answer = call(std::string(row.plugin), std::string(command));
      EXPECT_NE(kind(answer), "CommandDropped") << answer.json;
      EXPECT_NE(kind(answer), "CommandFailed") << answer.json;
      EXPECT_NE(kind(answer), "MissingCommand") << answer.json;
      if (kind(answer) != "MissingCommand") ++handled;
    }
  }
  // The total keeps the loop from passing on too little: were a row to vanish from the index or a
  // plugin name to stop matching, fewer commands would be tried and no expectation inside the loop
  // would notice. A command added to a registered plugin changes this number.
  EXPECT_EQ(handled, 382u);
}

// A handler matches names exactly: a name in other letters is not its own.
TEST_F(PluginTable, ANameInOtherLettersIsNotHandled) {
  build();
  // A second table over the same directories lets the test call the handlers directly. Through the
  // shell an unknown name would get the shell's own answer; here the handler's return value shows
  // whether it claimed the name.
  auto table = desktop::plugin_table({rig_.dirs, {}, kCheapKdf});
  for (const auto& row : desktop::ipc_command_index()) {
    const auto plugin = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.name == row.plugin; });
    if (plugin == table.end()) continue;
    for (std::string_view command : row.commands) {
      std::string upper(command);
      // The character is taken as unsigned char because std::toupper is undefined for a negative
      // value other than EOF. For example, note_read becomes NOTE_READ.
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      const desktop::IpcCall call{"main", "main", desktop::CallOrigin::local_asset(), plugin->name, upper, "{}"};
      // The responder is null because the test looks at what the handler returns, not at an
      // answer. A handler is expected to decline the name before it does any work.
      desktop::Invocation inv(*rig_.app, call, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
      // False means that the handler does not know the command; comparing without regard to case
      // would return true here.
      EXPECT_FALSE(plugin->handler(inv)) << plugin->name << "|" << upper;
    }
  }
}

// The platform label needs no vault; a read without one is refused before
// any file is read; a name with a trailing space is not the command.
TEST_F(PluginTable, ThePrefsPluginAnswersWithoutAVault) {
  build();
  const auto platform = call("prefs", "device_platform");
  EXPECT_TRUE(platform.ok);
  // The answer is a JSON string, quotes included, and ties this test to a Linux build.
  EXPECT_EQ(platform.json, "\"linux\"");
  EXPECT_EQ(kind(call("prefs", "prefs_read")), "SlotNotUnlocked");
  auto table = desktop::plugin_table({rig_.dirs, {}, kCheapKdf});
  const auto prefs = std::find_if(table.begin(), table.end(), [](const auto& p) { return p.name == "prefs"; });
  // Stops the test before the end iterator is dereferenced below.
  ASSERT_NE(prefs, table.end());
  // The near misses cover a trailing space, one changed letter and a name wholly in capitals, so
  // trimming or folding case in the handler would be caught.
  for (std::string name : {"prefs_read ", "Device_platform", "PREFS_READ"}) {
    const desktop::IpcCall call{"main", "main", desktop::CallOrigin::local_asset(), "prefs", name, "{}"};
    desktop::Invocation inv(*rig_.app, call, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
    EXPECT_FALSE(prefs->handler(inv)) << name;
  }
}

// The attachment commands are matched whole and case for case; one that
// needs no vault-side neighbour answers the vault's own refusal.
TEST_F(PluginTable, TheAttachmentsPluginMatchesWholeNames) {
  build();
  // The whole text is compared, so the refusal must carry its kind and nothing else, such as a
  // detail.
  EXPECT_EQ(call("attachments", "catalog_list").json, R"({"kind":"Locked"})");
  auto table = desktop::plugin_table({rig_.dirs, {}, kCheapKdf});
  const auto plugin = std::find_if(table.begin(), table.end(), [](const auto& p) { return p.name == "attachments"; });
  ASSERT_NE(plugin, table.end());
  // Besides changed case, a longer name and a trailing space, the list holds the empty name and a
  // well-formed one that this handler does not take. A prefix match would wrongly accept
  // catalog_lists as catalog_list.
  for (std::string name : {"Catalog_list", "catalog_lists", "catalog_list ", "", "attachment_refs"}) {
    const desktop::IpcCall call{"main", "main", desktop::CallOrigin::local_asset(), "attachments", name, "{}"};
    desktop::Invocation inv(*rig_.app, call, std::make_shared<json>(json::object()), {}, desktop::Responder(nullptr));
    EXPECT_FALSE(plugin->handler(inv)) << name;
  }
}

// The account-plane rows answer the core's errors as {"kind"} alone; the
// beta terms and the person status need no vault.
TEST_F(PluginTable, TheSyncAccountRowsAnswerWithoutAServer) {
  // The steps share one application and their order matters: the beta terms are first unaccepted,
  // then accepted, then read back. Answers are compared as text, so the order of keys in the
  // person status counts too.
  build();
  EXPECT_EQ(call("sync", "sync_list_devices").json, R"({"kind":"NotEnrolled"})");
  EXPECT_EQ(call("sync", "sync_approve_device", R"({"deviceIdHex":"00"})").json, R"({"kind":"Internal"})");
  EXPECT_EQ(call("sync", "sync_account_status").json, "null");
  EXPECT_EQ(call("sync", "sync_head_fingerprint").json, "null");
  EXPECT_EQ(call("sync", "sync_beta_terms_accepted", R"({"version":"b1"})").json, "false");
  EXPECT_EQ(call("sync", "sync_accept_beta_terms", R"({"version":"b1"})").json, "null");
  EXPECT_EQ(call("sync", "sync_beta_terms_accepted", R"({"version":"b1"})").json, "true");
  // Acceptance is kept for the exact version string: b1 was accepted above, yet B1 still answers
  // false.
  EXPECT_EQ(call("sync", "sync_beta_terms_accepted", R"({"version":"B1"})").json, "false");
  EXPECT_EQ(call("sync", "sync_person_status").json,
            R"({"enrolled":false,"state":null,"identity_unlocked":false,"person_id_hex":null,)"
            R"("identity_code":null,"sealed_keypair_present":false})");
  EXPECT_EQ(call("sync", "sync_person_account_number").json, "null");
  EXPECT_EQ(call("sync", "sync_person_list_vaults").json, R"({"kind":"PersonSessionRequired"})");
  // The JSON escape makes the phrase a space, a tab and a space. It is a string, so decoding lets
  // it through, and the command itself refuses the blank phrase with BadRequest instead of
  // InvalidArgs.
  EXPECT_EQ(call("sync", "sync_person_unlock", R"({"phrase":" \t "})").json, R"({"kind":"BadRequest"})");
  // Locking after the refused unlock is a plain success, not an error.
  EXPECT_EQ(call("sync", "sync_person_lock", R"({"forget":false})").json, "null");
}

// The rows tell optional arguments from required ones: unlock takes a null or absent vaultId but
// not the number 7, while vault_delete refuses null as well as absence. No vault is created, so a
// row with good arguments may still fail later on; it just must not fail as InvalidArgs.
TEST_F(PluginTable, ArgumentsAreReadByKeyAndType) {
  build();
  struct Row {
    const char* plugin;
    const char* command;
    const char* args;
    const char* refused_key;  // empty: the body ran
  } rows[] = {
      {"vault-unlock", "unlock", R"({"password":"x"})", ""},
      {"vault-unlock", "unlock", R"({"vaultId":null,"password":"x"})", ""},
      {"vault-unlock", "unlock", R"({"vaultId":7,"password":"x"})", "vaultId"},
      {"vault-unlock", "unlock", R"({"vaultId":null})", "password"},
      {"vault-delete", "vault_delete", R"({})", "vaultId"},
      {"vault-delete", "vault_delete", R"({"vaultId":null})", "vaultId"},
      {"vault-label", "set_hide_vault_names", R"({"hidden":"yes"})", "hidden"},
      {"notes", "note_titles_batch", R"({"ids":["a",1]})", "ids"},
      {"notes", "note_write_batch_transactional", R"({"notes":[["0190a6e4-0000-7000-8000-000000000001","x"]]})", ""},
      {"notes", "note_write_batch_transactional", R"({"notes":[{"noteId":"n","plaintext":"x"}]})", ""},
      {"notes", "note_write_batch_transactional", R"({"notes":[["n"]]})", "notes"},
      {"notes", "note_write_batch_transactional", R"({"notes":[{"noteId":"n"}]})", "notes"},
      {"live", "live_session_set_presence", R"({"noteId":"n","selection":{"anchor":1}})", "selection"},
      {"live", "live_session_set_presence", R"({"noteId":"n","cursor":3,"selection":{"anchor":1,"head":2}})", ""},
      {"importer", "import_set_hold", R"({"active":true})", ""},
      {"attachments", "attachment_clean_unused", R"({})", "ids"},
      {"attachments", "attachment_clean_unused", R"({"ids":"abc"})", "ids"},
      {"attachments", "attachment_clean_unused", R"({"ids":["abc"]})", ""},
      {"attachments", "attachment_set_folders", R"({"assignments":[{"id":"a"}]})", "assignments"},
      {"attachments", "attachment_set_folders", R"({"assignments":[{"id":"a","folder":"f"}]})", ""},
      {"attachments", "attachment_import", R"({"source":{"kind":"bytes","bytes":[1]},"createdAt":-1})", "createdAt"},
      {"attachments", "attachment_import", R"({"source":{"kind":"bytes","bytes":[1]},"createdAt":1.5})", "createdAt"},
      {"attachments", "attachment_import", R"({"source":{"kind":"bytes","bytes":[1]},"createdAt":null})", ""},
      {"attachments", "attachment_import", R"({"source":{"kind":"bytes","bytes":[1]},"scope":7})", "scope"},
      {"attachments", "attachment_import", R"({"source":{"kind":"nope"}})", "source"},
      {"attachments", "attachment_export", R"({"id":"a","destination":"/tmp/x"})", "overwrite"},
      {"sync", "sync_person_unlock", R"({})", "phrase"},
      {"sync", "sync_person_unlock", R"({"phrase":7})", "phrase"},
      {"sync", "sync_person_lock", R"({})", "forget"},
      {"sync", "sync_person_lock", R"({"forget":"yes"})", "forget"},
      {"sync", "sync_person_create_invite", R"({"recipientCode":"c","vaultLabel":"v","createdAtSecs":-1})", "createdAtSecs"},
      {"sync", "sync_person_create_invite", R"({"recipientCode":"c","vaultLabel":"v","createdAtSecs":1.5})", "createdAtSecs"},
      {"sync", "sync_person_create_invite", R"({"recipientCode":"c","vaultLabel":"v","createdAtSecs":"7"})", "createdAtSecs"},
      {"sync", "sync_person_create_invite", R"({"recipientCode":"c","vaultLabel":"v","createdAtSecs":7})", ""},
      {"sync", "sync_person_accept_invite", R"({"inviteIdHex":"i","ownerCode":"c","phrase":"p"})", "password"},
      {"sync", "sync_member_join_vault", R"({"inviteIdHex":"i","vaultAccountHashHex":"a","password":"p"})", "phrase"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    const auto answer = call(row.plugin, row.command, row.args);
    // An empty string starts with its terminating zero, so this is false for rows whose arguments
    // are expected to pass.
    if (*row.refused_key) {
      EXPECT_EQ(kind(answer), "InvalidArgs") << answer.json;
      // The detail is the name of the top-level argument even when the fault lies deeper: a
      // selection without its head is reported as "selection", and a note given as a one-element
      // array as "notes".
      EXPECT_EQ(detail(answer), row.refused_key);
    } else {
      EXPECT_NE(kind(answer), "InvalidArgs") << answer.json;
    }
  }
  // A key given twice within one object is refused before any handler.
  const auto twice = call("notes", "note_write_batch_transactional",
                          R"({"notes":[{"noteId":"a","noteId":"b","plaintext":"x"}]})");
  // noteId appears as both "a" and "b"; a parser that kept the last value would quietly write to
  // b.
  EXPECT_EQ(kind(twice), "InvalidArgs") << twice.json;
}

// Created, unlocked, written, searched, restored, locked: each step a
// command as the page sends it, over the states the setup manages.
TEST_F(PluginTable, AVaultsLifeThroughTheCommands) {
  // What the wrapped handler saw, kept for checks after the call: a copy of the argument text and
  // a shared hold on the parsed arguments.
  struct Seen {
    std::string text_at_handler;
    std::shared_ptr<const json> args;
  };
  auto seen = std::make_shared<Seen>();
  build([seen](desktop::Plugin& p) {
    // The wrap is offered the plugins one by one; the others keep their handler as it is.
    if (p.name != "vault-unlock") return;
    // The original handler is copied into the capture before the assignment replaces it. Capturing
    // the plugin by reference would make the wrapper call itself without end.
    p.handler = [inner = p.handler, seen](desktop::Invocation& inv) {
      if (inv.command() == "unlock") {
        // Copied before the inner handler runs, so the check below shows that the password had
        // already left the text by the time the handler was entered.
        seen->text_at_handler = std::string(inv.args_text());
        // Sharing ownership keeps the parsed arguments alive after the call, so they can be
        // examined in the state in which the call left them.
        seen->args = inv.shared_args();
      }
      return inner(inv);
    };
  });
  const std::string id = create_vault();
  ASSERT_FALSE(id.empty());

  const auto unlocked = call("vault-unlock", "unlock", json{{"vaultId", id}, {"password", kPassword}}.dump());
  ASSERT_TRUE(unlocked.ok) << unlocked.json;
  // Neither the call's text nor its parsed arguments keep the password.
  EXPECT_EQ(seen->text_at_handler.find(kPassword), std::string::npos);
  // Also proves that the wrapper ran. Without it, the search in the text above would succeed on a
  // string that was never filled.
  ASSERT_TRUE(seen->args);
  EXPECT_EQ(seen->args->dump().find(kPassword), std::string::npos);
  EXPECT_EQ(call("vault-unlock", "vault_is_unlocked").json, "true");
  EXPECT_EQ(call("vault-unlock", "vault_active_id").json, json(id).dump());
  // A fresh vault has no vault.prefs: the defaults, as a plain result.
  const auto prefs = call("prefs", "prefs_read");
  ASSERT_TRUE(prefs.ok) << prefs.json;
  EXPECT_TRUE(json::parse(prefs.json).is_object());

  const auto created = call("notes", "note_create", R"({"plaintext":"# Harbour\n\nlighthouse keeper\n"})");
  ASSERT_TRUE(created.ok) << created.json;
  const std::string note = json::parse(created.json).get<std::string>();
  EXPECT_EQ(call("notes", "note_list").json, json::array({note}).dump());
  const auto found = json::parse(call("notes", "note_search", R"({"query":"lighthouse"})").json);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("note_id"), note);

  // Replaces the text, so that the word lighthouse can come back only through the snapshot
  // restored further down.
  const auto updated = call("notes", "note_update",
                            json{{"noteId", note}, {"plaintext", "# Harbour\n\nfog horn\n"}}.dump());
  ASSERT_TRUE(updated.ok) << updated.json;
  // Splices queued for the editor reach the page as the core wrote them,
  // their keys in the order the editor's protocol gives.
  const auto live_registry = rig_.app->states().get<kelo_core::plugins::live::LiveSessionRegistry>();
  ASSERT_TRUE(live_registry);
  // In "# Harbour" the offsets 2 to 9 cover the word Harbour, and the inserted text carries quotes
  // to test the escaping. The splice goes straight into the registry's queue, as a stand-alone
  // edit beside the note commands.
  live_registry->queue_splices(note, {{2, 9, "Quay \"a\""}});
  EXPECT_EQ(call("live", "live_session_take_remote_splices", json{{"noteId", note}}.dump()).json,
            R"([{"from":2,"to":9,"insert":"Quay \"a\""}])");
  // Taking the splices empties the queue; a second delivery would make the editor apply the same
  // edit twice.
  EXPECT_EQ(call("live", "live_session_take_remote_splices", json{{"noteId", note}}.dump()).json, "[]");

  const auto versions = json::parse(call("snapshots", "snapshot_list", json{{"noteId", note}}.dump()).json);
  ASSERT_FALSE(versions.empty());
  // The last entry of the list is the one whose text predates the update, as the read after the
  // restore confirms.
  const auto restored = call("snapshots", "snapshot_restore",
                             json{{"noteId", note}, {"snapshotUuid", versions.back().at("snapshot_uuid")}}.dump());
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(call("notes", "note_read", json{{"noteId", note}}.dump()).json,
            json("# Harbour\n\nlighthouse keeper\n").dump());

  const auto exported =
      call("export", "vault_export_markdown", json{{"destination", (rig_.tmp / "out").string()}}.dump());
  EXPECT_TRUE(exported.ok) << exported.json;

  EXPECT_TRUE(call("vault-unlock", "lock").ok);
  EXPECT_EQ(call("vault-unlock", "vault_is_unlocked").json, "false");
  // The id is still valid, so the refusal comes from the lock and not from an unknown note.
  EXPECT_EQ(kind(call("notes", "note_read", json{{"noteId", note}}.dump())), "VaultNotUnlocked");
}

// An exit killed while it persisted the search index leaves a torn delta
// record and a half-written temporary file: the next unlock still hydrates
// the index and finds the note.
TEST_F(PluginTable, AnUnlockAfterAPersistKilledMidwayHydrates) {
  build();
  const std::string id = create_vault();
  ASSERT_FALSE(id.empty());
  const std::string unlock = json{{"vaultId", id}, {"password", kPassword}}.dump();
  ASSERT_TRUE(call("vault-unlock", "unlock", unlock).ok);
  const auto created = call("notes", "note_create", R"({"plaintext":"# Harbour\n\nlighthouse keeper\n"})");
  ASSERT_TRUE(created.ok) << created.json;
  ASSERT_TRUE(call("vault-unlock", "lock").ok);  // persists the index

  const fs::path root = rig_.root();
  // Either form of the persisted index will do. If neither existed, the damage done below would
  // not be testing the recovery of a real index.
  ASSERT_TRUE(fs::exists(root / "vault.search") || fs::exists(root / "vault.search.delta"));
  {
    // Opened for appending, so records already in the delta file stay intact in front of the torn
    // one.
    std::ofstream torn(root / "vault.search.delta", std::ios::binary | std::ios::app);
    // The length is given because the text begins with zero bytes and would otherwise end at once:
    // four bytes and the thirteen characters of "half a record" make 17.
    torn << std::string("\x00\x00\x01\x20half a record", 17);
  }
  testkit::put_file(root / "vault.search.tmp", "half a snapshot");

  ASSERT_TRUE(call("vault-unlock", "unlock", unlock).ok);
  const auto found = json::parse(call("notes", "note_search", R"({"query":"lighthouse"})").json);
  // Exactly one hit: the damaged tail must neither lose the note nor make it appear twice.
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("note_id"), json::parse(created.json));
}

// The time is an argument in milliseconds, so the test needs no waiting.
TEST(ImportHold, HoldsForSixtySecondsFromTheLastRenewal) {
  desktop::ImportHold hold;
  EXPECT_FALSE(hold.is_held(0));
  hold.set(true, 1000);
  // Set at 1000, the hold is still on at 60000 and has ended at 61000: the sixtieth second is
  // already outside.
  EXPECT_TRUE(hold.is_held(1000 + 59000));
  EXPECT_FALSE(hold.is_held(1000 + 60000));
  // A renewal counts from its own time and does not add to what was left: from 31000 the hold runs
  // up to 91000, so 90999 is still held.
  hold.set(true, 31000);
  EXPECT_TRUE(hold.is_held(61000 + 29999));
  // A release ends the hold at once, although the last renewal would have carried it to 91000.
  hold.set(false, 40000);
  EXPECT_FALSE(hold.is_held(40001));
}

// The AI and MCP settings through the plugin: the provider key goes in but
// never comes back out; arguments of the wrong shape never reach a setter.
TEST_F(PluginTable, AiAndMcpSettingsThroughThePlugin) {
  build();
  const std::string id = create_vault();
  ASSERT_TRUE(call("vault-unlock", "unlock", json{{"vaultId", id}, {"password", kPassword}}.dump()).ok);
  constexpr std::string_view kKey = "sk-plugin-9f4e2";

  EXPECT_EQ(call("prefs", "ai_provider_has_key").json, "false");
  // The key is sent with a space on either side. The later search looks for the bare key, so it
  // would find a leak whether or not the spaces were kept.
  const auto set = call("prefs", "set_ai_provider_key", json{{"key", " " + std::string(kKey) + " "}}.dump());
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(call("prefs", "ai_provider_has_key").json, "true");
  EXPECT_EQ(call("prefs", "prefs_read").json.find(kKey), std::string::npos);

  const auto added = call("prefs", "set_ai_excluded_folders", R"({"mutation":{"add":["Work"]}})");
  EXPECT_EQ(added.json, "0");
  EXPECT_EQ(call("prefs", "set_chat_history_budget", R"({"budget":50000})").json, "null");
  // A budget of 50000 is a well-formed number, so the setter accepts it and answers null, but what
  // it stores is limited to 12000.
  EXPECT_EQ(json::parse(call("prefs", "prefs_read").json).at("chat_history_budget"), 12000);
  // The grant asks to write to Work/x, below the folder Work excluded above. The arguments have
  // the right shape, so the answer is the setter's InvalidValue and not the decoder's InvalidArgs.
  EXPECT_EQ(call("prefs", "set_mcp_connection_grant",
                 R"({"name":"claude","excludedFolders":[],"writeFolders":["Work/x"],"disabledVerbs":[]})")
                .json,
            R"({"kind":"InvalidValue"})");
  EXPECT_EQ(call("prefs", "rewrite_mcp_folder_paths", R"({"from":"a","to":"A"})").json, "0");

  // The budget is refused when negative, fractional, a string, or 4294967296, which is one more
  // than 32 unsigned bits can hold. In contrast to 50000 above, these are not limited but turned
  // away.
  const std::pair<const char*, const char*> bad[] = {
      {"set_chat_history_budget", R"({"budget":-1})"},
      {"set_chat_history_budget", R"({"budget":1.5})"},
      {"set_chat_history_budget", R"({"budget":"7"})"},
      {"set_chat_history_budget", R"({"budget":4294967296})"},
      {"set_ai_provider_key", R"({"key":7})"},
      {"set_ai_enabled", R"({"enabled":null})"},
      {"set_ai_excluded_folders", R"({"mutation":{"add":"Work"}})"},
      {"dismiss_mcp_write_request", R"({"connection":"c","folder":"f","kind":"append"})"},
      {"accept_mcp_read_request", R"({"connection":"c","folder":3})"},
      {"set_mcp_connection_grant", R"({"name":"c","excludedFolders":[1],"writeFolders":[],"disabledVerbs":[]})"},
  };
  for (const auto& [command, args] : bad) {
    SCOPED_TRACE(std::string(command) + " " + args);
    // The vault is unlocked here, so a refusal cannot be put down to a lock.
    EXPECT_EQ(kind(call("prefs", command, args)), "InvalidArgs");
  }
  // Still the value from before the loop: none of the refused budgets was stored.
  EXPECT_EQ(json::parse(call("prefs", "prefs_read").json).at("chat_history_budget"), 12000);
}

// The update setting lives in the config directory, made on first use.
TEST_F(PluginTable, TheUpdateSetting) {
  build();
  EXPECT_EQ(call("update", "update_get_auto_check").json, "true");
  // Reading the setting is enough to create the directory; nothing has been written through the
  // setter yet.
  EXPECT_TRUE(fs::is_directory(rig_.tmp / "config/app"));
  EXPECT_EQ(call("update", "update_set_auto_check", R"({"enabled":false})").json, "null");
  // The file is compared byte for byte: an indent of two spaces and no newline at the end.
  EXPECT_EQ(testkit::read_text(rig_.tmp / "config/app/update-prefs.json"), "{\n  \"auto_check\": false\n}");
  EXPECT_EQ(call("update", "update_get_auto_check").json, "false");
  EXPECT_EQ(kind(call("update", "update_set_auto_check", R"({"enabled":"no"})")), "InvalidArgs");
}


namespace {

// MemTotal of /proc/meminfo in KiB.
std::uint64_t mem_total_kib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == "MemTotal:") return value;
  return 0;
}

}  // namespace

// The desktop's ceiling is half the machine's memory, and the unlock keeps
// to it before deriving anything.
TEST_F(PluginTable, AVaultAskingForMoreThanHalfTheMemoryIsRefusedByUnlock) {
  build();
  const auto host = desktop::desktop_host(*rig_.app, rig_.dirs);
  const auto ceiling = host->max_kdf_memory_kib();
  ASSERT_TRUE(ceiling);
  const auto half = mem_total_kib() / 2;
  // Both comparisons allow 1024 KiB of difference for rounding. The second adds it to the ceiling
  // instead of taking it from half, since an unsigned subtraction could wrap around.
  EXPECT_LE(*ceiling, half + 1024);
  EXPECT_GE(*ceiling + 1024, half);

  const std::string id = create_vault();
  ASSERT_FALSE(id.empty());
  const auto meta_path = rig_.root() / "vault.meta";
  std::string meta;
  {
    std::ifstream in(meta_path, std::ios::binary);
    meta.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The stored parameters: version 1, memory 8192 KiB, one pass, one lane,
  // Argon2 0x13. Their memory cost is raised past the ceiling.
  const std::string params("\x01\x00\x00\x20\x00\x00\x00\x00\x01\x01\x13", 11);
  const auto at = meta.find(params);
  // Guards the patch below: if the stored parameters or their layout change, the test stops here
  // instead of overwriting the wrong bytes.
  ASSERT_NE(at, std::string::npos);
  // Skips the version byte and overwrites the four bytes of the memory cost. They are stored high
  // byte first, 00 00 20 00 for 8192, so the new value is 4294967295 KiB, nearly 4 TiB.
  meta.replace(at + 1, 4, "\xff\xff\xff\xff");
  {
    std::ofstream out(meta_path, std::ios::binary | std::ios::trunc);
    out << meta;
  }
  // The password is wrong on purpose: an answer about memory and not about the password shows that
  // the limit is checked first.
  const auto refused = call("vault-unlock", "unlock", nlohmann::json{{"vaultId", id}, {"password", "x"}}.dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("KdfMemoryExceedsHostCapability"), std::string::npos) << refused.json;
}

// The enrolment's credential is wiped from the call's text and its parsed
// arguments; its kind is one of two words.
TEST_F(PluginTable, EnrolmentTakesItsCredentialOutOfTheCall) {
  struct Seen {
    std::string text_at_handler;
    std::shared_ptr<const nlohmann::json> args;
  };
  auto seen = std::make_shared<Seen>();
  build([seen](desktop::Plugin& p) {
    if (p.name != "sync") return;
    // As in the vault's life test, the original handler is captured by copy and the text is
    // recorded before it runs, while the parsed arguments are held until after the call.
    p.handler = [inner = p.handler, seen](desktop::Invocation& inv) {
      if (inv.command() == "sync_enroll") {
        seen->text_at_handler = std::string(inv.args_text());
        seen->args = inv.shared_args();
      }
      return inner(inv);
    };
  });
  const std::string credential = "tidal-basin-credential";
  const auto answer = call(
      "sync", "sync_enroll",
      nlohmann::json{{"accountNumber", "KL-0000"}, {"credential", credential}, {"credentialKind", "recovery"}}.dump());
  // The arguments were accepted and the enrolment stopped for want of a configuration, so no
  // server is contacted. The credential must be gone even though the command failed.
  EXPECT_EQ(answer.json, R"({"kind":"NotConfigured"})");
  EXPECT_EQ(seen->text_at_handler.find(credential), std::string::npos);
  ASSERT_TRUE(seen->args);
  EXPECT_EQ(seen->args->dump().find(credential), std::string::npos);

  const auto bad_kind = call("sync", "sync_enroll", R"({"accountNumber":"a","credential":"b","credentialKind":"pin"})");
  EXPECT_EQ(kind(bad_kind), "InvalidArgs");
  // The detail names the argument and not the rejected word "pin".
  EXPECT_EQ(detail(bad_kind), "credentialKind");
  // Both credential and credentialKind are missing; the first one read is the one reported.
  EXPECT_EQ(detail(call("sync", "sync_enroll", R"({"accountNumber":"a"})")), "credential");
}

}  // namespace plugin_table_test
