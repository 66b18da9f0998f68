// The window framework's commands over the headless shell and a platform
// that records what it was asked: the opener's scopes as tables of URLs and
// paths, the path functions against Python's os.path and pathlib, one
// dialog per window, and the events, windows, clipboard and start link.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/framework.hpp"
#include "desktop/headless_shell.hpp"
#include "kelo/runtime/runtime.hpp"

namespace framework_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace fw = desktop::framework;

// Answers nothing by itself: a test answers a dialog when it wants to.
class RecordingPlatform final : public fw::FrameworkPlatform {
 public:
  // Keeps the callback instead of running it, so the dialog counts as showing until the test calls
  // `open_answer`. There is one slot: a second open request would overwrite the first callback, so
  // a test answers one before it starts the next.
  void open_dialog(desktop::Shell&, std::string_view label, fw::OpenRequest request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    std::lock_guard lock(mu);
    open_requests.emplace_back(std::string(label), std::move(request));
    open_answer = std::move(done);
  }
  void save_dialog(desktop::Shell&, std::string_view, fw::SaveRequest request,
                   std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard lock(mu);
    save_requests.push_back(std::move(request));
    save_answer = std::move(done);
  }
  // Unlike the two file dialogs this one confirms at once, which lets a test use the blocking
  // `call` for it. The callback runs with `mu` held, and `std::mutex` is not recursive, so it must
  // not come back into this platform.
  void message_dialog(desktop::Shell&, std::string_view, fw::MessageRequest request,
                      std::function<void(bool)> done) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(request));
    done(true);
  }
  bool launch_uri(const std::string& uri) override {
    std::lock_guard lock(mu);
    launched.push_back(uri);
    return true;
  }
  bool reveal_item(const fs::path& item) override {
    std::lock_guard lock(mu);
    revealed.push_back(item);
    return true;
  }
  bool write_clipboard_text(const kelo::SecretString& text) override {
    std::lock_guard lock(mu);
    // Copies the secret into a plain string so that a test can compare it.
    clipboard = std::string(text.view());
    return true;
  }

  // Every override takes this lock. The tests read the fields without it, once `call` or `start`
  // has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, fw::OpenRequest>> open_requests;
  std::vector<fw::SaveRequest> save_requests;
  std::vector<fw::MessageRequest> messages;
  // Empty until a dialog has been opened, and calling an empty `std::function` throws. The dialog
  // test therefore asserts the number of requests before it uses the first answer of either kind.
  std::function<void(std::optional<std::vector<std::string>>)> open_answer;
  std::function<void(std::optional<std::string>)> save_answer;
  std::vector<std::string> launched;
  std::vector<fs::path> revealed;
  std::string clipboard;
};

// Googletest makes a new fixture object for each test, so every test starts with its own directory
// tree, platform, runtime, shell and app, and nothing recorded in one test shows up in another.
class Framework : public ::testing::Test {
 protected:
  Framework() {
    // The process id keeps test programs that run side by side apart. Tests within one process
    // reuse the path, hence the removal before the tree is built.
    root_ = fs::temp_directory_path() / ("kelo-framework-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    data_ = root_ / "share" / "kelo";
    fs::create_directories(data_ / "vaults" / "v1" / "notes");
    fs::create_directories(data_ / "vault");
    fs::create_directories(data_ / "secret");
    fs::create_directories(root_ / "elsewhere");
    // Two links that look alike from outside: `away` leads out of the data directory and must be
    // refused, `alias` leads to the sibling vault `v1` and must be accepted. They tell a check of
    // the resolved path from a check of the spelling.
    fs::create_directory_symlink(root_ / "elsewhere", data_ / "vaults" / "away");
    fs::create_directory_symlink(data_ / "vaults" / "v1", data_ / "vaults" / "alias");
    // The assertions sit in `build` because a fatal `ASSERT_*` returns from its function, which a
    // constructor does not allow. If one fails, `app_` stays null.
    build({});
  }
  // The runtime stops before the directory goes and before the members are destroyed, so no task
  // is still running on its workers while they disappear.
  ~Framework() override {
    rt_.shutdown();
    fs::remove_all(root_);
  }

  // Makes `app_` from the generated context with the framework plugins on the recording platform.
  // `argv` stands for the program's command line, which the start link is taken from. The
  // constructor passes an empty one; a test that needs another calls this again.
  void build(std::vector<std::string> argv) {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    // A fixed title, which the window test expects back from the `title` query.
    for (auto& w : ctx->config.windows) w.title = "Kelo";
    desktop::AppBuilder builder;
    desktop::AppDirs dirs;
    dirs.data = data_;
    // The plugins share `platform_` with the fixture, so what they ask of it can be read by the
    // test. They must be added before `build` consumes the context.
    for (auto& p : fw::framework_plugins({platform_, dirs, std::move(argv)})) builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  desktop::IpcCall call_of(std::string window, std::string plugin, std::string command, const json& args) {
    return desktop::IpcCall{window, window, desktop::CallOrigin::local_asset(), std::move(plugin),
                            std::move(command), args.dump()};
  }
  // Blocks until the answer arrives. A file dialog that really opens would wait here for good,
  // since the answer has to come from this same thread; use `start` for those.
  desktop::IpcAnswer call(std::string plugin, std::string command, const json& args = json::object(),
                          std::string window = "main") {
    return desktop::invoke_and_wait(*app_, call_of(window, std::move(plugin), std::move(command), args));
  }
  // A call whose answer comes later: the dialogs.
  std::future<desktop::IpcAnswer> start(std::string plugin, std::string command, const json& args,
                                        std::string window = "main") {
    // The callback outlives this function, so it shares ownership of the promise. A promise held
    // by value would also make the lambda move-only, and `std::function` needs a copyable one.
    auto promise = std::make_shared<std::promise<desktop::IpcAnswer>>();
    auto answer = promise->get_future();
    // Setting a promise twice throws, so the callback must be run exactly once.
    app_->invoke(call_of(window, std::move(plugin), std::move(command), args),
                 [promise](desktop::IpcAnswer a) { promise->set_value(std::move(a)); });
    return answer;
  }
  // Reduces an answer to one word for comparison: `ok` on success, otherwise the `kind` field of
  // the error object, or `?` if the object has none.
  static std::string kind_of(const desktop::IpcAnswer& a) {
    if (a.ok) return "ok";
    return json::parse(a.json).value("kind", "?");
  }

  fs::path root_, data_;
  std::shared_ptr<RecordingPlatform> platform_ = std::make_shared<RecordingPlatform>();
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 1}};
  desktop::HeadlessShell shell_;
  // Declared last and so destroyed first, while the shell and runtime it was built with still
  // exist.
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

TEST_F(Framework, EveryFrameworkCommandOfTheMainWindowHasAHandler) {
  // `destroy` ends the window list because without a label it closes the calling window, and the
  // queries before it should still find `main`.
  const std::pair<std::string, std::vector<std::string>> keys[] = {
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "start_dragging",
        "destroy"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"dialog", {"message"}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
      {"clipboard", {"write_text"}},
      {"deep-link", {"get_current"}},
  };
  // "open" and "save", answered later, are tested below.
  for (const auto& [plugin, commands] : keys) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(plugin + "|" + command);
      // The arguments are empty, so many commands may well fail. That is fine here: the two kinds
      // below are the ones that mean a command has no handler or is not open to the main window.
      const auto a = call(plugin, command);
      EXPECT_NE(kind_of(a), "MissingCommand");
      EXPECT_NE(kind_of(a), "CommandNotAllowed");
    }
  }
}

// Each row gives a URL and the exact string handed to the platform, so the test covers rewriting
// as well as refusal.
TEST_F(Framework, OpenUrlLaunchesOnlyWhatTheOpenerScopeAllows) {
  struct Case {
    std::string url;
    std::string launched;  // "" refused
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"http://example.com", "http://example.com"},
      {"HTTPS://Example.com/Path", "https://Example.com/Path"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+4930123", "tel:+4930123"},
      {"https://example.com/%2e%2e/a%20b", "https://example.com/%2e%2e/a%20b"},
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"FILE:///etc/passwd", ""},
      {"kelo://note/1", ""},
      {"ftp://example.com", ""},
      {"https%3A//example.com", ""},
      {"https:example.com", ""},
      {" https://example.com", ""},
      {"https://example.com/a b", ""},
      {"https://example.com/\n", ""},
      {"https://ex\xc3\xa4mple.com", ""},
      {"//example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared per row, so that a launch from an earlier URL cannot satisfy or spoil this one.
    platform_->launched.clear();
    const auto a = call("opener", "open_url", {{"url", c.url}});
    if (c.launched.empty()) {
      EXPECT_EQ(kind_of(a), "ScopeRefused");
      EXPECT_TRUE(platform_->launched.empty());
    } else {
      EXPECT_TRUE(a.ok) << a.json;
      EXPECT_EQ(platform_->launched, std::vector<std::string>{c.launched});
    }
  }
  // The handler is the desktop's default, never one the page names.
  EXPECT_EQ(kind_of(call("opener", "open_url", {{"url", "https://example.com"}, {"with", "sh"}})), "InvalidArgs");
}

// The rows show three different failures: a path that is not absolute is `InvalidPath`, an
// absolute one with nothing there is `NotFound`, and an existing one outside the permitted folders
// is `ScopeRefused`.
TEST_F(Framework, OpenPathChecksTheResolvedPathAgainstTheVaultFolders) {
  const std::string d = data_.string();
  struct Case {
    std::string path;
    std::string outcome;  // "ok", or the error kind
    std::string launched = {};
  };
  // Accepted are `vault`, `vaults` and the folders directly inside `vaults`; `notes`, one level
  // deeper, is refused. `vaults/v1/../../secret` begins in a permitted folder but resolves to
  // `secret`. In `vaults%2Fv1` the escape stays literal, so it names a file that does not exist.
  const Case cases[] = {
      {d + "/vaults", "ok", d + "/vaults"},
      {d + "/vaults/", "ok", d + "/vaults"},
      {d + "/vaults/v1", "ok", d + "/vaults/v1"},
      {d + "/vault", "ok", d + "/vault"},
      {d + "/vaults/./v1", "ok", d + "/vaults/v1"},
      // A link to another vault opens that vault, by its own name.
      {d + "/vaults/alias", "ok", d + "/vaults/v1"},
      {d + "/vaults/away", "ScopeRefused"},
      {d + "/vaults/v1/../../secret", "ScopeRefused"},
      {d + "/vaults/v1/notes", "ScopeRefused"},
      {d, "ScopeRefused"},
      {d + "/secret", "ScopeRefused"},
      {d + "/vaults%2Fv1", "NotFound"},
      {d + "/vaults/none", "NotFound"},
      {"vaults/v1", "InvalidPath"},
      {"file://" + d + "/vaults", "InvalidPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform_->launched.clear();
    const auto a = call("opener", "open_path", {{"path", c.path}});
    EXPECT_EQ(kind_of(a), c.outcome) << a.json;
    if (c.outcome == "ok") {
      EXPECT_EQ(platform_->launched, std::vector<std::string>{"file://" + c.launched});
    } else {
      EXPECT_TRUE(platform_->launched.empty());
    }
  }
  // The note windows have the same folders; the PDF page has no opener.
  EXPECT_TRUE(call("opener", "open_path", {{"path", d + "/vaults/v1"}}, "note-abc").ok);
  // The same path has just worked from a note window, so this refusal comes from the calling
  // window's label and not from the path.
  EXPECT_EQ(kind_of(call("opener", "open_path", {{"path", d + "/vaults/v1"}}, "pdf-export")), "CommandNotAllowed");
}

TEST_F(Framework, RevealShowsAnExistingItemByItsResolvedPath) {
  EXPECT_TRUE(call("opener", "reveal_item_in_dir", {{"path", (data_ / "vaults" / "alias").string()}}).ok);
  // The link `alias` was sent, and its target is what gets revealed.
  EXPECT_EQ(platform_->revealed, std::vector<fs::path>{data_ / "vaults" / "v1"});
  EXPECT_EQ(kind_of(call("opener", "reveal_item_in_dir", {{"path", (data_ / "gone").string()}})), "NotFound");
  EXPECT_EQ(kind_of(call("opener", "reveal_item_in_dir", {{"path", "relative"}})), "InvalidPath");
}

// The expected values are computed, not written down: all inputs go to one Python process, which
// returns a list per function in input order. A new row in `inputs`, `joins` or `exts` thus needs
// no expected value.
TEST_F(Framework, PathFunctionsAnswerAsPythonDoes) {
  // Chosen for the corners of POSIX paths. Exactly two leading slashes survive normalising, so
  // `//a/b` stays, while `///a` becomes `/a`. A leading dot starts a name and not an extension, so
  // `.bashrc` has none, and the dot in `a/b.c/d` belongs to the directory.
  const std::vector<std::string> inputs = {
      "",        "/",          "//",         "///",        "a",          "a/b",       "a/b/",      "/a/b/c",
      "a//b",    "./a",        "a/./b",      "a/../b",     "../a",       "../../a/b", "/../a",     "/a/..",
      "a/..",    "..",         ".",          "a/b/..",     "//a/b",      "///a",      "a.txt",     "a.tar.gz",
      ".bashrc", "a/.bashrc",  "a/b.c/d",    "a/b.c/",     "/x/y.md",    "n\xc3\xa4me.md", "a b/c d.e",
      "a/...",   "a/..b",      "a/b..c",
  };
  // An absolute part discards what came before it: `a`, `/b`, `c` gives `/b/c`. Parent steps may
  // climb past the start of a relative path: `a` with `b/../../..` gives `..`.
  const std::vector<std::vector<std::string>> joins = {
      {"a"}, {"a", "b"}, {"a/", "b"}, {"a", "/b", "c"}, {"", "a"}, {"a", ""}, {"/a", "..", "b"},
      {"a", "b/../../.."}, {"/", "x"}, {".", "."},
  };
  // The extension is cut as plain text, with or without its dot: from `y.md`, `.md` leaves `y` and
  // `md` leaves `y.`. The script's `base` keeps a name that is no longer than the extension.
  const std::vector<std::string> exts = {".md", "md", ".txt", ".gz"};
  const char* script = R"(
import json, os, pathlib, sys
q = json.load(sys.stdin)
P = pathlib.PurePosixPath
def base(p, e): 
    n = P(p).name
    return n[:-len(e)] if e and len(n) > len(e) and n.endswith(e) else n
print(json.dumps({
  "normalize": [os.path.normpath(p) if p else "." for p in q["inputs"]],
  "dirname": [str(P(p).parent) for p in q["inputs"]],
  "basename": [P(p).name for p in q["inputs"]],
  "extname": [P(p).suffix[1:] for p in q["inputs"]],
  "is_absolute": [p.startswith("/") for p in q["inputs"]],
  "join": [os.path.normpath(os.path.join(*j)) for j in q["joins"]],
  "resolve": [os.path.abspath(os.path.join(*j)) for j in q["joins"]],
  "basename_ext": [[base(p, e) for e in q["exts"]] for p in q["inputs"]],
}))
)";
  const fs::path query = root_ / "query.json";
  const fs::path program = root_ / "oracle.py";
  {
    std::FILE* f = std::fopen(query.c_str(), "w");
    const std::string text = json{{"inputs", inputs}, {"joins", joins}, {"exts", exts}}.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    // Both files must be closed, and so flushed, before the shell starts Python on them.
    std::fclose(f);
    f = std::fopen(program.c_str(), "w");
    std::fputs(script, f);
    std::fclose(f);
  }
  // The working directory of resolve is this process's, as for the page.
  const std::string command = "cd '" + fs::current_path().string() + "' && python3 '" + program.string() + "' < '" +
                              query.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // Reads up to end of file before `pclose`, so Python cannot block on a full pipe while this side
  // waits for it to exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // A missing `python3` or an exception in the script gives a nonzero status and stops the test
  // here, before the parse of incomplete output.
  ASSERT_EQ(::pclose(pipe), 0);
  const json want = json::parse(out);

  // `i` indexes the input and Python's result lists alike, which is why the script must keep the
  // order.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& p = inputs[i];
    SCOPED_TRACE("path \"" + p + "\"");
    const json args = {{"path", p}};
    EXPECT_EQ(json::parse(call("path", "normalize", args).json), want["normalize"][i]);
    EXPECT_EQ(json::parse(call("path", "dirname", args).json), want["dirname"][i]);
    EXPECT_EQ(json::parse(call("path", "basename", args).json), want["basename"][i]);
    EXPECT_EQ(json::parse(call("path", "extname", args).json), want["extname"][i]);
    EXPECT_EQ(json::parse(call("path", "is_absolute", args).json), want["is_absolute"][i]);
    for (std::size_t e = 0; e < exts.size(); ++e)
      EXPECT_EQ(json::parse(call("path", "basename", {{"path", p}, {"ext", exts[e]}}).json),
                want["basename_ext"][i][e]) << exts[e];
  }
  for (std::size_t i = 0; i < joins.size(); ++i) {
    SCOPED_TRACE(json(joins[i]).dump());
    EXPECT_EQ(json::parse(call("path", "join", {{"paths", joins[i]}}).json), want["join"][i]);
    EXPECT_EQ(json::parse(call("path", "resolve", {{"paths", joins[i]}}).json), want["resolve"][i]);
  }
  // Checked apart from the table, because `os.path.join` needs at least one argument and has no
  // result to compare with.
  EXPECT_EQ(kind_of(call("path", "join", {{"paths", json::array()}})), "InvalidPath");
}

TEST_F(Framework, BaseDirectoriesFollowTheProgramsOwnDirectories) {
  EXPECT_EQ(json::parse(call("path", "resolve_directory", {{"directory", "AppData"}}).json), data_.string());
  // The path is joined and normalised, and `x` need not exist for an answer.
  EXPECT_EQ(json::parse(call("path", "resolve_directory", {{"directory", "AppData"}, {"path", "vaults/../x"}}).json),
            (data_ / "x").string());
  // A directory name that is not offered gives the same error as an invented one.
  EXPECT_EQ(kind_of(call("path", "resolve_directory", {{"directory", "AppConfig"}})), "UnknownDirectory");
  EXPECT_EQ(kind_of(call("path", "resolve_directory", {{"directory", "Nowhere"}})), "UnknownDirectory");
  EXPECT_TRUE(call("path", "resolve_directory", {{"directory", "Temp"}}).ok);
}

// The order of steps matters: the first dialog is left unanswered while the refusals and the
// second window are tried, and only then are the stored callbacks run.
TEST_F(Framework, AWindowShowsOneDialogAtATimeAndThePageGetsOnlyThePick) {
  auto first = start("dialog", "open",
                     {{"title", "Import"}, {"multiple", true}, {"filters", {{{"name", "Markdown"}, {"extensions", {"md"}}}}}});
  // Read without waiting for an answer, so the request must have reached the platform by the time
  // `start` returns.
  ASSERT_EQ(platform_->open_requests.size(), 1u);
  EXPECT_EQ(platform_->open_requests[0].first, "main");
  EXPECT_EQ(platform_->open_requests[0].second.filters, (std::vector<fw::FileFilter>{{"Markdown", {"md"}}}));
  EXPECT_TRUE(platform_->open_requests[0].second.multiple);

  // No second dialog stacks on the first; another window may show its own.
  EXPECT_EQ(kind_of(start("dialog", "save", json::object()).get()), "DialogShowing");
  auto other = start("dialog", "save", {{"defaultPath", "note.md"}}, "note-abc");
  ASSERT_EQ(platform_->save_requests.size(), 1u);
  EXPECT_EQ(platform_->save_requests[0].default_path, std::optional<std::string>("note.md"));

  platform_->open_answer(std::vector<std::string>{"/home/a/x.md", "/home/a/y.md"});
  const auto picked = first.get();
  ASSERT_TRUE(picked.ok);
  EXPECT_EQ(json::parse(picked.json), json({"/home/a/x.md", "/home/a/y.md"}));
  // No value means the user cancelled, which reaches the page as JSON `null` and not as an error.
  platform_->save_answer(std::nullopt);
  EXPECT_EQ(other.get().json, "null");

  // Once answered, the window may ask again; a single pick is one path.
  auto again = start("dialog", "open", {{"directory", true}});
  EXPECT_TRUE(platform_->open_requests.back().second.directory);
  // Without `multiple` the page gets a plain string, though the platform still answers with a
  // list.
  platform_->open_answer(std::vector<std::string>{"/home/a"});
  EXPECT_EQ(json::parse(again.get().json), "/home/a");
  auto cancelled = start("dialog", "open", json::object());
  platform_->open_answer(std::nullopt);
  EXPECT_EQ(cancelled.get().json, "null");

  // The blocking `call` works for `open` here since bad arguments are refused before any dialog is
  // shown. An extension containing a slash is one such argument.
  EXPECT_EQ(kind_of(call("dialog", "open", {{"filters", {{{"name", "x"}, {"extensions", {"a/b"}}}}}})), "InvalidArgs");
  EXPECT_EQ(kind_of(call("dialog", "message", {{"message", "m"}, {"kind", "loud"}})), "InvalidArgs");
  // The `true` is the recording platform's immediate confirmation passed through.
  EXPECT_EQ(call("dialog", "message", {{"message", "Saved"}, {"kind", "warning"}, {"cancelLabel", "No"}}).json, "true");
  EXPECT_EQ(platform_->messages.back().kind, fw::MessageKind::Warning);
  EXPECT_EQ(platform_->messages.back().cancel_label, std::optional<std::string>("No"));
}

TEST_F(Framework, EventsGoBetweenTheApplicationsWindows) {
  const auto id = call("event", "listen", {{"event", "note-moved"}});
  ASSERT_TRUE(id.ok);
  EXPECT_TRUE(call("event", "emit", {{"event", "note-moved"}, {"payload", {{"id", "n1"}}}}).ok);
  EXPECT_TRUE(call("event", "emit_to", {{"target", "main"}, {"event", "note-moved"}}).ok);
  // The headless shell captures what was sent, in order. The payload is compared as JSON text, and
  // the second event, sent without one, carries `null`.
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (desktop::CapturedEvent{desktop::EventTarget::all(), "note-moved", R"({"id":"n1"})"}));
  EXPECT_EQ(events[1], (desktop::CapturedEvent{desktop::EventTarget::window("main"), "note-moved", "null"}));
  // Unlistening takes the id that `listen` answered with, together with the event name.
  EXPECT_TRUE(call("event", "unlisten", {{"event", "note-moved"}, {"eventId", json::parse(id.json)}}).ok);
  EXPECT_EQ(kind_of(call("event", "emit", {{"event", "bad name"}})), "InvalidArgs");
  // The back end's own names are heard, never sent, by a page.
  EXPECT_TRUE(call("event", "listen", {{"event", "export://progress"}}).ok);
  EXPECT_EQ(kind_of(call("event", "emit", {{"event", "vault://locked"}})), "ScopeRefused");
  EXPECT_EQ(kind_of(call("event", "emit_to", {{"target", "main"}, {"event", "deep-link://new-url"}}, "note-abc")),
            "ScopeRefused");
  // Still the two from before: neither the refused events nor the calls to `listen` left anything
  // in the shell.
  EXPECT_EQ(shell_.events().size(), 2u);
}

TEST_F(Framework, WindowQueriesAnswerFromTheRegistryAndAPageChangesOnlyItsOwnWindow) {
  EXPECT_EQ(json::parse(call("window", "get_all_windows").json), json({"main"}));
  EXPECT_EQ(json::parse(call("window", "title").json), "Kelo");
  EXPECT_EQ(call("window", "is_enabled").json, "true");
  EXPECT_EQ(call("window", "is_maximized").json, "false");
  EXPECT_EQ(call("window", "activity_name").json, "null");
  EXPECT_TRUE(json::parse(call("window", "inner_size").json).contains("width"));
  // An unknown label is an error and does not fall back to the calling window.
  EXPECT_EQ(kind_of(call("window", "title", {{"label", "nowhere"}})), "NotFound");
  // Made directly in the shell, so that a second window exists to call from.
  ASSERT_TRUE(shell_.create_window({.label = "note-abc"}).has_value());
  EXPECT_EQ(kind_of(call("window", "destroy", {{"label", "main"}}, "note-abc")), "ScopeRefused");
  // With no label the command applies to the caller, so the note window may close itself although
  // it was just refused `main`.
  EXPECT_TRUE(call("window", "destroy", json::object(), "note-abc").ok);
  EXPECT_EQ(json::parse(call("window", "get_all_windows").json), json({"main"}));
}

TEST_F(Framework, TheClipboardTakesTextAndTheStartLinkIsTheFirstKeloLink) {
  EXPECT_TRUE(call("clipboard", "write_text", {{"text", "abandon ability able"}}).ok);
  EXPECT_EQ(platform_->clipboard, "abandon ability able");
  // The fixture was built with an empty command line, so there is no link to report.
  EXPECT_EQ(call("deep-link", "get_current").json, "null");
}

TEST_F(Framework, TheStartLinkIsAnsweredWhenTheProgramWasStartedWithOne) {
  // The app and its window `main` go first, because the second build sets up the same windows in
  // the same shell.
  app_.reset();
  ASSERT_TRUE(shell_.destroy_window("main").has_value());
  build({"kelo-desktop", "--x", "/tmp/file.md", "kelo://note/n1"});
  EXPECT_EQ(json::parse(call("deep-link", "get_current").json), "kelo://note/n1");
}

}  // namespace framework_test
