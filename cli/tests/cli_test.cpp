/*
 * Runs cli::run from arguments to exit status against an app played by a lambda, which records
 * each request and answers from a prepared list. run_with builds the cli::Io and that exchange
 * function and returns what came out as a Ran; most tests are tables of cases fed through it. No
 * socket, file or terminal is involved: a terminal is a flag, and write errors are errno values
 * set in Out. The played app hands over parsed JSON, so raw answers are tested separately through
 * read_reply.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace cli_test {

using cli::Exit;
using nlohmann::json;

struct Ran {
  // Starts at a value that is no exit status of the program, so a status that was not set cannot
  // pass for success.
  int status = -1;
  std::string out;
  std::string err;
  // In the order sent; showing a note by its title leaves two, the search and then the show.
  std::vector<json> requests;
};

// Where the output goes: a pipe, or a terminal; and how its writes end.
struct Out {
  bool terminal = false;
  // 0 lets writes succeed. Any other value is returned by io.out, and the text is dropped, as on a
  // full disk.
  int write_errno = 0;
  // Fails the end of the output after the writes went well, as a late error on a buffered stream
  // would.
  int finish_errno = 0;
};

// The program over a stand-in for the app that answers each request in turn.
Ran run_with(const std::vector<std::string>& args, std::vector<json> replies, std::string stdin_text = "",
             Out where = {}) {
  // The lambdas below refer to this and other locals, which holds because cli::run is finished
  // before run_with returns.
  Ran r;
  std::size_t next = 0;
  cli::Io io;
  io.read_stdin = [&] { return std::optional<std::string>(stdin_text); };
  io.out = [&](std::string_view s) {
    // Returns before appending, so r.out holds only text that was accepted.
    if (where.write_errno != 0) return where.write_errno;
    r.out += s;
    return 0;
  };
  io.finish_out = [&] { return where.finish_errno; };
  io.err = [&](std::string_view s) { r.err += s; };
  // Uses a made-up working folder, so the expected paths do not depend on where the tests are run.
  io.absolute = [](std::string_view p) { return p.starts_with("/") ? std::string(p) : "/work/dir/" + std::string(p); };
  // One flag sets both streams, so a terminal case escapes standard error as well as standard
  // output.
  io.out_is_terminal = where.terminal;
  io.err_is_terminal = where.terminal;
  r.status = cli::run(
      args,
      [&](const json& request, cli::Step) {
        // Recorded before the answer is chosen, so a request for which no reply was prepared still
        // shows in the count.
        r.requests.push_back(request);
        // Running out of replies gives a refusal instead of a read past the end, so an unexpected
        // request shows up as a failed case.
        return next < replies.size() ? replies[next++] : json{{"ok", false}, {"error", {{"kind", "io"}, {"message", "none left"}}}};
      },
      io);
  return r;
}

// The shape the app's refusals have. Kinds that failure_sentence words itself can be given an
// empty message.
json refusal(std::string_view kind, std::string_view message) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", message}}}};
}

// Only the request is compared. The reply is a bare ok, which lacks what most of these steps
// print, so the status says nothing here and is not looked at. All cases get the same standard
// input, but only new reads it.
TEST(KeloCommandLine, EachCommandSendsItsRequest) {
  // A full id, so that show sends its request directly; any other text would send a search first.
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
    // Stops the test here when the count is off, since the next line reads the first request.
    ASSERT_EQ(r.requests.size(), 1u) << c.args[0];
    EXPECT_EQ(r.requests[0], c.request) << json(c.args).dump();
  }
}

// Each line has to be turned down by parse_args: too few or too many words, an option without a
// value, given twice or with the wrong command, an unknown option, an unknown command. The reply
// list is empty because no request may go out.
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
    // The complaint belongs on standard error alone, so a script reading the output gets nothing.
    EXPECT_EQ(r.out, "");
  }
  // "show" alone is in the table above as an error; with --help the missing argument no longer
  // matters.
  const Ran help = run_with({"show", "--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kelo"), std::string::npos);
}

// Runs each reply twice, once as text and once with --json, and expects the same status both
// times, so the form of the output cannot change the outcome.
TEST(KeloCommandLine, RepliesPrintForAPersonAndExitByKind) {
  struct Case {
    std::vector<std::string> args;
    json reply;
    Exit exit;
    std::string out;
    // A piece of the expected message. Empty means that standard error has to be empty, not that
    // it goes unchecked.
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
    // Put in front of the command, which works because options are accepted in any place.
    json_args.insert(json_args.begin(), "--json");
    const Ran j = run_with(json_args, {c.reply});
    EXPECT_EQ(j.status, static_cast<int>(c.exit));
    // Compared as parsed values, so spacing and the order of members do not matter.
    EXPECT_EQ(json::parse(j.out), c.reply);
    // Holds for refusals and for the clock notice too: with --json the reply itself carries both.
    EXPECT_EQ(j.err, "");
  }
}

// One set of hits serves all outcomes: an exact title, a longer title that begins with the same
// words, and two notes that share a title.
TEST(KeloCommandLine, ATitleIsShownThroughTheSearchOnlyWhenOneNoteHasIt) {
  const json hits = {{"ok", true},
                     {"results",
                      {{{"id", "id-1"}, {"title", "Seed list"}},
                       {{"id", "id-2"}, {"title", "Seed list old"}},
                       {{"id", "id-3"}, {"title", "Twice"}},
                       {{"id", "id-4"}, {"title", "Twice"}}}}};
  // Uses up both replies, the hits for the search and then the body for the show. The title typed
  // as two words has to be joined to "Seed list" to match.
  const Ran one = run_with({"show", "Seed", "list"}, {hits, {{"ok", true}, {"body", "# Seed list\nbeans\n"}}});
  EXPECT_EQ(one.status, 0);
  ASSERT_EQ(one.requests.size(), 2u);
  EXPECT_EQ(one.requests[0], (json{{"cmd", "search"}, {"query", "Seed list"}}));
  EXPECT_EQ(one.requests[1], (json{{"cmd", "show"}, {"id", "id-1"}}));
  EXPECT_EQ(one.out, "# Seed list\nbeans\n");

  // Two titles begin with Seed, but none is exactly that, so the search is the only request and no
  // note is shown.
  const Ran none = run_with({"show", "Seed"}, {hits});
  EXPECT_EQ(none.status, static_cast<int>(Exit::NotFound));
  EXPECT_EQ(none.requests.size(), 1u);
  EXPECT_NE(none.err.find("no note is titled \u201cSeed\u201d"), std::string::npos) << none.err;

  const Ran two = run_with({"show", "Twice"}, {hits});
  EXPECT_EQ(two.status, static_cast<int>(Exit::Refused));
  // The line break in front checks that the ids stand on lines of their own below the sentence,
  // indented by two spaces.
  EXPECT_NE(two.err.find("\n  id-3\n  id-4\n"), std::string::npos) << two.err;
  // For programs, the ids are a list of their own.
  const Ran two_json = run_with({"--json", "show", "Twice"}, {hits});
  EXPECT_EQ(two_json.status, static_cast<int>(Exit::Refused));
  const json answer = json::parse(two_json.out);
  EXPECT_EQ(answer["error"]["kind"], "ambiguous_title");
  // Two plain strings in braces make an array; json reads braces as an object only when each
  // element is itself a pair that starts with a string.
  EXPECT_EQ(answer["error"]["ids"], (json{"id-3", "id-4"}));

  // This reply answers the search, not the show: a refusal there ends the command with its own
  // status.
  const Ran locked = run_with({"show", "Seed list"}, {refusal("vault_locked", "the vault locked during this request")});
  EXPECT_EQ(locked.status, static_cast<int>(Exit::Locked));
}

// The refused texts are an id one digit short, 35 characters; an id with an underscore where the
// first dash belongs, at index 8; and a plain word.
TEST(KeloCommandLine, ANoteIdIsAUuidInAnyCase) {
  EXPECT_TRUE(cli::looks_like_note_id("01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"));
  EXPECT_TRUE(cli::looks_like_note_id("01936F3E-7A10-7C2A-9B1E-0A1B2C3D4E5F"));
  EXPECT_FALSE(cli::looks_like_note_id("01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5"));
  EXPECT_FALSE(cli::looks_like_note_id("01936f3e_7a10-7c2a-9b1e-0a1b2c3d4e5f"));
  EXPECT_FALSE(cli::looks_like_note_id("Shopping"));
}

// What reaches standard output: exact bytes to a pipe or a file, control
// characters escaped on a terminal; and search's lines stay id TAB title.
TEST(KeloCommandLine, NoteTextIsEscapedOnATerminalAndExactElsewhere) {
  // Holds ESC, BEL and a carriage return from C0, then DEL, then two C1 characters as UTF-8,
  // beside the newline and tab that have to come through unchanged.
  const std::string hostile = "# T\n\x1b]2;owned\x07\x1b[2J\ttab\r\x7f\u0085\u009b end\n";
  struct Case {
    std::vector<std::string> args;
    json reply;
    bool terminal;
    std::string out;
  };
  // json sorts its members by key, so body comes before ok in the text expected with --json,
  // although it is written second here.
  const json body = {{"ok", true}, {"body", hostile}};
  // The title is escaped in two steps. Its tab, line break and backslash are rewritten for both
  // kinds of output, while the ESC is changed only on a terminal.
  const json hit = {{"ok", true}, {"results", {{{"id", "a"}, {"title", "one\ttwo\nthree\\ \x1b[31mred"}}}}};
  const std::vector<Case> cases = {
      {{"show", "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"}, body, false, hostile},
      {{"show", "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"}, body, true,
       "# T\n^[]2;owned^G^[[2J\ttab^M^?<U+0085><U+009B> end\n"},
      {{"daily"}, body, true, "# T\n^[]2;owned^G^[[2J\ttab^M^?<U+0085><U+009B> end\n"},
      {{"search", "x"}, hit, false, "a\tone\\ttwo\\nthree\\\\ \x1b[31mred\n"},
      {{"search", "x"}, hit, true, "a\tone\\ttwo\\nthree\\\\ ^[[31mred\n"},
      // --json stays JSON of the same text, the controls JSON leaves raw escaped on a terminal.
      {{"--json", "show", "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"}, body, false, body.dump() + "\n"},
      {{"--json", "show", "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"}, body, true,
       R"({"body":"# T\n\u001b]2;owned\u0007\u001b[2J\ttab\r\u007f\u0085\u009b end\n","ok":true})" "\n"},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(c.args, {c.reply}, "", Out{.terminal = c.terminal});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << json(c.args).dump() << (c.terminal ? " terminal" : " pipe");
  }
  // A refusal's words on a terminal are escaped as well.
  const Ran refused = run_with({"list"}, {refusal("io", "bad\x1b[2J")}, "", Out{.terminal = true});
  // ESC becomes ^[, and the [ after it in the message stays, hence the two brackets.
  EXPECT_EQ(refused.err, "kelo: bad^[[2J\n");
}

// A success from the app has to turn into Refused when the text does not arrive, whether the write
// fails or only the end of the output does. Help and version are included because they print
// without asking the app.
TEST(KeloCommandLine, OutputThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    json reply;
    Out where;
    std::string err_part;
  };
  const json listed = {{"ok", true}, {"notes", {"a"}}};
  const std::vector<Case> cases = {
      {{"list"}, listed, Out{.write_errno = ENOSPC}, "No space left on device"},
      {{"list"}, listed, Out{.write_errno = EBADF}, "Bad file descriptor"},
      {{"list"}, listed, Out{.finish_errno = EIO}, "Input/output error"},
      {{"--json", "open", "a.md"}, {{"ok", true}}, Out{.write_errno = ENOSPC}, "No space left"},
      {{"--help"}, {}, Out{.write_errno = ENOSPC}, "No space left"},
      {{"--version"}, {}, Out{.write_errno = EPIPE}, "Broken pipe"},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(c.args, {c.reply}, "", c.where);
    EXPECT_EQ(r.status, static_cast<int>(Exit::Refused)) << json(c.args).dump();
    // The words after the colon come from strerror, so the expected parts follow the C library of
    // the platform.
    EXPECT_NE(r.err.find("kelo: the output could not be written: " + c.err_part), std::string::npos) << r.err;
  }
  // A refusal keeps its own status when there was nothing to write.
  const Ran locked = run_with({"list"}, {refusal("vault_locked", "")}, "", Out{.write_errno = ENOSPC});
  EXPECT_EQ(locked.status, static_cast<int>(Exit::Locked));
}

// Replies that are not what the step prints: each is one failure with its
// own sentence, never a crash.
TEST(KeloCommandLine, RepliesOfAnotherShapeAreRefusedAsUnreadable) {
  // frame is the raw text of an answer, and step decides which members it has to hold.
  struct Case {
    cli::Step step;
    std::string frame;
  };
  // The cases fail at different layers: text that is no single JSON value or nests too deep, an
  // object without a proper ok or error, and a success whose members do not fit the step. The
  // frame that gives ok twice is refused although each of its values alone would do.
  const std::vector<Case> cases = {
      {cli::Step::Show, R"({"ok":true,"body":5})"},
      {cli::Step::Show, R"({"ok":true})"},
      {cli::Step::Period, R"({"ok":true,"body":"x","used_device_clock":"yes"})"},
      {cli::Step::List, R"({"ok":true,"notes":"a"})"},
      {cli::Step::List, R"({"ok":true,"notes":["a",1]})"},
      {cli::Step::Search, R"({"ok":true,"results":[{"id":"a","title":null}]})"},
      {cli::Step::Search, R"({"ok":true,"results":[5]})"},
      {cli::Step::New, R"({"ok":true,"id":{}})"},
      {cli::Step::Open, R"({"ok":"true"})"},
      {cli::Step::Open, R"({"ok":false,"error":{"kind":"io"}})"},
      {cli::Step::Open, R"({"ok":false,"error":{"kind":"io","message":"m","ids":"a"}})"},
      {cli::Step::Open, R"({"ok":true,"ok":false,"error":{"kind":"io","message":"m"}})"},
      {cli::Step::Open, R"([true])"},
      {cli::Step::Open, R"({"ok":true} x)"},
      {cli::Step::Open, "{\"ok\":true,\"a\":\"\xff\"}"},
      {cli::Step::Open, ""},
      {cli::Step::Open, std::string(200000, '[')},
      {cli::Step::Open, R"({"ok":true,"a":[[[[[[[[[]]]]]]]]]})"},
  };
  for (const auto& c : cases) {
    const json reply = cli::read_reply(c.frame, c.step);
    // The text shown on failure is cut short because one frame is 200000 brackets long.
    EXPECT_EQ(reply["error"]["kind"], "reply_unreadable") << c.frame.substr(0, 60);
    // Feeds the failure back in as the app's answer: it has to pass checked_reply itself and end
    // in Refused, not in a second failure.
    const Ran r = run_with({"--json", "open", "a.md"}, {reply});
    EXPECT_EQ(r.status, static_cast<int>(Exit::Refused));
  }
  // What the bridge writes reads as it is.
  EXPECT_EQ(cli::read_reply(R"({"body":"x","ok":true,"used_device_clock":true})", cli::Step::Period),
            (json{{"body", "x"}, {"ok", true}, {"used_device_clock", true}}));
  // Blanks around the object are accepted, unlike the stray x after it in the table above.
  EXPECT_EQ(cli::read_reply(R"( {"ok":true,"results":[{"id":"a","title":"b"}]} )", cli::Step::Search)["ok"], true);
  // Goes through run instead of read_reply. The played app checks nothing, so it is the check run
  // makes on each answer that has to catch the number in body.
  const Ran odd = run_with({"show", "01936f3e-7a10-7c2a-9b1e-0a1b2c3d4e5f"}, {{{"ok", true}, {"body", 5}}});
  EXPECT_EQ(odd.status, static_cast<int>(Exit::Refused));
  EXPECT_NE(odd.err.find("different releases"), std::string::npos) << odd.err;
}

// Each way of not being answered has its own words and status.
TEST(KeloCommandLine, EachFailureOfTheDoorHasItsOwnWords) {
  struct Case {
    std::string kind;
    Exit exit;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"app_not_running", Exit::NotRunning, "Kelo is not running"},
      {"door_busy", Exit::RateLimited, "Try again in a moment"},
      {"door_unreachable", Exit::Refused, "switch command-line access off and on"},
      {"input_not_utf8", Exit::Usage, "not UTF-8"},
      {"reply_unreadable", Exit::Refused, "could not be read"},
  };
  for (const auto& c : cases) {
    const Ran r = run_with({"list"}, {refusal(c.kind, cli::failure_sentence(c.kind, ""))});
    EXPECT_EQ(r.status, static_cast<int>(c.exit)) << c.kind;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  // Input that no request can carry is refused before anything is sent.
  const Ran bad_stdin = run_with({"new", "t"}, {}, "caf\xe9\n");
  EXPECT_EQ(bad_stdin.status, static_cast<int>(Exit::Usage));
  EXPECT_TRUE(bad_stdin.requests.empty());
  EXPECT_NE(bad_stdin.err.find("standard input is not UTF-8"), std::string::npos) << bad_stdin.err;
  // Ends in the same status as the input above but by another way: parse_args gives a UsageError,
  // while bad standard input becomes a refusal that finish prints.
  const Ran bad_arg = run_with({"show", "caf\xe9"}, {});
  EXPECT_EQ(bad_arg.status, static_cast<int>(Exit::Usage));
  EXPECT_TRUE(bad_arg.requests.empty());
  EXPECT_NE(bad_arg.err.find("not UTF-8"), std::string::npos) << bad_arg.err;
}

TEST(KeloCommandLine, HelpOfOneCommandAndTheVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
  };
  // In the case with --folder, x is taken as the folder, which leaves new as the only word. The
  // unknown --frob comes after --help and does not fail the command, and the unknown command falls
  // back to the general text.
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: kelo [--json] COMMAND"},
      {{"help"}, "Usage: kelo [--json] COMMAND"},
      {{"help", "search"}, "Usage: kelo [--json] search WORDS"},
      {{"search", "--help"}, "Usage: kelo [--json] search WORDS"},
      {{"new", "--folder", "x", "--help"}, "Usage: kelo [--json] new"},
      {{"period", "--help", "--frob"}, "Usage: kelo [--json] period"},
      {{"frobnicate", "--help"}, "Usage: kelo [--json] COMMAND"},
      {{"--version"}, "kelo "},
  };
  for (const auto& c : cases) {
    const Ran r = run_with(c.args, {});
    EXPECT_EQ(r.status, 0) << json(c.args).dump();
    // Compares only the start, so the cases do not depend on the version number or on the rest of
    // a help text.
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << json(c.args).dump() << r.out;
    EXPECT_TRUE(r.requests.empty());
  }
  // Only the general text has a "Commands:" section, so its absence shows that the help of search
  // was printed alone.
  EXPECT_EQ(run_with({"help", "search"}, {}).out.find("Commands:"), std::string::npos);
  // Asking for help on an unknown name is an error here, while the unknown name followed by --help
  // in the table succeeds.
  EXPECT_EQ(run_with({"help", "frobnicate"}, {}).status, static_cast<int>(Exit::Usage));
}

TEST(KeloCommandLine, AFolderNeverClimbsOutOfTheVault) {
  // Each of these has a part that is exactly "." or "..", at the start, in the middle or at the
  // end.
  for (const std::string folder : {"..", "../../escape", "a/../b", "./a", "a/.", "a/.."}) {
    // The prepared reply would let the command succeed, so the Usage status can only come from the
    // check of the arguments.
    const Ran r = run_with({"new", "--folder", folder, "t"}, {{{"ok", true}, {"id", "n"}}});
    EXPECT_EQ(r.status, static_cast<int>(Exit::Usage)) << folder;
    EXPECT_TRUE(r.requests.empty()) << folder;
  }
  // Dots inside a longer name are ordinary, three dots are a name, and the empty parts around
  // "/Garden/" are accepted.
  for (const std::string folder : {"a..b", ".hidden", "Projects/Work", "a/...", "/Garden/"}) {
    const Ran r = run_with({"new", "--folder", folder, "t"}, {{{"ok", true}, {"id", "n"}}});
    EXPECT_EQ(r.status, 0) << folder;
  }
}

}  // namespace cli_test
