// The "local-inference" plugin over the headless shell, with real preferences on a temp vault: the text
// commands, the cancel registry and the lock, the endpoint commands, and the channel messages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/plugins/local_inference.hpp"
#include "kelo_core/testing/fake_model_server.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "unlocked_app.hpp"

namespace local_inference_plugin_test {

namespace li = desktop::local_inference;
namespace inf = kelo_core::inference;
using nlohmann::json;
using unlocked_app::UnlockedApp;

// An engine whose answers and pauses the test scripts; records the prompts it was given.
class ScriptedEngine : public inf::Engine {
 public:
  // Forwards with no token bound and no cancel check, so both text entry points follow one script
  // and fill one list of prompts.
  inf::EngineResult<std::string> infer(std::string_view prompt) override {
    return infer_cancellable(prompt, std::nullopt, nullptr);
  }
  // Order matters: the prompt is recorded and announced first, then come the throw, the holds, the
  // failure and the answer. The token bound is ignored.
  inf::EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t>,
                                                   const inf::CancelCheck& cancel) override {
    // Held for the whole call and given up only inside the waits, which is how a test can reach
    // the fields while a prompt is paused.
    std::unique_lock lock(mu);
    prompts.emplace_back(prompt);
    // Wakes wait_for_prompts before any hold begins, so a test can act on a prompt that is still
    // being answered.
    cv.notify_all();
    if (throws && prompt == *throws) throw std::runtime_error("engine fault");
    if (hold_every) {
      // Until this job's check is raised, or a generous minute.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Polls every 20 ms, because raising a job's check does not signal this condition variable.
      while (!inf::raised(cancel) && std::chrono::steady_clock::now() < deadline)
        cv.wait_for(lock, std::chrono::milliseconds(20));
      // Counts only a wait that the check ended; running into the deadline leaves the number
      // alone, so a test can tell the two apart.
      if (inf::raised(cancel)) ++cancels_seen;
    }
    // Unlike hold_every this wait has no deadline, so a test that sets it must stop the job.
    // Afterwards the call falls through to the ordinary answer: a stopped "b" still gives
    // "local:b".
    if (hold_on && prompt == *hold_on) {
      // Until this job is stopped: the stop arrives while the prompt is being answered.
      while (!inf::raised(cancel)) cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (fail_on && prompt == *fail_on) return kelo::err(inf::EngineError::Timeout);
    // A held call never answers with text: it is Deferred when its check was raised and Timeout
    // when the minute ran out.
    if (hold_every && inf::raised(cancel)) return kelo::err(inf::EngineError::Deferred);
    if (hold_every) return kelo::err(inf::EngineError::Timeout);
    // Replaces the echo for whatever prompt arrives, for commands that parse the model's text.
    if (reply) return *reply;
    // The prefix shows which engine was asked: prompt "one" gives "local:one" from one and
    // "remote:one" from the other.
    return name + ":" + std::string(prompt);
  }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  // Counts the unload before waiting, so a test can see that it has begun while it is still held.
  // The wait gives up the mutex, which lets release_unload take it.
  void invalidate_models() override {
    std::unique_lock lock(mu);
    ++unloads;
    cv.notify_all();
    while (hold_unload) cv.wait(lock);
  }
  // Waits (generously) until `n` prompts have reached the engine.
  bool wait_for_prompts(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate looks at the total so far, so prompts that arrived before this call count too.
    // False means that the minute passed without enough of them.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return prompts.size() >= n; });
  }
  // Changes the flag under the mutex, so an unload between its test of the flag and its wait
  // cannot miss the wake-up.
  void release_unload() {
    std::lock_guard lock(mu);
    hold_unload = false;
    cv.notify_all();
  }

  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu. Tests read it directly only when no call can still be adding to it, for
  // instance after joining the thread that made the call.
  std::vector<std::string> prompts;
  // Each is off while empty. The first three act on one exact prompt; reply acts on whatever
  // prompt gets that far.
  std::optional<std::string> hold_on, fail_on, throws, reply;
  bool hold_every = false;
  int cancels_seen = 0;
  bool hold_unload = false;
  int unloads = 0;
};

// A headless app whose in-process and remote engines are both scripted. The backend list and the
// choice between its entries remain the plugin's own, so a test learns from the answer's prefix
// which one was selected.
struct Rig {
  // With unlocked false no vault is created at all; the test may do that later through app. The
  // extra hook runs after the rig's own options, so it can add to them or replace them.
  explicit Rig(bool unlocked = true, std::function<void(li::PluginOptions&)> extra = {}) {
    local->name = "local";
    remote->name = "remote";
    app.build({.inference = [this, extra](li::PluginOptions& o) {
      // The scripted engine takes the in-process backend's place; a remote backend joins the list.
      o.backends_wrap = [this](std::vector<inf::Backend> list) {
        // Relies on the in-process backend being first in the list. Only the engines are swapped;
        // the ids stay, since the selection goes by them.
        list[0].engine = local;
        for (auto& b : list)
          if (b.id == inf::kRemoteBackendId) b.engine = remote;
        return list;
      };
      if (extra) extra(o);
    }});
    if (unlocked) app.create_and_unlock();
  }
  std::shared_ptr<li::ComputePriority> priority() { return app.app->states().get<li::ComputePriority>(); }
  std::shared_ptr<li::CancelRegistry> registry() { return app.app->states().get<li::CancelRegistry>(); }
  std::shared_ptr<inf::LocalInferenceState> inference() { return app.app->states().get<inf::LocalInferenceState>(); }
  // The JSON payloads sent on the channel, in order.
  std::vector<std::string> channel_messages(const std::string& id) {
    std::vector<std::string> out;
    // The shell records events of every kind, so both the channel's event name and the target
    // window must match.
    for (const auto& e : app.shell.events())
      if (e.event == "ipc://channel/" + id && e.target.label == "main") out.push_back(e.payload_json);
    return out;
  }
  desktop::IpcAnswer batch(const std::vector<std::string>& prompts, const std::string& channel) {
    return app.call("local-inference", "infer_batch", {{"prompts", prompts}, {"onProgress", {{"channel", channel}}}});
  }
  // Goes through the real preference commands. The consent names the same provider that was just
  // chosen, and the AI switch, key and model complete what the remote backend needs to become
  // active.
  void make_remote_active() {
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"set_ai_enabled", {{"enabled", true}}},
             {"set_ai_provider", {{"provider", "openrouter"}}},
             {"set_ai_provider_consent", {{"grantedFor", "openrouter"}}},
             {"set_ai_provider_key", {{"key", "sk-test"}}},
             {"set_ai_provider_model", {{"model", "m"}}}})
      app.ok("prefs", cmd, args);
  }

  // The engines are declared before app, so they exist when the constructor names them and are
  // destroyed after the app that uses them.
  std::shared_ptr<ScriptedEngine> local = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedEngine> remote = std::make_shared<ScriptedEngine>();
  // Left unbuilt here, because the options passed to build() capture this rig and its engines.
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

constexpr char kChannel[] = "0b9b6a2e-4c1d-4e8f-9a3b-5c6d7e8f9a0b";

TEST(LocalInferencePlugin, InferWithTheVaultLockedGivesBackItsClaim) {
  Rig rig(false);
  const auto a = rig.app.call("local-inference", "infer", {{"prompt", "hi"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"VaultLocked\"");
  // A claim that the refusal path failed to return would leave the count at 1.
  EXPECT_EQ(rig.priority()->count.load(), 0u);
  EXPECT_TRUE(rig.local->prompts.empty());
  EXPECT_EQ(rig.registry()->size(), 0u) << "no job registered";
}

TEST(LocalInferencePlugin, InferAnswersThroughTheSelectedBackend) {
  Rig rig;
  EXPECT_EQ(rig.app.ok("local-inference", "infer", {{"prompt", "one"}, {"maxNewTokens", 16}}), "local:one");
  rig.make_remote_active();
  // Also shows that maxNewTokens may be left out.
  EXPECT_EQ(rig.app.ok("local-inference", "infer", {{"prompt", "two"}}), "remote:two");
  // The ambient prompt never reaches the remote provider, even with the snapshot that makes it active.
  EXPECT_EQ(rig.app.ok("local-inference", "infer_ambient", {{"prompt", "three"}}), "local:three");
  // Negative, fractional and textual bounds are refused as bad arguments rather than rounded or
  // converted.
  for (const json& bad : {json(-1), json(1.5), json("3")}) {
    const auto a = rig.app.call("local-inference", "infer", {{"prompt", "x"}, {"maxNewTokens", bad}});
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(unlocked_app::kind(a), "InvalidArgs") << bad;
  }
  // Covers answered and refused calls alike: none of the six keeps its claim.
  EXPECT_EQ(rig.priority()->count.load(), 0u);
}

TEST(LocalInferencePlugin, BatchSendsProgressAndAnswersInOrder) {
  Rig rig;
  // No prompts is a valid batch: an empty list comes back and the channel stays silent.
  EXPECT_EQ(rig.app.ok("local-inference", "infer_batch", {{"prompts", json::array()}, {"onProgress", {{"channel", kChannel}}}}),
            json::array());
  EXPECT_TRUE(rig.channel_messages(kChannel).empty());
  const auto a = rig.batch({"a", "b", "c"}, kChannel);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(json::parse(a.json), json({"local:a", "local:b", "local:c"}));
  // Each payload is the number of prompts answered so far, sent after each answer.
  EXPECT_EQ(rig.channel_messages(kChannel), (std::vector<std::string>{"1", "2", "3"}));
  // A channel that is no UUID is refused before anything runs.
  const auto bad = rig.batch({"a"}, "../other");
  EXPECT_EQ(unlocked_app::kind(bad), "InvalidArgs");
}

TEST(LocalInferencePlugin, AFailingPromptWithoutAStopDropsTheEarlierAnswers) {
  Rig rig;
  rig.local->fail_on = "b";
  const auto a = rig.batch({"a", "b", "c"}, kChannel);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"Timeout\"");
  // Progress follows an answer, so the failing "b" sends none. "c" is never asked, and the answer
  // to "a" is lost with the batch.
  EXPECT_EQ(rig.channel_messages(kChannel), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rig.local->prompts, (std::vector<std::string>{"a", "b"}));
}

TEST(LocalInferencePlugin, StopDuringTheSecondPromptKeepsTwoAnswers) {
  Rig rig;
  rig.local->hold_on = "b";
  desktop::IpcAnswer answer;
  std::thread batch([&] { answer = rig.batch({"a", "b", "c"}, kChannel); });
  // Makes sure the stop lands while "b" is being answered. Sent earlier, it could end the batch
  // with fewer answers.
  ASSERT_TRUE(rig.local->wait_for_prompts(2));
  // An infer job registered after the batch is passed over by the stop.
  const auto infer_guard = rig.registry()->begin(li::CancelReach::LockOnly);
  EXPECT_TRUE(rig.app.ok("local-inference", "chat_stop").is_null());
  // The answer is written by the other thread, so it may be read only after the join.
  batch.join();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json), json({"local:a", "local:b"})) << "partial success";
  EXPECT_EQ(rig.local->prompts.size(), 2u) << "the third prompt never started";
  // request_cancel() hands out the job's check and does not raise it, so looking at it here
  // changes nothing.
  EXPECT_FALSE(inf::raised(infer_guard.request_cancel()));
  EXPECT_TRUE(rig.app.ok("local-inference", "chat_stop").is_null()) << "nothing left to stop";
}

TEST(LocalInferencePlugin, AThrowingEngineIsInferenceFailed) {
  Rig rig;
  rig.local->throws = "boom";
  const auto a = rig.app.call("local-inference", "infer", {{"prompt", "boom"}});
  // The exception does not leave the plugin: the caller gets an ordinary error, and the claim is
  // returned as well.
  EXPECT_EQ(a.json, "\"InferenceFailed\"");
  EXPECT_EQ(rig.priority()->count.load(), 0u);

  // The warning itself, on this thread.
  const kelo_core::testing::LogCapture logs;
  const auto r = li::unwrap_join(kelo::err(kelo::runtime::JoinFailure{kelo::runtime::JoinFailure::Reason::Panicked, "x"}),
                                 inf::EngineError::InferenceFailed, "infer");
  EXPECT_EQ(r.error(), inf::EngineError::InferenceFailed);
  std::size_t warns = 0;
  // All four parts must be in one line, so fragments spread over several lines do not count as the
  // warning.
  for (const auto& line : *logs.lines)
    if (line.find("WARN") != std::string::npos && line.find("join_failed") != std::string::npos &&
        line.find("inference_failed") != std::string::npos && line.find("stage=\"infer\"") != std::string::npos)
      ++warns;
  // front() on an empty list is undefined, hence the check before the first line is printed.
  EXPECT_EQ(warns, 1u) << (logs.lines->empty() ? "" : logs.lines->front());
}

TEST(CancelRegistry, StopReachesTheNewestStoppableJobOnly) {
  const auto registry = std::make_shared<li::CancelRegistry>();
  EXPECT_FALSE(registry->cancel_newest());
  auto older = registry->begin(li::CancelReach::Stoppable);
  auto newer = registry->begin(li::CancelReach::Stoppable);
  auto lock_only = registry->begin(li::CancelReach::LockOnly);
  EXPECT_TRUE(registry->cancel_newest());
  // A stopped job stays the newest stoppable one until its guard is gone, so a repeated stop does
  // not move on to the older job.
  EXPECT_TRUE(registry->cancel_newest()) << "the same job again";
  EXPECT_TRUE(inf::raised(newer.request_cancel()));
  EXPECT_FALSE(inf::raised(older.request_cancel())) << "stopping one job leaves the other's check clear";
  EXPECT_FALSE(inf::raised(lock_only.request_cancel()));
  EXPECT_TRUE(registry->any_cancelled());
  // Read now, because the guard is moved from and destroyed on the next line.
  const auto job = newer.job();
  { auto gone = std::move(newer); }
  EXPECT_FALSE(registry->any_cancelled()) << "the dropped guard took its entry";
  // Three jobs were begun and one guard was dropped: older and lock_only remain.
  EXPECT_EQ(registry->size(), 2u);
  auto next = registry->begin(li::CancelReach::LockOnly);
  EXPECT_GT(next.job(), job) << "numbers are never reused";
  // Unlike cancel_newest, this reaches the LockOnly jobs too.
  registry->cancel_all();
  EXPECT_TRUE(inf::raised(older.request_cancel()));
  EXPECT_TRUE(inf::raised(lock_only.request_cancel()));
  EXPECT_TRUE(inf::raised(next.request_cancel()));
}

TEST(CancelRegistry, StreamingCallbackStopsOnceCancelled) {
  Rig rig;
  auto guard = rig.registry()->begin(li::CancelReach::Stoppable);
  desktop::IpcChannel channel(*rig.app.app, "main", kChannel);
  auto on_token = li::guarded_on_token(guard.token(), channel);
  // The callback returns true to ask the engine to stop, so false means carry on.
  EXPECT_FALSE(on_token("piece"));
  guard.token()->store(true);
  EXPECT_TRUE(on_token("more"));
  // Only the first piece was sent, as a JSON string, hence the inner quotes. "more" came after the
  // flag and was dropped.
  EXPECT_EQ(rig.channel_messages(kChannel), (std::vector<std::string>{"\"piece\""}));
}

TEST(CancelRegistry, TheLockRaisesEveryFlagAndDoesNotWaitForTheUnload) {
  Rig rig;
  rig.make_remote_active();
  // Brings the new preferences into the snapshot. The assertion below it makes sure that the later
  // return to the on-device backend is the lock's doing.
  rig.inference()->refresh();
  ASSERT_EQ(rig.inference()->active_id(), inf::kRemoteBackendId);
  auto job = rig.registry()->begin(li::CancelReach::LockOnly);
  auto batch = rig.registry()->begin(li::CancelReach::Stoppable);
  {
    // The app is already running with this engine, so the flag is changed under its mutex.
    std::lock_guard lock(rig.local->mu);
    rig.local->hold_unload = true;
  }
  // The hold is released only at the end of the test, so a lock that waited for the unload would
  // hang here.
  rig.app.lock();  // returns while the in-process engine still holds its unload
  EXPECT_TRUE(inf::raised(job.request_cancel()));
  EXPECT_TRUE(inf::raised(batch.request_cancel()));
  EXPECT_EQ(rig.inference()->active_id(), inf::kOnDeviceBackendId) << "the snapshot is empty";
  {
    std::unique_lock lock(rig.local->mu);
    // The unload may start after lock() has returned, so it is waited for rather than read once.
    EXPECT_TRUE(rig.local->cv.wait_for(lock, std::chrono::seconds(60), [&] { return rig.local->unloads >= 1; }));
  }
  // Without this the held invalidate_models call would never return.
  rig.local->release_unload();
}

// A second channel, so the silence of the refused run can be checked apart from the messages of
// the first run.
constexpr char kOtherChannel[] = "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f";

TEST(SeedMemoryCommands, StatusPayloadRunAndCancelThroughThePlugin) {
  Rig rig;
  EXPECT_EQ(rig.app.call("local-inference", "seed_memory_status").json, R"({"kind":"AiDisabled"})");
  rig.app.ok("prefs", "set_ai_enabled", {{"enabled", true}});
  EXPECT_EQ(rig.app.ok("local-inference", "seed_memory_status"),
            json::parse(R"({"notes":0,"folders":0,"tags":0,"seedEntries":0,"seededAt":null,"provider":"ondevice",)"
                        R"("remote":false})"));
  const auto payload = rig.app.ok("local-inference", "seed_memory_payload");
  EXPECT_EQ(payload["payload"], "VAULT OUTLINE\nLive notes: 0\nFolders: 0\nTags: (none)\n\n");
  // The lines take 14, 14, 11 and 13 characters with their line breaks, and the closing blank line
  // adds one: 53.
  EXPECT_EQ(payload["chars"], 53);

  // The prose before the object and the blanks around the first text are deliberate: the run must
  // find the JSON within the reply and trim each entry.
  rig.local->reply = R"(Sure. {"entries":[{"text":" works in the mornings "},{"text":"keeps a journal"}]})";
  const auto out = rig.app.ok("local-inference", "seed_memory_generate",
                              {{"jobId", "j1"}, {"remoteConsent", false}, {"onProgress", {{"channel", kChannel}}}});
  EXPECT_EQ(out, json::parse(R"({"candidates":[{"text":"works in the mornings"},{"text":"keeps a journal"}],)"
                             R"("notesRead":0,"foldersRead":[]})"));
  // The vault has no notes, so there is a single model call: total is 1, and done is still 0 when
  // it is asked.
  EXPECT_EQ(rig.channel_messages(kChannel), (std::vector<std::string>{R"({"phase":"projecting","done":0,"total":1})",
                                                                      R"({"phase":"asking","done":0,"total":1})"}));
  // What the person keeps goes through the memory plugin.
  const auto kept = rig.app.ok("memory", "memory_seed_apply",
                               {{"candidates", {"keeps a journal"}}, {"replaceExisting", true}});
  EXPECT_EQ(kept["replaced"], 0);
  EXPECT_EQ(kept["live_count"], 1);
  // Two candidates were generated and one was applied. The count of 1 shows that generating alone
  // stores nothing.
  EXPECT_EQ(rig.app.ok("local-inference", "seed_memory_status")["seedEntries"], 1);
  // Cancelling a job that is not running is no error.
  EXPECT_TRUE(rig.app.ok("local-inference", "seed_memory_cancel", {{"jobId", "not-running"}}).is_null());

  // A provider granted since the status: the run asks for consent and sends nothing.
  rig.make_remote_active();
  // remoteConsent is false as before, but the active provider is now remote, so the same request
  // is refused.
  const auto refused = rig.app.call("local-inference", "seed_memory_generate",
                                    {{"jobId", "j2"}, {"remoteConsent", false}, {"onProgress", {{"channel", kOtherChannel}}}});
  EXPECT_EQ(refused.json, R"({"kind":"RemoteConsentRequired"})");
  EXPECT_TRUE(rig.remote->prompts.empty());
  EXPECT_TRUE(rig.channel_messages(kOtherChannel).empty());
  EXPECT_EQ(rig.app.ok("local-inference", "seed_memory_status")["remote"], true);
}

TEST(SeedMemoryCommands, TheLockAndTheCancelEndARunInItsModelCall) {
  for (const bool by_lock : {true, false}) {
    Rig rig;
    rig.app.ok("prefs", "set_ai_enabled", {{"enabled", true}});
    // Set before the thread starts, so it needs no lock.
    rig.local->hold_every = true;
    desktop::IpcAnswer answer;
    std::thread run([&] {
      answer = rig.app.call("local-inference", "seed_memory_generate",
                            {{"jobId", "j"}, {"remoteConsent", false}, {"onProgress", {{"channel", kChannel}}}});
    });
    // The run must be inside its model call before it is ended; otherwise the call in progress
    // would not be what is tested.
    ASSERT_TRUE(rig.local->wait_for_prompts(1));
    if (by_lock) {
      rig.app.lock();
    } else {
      EXPECT_TRUE(rig.app.ok("local-inference", "seed_memory_cancel", {{"jobId", "j"}}).is_null());
    }
    run.join();
    EXPECT_EQ(answer.json, R"({"kind":"Cancelled"})") << by_lock;
    // The cancelled call is not tried again.
    EXPECT_EQ(rig.local->prompts.size(), 1u);
    EXPECT_EQ(rig.local->cancels_seen, 1) << "the call in progress saw the flag";
  }
}

TEST(LocalInferencePlugin, AmbientWithNoVaultIsAnsweredByTheModelServer) {
  kelo_core::testing::FakeModelServer server(KELO_FAKE_MODEL_SERVER);
  ASSERT_NE(server.port(), 0);
  UnlockedApp app{UnlockedApp::Unbuilt{}};
  // Written before build(), because the backend list is put together at start-up and would not
  // pick up the file later.
  ASSERT_TRUE(inf::endpoint_config::write_endpoint(*app.dirs.config / "ai-endpoint.json", server.url(), "m"));
  app.build({});
  EXPECT_EQ(app.app->states().get<inf::LocalInferenceState>()->default_id(), inf::kLoopbackBackendId);
  EXPECT_EQ(app.ok("local-inference", "infer_ambient", {{"prompt", "quiet"}}), "answer: quiet");
  // The server's own log confirms that the prompt arrived there unchanged.
  EXPECT_EQ(json::parse(server.log()).at(0).at("body").at("prompt"), "quiet");
}

TEST(LocalInferencePlugin, EndpointCommands) {
  // No vault exists in this test: the endpoint commands work without one.
  Rig rig(false);
  EXPECT_TRUE(rig.app.ok("local-inference", "get_ai_endpoint").is_null());
  EXPECT_TRUE(rig.app.ok("local-inference", "set_ai_endpoint", {{"url", " http://127.0.0.1:11434 "}, {"model", " llama "}})
                  .is_null());
  // The blanks around both values were trimmed before they were stored.
  EXPECT_EQ(rig.app.ok("local-inference", "get_ai_endpoint"), json({"http://127.0.0.1:11434", "llama"}));
  const auto refused = rig.app.call("local-inference", "set_ai_endpoint", {{"url", "http://10.0.0.1:11434"}, {"model", "m"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json), json::parse(R"({"kind":"Rejected","detail":"not_loopback"})"));
  // A blank url clears the stored endpoint, even though a model is given.
  EXPECT_TRUE(rig.app.ok("local-inference", "set_ai_endpoint", {{"url", "  "}, {"model", "m"}}).is_null());
  EXPECT_TRUE(rig.app.ok("local-inference", "get_ai_endpoint").is_null());
  // The list is fixed at start-up: the endpoint written now adds no backend.
  EXPECT_EQ(rig.inference()->backends().size(), 2u);
}

}  // namespace local_inference_plugin_test

namespace local_inference_plugin_test {

TEST(LocalInferencePlugin, ProviderModelListReadsTheStoredPreferencesAndPassesTheGate) {
  // Requests go to a loopback port where nothing listens: reaching it shows the command got past the gate.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket is bound but never listens, so connections are refused; keeping it open stops another
  // process from taking the port.
  const std::uint16_t closed = [held] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }();
  Rig rig(false, [closed](li::PluginOptions& o) {
    // Sends each provider to the closed port, so the test contacts no real service.
    o.provider_routes = [closed](inf::RemoteProvider) {
      return inf::provider_transport::ProviderRoute{"127.0.0.1", closed, std::nullopt, std::nullopt};
    };
  });
  // The three calls meet the conditions in turn: no vault gives VaultLocked, AI switched off gives
  // FeatureOff, and with both settled the connection itself is Refused.
  const auto locked = rig.app.call("local-inference", "list_provider_models");
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(json::parse(locked.json), json("VaultLocked"));
  rig.app.create_and_unlock();
  EXPECT_EQ(json::parse(rig.app.call("local-inference", "list_provider_models").json), json("FeatureOff"));
  rig.make_remote_active();
  // No model chosen is no reason not to list.
  rig.app.ok("prefs", "set_ai_provider_model", {{"model", ""}});
  EXPECT_EQ(json::parse(rig.app.call("local-inference", "list_provider_models").json), json("Refused"));
  EXPECT_EQ(rig.inference()->backends().back().id, inf::kRemoteBackendId);
  ::close(held);
}

}  // namespace local_inference_plugin_test
