// Tag suggestions through the "local-inference" plugin on the headless shell, with real preferences and
// notes on a temp vault: who may be tagged, which engine answers, the foreground work a pass gives way
// to, the pass bookkeeping, and the tag model's idle release on a clock the test moves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/plugins/local_inference.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "unlocked_app.hpp"

namespace tag_suggestions_test {

namespace li = desktop::local_inference;
namespace inf = kelo_core::inference;
using nlohmann::json;
using unlocked_app::UnlockedApp;
using namespace std::chrono_literals;

// A tag engine whose reply, failure and pause the test scripts; records the texts it was given and
// counts its tag-model unloads.
class TagEngine : public inf::Engine {
 public:
  inf::EngineResult<std::string> infer(std::string_view) override { return kelo::err(inf::EngineError::NotReady); }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  inf::EngineResult<std::string> infer_tags(std::string_view text, const std::function<bool()>& stop) override {
    std::unique_lock lock(mu);
    texts.emplace_back(text);
    cv.notify_all();
    if (throws) throw std::runtime_error("engine fault");
    // Held until the stop callback says stop or the test lets go (a generous minute at most).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (hold && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      const bool stopping = stop && stop();
      lock.lock();
      if (stopping) {
        ++stops_seen;
        break;
      }
      cv.wait_for(lock, 10ms);
    }
    if (fails) return kelo::err(*fails);
    return reply;  // a complete reply even after a stop
  }
  void invalidate_tag_model() override {
    std::lock_guard lock(mu);
    ++tag_unloads;
    cv.notify_all();
  }
  bool wait_for_texts(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return texts.size() >= n; });
  }
  bool wait_for_unloads(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return tag_unloads >= n; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  int unloads() {
    std::lock_guard lock(mu);
    return tag_unloads;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::string reply = "gardening, tomatoes";
  std::optional<inf::EngineError> fails;
  bool throws = false;
  bool hold = false;
  int stops_seen = 0;
  int tag_unloads = 0;
};

struct RigOptions {
  bool loopback = false;  // an endpoint file with a model before start-up: the loopback server is the default
  std::shared_ptr<kelo::runtime::WaitClock> clock{};
};

struct Rig {
  explicit Rig(RigOptions o = {}) {
    if (o.loopback) {
      EXPECT_TRUE(inf::endpoint_config::write_endpoint(*app.dirs.config / "ai-endpoint.json", "http://127.0.0.1:9", "m"));
    }
    app.build({.inference = [this, o](li::PluginOptions& p) {
      p.backends_wrap = [this](std::vector<inf::Backend> list) {
        list[0].engine = local;
        for (auto& b : list)
          if (b.id == inf::kRemoteBackendId) b.engine = remote;
        return list;
      };
      p.tag_clock = o.clock;
    }});
    app.create_and_unlock();
  }
  void switches(bool ai, bool auto_tag) {
    app.ok("prefs", "set_ai_enabled", {{"enabled", ai}});
    app.ok("prefs", "set_auto_tag_enabled", {{"enabled", auto_tag}});
  }
  desktop::IpcAnswer suggest(const std::string& note, const std::string& prompt) {
    return app.call("local-inference", "suggest_tags", {{"noteId", note}, {"prompt", prompt}});
  }
  void make_remote_active() {
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"set_ai_provider", {{"provider", "openrouter"}}},
             {"set_ai_provider_consent", {{"grantedFor", "openrouter"}}},
             {"set_ai_provider_key", {{"key", "sk-test"}}},
             {"set_ai_provider_model", {{"model", "m"}}}})
      app.ok("prefs", cmd, args);
    inference()->refresh();
  }
  std::shared_ptr<inf::LocalInferenceState> inference() { return app.app->states().get<inf::LocalInferenceState>(); }
  std::shared_ptr<li::ComputePriority> priority() { return app.app->states().get<li::ComputePriority>(); }
  std::shared_ptr<li::TagIdleRelease> release() { return app.app->states().get<li::TagIdleRelease>(); }

  std::shared_ptr<TagEngine> local = std::make_shared<TagEngine>();
  std::shared_ptr<TagEngine> remote = std::make_shared<TagEngine>();
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

// A pass was recorded and none runs: a check far enough ahead releases. Asked last in a case, as it
// releases.
bool pass_recorded(Rig& rig) { return rig.inference()->drop_tag_model_if_idle(UINT64_MAX, 1); }

TEST(SuggestTags, WhoMayBeTaggedWhichEngineAnswersAndWhatAPassLeaves) {
  enum class Backend { OnDevice, RemoteActive, Loopback };
  enum class Note { Plain, Excluded, Missing, Malformed };
  struct Row {
    const char* name;
    bool ai, auto_tag;
    Backend backend;
    Note note;
    bool foreground;    // a foreground job runs when the pass is asked for
    bool starts_later;  // a foreground job starts while the engine generates
    std::optional<inf::EngineError> engine_fails;
    bool engine_throws;
    json answer;        // the reply string, or the error name
    bool ok;
    bool engine_asked;
    bool counted;       // a pass began (and so an idle check was scheduled)
  };
  using E = inf::EngineError;
  const Row rows[] = {
      {"ai off", false, true, Backend::OnDevice, Note::Plain, false, false, {}, false, "NotReady", false, false, false},
      {"auto-tag off", true, false, Backend::OnDevice, Note::Plain, false, false, {}, false, "NotReady", false, false, false},
      {"both off", false, false, Backend::OnDevice, Note::Plain, false, false, {}, false, "NotReady", false, false, false},
      {"reply", true, true, Backend::OnDevice, Note::Plain, false, false, {}, false, "gardening, tomatoes", true, true, true},
      {"excluded folder", true, true, Backend::OnDevice, Note::Excluded, false, false, {}, false, "", true, false, true},
      {"excluded beats a foreground job", true, true, Backend::OnDevice, Note::Excluded, true, false, {}, false, "", true,
       false, true},
      {"foreground job running", true, true, Backend::OnDevice, Note::Plain, true, false, {}, false, "Deferred", false,
       false, true},
      {"foreground job starts meanwhile", true, true, Backend::OnDevice, Note::Plain, false, true, {}, false, "Deferred",
       false, true, true},
      {"remote active: the local engine serves", true, true, Backend::RemoteActive, Note::Plain, false, false, {}, false,
       "gardening, tomatoes", true, true, true},
      {"loopback server active: the on-device tag model serves", true, true, Backend::Loopback, Note::Plain, false,
       false, {}, false, "gardening, tomatoes", true, true, true},
      {"engine error passed on", true, true, Backend::OnDevice, Note::Plain, false, false, E::ModelLoadFailed, false,
       "ModelLoadFailed", false, true, true},
      {"engine throws", true, true, Backend::OnDevice, Note::Plain, false, false, {}, true, "InferenceFailed", false, true,
       true},
      {"no such note", true, true, Backend::OnDevice, Note::Missing, false, false, {}, false, "NotReady", false, false,
       false},
      {"malformed note id", true, true, Backend::OnDevice, Note::Malformed, false, false, {}, false, "NotReady", false,
       false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig({.loopback = row.backend == Backend::Loopback});
    rig.switches(row.ai, row.auto_tag);
    rig.app.ok("prefs", "set_ai_excluded_folders", {{"mutation", {{"add", {"Private"}}}}});
    if (row.backend == Backend::RemoteActive) rig.make_remote_active();
    rig.local->fails = row.engine_fails;
    rig.local->throws = row.engine_throws;
    std::string note;
    switch (row.note) {
      case Note::Plain: note = rig.app.create_note("---\nfolder: Garden\n---\n# Beds\nnothing about tags here\n"); break;
      case Note::Excluded: note = rig.app.create_note("---\nfolder: private/Diary\n---\n# Today\n"); break;
      case Note::Missing: note = "01890a5d-ac96-774b-bcce-b302099a8057"; break;
      case Note::Malformed: note = "../vault.meta"; break;
    }
    std::optional<li::ForegroundClaim> claim;
    if (row.foreground) claim.emplace(rig.priority());
    std::thread later;
    if (row.starts_later) {
      rig.local->hold = true;
      later = std::thread([&] {
        ASSERT_TRUE(rig.local->wait_for_texts(1));
        claim.emplace(rig.priority());
      });
    }
    // The page's text, not the stored body, is what the model sees.
    const auto answer = rig.suggest(note, "Tomatoes want sun");
    if (later.joinable()) later.join();
    claim.reset();
    EXPECT_EQ(answer.ok, row.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json), row.answer);
    EXPECT_EQ(rig.local->texts, row.engine_asked ? std::vector<std::string>{"Tomatoes want sun"} : std::vector<std::string>{});
    if (row.starts_later) {
      EXPECT_EQ(rig.local->stops_seen, 1) << "the stop callback said stop";
    }
    EXPECT_TRUE(rig.remote->texts.empty()) << "tags never go to a remote provider";
    EXPECT_EQ(rig.priority()->count.load(), 0u) << "a pass never raises the foreground count";
    EXPECT_EQ(rig.release()->pending(), row.counted ? 1u : 0u) << "one idle check per pass";
    EXPECT_EQ(pass_recorded(rig), row.counted);
  }
}

TEST(SuggestTags, MissingOrNonTextArgumentsAreRefusedBeforeTheBody) {
  Rig rig;
  rig.switches(true, true);
  for (const json& args : {json{{"prompt", "x"}}, json{{"noteId", "n"}}, json{{"noteId", 5}, {"prompt", "x"}},
                           json{{"noteId", "n"}, {"prompt", json::array()}}}) {
    const auto a = rig.app.call("local-inference", "suggest_tags", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(unlocked_app::kind(a), "InvalidArgs") << args;
  }
  EXPECT_EQ(rig.release()->pending(), 0u);
}

// ---- the idle release ---------------------------------------------------------------------------------

struct ClockRig {
  std::shared_ptr<kelo::runtime::ManualClock> clock = std::make_shared<kelo::runtime::ManualClock>();
  Rig rig{{.clock = clock}};
  std::string note;
  ClockRig() {
    rig.switches(true, true);
    note = rig.app.create_note("# Beds\n");
  }
  void pass() { EXPECT_EQ(rig.app.ok("local-inference", "suggest_tags", {{"noteId", note}, {"prompt", "beds"}}), "gardening, tomatoes"); }
  // Moves the clock once the waiter sleeps, then waits for the `n`th check.
  void advance_to_check(std::chrono::seconds by, std::size_t n) {
    clock->wait_for_sleepers(1);
    clock->advance(by);
    ASSERT_TRUE(rig.release()->wait_for_checks(n));
  }
};

TEST(TagIdleRelease, TwoPassesFiveMinutesApartReleaseOnlyAtTheSecondCheck) {
  ClockRig c;
  c.pass();
  c.clock->advance(300s);
  c.pass();
  EXPECT_EQ(c.rig.release()->pending(), 2u);
  c.advance_to_check(300s, 1);  // 600 s after the first pass, 300 s after the second
  EXPECT_EQ(c.rig.release()->outcomes(), std::vector<bool>{false});
  EXPECT_EQ(c.rig.local->unloads(), 0);
  c.advance_to_check(299s, 1);
  EXPECT_EQ(c.rig.release()->outcomes().size(), 1u) << "not yet due";
  c.advance_to_check(1s, 2);
  EXPECT_EQ(c.rig.release()->outcomes(), (std::vector<bool>{false, true}));
  EXPECT_EQ(c.rig.local->unloads(), 1);
  EXPECT_EQ(c.rig.release()->pending(), 0u) << "the checks never re-arm";
}

TEST(TagIdleRelease, APassRunningAtTheCheckKeepsTheModel) {
  ClockRig c;
  c.pass();
  c.rig.local->hold = true;
  desktop::IpcAnswer held;
  std::thread second([&] { held = c.rig.suggest(c.note, "beds again"); });
  ASSERT_TRUE(c.rig.local->wait_for_texts(2));
  c.advance_to_check(600s, 1);
  EXPECT_EQ(c.rig.release()->outcomes(), std::vector<bool>{false});
  EXPECT_EQ(c.rig.local->unloads(), 0);
  c.rig.local->let_go();
  second.join();
  EXPECT_TRUE(held.ok) << held.json;
  // The held pass ended at 600 s and scheduled its own check, which finds it idle at 1200 s.
  c.advance_to_check(600s, 2);
  EXPECT_EQ(c.rig.release()->outcomes(), (std::vector<bool>{false, true}));
  EXPECT_EQ(c.rig.local->unloads(), 1);
}

TEST(TagIdleRelease, SwitchingAutoTaggingOffReleasesAtOnce) {
  ClockRig c;
  c.pass();
  c.rig.app.ok("prefs", "set_auto_tag_enabled", {{"enabled", false}});
  EXPECT_TRUE(c.rig.local->wait_for_unloads(1)) << "without the clock moving";
  EXPECT_TRUE(c.rig.release()->outcomes().empty());
  // And the next pass is refused until it is on again.
  EXPECT_EQ(c.rig.suggest(c.note, "beds").json, "\"NotReady\"");
}

TEST(TagIdleRelease, ABurstOfPassesHoldsOneWaiterAndTheExitEndsIt) {
  ClockRig c;
  // More passes than the blocking pool has threads (4): were each check a sleeping task of its own, the
  // fifth pass's engine call would find no thread.
  for (int i = 0; i < 10; ++i) c.pass();
  EXPECT_EQ(c.rig.release()->pending(), 10u);
  auto probe = c.rig.app.rt.spawn_blocking([] { return 7; });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!probe.ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(probe.ready()) << "the pool still runs other work";
  // Every pass ended at the same moment: each of their checks finds ten minutes of quiet.
  c.advance_to_check(600s, 10);
  EXPECT_EQ(c.rig.release()->outcomes(), std::vector<bool>(10, true));
  EXPECT_EQ(c.rig.local->unloads(), 10);
  c.pass();
  li::stop_tag_idle_release(*c.rig.app.app);
  EXPECT_EQ(c.rig.release()->pending(), 0u);
  c.pass();
  EXPECT_EQ(c.rig.release()->pending(), 0u) << "nothing is scheduled after the exit began";
}

TEST(TagIdleRelease, TheCheckLogsItsOutcome) {
  Rig rig;
  const kelo_core::testing::LogCapture logs;
  EXPECT_EQ(li::TagIdleRelease::check(*rig.app.app, 0), std::optional<bool>(false)) << "no pass ever";
  ASSERT_EQ(logs.lines->size(), 1u);
  const auto& line = logs.lines->front();
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("tag model idle release"), std::string::npos) << line;
  EXPECT_NE(line.find("stage=\"tag_model_idle_release\""), std::string::npos) << line;
  EXPECT_NE(line.find("released=false"), std::string::npos) << line;
  EXPECT_NE(line.find("idle_seconds=600"), std::string::npos) << line;
}

TEST(TagIdleRelease, ACheckWithoutTheSelectionStateEndsSilently) {
  kelo::runtime::Runtime rt{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell;
  auto ctx = desktop::generate_context();
  ASSERT_TRUE(ctx.has_value());
  auto app = desktop::AppBuilder().build(std::move(*ctx), shell, rt);  // no plugin: nothing managed
  ASSERT_TRUE(app.has_value());
  const auto clock = std::make_shared<kelo::runtime::ManualClock>();
  const auto release = std::make_shared<li::TagIdleRelease>(clock);
  const kelo_core::testing::LogCapture logs;
  EXPECT_EQ(li::TagIdleRelease::check(**app, 600000), std::nullopt);
  release->schedule(**app);
  clock->wait_for_sleepers(1);
  clock->advance(li::TagIdleRelease::kIdle);
  ASSERT_TRUE(release->wait_for_checks(1));
  EXPECT_EQ(release->outcomes(), std::vector<bool>{false});
  EXPECT_TRUE(logs.lines->empty()) << logs.lines->front();
  release->stop();
  rt.shutdown();
}

}  // namespace tag_suggestions_test
