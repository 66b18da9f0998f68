// Two toy plugins dispatched through the headless shell: direct and task
// answers, unknown commands, error objects, managed states, set-up order,
// events with their targets, and the window registry.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/headless_shell.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/runtime/runtime.hpp"
#include "testkit/temp_dir.hpp"

namespace ipc_dispatch_test {

namespace {

using desktop::App;
using desktop::AppBuilder;
using desktop::HeadlessShell;
using desktop::Invocation;
using desktop::IpcAnswer;
using desktop::IpcCall;
using desktop::Plugin;
using desktop::Responder;
using json = nlohmann::json;

// Managed by the set-ups; "first value wins" is seen through `origin`.
struct Counter {
  // The origin tells which plugin's set-up created the value that ended up under management.
  explicit Counter(std::string origin) : origin(std::move(origin)) {}
  std::string origin;
  // Atomic because calls from several threads raise it at the same time in the concurrency test.
  std::atomic<int> calls{0};
};

struct SetupLog {
  std::mutex mu;
  // Plugin names in the order their set-ups ran; each of the two toy plugins adds its own name.
  std::vector<std::string> order;
};

// Names in the manifest and therefore grantable. Tally_now_unhandled is listed although the
// handler has no branch for it, so a call passes the authority and still finds nobody to answer.
constexpr std::string_view kTally[] = {"tally_now",  "tally_later",  "tally_fail", "tally_emit",
                                       "tally_throw", "tally_forget", "tally_scope", "Tally_now_unhandled",
                                       "tally_task_throw"};
// Serves two manifests: that of the echo plugin and that of ghost, which has grants but no
// handler.
constexpr std::string_view kEcho[] = {"echo", "echo_needs_state"};

// No set-up puts a value of this type under management, so looking it up always fails.
struct NeverManaged {};

// The handler returns true when it has taken the call, even if the answer comes later or not at
// all, and false when it does not know the command. Each branch stands for one way in which a call
// can end.
Plugin tally_plugin() {
  Plugin p;
  p.name = "tally";
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    // Relies on the log being under management already, which the fixture ensures by registering
    // its own plugin ahead of this one.
    app.states().get<SetupLog>()->order.push_back("tally");
    app.states().manage_new<Counter>("tally");
    return {};
  };
  p.handler = [](Invocation& inv) {
    const std::string_view c = inv.command();
    // States are looked up by type, so no name is needed here and the echo plugin competes for the
    // same slot.
    auto counter = inv.app().states().get<Counter>();
    if (c == "tally_now") {  // answered on the delivering thread
      ++counter->calls;
      inv.resolve(json{{"calls", counter->calls.load()}, {"origin", counter->origin}});
      return true;
    }
    if (c == "tally_later") {  // answered by a task on the worker pool
      // Counted before the work is handed on, so a call is counted even when its task never runs.
      ++counter->calls;
      const int n = inv.args().value("n", 0);
      // The number is captured by value because the task runs after the handler has returned.
      // Given 41 it answers 42; without an n it starts from 0 and answers 1.
      inv.spawn([n](Responder& r) { r.resolve(n + 1); });
      return true;
    }
    if (c == "tally_fail") {
      inv.spawn([](Responder& r) {
        // The expected text lists detail before kind and attempt before noteId, because the JSON
        // object sorts its keys whatever order they are written in here.
        r.reject(kelo::command_error_json("NotFound", json{{"noteId", "n-1"}, {"attempt", 2}}));
      });
      return true;
    }
    if (c == "tally_emit") {
      // Without a target the event goes to all windows, otherwise to the one window named.
      const std::string target = inv.args().value("to", "");
      if (target.empty())
        inv.app().emit("tally://changed", R"({"n":1})");
      else
        inv.app().emit_to(target, "tally://changed", R"({"n":2})");
      inv.app().emit("bad name", "null");       // refused name: dropped
      inv.app().emit("tally://raw", "{broken");  // not JSON: dropped
      // The command succeeds with null whatever became of its events, which the failing-delivery
      // test relies on.
      inv.resolve(nullptr);
      return true;
    }
    // Throws on the delivering thread, while tally_task_throw below throws inside a task. Both
    // have to end as CommandFailed.
    if (c == "tally_throw") throw std::runtime_error("boom");
    if (c == "tally_task_throw") {
      inv.spawn([](Responder&) { throw std::runtime_error("boom"); });
      return true;
    }
    if (c == "tally_forget") return true;  // neither answers nor hands on
    // Returns the path entries of the command scopes that came with the call, so a test can see
    // what the authority passed on. Entries without a path member are skipped.
    if (c == "tally_scope") {
      json allow = json::array();
      for (const auto& s : inv.scopes().command)
        for (const auto& v : s.allow)
          if (const auto* p = v.text_member("path")) allow.push_back(*p);
      inv.resolve(allow);
      return true;
    }
    // Reports the command as unknown, which the caller sees as MissingCommand.
    return false;
  };
  return p;
}

// Answers with the arguments and the window label it received, so a test can see exactly what
// reached the handler.
Plugin echo_plugin() {
  Plugin p;
  p.name = "echo";
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().get<SetupLog>()->order.push_back("echo");
    EXPECT_FALSE(app.states().manage_new<Counter>("echo"));  // the tally plugin's stays
    return {};
  };
  p.handler = [](Invocation& inv) {
    if (inv.command() == "echo_needs_state") {
      // On a missing state the helper has already failed the call with the name given here. The
      // handler therefore returns true on both paths and must not answer again.
      if (auto state = desktop::managed_or_fail<NeverManaged>(inv, "NeverManaged"))
        inv.resolve("body ran");
      return true;
    }
    if (inv.command() != "echo") return false;
    // The task outlives the handler call, so it holds a share of the arguments and its own copy of
    // the label instead of referring to the invocation.
    inv.spawn([args = inv.shared_args(), window = std::string(inv.window_label())](Responder& r) {
      r.resolve(json{{"args", *args}, {"window", window}});
    });
    return true;
  };
  return p;
}

// Starts from an empty table, so the grants in these tests come from the capabilities added below
// and from nothing else.
std::shared_ptr<desktop::CommandAuthority> toy_authority() {
  desktop::ManifestTable manifests;
  manifests.emplace("tally", desktop::manifest_for_commands(kTally));
  manifests.emplace("echo", desktop::manifest_for_commands(kEcho));
  manifests.emplace("ghost", desktop::manifest_for_commands(kEcho));  // granted, never registered
  auto authority = std::make_shared<desktop::CommandAuthority>(std::move(manifests), desktop::CommandAuthorityTable{});
  desktop::Capability main{"main", {"main"}, {}, {{"tally:default"}, {"echo:default"}, {"ghost:default"}}};
  // A second grant for tally_scope, beside the one in tally:default. This one carries a scope, and
  // its path is what the handler later reports.
  desktop::Capability scoped{"scoped", {"main"}, {}, {{"tally:allow-tally-scope", desktop::GrantScope{{desktop::ScopeValue::entry("path", "/srv/a")}, {}}}}};
  // Note windows get echo and nothing of tally, which gives the refusal cases a command that
  // exists but is granted elsewhere.
  desktop::Capability notes{"notes", {"note-*"}, {}, {{"echo:default"}}};
  for (const auto* cap : {&main, &scoped, &notes}) EXPECT_TRUE(authority->add_capability(*cap).has_value());
  return authority;
}

// One configured window, main, starting hidden; the build creates it in the shell.
desktop::AppContext toy_context() {
  desktop::AppContext ctx;
  desktop::WindowConfig main;
  main.label = "main";
  main.visible = false;
  ctx.config.windows = {main};
  ctx.authority = toy_authority();
  return ctx;
}

// Builds a new app with both toy plugins for each test, so counters, events and windows start from
// zero.
class IpcDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A log managed before the build sees the set-ups' order.
    auto built = [&] {
      // The plugin has a name and a set-up but no handler. Its set-up shares the fixture's log
      // with the app, so the test can still read it through log_ afterwards.
      Plugin first{"setup-log", {}, [this](App& app) -> kelo::Result<void, std::string> {
                     app.states().manage(log_);
                     return {};
                   }};
      AppBuilder b;
      // The order is needed: set-ups run as registered, and the two toy plugins use the log that
      // the first one manages.
      b.plugin(std::move(first)).plugin(tally_plugin()).plugin(echo_plugin());
      return b.build(toy_context(), shell_, runtime_);
    }();
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  // Stops the worker threads while app and shell still exist, so no task runs into members being
  // destroyed. Some tests have already shut the runtime down, so a second shutdown has to be
  // harmless.
  void TearDown() override { runtime_.shutdown(); }

  // Sends a call from a local page and blocks until its answer is there. The window label fills
  // both label fields; by default it is main with empty arguments.
  IpcAnswer call(std::string plugin, std::string command, std::string args = "{}", std::string window = "main") {
    return desktop::invoke_and_wait(*app_, IpcCall{window, window, desktop::CallOrigin::local_asset(),
                                                   std::move(plugin), std::move(command), std::move(args)});
  }

  kelo::runtime::Runtime runtime_{{.workers = 2, .blocking = 1}};
  HeadlessShell shell_;
  std::shared_ptr<SetupLog> log_ = std::make_shared<SetupLog>();
  // Declared last and so destroyed first, before the shell and the runtime it was built with.
  std::unique_ptr<App> app_;
};

TEST_F(IpcDispatch, SetupsRanOnceInOrderAndTheFirstManagedValueWins) {
  // The log names two plugins and not three, because the set-up of setup-log provides the log
  // without writing to it.
  EXPECT_EQ(log_->order, (std::vector<std::string>{"tally", "echo"}));
  EXPECT_EQ(app_->plugin_names(), (std::vector<std::string>{"setup-log", "tally", "echo"}));
  EXPECT_EQ(app_->states().get<Counter>()->origin, "tally");
  // A type that was never managed gives a null pointer and not an error.
  EXPECT_EQ(app_->states().get<std::string>(), nullptr);
  EXPECT_EQ(call("tally", "tally_now"), (IpcAnswer{true, R"({"calls":1,"origin":"tally"})"}));
}

TEST_F(IpcDispatch, DirectAnswersOnTheCallingThreadTasksOnAWorker) {
  const auto caller = std::this_thread::get_id();
  std::thread::id direct, task;
  std::promise<void> both_done;
  // Two answers are awaited, and whichever comes second fulfils the promise, so it is set exactly
  // once.
  std::atomic<int> left{2};
  // Makes a callback that notes the thread it runs on. The pointer is captured by value because it
  // is a parameter of this outer lambda, which has returned by then. The id is written before the
  // countdown, so it can be read once the wait is over.
  auto record = [&](std::thread::id* into) {
    return [&, into](IpcAnswer a) {
      EXPECT_TRUE(a.ok) << a.json;
      *into = std::this_thread::get_id();
      if (--left == 0) both_done.set_value();
    };
  };
  // The empty origin is the default one, and the call succeeds under grants for local pages.
  app_->invoke({"main", "main", {}, "tally", "tally_now", "{}"}, record(&direct));
  EXPECT_EQ(direct, caller);  // answered before invoke returned
  app_->invoke({"main", "main", {}, "tally", "tally_later", R"({"n":41})"}, record(&task));
  both_done.get_future().wait();
  // Read only after the wait, because this id is written by the other thread.
  EXPECT_NE(task, caller);
  EXPECT_EQ(call("tally", "tally_later", R"({"n":41})"), (IpcAnswer{true, "42"}));
}

TEST_F(IpcDispatch, AnswersAndErrorObjects) {
  // Compares answers as exact JSON text, with object keys in sorted order. CommandNotAllowed comes
  // from the authority before any handler is asked, InvalidArgs from reading the arguments, and
  // MissingCommand when a granted call finds no taker. A plugin nobody knows counts as not
  // allowed, because it has no grant; ghost has one and so gets as far as MissingCommand.
  struct Case {
    std::string window, plugin, command, args;
    IpcAnswer answer;
  } cases[] = {
      {"main", "tally", "tally_fail", "{}", {false, R"({"detail":{"attempt":2,"noteId":"n-1"},"kind":"NotFound"})"}},
      {"main", "echo", "echo", R"({"noteId":"a"})", {true, R"({"args":{"noteId":"a"},"window":"main"})"}},
      {"note-7", "echo", "echo", "{}", {true, R"({"args":{},"window":"note-7"})"}},
      // Refused before any handler: not granted, or granted to other windows.
      {"main", "tally", "tally_secret", "{}", {false, R"({"detail":"plugin:tally|tally_secret","kind":"CommandNotAllowed"})"}},
      {"note-7", "tally", "tally_now", "{}", {false, R"({"detail":"plugin:tally|tally_now","kind":"CommandNotAllowed"})"}},
      {"main", "nobody", "echo", "{}", {false, R"({"detail":"plugin:nobody|echo","kind":"CommandNotAllowed"})"}},
      // Granted but answered by no handler: a name differing in case, a plugin never registered.
      {"main", "tally", "Tally_now_unhandled", "{}", {false, R"({"detail":"plugin:tally|Tally_now_unhandled","kind":"MissingCommand"})"}},
      {"main", "ghost", "echo", "{}", {false, R"({"detail":"plugin:ghost|echo","kind":"MissingCommand"})"}},
      // Arguments that are not an object, or nest without bound.
      {"main", "echo", "echo", "[1]", {false, R"({"detail":"the arguments are not a JSON object","kind":"InvalidArgs"})"}},
      {"main", "echo", "echo", "{", {false, R"({"detail":"the arguments are not a JSON object","kind":"InvalidArgs"})"}},
      {"main", "echo", "echo", R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}",
       {false, R"({"detail":"the arguments are not a JSON object","kind":"InvalidArgs"})"}},
      // Half an emoji, as a page's JSON.stringify escapes it: named as such;
      // a whole pair is text like any other.
      {"main", "echo", "echo", R"({"t":"a\ud83d"})", {false, R"({"detail":"the arguments hold a lone surrogate","kind":"InvalidArgs"})"}},
      {"main", "echo", "echo", R"({"t":"\ude00b"})", {false, R"({"detail":"the arguments hold a lone surrogate","kind":"InvalidArgs"})"}},
      {"main", "echo", "echo", R"({"t":"\ud83d\ude00"})", {true, "{\"args\":{\"t\":\"\xF0\x9F\x98\x80\"},\"window\":\"main\"}"}},
      // A key given twice in one object, at any depth.
      {"main", "echo", "echo", R"({"noteId":"a","noteId":"b"})", {false, R"({"detail":"a key is repeated","kind":"InvalidArgs"})"}},
      {"main", "echo", "echo", R"({"n":[{"k":1,"k":1}]})", {false, R"({"detail":"a key is repeated","kind":"InvalidArgs"})"}},
      {"main", "echo", "echo", R"({"n":[{"k":1},{"k":1}]})", {true, R"({"args":{"n":[{"k":1},{"k":1}]},"window":"main"})"}},
      // A state the command needs is not under management: the body does not run.
      {"main", "echo", "echo_needs_state", "{}", {false, R"({"detail":"NeverManaged","kind":"StateNotManaged"})"}},
      // Bodies that end without an answer of their own.
      {"main", "tally", "tally_throw", "{}", {false, R"({"kind":"CommandFailed"})"}},
      {"main", "tally", "tally_forget", "{}", {false, R"({"kind":"CommandDropped"})"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.plugin, c.command, c.args, c.window), c.answer) << c.window << " " << c.plugin << "|" << c.command;
}

// A command that ends by exception is a failure of the program: it writes
// the crash record, whether the handler or its task threw.
TEST_F(IpcDispatch, AFailedCommandWritesTheCrashRecord) {
  // Static, so the directory lasts beyond this test: the crash log has been given its path, and
  // nothing here takes that back.
  static testkit::TempDir logs;
  kelo::log::crash::install(logs.path());
  for (const char* command : {"tally_throw", "tally_task_throw"}) {
    // Cleared before each command, so a record found afterwards comes from this command and not
    // from the previous one.
    ASSERT_TRUE(kelo::log::crash::clear(logs.path()).has_value());
    EXPECT_EQ(call("tally", command), (IpcAnswer{false, R"({"kind":"CommandFailed"})"}));
    EXPECT_TRUE(kelo::log::crash::read_state(logs.path()).present) << command;
  }
  // The text searched for stops at the colon before the line number, so edits to this file do not
  // break the check.
  EXPECT_NE(testkit::read_text(logs / "crash.log").find("\n# location: desktop/shell_core/tests/ipc_dispatch_test.cpp:"),
            std::string::npos);
}

TEST_F(IpcDispatch, RefusedCallsNeverReachTheHandler) {
  // Both commands raise the counter as their first step, so an unchanged count proves that neither
  // handler branch ran.
  const int before = app_->states().get<Counter>()->calls;
  EXPECT_FALSE(call("tally", "tally_now", "{}", "note-1").ok);
  // The label differs from the granted one in case only, which is enough to be refused.
  EXPECT_FALSE(call("tally", "tally_later", "{}", "Main").ok);
  EXPECT_EQ(app_->states().get<Counter>()->calls, before);
}

// Calls from several threads while a capability is being added: every call
// gets exactly one answer, and the answers are the right ones.
TEST_F(IpcDispatch, ConcurrentCallsEachGetOneAnswer) {
  constexpr int kThreads = 4, kCalls = 200;
  std::atomic<int> answers{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the counters
    // are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Gives each call a number of its own, from 0 to 799, so an answer delivered to the wrong
        // caller shows up.
        const int n = t * kCalls + i;
        const auto a = call("tally", i % 2 ? "tally_later" : "tally_now", "{\"n\":" + std::to_string(n) + "}");
        ++answers;
        // Odd rounds call tally_later and must get their own number plus one: thread 1 in round 3
        // sends 203 and expects 204. Even rounds call tally_now, whose count depends on the other
        // threads, so only success is checked.
        if (!a.ok || (i % 2 && a.json != std::to_string(n + 1))) ++wrong;
      }
    });
  }
  // Changes the authority while the calls are being checked. The new grants are for note windows,
  // so the right answers for main stay the same throughout.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(app_->authority()
                    .add_capability(R"({"identifier":"more","windows":["note-*"],"permissions":["tally:default"]})")
                    .has_value());
  for (auto& t : threads) t.join();
  // Read after the joins, when no thread is still counting: 4 threads with 200 calls each make
  // 800.
  EXPECT_EQ(answers, kThreads * kCalls);
  EXPECT_EQ(wrong, 0);
  // Both commands raise the counter once per call, so a handler that ran twice or not at all would
  // change this sum.
  EXPECT_EQ(app_->states().get<Counter>()->calls, kThreads * kCalls);
}

TEST_F(IpcDispatch, CommandScopesReachTheHandler) {
  // Only the scoped capability contributes an entry; the grant from tally:default has no scope and
  // adds nothing to the list.
  EXPECT_EQ(call("tally", "tally_scope"), (IpcAnswer{true, R"(["/srv/a"])"}));
}

TEST_F(IpcDispatch, ATaskDroppedByAStoppedPoolStillAnswers) {
  // With the worker pool stopped, the task of tally_later is never run. The call must still be
  // answered, or the waiting helper would block for good.
  runtime_.workers().shutdown();
  EXPECT_EQ(call("tally", "tally_later"), (IpcAnswer{false, R"({"kind":"CommandDropped"})"}));
  EXPECT_TRUE(call("tally", "tally_now").ok);  // direct commands need no pool
}

TEST_F(IpcDispatch, EventsAreCapturedWithTheirTarget) {
  using desktop::CapturedEvent;
  using desktop::EventTarget;
  // An event for a single window is delivered only if that window exists, so it is created before
  // the calls.
  ASSERT_TRUE(shell_.create_window({.label = "note-7"}).has_value());
  EXPECT_TRUE(call("tally", "tally_emit").ok);
  EXPECT_TRUE(call("tally", "tally_emit", R"({"to":"note-7"})").ok);
  EXPECT_TRUE(call("tally", "tally_emit", R"({"to":"note-404"})").ok);  // no such window: dropped
  // Three calls leave two events: one for all windows and one for note-7. The badly named event
  // and the broken payload that each call also sends appear nowhere.
  EXPECT_EQ(shell_.events(), (std::vector<CapturedEvent>{
                                 {EventTarget::all(), "tally://changed", R"({"n":1})"},
                                 {EventTarget::window("note-7"), "tally://changed", R"({"n":2})"},
                             }));

  // A failing delivery is not the command's failure.
  shell_.clear_events();
  shell_.set_delivery_failing(true);
  // The null is the command's own answer, given although no event was delivered.
  EXPECT_EQ(call("tally", "tally_emit"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(IpcDispatch, ConfiguredWindowsAreCreatedHidden) {
  auto main = shell_.find_window("main");
  // The build created the window from the configuration, and the hidden setting of toy_context was
  // kept.
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
}

// A value that still reaches the app as it goes (a task joining its last
// tick) finds the rest of the app in place and no state: none is half torn
// down under it.
TEST_F(IpcDispatch, StatesDroppingWithTheAppFindNoneOfThem) {
  // Lives in the test and so outlasts the app. The starting values are the opposite of what is
  // expected, so a destructor that never ran would fail the checks.
  struct Seen {
    bool counter_found = true;
    std::size_t plugins = 0;
  };
  struct LooksUpAsItGoes {
    // A plain pointer, because a share in the app held by one of its own states would keep both
    // alive. It is valid in the destructor, which runs while the app is being taken down.
    App* app;
    Seen* seen;
    ~LooksUpAsItGoes() {
      seen->counter_found = app->states().get<Counter>() != nullptr;
      seen->plugins = app->plugin_names().size();
    }
  };
  Seen seen;
  ASSERT_TRUE(app_->states().manage(std::make_shared<LooksUpAsItGoes>(app_.get(), &seen)));
  // The pool is stopped first, so that no task is using the app when it goes.
  runtime_.shutdown();
  app_.reset();
  EXPECT_FALSE(seen.counter_found);
  // The three are setup-log, tally and echo: the plugin list is still complete while the states
  // are being dropped.
  EXPECT_EQ(seen.plugins, 3u);
}

TEST(AppBuild, FailuresEndTheBuild) {
  kelo::runtime::Runtime runtime{{.workers = 1, .blocking = 1}};
  struct Case {
    std::vector<Plugin> plugins;
    desktop::BuildError error;
  };
  // A plugin with neither handler nor set-up, for the cases in which the name alone decides.
  auto named = [](std::string name) { return Plugin{std::move(name), {}, {}}; };
  // A plugin whose set-up returns an error; its text must turn up in the build error.
  auto failing = [](std::string name) {
    return Plugin{name, {}, [](App&) -> kelo::Result<void, std::string> { return kelo::err(std::string("no")); }};
  };
  std::vector<Case> cases;
  // The error names the plugin at fault. An empty name and one with a bar in it are invalid; the
  // bar separates plugin and command in keys such as plugin:tally|tally_now.
  cases.push_back({{named("a"), named("b"), named("a")}, {desktop::BuildErrorKind::DuplicatePlugin, "a", ""}});
  cases.push_back({{named("a"), named("")}, {desktop::BuildErrorKind::InvalidPluginName, "", ""}});
  cases.push_back({{named("a|b")}, {desktop::BuildErrorKind::InvalidPluginName, "a|b", ""}});
  // Two set-ups would fail, but the error names b: the build ends at the first failure.
  cases.push_back({{named("a"), failing("b"), failing("c")}, {desktop::BuildErrorKind::PluginSetupFailed, "b", "no"}});
  for (auto& c : cases) {
    // Each case has its own shell, so the check for an empty window list is not affected by the
    // case before it.
    HeadlessShell shell;
    AppBuilder b;
    for (auto& p : c.plugins) b.plugin(std::move(p));
    auto r = b.build(toy_context(), shell, runtime);
    ASSERT_FALSE(r.has_value()) << c.error.plugin;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(shell.window_labels().empty());  // no window before every set-up succeeded
  }

  // A configured window the shell refuses.
  HeadlessShell shell;
  // The label main is taken in advance, so the window that toy_context configures cannot be
  // created. The build reports this with the label in the place where other errors name the
  // plugin.
  ASSERT_TRUE(shell.create_window({.label = "main"}).has_value());
  auto r = AppBuilder{}.build(toy_context(), shell, runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (desktop::BuildError{desktop::BuildErrorKind::WindowCreationFailed, "main", ""}));
}

TEST(HeadlessShellWindows, RegistryOperations) {
  using desktop::WindowError;
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main", .visible = false}).has_value());
  ASSERT_TRUE(shell.create_window({.label = "note-1", .title = "A note"}).has_value());
  EXPECT_EQ(shell.create_window({.label = "main"}).error(), WindowError::LabelTaken);
  // A label must not be empty or contain a space.
  EXPECT_EQ(shell.create_window({.label = ""}).error(), WindowError::InvalidLabel);
  EXPECT_EQ(shell.create_window({.label = "note 1"}).error(), WindowError::InvalidLabel);
  EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"main", "note-1"}));
  EXPECT_FALSE(shell.find_window("main")->visible);
  // Nothing was said about visibility when this window was created, so windows are visible unless
  // told otherwise.
  EXPECT_TRUE(shell.find_window("note-1")->visible);
  EXPECT_EQ(shell.find_window("note-1")->config.title, "A note");

  ASSERT_TRUE(shell.show_window("main").has_value());
  EXPECT_TRUE(shell.find_window("main")->visible);
  ASSERT_TRUE(shell.hide_window("main").has_value());
  EXPECT_FALSE(shell.find_window("main")->visible);
  ASSERT_TRUE(shell.reload_window("main").has_value());
  ASSERT_TRUE(shell.set_window_decorated("main", false).has_value());
  ASSERT_TRUE(shell.present_window("main").has_value());
  EXPECT_TRUE(shell.find_window("main")->visible);
  // The shell logs these calls in order, with their arguments; creating a window leaves no entry.
  EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"show main", "hide main", "reload main",
                                                            "decorated main false", "present main"}));
  // Positions may be negative and a width may be zero: the headless shell hands back the values as
  // they were set.
  ASSERT_TRUE(shell.set_window_position("note-1", {-50, 20}).has_value());
  ASSERT_TRUE(shell.set_window_size("note-1", {0, 400}).has_value());
  EXPECT_EQ(shell.window_position("note-1").value(), (desktop::WindowPosition{-50, 20}));
  EXPECT_EQ(shell.window_size("note-1").value(), (desktop::WindowSize{0, 400}));
  int destroyed = 0;
  // The callback is tied to this one window and has to be registered while the window still
  // exists.
  ASSERT_TRUE(shell.on_window_destroyed("note-1", [&] { ++destroyed; }).has_value());
  ASSERT_TRUE(shell.destroy_window("note-1").has_value());
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(shell.find_window("note-1").has_value());
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
  // Every operation on the destroyed label gives NotFound. The size query stands apart below
  // because its result has a different type and cannot share the list.
  for (auto r : {shell.show_window("note-1"), shell.hide_window("note-1"), shell.present_window("note-1"),
                 shell.reload_window("note-1"), shell.set_window_decorated("note-1", true),
                 shell.set_window_position("note-1", {}), shell.set_window_size("note-1", {}),
                 shell.on_window_destroyed("note-1", [] {}), shell.destroy_window("note-1")})
    EXPECT_EQ(r.error(), WindowError::NotFound);
  EXPECT_EQ(shell.window_size("note-1").error(), WindowError::NotFound);
  // The second destroy in the list failed, so the callback has still run only once.
  EXPECT_EQ(destroyed, 1);
  ASSERT_TRUE(shell.create_window({.label = "note-1"}).has_value());  // the label is free again
}

}  // namespace

}  // namespace ipc_dispatch_test
