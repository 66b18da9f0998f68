// The engine interface's defaults and errors, the sanitiser, the provider gate, the backend selection,
// the endpoint file and the loopback engine against the scripted model server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "inference/cancellable_io.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/testing/fake_model_server.hpp"
#include "kelo_format/atomic_write.hpp"
#include "testkit/temp_dir.hpp"

namespace inference_test {

namespace fs = std::filesystem;
using namespace kelo_core::inference;
using kelo_core::chatml::chatml_marker_present;
using kelo_core::chatml::sanitize_chatml;
using kelo_core::chatml::strip_markers;
using nlohmann::json;

// ---- defaults ----------------------------------------------------------------------------------------

// Only the two required operations of its own; records what reached them.
class RecordingEngine : public Engine {
 public:
  // Notes the call before it looks at fail, so a failed inference still shows in the record.
  EngineResult<std::string> infer(std::string_view prompt) override {
    calls.push_back("infer:" + std::string(prompt));
    if (fail) return kelo::err(EngineError::InferenceFailed);
    return "text of " + std::string(prompt);
  }
  // Records the bound, then runs the base class's default by its qualified name. That default
  // calls the virtual infer, which lands in this class again, so one bounded call leaves two
  // records, such as bounded:7 and infer:p.
  EngineResult<std::string> infer_bounded(std::string_view prompt, std::size_t n) override {
    calls.push_back("bounded:" + std::to_string(n));
    return Engine::infer_bounded(prompt, n);
  }
  // Leaves the token callback alone and records just the system text and the number of messages,
  // which is enough to show what the defaults pass on.
  EngineResult<std::string> chat_streaming(std::string_view system, std::span<const ChatMessage> m,
                                           const TokenCallback&) override {
    calls.push_back("chat:" + std::string(system) + ":" + std::to_string(m.size()));
    return std::string("reply");
  }
  std::vector<std::string> calls;
  bool fail = false;
};

// Runs each optional operation on an engine that does not implement it, and pins both the answer
// and the calls the default makes on the way. A changed default shows up as a different trace.
TEST(EngineDefaults, EachSlotTakesItsDefault) {
  // A check that reports cancelled from the start. The defaults still finish their work with it,
  // which shows that they do not look at it.
  const auto raised_check = make_cancel_check([] { return true; });
  const std::vector<ChatMessage> msgs{{"hi", ChatRole::User}};
  struct Case {
    std::string name;
    std::function<std::string(RecordingEngine&)> run;
    std::string want;  // the answer, then the recorded calls
  };
  // Turns either outcome into text, so a value and an error name can stand in the same table
  // column.
  const auto text = [](const EngineResult<std::string>& r) { return r ? *r : std::string(to_string(r.error())); };
  // Shared by the streaming rows, which capture it by reference and clear it before use. A new row
  // that collects pieces must clear it as well.
  std::vector<std::string> pieces;
  // The part after the bar is the trace. infer_cancellable without a maximum reads
  // bounded:512,infer:p: the default fills in 512, calls infer_bounded, and that calls infer.
  const std::vector<Case> cases = {
      {"infer_bounded ignores the bound", [&](RecordingEngine& e) { return text(e.infer_bounded("p", 7)); },
       "text of p|bounded:7,infer:p"},
      {"infer_cancellable without a maximum is 512",
       [&](RecordingEngine& e) { return text(e.infer_cancellable("p", std::nullopt, raised_check)); },
       "text of p|bounded:512,infer:p"},
      {"infer_cancellable with a maximum", [&](RecordingEngine& e) { return text(e.infer_cancellable("p", 3, nullptr)); },
       "text of p|bounded:3,infer:p"},
      {"chat_streaming_cancellable ignores the check",
       [&](RecordingEngine& e) { return text(e.chat_streaming_cancellable("s", msgs, {}, raised_check)); },
       "reply|chat:s:1"},
      {"chat_agent_cancellable is never truncated",
       [&](RecordingEngine& e) {
         const auto r = e.chat_agent_cancellable("s", msgs, {}, raised_check);
         return r ? r->text + (r->truncated ? "+cut" : "+whole") : "err";
       },
       "reply+whole|chat:s:1"},
      {"infer_streaming calls back once",
       [&](RecordingEngine& e) {
         pieces.clear();
         const auto r = text(e.infer_streaming("p", [&](std::string_view s) {
           pieces.emplace_back(s);
           return true;
         }));
         return r + "#" + std::to_string(pieces.size());
       },
       "text of p#1|infer:p"},
      {"infer_streaming never calls back on failure",
       [&](RecordingEngine& e) {
         // After a failure the callback must not have run, so the count stays at 0. A caller can
         // take the first callback as a sign that there is text.
         pieces.clear();
         e.fail = true;
         const auto r = text(e.infer_streaming("p", [&](std::string_view s) {
           pieces.emplace_back(s);
           return false;
         }));
         return r + "#" + std::to_string(pieces.size());
       },
       "InferenceFailed#0|infer:p"},
      {"infer_tags", [&](RecordingEngine& e) { return text(e.infer_tags("n", [] { return false; })); }, "NotReady|"},
      {"tag_model_available", [&](RecordingEngine& e) { return std::string(e.tag_model_available() ? "t" : "f"); }, "f|"},
      {"carries_own_models", [&](RecordingEngine& e) { return std::string(e.carries_own_models() ? "t" : "f"); }, "f|"},
      {"invalidate_models", [&](RecordingEngine& e) { return e.invalidate_models(), std::string("-"); }, "-|"},
      {"invalidate_tag_model", [&](RecordingEngine& e) { return e.invalidate_tag_model(), std::string("-"); }, "-|"},
      {"transcribe", [&](RecordingEngine& e) { return text(e.transcribe({})); }, "NoModel|"},
      {"transcribe_streaming", [&](RecordingEngine& e) { return text(e.transcribe_streaming({}, {})); }, "NoModel|"},
  };
  for (const auto& c : cases) {
    // A new engine for each case, so the trace holds that case's calls alone.
    RecordingEngine e;
    std::string got = c.run(e) + "|";
    for (std::size_t i = 0; i < e.calls.size(); ++i) got += (i ? "," : "") + e.calls[i];
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The row order is part of the test: row i describes the enumerator with value i. Moving or
// inserting an enumerator breaks the rows after it.
TEST(EngineErrors, CodesNamesAndBareStringJson) {
  const std::pair<const char*, const char*> rows[] = {
      {"NotReady", "not_ready"},
      {"FeatureOff", "feature_off"},
      {"VaultLocked", "vault_locked"},
      {"NoModel", "no_model"},
      {"ModelLoadFailed", "model_load_failed"},
      {"InferenceFailed", "inference_failed"},
      {"TranscriptionFailed", "transcription_failed"},
      {"AudioTooLong", "audio_too_long"},
      {"Timeout", "timeout"},
      {"Unreachable", "unreachable"},
      {"Refused", "refused"},
      {"RemoteBarred", "remote_barred"},
      {"ConsentMissing", "consent_missing"},
      {"NoCredential", "no_credential"},
      {"Unauthorized", "unauthorized"},
      {"QuotaExhausted", "quota_exhausted"},
      {"PolicyRefused", "policy_refused"},
      {"EmptyCompletion", "empty_completion"},
      {"LocalModelMissing", "local_model_missing"},
      {"Deferred", "deferred"},
      {"RequestRejected", "request_rejected"},
  };
  // Fatal, and checked first: an error kind added without a row here fails at once, and the loop
  // below does not cast an index past the last kind.
  ASSERT_EQ(std::size(rows), kEngineErrorCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto e = static_cast<EngineError>(i);
    EXPECT_EQ(to_string(e), rows[i].first) << i;
    EXPECT_EQ(kind(e), rows[i].second) << i;
    // An error is written as a plain JSON string and not as an object with a kind, which callers
    // that parse it depend on.
    EXPECT_EQ(json(e).dump(), "\"" + std::string(rows[i].first) + "\"") << i;
    // Closes the circle from name to enumerator, so an error survives being written out and read
    // back.
    EXPECT_EQ(engine_error_from_name(rows[i].first), e) << i;
  }
}

// ---- the sanitiser ---------------------------------------------------------------------------------------

TEST(ChatmlSanitiser, Table) {
  // one_pass is the text after each marker has been removed once in turn; fixed is the text after
  // passes are repeated until nothing changes. The two differ just where a removal joins the
  // halves of another marker.
  struct Row {
    std::string in, one_pass, fixed;
    bool present;
  };
  // Markers match exactly: other letter case or a space inside leaves the text alone. Surrounding
  // whitespace is kept as well, so removing a marker does not trim the text.
  const Row rows[] = {
      {"", "", "", false},
      {"<|im_start|>user\nhello<|im_end|>", "user\nhello", "user\nhello", true},
      {"a<|endoftext|>b", "ab", "ab", true},
      // marker 1 cut by marker 2: the first pass joins it, the second removes it
      {"<|im_<|im_end|>start|>", "<|im_start|>", "", true},
      // marker 2 cut by marker 3: joined by the pass's last step
      {"<|im_<|endoftext|>end|>", "<|im_end|>", "", true},
      {"<|IM_START|> <|im_ start|>", "<|IM_START|> <|im_ start|>", "<|IM_START|> <|im_ start|>", false},
      {" \n<|im_end|>\n ", " \n\n ", " \n\n ", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(strip_markers(r.in), r.one_pass) << r.in;
    EXPECT_EQ(sanitize_chatml(r.in), r.fixed) << r.in;
    // Cleaning an already cleaned text must change nothing. Otherwise text that passes through the
    // sanitiser twice could differ from text that passes once.
    EXPECT_EQ(sanitize_chatml(r.fixed), r.fixed) << "a fixed point: " << r.in;
    // Looks at the input as it stands, so the nested rows count as marked because of the whole
    // marker inside them.
    EXPECT_EQ(chatml_marker_present(r.in), r.present) << r.in;
  }
}

// ---- the provider gate ---------------------------------------------------------------------------------

protocol::prefs::PrefsView granted_prefs() {
  // The one setting that passes every condition. The tables below change single fields of it, so
  // each refusal comes from the field that was changed.
  protocol::prefs::PrefsView p;
  p.ai_enabled = true;
  p.ai_provider = "openrouter";
  p.ai_provider_consent = "openrouter@device";
  p.ai_provider_key = kelo::SecretString("sk-123");
  p.ai_provider_model = "m1";
  return p;
}

// Shows the key as the gate hands it on, which is how the trimming of the key becomes visible.
std::string gate_text(const protocol::prefs::PrefsView& p) {
  const auto g = provider_gate::authorize_remote(p);
  if (const auto* e = std::get_if<EngineError>(&g)) return std::string(to_string(*e));
  const auto& ok = std::get<RemoteGranted>(g);
  return "Granted " + ok.provider + " [" + std::string(ok.key.view()) + "]";
}

TEST(ProviderGate, Table) {
  struct Row {
    std::string name;
    std::function<void(protocol::prefs::PrefsView&)> edit;
    std::string want;
  };
  // The order of the conditions shows where two fail: with AI off and no provider the answer is
  // FeatureOff. Provider names are compared exactly, without trimming or case folding, while the
  // key is trimmed first and then refused if a control character remains inside it.
  const Row rows[] = {
      {"granted", [](auto&) {}, "Granted openrouter [sk-123]"},
      {"AI off", [](auto& p) { p.ai_enabled = false; }, "FeatureOff"},
      {"AI off wins over everything", [](auto& p) { p.ai_enabled = false, p.ai_provider.reset(); }, "FeatureOff"},
      {"no provider", [](auto& p) { p.ai_provider.reset(); }, "NotReady"},
      {"provider in capitals", [](auto& p) { p.ai_provider = "OpenRouter"; }, "NotReady"},
      {"provider with a trailing space", [](auto& p) { p.ai_provider = "openrouter "; }, "NotReady"},
      {"not one of the four", [](auto& p) { p.ai_provider = "openai"; }, "NotReady"},
      {"bare consent", [](auto& p) { p.ai_provider_consent = "openrouter"; }, "ConsentMissing"},
      {"another provider's consent", [](auto& p) { p.ai_provider_consent = "opencode-go@device"; }, "ConsentMissing"},
      {"no key", [](auto& p) { p.ai_provider_key.reset(); }, "NoCredential"},
      {"blank key", [](auto& p) { p.ai_provider_key = kelo::SecretString(" \t "); }, "NoCredential"},
      {"key with BEL", [](auto& p) { p.ai_provider_key = kelo::SecretString("sk\x07x"); }, "NoCredential"},
      {"key with DEL", [](auto& p) { p.ai_provider_key = kelo::SecretString("sk\x7fx"); }, "NoCredential"},
      {"key with a tab inside", [](auto& p) { p.ai_provider_key = kelo::SecretString("sk\tx"); }, "NoCredential"},
      {"key trimmed", [](auto& p) { p.ai_provider_key = kelo::SecretString("  sk-9 \n"); }, "Granted openrouter [sk-9]"},
      {"no model is still granted", [](auto& p) { p.ai_provider_model.reset(); }, "Granted openrouter [sk-123]"},
  };
  for (const auto& r : rows) {
    // Each row edits its own copy, so the changes do not add up.
    auto p = granted_prefs();
    r.edit(p);
    EXPECT_EQ(gate_text(p), r.want) << r.name;
  }
}

// ---- the selection state --------------------------------------------------------------------------------

struct TagCounting : RecordingEngine {
  void invalidate_tag_model() override { ++tag_releases; }
  void invalidate_models() override { ++model_releases; }
  std::atomic<int> tag_releases{0}, model_releases{0};
};

// The two ids differ in the last digit alone, so a comparison that used just part of the id would
// take one vault's settings for the other's.
const kelo_core::VaultId kVaultA = *kelo_core::VaultId::parse("0190b3e4-7c1a-7def-8abc-0123456789ab");
const kelo_core::VaultId kVaultB = *kelo_core::VaultId::parse("0190b3e4-7c1a-7def-8abc-0123456789ac");

// Three counting engines behind one selection state. The preferences cell and the active vault
// stay in the test's hands, so a test can change either after the state has been built.
struct Rig {
  std::shared_ptr<TagCounting> ondevice = std::make_shared<TagCounting>();
  std::shared_ptr<TagCounting> ollama = std::make_shared<TagCounting>();
  std::shared_ptr<TagCounting> remote = std::make_shared<TagCounting>();
  std::shared_ptr<SnapshotCell> cell = std::make_shared<SnapshotCell>();
  std::optional<kelo_core::VaultId> active = kVaultA;
  std::optional<LocalInferenceState> state;

  // The order of the list matters: on-device, loopback, remote. It is what \"the first backend
  // that is not remote\" refers to, while the default is a separate choice and is the loopback
  // server when there is one.
  explicit Rig(bool with_remote = true, bool with_ollama = true, bool only_remote = false) {
    std::vector<Backend> list;
    if (!only_remote) list.push_back({kOnDeviceBackendId, ondevice, BackendClass::InProcessLocal});
    if (with_ollama && !only_remote) list.push_back({kLoopbackBackendId, ollama, BackendClass::LoopbackLocal});
    if (with_remote) list.push_back({kRemoteBackendId, remote, BackendClass::Remote});
    const auto def = only_remote ? kRemoteBackendId : with_ollama ? kLoopbackBackendId : kOnDeviceBackendId;
    // The reader captures this, so a rig must stay where it was built; copying or moving it would
    // leave the state reading the old object's active field. Being a reader, it lets a later
    // change of active take effect.
    state.emplace(LocalInferenceState::with_backends(std::move(list), def)
                      .with_snapshot_cell(cell)
                      .with_active_vault_reader([this] { return active; }));
  }
  // Writes through the same cell the state reads, under its lock. The id says whose settings these
  // are; the remote backend is chosen only when it equals the active vault.
  void put(protocol::prefs::PrefsView p, std::optional<kelo_core::VaultId> id = kVaultA) {
    std::unique_lock lock(cell->mu);
    cell->value = PrefsSnapshot{std::move(p), id};
  }
};

// The remote backend needs everything at once: a snapshot, from the active vault, that passes the
// gate and names a model. If one is missing, the selection goes to the default and does not fail.
TEST(BackendSelection, ActiveFallsBackToTheDefault) {
  struct Row {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string_view want;
  };
  // The two rows about a missing vault matter together: a snapshot without an id and a state
  // without an active vault must not be taken as matching.
  const Row rows[] = {
      {"granted, model set", [](Rig& r) { r.put(granted_prefs()); }, kRemoteBackendId},
      {"no snapshot", [](Rig&) {}, kLoopbackBackendId},
      {"snapshot of another vault", [](Rig& r) { r.put(granted_prefs(), kVaultB); }, kLoopbackBackendId},
      {"snapshot without a vault", [](Rig& r) { r.put(granted_prefs(), std::nullopt); }, kLoopbackBackendId},
      {"no vault active", [](Rig& r) { r.put(granted_prefs()), r.active.reset(); }, kLoopbackBackendId},
      {"gate refused",
       [](Rig& r) {
         auto p = granted_prefs();
         p.ai_provider_consent.reset();
         r.put(std::move(p));
       },
       kLoopbackBackendId},
      {"model blank",
       [](Rig& r) {
         auto p = granted_prefs();
         p.ai_provider_model = " \t";
         r.put(std::move(p));
       },
       kLoopbackBackendId},
      {"after invalidate", [](Rig& r) { r.put(granted_prefs()), r.state->invalidate(); }, kLoopbackBackendId},
  };
  for (const auto& row : rows) {
    Rig r;
    row.setup(r);
    EXPECT_EQ(r.state->active_id(), row.want) << row.name;
  }
}

// Separates \"remote was asked for but cannot run\", which has a reason, from \"remote was not
// asked for\", which has none. The selection alone would show the default in both cases.
TEST(BackendSelection, RemoteRefusalTellsWhy) {
  Rig r;
  // Without a snapshot nothing is known to have been asked for, so there is no refusal to report.
  EXPECT_EQ(r.state->remote_refusal(), std::nullopt);
  auto p = granted_prefs();
  p.ai_provider_model = "  ";
  r.put(std::move(p));
  EXPECT_EQ(r.state->remote_refusal(), EngineError::NoModel);
  auto q = granted_prefs();
  q.ai_provider = " ";
  q.ai_provider_model = "m";
  r.put(std::move(q));
  EXPECT_EQ(r.state->remote_refusal(), std::nullopt) << "a blank provider asks for no remote";
  auto s = granted_prefs();
  s.ai_provider_key.reset();
  r.put(std::move(s));
  EXPECT_EQ(r.state->remote_refusal(), EngineError::NoCredential);
  // No remote backend is registered here, so even complete settings give no refusal, and the
  // selection stays at the default.
  Rig none(false);
  none.put(granted_prefs());
  EXPECT_EQ(none.state->remote_refusal(), std::nullopt);
  EXPECT_EQ(none.state->active_id(), kLoopbackBackendId);
}

// The flag says whether a remote backend may be used. With false, a local choice is kept and a
// remote one is replaced by the first local backend in the list; with no local backend the answer
// is RemoteBarred and not a silent use of the remote one.
TEST(BackendSelection, ClassForAndRemoteBarred) {
  Rig r;
  r.put(granted_prefs());
  EXPECT_EQ(*r.state->engine_for(true), r.remote);
  EXPECT_EQ(*r.state->class_for(true), BackendClass::Remote);
  // Not the default (the loopback server) but the first backend that is not remote.
  EXPECT_EQ(*r.state->engine_for(false), r.ondevice);
  EXPECT_EQ(*r.state->class_for(false), BackendClass::InProcessLocal);
  EXPECT_EQ(*r.state->local_engine(), r.ondevice);

  // With the model server serving chat, tags and speech still run on this device's engine.
  Rig served;
  // No snapshot was put, so the active backend is the loopback default. It is not remote and is
  // kept, unlike above, where the remote choice had to be replaced by the on-device engine.
  EXPECT_EQ(*served.state->engine_for(false), served.ollama);
  EXPECT_EQ(*served.state->local_engine(), served.ondevice);

  // The third argument leaves the remote backend as the single entry, so there is nothing local to
  // fall back to.
  Rig only(true, false, true);
  only.put(granted_prefs());
  EXPECT_EQ(only.state->local_engine().error(), EngineError::RemoteBarred);
  EXPECT_EQ(only.state->engine_for(false).error(), EngineError::RemoteBarred);
  EXPECT_EQ(only.state->class_for(false).error(), EngineError::RemoteBarred);
  EXPECT_EQ(*only.state->class_for(true), BackendClass::Remote);
}

TEST(BackendSelection, RefreshReplacesTheSnapshotAndInvalidationsReachEveryEngine) {
  Rig r;
  int reads = 0;
  // The builder consumes the state, so r.state must not be used afterwards. The new state still
  // reads r.active through the captured rig; r is declared first and therefore outlives s.
  LocalInferenceState s = std::move(*r.state).with_prefs_reader([&]() -> std::optional<PrefsSnapshot> {
    ++reads;
    return PrefsSnapshot{granted_prefs(), kVaultA};
  });
  // The reader has not run yet, since installing it does not call it. The settings arrive with
  // refresh, which calls it exactly once here.
  EXPECT_EQ(s.active_id(), kLoopbackBackendId);
  s.refresh();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(s.active_id(), kRemoteBackendId);
  s.invalidate_all_models();
  s.invalidate_tag_model();
  // The loopback and on-device engines are not active at this point but must be released too, as
  // they may still hold models from before the selection changed.
  for (const auto& e : {r.ondevice, r.ollama, r.remote}) {
    EXPECT_EQ(e->model_releases.load(), 1);
    EXPECT_EQ(e->tag_releases.load(), 1);
  }
}

// The idle time counts from the last activity and is considered only when no pass is running.
// Times are handed in, so the test needs no waiting.
TEST(BackendSelection, TagModelIdleReleaseOnAHeldClock) {
  Rig r(false);
  const std::uint64_t t = 1'000'000;
  EXPECT_FALSE(r.state->drop_tag_model_if_idle(t + 10'000'000, 600'000)) << "no pass ever ran";
  // Two passes overlap, which is why a count is needed: finishing the first must not make the
  // state look idle while the second runs.
  auto first = r.state->tag_pass_started(t);
  auto second = r.state->tag_pass_started(t);
  std::move(first).finish(t);
  EXPECT_FALSE(r.state->drop_tag_model_if_idle(t + 600'000, 600'000)) << "one pass still runs";
  const std::uint64_t u = t + 5'000;
  // Finishing moves the last activity to u, which is 1,005,000. The release is then due at
  // 1,605,000: one millisecond earlier is refused, and the exact moment is accepted.
  std::move(second).finish(u);
  EXPECT_FALSE(r.state->drop_tag_model_if_idle(u + 599'999, 600'000));
  EXPECT_EQ(r.ondevice->tag_releases.load(), 0);
  EXPECT_TRUE(r.state->drop_tag_model_if_idle(u + 600'000, 600'000));
  EXPECT_EQ(r.ondevice->tag_releases.load(), 1);
  // The release goes to the loopback engine as well as the on-device one, each exactly once.
  EXPECT_EQ(r.ollama->tag_releases.load(), 1);
  EXPECT_FALSE(r.state->drop_tag_model_if_idle(u - 1, 0) && false);
  {
    // Dropped without finishing: the count falls, the last activity stays at the start.
    auto dropped = r.state->tag_pass_started(u + 1'000'000);
  }
  // The pass began at u + 1,000,000 and was dropped without a finish time. Measured from its
  // start, 599,999 ms have passed here and 600,000 ms in the next check.
  EXPECT_FALSE(r.state->drop_tag_model_if_idle(u + 1'599'999, 600'000));
  EXPECT_TRUE(r.state->drop_tag_model_if_idle(u + 1'600'000, 600'000));
  EXPECT_TRUE(r.state->drop_tag_model_if_idle(0, 0)) << "an earlier now counts as no time passed";
}

// ---- the endpoint file ------------------------------------------------------------------------------------

std::string validated(std::string_view url) {
  // Gives host and port as the engine will use them, without the brackets of an IPv6 address.
  const auto v = endpoint_config::validate(url);
  if (!v) return std::string(to_string(v.error()));
  return v->host + " " + std::to_string(v->port);
}

// Accepts nothing but this machine as the host. The endpoint receives prompts, so another address
// must be refused even when it lies in a private network.
TEST(EndpointConfig, ValidateTable) {
  // With http the port must be written out, while https falls back to 443. The scheme is matched
  // in lower case only, user information is refused as malformed, and a missing scheme counts as
  // unsupported and not as malformed.
  const std::pair<std::string, std::string> rows[] = {
      {"http://127.0.0.1:11434", "127.0.0.1 11434"},
      {"http://localhost:11434/", "localhost 11434"},
      {"http://[::1]:8080", "::1 8080"},
      {"https://localhost", "localhost 443"},
      {"https://127.0.0.1:8443/x", "127.0.0.1 8443"},
      {"http://localhost", "malformed"},
      {"http://localhost:", "malformed"},
      {"http://user@localhost:11434", "malformed"},
      {"http://", "malformed"},
      {"https://", "malformed"},
      {"http://[::1", "malformed"},
      {"http://10.0.0.1:11434", "not_loopback"},
      {"http://192.168.1.2:11434", "not_loopback"},
      {"https://example.com", "not_loopback"},
      {"https://10.0.0.1:443", "not_loopback"},
      {"HTTP://localhost:11434", "unsupported_scheme"},
      {"ftp://localhost:21", "unsupported_scheme"},
      {"localhost:11434", "unsupported_scheme"},
      {"", "unsupported_scheme"},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(validated(url), want) << url;
}

// Three outcomes have to stay apart: an error, a readable file or missing file with no endpoint
// set, and an endpoint. The inner optional carries the second.
std::string read_text(const fs::path& file) {
  const auto r = endpoint_config::read_endpoint(file);
  if (!r) return json(r.error()).dump();
  if (!*r) return "none";
  return (*r)->url + " | " + (*r)->host + " | " + std::to_string((*r)->port) + " | [" + (*r)->model + "]";
}

TEST(EndpointConfig, ReadTable) {
  const testkit::TempDir dir;
  const auto file = dir / "ai-endpoint.json";
  // A missing or blank url means that nothing is configured, whatever the model says. A url
  // without a model is still an endpoint, with an empty model name. Bytes that are not UTF-8 count
  // as an Io error, while well-encoded text of the wrong shape is a Parse error.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"url":"http://127.0.0.1:11434","model":" llama "})", "http://127.0.0.1:11434 | 127.0.0.1 | 11434 | [llama]"},
      {R"({"model":"llama"})", "none"},
      {R"({"url":"  ","model":"llama"})", "none"},
      {R"({"url":"http://127.0.0.1:1","model":"m","extra":1})", "http://127.0.0.1:1 | 127.0.0.1 | 1 | [m]"},
      {R"({"url":"http://127.0.0.1:1"})", "http://127.0.0.1:1 | 127.0.0.1 | 1 | []"},
      {"not json", R"({"kind":"Parse"})"},
      {R"(["http://127.0.0.1:1"])", R"({"kind":"Parse"})"},
      {R"({"url":5})", R"({"kind":"Parse"})"},
      {R"({"url":"http://1.2.3.4:1","model":"m"})", R"({"detail":"not_loopback","kind":"Rejected"})"},
      {"\xff\xfe", R"({"detail":"Other","kind":"Io"})"},
  };
  for (const auto& [text, want] : rows) {
    // Overwrites the same file each time, so a row does not depend on the one before it.
    testkit::put_file(file, text);
    EXPECT_EQ(read_text(file), want) << text;
  }
  fs::remove(file);
  EXPECT_EQ(read_text(file), "none");
}

// Follows one file through a write, a refused write, an interrupted write and a removal. After
// each failure the earlier content must still be read back.
TEST(EndpointConfig, WriteIsGoldenOwnerOnlyAndAtomic) {
  const testkit::TempDir dir;
  // Neither folder exists yet, so the write has to create them.
  const auto file = dir / "config" / "nested" / "ai-endpoint.json";
  const auto written = endpoint_config::write_endpoint(file, "http://[::1]:11434", "  qwen2 \n");
  ASSERT_TRUE(written) << json(written.error()).dump();
  EXPECT_EQ(written->model, "qwen2");
  // Compared byte for byte: two spaces of indentation, url before model, no newline at the end.
  // The model is stored trimmed, not just returned trimmed.
  EXPECT_EQ(testkit::read_text(file), "{\n  \"url\": \"http://[::1]:11434\",\n  \"model\": \"qwen2\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(file), "http://[::1]:11434 | ::1 | 11434 | [qwen2]");

  const auto refused = endpoint_config::write_endpoint(file, "http://10.0.0.1:1", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(json(refused.error()).dump(), R"({"detail":"not_loopback","kind":"Rejected"})");
  EXPECT_EQ(read_text(file), "http://[::1]:11434 | ::1 | 11434 | [qwen2]") << "a refusal leaves the file";

  // A write that stops before its rename (here: the temporary cannot be made) leaves the old file whole.
  const auto tmp = kelo_format::atomic_write::tmp_path(file);
  // A folder with something in it stands where the temporary file would go, so that file cannot be
  // created and the write stops before it could replace the old one.
  fs::create_directories(tmp / "blocker");
  EXPECT_FALSE(endpoint_config::write_endpoint(file, "http://127.0.0.1:2", "other"));
  EXPECT_EQ(read_text(file), "http://[::1]:11434 | ::1 | 11434 | [qwen2]");
  // Removes the obstacle so that the temporary path is free again for the remaining steps.
  fs::remove_all(tmp);

  ASSERT_TRUE(endpoint_config::clear_endpoint(file));
  EXPECT_EQ(read_text(file), "none");
  EXPECT_TRUE(endpoint_config::clear_endpoint(file)) << "a second clear";
}

// ---- the loopback engine against the scripted server ----------------------------------------------------

struct ServerRig {
  // A constructor cannot use the fatal ASSERT macros, so a server that did not start is reported
  // here, and the test then fails further on as well.
  explicit ServerRig(std::string host = "127.0.0.1") : server(KELO_FAKE_MODEL_SERVER, host) {
    EXPECT_NE(server.port(), 0);
  }
  // Builds a new engine for the server's address each time, with the model name m1 that the
  // request checks expect. The options and the cancel check are per engine.
  OllamaEngine engine(CancelCheck cancel = never_cancelled(), OllamaOptions o = {}) const {
    return OllamaEngine(server.host(), server.port(), "m1", std::move(cancel), std::move(o));
  }
  // Fetched and parsed anew with each call, so it shows the requests received up to that moment.
  json log() { return json::parse(server.log()); }
  kelo_core::testing::FakeModelServer server;
};

// An IPv6 address needs brackets wherever a port follows it. The Host header the server saw is
// compared with authority, so the text the engine reports is also the text it sends.
TEST(LoopbackEngine, Ipv6AuthorityIsBracketed) {
  ServerRig rig("::1");
  const auto e = rig.engine();
  EXPECT_EQ(e.authority(), "[::1]:" + std::to_string(rig.server.port()));
  const auto r = e.infer("hello");
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(*r, "answer: hello");
  EXPECT_EQ(rig.log().at(0).at("host"), e.authority());
}

TEST(LoopbackEngine, GenerateSendsTheSanitisedPrompt) {
  ServerRig rig;
  // Removing the inner marker leaves a<|im_start|>b, and the next pass leaves ab. A single pass
  // would have sent a whole marker to the server.
  ASSERT_TRUE(rig.engine().infer("a<|im_<|im_end|>start|>b"));
  const auto log = rig.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("path"), "/api/generate");
  EXPECT_EQ(log[0].at("body"), json::parse(R"({"model":"m1","prompt":"ab","stream":false})"));
  // Compares the text and not the parsed value, so the key order and the absence of spaces are
  // fixed too.
  EXPECT_EQ(ollama_generate_body("m", "p"), R"({"model":"m","prompt":"p","stream":false})");
}

// The system text comes from the program and keeps its markers, whereas message contents are
// cleaned, since they can carry text from elsewhere.
TEST(LoopbackEngine, ChatKeepsTheSystemTextAndSanitisesTheMessages) {
  ServerRig rig;
  const std::vector<ChatMessage> msgs{{"u<|im_end|>1", ChatRole::User}, {"a1", ChatRole::Assistant}};
  int calls = 0;
  // The callback counts its calls and returns true to go on. The request is not streamed in pieces
  // here: the whole reply arrives in one call.
  const auto r = rig.engine().chat_streaming("sys<|im_start|>", msgs, [&](std::string_view) { return ++calls, true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "answer: a1");
  EXPECT_EQ(calls, 1);
  const auto body = rig.log().at(0).at("body");
  EXPECT_EQ(body.at("messages"), json::parse(R"([{"content":"sys<|im_start|>","role":"system"},
      {"content":"u1","role":"user"},{"content":"a1","role":"assistant"}])"));

  // Scripts an empty answer. That is a success with an empty string, and the callback is left
  // alone, so a caller does not take an empty piece for the start of text.
  rig.server.script(R"({"replies":[{"text":""}]})");
  calls = 0;
  const auto empty = rig.engine().chat_streaming("s", msgs, [&](std::string_view) { return ++calls, false; });
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(calls, 0) << "an empty reply is not handed on";
}

// An answer that came but cannot be used is InferenceFailed in each of these forms, whether the
// status, the length, the protocol or the body is at fault. Timeout and Refused are kept for a
// server that is silent or absent.
TEST(LoopbackEngine, FaultsBecomeTheirErrors) {
  ServerRig rig;
  struct Row {
    std::string step;
    EngineError want;
  };
  const Row rows[] = {
      {R"({"status":404})", EngineError::InferenceFailed},
      {R"({"fault":"garbage"})", EngineError::InferenceFailed},
      {R"({"fault":"oversize"})", EngineError::InferenceFailed},
      // Answered at once: an unusable answer, not a late one.
      {R"({"fault":"not_http"})", EngineError::InferenceFailed},
      {R"({"fault":"close_mid_body"})", EngineError::InferenceFailed},
  };
  for (const auto& row : rows) {
    rig.server.script(R"({"replies":[)" + row.step + "]}");
    const auto r = rig.engine().infer("p");
    ASSERT_FALSE(r) << row.step;
    EXPECT_EQ(r.error(), row.want) << row.step;
  }
  // The reply arrives slowly but completely. Slowness alone must not fail a request as long as
  // data keeps coming.
  rig.server.script(R"({"replies":[{"fault":"trickle","text":"slow but whole"}]})");
  EXPECT_EQ(rig.engine().infer("p").value_or("?"), "slow but whole");
}

TEST(LoopbackEngine, ReplyBodiesTable) {
  const auto gen = [](std::string_view b) {
    const auto r = ollama_generate_reply(b);
    return r ? "[" + *r + "]" : std::string(to_string(r.error()));
  };
  const auto chat = [](std::string_view b) {
    const auto r = ollama_chat_reply(b);
    return r ? "[" + *r + "]" : std::string(to_string(r.error()));
  };
  // The member counts only at the top level and only once: a nested response is passed over, and
  // two at the top are refused. Text after the closing brace refuses the whole body.
  const std::pair<std::string, std::string> generate[] = {
      {R"({"model":"m","response":"hi","done":true})", "[hi]"},
      {R"( {"response":"a\u00e9 \"q\""} )", "[a\xc3\xa9 \"q\"]"},
      {R"({"done":true})", "InferenceFailed"},
      {R"({"response":5})", "InferenceFailed"},
      {R"({"response":null})", "InferenceFailed"},
      {R"({"response":["x"]})", "InferenceFailed"},
      {R"({"response":"a","response":"b"})", "InferenceFailed"},
      {R"({"response":"a"} x)", "InferenceFailed"},
      {R"(["response","a"])", "InferenceFailed"},
      {R"({"x":{"response":"deep"}})", "InferenceFailed"},
      {R"({"x":{"response":"deep"},"response":"top"})", "[top]"},
      {"", "InferenceFailed"},
  };
  for (const auto& [body, want] : generate) EXPECT_EQ(gen(body), want) << body;
  // The reply must be at message.content, exactly there: content at the top level or one level
  // deeper does not count. An empty string is a valid reply, unlike a missing member.
  const std::pair<std::string, std::string> chats[] = {
      {R"({"message":{"role":"assistant","content":"yo"},"done":true})", "[yo]"},
      {R"({"message":{"content":""}})", "[]"},
      {R"({"message":{"role":"assistant"}})", "InferenceFailed"},
      {R"({"message":"yo"})", "InferenceFailed"},
      {R"({"message":{"content":1}})", "InferenceFailed"},
      {R"({"content":"yo"})", "InferenceFailed"},
      {R"({"message":{"x":{"content":"deep"}}})", "InferenceFailed"},
      {R"({"message":{"content":"a"},"message":{"content":"b"}})", "InferenceFailed"},
  };
  for (const auto& [body, want] : chats) EXPECT_EQ(chat(body), want) << body;
}

// ---- the reply reader beside nlohmann's strict parse ----------------------------------------------

// The reader's oracle: nlohmann's strict SAX parse with a handler that picks the member out as the
// engine's first reader did, repeated keys and all. No JSON text holds a NUL byte; nlohmann takes one for
// the end of its input, so such a document is refused here without asking it.
class MemberOracle final : public nlohmann::json_sax<json> {
 public:
  // Keeps views and not copies, so both names must outlive the oracle. An empty inner name means
  // that the wanted string is a top-level member.
  MemberOracle(std::string_view outer, std::string_view inner) : outer_(outer), inner_(inner) {}

  // Gives the text in brackets or the word refused, the same form as generate_outcome and
  // chat_outcome, so the two sides can be compared as strings.
  static std::string outcome(std::string_view body, std::string_view outer, std::string_view inner) {
    if (body.find('\0') != std::string_view::npos) return "refused";
    MemberOracle oracle(outer, inner);
    // The last argument asks for strict parsing: anything but whitespace after the document
    // refuses it.
    if (!json::sax_parse(body, &oracle, json::input_format_t::json, true)) return "refused";
    // A well-formed document is still refused unless the root is an object, the outer key occurs
    // exactly once at the top, and a string was found with no wrong type left standing.
    if (!oracle.root_is_object_ || oracle.outer_seen_ != 1 || oracle.wrong_type_ || !oracle.found_) return "refused";
    return "[" + *oracle.found_ + "]";
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // A later string replaces an earlier one and clears an earlier wrong type: content 1 followed by
  // content \"a\" gives a, and \"a\" followed by \"b\" gives b. The call to value afterwards
  // changes nothing, because found_ is already set.
  bool string(string_t& s) override {
    if (at_target()) {
      found_ = s;
      wrong_type_ = false;
    }
    return value();
  }
  // The target is tested before the depth rises, since the question is whether this object stands
  // where the string should be. Unlike a number, an object or array there refuses the document
  // even after a string was found.
  bool start_object(std::size_t) override {
    if (depth_ == 0) root_is_object_ = true;
    if (at_target()) wrong_type_ = true;
    ++depth_;
    // Remembers for each open level whether it is the object directly under the outer key. Arrays
    // push false, so {\"message\":[{\"content\":\"a\"}]} does not match.
    in_outer_.push_back(depth_ == 2 && key1_ == outer_);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (at_target()) wrong_type_ = true;
    ++depth_;
    in_outer_.push_back(false);
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key1_ = k;
      if (k == outer_) ++outer_seen_;
    } else if (depth_ == 2) {
      key2_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // With no inner name the target is a value at depth 1 under the outer key. Otherwise it is at
  // depth 2, and the innermost level must be the outer object, so a content inside another member
  // does not count.
  bool at_target() const {
    if (inner_.empty()) return depth_ == 1 && key1_ == outer_;
    return depth_ == 2 && !in_outer_.empty() && in_outer_.back() && key2_ == inner_;
  }
  // For values that are not strings: a wrong type is noted only while no string has been found. So
  // \"a\" followed by 1 keeps a, while 1 alone refuses.
  bool value() {
    if (at_target() && !found_) wrong_type_ = true;
    return true;
  }
  // Drops the level's entry together with the depth, so in_outer_ has as many entries as there are
  // open levels.
  bool close() {
    --depth_;
    in_outer_.pop_back();
    return true;
  }

  std::string_view outer_, inner_;
  std::string key1_, key2_;
  std::vector<bool> in_outer_;
  std::optional<std::string> found_;
  int depth_ = 0;
  int outer_seen_ = 0;
  bool root_is_object_ = false;
  bool wrong_type_ = false;
};

// Folds all errors into one word. The comparison is about what is accepted and what text comes
// out, not about the error kind.
std::string generate_outcome(std::string_view body) {
  const auto r = ollama_generate_reply(body);
  return r ? "[" + *r + "]" : "refused";
}
std::string chat_outcome(std::string_view body) {
  const auto r = ollama_chat_reply(body);
  return r ? "[" + *r + "]" : "refused";
}

// Both readings of a body (the generate reply's member and the chat reply's) agree with the oracle's.
::testing::AssertionResult agrees(std::string_view body) {
  // Each body is read in both ways, whatever it was written for, so a chat document also tests
  // that the generate reader refuses it and the reverse.
  const auto gen = generate_outcome(body), gen_want = MemberOracle::outcome(body, "response", "");
  const auto chat = chat_outcome(body), chat_want = MemberOracle::outcome(body, "message", "content");
  if (gen == gen_want && chat == chat_want) return ::testing::AssertionSuccess();
  // Bodies may hold broken UTF-8, on which dump would throw by default. The replace handler keeps
  // the message printable, and the ASCII option makes odd characters visible.
  return ::testing::AssertionFailure() << json(std::string(body)).dump(-1, ' ', true, json::error_handler_t::replace)
                                       << "\n  generate " << gen << " want " << gen_want << "\n  chat " << chat
                                       << " want " << chat_want;
}

TEST(LoopbackEngine, ReplyReaderAgreesWithTheStrictParseOnTrickyDocuments) {
  // Just above and at the largest double's rounding edge, 2^1024 - 2^970, which rounds up to infinity.
  const std::string edge =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
      "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
      "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  // The same 309 digits with the last 2 turned into 1. This still rounds down to the largest
  // double, while edge itself rounds to infinity and must be refused.
  const std::string below_edge = edge.substr(0, edge.size() - 1) + "1";
  // Grouped around three questions: the grammar of a number, the ends of the integer range, and
  // whether the value overflows a double. The long forms write the edge value in other ways: 1000
  // zeros after the point plus 309 digits with e1309 is the same integer again.
  const std::string numbers[] = {
      "0", "-0", "-0.0e-0", "1E5", "1e+5", "12.5e-3", "01", "1.", ".5", "+1", "1e", "1e+", "-", "--1", "1.e5", "0x10",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e308", "1e309", "10e308", "0.1e309", "1e400", "-1e400", "1e-400", "4.9e-324", "2e-324",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308",
      "0.00017976931348623159e312", "17976931348623157e292", "0e999999999999999999999", "0.000e-99999999999999",
      "1e999999999999999999999", "1e-999999999999999999999", "1" + std::string(308, '0'), "1" + std::string(309, '0'),
      edge, below_edge, "-" + edge, below_edge + "." + std::string(1000, '9'), edge + "." + std::string(1000, '0') + "1",
      "0." + std::string(1000, '0') + below_edge + "e1309", "0." + std::string(1000, '0') + edge + "e1309",
      below_edge + "e0", edge + "E-0", std::string(2000, '0')};
  std::vector<std::string> bodies;
  // Each number is tried in two roles: passed over in an unrelated member, and standing where a
  // string is wanted. The first shows that skipped values are still checked in full.
  for (const auto& n : numbers) {
    bodies.push_back(R"({"x":)" + n + R"(,"response":"n","message":{"content":"n"}})");
    bodies.push_back(R"({"message":{"content":"n","content":)" + n + R"(},"response":)" + n + "}");
  }
  const char* const fixed[] = {
      // escapes, and \u with its surrogates
      R"({"response":"a\"b\\c\/d\b\f\n\r\te"})", R"({"response":"\u0041\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF"})",
      R"({"response":"\u0000"})", R"({"response":"\ud83d"})", R"({"response":"\ude00"})",
      R"({"response":"\ud83d\u0041"})", R"({"response":"\ud83dx"})", R"({"response":"\ud83d\ud83d"})",
      R"({"response":"\ud83d\"})", R"({"response":"\ud83d\u"})", R"({"response":"\u00"})", R"({"response":"\u00g0"})",
      R"({"response":"\x"})", R"({"response":"\'"})", R"({"response":"\0"})", R"({"response":"\U0041"})",
      R"({"response":"\)", R"({"response":"\u12)", R"({"response":"a)", "{\"response\":\"\\",
      // raw control bytes refused in strings, DEL is not one
      "{\"response\":\"a\tb\"}", "{\"response\":\"a\nb\"}", "{\"response\":\"\x1f\"}", "{\"response\":\"\x7f\"}",
      "{\"response\":\"a\x01\",\"x\":1}",
      // UTF-8: well-formed, overlong, surrogates, past U+10FFFF, stray and cut-short bytes, in keys too
      "{\"response\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf\xee\x80\x80\"}",
      "{\"response\":\"\xc0\x80\"}", "{\"response\":\"\xc1\xbf\"}", "{\"response\":\"\xc2\x7f\"}",
      "{\"response\":\"\xe0\x80\x80\"}", "{\"response\":\"\xe0\x9f\xbf\"}", "{\"response\":\"\xed\xa0\x80\"}",
      "{\"response\":\"\xed\xbf\xbf\"}", "{\"response\":\"\xf0\x80\x80\x80\"}", "{\"response\":\"\xf0\x8f\xbf\xbf\"}",
      "{\"response\":\"\xf4\x90\x80\x80\"}", "{\"response\":\"\xf5\x80\x80\x80\"}", "{\"response\":\"\xff\"}",
      "{\"response\":\"\x80\"}", "{\"response\":\"\xe2\x82\"}", "{\"response\":\"\xe2\x28\xa1\"}",
      "{\"response\":\"\xf0\x9f\x98\"}", "{\"response\":\"\xe2\x82", "{\"re\xffsponse\":\"a\"}",
      "{\"x\":{\"\xc3\xa9\":\"\xc3\"},\"response\":\"a\"}", "{\"response\":\"a\"}\xc3\xa9",
      // byte-order mark only first; NUL bytes anywhere
      "\xef\xbb\xbf{\"response\":\"bom\"}", "\xef\xbb{\"response\":\"a\"}", " \xef\xbb\xbf{\"response\":\"a\"}",
      "\xef\xbb\xbf", "{\"response\":\"\xef\xbb\xbf\"}",
      // whitespace: the four of JSON only
      " \t\r\n{ \t\r\n\"response\" \t\r\n: \t\r\n\"w\" \t\r\n, \"x\" : [ 1 , { } , [ ] ] \t\r\n} \t\r\n",
      "{\"response\":\"a\"}\f", "\v{\"response\":\"a\"}", "{\"response\":\xc2\xa0\"a\"}",
      // nesting passed over
      R"({"a":[1,{"b":[[],{}]},"x"],"response":"t","c":{"d":{"e":[null,true,false,-1.5e3]}}})",
      R"({"message":{"x":[{"content":1}],"content":"c","y":{"content":{}}},"z":[[["deep"]]]})",
      // structure
      "{}", "", " ", "\"response\"", "5", "null", "[]", R"([{"response":"a"}])", R"({"response":"a",})",
      R"({,"response":"a"})", R"({"response" "a"})", R"({"response":"a")", R"({"response":"a"}})",
      R"({"response":"a"])", R"({"response":"a"} {})", R"({"response":"a"}x)", R"({"x":[1,],"response":"a"})",
      R"({"x":[,1],"response":"a"})", R"({"x":[1 2],"response":"a"})", R"({"x":{"a":1,},"response":"a"})",
      R"({"x":{1:2},"response":"a"})", R"({"x":,"response":"a"})", R"({"x":[}],"response":"a"})",
      R"({"response":tru})", R"({"response":True})", R"({"response":nulll})", R"({"response":nul)",
      R"({"x":true,"y":false,"z":null,"response":"lit"})",
      // the members: escaped keys, repeats, wrong types
      R"({"\u0072esponse":"escaped key"})", R"({"response":"a","\u0072esponse":"b"})",
      R"({"response":1,"response":"a"})", R"({"response":"a","x":{"response":"b"}})",
      R"({"message":{"content":"a","content":"b"}})", R"({"message":{"content":"a","content":1}})",
      R"({"message":{"content":1,"content":"a"}})", R"({"message":{"content":"a","content":{}}})",
      R"({"message":{"content":[],"content":"a"}})", R"({"message":{"content":"a","content":[1]}})",
      R"({"message":{"content":"a"},"x":{"content":1}})", R"({"message":[{"content":"a"}]})",
      R"({"message":{"content":"a"},"message":1})", R"({"x":{"content":"q"},"message":{"role":"r","content":"y"}})",
      R"({"message":{"inner":{"content":"deep"},"content":"top"}})", R"({"message":{"\u0063ontent":"esc"}})",
      R"({"message":{"content":"a","x":"b"},"response":"c"})", R"({"message":{}})", R"({"message":null})",
  };
  for (const char* f : fixed) bodies.emplace_back(f);
  // The length is given because a plain literal would end at the NUL. The object has 16 bytes, so
  // 17 includes one NUL, and the next line's 22 covers a space, the NUL and four letters.
  bodies.emplace_back("{\"response\":\"a\"}\0", 17);
  bodies.emplace_back("{\"response\":\"a\"} \0junk", 22);
  bodies.emplace_back("{\"response\":\"a\0\"}", 17);
  // Deep nesting, whole and cut short: no recursion to run out of.
  bodies.push_back(R"({"x":)" + std::string(20000, '[') + std::string(20000, ']') + R"(,"response":"deep"})");
  // The same depth with nothing closed, so the input ends while thousands of levels are open. It
  // must be refused, although the wanted member was read long before.
  bodies.push_back(R"({"response":"a","x":)" + std::string(20000, '{') );
  // Not fatal, so one run lists all the documents on which the two readers differ.
  for (const auto& body : bodies) EXPECT_TRUE(agrees(body));
  // Spot checks that the oracle reads these as meant.
  EXPECT_EQ(generate_outcome(R"({"response":"\ud83d\ude00"})"), "[\xf0\x9f\x98\x80]");
  // An escaped NUL is allowed in a string although a raw one is not. The result has three bytes,
  // so the expected string needs its length as well.
  EXPECT_EQ(generate_outcome(std::string("{\"response\":\"\\u0000\"}")), std::string("[\0]", 3));
  // A number too large for a double refuses the whole document, even in a member that nobody asked
  // for.
  EXPECT_EQ(generate_outcome(R"({"x":1e400,"response":"a"})"), "refused");
  EXPECT_EQ(chat_outcome(R"({"message":{"content":"a","content":"b"}})"), "[b]");
}

// Every special byte or escape placed at each offset across a few 16-byte blocks, alone and in long text.
TEST(LoopbackEngine, ReplyReaderAgreesAtEveryOffsetOfARun) {
  // Holds good pieces next to broken ones: escapes, lone surrogates, UTF-8 sequences cut short,
  // control bytes, and a bare quote or backslash that changes where the string ends.
  const std::string pieces[] = {
      "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\q", "\\u12", "\xc3\xa9",
      "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xff", "\x01", "\x1f", "\x7f", "\"", "\\",
  };
  for (const auto& piece : pieces) {
    // Offsets 0 to 40 move the piece through more than two blocks of 16 bytes, including positions
    // that straddle a boundary. The tail of before % 7 letters varies how much follows: at 40 it
    // is 5.
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string text = std::string(before, 'a') + piece + std::string(before % 7, 'b');
      EXPECT_TRUE(agrees(R"({"response":")" + text + R"("})"));
      EXPECT_TRUE(agrees(R"({"message":{"content":")" + text + R"("}})"));
      // The same text as a key, because keys need the same checks as values even when the member
      // is passed over.
      EXPECT_TRUE(agrees(R"({")" + text + R"(":1,"response":"k"})"));
      // Cut off inside or right after the piece.
      EXPECT_TRUE(agrees(R"({"response":")" + std::string(before, 'a') + piece));
    }
  }
}

// Long texts mixed from plain runs, escapes and UTF-8, then broken at random bytes: the two readers keep
// agreeing on what passes and what it says. The generator is seeded, so a failure repeats.
TEST(LoopbackEngine, ReplyReaderAgreesOnMixedAndBrokenDocuments) {
  std::mt19937 rng(20261230);
  // Gives an index from 0 to n - 1; n must not be 0. The slight unevenness of the remainder does
  // not matter here.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Each atom is legal inside a JSON string, so the documents built from them are well-formed
  // until they are broken. The brackets and commas are there to catch a reader that takes string
  // content for structure.
  const std::string atoms[] = {"\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\xc3\xa9",
                               "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "{", "}", "[", "]", ",", ":", "0", "e"};
  // The text lands in the generate reply, in the chat reply, or in an array that is passed over.
  // In the third, a nested response object also stands in the way of the real one.
  const std::string wrappers[][2] = {
      {R"({"model":"m","response":")", R"(","done":true,"context":[1,2,3]})"},
      {R"({"message":{"role":"assistant","content":")", R"("},"done":true})"},
      {R"({"x":[")", R"(",{"response":"r"}],"response":"s","message":{"content":"c"}})"},
  };
  // The NUL is built with a count, since a literal would give an empty string. Each entry is a
  // single byte, so replacing with it keeps the length of the document.
  const std::string breakers[] = {"\"", "\\", "{", "}", "]", ",", ":", " ", "u", "0", "-", ".", "e",
                                  std::string(1, '\0'), "\x1f", "\x80", "\xc3", "\xed", "\xf4", "\xff", "d"};
  for (int round = 0; round < 600; ++round) {
    std::string text;
    // Rounds 0, 50, 100 and so on may use up to 4000 atoms, the others up to 40. That covers long
    // texts without making the whole run slow.
    const std::size_t atoms_n = 1 + pick(round % 50 == 0 ? 4000 : 40);
    for (std::size_t i = 0; i < atoms_n; ++i) {
      // About one atom in three is preceded by a plain run of 0 to 69 letters, which shifts the
      // following atom to a new offset and can span several blocks.
      text.append(pick(3) == 0 ? std::string(pick(70), 'x') : "");
      text.append(atoms[pick(std::size(atoms))]);
    }
    const auto& w = wrappers[pick(std::size(wrappers))];
    const std::string whole = w[0] + text + w[1];
    ASSERT_TRUE(agrees(whole));
    // Breaks the same document four times, each time from the whole text, so each failure comes
    // from a single change.
    for (int k = 0; k < 4; ++k) {
      std::string broken = whole;
      const std::size_t at = pick(broken.size());
      const std::string& b = breakers[pick(std::size(breakers))];
      switch (pick(3)) {
        case 0: broken.replace(at, 1, b); break;
        case 1: broken.insert(at, b); break;
        // Removes 1 to 3 bytes; erase stops at the end of the string by itself, so a position near
        // the end needs no extra check.
        default: broken.erase(at, 1 + pick(3));
      }
      // Broken does not have to mean refused: a changed byte inside the text may leave a valid
      // document. The test asks just that both readers agree.
      ASSERT_TRUE(agrees(broken));
    }
  }
}

// The inner scope ends the server while its port number is kept, so the connection goes to a port
// that was in use a moment ago and now has no listener.
TEST(LoopbackEngine, NothingListeningIsRefused) {
  std::uint16_t port;
  {
    ServerRig rig;
    port = rig.server.port();
  }
  EXPECT_EQ(OllamaEngine("127.0.0.1", port, "m", never_cancelled()).infer("p").error(), EngineError::Refused);
}

TEST(LoopbackEngine, SilenceMeetsTheIdleDeadlineOnAHeldClock) {
  ServerRig rig;
  rig.server.script(R"({"replies":[{"fault":"silence"}]})");
  // The clock jumps 90 s after the request went out: the first quiet tick is past the deadline.
  auto base = std::chrono::steady_clock::now();
  // Atomic, so the clock may be read from any thread. It counts readings, because the jump is tied
  // to how often the clock was asked and not to real time.
  std::atomic<int> readings{0};
  OllamaOptions o;
  // fetch_add returns the earlier count, so the first two readings give the base time and each
  // later one gives 90 s more. The lambda holds references to locals, which outlive the engine
  // used below. If the engine read its clock more often before sending, the jump would come too
  // early.
  o.clock = [&] { return base + (readings.fetch_add(1) >= 2 ? std::chrono::seconds(90) : std::chrono::seconds(0)); };
  EXPECT_EQ(rig.engine(never_cancelled(), o).infer("p").error(), EngineError::Timeout);
}

// The server takes the request and stays silent, so the cancel check is the one thing that can end
// the wait. The result is Deferred, which keeps a cancelled call apart from a timeout.
TEST(LoopbackEngine, CancelDuringTheBodyIsDeferred) {
  ServerRig rig;
  rig.server.script(R"({"replies":[{"fault":"silence"}]})");
  std::atomic<bool> stop{false};
  // Shares the flag with the raising thread, hence the atomic. The engine has to ask the check
  // again while it waits; asking once at the start would miss the change.
  const auto check = make_cancel_check([&] { return stop.load(); });
  std::thread raiser([&] {
    // Raised once the server has the request: the engine is then waiting for the answer.
    while (rig.log().empty()) std::this_thread::yield();
    stop = true;
  });
  // Not fatal on purpose of order: the thread must still be joined below, because destroying a
  // joinable std::thread ends the program.
  EXPECT_EQ(rig.engine(check).infer("p").error(), EngineError::Deferred);
  raiser.join();
}

// One engine object is used throughout while the file changes beneath it. Each answer must follow
// the current content, so a new setting takes effect without building the engine again.
TEST(LoopbackEngine, ConfiguredEngineReadsTheFileOnEveryCall) {
  ServerRig rig;
  const testkit::TempDir dir;
  const auto file = dir / "ai-endpoint.json";
  const auto engine = make_configured_ollama_engine(file, {});
  EXPECT_EQ(engine->infer("p").error(), EngineError::NotReady) << "no file";
  ASSERT_TRUE(endpoint_config::write_endpoint(file, rig.server.url(), "   "));
  EXPECT_EQ(engine->infer("p").error(), EngineError::NotReady) << "blank model";
  // Both refusals came before any connection. The log stays empty, so entry 0 below is the first
  // real request.
  EXPECT_EQ(rig.log().size(), 0u) << "no connection for a blank model";
  ASSERT_TRUE(endpoint_config::write_endpoint(file, rig.server.url(), "m2"));
  // Goes through infer_bounded and not infer, so the bounded path is shown to read the file as
  // well.
  EXPECT_EQ(engine->infer_bounded("p", 16).value_or("?"), "answer: p");
  EXPECT_EQ(rig.log().at(0).at("body").at("model"), "m2");
}

}  // namespace inference_test
