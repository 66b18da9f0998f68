// MCP grants and access requests: the queue and scope rules, the accept,
// dismiss, grant, revoke and rewrite commands, and the rule that no grant
// lets a connection write inside a folder hidden from AI or the command line.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "folder_key.hpp"
#include "kelo_core/plugins/prefs/mcp_queue.hpp"
#include "plugins/mcp/scope.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "prefs_vault_fixture.hpp"
#include "protocol/prefs/codec.hpp"
#include "plugins/prefs/mcp_grants.hpp"

namespace mcp_grants_test {

namespace {

namespace grants = kelo_core::plugins::prefs::mcp_grants;
namespace queue = kelo_core::plugins::mcp::queue;
namespace scope = kelo_core::plugins::mcp::scope;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using prefs_vault_fixture::lines_with;
using protocol::prefs::McpConnectionGrant;
using protocol::prefs::McpWriteRequest;
using protocol::prefs::PrefsView;
using protocol::prefs::mcp::McpRequestKind;
using protocol::prefs::mcp::McpScopeModel;
using Strings = std::vector<std::string>;

constexpr auto W = McpRequestKind::Write;
constexpr auto R = McpRequestKind::Read;

// Takes the folder as spelled, so a test can hand the queue an unusual spelling; records written
// directly must be given the canonical key, such as "work/".
McpWriteRequest req(std::string connection, std::string folder, std::uint64_t at, std::string verb = "note_edit",
                    McpRequestKind kind = W) {
  return {std::move(connection), std::move(folder), at, "summary", std::move(verb), kind};
}

// Stores the lists as given, neither sorted nor made canonical. The early approval time makes a
// fresh approval visible, and comparisons of whole grants also show that accepting a request
// leaves it alone.
McpConnectionGrant exclude_grant(Strings excluded, Strings writes = {}) {
  McpConnectionGrant g;
  g.model = McpScopeModel::Exclude;
  g.excluded_folders = std::move(excluded);
  g.write_folders = std::move(writes);
  g.approved_at = 10;
  return g;
}

// A grant of the older model, which lists the folders it allows. The tests use it to show that
// accepting, scoping and rewriting do not treat it like an exclude grant.
McpConnectionGrant folders_grant() {
  McpConnectionGrant g;
  g.model = McpScopeModel::Folders;
  g.folders = {"notes/"};
  g.approved_at = 10;
  return g;
}

// The (connection, folder, verb) of each request, in order.
std::vector<std::string> slots(const std::vector<McpWriteRequest>& q) {
  // Leaves out the kind, so two requests that differ only in kind look the same here.
  std::vector<std::string> out;
  for (const auto& r : q) out.push_back(r.connection + "|" + r.folder + "|" + r.verb);
  return out;
}

// Every write folder of every grant lies outside the grant's exclusions and
// the quiet folders.
::testing::AssertionResult no_hidden_write_folder(const PrefsView& v) {
  const auto quiet = scope::quiet_folders(v);
  for (const auto& [name, g] : v.mcp_connections) {
    // Built per grant, since each has its own exclusions, while the quiet folders hold for them
    // all.
    const auto hidden = scope::hidden_keys(g.excluded_folders, quiet);
    for (const auto& w : g.write_folders)
      if (kelo_core::folder_key::exclusions_cover(hidden, w))
        return ::testing::AssertionFailure() << name << " may write hidden folder " << w;
  }
  return ::testing::AssertionSuccess();
}

// Pads the record with favourites until its canonical text is just over the
// grant budget (still under the sealing cap).
void fill_over_budget(PrefsView& r) {
  int i = 0;
  // Measures the record as it stands, so call it after the rest of the record is set. The extra
  // 200 keep it above the budget when a command would shorten a small list, as the empty grant in
  // GrantBudgetAndRevoke does. The running number makes each favourite different.
  while (protocol::prefs::codec::canonical_plaintext_len(r) <= grants::kGrantBudget + 200)
    r.favorites.push_back(std::string(180, 'f') + std::to_string(i++));
}

class McpGrants : public prefs_vault_fixture::PrefsVault {
 protected:
  // Tests start with the vault unlocked; those about a locked vault take the state away
  // themselves.
  void SetUp() override { unlock(); }
  kelo::Result<bool, kelo_core::plugins::prefs::PrefsWriteError> accept(McpRequestKind kind, std::string_view c,
                                                                        std::string_view f) {
    // Both commands answer false, not an error, when nothing was granted, so callers check the
    // result first and its value after.
    return kind == W ? grants::accept_mcp_write_request_with_dir(env(), root(), c, f)
                     : grants::accept_mcp_read_request_with_dir(env(), root(), c, f);
  }
  // Plans and writes in one command. The test of a folder made quiet in between calls the two
  // halves separately.
  kelo::Result<bool, kelo_core::plugins::prefs::PrefsWriteError> grant(std::string name, Strings excluded,
                                                                       Strings writes, Strings verbs = {}) {
    return grants::set_mcp_connection_grant_with_dir(
        env(), root(), {std::move(name), std::move(excluded), std::move(writes), std::move(verbs)});
  }
};

}  // namespace

// ---- the queue and scope rules ---------------------------------------------

TEST(McpQueue, CapEvictsOnlyTheSameConnectionsOldest) {
  // Eight of A: B is refused and evicts nothing.
  std::vector<McpWriteRequest> q;
  // Eight requests fill the queue, with rising times from 100 to 107.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue::enqueue(q, req("A", "f" + std::to_string(i), 100 + i)));
  const auto full = q;
  // B is newer than anything queued but has no request of its own to give up.
  EXPECT_FALSE(queue::enqueue(q, req("B", "x", 500)));
  EXPECT_EQ(q, full);

  // Four of each: A's oldest (the first of equal times) makes room.
  q.clear();
  // A's four share the time 100 and B's run from 50 to 53, so B holds the oldest requests in the
  // whole queue. An eviction by age alone would hit B.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(queue::enqueue(q, req("A", "a" + std::to_string(i), 100)));
    ASSERT_TRUE(queue::enqueue(q, req("B", "b" + std::to_string(i), 50 + i)));
  }
  ASSERT_TRUE(queue::enqueue(q, req("A", "new", 300)));
  ASSERT_EQ(q.size(), 8u);
  // The queue stores the canonical key, so "new" comes back as "new/".
  EXPECT_EQ(q.front().folder, "new/");
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const auto& r) { return r.folder == "a0/"; }), 0);
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const auto& r) { return r.connection == "B"; }), 4);
  // Newest first; the strict comparison accepts equal times in either order.
  EXPECT_TRUE(std::is_sorted(q.begin(), q.end(), [](const auto& a, const auto& b) {
    return a.requested_at > b.requested_at;
  }));

  // A request in the same slot replaces its elder, so a full queue still
  // takes it without an eviction.
  ASSERT_TRUE(queue::enqueue(q, req("B", " B1/ ", 400)));
  EXPECT_EQ(q.size(), 8u);
  EXPECT_EQ(q.front().folder, "b1/");
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const auto& r) { return r.connection == "B"; }), 4);
}

// Three spellings share the key "projects/alpha/". Their verbs differ, so they take separate slots
// instead of replacing each other.
TEST(McpQueue, TakeMatchesEverySpellingOfOneFolder) {
  std::vector<McpWriteRequest> q;
  ASSERT_TRUE(queue::enqueue(q, req("A", "Projects/Alpha", 1, "note_edit")));
  ASSERT_TRUE(queue::enqueue(q, req("A", "projects//alpha/", 2, "note_create")));
  ASSERT_TRUE(queue::enqueue(q, req("A", "projects/alpha", 3, "note_read", R)));
  ASSERT_TRUE(queue::enqueue(q, req("B", "projects/alpha", 4)));
  EXPECT_EQ(q[0].folder, "projects/alpha/");
  // Removes both of A's write requests but returns only one. A's read request and B's write
  // request for the same folder stay.
  const auto taken = queue::take(q, "A", "  /PROJECTS/Alpha/ ", W);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->verb, "note_create");  // the first in queue order: newest
  EXPECT_EQ(slots(q), (std::vector<std::string>{"B|projects/alpha/|note_edit", "A|projects/alpha/|note_read"}));
  // The first take already removed every match, so accepting the same folder again finds nothing.
  EXPECT_FALSE(queue::take(q, "A", "projects/alpha", W));
}

TEST(McpQueue, ReadTargets) {
  const auto g = exclude_grant({"private/", "work/", "zed/"});
  const auto fg = folders_grant();
  struct Case {
    const char* name;
    const McpConnectionGrant* grant;
    const char* folder;
    Strings quiet;
    // No value means the request is accepted, and only then does left matter: it holds the
    // exclusions that remain.
    std::optional<queue::ReadRefusal> refusal;
    Strings left;
  };
  // The order of the checks shows in "quiet itself, also excluded": "work/" is in the grant's own
  // list, yet the answer is Quiet. Removing the exclusion would not open a folder that is hidden
  // for everyone.
  const Case cases[] = {
      {"no grant", nullptr, "work", {}, queue::ReadRefusal::NoGrant, {}},
      {"folders model", &fg, "work", {}, queue::ReadRefusal::FoldersModel, {}},
      {"quiet ancestor", &g, "work/x", {"Work"}, queue::ReadRefusal::Quiet, {}},
      {"quiet itself, also excluded", &g, "work", {" work/ "}, queue::ReadRefusal::Quiet, {}},
      {"not excluded", &g, "notes", {}, queue::ReadRefusal::NotExcluded, {}},
      {"through an ancestor", &g, "private/diary", {}, queue::ReadRefusal::ExcludedByAncestor, {}},
      {"excluded itself", &g, " Work/", {"other"}, std::nullopt, {"private/", "zed/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a const grant and returns the shortened list, so the caller stores it. A null grant
    // is a valid input and gives NoGrant.
    const auto got = queue::accept_read_target(c.grant, c.folder, c.quiet);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      ASSERT_TRUE(got);
      // Accepting " Work/" removes "work/" and keeps the other two in their order.
      EXPECT_EQ(*got, c.left);
    }
  }
}

TEST(McpScope, QuietFoldersJoinEveryExcludeScope) {
  PrefsView v;
  v.ai_excluded_folders = {"Secret"};
  v.cli_excluded_folders = {"Ops/Keys", "Secret"};
  v.mcp_connections["A"] = exclude_grant({"private/"}, {"notes/"});
  v.mcp_connections["L"] = folders_grant();
  v.mcp_connections["A"].disabled_verbs = {"note_edit", "vault_state"};
  const auto quiet = scope::quiet_folders(v);
  // Raw spellings and duplicates are kept, the AI list before the command line's. They are made
  // canonical and merged only when a scope is resolved.
  EXPECT_EQ(quiet, (Strings{"Secret", "Ops/Keys", "Secret"}));
  const auto s = scope::resolve_scope_with_quiet(v.mcp_connections, "A", quiet);
  ASSERT_TRUE(s);
  // Two entries of "Secret" become one key, and the grant's "private/" joins the quiet folders.
  EXPECT_EQ(s->exclusions, (std::set<std::string>{"ops/keys/", "private/", "secret/"}));
  EXPECT_TRUE(s->covers_folder("Notes/x"));
  // The closing slash keeps similar names apart: "secrets/" does not begin with "secret/".
  EXPECT_TRUE(s->covers_folder("Secrets"));
  EXPECT_FALSE(s->covers_folder("secret/plans"));
  EXPECT_FALSE(s->covers_folder("ops/keys"));
  EXPECT_TRUE(s->is_verb_disabled("note_edit"));
  // Listed as disabled in the grant, yet still allowed: vault_state cannot be switched off.
  EXPECT_FALSE(s->is_verb_disabled("vault_state"));
  // Connection names are case-sensitive, unlike folders.
  EXPECT_FALSE(scope::resolve_scope_with_quiet(v.mcp_connections, "a", quiet));
  // An older grant still resolves to a scope, but one that covers nothing, not even the folder it
  // lists.
  EXPECT_FALSE(scope::resolve_scope_with_quiet(v.mcp_connections, "L", quiet)->covers_folder("notes"));
}

// ---- queueing and accepting ------------------------------------------------

TEST_F(McpGrants, EnqueueThroughThePipeline) {
  // An empty connection name is refused before a record is created, which the missing file below
  // confirms.
  EXPECT_EQ(grants::enqueue_mcp_write_request_with_dir(env(), root(), "", "x", "v", "", W).error().kind,
            PrefsWriteErrorKind::InvalidValue);
  EXPECT_FALSE(file_bytes());

  // One connection, folder and verb, first as a read then as a write: both
  // are queued, the stored record keeps the newer.
  EXPECT_EQ(grants::enqueue_mcp_read_request_from_host(env(), "claude", "Notes", "note_edit"), true);
  // Moves the clock by two seconds so the write is newer than the read; the stored time below ends
  // in 2 for that reason.
  host.advance_millis(2000);
  {
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(grants::enqueue_mcp_write_request_from_host(env(), "claude", "notes/", "note_edit", "edit it"), true);
    EXPECT_EQ(lines_with(log, R"(field="mcp_write_requests" grew=true)"), 1u) << log.lines->front();
  }
  auto q = read().mcp_write_requests;
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].kind, W);
  EXPECT_EQ(q[0].summary, "edit it");
  EXPECT_EQ(q[0].requested_at, 1'700'000'002u);

  // Names differing only in composition are one connection.
  EXPECT_EQ(grants::enqueue_mcp_write_request_from_host(env(), "Cafe\u0301", "a", "v", ""), true);
  // The accent typed as a separate mark is stored in its composed form, so both spellings lead to
  // the same grant.
  EXPECT_EQ(read().mcp_write_requests[0].connection, "Caf\u00e9");

  // Over the budget nothing grows, and the file is still rewritten.
  write(fill_over_budget);
  const auto before = file_bytes();
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(grants::enqueue_mcp_write_request_from_host(env(), "claude", "b", "v", ""), false);
  // The bytes change even though nothing was added, so an unchanged file cannot be used as the
  // sign of a declined request.
  EXPECT_NE(file_bytes(), before);
  // Claude's edit and the composed name's request; the one for "b" was not added.
  EXPECT_EQ(read().mcp_write_requests.size(), 2u);
  EXPECT_EQ(lines_with(log, "grew=false"), 1u);
  // Queueing a request does not count as a local change; the favourites added by the filler do.
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);  // the filler only
}

// The outcomes of the two accept commands, one row per situation.
TEST_F(McpGrants, AcceptOutcomes) {
  struct Case {
    const char* name;
    McpRequestKind kind;
    // No value means the connection has no grant in the record.
    std::optional<McpConnectionGrant> grant;
    Strings ai_excluded;
    Strings cli_excluded;
    bool queued;       // a request of that connection, folder and kind waits
    bool over_budget;  // the record already exceeds the budget
    // What the command returns; false covers refusals as well as a missing request.
    bool result;
    // Whether the matching requests survive. In this table only the over-budget row keeps them,
    // since a refusal on scope still uses them up.
    bool request_left;
    std::optional<McpConnectionGrant> grant_after;  // none: as before
  };
  const auto g = exclude_grant({"private/"}, {"done/"});
  auto g_write = g;
  // The accepted folder is stored by its key, in sorted position after "done/".
  g_write.write_folders = {"done/", "top/work/"};
  const auto g_done = exclude_grant({"private/", "top/work/"}, {"done/"});
  const auto g_open = exclude_grant({"other/", "private/", "top/work/"}, {"done/"});
  // Accepting a read removes one exclusion and leaves the write folders alone.
  auto g_open_after = g_open;
  g_open_after.excluded_folders = {"other/", "private/"};
  const Case cases[] = {
      {"no request", W, g, {}, {}, false, false, false, false, std::nullopt},
      {"no grant", W, std::nullopt, {}, {}, true, false, false, false, std::nullopt},
      {"folders grant", W, folders_grant(), {}, {}, true, false, false, false, std::nullopt},
      {"write, excluded by grant", W, exclude_grant({"top/"}), {}, {}, true, false, false, false, std::nullopt},
      {"write, hidden from AI", W, g, {"Top/Work"}, {}, true, false, false, false, std::nullopt},
      {"write, hidden from the CLI", W, g, {}, {"/TOP/"}, true, false, false, false, std::nullopt},
      {"write, already a write folder", W, g_write, {}, {}, true, false, false, false, std::nullopt},
      {"write, granted", W, g, {}, {}, true, false, true, false, g_write},
      {"read, quiet", R, g_done, {"top"}, {}, true, false, false, false, std::nullopt},
      {"read, not left out", R, g, {}, {}, true, false, false, false, std::nullopt},
      {"read, through an ancestor", R, exclude_grant({"top/"}), {}, {}, true, false, false, false, std::nullopt},
      {"read, granted", R, g_open, {}, {}, true, false, true, false, g_open_after},
      {"over the budget", W, g, {}, {}, true, true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write([&](PrefsView& r) {
      // The rows share one stored record, so each starts from an empty one; otherwise grants and
      // filler from an earlier row would carry over.
      r = PrefsView{};
      if (c.grant) r.mcp_connections["claude"] = *c.grant;
      r.ai_excluded_folders = c.ai_excluded;
      r.cli_excluded_folders = c.cli_excluded;
      // Another connection's request, another folder and the other kind
      // always stay.
      r.mcp_write_requests = {req("gpt", "top/work/", 5, "v", c.kind), req("claude", "else/", 4, "v", c.kind),
                              req("claude", "top/work/", 3, "v", c.kind == W ? R : W)};
      // Two requests that differ only in verb, since one accept has to answer both.
      if (c.queued) {
        r.mcp_write_requests.push_back(req("claude", "top/work/", 2, "note_edit", c.kind));
        r.mcp_write_requests.push_back(req("claude", "top/work/", 1, "note_create", c.kind));
      }
      // Comes last because the filler measures the finished record.
      if (c.over_budget) fill_over_budget(r);
    });
    const auto before = read();
    // Spelled differently from the stored "top/work/" so the match has to go through the canonical
    // key.
    const auto got = accept(c.kind, "claude", " Top//Work/ ");
    // A refusal is a successful call that returns false, so an error here fails the row.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.result);
    const auto after = read();
    // With matches queued the record holds five requests. "write, excluded by grant" returns false
    // and still leaves three; "over the budget" leaves five.
    EXPECT_EQ(after.mcp_write_requests.size(), before.mcp_write_requests.size() - (c.queued && !c.request_left ? 2 : 0));
    const auto grant_now = after.mcp_connections.find("claude");
    if (c.grant) {
      ASSERT_NE(grant_now, after.mcp_connections.end());
      // Compares the whole grant, so a refused request that touched another field, such as the
      // approval time, would show up.
      EXPECT_EQ(grant_now->second, c.grant_after ? *c.grant_after : *c.grant);
    } else {
      EXPECT_EQ(grant_now, after.mcp_connections.end());
    }
  }
}

TEST_F(McpGrants, AcceptingTwiceAndDismissing) {
  write([](PrefsView& r) {
    // A read and a write request for the same folder, so accepting one kind must leave the other
    // waiting.
    r.mcp_connections["claude"] = exclude_grant({});
    r.mcp_write_requests = {req("claude", "projects/", 3), req("claude", "projects/", 2, "v", R)};
  });
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(accept(W, "claude", "PROJECTS"), true);
  // The first accept used up the request, so this finds none and adds no second write folder.
  EXPECT_EQ(accept(W, "claude", "projects"), false);
  EXPECT_EQ(lines_with(log, R"(field="mcp_connections" accepted=true write_scope_extended=true)"), 1u);
  EXPECT_EQ(read().mcp_connections.at("claude").write_folders, Strings{"projects/"});

  // Dismissing is by kind; it logs nothing.
  log.lines->clear();
  // The write request was accepted above. The read request still waits, but it does not count for
  // this kind.
  EXPECT_EQ(grants::dismiss_mcp_write_request_with_dir(env(), root(), "claude", " Projects ", W), false);
  EXPECT_EQ(grants::dismiss_mcp_write_request_with_dir(env(), root(), "claude", " Projects ", R), true);
  EXPECT_TRUE(read().mcp_write_requests.empty());
  EXPECT_TRUE(log.lines->empty());
  EXPECT_EQ(grants::dismiss_mcp_write_request_with_dir(env(), root(), "", "p", R).error().kind,
            PrefsWriteErrorKind::InvalidValue);
}

// ---- grants ------------------------------------------------------------------

TEST_F(McpGrants, GrantStoresCanonicalSortedLists) {
  write([](PrefsView& r) {
    // Starts from an older grant that was in use, to show what a new approval replaces and what it
    // carries over.
    auto old = folders_grant();
    old.last_used_at = 1234;
    r.mcp_connections["claude"] = old;
    r.mcp_write_requests = {req("claude", "privates/", 3), req("claude", "privates/deep/", 2),
                            req("claude", "privates/", 1, "v", R), req("gpt", "privates/", 1)};
  });
  kelo_core::testing::LogCapture log;
  // The three spellings of "private" become one key, and "Privates" is writable because it is not
  // inside "private/". Verbs are trimmed and blank ones dropped, but they keep their case, so two
  // of the four remain.
  ASSERT_EQ(grant("claude", {" Private/ ", "private", "/PRIVATE//"}, {"Privates"},
                  {" note_edit ", "", "note_edit", "Note_Edit"}),
            true);
  const auto after = read();
  const auto& g = after.mcp_connections.at("claude");
  EXPECT_EQ(g.model, McpScopeModel::Exclude);
  // Granting again moves the connection to the exclude model and clears the folder list of the
  // older one.
  EXPECT_TRUE(g.folders.empty());
  EXPECT_EQ(g.excluded_folders, Strings{"private/"});
  EXPECT_EQ(g.write_folders, Strings{"privates/"});
  // Sorted by character code, which puts capitals first.
  EXPECT_EQ(g.disabled_verbs, (Strings{"Note_Edit", "note_edit"}));
  EXPECT_EQ(g.approved_at, 1'700'000'000u);
  // The approval time is new, but the last use is kept from the replaced grant.
  EXPECT_EQ(g.last_used_at, 1234u);
  // Requests for exactly the new write folder go, of either kind; one below
  // it and another connection's stay.
  EXPECT_EQ(slots(after.mcp_write_requests),
            (std::vector<std::string>{"claude|privates/deep/|note_edit", "gpt|privates/|note_edit"}));
  EXPECT_EQ(lines_with(log, "accepted=true excluded_folders=1 write_folders=1 disabled_verbs=2"), 1u)
      << log.lines->front();
  // Neither the grant nor the setup, which touches only MCP fields, counts as a local change.
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
}

TEST_F(McpGrants, GrantRefusals) {
  write([](PrefsView& r) { r.ai_excluded_folders = {"Journal"}; r.cli_excluded_folders = {"ops"}; });
  // Even a write that stores equal content can change the bytes, so equal bytes show that nothing
  // was written.
  const auto before = file_bytes();
  struct Case {
    const char* name;
    std::string grantee;
    Strings excluded;
    Strings writes;
  };
  const Case cases[] = {
      {"empty name", "", {}, {}},
      {"under an excluded folder", "c", {"private"}, {"Private/Notes"}},
      {"an excluded folder itself", "c", {"private"}, {"PRIVATE"}},
      {"under a folder hidden from AI", "c", {}, {"journal/2024"}},
      {"a folder hidden from the CLI", "c", {}, {" Ops "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A grant that would open a hidden folder is an error, while one over the budget is declined
    // with false.
    EXPECT_EQ(grant(c.grantee, c.excluded, c.writes).error().kind, PrefsWriteErrorKind::InvalidValue);
    EXPECT_EQ(file_bytes(), before);
  }
  // A name of one space is a name; "Journals" is not under "journal/".
  EXPECT_EQ(grant(" ", {}, {"Journals"}), true);
  // A locked vault reports the pipeline's own error.
  (void)state.take_for_lock();
  // The grant itself is valid, so the error can only come from the lock.
  EXPECT_EQ(grant("c", {}, {"a"}).error().kind, PrefsWriteErrorKind::SlotNotUnlocked);
}

// The quiet folders are checked on the record read under the write mutex: a
// folder made quiet after the grant was prepared cannot be granted.
TEST_F(McpGrants, AFolderMadeQuietBeforeTheWriteIsNotGranted) {
  // The plan is made from the host and the request alone, so it succeeds without knowing the quiet
  // folders in the record.
  auto plan = grants::plan_mcp_connection_grant(host, {"claude", {}, {"Diary/2024"}, {}});
  ASSERT_TRUE(plan);
  write([](PrefsView& r) { r.ai_excluded_folders = {"diary"}; });
  const auto before = file_bytes();
  // The plan is unchanged, but "diary/2024/" now lies under the quiet "diary/", so the write is
  // refused as a whole.
  EXPECT_EQ(grants::write_mcp_connection_grant(env(), root(), *plan).error().kind, PrefsWriteErrorKind::InvalidValue);
  EXPECT_EQ(file_bytes(), before);
  EXPECT_TRUE(read().mcp_connections.empty());
}

TEST_F(McpGrants, GrantBudgetAndRevoke) {
  write([](PrefsView& r) {
    r.mcp_connections["claude"] = exclude_grant({"a/"});
    // The name "ghost" has a request but no grant, so revoking it has something to clean up
    // although there is no connection.
    r.mcp_write_requests = {req("ghost", "x/", 2), req("claude", "y/", 1)};
    fill_over_budget(r);
  });
  // Over the budget even a smaller grant is declined; revoking still works.
  EXPECT_EQ(grant("claude", {}, {}), false);
  EXPECT_EQ(read().mcp_connections.at("claude").excluded_folders, Strings{"a/"});
  kelo_core::testing::LogCapture log;
  // False says there was no grant to remove; its waiting request is removed all the same.
  EXPECT_EQ(grants::revoke_mcp_connection_with_dir(env(), root(), "ghost"), false);
  EXPECT_EQ(slots(read().mcp_write_requests), std::vector<std::string>{"claude|y/|note_edit"});
  EXPECT_EQ(grants::revoke_mcp_connection_with_dir(env(), root(), "claude"), true);
  const auto after = read();
  EXPECT_TRUE(after.mcp_connections.empty());
  EXPECT_TRUE(after.mcp_write_requests.empty());
  EXPECT_EQ(lines_with(log, "removed=false"), 1u);
  EXPECT_EQ(lines_with(log, "removed=true"), 1u);
}

// ---- the folder-path rewrite -------------------------------------------------

TEST_F(McpGrants, RewriteMovesGrantsAndRequests) {
  write([](PrefsView& r) {
    r.mcp_connections["a"] = exclude_grant({"projects/", "projects-old/"});
    r.mcp_connections["c"] = exclude_grant({}, {"projects/2024/"});
    r.mcp_connections["b"] = exclude_grant({"z/", "m/", "z/"}, {"q/", "c/"});
    r.mcp_connections["legacy"] = folders_grant();
    r.mcp_connections["legacy"].folders = {"projects/"};
    r.mcp_write_requests = {req("a", "projects/notes/", 1)};
  });
  kelo_core::testing::LogCapture log;
  // Counts three changes: the exclusion of "a", the write folder of "c" and the request. Sorting
  // the lists of "b" is not counted, and the older grant is passed over.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_from_host(env(), "Projects", "Archive/Projects"), 3u);
  const auto v = read();
  // Only whole path parts match, so "projects-old/" stays, and the moved key sorts before it.
  EXPECT_EQ(v.mcp_connections.at("a").excluded_folders, (Strings{"archive/projects/", "projects-old/"}));
  EXPECT_EQ(v.mcp_connections.at("c").write_folders, Strings{"archive/projects/2024/"});
  EXPECT_EQ(v.mcp_write_requests[0].folder, "archive/projects/notes/");
  EXPECT_EQ(v.mcp_connections.at("legacy").folders, Strings{"projects/"});
  // Lists of grants that held no match are sorted and deduplicated too.
  EXPECT_EQ(v.mcp_connections.at("b").excluded_folders, (Strings{"m/", "z/"}));
  EXPECT_EQ(v.mcp_connections.at("b").write_folders, (Strings{"c/", "q/"}));
  EXPECT_EQ(lines_with(log, R"(field="mcp_connections" rewritten=3)"), 1u);

  // Onto a folder the list holds: one entry left, counted once.
  write([](PrefsView& r) { r.mcp_connections = {{"a", exclude_grant({"a/", "b/"})}}; });
  // Moving "a/" to "b/" gives two equal entries, which become one.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_from_host(env(), "a", "b"), 1u);
  EXPECT_EQ(read().mcp_connections.at("a").excluded_folders, Strings{"b/"});

  // Matching nothing still rewrites the file.
  const auto before = file_bytes();
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_from_host(env(), "nothing", "else"), 0u);
  EXPECT_NE(file_bytes(), before);
}

TEST_F(McpGrants, RewriteOfEqualKeysTouchesNoFile) {
  // Wraps the fixture's storage and records the calls made to it, so the test can prove that no
  // file was touched.
  kelo_format::testing::FaultyVaultIo watched(io);
  const kelo_core::CommandEnv watched_env{rt, state, host, watched, hooks};
  (void)state.take_for_lock();
  // Both spellings have the key "notes/", so the command returns before it needs the vault, which
  // is locked here.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_with_dir(watched_env, root(), " notes/ ", "Notes"), 0u);
  EXPECT_TRUE(watched.calls().empty());
  // With different keys the same locked vault is reached and reports its error, so the zero above
  // came from the early return.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_with_dir(watched_env, root(), "a", "b").error().kind,
            PrefsWriteErrorKind::SlotNotUnlocked);
}

TEST_F(McpGrants, RewriteOverTheBudgetChangesNothing) {
  write([](PrefsView& r) {
    r.mcp_connections["a"] = exclude_grant({"a/"}, {"w/"});
    fill_over_budget(r);
  });
  // The folder "a/" does match, so zero here means the rewrite was declined, not that nothing was
  // found.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_from_host(env(), "a", "b"), 0u);
  EXPECT_EQ(read().mcp_connections.at("a").excluded_folders, Strings{"a/"});
}

// A folder moved into a quiet folder, or under an exclusion moved onto its
// parent, is no longer writable.
TEST_F(McpGrants, RewriteDropsWriteFoldersThatBecomeHidden) {
  write([](PrefsView& r) {
    r.ai_excluded_folders = {"Vault/Secret"};
    // At the start no write folder is hidden: "new/x/" is outside "old/", and the quiet folder is
    // elsewhere.
    r.mcp_connections["a"] = exclude_grant({"old/"}, {"drafts/", "keep/", "new/x/"});
  });
  // The moved folder lands under the quiet "vault/secret/" and is dropped from the list, yet the
  // move still counts as one.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_from_host(env(), "drafts", "vault/secret/drafts"), 1u);
  EXPECT_EQ(read().mcp_connections.at("a").write_folders, (Strings{"keep/", "new/x/"}));
  // Here the exclusion moves. "new/x/" matched nothing itself but now lies under "new/", so the
  // lists have to be checked again after the rewrite, not only the moved entries.
  EXPECT_EQ(grants::rewrite_mcp_folder_paths_from_host(env(), "old", "new"), 1u);
  EXPECT_EQ(read().mcp_connections.at("a").write_folders, Strings{"keep/"});
  EXPECT_TRUE(no_hidden_write_folder(read()));
}

// Random enqueues, accepts, grants and rewrites: the queue stays within its
// cap and no step leaves a write folder hidden from its connection.
TEST_F(McpGrants, RandomSequencesKeepTheInvariants) {
  write([](PrefsView& r) {
    r.ai_excluded_folders = {"secret"};
    r.cli_excluded_folders = {"ops/keys"};
  });
  // Holds folders inside each other and folders in or next to the quiet ones, so random moves and
  // grants often meet a hidden folder.
  const std::vector<std::string> folders = {"a", "a/b", "b", "secret", "secret/x", "ops", "ops/keys/k", "c/d", ""};
  const std::vector<std::string> names = {"A", "B", "C"};
  // A fixed seed, so a failing step comes back on the next run of the same build; another standard
  // library may draw differently.
  std::mt19937 rng(20261217);
  // The list must not be empty, as its size minus one would wrap around to a huge range.
  const auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    // One second per step gives requests from different steps different times, so newer and older
    // stay distinct.
    host.advance_millis(1000);
    // Enqueueing has two of the five outcomes, so it is drawn twice as often as each other command
    // and the queue has a chance to fill.
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
      case 1:
        ASSERT_TRUE(grants::enqueue_mcp_write_request_with_dir(env(), root(), pick(names), pick(folders),
                                                               pick(std::vector<std::string>{"v1", "v2"}), "",
                                                               rng() % 2 ? W : R));
        break;
      case 2:
        // Only checks that the command did not fail; a false answer is normal, since often no such
        // request waits.
        ASSERT_TRUE(accept(rng() % 2 ? W : R, pick(names), pick(folders)));
        break;
      case 3: {
        auto got = grant(pick(names), {pick(folders)}, {pick(folders), pick(folders)});
        // A random grant may ask for a hidden write folder, so this refusal is expected; another
        // kind of error ends the test.
        ASSERT_TRUE(got || got.error().kind == PrefsWriteErrorKind::InvalidValue);
        break;
      }
      default:
        ASSERT_TRUE(grants::rewrite_mcp_folder_paths_from_host(env(), pick(folders), pick(folders)));
    }
    // Reads the stored record after each step, so a broken rule is reported at the step that
    // caused it.
    const auto v = read();
    EXPECT_LE(v.mcp_write_requests.size(), queue::kQueueCap);
    EXPECT_TRUE(no_hidden_write_folder(v));
  }
}

}  // namespace mcp_grants_test
