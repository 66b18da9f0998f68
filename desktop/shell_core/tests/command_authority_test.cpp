// The command authority: who may call what, the order of the check, the
// capabilities added at run time, and the scopes handed to the opener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_context.hpp"
#include "desktop/opener_scope.hpp"

namespace command_authority_test {

namespace {

using desktop::AccessRefusal;
using desktop::AccessRequest;
using desktop::CallOrigin;
using desktop::CapabilityErrorKind;
using desktop::CommandAuthority;

// Each call generates a new context, so a test can add capabilities without changing what another
// test sees. The context itself ends with this function; the returned shared pointer keeps the
// authority alive.
std::shared_ptr<CommandAuthority> app_authority() {
  auto ctx = desktop::generate_context();
  EXPECT_TRUE(ctx.has_value());
  return ctx->authority;
}

// Puts the one label into both label fields of the request and reduces the result to yes or no.
// Tests that need the refusal reason or the scopes call check themselves.
bool allowed(const CommandAuthority& a, std::string_view window, std::string_view plugin, std::string_view command,
             const CallOrigin& origin = CallOrigin::local_asset()) {
  return a.check(AccessRequest{plugin, command, window, window, origin}).has_value();
}

// One call with two expected answers: before and after the capabilities for agent and
// local-inference are added at run time.
struct CallCase {
  std::string window, plugin, command;
  bool before_runtime, after_runtime;
};

// Walks one table twice over the same authority, so the second pass also shows that the additions
// leave the other rows alone. For example, agent_start from main turns from refused to allowed,
// while infer from note-4f1c stays refused both times.
TEST(CommandAuthority, WhoMayCallWhat) {
  const CallCase cases[] = {
      {"note-4f1c", "prefs", "prefs_read", true, true},
      {"note-4f1c", "prefs", "set_theme", false, false},
      {"main", "prefs", "set_theme", true, true},
      {"main", "agent", "agent_start", false, true},
      {"note-4f1c", "agent", "agent_start", true, true},
      {"main", "local-inference", "infer", false, true},
      {"note-4f1c", "local-inference", "infer", false, false},
      {"pdf-export", "pdf-export", "pdf_export_payload", true, true},
      {"pdf-export", "pdf-export", "pdf_export_ready", true, true},
      {"pdf-export", "pdf-export", "pdf_export_render", false, false},
      {"pdf-export", "event", "listen", false, false},
      {"main", "pdf-export", "pdf_export_ready", false, false},
      {"main", "pdf-export", "pdf_export_render", true, true},
      {"note-4f1c", "pdf-export", "pdf_export_render", true, true},
      {"main", "deep-link", "get_current", true, true},
      {"note-4f1c", "deep-link", "get_current", false, false},
      {"note-4f1c", "event", "listen", true, true},
      {"main", "window", "destroy", true, true},
      {"main", "vault-creation", "begin", true, true},
      {"main", "notes", "begin", false, false},
      // Labels are matched exactly, case-sensitively; "note-" alone is a note window.
      {"Main", "prefs", "prefs_read", false, false},
      {"main2", "prefs", "prefs_read", false, false},
      {"main ", "prefs", "prefs_read", false, false},
      {"note", "prefs", "prefs_read", false, false},
      {"note-", "prefs", "prefs_read", true, true},
      {"Note-4f1c", "prefs", "prefs_read", false, false},
      {"", "prefs", "prefs_read", false, false},
  };
  auto authority = app_authority();
  // This pass must come before the additions below, because they change the same authority object.
  for (const auto& c : cases)
    EXPECT_EQ(allowed(*authority, c.window, c.plugin, c.command), c.before_runtime)
        << c.window << " " << c.plugin << "|" << c.command;
  // The additions are asserted rather than expected: without them the second column of the table
  // would be compared against the wrong state.
  for (const char* plugin : {"agent", "local-inference"})
    ASSERT_TRUE(authority->add_capability(desktop::runtime_capability_text(plugin)).has_value());
  for (const auto& c : cases)
    EXPECT_EQ(allowed(*authority, c.window, c.plugin, c.command), c.after_runtime)
        << c.window << " " << c.plugin << "|" << c.command << " (capabilities added)";
}

TEST(CommandAuthority, ARemotePageIsRefusedEverything) {
  auto authority = app_authority();
  // The table above shows that main may call prefs_read from a local page, so here the origin
  // alone makes the difference.
  const auto remote = CallOrigin::remote("https://example.com/index.html");
  EXPECT_FALSE(allowed(*authority, "main", "prefs", "prefs_read", remote));
  EXPECT_FALSE(allowed(*authority, "main", "vault-unlock", "unlock", remote));
}

// Denied grants are looked at first and by origin alone: a denial written for
// note windows refuses the main window too, although its allow grant matches.
TEST(CommandAuthority, DeniedIsCheckedBeforeAllowed) {
  auto authority = app_authority();
  // Establishes that main holds the grant first; otherwise the refusal further down could come
  // from a missing grant and not from the denial.
  ASSERT_TRUE(allowed(*authority, "main", "prefs", "set_theme"));
  ASSERT_TRUE(authority
                  ->add_capability(
                      R"({"identifier":"lockdown","windows":["note-*"],"permissions":["prefs:deny-set-theme"]})")
                  .has_value());
  // Calls check directly because the helper drops the error, and the test has to tell Denied from
  // NotAllowed.
  auto r = authority->check(AccessRequest{"prefs", "set_theme", "main", "main", CallOrigin::local_asset()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AccessRefusal::Denied);
  // The denial covers one command: another command of the same plugin stays open to main.
  EXPECT_TRUE(allowed(*authority, "main", "prefs", "set_timezone"));
  // A remote page does not match the local denial, and is refused for want of a grant.
  r = authority->check(AccessRequest{"prefs", "set_theme", "main", "main", CallOrigin::remote("https://x.test/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AccessRefusal::NotAllowed);
}

TEST(CommandAuthority, CapabilitiesAddGrantsAllOrNothing) {
  auto authority = app_authority();
  // A copy of the table, not a view of it, so it still holds the old grants when it is compared
  // after the failed additions.
  const auto before = authority->table();
  // Text that is not JSON or lacks the expected shape is Unparsable; text that is well formed but
  // names a permission that cannot be resolved is UnresolvedReference. The last two rows put the
  // valid agent:default in front of the bad reference, so grants added one by one would leave a
  // trace.
  struct Bad {
    std::string text;
    CapabilityErrorKind kind;
  } bad[] = {
      {"not json", CapabilityErrorKind::Unparsable},
      {"[]", CapabilityErrorKind::Unparsable},
      {R"({"windows":["main"],"permissions":["agent:default"]})", CapabilityErrorKind::Unparsable},
      {R"({"identifier":"x","windows":["main"]})", CapabilityErrorKind::Unparsable},
      {R"({"identifier":"x","windows":"main","permissions":["agent:default"]})", CapabilityErrorKind::Unparsable},
      {R"({"identifier":"x","windows":["main"],"permissions":["agent:default"],"remote":{"urls":["*"]}})",
       CapabilityErrorKind::Unparsable},
      {R"({"identifier":"x","windows":["main"],"permissions":["agent:default","local-inference:default"]})",
       CapabilityErrorKind::UnresolvedReference},
      {R"({"identifier":"x","windows":["main"],"permissions":["agent:default","agent:allow-nothing"]})",
       CapabilityErrorKind::UnresolvedReference},
  };
  // The rows run against one authority, so the comparison after the loop covers what any of them
  // might have left behind.
  for (const auto& b : bad) {
    auto r = authority->add_capability(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().kind, b.kind) << b.text;
  }
  EXPECT_EQ(authority->table().allowed, before.allowed);
  // The unresolved rows named agent:default for main, yet main still cannot start an agent: the
  // valid half was not applied either.
  EXPECT_FALSE(allowed(*authority, "main", "agent", "agent_start"));

  // Adding the same commands twice adds grants beside the old ones.
  const auto agent = desktop::runtime_capability_text("agent");
  ASSERT_TRUE(authority->add_capability(agent).has_value());
  ASSERT_TRUE(authority->add_capability(agent).has_value());
  // One grant for note windows exists from the start, and each of the two additions brings one for
  // main: 1 + 2 = 3.
  EXPECT_EQ(authority->table().allowed.at("plugin:agent|agent_start").size(), 3u);
}

// A star matches any run of characters, also an empty one, and the pattern has to cover the whole
// text. In a*b*c against aXbYbZc the stars take up X and YbZ, or XbY and Z; without the final c
// there is no match. Letters compare case-sensitively.
TEST(CommandAuthority, GlobPatterns) {
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"note-*", "note-", true},       {"note-*", "note-abc", true},   {"note-*", "note", false},
      {"note-*", "xnote-a", false},    {"main", "main", true},         {"main", "Main", false},
      {"*", "", true},                 {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXbYbZ", false},
      {"https://*", "https://x", true}, {"https://*", "http://x", false}, {"*://*", "file://x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// The opener's open-path passes the authority from either window class with
// its command scope; the scope itself is what keeps it inside the vaults.
TEST(CommandAuthority, OpenerScopes) {
  auto authority = app_authority();
  // Takes the place of $APPDATA in the scope entries when a path is checked.
  const std::string app_data = "/home/ana/.local/share/app.kelo.desktop";
  for (const char* window : {"main", "note-1"}) {
    auto scopes = authority->check(AccessRequest{"opener", "open_path", window, window, CallOrigin::local_asset()});
    ASSERT_TRUE(scopes.has_value()) << window;
    // Each window class has its own grant with its own scope, and only the scope of the matching
    // grant is handed out, so the count is one and not two.
    ASSERT_EQ(scopes->command.size(), 1u);
    // In a path a star stands for one component: vaults/ followed by an id passes, vaults/a/notes
    // does not. A trailing slash on the vaults directory is accepted. Relative paths, dot
    // components and doubled slashes are refused, and vaultsX shows that a shared prefix is not
    // enough.
    struct PathCase {
      std::string path;
      bool allowed;
    } paths[] = {
        {app_data + "/vaults", true},
        {app_data + "/vaults/", true},
        {app_data + "/vaults/0190c2a4-1b2c-7d3e-8f40-5a6b7c8d9e0f", true},
        {app_data + "/vault", true},
        {"/home/ana", false},
        {app_data, false},
        {app_data + "/vaults/a/notes", false},
        {app_data + "/vaults/../../../../.ssh", false},
        {app_data + "/vaults/./x", false},
        {app_data + "/vaults//x", false},
        {"vaults/x", false},
        {app_data + "/vaultsX", false},
    };
    for (const auto& p : paths)
      EXPECT_EQ(desktop::opener_path_allowed(*scopes, p.path, app_data), p.allowed) << p.path;
    // Without an application data directory nothing is allowed, not even the path that passes in
    // the table above.
    EXPECT_FALSE(desktop::opener_path_allowed(*scopes, app_data + "/vaults", ""));
  }

  auto url_scopes = authority->check(AccessRequest{"opener", "open_url", "main", "main", CallOrigin::local_asset()});
  ASSERT_TRUE(url_scopes.has_value());
  // The URL patterns belong to the opener plugin as a whole, so they arrive in the global part of
  // the scopes and the command part stays empty.
  EXPECT_TRUE(url_scopes->command.empty());
  // The scheme is compared as written, so HTTPS in capitals is refused although https passes.
  struct UrlCase {
    std::string url;
    bool allowed;
  } urls[] = {
      {"https://kelo.app/help", true},  {"http://example.com", true}, {"mailto:ana@example.com", true},
      {"tel:+441234", true},            {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"HTTPS://kelo.app", false},      {"ftp://x", false},            {"", false},
  };
  for (const auto& u : urls) EXPECT_EQ(desktop::opener_url_allowed(*url_scopes, u.url), u.allowed) << u.url;

  // Scopes of other plugins do not leak into a command without them.
  auto prefs = authority->check(AccessRequest{"prefs", "prefs_read", "main", "main", CallOrigin::local_asset()});
  ASSERT_TRUE(prefs.has_value());
  EXPECT_TRUE(prefs->command.empty());
  // The global part is absent rather than an empty list when the plugin has no global scope.
  EXPECT_FALSE(prefs->global.has_value());
}

}  // namespace

}  // namespace command_authority_test
