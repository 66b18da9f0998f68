// Clips and pairing requests through the whole application on the headless
// shell: a browser peer on clipper.sock, the events the page would get, the
// page's answers as commands, and the pairings kept in the vault's sealed
// preference record across lock and unlock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/plugins/clipper_pairing/dispatch.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "kelo_core/prefs.hpp"
#include "process_log.hpp"
#include "testkit/eventually.hpp"
#include "unlocked_app.hpp"

namespace clipper_dispatch_test {

namespace {

namespace fs = std::filesystem;
namespace cp = desktop::clipper_pairing;
namespace ingest = desktop::clipper::ingest;
using nlohmann::json;
using namespace std::chrono_literals;

// Challenges come out as 7; tokens from a counter, each different.
class ScriptedRng final : public kelo_core::rng::RandomSource {
 public:
  // The length of the span decides which answer is given. Four bytes come out as 7, 0, 0, 0, which
  // read as a little-endian integer give 7, shown in the tests as "000007". Any other length is
  // filled from the counter.
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    if (out.size() == 4) {
      const std::uint8_t seven[4] = {7, 0, 0, 0};
      std::copy(seven, seven + 4, out.begin());
      return {};
    }
    // The counter carries on from one call to the next, so a first 32-byte fill holds 1 to 32 and
    // the next 33 to 64. The cast keeps the low byte only: after 256 bytes, or eight such fills,
    // the sequence starts over.
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++);
    return {};
  }

 private:
  // Atomic because commands run on several threads at once in some tests. Two overlapping fills
  // may share out the values between them, but no value is handed out twice before the wrap.
  std::atomic<unsigned> next_{1};
};

// The token key is present even when there is no token, as an empty string. The pairing requests
// are sent that way, since the extension has no token yet.
std::string request(std::string_view kind, std::string_view ext, std::string_view token = "") {
  return json{{"version", 1}, {"kind", kind}, {"extension_id", ext}, {"token", token}}.dump();
}
std::string clip_request(std::string_view ext, std::string_view token, std::string_view body) {
  return json{{"version", 1}, {"kind", "create-clip"}, {"extension_id", ext}, {"token", token}, {"markdown_body", body}}
      .dump();
}

// The application with its registries waiting `wait` for the page.
struct ClipperApp {
  // The hook replaces the setup of one plugin so that the test's own pairing state and two
  // registries with the short wait are managed before the plugin's real setup runs. The tests can
  // then look into the same state the application uses, with known challenges.
  explicit ClipperApp(std::chrono::milliseconds wait = 2s)
      : pairing(std::make_shared<cp::PairingState>(std::make_shared<ScriptedRng>())),
        app(unlocked_app::UnlockedApp::Options{.wrap = [this, wait](desktop::Plugin& p) {
          if (p.name != "clipper-pairing") return;
          // The old setup is copied into `inner` before the assignment replaces it. Calling
          // `p.setup` from inside the lambda instead would make it call itself without end.
          p.setup = [inner = p.setup, pairing = pairing, wait](desktop::App& a) {
            a.states().manage(pairing);
            a.states().manage(std::make_shared<cp::ClipDispatchRegistry>(wait));
            a.states().manage(std::make_shared<cp::PairingDispatchRegistry>(wait));
            return inner(a);
          };
        }}) {}

  fs::path socket() const { return *app.dirs.data / "clipper.sock"; }

  struct Step {
    std::string send;
    bool silent = false;  // no reply may come
  };
  // One peer connection running `steps` on its own thread; its replies.
  std::future<std::vector<std::string>> converse(std::vector<Step> steps) {
    // Shared by every ClipperApp in the process, so each conversation has its own directory and
    // two running at once do not overwrite each other's steps or replies.
    static std::atomic<int> n{0};
    const fs::path dir = app.tmp / ("peer-" + std::to_string(n++));
    fs::create_directories(dir);
    json todo = json::array();
    for (const auto& s : steps) todo.push_back({{"send", s.send}, {"silent", s.silent}});
    // Passed in a file, the JSON and its quotes never meet the shell. Only paths go on the command
    // line, and they stand in single quotes, so none of them may contain one.
    testkit::put_file(dir / "steps.json", todo.dump());
    const std::string command = "python3 '" KELO_TEST_DATA_DIR "/clipper_peer.py' '" + socket().string() +
                                "' steps '" + (dir / "steps.json").string() + "' '" + (dir / "replies.txt").string() +
                                "'";
    // Command and directory are captured by value because `converse` returns while the thread is
    // still running. The future comes from std::async, so dropping it unread still waits for the
    // peer to finish.
    return std::async(std::launch::async, [command, dir] {
      std::vector<std::string> lines;
      // A peer that exits with an error gives an empty list, not a failure here. Callers notice it
      // by checking the number or the content of the replies.
      if (std::system(command.c_str()) != 0) return lines;
      std::istringstream in(testkit::read_text(dir / "replies.txt"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    });
  }

  // The payload of the `nth` (from 0) emission of `event`, in its order.
  nlohmann::ordered_json event(std::string_view name, std::size_t nth = 0) {
    // Stays null when the event never comes: the expectation below records the failure but does
    // not stop the test. The ordered type keeps the keys as they were sent, which lets a caller
    // compare the dumped text.
    nlohmann::ordered_json out;
    EXPECT_TRUE(testkit::eventually([&] {
      // Starts at zero on every poll because the whole event list is walked again. With `nth` 1
      // the first match only raises the count to 1, and the second match is the one parsed.
      std::size_t seen = 0;
      for (const auto& e : app.shell.events())
        if (e.event == name && seen++ == nth) {
          out = nlohmann::ordered_json::parse(e.payload_json);
          return true;
        }
      return false;
    })) << name << " #" << nth;
    return out;
  }
  // Counts what has been emitted so far without waiting. Use `event` first where an emission is
  // still expected.
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : app.shell.events()) n += e.event == name;
    return n;
  }

  // A live token for `ext`, issued as an accept issues it.
  std::string pair_directly(std::string_view ext) {
    // Goes straight to the pairing state, past the dispatch and the commands: no page event has to
    // be answered and no "pair-" id is used up. A failed accept gives an empty token.
    EXPECT_TRUE(pairing->begin_pairing_with_request(std::string(ext), std::nullopt));
    auto issued = pairing->accept_pending();
    return issued ? std::string(issued->value.view()) : "";
  }

  desktop::IpcAnswer call(std::string command, const json& args = json::object()) {
    return app.call("clipper-pairing", std::move(command), args);
  }

  // What the vault's record stores, read back through the preference store.
  std::vector<protocol::paired_extension::PairedExtension> stored() {
    // Reads the stored record and not `pairing`, so a test can hold the two against each other. A
    // failed read is recorded as a test failure and gives an empty list.
    const auto host = app.app->states().get<desktop::DesktopHost>();
    auto read = kelo_core::plugins::prefs::commands::prefs_read(*host, app.state(), app.io);
    EXPECT_TRUE(read.has_value());
    if (!read) return {};
    return std::move(read->paired_extensions);
  }

  // Must stay declared before `app`. Members are initialised in declaration order, and the hook
  // handed to `app` copies this pointer, so the other order would copy it before it was set.
  std::shared_ptr<cp::PairingState> pairing;
  unlocked_app::UnlockedApp app;
};

TEST(ClipDispatch, ThePayloadCarriesTheClipInOrderWithEmptyValuesForWhatItLacks) {
  desktop::clipper::envelope::HandoffEnvelope full;
  full.markdown_body = "# Héllo";
  full.capture_kind = desktop::clipper::envelope::CaptureKind::FullArticle;
  full.source_url = "https://example.org/a";
  full.clip_date = "2026-12-19";
  // The second image has no bytes. It must stay in its place as `[]` and not be dropped, or the
  // images after it would shift.
  full.image_bytes = {{0, 255}, {}};
  // This and the token, tags and folder below are set although the wanted text has none of them:
  // the exact comparison shows that the page is not given the extension's token.
  full.extension_id = "ext@kelo";
  full.token = kelo::SecretString("secret-token");
  full.tags = {"web"};
  full.destination_folder = "Inbox";
  desktop::clipper::envelope::HandoffEnvelope bare;
  bare.markdown_body = "x";
  const struct {
    const desktop::clipper::envelope::HandoffEnvelope& envelope;
    std::string want;
  } cases[] = {
      {full,
       R"({"requestId":"clip-4","markdownBody":"# Héllo","captureKind":"full-article","sourceUrl":"https://example.org/a","clipDate":"2026-12-19","imageBytes":[[0,255],[]]})"},
      {bare, R"({"requestId":"clip-4","markdownBody":"x","captureKind":"","sourceUrl":"","clipDate":"","imageBytes":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cp::clip_dispatch_payload("clip-4", c.envelope), c.want);
}

// The page's answer, as the extension hears it.
TEST(ClipDispatch, ThePagesVerdictReachesTheExtension) {
  // The last case waits this long in full, so it is kept short, yet it must leave the other cases
  // time to see the event and answer it.
  ClipperApp t(700ms);
  t.app.create_and_unlock();
  const std::string token = t.pair_directly("ext@kelo");
  // Outcome words are matched exactly: "Accepted" with a capital and the empty string both end as
  // clip_assembly_failed. Only "locked" has an error reason of its own, and no answer at all
  // becomes clip_dispatch_timeout.
  const struct {
    std::optional<std::string> outcome;  // none: the page never answers
    std::string want;
  } cases[] = {
      {"accepted", "<accepted>"},
      {"Accepted", R"({"status":"error","reason":"clip_assembly_failed"})"},
      {"", R"({"status":"error","reason":"clip_assembly_failed"})"},
      {"locked", R"({"status":"error","reason":"vault_not_unlocked"})"},
      {std::nullopt, R"({"status":"error","reason":"clip_dispatch_timeout"})"},
  };
  // Also the number in the id. Each clip takes one id and the cases run one after another, so the
  // third case, with the empty outcome, is "clip-2".
  std::size_t nth = 0;
  for (const auto& c : cases) {
    auto replies = t.converse({{clip_request("ext@kelo", token, "hello")}});
    const auto payload = t.event("clipper://dispatch", nth);
    EXPECT_EQ(payload["requestId"], "clip-" + std::to_string(nth));
    EXPECT_EQ(payload["markdownBody"], "hello");
    if (c.outcome) {
      EXPECT_TRUE(t.call("clip_dispatch_complete", {{"requestId", payload["requestId"]}, {"outcome", *c.outcome}}).ok);
    }
    // Blocks until the peer has its reply and exits. In the case without an outcome, that is when
    // the 700 ms wait has run out.
    const auto got = replies.get();
    ASSERT_EQ(got.size(), 1u);
    if (c.want == "<accepted>")
      EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\{"status":"accepted","confirm":"[0-9a-f]{16}"\})"))) << got[0];
    else
      EXPECT_EQ(got[0], c.want) << c.outcome.value_or("<none>");
    ++nth;
  }
  // Late and repeated answers change nothing and answer null.
  process_log::ProcessLog log;
  // Three ways of having nothing pending: clip-4 timed out, clip-0 was answered before, and
  // clip-99 was never issued. Each logs one no_pending line, hence the count of 3 below.
  for (const std::string id : {"clip-4", "clip-0", "clip-99"}) {
    const auto late = t.call("clip_dispatch_complete", {{"requestId", id}, {"outcome", "accepted"}});
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.json, "null");
  }
  EXPECT_TRUE(testkit::eventually([&] { return log.count(R"(outcome="no_pending")") == 3; }));
  EXPECT_EQ(t.call("clip_dispatch_complete", {{"requestId", "clip-0"}}).ok, false) << "outcome is required";
}

TEST(ClipDispatch, ClipsAtOnceEachGetTheirOwnAnswer) {
  ClipperApp t;
  desktop::clipper::envelope::HandoffEnvelope envelope;
  envelope.markdown_body = "b";
  // Two dispatch objects over one application share its registry, so the ids clip-0 and clip-1
  // come from the same sequence.
  cp::ClipDispatch first(*t.app.app), second(*t.app.app);
  auto a = std::async(std::launch::async, [&] { return first.assemble(envelope); });
  auto b = std::async(std::launch::async, [&] { return second.assemble(envelope); });
  // The second emission means both clips are out and waiting. Answering earlier could hit an id
  // that is not pending yet, and that clip would then run into its timeout.
  t.event("clipper://dispatch", 1);
  cp::clip_dispatch_complete(*t.app.app, "clip-1", "locked");
  cp::clip_dispatch_complete(*t.app.app, "clip-0", "accepted");
  const auto ra = a.get(), rb = b.get();
  // Which thread took which id is the scheduler's; the two answers are one each.
  const bool a_first = ra.has_value();
  EXPECT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ((a_first ? rb : ra).error(), "vault_not_unlocked");

  // When the event cannot be delivered, `assemble` reports that at once in place of waiting for an
  // answer nobody can give. The attempt still used up clip-2, and the answer to that id below must
  // find no entry left behind.
  t.app.shell.set_delivery_failing(true);
  process_log::ProcessLog log;
  const auto failed = first.assemble(envelope);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "clip_dispatch_emit_failed");
  cp::clip_dispatch_complete(*t.app.app, "clip-2", "accepted");
  EXPECT_TRUE(testkit::eventually([&] { return log.count(R"(outcome="no_pending")") == 1; })) << "the failed emit's entry is gone";
}

TEST(PairingDispatch, WhileLockedTheWindowComesForwardOnceAndNoRequestOpens) {
  ClipperApp t;
  t.app.create();
  // Calls made while the application was being created would spoil the count, so counting starts
  // from here.
  t.app.shell.clear_window_calls();
  cp::PairingDispatch dispatch(*t.app.app);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(std::holds_alternative<ingest::pair_begin::Locked>(dispatch.begin_pair("ext@kelo")));
  std::size_t raises = 0;
  for (const auto& call : t.app.shell.window_calls()) raises += call == "present main" || call == "show main";
  EXPECT_EQ(raises, 1u);
  // A locked request leaves nothing behind: no event for the page and no pending request that
  // could be accepted after the unlock.
  EXPECT_EQ(t.count("pairing://dispatch"), 0u);
  EXPECT_FALSE(t.pairing->pending());

  t.app.unlock();
  t.app.shell.clear_window_calls();
  // The same dispatch object that raised the window while locked is used again. The ten locked
  // requests must not stop this one from bringing the window forward.
  const auto begun = dispatch.begin_pair("ext@kelo");
  ASSERT_TRUE(std::holds_alternative<ingest::pair_begin::Challenge>(begun));
  EXPECT_EQ(std::get<ingest::pair_begin::Challenge>(begun).code, "000007");
  EXPECT_EQ(t.event("pairing://dispatch").dump(), R"({"requestId":"pair-0","extensionId":"ext@kelo","challenge":"000007"})")
      << "the locked requests used no id";
  EXPECT_EQ(t.app.shell.window_calls(), std::vector<std::string>{"present main"});
  // The command names its keys in snake case and the event in camel case, but both describe the
  // same request under the same id, so a page that missed the event can still ask for it.
  EXPECT_EQ(t.call("pairing_pending").json, R"({"extension_id":"ext@kelo","challenge":"000007","request_id":"pair-0"})");
}

TEST(PairingDispatch, TheDecisionReachesTheAwaitingExtension) {
  ClipperApp t(600ms);
  t.app.create_and_unlock();
  cp::PairingDispatch dispatch(*t.app.app);
  // Turns the three possible results into one string for comparison. The angle brackets keep
  // "rejected" and "paired" apart from the plain failure reasons.
  const auto await_reason = [&](std::string_view ext) {
    auto got = dispatch.await_pair(ext);
    if (auto* f = std::get_if<ingest::pair_await::Failed>(&got)) return f->reason;
    if (std::holds_alternative<ingest::pair_await::Rejected>(got)) return std::string("<rejected>");
    return "<paired " + std::string(std::get<ingest::pair_await::Paired>(got).token.view()) + ">";
  };
  // An accept counts only with a token that is not empty; a missing or empty one fails the
  // pairing. A reject ignores any token, and an unknown word such as "refused" fails like a bad
  // accept.
  const struct {
    std::string outcome;
    std::optional<std::string> token;
    std::string want;
  } cases[] = {
      {"accepted", std::string("tok"), "<paired tok>"},
      {"accepted", std::string(""), "pairing_failed"},
      {"accepted", std::nullopt, "pairing_failed"},
      {"rejected", std::string("ignored"), "<rejected>"},
      {"refused", std::nullopt, "pairing_failed"},
  };
  // Follows the ids: each begin takes one, so the five cases use pair-0 to pair-4, and the begins
  // after the loop get pair-5, pair-6 and pair-7.
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::holds_alternative<ingest::pair_begin::Challenge>(dispatch.begin_pair("ext@a")));
    // Decided before the extension asks: received at once.
    json args = {{"requestId", "pair-" + std::to_string(n++)}, {"outcome", c.outcome}};
    if (c.token) args["token"] = *c.token;
    EXPECT_TRUE(t.call("pairing_dispatch_complete", args).ok);
    EXPECT_EQ(await_reason("ext@a"), c.want) << c.outcome;
    EXPECT_EQ(await_reason("ext@a"), "pairing_no_pending") << "a second await";
  }

  // A newer begin of the same extension supersedes the stashed one.
  process_log::ProcessLog log;
  ASSERT_TRUE(std::holds_alternative<ingest::pair_begin::Challenge>(dispatch.begin_pair("ext@a")));  // pair-5
  ASSERT_TRUE(std::holds_alternative<ingest::pair_begin::Challenge>(dispatch.begin_pair("ext@a")));  // pair-6
  EXPECT_TRUE(t.call("pairing_dispatch_complete", {{"requestId", "pair-5"}, {"outcome", "rejected"}}).ok);
  EXPECT_TRUE(testkit::eventually([&] { return log.count(R"(outcome="no_pending")") == 1; }));
  // The await may start before or after the decision below. Both orders give the same result,
  // because a decision made early is kept for the await that comes later.
  auto waiting = std::async(std::launch::async, [&] { return await_reason("ext@a"); });
  EXPECT_TRUE(t.call("pairing_dispatch_complete", {{"requestId", "pair-6"}, {"outcome", "rejected"}}).ok);
  EXPECT_EQ(waiting.get(), "<rejected>");

  // Nobody decides: the wait ends and the pending request is cleared.
  ASSERT_TRUE(std::holds_alternative<ingest::pair_begin::Challenge>(dispatch.begin_pair("ext@a")));
  ASSERT_TRUE(t.pairing->pending());
  EXPECT_EQ(await_reason("ext@a"), "pairing_timeout");
  EXPECT_FALSE(t.pairing->pending());
  // The wait has ended, so this decision comes too late for pair-7. It makes the second no_pending
  // line since the log was opened, after the one for pair-5.
  EXPECT_TRUE(t.call("pairing_dispatch_complete", {{"requestId", "pair-7"}, {"outcome", "rejected"}}).ok);
  EXPECT_TRUE(testkit::eventually([&] { return log.count(R"(outcome="no_pending")") == 2; }));
}

TEST(PairingCommands, AcceptAndRejectActOnlyOnTheRequestTheUserWasShown) {
  ClipperApp t;
  t.app.create_and_unlock();
  cp::PairingDispatch dispatch(*t.app.app);
  (void)dispatch.begin_pair("ext@a");  // pair-0
  (void)dispatch.begin_pair("ext@b");  // pair-1 replaces it
  // Neither command may fall back to the current request when the id is old or absent. Otherwise a
  // user looking at ext@a's dialog could accept ext@b. The accept of pair-1 further down also
  // shows that these attempts left it pending.
  for (const std::string command : {"pairing_accept", "pairing_reject"}) {
    const auto stale = t.call(command, {{"requestId", "pair-0"}});
    EXPECT_EQ(unlocked_app::kind(stale), "NoPendingPairing") << command;
    EXPECT_EQ(stale.json, R"({"kind":"NoPendingPairing"})");
    EXPECT_FALSE(t.call(command).ok) << command << " without a request id";
  }
  EXPECT_TRUE(t.pairing->registry_snapshot().records.empty()) << "no token issued";
  const auto accepted = t.call("pairing_accept", {{"requestId", "pair-1"}});
  ASSERT_TRUE(accepted.ok) << accepted.json;
  // The command answers with a JSON string. Its 64 lower-case hex digits stand for 32 bytes.
  const std::string token = json::parse(accepted.json).get<std::string>();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(t.pairing->validate("ext@b", token), cp::TokenCheck::Valid);
  // An accept uses the request up, so a second click gets an error and issues no second token.
  EXPECT_EQ(unlocked_app::kind(t.call("pairing_accept", {{"requestId", "pair-1"}})), "NoPendingPairing");
  EXPECT_EQ(t.call("pairing_pending").json, "null");

  (void)dispatch.begin_pair("ext@c");  // pair-2
  EXPECT_TRUE(t.call("pairing_reject", {{"requestId", "pair-2"}}).ok);
  EXPECT_EQ(unlocked_app::kind(t.call("pairing_reject", {{"requestId", "pair-2"}})), "NoPendingPairing");
  EXPECT_EQ(unlocked_app::kind(t.call("pairing_accept", {{"requestId", "pair-2"}})), "NoPendingPairing");
}

// A browser peer pairs through the dialog's commands, then the pairing
// follows the vault through lock and unlock; a revocation never comes back.
TEST(PairingPersistence, PairingsFollowTheVaultAndRevocationsStay) {
  ClipperApp t;
  t.app.create_and_unlock();
  // Both requests go over one connection, and the await stays open while the test plays the user's
  // part below.
  auto replies = t.converse({{request("pair-begin", "ext@kelo")}, {request("pair-await", "ext@kelo")}});
  const auto shown = t.event("pairing://dispatch");
  const auto accepted = t.call("pairing_accept", {{"requestId", shown["requestId"]}});
  ASSERT_TRUE(accepted.ok) << accepted.json;
  const std::string token = json::parse(accepted.json).get<std::string>();
  // Accepting issues and stores the token; this second command is what hands it to the waiting
  // extension. Without it the peer's await would end in a timeout.
  EXPECT_TRUE(t.call("pairing_dispatch_complete",
                     {{"requestId", shown["requestId"]}, {"outcome", "accepted"}, {"token", token}})
                  .ok);
  EXPECT_EQ(replies.get(), (std::vector<std::string>{R"({"status":"challenge","code":"000007"})",
                                                     R"({"status":"paired","token":")" + token + R"("})"}));
  auto stored = t.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].extension_id, "ext@kelo");
  EXPECT_EQ(stored[0].token_value.view(), token);
  EXPECT_FALSE(stored[0].revoked);
  ASSERT_TRUE(stored[0].paired_at);

  const std::string status = request("is-unlocked-status", "ext@kelo", token);
  const auto listed = [&] { return json::parse(t.call("pairing_list_paired").json); };
  t.app.lock();
  // With the registry emptied while the vault is locked, whatever is listed after the unlock can
  // only have come from the vault's record.
  t.pairing->replace_registry({});  // as another vault's unlock would leave it
  t.app.unlock();
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0]["extension_id"], "ext@kelo");
  const auto answered = t.converse({{status}}).get();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find("accepted"), std::string::npos) << answered[0];

  // A revocation whose write fails still never comes back live.
  const fs::path prefs = t.app.root() / "vault.prefs";
  // Kept to put back later. This copy still holds the pairing as live, so the unlock after the
  // failed write reads a record that contradicts the revocation, and the revocation in memory must
  // win.
  const std::string sealed = testkit::read_text(prefs);
  testkit::put_file(prefs, "not a sealed record");
  EXPECT_EQ(unlocked_app::kind(t.call("pairing_revoke", {{"extensionId", "ext@kelo"}})), "PersistFailed");
  testkit::put_file(prefs, sealed);
  t.app.lock();
  t.app.unlock();
  EXPECT_EQ(listed().size(), 0u);
  EXPECT_EQ(t.pairing->validate("ext@kelo", token), cp::TokenCheck::Revoked);
  EXPECT_TRUE(t.converse({{status}, {request("pair-await", "x")}}).get() ==
              (std::vector<std::string>{R"({"status":"error","reason":"refused"})",
                                        R"({"status":"error","reason":"pairing_no_pending"})"}))
      << "the status request of a revoked pairing is refused";

  // The next successful write stores it revoked.
  EXPECT_TRUE(t.call("pairing_revoke", {{"extensionId", "never-paired"}}).ok);
  stored = t.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].revoked);
  t.app.lock();
  t.app.unlock();
  EXPECT_EQ(listed().size(), 0u);
}

TEST(PairingPersistence, AnAcceptThatCannotBeStoredIsUndone) {
  ClipperApp t;
  t.app.create_and_unlock();
  cp::PairingDispatch dispatch(*t.app.app);
  (void)dispatch.begin_pair("ext@kelo");
  // The pending request outlives the lock, but the vault can no longer be written, so the accept
  // below gets as far as storing and fails there.
  t.app.lock();
  const std::string pending = t.call("pairing_pending").json;
  EXPECT_EQ(unlocked_app::kind(t.call("pairing_accept", {{"requestId", "pair-0"}})), "PersistFailed");
  // Undoing puts the same request back, with id and challenge unchanged, and leaves no record in
  // the registry. The user can therefore unlock and accept it again.
  EXPECT_EQ(t.call("pairing_pending").json, pending);
  EXPECT_EQ(t.call("pairing_list_paired").json, "[]");
  EXPECT_TRUE(t.pairing->registry_snapshot().records.empty());
  t.app.unlock();
  EXPECT_TRUE(t.call("pairing_accept", {{"requestId", "pair-0"}}).ok) << "the same request, accepted again";
  EXPECT_EQ(t.stored().size(), 1u);
}

TEST(PairingPersistence, OverlappingChangesStoreTheFinalRegistry) {
  ClipperApp t;
  t.app.create_and_unlock();
  for (int round = 0; round < 4; ++round) {
    const std::string a = "ext@a" + std::to_string(round), b = "ext@b" + std::to_string(round);
    cp::PairingDispatch dispatch(*t.app.app);
    (void)dispatch.begin_pair(a);
    ASSERT_TRUE(t.call("pairing_accept", {{"requestId", t.pairing->pending()->request_id.value()}}).ok);
    (void)dispatch.begin_pair(b);
    const std::string id = t.pairing->pending()->request_id.value();
    std::vector<std::future<desktop::IpcAnswer>> calls;
    // Three changes race: a new pairing, the revocation of this round's first one, and a
    // revocation of ext@a0. In round 0 the last two name the same extension and later ext@a0 is
    // already revoked, so revoking twice must succeed too.
    calls.push_back(std::async(std::launch::async, [&] { return t.call("pairing_accept", {{"requestId", id}}); }));
    calls.push_back(std::async(std::launch::async, [&] { return t.call("pairing_revoke", {{"extensionId", a}}); }));
    calls.push_back(std::async(std::launch::async, [&] { return t.call("pairing_revoke", {{"extensionId", "ext@a0"}}); }));
    for (auto& c : calls) EXPECT_TRUE(c.get().ok);
    // Taken once all three calls are done. If a call had stored an older snapshot last, the record
    // would miss a pairing or a revocation that the memory has.
    const auto want = desktop::clipper::token::to_stored(t.pairing->registry_snapshot());
    auto got = t.stored();
    // Compares id, token and revocation only. The lists are sorted afterwards because the order of
    // the entries is not part of what is checked.
    const auto key = [](const auto& e) { return std::tuple(e.extension_id, std::string(e.token_value.view()), e.revoked); };
    std::vector<decltype(key(want[0]))> w, g;
    for (const auto& e : want) w.push_back(key(e));
    for (const auto& e : got) g.push_back(key(e));
    std::sort(w.begin(), w.end());
    std::sort(g.begin(), g.end());
    EXPECT_EQ(g, w) << "round " << round;
  }
}

}  // namespace

}  // namespace clipper_dispatch_test
