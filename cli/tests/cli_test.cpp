#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace cli_test {

using cli::Exit;
using nlohmann::json;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<json> requests;
};

// Where the output goes: a pipe, or a terminal; and how its writes end.
struct Out {
  bool terminal = false;
  int write_errno = 0;
  int finish_errno = 0;
};

// The program over a stand-in for the app that answers each request in turn.
Ran run_with(const std::vector<std::string>& args, std::vector<json> replies, std::string stdin_text = "",
             Out where = {}) {
  Ran r;
  std::size_t next = 0;
  cli::Io io;
  io.read_stdin = [&] { return std::optional<std::string>(stdin_text); };
  io.out = [&](std::string_view s) {
    if (where.write_errno != 0) return where.write_errno;
    r.out += s;
    return 0;
  };
  io.finish_out = [&] { return where.finish_errno; };
  io.err = [&](std::string_view s) { r.err += s; };
  io.absolute = [](std::string_view p) { return p.starts_with("/") ? std::string(p) : "/work/dir/" + std::string(p); };
  io.out_is_terminal = where.terminal;
  io.err_is_terminal = where.terminal;
  r.status = cli::run(
      args,
      [&](const json& request, cli::Step) {
        r.requests.push_back(request);
        return next < replies.size() ? replies[next++] : json{{"ok", false}, {"error", {{"kind", "io"}, {"message", "none left"}}}};
      },
      io);
  return r;
}

json refusal(std::string_view kind, std::string_view message) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", message}}}};
}

TEST(KeloCommandLine, EachCommandSendsItsRequest) {
  const std::string id = "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f";
  struct Case {
    std::vector<std::string> args;
    json request;
  };
  const std::vector<Case> cases = {
      {{"list"}, {{"cmd", "list"}}},
      {{"list", "Projects/Work"}, {{"cmd", "list"}, {"folder", "Projects/Work"}}},
      {{"show", id}, {{"cmd", "show"}, {"id", id}}},
      {{"search", "green", "beans"}, {{"cmd", "search"}, {"query", "green beans"}}},
      {{"new", "--folder", "Garden", "Seed", "list"}, {{"cmd", "new"}, {"body", "# Seed list\n\nsow\n"}, {"folder", "Garden"}}},
      {{"new", "--folder=Garden", "Seeds"}, {{"cmd", "new"}, {"body", "# Seeds\n\nsow\n"}, {"folder", "Garden"}}},
      {{"daily"}, {{"cmd", "daily"}}},
      {{"daily", "--append", "- fed the cat"}, {{"cmd", "period_append"}, {"period", "daily"}, {"line", "- fed the cat"}}},
      {{"period", "weekly"}, {{"cmd", "period"}, {"period", "weekly"}}},
      // The app knows which periods there are.
      {{"period", "yearly"}, {{"cmd", "period"}, {"period", "yearly"}}},
      {{"period", "monthly", "--append=done"}, {{"cmd", "period_append"}, {"period", "monthly"}, {"line", "done"}}},
      {{"open", "notes.md"}, {{"cmd", "open"}, {"path", "/work/dir/notes.md"}}},
      {{"--json", "open", "/tmp/a.md"}, {{"cmd", "open"}, {"path", "/tmp/a.md"}}},
      {{"new", "--", "-minus"}, {{"cmd", "new"}, {"body", "# -minus\n\nsow\n"}}},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(c.args, {{{"ok", true}}}, "sow\n");
    ASSERT_EQ(r.requests.size(), 1u) << c.args[0];
    EXPECT_EQ(r.requests[0], c.request) << json(c.args).dump();
  }
}

TEST(KeloCommandLine, MalformedArgumentsSendNothingAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"lists"},
      {"list", "a", "b"},
      {"show"},
      {"search"},
      {"new"},
      {"new", "--folder"},
      {"new", "--folder", "a", "--folder", "b", "t"},
      {"daily", "today"},
      {"period"},
      {"period", "weekly", "monthly"},
      {"open"},
      {"open", "a.md", "b.md"},
      {"list", "--folder", "x"},
      {"show", "x", "--append", "y"},
      {"--verbose", "list"},
  };
  for (const auto& args : cases) {
    const Ran r = run_with(args, {});
    EXPECT_EQ(r.status, static_cast<int>(Exit::Usage)) << json(args).dump();
    EXPECT_TRUE(r.requests.empty()) << json(args).dump();
    EXPECT_TRUE(r.err.starts_with("kelo: ")) << r.err;
    EXPECT_NE(r.err.find("kelo --help"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const Ran help = run_with({"show", "--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kelo"), std::string::npos);
}

TEST(KeloCommandLine, RepliesPrintForAPersonAndExitByKind) {
  struct Case {
    std::vector<std::string> args;
    json reply;
    Exit exit;
    std::string out;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"list"}, {{"ok", true}, {"notes", {"a", "b"}}}, Exit::Ok, "a\nb\n", ""},
      {{"search", "x"}, {{"ok", true}, {"results", {{{"id", "a"}, {"title", "T"}}}}}, Exit::Ok, "a\tT\n", ""},
      {{"daily"}, {{"ok", true}, {"body", "# Today"}, {"used_device_clock", true}}, Exit::Ok, "# Today\n", "this device's clock"},
      {{"new", "t"}, {{"ok", true}, {"id", "n1"}}, Exit::Ok, "n1\n", ""},
      {{"list"}, refusal("app_not_running", ""), Exit::NotRunning, "", "Kelo is not running"},
      {{"list"}, refusal("door_disabled", ""), Exit::AccessOff, "", "Settings, Command line"},
      {{"list"}, refusal("vault_locked", "the vault locked during this request"), Exit::Locked, "", "the vault locked"},
      {{"new", "--folder", "Private", "t"}, refusal("folder_excluded", "that folder is excluded from CLI access"),
       Exit::FolderExcluded, "", "that folder is excluded"},
      {{"list"}, refusal("rate_limited", "too many requests"), Exit::RateLimited, "", "too many requests"},
      {{"open", "a.txt"}, refusal("unsupported_file", "only .md and .markdown files open here"), Exit::Refused, "",
       "only .md"},
      {{"period", "yearly"}, refusal("invalid_request", "this app does not know that period"), Exit::Usage, "",
       "does not know that period"},
      {{"open", "gone.md"}, refusal("not_found", "no such file"), Exit::NotFound, "", "no such file"},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(c.args, {c.reply});
    EXPECT_EQ(r.status, static_cast<int>(c.exit)) << c.reply.dump();
    EXPECT_EQ(r.out, c.out) << c.reply.dump();
    if (c.err_part.empty()) EXPECT_EQ(r.err, "") << c.reply.dump();
    else EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // As JSON the reply itself goes to standard output, with the same status.
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    const Ran j = run_with(json_args, {c.reply});
    EXPECT_EQ(j.status, static_cast<int>(c.exit));
    EXPECT_EQ(json::parse(j.out), c.reply);
    EXPECT_EQ(j.err, "");
  }
}

TEST(KeloCommandLine, ATitleIsShownThroughTheSearchOnlyWhenOneNoteHasIt) {
  const json hits = {{"ok", true},
                     {"results",
                      {{{"id", "id-1"}, {"title", "Seed list"}},
                       {{"id", "id-2"}, {"title", "Seed list old"}},
                       {{"id", "id-3"}, {"title", "Twice"}},
                       {{"id", "id-4"}, {"title", "Twice"}}}}};
  const Ran one = run_with({"show", "Seed", "list"}, {hits, {{"ok", true}, {"body", "# Seed list\nbeans\n"}}});
  EXPECT_EQ(one.status, 0);
  ASSERT_EQ(one.requests.size(), 2u);
  EXPECT_EQ(one.requests[0], (json{{"cmd", "search"}, {"query", "Seed list"}}));
  EXPECT_EQ(one.requests[1], (json{{"cmd", "show"}, {"id", "id-1"}}));
  EXPECT_EQ(one.out, "# Seed list\nbeans\n");

  const Ran none = run_with({"show", "Seed"}, {hits});
  EXPECT_EQ(none.status, static_cast<int>(Exit::NotFound));
  EXPECT_EQ(none.requests.size(), 1u);
  EXPECT_NE(none.err.find("no note is titled \u201cSeed\u201d"), std::string::npos) << none.err;

  const Ran two = run_with({"show", "Twice"}, {hits});
  EXPECT_EQ(two.status, static_cast<int>(Exit::Refused));
  EXPECT_NE(two.err.find("id-3"), std::string::npos);
  EXPECT_NE(two.err.find("id-4"), std::string::npos);

  const Ran locked = run_with({"show", "Seed list"}, {refusal("vault_locked", "the vault locked during this request")});
  EXPECT_EQ(locked.status, static_cast<int>(Exit::Locked));
}

TEST(KeloCommandLine, ANoteIdIsAUuidInAnyCase) {
  EXPECT_TRUE(cli::looks_like_note_id("01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"));
  EXPECT_TRUE(cli::looks_like_note_id("01936F3E-7A10-7C2A-9B1E-0A1B2C3D4E5F"));
  EXPECT_FALSE(cli::looks_like_note_id("01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5"));
  EXPECT_FALSE(cli::looks_like_note_id("01936f3e_7a10-7c2a-9b1e-0a1b2c3d4e5f"));
  EXPECT_FALSE(cli::looks_like_note_id("Shopping"));
}

}  // namespace cli_test
