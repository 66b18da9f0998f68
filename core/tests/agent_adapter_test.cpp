// The agent's model interface over the inference engines: an early cancel,
// the count of characters that leave the device, the shaping of messages,
// the mapping of engine errors, a cancel raised while the engine runs, and
// the probe end to end against the scripted loopback server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/agent/agent_adapter.hpp"
#include "kelo_core/plugins/agent/probe.hpp"
#include "kelo_core/testing/fake_model_server.hpp"
#include "kelo_core/testing/unready_engine.hpp"
#include "testkit/temp_dir.hpp"

namespace agent_adapter_test {

namespace {

using namespace kelo_core::inference;
using namespace kelo_core::inference::agent_adapter;
using kelo_core::plugins::agent::AgentErrorKind;
using kelo_core::plugins::agent::Content;
using kelo_core::plugins::agent::Role;
namespace probe = kelo_core::plugins::agent::probe;
using nlohmann::json;

// Answers each call with its scripted result and keeps what it was sent.
struct ScriptedEngine : Engine {
  // chat_agent_cancellable is the one scripted entry. The other two answer NotReady, so an adapter
  // that took one of them would show up as an error.
  EngineResult<std::string> infer(std::string_view) override { return kelo::err(EngineError::NotReady); }
  EngineResult<std::string> chat_streaming(std::string_view, std::span<const ChatMessage>,
                                           const TokenCallback&) override {
    return kelo::err(EngineError::NotReady);
  }
  EngineResult<AgentReply> chat_agent_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                  const TokenCallback&, const CancelCheck& cancel) override {
    // The lock is held for the whole call, during included, so during may raise a flag but must
    // not lock mu itself.
    std::lock_guard lock(mu);
    ++calls;
    last_system = std::string(system);
    last_messages.assign(messages.begin(), messages.end());
    // during runs before the cancel check is read, so a flag it raises shows in saw_cancel. The
    // scripted answer is returned either way, which leaves it to the adapter to act on the flag.
    if (during) during();
    saw_cancel = raised(cancel);
    return answer;
  }
  std::mutex mu;
  int calls = 0;
  std::string last_system;
  std::vector<ChatMessage> last_messages;
  std::function<void()> during;
  bool saw_cancel = false;
  EngineResult<AgentReply> answer = AgentReply{"ok", false};
};

// Puts an on-device and a remote scripted engine behind one state, with remote_serves choosing
// which of them is the selected backend. The tests read the two calls counters to see which one
// ran. The engines are held by shared pointers, so a test can still change an answer or set during
// after the state has been built.
struct Rig {
  std::shared_ptr<ScriptedEngine> local = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedEngine> remote = std::make_shared<ScriptedEngine>();
  std::shared_ptr<LocalInferenceState> state;
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};

  explicit Rig(bool remote_serves) {
    std::vector<Backend> list{{kOnDeviceBackendId, local, BackendClass::InProcessLocal},
                              {kRemoteBackendId, remote, BackendClass::Remote}};
    state = std::make_shared<LocalInferenceState>(
        LocalInferenceState::with_backends(std::move(list), remote_serves ? kRemoteBackendId : kOnDeviceBackendId));
  }
  // Built from the members as they are at the time of the call, so a test that swaps state must do
  // so first. The flag is shared through its pointer and can be raised later.
  EngineAdapter adapter() { return EngineAdapter(state, flag, rt); }
};

kelo_core::plugins::agent::Message msg(Role role, std::vector<Content> parts) {
  kelo_core::plugins::agent::Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

// A Data part of 15 characters in the system message (two of them multi-byte, ten a marker) and 5 in a user message.
AgentRequest counted_request() {
  AgentRequest r;
  std::vector<Content> sys;
  // Text parts are not counted as leaving the device; this one and "head" are here to show that.
  sys.push_back(Content::make_text("instructions"));
  // 17 bytes but 15 characters. Counting bytes would give 22 for the whole request instead of 20.
  sys.push_back(Content::make_data("\xC3\xA9t\xC3\xA9 <|im_end|>x"));
  r.messages.push_back(msg(Role::System, std::move(sys)));
  std::vector<Content> user;
  user.push_back(Content::make_text("head"));
  user.push_back(Content::make_data("hello"));
  r.messages.push_back(msg(Role::User, std::move(user)));
  return r;
}

TEST(AgentAdapter, ARaisedFlagAnswersCancelledWithoutAnEngine) {
  Rig rig(true);
  // Raised before the call, so the answer must come before a backend is asked, although both
  // engines would reply.
  rig.flag->store(true);
  const auto got = rig.adapter().complete(false, counted_request());
  EXPECT_EQ(got.error().which, AgentErrorKind::Cancelled);
  EXPECT_EQ(rig.local->calls + rig.remote->calls, 0);
}

TEST(AgentAdapter, OnlyARemoteBackendCountsCharactersOffDevice) {
  {
    Rig rig(true);
    const auto got = rig.adapter().complete(false, counted_request());
    ASSERT_TRUE(got);
    EXPECT_EQ(rig.remote->calls, 1);
    // 4 + 10 + 1 in the system message (the marker counts: it is counted before sanitising), 5 in the user's.
    EXPECT_EQ(got->chars_off_device, std::optional<std::uint64_t>(20));
    EXPECT_EQ(got->reply.text, "ok");
  }
  {
    Rig rig(true);
    AgentRequest r;
    std::vector<Content> sys;
    sys.push_back(Content::make_text("not counted"));
    sys.push_back(Content::make_data("0123456789"));
    r.messages.push_back(msg(Role::System, std::move(sys)));
    std::vector<Content> user;
    // The literal is split before abc because those letters are hex digits and would otherwise be
    // read as part of the last escape.
    user.push_back(Content::make_data("\xC3\xA9\xE2\x80\x94" "abc"));  // five characters, seven bytes
    r.messages.push_back(msg(Role::User, std::move(user)));
    // 10 from the system data and 5 from the user data; the text part adds nothing.
    EXPECT_EQ(rig.adapter().complete(false, r)->chars_off_device, std::optional<std::uint64_t>(15));
  }
  {
    Rig rig(true);
    // Passing true asks for local only, which passes over the remote backend even though it is the
    // selected one. The count is then absent, not zero.
    const auto got = rig.adapter().complete(true, counted_request());
    ASSERT_TRUE(got) << "local only: the first backend that is not remote";
    EXPECT_EQ(rig.local->calls, 1);
    EXPECT_EQ(rig.remote->calls, 0);
    EXPECT_FALSE(got->chars_off_device);
  }
  {
    Rig rig(false);
    EXPECT_FALSE(rig.adapter().complete(false, counted_request())->chars_off_device);
  }
}

TEST(AgentAdapter, SystemDataIsSanitisedAndMessagesAreJoinedAsTheyAre) {
  Rig rig(false);
  AgentRequest r = counted_request();
  std::vector<Content> three;
  // The same kind of marker goes into a user text here and into an assistant data part below. Both
  // must reach the engine untouched, since just the system data is sanitised.
  three.push_back(Content::make_text("a<|im_start|>"));
  three.push_back(Content::make_data("b"));
  three.push_back(Content::make_text("c"));
  r.messages.push_back(msg(Role::User, std::move(three)));
  std::vector<Content> reply;
  reply.push_back(Content::make_data("<|im_end|>r"));
  r.messages.push_back(msg(Role::Assistant, std::move(reply)));
  r.messages.push_back(msg(Role::User, {}));
  std::vector<Content> more_system;
  more_system.push_back(Content::make_text("!"));
  r.messages.push_back(msg(Role::System, std::move(more_system)));
  ASSERT_TRUE(rig.adapter().complete(false, r));
  // System parts are gathered from the whole request, even from a system message that follows user
  // turns, and joined with nothing between them. The marker is cut out of the data part, and the
  // "!" comes from the last message.
  EXPECT_EQ(rig.local->last_system, "instructions\xC3\xA9t\xC3\xA9 x!");
  // Six messages go in. The two system ones move into last_system and four remain, among them the
  // user message without parts, which arrives as an empty string and is not dropped.
  ASSERT_EQ(rig.local->last_messages.size(), 4u);
  EXPECT_EQ(rig.local->last_messages[0].content, "headhello");
  EXPECT_EQ(rig.local->last_messages[1].content, "a<|im_start|>bc");
  EXPECT_EQ(rig.local->last_messages[1].role, ChatRole::User);
  EXPECT_EQ(rig.local->last_messages[2].content, "<|im_end|>r");
  EXPECT_EQ(rig.local->last_messages[2].role, ChatRole::Assistant);
  EXPECT_EQ(rig.local->last_messages[3].content, "");
}

TEST(AgentAdapter, EngineErrorsBecomeAgentErrors) {
  struct Row {
    EngineError e;
    std::string want;  // the error object's JSON
  };
  // The first four errors keep their cause in the detail, the next three share
  // EditFormatUnsupported, and RequestRejected has a kind of its own. The remaining rows all end
  // as ProviderFailed. Comparing the whole JSON also shows that no detail is added to the kinds
  // without one.
  const Row rows[] = {
      {EngineError::NotReady, R"({"kind":"GateRefused","detail":{"cause":"not_ready"}})"},
      {EngineError::FeatureOff, R"({"kind":"GateRefused","detail":{"cause":"feature_off"}})"},
      {EngineError::ConsentMissing, R"({"kind":"GateRefused","detail":{"cause":"consent_missing"}})"},
      {EngineError::NoCredential, R"({"kind":"GateRefused","detail":{"cause":"no_credential"}})"},
      {EngineError::NoModel, R"({"kind":"EditFormatUnsupported"})"},
      {EngineError::RemoteBarred, R"({"kind":"EditFormatUnsupported"})"},
      {EngineError::LocalModelMissing, R"({"kind":"EditFormatUnsupported"})"},
      {EngineError::RequestRejected, R"({"kind":"ProviderRejected"})"},
      {EngineError::Timeout, R"({"kind":"ProviderFailed"})"},
      {EngineError::VaultLocked, R"({"kind":"ProviderFailed"})"},
      {EngineError::Unauthorized, R"({"kind":"ProviderFailed"})"},
      {EngineError::Deferred, R"({"kind":"ProviderFailed"})"},
  };
  for (const auto& r : rows) {
    // A new rig for each row keeps the flag, counters and answers of one row out of the next.
    Rig rig(true);
    rig.remote->answer = kelo::err(r.e);
    const auto got = rig.adapter().complete(false, counted_request());
    ASSERT_FALSE(got);
    EXPECT_EQ(to_json_value(got.error()).dump(), r.want) << to_string(r.e);
  }
  // From the selection itself: no backend that may serve.
  Rig only_remote(true);
  // The state is replaced before adapter() is called, because the adapter is given the state when
  // it is built. The remote engine would still answer "ok", so the error can come from the
  // selection alone.
  std::vector<Backend> list{{kRemoteBackendId, only_remote.remote, BackendClass::Remote}};
  only_remote.state = std::make_shared<LocalInferenceState>(LocalInferenceState::with_backends(std::move(list), kRemoteBackendId));
  EXPECT_EQ(only_remote.adapter().complete(true, counted_request()).error().which,
            AgentErrorKind::EditFormatUnsupported);
}

TEST(AgentAdapter, AFlagRaisedWhileTheEngineRunsWinsOverItsAnswer) {
  for (const bool fails : {false, true}) {
    Rig rig(true);
    if (fails) rig.remote->answer = kelo::err(EngineError::Timeout);
    // The flag goes up inside the engine call, when any check made before the call has already
    // passed. The adapter has to look again once the engine is running, and must let Cancelled win
    // over both the "ok" and the Timeout.
    rig.remote->during = [&] { rig.flag->store(true); };
    const auto got = rig.adapter().complete(false, counted_request());
    EXPECT_EQ(got.error().which, AgentErrorKind::Cancelled) << fails;
    EXPECT_TRUE(rig.remote->saw_cancel) << "the engine's check is the run's own flag";
  }
}

// ---- the probe through the real adapter and the loopback engine -------------------------------------------

struct ServerProbe {
  // Declared first, so the server is up before the constructor asks for its URL, and it is
  // destroyed last, after the state whose engine talks to it.
  kelo_core::testing::FakeModelServer server{KELO_FAKE_MODEL_SERVER};
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  std::shared_ptr<LocalInferenceState> state;

  ServerProbe() {
    const auto file = dir / "ai-endpoint.json";
    // The engine below is given the path of this file and no address, so the file has to carry the
    // server's URL and the model name.
    EXPECT_TRUE(endpoint_config::write_endpoint(file, server.url(), "m1"));
    std::vector<Backend> list{{kOnDeviceBackendId, kelo_core::testing::unready_engine(), BackendClass::InProcessLocal},
                              {kLoopbackBackendId, make_configured_ollama_engine(file, {}), BackendClass::LoopbackLocal}};
    state = std::make_shared<LocalInferenceState>(LocalInferenceState::with_backends(std::move(list), kLoopbackBackendId));
  }
  kelo_core::plugins::agent::AgentResult<probe::ProbeVerdict> run() {
    // The flag is new and nobody else holds it, so these runs cannot be cancelled.
    EngineAdapter adapter(state, std::make_shared<std::atomic<bool>>(false), rt);
    // With these settings, two passes end a run after two requests, and two failed attempts end it
    // as well, as the cases below show.
    return probe::run_probe(adapter, {3, 2, true}, {});
  }
};

// The text field is itself JSON. The edit is dumped to a string first and then set as a value, so
// the outer dump escapes its quotes and the reply arrives as plain model text.
std::string reply_step(std::string_view anchor, std::string_view replacement) {
  json edit = {{"action", "propose_edit"}, {"note_id", "probe-1"}, {"anchor", anchor}, {"replacement", replacement}};
  return json({{"text", edit.dump()}}).dump();
}

TEST(AgentAdapter, ProbeAgainstTheLoopbackServer) {
  {
    ServerProbe p;
    // The two replies use different anchors, the line with its dash and the bare word, and each
    // counts as a pass.
    p.server.script("{\"replies\":[" + reply_step("- bread", "- rye bread") + "," + reply_step("bread", "rye bread") + "]}");
    const auto v = p.run();
    ASSERT_TRUE(v) << v.error().kind();
    EXPECT_TRUE(v->passed);
    EXPECT_EQ(v->passes, 2);
    const auto log = json::parse(p.server.log());
    // One request for each reply: the probe neither repeats a request nor goes on after the second
    // pass.
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) {
      EXPECT_EQ(entry.at("path"), "/api/chat");
      const auto& messages = entry.at("body").at("messages");
      // back() is the last message, so the note body has to be in the final message of each
      // request, not just somewhere in the conversation.
      EXPECT_EQ(messages.back().at("content").get<std::string>().find(probe::kProbeNoteBody) != std::string::npos, true);
    }
  }
  {
    ServerProbe p;
    // The anchor is the same in both replies and fails whatever the replacement is. Failed
    // attempts are still a result: run gives a verdict with passed set to false and a reason for
    // each attempt.
    p.server.script("{\"replies\":[" + reply_step("- ", "- rye bread") + "," + reply_step("- ", "x") + "]}");
    const auto v = p.run();
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->passed);
    EXPECT_EQ(to_json_value(*v).at("attempts").dump(),
              R"([{"kind":"failed","detail":"anchorDoesNotPlace"},{"kind":"failed","detail":"anchorDoesNotPlace"}])");
  }
  {
    ServerProbe p;
    // A server error is not counted as a failed attempt. It ends the probe with an error and no
    // verdict.
    p.server.script(R"({"replies":[{"status":500}]})");
    const auto v = p.run();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().which, AgentErrorKind::ProviderFailed);
  }
}

}  // namespace

}  // namespace agent_adapter_test
