// Walks the IPC command index: every command of every plugin has exactly one
// allow permission in its plugin's manifest and the grants its callers need,
// and the resolved table has the shape the grant rules give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/app_context.hpp"

namespace command_index_test {

namespace {

using desktop::AccessRequest;
using desktop::CallOrigin;
using desktop::CommandAuthorityTable;

// Single bits, so that window classes combine: Main | Note is 3, and patterns_of takes the mask
// apart again.
enum Caller : unsigned { Main = 1, Note = 2, Pdf = 4 };

// The callers given here replace those of the plugin for the listed commands; they are not added
// to them.
struct Group {
  unsigned callers;
  std::vector<std::string> commands;
};

// One row per plugin: its command count, who may call most of its commands
// (with the run-time capabilities in), and the smaller groups that differ.
struct PluginCase {
  std::string plugin;
  std::size_t count;
  unsigned callers;
  std::vector<Group> groups;
};

// The rows must stand in the order of the IPC command index, because the test pairs the two by
// position. A new command changes the count of its row, the total of 382 and the numbers in
// StaticTableShape; if its callers differ from the row's, it also needs an entry in a group.
const std::vector<PluginCase>& index_cases() {
  static const std::vector<PluginCase> cases = {
      {"account", 1, Main, {}},
      {"agent", 8, Main | Note, {}},
      {"attachments", 21, Main,
       {{Main | Note,
         {"attachment_import", "catalog_list", "attachment_read_text", "attachment_read_structured",
          "attachment_read_extracted_text"}}}},
      {"backup", 7, Main, {}},
      {"chats", 6, Main, {}},
      {"cli-bridge", 1, Main, {}},
      {"clipper-pairing", 9, Main, {}},
      {"detached-window", 2, Main, {}},
      {"device-binding", 1, Main, {}},
      {"diagnostics", 9, Main, {}},
      {"export", 2, Main, {}},
      {"graph-layout", 2, Main, {}},
      {"importer", 12, Main, {}},
      {"live", 6, Main, {}},
      {"local-inference", 20, Main, {}},
      {"mcp", 2, Main, {}},
      {"member-names", 3, Main, {}},
      {"memory", 7, Main, {}},
      {"notes", 15, Main | Note, {{Main, {"note_set_field", "note_write_batch_transactional", "note_delete"}}}},
      {"pdf-export", 3, Pdf, {{Main | Note, {"pdf_export_render"}}}},
      {"plain-file", 10, Main, {}},
      {"prefs", 90, Main, {{Main | Note, {"prefs_read"}}}},
      {"quick-unlock", 6, Main, {}},
      {"reminders", 5, Main, {}},
      {"screen-capture", 3, Main, {}},
      {"secret-export", 2, Main, {}},
      {"snapshots", 4, Main | Note, {}},
      {"spell", 4, Main | Note, {}},
      {"sync", 64, Main, {{Main | Note, {"sync_status", "sync_unsynced_edits", "sync_materialisation_progress"}}}},
      {"text-file", 2, Main, {}},
      {"themes", 5, Main | Note, {{Main, {"themes_import", "themes_delete"}}}},
      {"update", 4, Main, {}},
      {"vault-change-password", 1, Main, {}},
      {"vault-creation", 3, Main, {}},
      {"vault-delete", 1, Main, {}},
      {"vault-indices", 18, Main | Note, {}},
      {"vault-label", 3, Main, {}},
      {"vault-recover", 4, Main, {}},
      {"vault-repair", 2, Main, {}},
      {"vault-unlock", 11, Main, {}},
      {"workspace", 3, Main, {}},
  };
  return cases;
}

// Turns a caller mask into the window patterns that grants carry, for example Main | Note into
// main and note-*. A set is returned because the order of the grants is of no interest to the
// comparison.
std::set<std::string> patterns_of(unsigned callers) {
  std::set<std::string> out;
  if (callers & Main) out.insert("main");
  if (callers & Note) out.insert("note-*");
  if (callers & Pdf) out.insert("pdf-export");
  return out;
}

// The generated context with both run-time capabilities added, which is the state that the caller
// masks in index_cases describe. A capability that fails to be added shows its text in the failure
// message.
desktop::AppContext context_with_runtime_capabilities() {
  auto ctx = desktop::generate_context();
  EXPECT_TRUE(ctx.has_value());
  for (const char* plugin : {"agent", "local-inference"}) {
    const auto text = desktop::runtime_capability_text(plugin);
    EXPECT_TRUE(ctx->authority->add_capability(text).has_value()) << text;
  }
  return std::move(*ctx);
}

TEST(CommandIndex, EveryCommandHasOneAllowPermissionAndItsGrants) {
  const auto ctx = context_with_runtime_capabilities();
  const auto& manifests = ctx.authority->manifests();
  // Taken after the run-time capabilities went in, so it holds their grants as well; taken
  // earlier, the local-inference commands would have no entry.
  const CommandAuthorityTable table = ctx.authority->table();
  const auto index = desktop::ipc_command_index();

  // Equal lengths are asserted first because the loop uses one position for both lists.
  ASSERT_EQ(index.size(), index_cases().size());
  std::size_t total = 0;
  std::set<std::string> all_names;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const PluginCase& expected = index_cases()[i];
    const auto& entry = index[i];
    SCOPED_TRACE(expected.plugin);
    ASSERT_EQ(entry.plugin, expected.plugin);
    ASSERT_EQ(entry.commands.size(), expected.count);
    total += entry.commands.size();

    const auto manifest = manifests.find(expected.plugin);
    ASSERT_NE(manifest, manifests.end());
    for (std::string_view command : entry.commands) {
      SCOPED_TRACE(std::string(command));
      // Inserting a name that is already there returns false, so a command name used by two
      // plugins is caught here although the two would have different keys.
      EXPECT_TRUE(all_names.insert(std::string(command)).second) << "shared with another plugin";

      // Searches backwards from the command to the permissions that allow it. Deny permissions
      // keep their commands in a separate list, so they are not counted, and exactly one hit must
      // remain.
      std::vector<std::string> allowing;
      for (const auto& [id, permission] : manifest->second.permissions)
        if (std::find(permission.allowed_commands.begin(), permission.allowed_commands.end(), command) !=
            permission.allowed_commands.end())
          allowing.push_back(id);
      ASSERT_EQ(allowing.size(), 1u);
      EXPECT_TRUE(allowing[0].starts_with("allow-"));
      // The permission allows this command and nothing else, so granting it cannot open a second
      // command unnoticed.
      EXPECT_EQ(manifest->second.permissions.at(allowing[0]).allowed_commands,
                std::vector<std::string>{std::string(command)});

      // Starts from the callers of the whole plugin and lets a matching group override them. For
      // notes the start is Main | Note, but note_delete ends as Main alone.
      unsigned callers = expected.callers;
      for (const auto& g : expected.groups)
        if (std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end()) callers = g.callers;
      const auto grants = table.allowed.find(desktop::command_key(expected.plugin, command));
      ASSERT_NE(grants, table.allowed.end());
      std::set<std::string> got;
      // Each grant must name a single window pattern, no webview pattern and a local origin. The
      // result of insert is checked because the set would otherwise swallow a second grant for the
      // same window class.
      for (const auto& g : grants->second) {
        ASSERT_EQ(g.window_patterns.size(), 1u);
        EXPECT_TRUE(g.webview_patterns.empty());
        EXPECT_TRUE(g.origin.local);
        EXPECT_TRUE(got.insert(g.window_patterns[0]).second) << "two grants for one window class";
      }
      // Equality works both ways: a missing grant fails, and so does one for a window class that
      // should not have the command.
      EXPECT_EQ(got, patterns_of(callers));
    }
  }
  // The sum of the counts in index_cases, kept as a second figure so that a change to the index
  // has to be made knowingly in two places.
  EXPECT_EQ(total, 382u);
}

// Each plugin's default set lists its allow permissions in declared order.
TEST(CommandIndex, DefaultSetsFollowTheDeclaredOrder) {
  const auto manifests = desktop::command_manifests();
  for (const auto& entry : desktop::ipc_command_index()) {
    SCOPED_TRACE(std::string(entry.plugin));
    const auto& manifest = manifests.find(entry.plugin)->second;
    // This plugin has no default set, so whoever grants it must name its permissions one by one,
    // as its run-time capability does.
    if (entry.plugin == "local-inference") {
      EXPECT_FALSE(manifest.default_set.has_value());
      continue;
    }
    ASSERT_TRUE(manifest.default_set.has_value());
    std::vector<std::string> expected;
    for (std::string_view command : entry.commands) {
      // These two belong to the page that is being exported. They are left out of the default set
      // and are reached through pdf-export:page instead.
      if (command == "pdf_export_payload" || command == "pdf_export_ready") continue;
      // The one permission whose name does not follow from its command: the command ends in
      // folders, the permission in folder.
      expected.push_back(command == "attachment_set_folders" ? "allow-attachment-set-folder"
                                                             : "allow-" + desktop::permission_stem(command));
    }
    // Compares vectors, so a set with the right members in another order fails too.
    EXPECT_EQ(manifest.default_set->members, expected);
  }
}

// Looks at the table as resolved from the static capabilities alone; nothing has been added at run
// time here.
TEST(CommandIndex, StaticTableShape) {
  auto resolved = desktop::resolved_authority_table();
  ASSERT_TRUE(resolved.has_value());
  const CommandAuthorityTable& t = *resolved;

  // Counts grants in total and per window class, and in both the commands granted to exactly the
  // main window and the note windows.
  std::size_t grants = 0, both = 0;
  std::map<std::string, std::size_t> by_class;
  for (const auto& [key, list] : t.allowed) {
    grants += list.size();
    std::set<std::string> classes;
    for (const auto& g : list) {
      ++by_class[g.window_patterns[0]];
      classes.insert(g.window_patterns[0]);
    }
    // Where main is among the callers, its grant comes first. The scope numbers of open_path below
    // rest on the same order.
    if (classes.contains("main")) {
      EXPECT_EQ(list.front().window_patterns[0], "main") << key;
    }
    if (classes == std::set<std::string>{"main", "note-*"}) ++both;
  }
  // The four figures depend on each other. Per class there are 402 + 108 + 2 = 512 grants, and 100
  // commands have two of them, which leaves 512 - 100 = 412 different commands. A change to one
  // figure therefore has to fit the others.
  EXPECT_EQ(t.allowed.size(), 412u);
  EXPECT_EQ(grants, 512u);
  EXPECT_EQ(by_class, (std::map<std::string, std::size_t>{{"main", 402}, {"note-*", 108}, {"pdf-export", 2}}));
  EXPECT_EQ(both, 100u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.plugin_less_command_check);

  // Scopes are stored once per grant and not merged, so the equal scopes of the main and the note
  // grant take two entries, with ids counted from 1.
  ASSERT_EQ(t.command_scopes.size(), 2u);
  // The first list holds the allowed entries; the second stays empty. The $APPDATA prefix is still
  // unexpanded in the table and is filled in when a path is checked.
  const desktop::GrantScope vault_paths{{desktop::ScopeValue::entry("path", "$APPDATA/vaults"),
                                         desktop::ScopeValue::entry("path", "$APPDATA/vaults/*"),
                                         desktop::ScopeValue::entry("path", "$APPDATA/vault")},
                                        {}};
  EXPECT_EQ(t.command_scopes.at(1), vault_paths);
  EXPECT_EQ(t.command_scopes.at(2), vault_paths);
  const auto& open_path = t.allowed.at("plugin:opener|open_path");
  ASSERT_EQ(open_path.size(), 2u);
  // The scope id ties a grant to its entry in command_scopes. The main grant comes first and has
  // 1, the note grant has 2.
  EXPECT_EQ(open_path[0].scope_id, 1u);
  EXPECT_EQ(open_path[1].scope_id, 2u);

  // Global scopes are keyed by plugin name and not by a grant's number, so one entry serves the
  // whole plugin.
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const desktop::GrantScope urls{{desktop::ScopeValue::entry("url", "mailto:*"),
                                  desktop::ScopeValue::entry("url", "tel:*"),
                                  desktop::ScopeValue::entry("url", "http://*"),
                                  desktop::ScopeValue::entry("url", "https://*")},
                                 {}};
  EXPECT_EQ(t.global_scopes.at("opener"), urls);

  // "begin" is a command of vault-creation only.
  EXPECT_TRUE(t.allowed.contains("plugin:vault-creation|begin"));
  EXPECT_FALSE(t.allowed.contains("plugin:notes|begin"));
  // Statically nothing of local-inference, and agent only for note windows.
  for (const auto& [key, list] : t.allowed) {
    // The grants for main that are missing here are the ones the run-time capabilities bring in
    // later.
    EXPECT_FALSE(key.starts_with("plugin:local-inference|")) << key;
    if (key.starts_with("plugin:agent|")) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].window_patterns[0], "note-*");
    }
  }
}

// Goes through the whole check instead of reading the table, so it also covers the matching of
// window and origin. The two commands of the export page must be refused to main, and every other
// indexed command allowed.
TEST(CommandIndex, MainWindowReachesEverythingButThePdfPageOnceCapabilitiesAreIn) {
  const auto ctx = context_with_runtime_capabilities();
  const CallOrigin local = CallOrigin::local_asset();
  for (const auto& entry : desktop::ipc_command_index()) {
    for (std::string_view command : entry.commands) {
      const bool page_only = command == "pdf_export_payload" || command == "pdf_export_ready";
      const auto r = ctx.authority->check(AccessRequest{entry.plugin, command, "main", "main", local});
      EXPECT_EQ(r.has_value(), !page_only) << entry.plugin << "|" << command;
    }
  }
}

TEST(PermissionManifests, ReferenceEdgeCases) {
  const auto manifests = desktop::command_manifests();
  // Resolves a reference, which may name a permission or a set, and joins the allowed commands of
  // the permissions found, in their order. A reference that fails is reported, and the list stays
  // empty instead of an error being dereferenced.
  auto commands_of = [&](std::string_view reference) {
    std::vector<std::string> out;
    auto r = desktop::resolve_permission_reference(manifests, reference);
    EXPECT_TRUE(r.has_value()) << reference;
    if (r)
      for (const auto* p : *r) out.insert(out.end(), p->allowed_commands.begin(), p->allowed_commands.end());
    return out;
  };
  using V = std::vector<std::string>;
  // The permission name is singular and the command plural. The plural form of the permission is
  // among the failing references below.
  EXPECT_EQ(commands_of("attachments:allow-attachment-set-folder"), V{"attachment_set_folders"});
  EXPECT_EQ(commands_of("local-inference:allow-infer"), V{"infer"});
  // The default set leaves out the two page commands, which the next reference brings in.
  EXPECT_EQ(commands_of("pdf-export:default"), V{"pdf_export_render"});
  EXPECT_EQ(commands_of("pdf-export:page"), (V{"pdf_export_payload", "pdf_export_ready"}));
  // A named set that covers just the three sync commands which note windows may call.
  EXPECT_EQ(commands_of("sync:detached-status"),
            (V{"sync_status", "sync_unsynced_edits", "sync_materialisation_progress"}));

  // The errors tell apart how far a reference got. Without a colon, or with nothing on one side of
  // it, it is Malformed. After that come a plugin that has no manifest, a plugin without a default
  // set, and an identifier the plugin does not know.
  struct Bad {
    std::string reference;
    desktop::ReferenceError error;
  } bad[] = {
      {"attachments:allow-attachment-set-folders", desktop::ReferenceError::UnknownIdentifier},
      {"local-inference:default", desktop::ReferenceError::NoDefaultSet},
      {"navigation-policy:default", desktop::ReferenceError::UnknownPlugin},
      {"prefs", desktop::ReferenceError::Malformed},
      {":default", desktop::ReferenceError::Malformed},
      {"prefs:", desktop::ReferenceError::Malformed},
  };
  for (const auto& b : bad) {
    auto r = desktop::resolve_permission_reference(manifests, b.reference);
    ASSERT_FALSE(r.has_value()) << b.reference;
    EXPECT_EQ(r.error(), b.error) << b.reference;
  }

  // Nothing but the allow and deny permissions of its commands, and the one
  // scope-only permission of the opener, is in the application's manifests.
  for (const auto& entry : desktop::ipc_command_index()) {
    const auto& m = manifests.find(entry.plugin)->second;
    // One allow and one deny permission for each command, so the 90 commands of prefs make 180
    // permissions.
    EXPECT_EQ(m.permissions.size(), 2 * entry.commands.size()) << entry.plugin;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_FALSE(p.has_scope()) << id;
      // The sum over both lists is one, so a permission either allows or denies a single command
      // and never does both.
      EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
    }
  }
}

TEST(CommandIndex, RuntimeCapabilityTexts) {
  // Parses the capability text back, checks that it is named after its plugin and meant for the
  // main window alone, and returns its references in the order written. A text that does not parse
  // gives an empty list.
  auto references = [](std::string_view plugin) {
    auto cap = desktop::parse_capability(desktop::runtime_capability_text(plugin));
    EXPECT_TRUE(cap.has_value()) << plugin;
    std::vector<std::string> out;
    if (!cap) return out;
    EXPECT_EQ(cap->identifier, plugin);
    EXPECT_EQ(cap->windows, std::vector<std::string>{"main"});
    for (const auto& p : cap->permissions) out.push_back(p.reference);
    return out;
  };
  // The agent plugin has a default set, so one reference is enough.
  EXPECT_EQ(references("agent"), std::vector<std::string>{"agent:default"});
  // All 20 permissions are spelled out because local-inference:default does not resolve. The order
  // counts in the comparison below.
  std::vector<std::string> local;
  for (const char* id : {"allow-infer", "allow-infer-ambient", "allow-infer-batch", "allow-chat-stop",
                         "allow-transcribe", "allow-read-transcript", "allow-suggest-tags", "allow-set-model-path",
                         "allow-get-model-path", "allow-ai-capability-report", "allow-get-ai-endpoint",
                         "allow-set-ai-endpoint", "allow-list-provider-models", "allow-download-model",
                         "allow-cancel-model-download", "allow-remove-model", "allow-seed-memory-status",
                         "allow-seed-memory-payload", "allow-seed-memory-generate", "allow-seed-memory-cancel"})
    local.push_back(std::string("local-inference:") + id);
  EXPECT_EQ(references("local-inference"), local);
  // A plugin without a run-time capability gives an empty text and not an error.
  EXPECT_TRUE(desktop::runtime_capability_text("prefs").empty());
}

}  // namespace

}  // namespace command_index_test
