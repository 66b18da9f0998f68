// One sync cycle: the preparation's exits over the vault's files, the token
// claim and the origin rule against the fake server, the status derived
// from the stored facts and the cell, and sync_now over a scripted
// orchestrator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "plugins/sync/commands/status.hpp"
#include "plugins/sync/commands/sync_commands.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/crypto/subkey.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlock_fixtures.hpp"

namespace sync_cycle_test {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace cy = sync::cycle;
namespace st = sync::status;
using cy::CycleErrorKind;
using cy::CycleOutcome;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using nlohmann::json;

// Serves both as the vault's id and as its folder name: kRoot is built from it and unlock() parses
// it, so files and unlocked slot belong to the same vault.
constexpr std::string_view kVaultId = "0190f5a0-0000-7000-8000-00000000c1c1";
// The fixture vault's account, read when first asked (the fixture is built
// from other statics, so never during static initialisation).
const std::string& account_hex() {
  static const std::string hex = kelo::hex::encode_lower(unlock_fixtures::vault().account_hash.bytes);
  return hex;
}
// 32 hex digits, that is 16 bytes. The preparation table cuts one digit off to get an invalid id
// of 31.
const std::string kDevice = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
// Lowercase hex, because enrol() decodes it to bytes and the plan hands it back encoded in lower
// case; only then does the round trip give the same text.
constexpr std::string_view kToken = "abcdef0123456789";
const fs::path kRoot = fs::path("/d/vaults") / std::string(kVaultId);

// A scripted orchestrator: what it answers, and what it was given.
class FakeOrchestrator final : public cy::Orchestrator {
 public:
  // By default a cycle succeeds and changes nothing. A test swaps in a summary, an error or a
  // throw.
  std::function<kelo::Result<cy::SyncSummary, cy::SyncCycleError>()> answer = [] { return cy::SyncSummary{}; };
  // Replaces `answer` when set: given the cycle's stop.
  std::function<kelo::Result<cy::SyncSummary, cy::SyncCycleError>(std::stop_token)> answer_with_stop;
  // One entry per call, so an empty list proves that the cycle ended before it reached the
  // orchestrator.
  std::vector<cy::UploadGate> gates;
  std::vector<std::string> tokens;
  kelo::Result<cy::SyncSummary, cy::SyncCycleError> run_orchestrator(cy::CyclePlan plan, const kelo_core::HostCtx&,
                                                                     const kelo_format::VaultIo&, std::uint8_t,
                                                                     cy::UploadGate gate,
                                                                     std::stop_token stop) override {
    // Recorded before the answer is computed, so a call that throws or blocks is on record too.
    gates.push_back(gate);
    // Copied into a string because the plan is a by-value parameter and gone when the call
    // returns; a kept view would dangle.
    tokens.emplace_back(plan.token_hex.view());
    return answer_with_stop ? answer_with_stop(stop) : answer();
  }
};

// A head context of a fixed record.
class FixedHeadContext final : public cy::HeadContextSource {
 public:
  // Gives the same authority whatever vault or keys it is asked about, so a test chooses directly
  // whether the device can sign.
  explicit FixedHeadContext(cy::HeadAuthority a) : a_(a) {}
  cy::HeadAuthority signed_head_ctx(const kelo_core::HostCtx&, const kelo_format::VaultIo&, const fs::path&,
                                    const kelo_core::VaultRuntimeState&, const kelo_core::SharedSingletonKey&,
                                    bool) const override {
    return a_;
  }

 private:
  cy::HeadAuthority a_;
};

// Starts as a machine with a vault directory and nothing more: no endpoint, no enrolment, nothing
// unlocked. configure(), enrol() and unlock() each supply one of these, and the tables leave one
// out or spoil it to reach the exit they are after.
struct Rig {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  kelo_format::testing::FakeVaultIo io;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  std::shared_ptr<kelo_core::CoreStates> core = [] {
    auto c = std::make_shared<kelo_core::CoreStates>();
    c->live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
    return c;
  }();
  // Members are initialised in the order they are declared, so everything env refers to, and core
  // with its live sessions, must stand above this line.
  kelo_core::CommandEnv env{rt, state, host, io, hooks, core.get()};
  FakeOrchestrator orchestrator;

  Rig() { io.add_dir(kRoot); }
  // Dereferences live_sessions, which is why the initialiser of core has to fill it in.
  cy::CycleEnv cycle_env() { return {rt, host, io, state, hooks, *core->live_sessions}; }

  void configure(std::string url = "https://sync.example") {
    auto path = sync::config::config_path_from_host(host, io);
    // ASSERT_TRUE returns from this helper only. A failure here is recorded, but the test that
    // called it runs on.
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(io, *path, {url, std::nullopt, std::nullopt}));
  }
  std::string origin(std::string url = "https://sync.example") {
    return *sync::http_transport::endpoint_origin(url);
  }
  // Without an explicit origin the token belongs to the default endpoint. A test that configures
  // another URL has to pass the matching origin, or the token counts as another server's and the
  // cycle is not ready.
  void enrol(std::optional<std::string> device = kDevice, std::optional<std::string> token_origin = std::nullopt,
             bool with_token = true) {
    sync::state::SyncState s;
    s.account_hash_hex = account_hex();
    s.device_id_hex = std::move(device);
    s.token_origin = token_origin ? token_origin : origin();
    // The two stamps differ, so an expected last success cannot be met by the upload time, nor the
    // other way round.
    s.last_success_at_ms = 1'700'000'000'000;
    s.last_upload_at_ms = 1'690'000'000'000;
    ASSERT_TRUE(sync::state::write_record(io, kRoot, s));
    if (with_token) {
      ASSERT_TRUE(sync::token_store::FileTokenStore::store(io, kRoot, *kelo::hex::decode_ci_vec(kToken)));
    }
  }
  // A caller may swap vault.meta for a group vault's, another account's or a damaged one, while
  // the keys placed in the slot still come from the fixture vault.
  void unlock(bool owner = true, const std::vector<std::uint8_t>& meta = unlock_fixtures::vault().ntv5) {
    io.add_file(kRoot / "vault.meta", meta);
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(unlock_fixtures::vault().items_key);
    v.binding_id = unlock_fixtures::vault().binding_id;
    // Exactly one of the two keys is set. With the root key the rig is an owner, who can claim a
    // missing token; with the group key alone it is a member, whose cycle is then not ready.
    if (owner) v.root_key.emplace(unlock_fixtures::vault().root_key);
    else v.group_key.emplace(unlock_fixtures::vault().group_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(*kelo_core::VaultId::parse(kVaultId), std::move(v),
                                                  state.lock_ticket()));
  }
  // Everything a cycle needs.
  void ready() {
    configure();
    enrol();
    unlock();
  }
  // The deps hold plain pointers, so a head context or publication passed in must outlive the
  // cycle that uses them.
  cy::CycleDeps deps(const cy::HeadContextSource* head = nullptr, std::stop_token stop = {},
                     const cy::PublicationSteps* publication = nullptr) {
    return {&orchestrator, head, stop, publication};
  }
  // Stops after the preparation, without running the orchestrator. The result holds either the
  // plan or the outcome that ended the cycle early.
  cy::Prepared prepare(const cy::HeadContextSource* head = nullptr, bool push = true,
                       const cy::PublicationSteps* publication = nullptr) {
    return cy::prepare_cycle(cycle_env(), deps(head, {}, publication), cy::UploadGate::Open, push);
  }
  // Searches every recorded call, of whatever operation. Since enrol() writes this very file, a
  // test must clear the calls after setting up, or the answer is true for the wrong reason.
  bool read_state_file() const {
    for (const auto& c : io.calls())
      if (c.path == kRoot / "sync-state.json") return true;
    return false;
  }
};

// Nothing means that the preparation produced a plan.
std::optional<CycleOutcome::Kind> early_kind(const cy::Prepared& p) {
  if (const auto* o = std::get_if<CycleOutcome>(&p)) return o->kind;
  return std::nullopt;
}
// An outcome other than Failed yields nothing, so a row can expect no error for NotReady and
// NotConfigured as well as for a plan.
std::optional<CycleErrorKind> early_error(const cy::Prepared& p) {
  const auto* o = std::get_if<CycleOutcome>(&p);
  if (o == nullptr || o->kind != CycleOutcome::Kind::Failed) return std::nullopt;
  return o->error;
}

bool logged(const kelo_core::testing::LogCapture& logs, std::string_view text) {
  for (const auto& l : *logs.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// ---- preparation --------------------------------------------------------------

TEST(SyncCyclePrepare, EachMissingInputEndsTheCycleItsOwnWay) {
  using K = CycleOutcome::Kind;
  // The rows separate three ways to stop. A missing endpoint is NotConfigured; something still
  // absent, such as the unlock, the device id or a usable token, is NotReady; and data that is
  // there but unreadable, malformed or foreign is Failed with LocalFailure.
  struct Row {
    const char* name;
    std::function<void(Rig&)> set_up;
    std::optional<K> kind;  // none: a plan
    std::optional<CycleErrorKind> error;
    std::string log;
  };
  auto garbage = std::vector<std::uint8_t>(200, 0x5A);
  // A well-formed vault.meta of a different account: it gets past parsing and is refused by the
  // comparison with the enrolled account. `garbage` already fails to parse.
  auto foreign = unlock_fixtures::Vault(protocol::types::AccountNumberHash{unlock_fixtures::filled<16>(0x41)}).ntv5;
  const Row rows[] = {
      {"everything in place: a plan", [](Rig& r) { r.ready(); }, std::nullopt, std::nullopt, ""},
      {"no endpoint: not configured", [](Rig& r) { r.enrol(); r.unlock(); }, K::NotConfigured, std::nullopt, ""},
      {"no vault unlocked: not ready", [](Rig& r) { r.configure(); r.enrol(); }, K::NotReady, std::nullopt, ""},
      {"an unreadable sync state: refused and logged",
       [](Rig& r) {
         // The failure is armed after ready(), once the record exists. A record that cannot be
         // read must not pass for one that is absent, so the result is Failed and not NotReady.
         r.ready();
         r.io.fail_on(Op::ReadCandidates, kRoot / "sync-state.json", IoFailureKind::PermissionDenied);
       },
       K::Failed, CycleErrorKind::LocalFailure, "sync-state.json unreadable; cycle refused"},
      {"no device id: not ready", [](Rig& r) { r.configure(); r.enrol(std::nullopt); r.unlock(); }, K::NotReady,
       std::nullopt, ""},
      {"a device id of 31 digits: refused", [](Rig& r) { r.configure(); r.enrol(kDevice.substr(1)); r.unlock(); },
       K::Failed, CycleErrorKind::LocalFailure, ""},
      {"another account's vault.meta: refused",
       [&](Rig& r) { r.configure(); r.enrol(); r.unlock(true, foreign); }, K::Failed, CycleErrorKind::LocalFailure,
       "the enrolled account is not this vault's; cycle refused"},
      {"no copy of vault.meta parses: refused",
       [&](Rig& r) { r.configure(); r.enrol(); r.unlock(true, garbage); }, K::Failed, CycleErrorKind::LocalFailure,
       "no parsable vault.meta beside the enrolled state"},
      {"a damaged first copy: the second is used",
       [&](Rig& r) {
         // The read offers its copies in order. The first does not parse and the second is taken,
         // so one damaged copy does not stop the sync; in the row above, no copy parses and the
         // cycle is refused.
         r.ready();
         r.io.set_candidates(kRoot / "vault.meta", {garbage, unlock_fixtures::vault().ntv5});
       },
       std::nullopt, std::nullopt, ""},
      {"a member without a token: not ready, nothing claimed",
       [](Rig& r) { r.configure(); r.enrol(kDevice, std::nullopt, false); r.unlock(false); }, K::NotReady,
       std::nullopt, ""},
      {"a token of another server: not ready",
       [&](Rig& r) { r.configure(); r.enrol(kDevice, r.origin("https://other.example")); r.unlock(); }, K::NotReady,
       std::nullopt, ""},
      {"a group vault without a head context: refused",
       [](Rig& r) { r.configure(); r.enrol(); r.unlock(true, unlock_fixtures::vault().ntv6); }, K::Failed,
       CycleErrorKind::LocalFailure, "this device has no head context at all"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created before the rig, so it captures whatever the preparation logs.
    kelo_core::testing::LogCapture logs;
    Rig rig;
    row.set_up(rig);
    // Drops the accesses made while setting up, among them enrol()'s own write of sync-state.json,
    // which read_state_file() would otherwise find.
    rig.io.clear_calls();
    const auto p = rig.prepare();
    EXPECT_EQ(early_kind(p), row.kind);
    EXPECT_EQ(early_error(p), row.error);
    // A row without a log text makes no claim about what is logged.
    if (!row.log.empty()) {
      EXPECT_TRUE(logged(logs, row.log));
    }
    // The endpoint is checked first: with none configured, the cycle ends before it looks at the
    // vault's sync state.
    if (row.kind == K::NotConfigured) {
      EXPECT_FALSE(rig.read_state_file());
    }
  }
}

TEST(SyncCyclePrepare, ThePlanCarriesTheVaultTokenAndKeys) {
  Rig rig;
  rig.ready();
  auto p = rig.prepare();
  // Points into `p`, so the prepared value has to be kept in a variable for as long as the plan is
  // looked at.
  auto* plan = std::get_if<cy::CyclePlan>(&p);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->endpoint_url, "https://sync.example");
  EXPECT_EQ(plan->vault_root, kRoot);
  EXPECT_EQ(plan->notes_dir, kRoot / "notes");
  EXPECT_EQ(plan->token_hex.view(), kToken);
  EXPECT_EQ(kelo::hex::encode_lower(plan->account_id), account_hex());
  EXPECT_EQ(kelo::hex::encode_lower(plan->device_id), kDevice);
  EXPECT_EQ(plan->generation, 1);
  EXPECT_TRUE(plan->owner_key_held);
  EXPECT_EQ(plan->upload_gate, cy::UploadGate::Open);
  // This vault was enrolled through its account and has no namespace. A person-born vault gets one
  // when it is published, as tested below.
  EXPECT_FALSE(plan->namespace_hex);
  EXPECT_FALSE(plan->blocked_detail);
  EXPECT_EQ(plan->key_id, unlock_fixtures::vault().binding_id);

  // A group vault whose device cannot sign runs pull-only.
  Rig group;
  group.configure();
  group.enrol();
  group.unlock(true, unlock_fixtures::vault().ntv6);
  const FixedHeadContext bound({cy::SignedHeadFacts{true, false, false}, cy::DeviceResolution::Bound,
                                cy::AuthorityCause::None, false});
  auto q = group.prepare(&bound);
  auto* pull_only = std::get_if<cy::CyclePlan>(&q);
  ASSERT_NE(pull_only, nullptr);
  // The preparation was asked for an open gate, but this head context cannot sign. The gate is
  // narrowed to PullOnly and the reason travels in blocked_detail, whereas a group vault with no
  // head context at all is refused.
  EXPECT_EQ(pull_only->upload_gate, cy::UploadGate::PullOnly);
  EXPECT_EQ(pull_only->blocked_detail, "identity_locked");
}

// Publication runs only before a cycle that pushes; its failure is logged
// and the cycle goes on.
TEST(SyncCyclePrepare, PublicationRunsOnlyBeforeAPushAndNeverEndsTheCycle) {
  // publish_if_due fails on every call, so a single test shows both that it was reached and that
  // its failure does not end the cycle. The counters are mutable because the overrides are const.
  struct CountingPublication final : cy::PublicationSteps {
    mutable int published = 0;
    mutable int repaired = 0;
    Published publish_if_due(const cy::CycleEnv&, const fs::path&, const sync::state::SyncState&) const override {
      ++published;
      return kelo::err(std::string("server refused"));
    }
    Published repair_if_unbound(const cy::CycleEnv&, const fs::path&, const sync::state::SyncState&) const override {
      ++repaired;
      return std::optional<std::string>{};
    }
  };
  kelo_core::testing::LogCapture logs;
  Rig rig;
  rig.ready();
  CountingPublication steps;
  // With push false a plan comes out and the publication is not even asked, so its count stays 0.
  auto periodic = rig.prepare(nullptr, false, &steps);
  EXPECT_NE(std::get_if<cy::CyclePlan>(&periodic), nullptr);
  EXPECT_EQ(steps.published, 0);
  auto p = rig.prepare(nullptr, true, &steps);
  EXPECT_NE(std::get_if<cy::CyclePlan>(&p), nullptr);
  EXPECT_EQ(steps.published, 1);
  // The failed publication is not followed by a repair in the same preparation.
  EXPECT_EQ(steps.repaired, 0);
  EXPECT_TRUE(logged(logs, "an unpublished person-born vault could not be published"));
}

// A person-born vault is published before its first pushing cycle, and only
// then; the next pushing cycle checks the server's listing instead.
TEST(SyncCyclePrepare, APersonBornVaultIsPublishedBeforeItsFirstPush) {
  testkit::FakeSyncServer server;
  const std::string person = "cc00000000000000000000000000000c";
  const std::string person_token(64, 'e');
  // The server has to know this person, device and token beforehand; the same three values go into
  // person-auth.json below.
  ASSERT_TRUE(
      server.command("create_person", json{{"person", person}, {"device", kDevice}, {"token", person_token}}.dump()).ok);
  Rig rig;
  rig.configure(server.endpoint());
  const json auth = {{"person_id_hex", person},        {"device_id_hex", kDevice},
                     {"registered", true},             {"token_hex", person_token},
                     {"token_origin", rig.origin(server.endpoint())}};
  const std::string text = auth.dump();
  // Lies under /c and not in the vault's directory. enrol() is not called in this test, so these
  // are the only credentials the cycle has.
  rig.io.add_file("/c/person-auth.json", std::vector<std::uint8_t>(text.begin(), text.end()));
  rig.unlock(true, unlock_fixtures::vault().ntv7);
  const std::string meta_path = "/vault.meta?account=" + account_hex();
  // Reads the whole log anew at each call and keeps the entries that have a method. The list grows
  // over the test, so the later counts cover all preparations so far.
  auto sent = [&] {
    std::vector<std::string> out;
    const auto r = server.command("log", "{}");
    const json log = r.ok ? json::parse(r.json) : json::object();
    if (log.contains("entries"))
      for (const auto& e : log["entries"])
        if (e.contains("method")) out.push_back(std::string(e["method"]) + " " + std::string(e["path"]));
    return out;
  };

  (void)rig.prepare(nullptr, false);
  // A cycle that does not push leaves the vault unpublished and sends no request at all.
  EXPECT_TRUE(sent().empty());
  (void)rig.prepare();
  // The server is asked for the vault's metadata first, and it is uploaded after that.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + meta_path, "PUT " + meta_path}));
  // Publishing records the account as the vault's namespace and announces the change of enrolment
  // once.
  EXPECT_EQ(sync::state::read_sync_state(rig.io, kRoot)->namespace_hex, account_hex());
  EXPECT_EQ(rig.host.events_named("sync://enrollment-changed").size(), 1u);

  (void)rig.prepare();
  const auto after = sent();
  // Still a single PUT over all three preparations: the second pushing cycle asks for the listing
  // instead of uploading again.
  EXPECT_EQ(std::count(after.begin(), after.end(), "PUT " + meta_path), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "GET /b2b/vaults"), 1);
}

// ---- the fake server: claim and origin ---------------------------------------------

TEST(SyncCycleToken, AnOwnerWithoutATokenClaimsOneAndStoresItWithItsOrigin) {
  testkit::FakeSyncServer server;
  // The claim can succeed because both sides have the same secret: the server is given the subkey
  // derived from the fixture's root key, and a rig unlocked as owner holds that root key too.
  const auto secret = protocol::subkey::derive_subkey_versioned(
      unlock_fixtures::vault().root_key, protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::ServerAuthSecret);
  ASSERT_TRUE(server
                  .command("provision", json{{"account", account_hex()},
                                             {"device", kDevice},
                                             {"secret_hex", kelo::hex::encode_lower(secret.span())}}
                                            .dump())
                  .ok);
  Rig rig;
  rig.configure(server.endpoint());
  // What an enrolment waiting for approval leaves: the identity, no token.
  rig.enrol(kDevice, rig.origin(server.endpoint()), false);
  rig.unlock();
  auto p = rig.prepare();
  auto* plan = std::get_if<cy::CyclePlan>(&p);
  ASSERT_NE(plan, nullptr);
  const auto stored = sync::token_store::FileTokenStore::read(rig.io, kRoot);
  // Two levels are checked: that the read succeeded and that a token is there. Hence the double
  // dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(plan->token_hex.view(), kelo::hex::encode_lower(**stored));
  // On disk the token is its hex text followed by a newline; the plan carries it without the
  // newline.
  EXPECT_EQ(*rig.io.file_text(kRoot / "sync-token"), std::string(plan->token_hex.view()) + "\n");
  const auto s = sync::state::read_sync_state(rig.io, kRoot);
  // The origin is stored along with the claimed token. It is what later decides whether the token
  // may go to the configured endpoint.
  EXPECT_EQ(s->token_origin, rig.origin(server.endpoint()));
  // The claim updates the record without losing the device id that the enrolment left there.
  EXPECT_EQ(s->device_id_hex, kDevice);
  EXPECT_EQ(server.take_violations(), "[]");
}

TEST(SyncCycleToken, ATokenOfAnotherServerIsNeverSent) {
  testkit::FakeSyncServer issuer;
  testkit::FakeSyncServer other;
  // A token that is valid at its issuer, so its being withheld below is due to the origin alone.
  const std::string token = issuer.provision(account_hex(), kDevice);
  Rig rig;
  // The endpoint moved to another server after the token was issued.
  rig.configure(other.endpoint());
  // Told to store no token, because enrol() would write kToken; the issuer's real one is stored on
  // the next line.
  rig.enrol(kDevice, rig.origin(issuer.endpoint()), false);
  ASSERT_TRUE(sync::token_store::FileTokenStore::store(rig.io, kRoot, *kelo::hex::decode_ci_vec(token)));
  rig.unlock();
  // The marker limits the log to requests made from here on, that is to those of the preparation.
  ASSERT_TRUE(other.command("mark", R"({"name":"start"})").ok);
  const auto p = rig.prepare();
  EXPECT_EQ(early_kind(p), CycleOutcome::Kind::NotReady);
  const auto log = json::parse(other.command("log", R"({"since":"start"})").json);
  // The rig is unlocked as owner and could derive a claim secret, yet no request goes out at all:
  // no new token is claimed from the other server either.
  EXPECT_EQ(log["entries"], json::array());
  // The status says so too, without a request either.
  EXPECT_EQ(st::to_json_text(st::not_ready_reason(rig.host, rig.io, rig.state)), R"({"state":"not_enrolled"})");
  EXPECT_EQ(*st::read_status(rig.host, rig.io, rig.state, std::nullopt), st::SyncRuntimeStatus::of(st::StatusState::NotEnrolled));
}

// ---- status -----------------------------------------------------------------------

TEST(SyncStatus, TheStoredFactsAndTheCellGiveTheStatus) {
  using L = st::LiveStatus;
  // The rows fix an order of precedence. A missing endpoint wins over conflicts and a failed cell;
  // a missing enrolment or token wins over a syncing cell; syncing wins over conflicts. An error
  // or block shown by the cell takes its time from the stored stamps.
  struct Row {
    const char* name;
    std::function<void(Rig&)> set_up;
    std::optional<L> cell;
    std::string want;
  };
  // Writes the person's own credentials, with the token's origin set to the default endpoint so
  // that the origin rule does not reject them.
  const auto person = [](Rig& r, std::string_view token) {
    r.io.add_file("/c/person-auth.json", json{{"person_id_hex", std::string(32, 'a')},
                                              {"device_id_hex", kDevice},
                                              {"registered", true},
                                              {"token_hex", token},
                                              {"token_origin", r.origin()}}
                                             .dump());
  };
  // Names end in the digit '0' + i, so n may be at most 10. The stray.meta beside them must not
  // count: three conflicts are reported as 3, not 4.
  const auto conflicts = [](Rig& r, int n) {
    for (int i = 0; i < n; ++i) r.io.add_file(kRoot / "conflicts" / (std::string(31, 'c') + char('0' + i) + ".kln"), "x");
    r.io.add_file(kRoot / "conflicts" / "stray.meta", "x");
  };
  const Row rows[] = {
      {"no endpoint: disabled whatever else", [&](Rig& r) { r.enrol(); r.unlock(); conflicts(r, 2); },
       L{L::Kind::Error, "auth_failed"}, R"({"state":"disabled"})"},
      {"no vault root: not enrolled", [](Rig& r) { r.configure(); r.host.set_app_data_dir(std::nullopt); },
       std::nullopt, R"({"state":"not_enrolled"})"},
      {"a token without a device id: not enrolled",
       [](Rig& r) {
         r.configure();
         r.unlock();
         r.enrol(std::nullopt);
       },
       std::nullopt, R"({"state":"not_enrolled"})"},
      {"a device id, no token: pending, also while syncing",
       [](Rig& r) { r.configure(); r.unlock(); r.enrol(kDevice, std::nullopt, false); }, L{L::Kind::Syncing, ""},
       R"({"state":"pending"})"},
      // The person's device id, adopted into an own vault never enrolled,
      // asks no approval of anyone.
      {"a device id without an account in an own vault: not enrolled",
       [](Rig& r) {
         r.configure();
         r.unlock();
         sync::state::SyncState s;
         s.device_id_hex = kDevice;
         ASSERT_TRUE(sync::state::write_record(r.io, kRoot, s));
       },
       std::nullopt, R"({"state":"not_enrolled"})"},
      {"idle", [](Rig& r) { r.ready(); }, std::nullopt, R"({"state":"idle"})"},
      {"a person token in a namespaced vault: idle",
       [&](Rig& r) {
         // Takes away the vault's own token and device id and adds a namespace, so idle can come
         // only from the person's credentials.
         r.ready();
         (void)r.io.remove_file(kRoot / "sync-token");
         auto s = *sync::state::read_sync_state(r.io, kRoot);
         s.namespace_hex = account_hex();
         s.device_id_hex.reset();
         ASSERT_TRUE(sync::state::write_record(r.io, kRoot, s));
         person(r, "00ff");
       },
       std::nullopt, R"({"state":"idle"})"},
      {"the same person token without a namespace is not consulted",
       [&](Rig& r) {
         // The person file is the same as in the row before, and again the vault has no token or
         // device id of its own. The missing namespace is what changes the answer.
         r.configure();
         r.unlock();
         r.enrol(std::nullopt, std::nullopt, false);
         person(r, "00ff");
       },
       std::nullopt, R"({"state":"not_enrolled"})"},
      {"idle, the cell failed: error with the last success, the hourly stamp",
       [](Rig& r) { r.ready(); }, L{L::Kind::Error, "auth_failed"},
       R"({"state":"error","detail":"auth_failed","last_success_at":1700000000000,"last_success_exact":false})"},
      {"a shared code carries its cause", [](Rig& r) { r.ready(); }, L{L::Kind::Error, "sync_failed", "server_older"},
       R"({"state":"error","detail":"sync_failed","cause":"server_older","last_success_at":1700000000000,)"
       R"("last_success_exact":false})"},
      {"error without a last success leaves the time out",
       [](Rig& r) {
         r.ready();
         auto s = *sync::state::read_sync_state(r.io, kRoot);
         // With no stamp both last_success_at and last_success_exact are left out of the answer,
         // not written as null or false.
         s.last_success_at_ms.reset();
         ASSERT_TRUE(sync::state::write_record(r.io, kRoot, s));
       },
       L{L::Kind::Error, "sync_failed", "offline"}, R"({"state":"error","detail":"sync_failed","cause":"offline"})"},
      {"blocked: uploads blocked with the last upload", [](Rig& r) { r.ready(); }, L{L::Kind::Blocked, "identity_locked"},
       R"({"state":"uploads_blocked","detail":"identity_locked","last_upload_at":1690000000000})"},
      {"three conflicts", [&](Rig& r) { r.ready(); conflicts(r, 3); }, std::nullopt,
       R"({"state":"conflicts","count":3})"},
      {"conflicts hidden while syncing", [&](Rig& r) { r.ready(); conflicts(r, 3); }, L{L::Kind::Syncing, ""},
       R"({"state":"syncing"})"},
      // Last: the record stays for the rest of this process.
      {"a cycle this run recorded after the stamp: its own minute",
       [](Rig& r) {
         r.ready();
         // The record is 2'000'000 ms, about 33 minutes, later than the stamp in the file. The
         // later time is shown and marked as exact.
         sync::state::record_cycle_success(kRoot, 1'700'002'000'000);
       },
       L{L::Kind::Error, "sync_failed", "offline"},
       R"({"state":"error","detail":"sync_failed","cause":"offline","last_success_at":1700002000000,)"
       R"("last_success_exact":true})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    row.set_up(rig);
    st::SyncRuntimeStatusCell cell;
    // A row without a cell state leaves the new cell as it was constructed, which stands for no
    // cycle under way and none failed.
    if (row.cell) {
      if (row.cell->kind == L::Kind::Syncing) cell.set_syncing();
      if (row.cell->kind == L::Kind::Error) cell.set_error(row.cell->text, row.cell->cause);
      if (row.cell->kind == L::Kind::Blocked) cell.set_blocked(row.cell->text);
    }
    const auto answer = st::sync_status(rig.env, &cell);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, row.want);
  }
  // Only the configuration fails the command.
  Rig none;
  // A missing configuration directory fails the command, while a missing data directory, in the
  // row without a vault root, is answered as not_enrolled.
  none.host.set_app_config_dir(std::nullopt);
  const auto failed = st::sync_status(none.env, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().dump(), R"({"detail":"Other","kind":"Io"})");
}

TEST(SyncStatus, AReportedStatusIsLoggedOncePerStateAndDetail) {
  kelo_core::testing::LogCapture logs;
  // Counts over all lines captured so far, so the expected numbers are running totals.
  const auto count = [&] {
    return std::count_if(logs.lines->begin(), logs.lines->end(), [](const std::string& l) {
      return l.find("the status this app reports to its own UI changed") != std::string::npos;
    });
  };
  using S = st::SyncRuntimeStatus;
  // conflicts(2) followed by conflicts(5) stays at one line, since the count is not compared; the
  // error's time, 1 and then 9, is ignored likewise. A new detail adds a line, and so does the
  // first absent status, but not its repetition.
  const struct {
    std::optional<S> status;
    long logged;
  } steps[] = {{S::conflicts(2), 1}, {S::conflicts(5), 1}, {S::error("auth_failed", 1), 2}, {S::error("auth_failed", 9), 2},
               {S::error("sync_failed", 1), 3}, {std::nullopt, 4}, {std::nullopt, 4}};
  for (const auto& step : steps) {
    // The last status is remembered between calls, although no object here holds it. The steps
    // therefore depend on running in this order.
    st::note_reported_status(step.status);
    EXPECT_EQ(count(), step.logged);
  }
}

// ---- sync_now ---------------------------------------------------------------------

TEST(SyncNow, EachOutcomeBecomesAnAnswerACellAndEvents) {
  using Ev = kelo_core::testing::FakeHost::Event;
  using P = kelo_core::EventPayload;
  using L = st::LiveStatus;
  // Comes last in the events of each row, also where the cycle did not run.
  const Ev status{"sync://status-changed", P::empty()};
  cy::SyncSummary two;
  two.pulled = 2;
  two.written_note_ids = {"n-1", "n-2"};
  // Same two notes, but one more was quarantined. The changed event then carries the number 2 in
  // place of the two ids.
  cy::SyncSummary counted = two;
  counted.quarantined = 1;
  // No note was pulled, yet members' names changed, so the changed event is still raised, with the
  // number 0.
  cy::SyncSummary named;
  named.member_names_changed = true;
  struct Row {
    const char* name;
    std::function<void(Rig&)> set_up;
    // May throw: one row does, and the exception must end as a local failure of the cycle instead
    // of escaping from sync_now_with.
    std::function<kelo::Result<cy::SyncSummary, cy::SyncCycleError>()> answer;
    std::string want;
    std::optional<L> cell;  // the cell starts with a Syncing left by the loop
    std::vector<Ev> events;
  };
  // Turns a fixed summary into an answer. It is captured by value, since the argument is gone by
  // the time the orchestrator is called.
  const auto ran = [](cy::SyncSummary s) { return [s] { return kelo::Result<cy::SyncSummary, cy::SyncCycleError>(s); }; };
  const auto failed = [](cy::SyncCycleError e) {
    return [e]() -> kelo::Result<cy::SyncSummary, cy::SyncCycleError> { return kelo::err(e); };
  };
  namespace en = sync::engine;
  const Row rows[] = {
      {"two notes written: their ids", [](Rig& r) { r.ready(); }, ran(two), R"({"state":"idle"})", std::nullopt,
       {{"sync://changed", P::text_list({"n-1", "n-2"})}, status}},
      {"a note removed: the count", [](Rig& r) { r.ready(); }, ran(counted), R"({"state":"idle"})", std::nullopt,
       {{"sync://changed", P::number(2)}, status}},
      {"nothing changed: no changed event", [](Rig& r) { r.ready(); }, ran({}), R"({"state":"idle"})", std::nullopt,
       {status}},
      {"only members' names pulled: the changed event, no note counted", [](Rig& r) { r.ready(); }, ran(named),
       R"({"state":"idle"})", std::nullopt, {{"sync://changed", P::number(0)}, status}},
      {"an unauthenticated push: auth_failed with the last success", [](Rig& r) { r.ready(); },
       failed(cy::SyncCycleError::of(en::PushError::of(en::PushErrorKind::Unauthenticated))),
       R"({"state":"error","detail":"auth_failed","last_success_at":1700000000000,"last_success_exact":false})",
       L{L::Kind::Error, "auth_failed"}, {status}},
      {"a local failure: sync_failed, this device's files", [](Rig& r) { r.ready(); },
       failed(cy::SyncCycleError::of(cy::SyncCycleErrorKind::Local)),
       R"({"state":"error","detail":"sync_failed","cause":"local","last_success_at":1700000000000,)"
       R"("last_success_exact":false})",
       L{L::Kind::Error, "sync_failed", "local"}, {status}},
      {"the orchestrator's task failed: sync_failed, local", [](Rig& r) { r.ready(); },
       []() -> kelo::Result<cy::SyncSummary, cy::SyncCycleError> { throw std::runtime_error("boom"); },
       R"({"state":"error","detail":"sync_failed","cause":"local","last_success_at":1700000000000,)"
       R"("last_success_exact":false})",
       L{L::Kind::Error, "sync_failed", "local"}, {status}},
      {"a head signed by a device not known here: sync_failed, the signer", [](Rig& r) { r.ready(); },
       failed(cy::SyncCycleError::of(en::PullError::of(en::PullErrorKind::HeadSignerUnknown))),
       R"({"state":"error","detail":"sync_failed","cause":"signer_unverified","last_success_at":1700000000000,)"
       R"("last_success_exact":false})",
       L{L::Kind::Error, "sync_failed", "signer_unverified"}, {{"sync://integrity-alert", P::empty()}, status}},
      {"no endpoint: disabled, the cell kept", [](Rig& r) { r.enrol(); r.unlock(); }, ran(two), R"({"state":"disabled"})",
       L{L::Kind::Syncing, ""}, {status}},
      {"a device id without a token, not claimable: pending",
       [](Rig& r) { r.configure(); r.enrol(kDevice, std::nullopt, false); r.unlock(false); }, ran(two),
       R"({"state":"pending"})", L{L::Kind::Syncing, ""}, {status}},
      {"a token and a device id yet not ready: not enrolled",
       [](Rig& r) { r.configure(); r.enrol(); }, ran(two), R"({"state":"not_enrolled"})", L{L::Kind::Syncing, ""},
       {status}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    row.set_up(rig);
    rig.orchestrator.answer = row.answer;
    st::SyncRuntimeStatusCell cell;
    // Simulates what the sync loop may have left behind, so that the rows can tell a cell that was
    // cleared from one that was not touched.
    cell.set_syncing();
    EXPECT_EQ(st::sync_now_with(rig.env, &cell, rig.deps()), row.want);
    // A successful cycle clears the cell and a failed one stores its error. One that ended before
    // the orchestrator leaves Syncing in place, although the answer says disabled, pending or not
    // enrolled.
    EXPECT_EQ(cell.get(), row.cell);
    EXPECT_EQ(rig.host.events(), row.events);
  }
}

TEST(SyncNow, APullOnlyCycleAnswersUploadsBlockedAndTheHoldHoldsUploads) {
  Rig rig;
  rig.configure();
  rig.enrol();
  rig.unlock(true, unlock_fixtures::vault().ntv6);
  const FixedHeadContext bound({cy::SignedHeadFacts{true, false, false}, cy::DeviceResolution::Bound,
                                cy::AuthorityCause::None, false});
  st::SyncRuntimeStatusCell cell;
  // The pull itself succeeds with an empty summary. The answer still reports the block, with the
  // last upload taken from the stamp that enrol() wrote.
  EXPECT_EQ(st::sync_now_with(rig.env, &cell, rig.deps(&bound)),
            R"({"state":"uploads_blocked","detail":"identity_locked","last_upload_at":1690000000000})");
  // The cell carries the block on to later status queries, so sync_status answers the same without
  // running a cycle.
  EXPECT_EQ(cell.get(), (st::LiveStatus{st::LiveStatus::Kind::Blocked, "identity_locked"}));
  EXPECT_EQ(*st::sync_status(rig.env, &cell),
            R"({"state":"uploads_blocked","detail":"identity_locked","last_upload_at":1690000000000})");

  Rig held;
  held.ready();
  // The host's clock is set to the instant at which the hold begins, so the hold is in force when
  // the next cycle checks it.
  held.host.set_now_millis(5'000'000);
  sync::verify_hold().begin(5'000'000);
  // A hold does not show in the answer, which is idle both times; only the gate passed to the
  // orchestrator differs.
  EXPECT_EQ(st::sync_now_with(held.env, nullptr, held.deps()), R"({"state":"idle"})");
  // The hold is reached through a function and not through the rig, so it outlives this test
  // unless it is ended.
  sync::verify_hold().end();
  EXPECT_EQ(st::sync_now_with(held.env, nullptr, held.deps()), R"({"state":"idle"})");
  EXPECT_EQ(held.orchestrator.gates, (std::vector<cy::UploadGate>{cy::UploadGate::Held, cy::UploadGate::Open}));
  EXPECT_EQ(held.orchestrator.tokens, (std::vector<std::string>{std::string(kToken), std::string(kToken)}));
}

TEST(SyncCycleDriver, OneCycleAtATimeAndAStopBeforeTheMutexIsNotReady) {
  Rig rig;
  rig.ready();
  // Taken by the test itself in place of a running cycle. The call below would wait for it without
  // end, were the stop not already requested.
  auto lock = cy::lock_cycle_mutex({});
  ASSERT_TRUE(lock);
  std::stop_source stop;
  stop.request_stop();
  const auto outcome = cy::run_active_cycle_from_host(rig.cycle_env(), rig.deps(nullptr, stop.get_token()), true);
  EXPECT_EQ(outcome.kind, CycleOutcome::Kind::NotReady);
  EXPECT_TRUE(rig.orchestrator.gates.empty());
  // Must be released before the next call: that cycle runs on this same thread and has no stop to
  // free it.
  lock->unlock();
  EXPECT_EQ(cy::run_active_cycle_from_host(rig.cycle_env(), rig.deps(), false).kind,
            CycleOutcome::Kind::Ran);
  // A cycle started without a push gets the PullOnly gate. That there is a single entry also
  // confirms that the stopped call did not get this far.
  EXPECT_EQ(rig.orchestrator.gates, std::vector<cy::UploadGate>{cy::UploadGate::PullOnly});
}

// A lock stops the running cycle and answers only once it has ended; while
// a lock is under way no cycle starts; a cycle that locks from its own
// finish is not waited for by that lock.
TEST(SyncCycleDriver, ALockEndsTheRunningCycleAndWaitsForIt) {
  Rig rig;
  rig.ready();
  // Guards the four flags below, which the cycle's thread and the test's thread share.
  std::mutex mu;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv;
  bool entered = false, released = false, returned = false, stopped = false;
  rig.orchestrator.answer_with_stop = [&](std::stop_token stop) -> kelo::Result<cy::SyncSummary, cy::SyncCycleError> {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // As a request refused once the stop fired; or let go by the test.
    cv.wait(lk, stop, [&] { return released; });
    // Noted before returning, to tell a wait ended by the stop from one ended by `released`.
    stopped = stop.stop_requested();
    returned = true;
    return kelo::err(cy::SyncCycleError::of(sync::engine::PushError::of(sync::engine::TransportError::Network)));
  };
  std::optional<CycleOutcome> outcome;
  // The thread writes `outcome` without the mutex, so it may be read only after the join.
  std::thread cycle([&] { outcome = cy::run_active_cycle_from_host(rig.cycle_env(), rig.deps(), true); });
  {
    std::unique_lock lk(mu);
    // Waits until the cycle is inside the orchestrator. Otherwise the lock could come before the
    // cycle had begun, and nothing would have been stopped.
    cv.wait(lk, [&] { return entered; });
  }
  kelo_core::plugins::vault_unlock::lock_from_host(rig.state, rig.hooks);
  bool returned_at_lock = false;
  {
    std::lock_guard lk(mu);
    // Sampled right after the lock came back. Had the lock not waited for the cycle, this could
    // still be false.
    returned_at_lock = returned;
    // Lets the cycle end even if no stop ever reached it, so that a broken lock fails the test
    // instead of hanging the join.
    released = true;
  }
  cv.notify_all();
  cycle.join();
  EXPECT_TRUE(returned_at_lock) << "the lock answered while the cycle ran";
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(outcome);
  // Its failure was the stop's, not a failure of sync.
  EXPECT_EQ(outcome->kind, CycleOutcome::Kind::NotReady);
  EXPECT_FALSE(rig.state.active_vault_id());

  // While a lock holds off new work, a cycle does not start.
  rig.unlock();
  // Clearing the function makes the orchestrator use `answer` again, which is still the default
  // success.
  rig.orchestrator.answer_with_stop = nullptr;
  rig.orchestrator.gates.clear();
  {
    // New work is refused for as long as this object lives. The enclosing block ends it, after
    // which the same call runs to its end.
    const auto hold = rig.state.unguarded_work().end_all_for_lock();
    EXPECT_EQ(cy::run_active_cycle_from_host(rig.cycle_env(), rig.deps(), true).kind, CycleOutcome::Kind::NotReady);
    EXPECT_TRUE(rig.orchestrator.gates.empty());
  }
  EXPECT_EQ(cy::run_active_cycle_from_host(rig.cycle_env(), rig.deps(), true).kind, CycleOutcome::Kind::Ran);

  // Staged vault metadata locks from the cycle's own finish, on its thread.
  rig.orchestrator.answer = [] { return kelo::err(cy::SyncCycleError::of(cy::SyncCycleErrorKind::MetaStaged)); };
  // Runs on the test's own thread. If the lock waited for the very cycle that calls it, this line
  // would never return.
  EXPECT_EQ(cy::run_active_cycle_from_host(rig.cycle_env(), rig.deps(), true).kind, CycleOutcome::Kind::Failed);
  EXPECT_FALSE(rig.state.active_vault_id());
}

// A lock while sync_now's cycle runs is answered as what happened, not by
// the files of no vault; the cell keeps what it held, as a lock is no
// failure of sync.
TEST(SyncNow, ALockDuringItsCycleAnswersThatTheVaultWasLocked) {
  Rig rig;
  rig.ready();
  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false;
  rig.orchestrator.answer_with_stop = [&](std::stop_token stop) -> kelo::Result<cy::SyncSummary, cy::SyncCycleError> {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // The predicate is constantly false, so nothing but the stop can end this wait.
    cv.wait(lk, stop, [] { return false; });
    return kelo::err(cy::SyncCycleError::of(sync::engine::PushError::of(sync::engine::TransportError::Network)));
  };
  st::SyncRuntimeStatusCell cell;
  // Set before the cycle starts, so the last check can show that neither the stopped cycle nor the
  // lock replaced it.
  cell.set_blocked("identity_locked");
  std::string answer;
  std::thread now([&] { answer = st::sync_now_with(rig.env, &cell, rig.deps()); });
  {
    std::unique_lock lk(mu);
    // The lock has to arrive while the orchestrator is running; before that point the cycle would
    // end without having been interrupted.
    cv.wait(lk, [&] { return entered; });
  }
  kelo_core::plugins::vault_unlock::lock_from_host(rig.state, rig.hooks);
  now.join();
  // The orchestrator returned a network error, but the cause is vault_locked and not offline. The
  // last success is still that of the vault just locked.
  EXPECT_EQ(answer,
            R"({"state":"error","detail":"sync_failed","cause":"vault_locked","last_success_at":1700000000000,)"
            R"("last_success_exact":false})");
  EXPECT_EQ(cell.get(), (st::LiveStatus{st::LiveStatus::Kind::Blocked, "identity_locked"}));
}

TEST(SyncCycleDriver, OrchestratorFailuresMapToTheirKinds) {
  namespace en = sync::engine;
  using E = cy::SyncCycleError;
  // Errors with a status code of their own keep a kind of their own. Problems with the head,
  // staged metadata or a missing head authority all fall into LocalFailure, for pull and push
  // alike.
  const struct {
    E error;
    CycleErrorKind kind;
  } rows[] = {
      {E::of(en::PullError::of(en::PullErrorKind::Unauthenticated)), CycleErrorKind::AuthFailed},
      {E::of(en::PushError::of(en::PushErrorKind::DeviceRevoked)), CycleErrorKind::DeviceRevoked},
      {E::of(en::PullError::of(en::PullErrorKind::RateLimited)), CycleErrorKind::RateLimited},
      {E::of(en::PullError::of(en::TransportError::Tls)), CycleErrorKind::TlsFailure},
      {E::of(en::PushError::of(en::TransportError::Network)), CycleErrorKind::SyncFailed},
      {E::of(en::PushError::of(en::PushErrorKind::QuotaExceeded)), CycleErrorKind::QuotaExceeded},
      {E::of(en::PushError::of(en::PushErrorKind::PayloadTooLarge)), CycleErrorKind::PayloadTooLarge},
      {E::of(en::PushError::of(en::PushErrorKind::Frozen)), CycleErrorKind::Frozen},
      {E::of(cy::SyncCycleErrorKind::StorageFull), CycleErrorKind::StorageFull},
      {E::of(en::PushError::of(en::PushErrorKind::HeadStale)), CycleErrorKind::LocalFailure},
      {E::of(en::PullError::of(en::PullErrorKind::HeadInvalid)), CycleErrorKind::LocalFailure},
      {E::of(cy::SyncCycleErrorKind::MetaStaged), CycleErrorKind::LocalFailure},
      {E::of(cy::SyncCycleErrorKind::NoHeadAuthority), CycleErrorKind::LocalFailure},
  };
  for (const auto& row : rows) EXPECT_EQ(cy::classify(row.error), row.kind) << cy::to_string(row.kind);
  // So LocalFailure shares its status code with a network failure, and the code alone cannot tell
  // them apart.
  EXPECT_EQ(cy::status_code(CycleErrorKind::LocalFailure), "sync_failed");

  // The status code "sync_failed" stands for several causes; each keeps its
  // own token, and a code of its own needs none.
  using C = cy::FailureCause;
  // Kind and cause are derived separately from the same error. A stale head on a push is
  // LocalFailure, shown as sync_failed, with the cause ConflictUnsettled; a TLS failure or a full
  // quota has its own code and therefore no cause.
  const struct {
    E error;
    std::optional<C> cause;
  } causes[] = {
      {E::of(en::PullError::of(en::TransportError::Network)), C::Offline},
      {E::of(en::PushError::of(en::TransportError::BadRequest)), C::Offline},
      {E::of(en::PullError::of(en::TransportError::ResponseTooLarge)), C::ServerRefused},
      {E::of(en::PullError::of(en::PullErrorKind::BadResponse)), C::ServerRefused},
      {E::of(en::PushError::of(en::PushErrorKind::BadResponse)), C::ServerRefused},
      {E::of(en::PullError::of(en::PullErrorKind::CursorExpired)), C::ServerRefused},
      {E::of(en::PullError::of(en::PullErrorKind::HeadInvalid)), C::ServerRefused},
      {E::of(en::PullError::of(en::PullErrorKind::HeadIdMismatch)), C::ServerRefused},
      {E::of(en::PullError::of(en::PullErrorKind::RollbackRejected)), C::ServerOlder},
      {E::of(en::PushError::of(en::PushErrorKind::HeadStale)), C::ConflictUnsettled},
      {E::of(en::PushError::of(en::PushErrorKind::BlobStale)), C::ConflictUnsettled},
      {E::of(en::PullError::of(en::PullErrorKind::HeadSignerUnknown)), C::SignerUnverified},
      {E::of(cy::SyncCycleErrorKind::MetaStaged), C::VaultRekeyed},
      {E::of(cy::SyncCycleErrorKind::Local), C::Local},
      {E::of(cy::SyncCycleErrorKind::NoHeadAuthority), C::Local},
      {E::of(en::PullError::of(en::TransportError::Tls)), std::nullopt},
      {E::of(en::PushError::of(en::PushErrorKind::QuotaExceeded)), std::nullopt},
      {E::of(cy::SyncCycleErrorKind::StorageFull), std::nullopt},
  };
  for (const auto& row : causes)
    EXPECT_EQ(cy::failure_cause(row.error), row.cause)
        << (row.cause ? cy::cause_token(*row.cause) : std::string_view("none"));
  EXPECT_EQ(cy::status_code(CycleErrorKind::DeviceKeyMissing), "device_key_missing");
}

TEST(SyncCycleFinish, EachResultRaisesItsEventsLocksOrStampsTheClock) {
  namespace en = sync::engine;
  using E = cy::SyncCycleError;
  using Result = kelo::Result<cy::SyncSummary, E>;
  cy::SyncSummary resynced;
  resynced.reconciled = true;
  cy::SyncSummary pushed;
  pushed.pushed = 1;
  cy::SyncSummary singletons;
  singletons.prefs_changed = true;
  singletons.themes_changed = true;
  singletons.dictionary_changed = true;
  // Each row hands a ready result to finish_cycle, with no orchestrator involved, and then
  // compares events, lock state, spell hook and stored stamps.
  const struct {
    const char* name;
    Result result;
    std::vector<std::string> events;
    bool locked;
    bool upload_stamped;
  } rows[] = {
      {"a head that does not verify", kelo::err(E::of(en::PullError::of(en::PullErrorKind::HeadInvalid))),
       {"sync://integrity-alert"}, false, false},
      {"a rolled back head", kelo::err(E::of(en::PullError::of(en::PullErrorKind::RollbackRejected))),
       {"sync://integrity-alert"}, false, false},
      {"staged metadata locks the vault", kelo::err(E::of(cy::SyncCycleErrorKind::MetaStaged)),
       {"sync://vault-rekeyed"}, true, false},
      {"a network failure raises nothing", kelo::err(E::of(en::PullError::of(en::TransportError::Network))), {},
       false, false},
      {"a full resync", resynced, {"sync://reconcile-started", "sync://reconcile-finished"}, false, false},
      {"a push stamps the upload", pushed, {}, false, true},
      {"rewritten singletons", singletons, {"kelo://prefs-changed", "kelo://themes-changed"}, false, false},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.ready();
    // Exactly one hour, 3'600'000 ms, after the stamp that enrol() wrote, so a successful cycle is
    // due to renew it.
    rig.host.set_now_millis(1'700'000'000'000 + 3'600'000);
    cy::CycleTail tail;
    tail.vault_root = kRoot;
    tail.notes_dir = kRoot / "notes";
    tail.active_vault_id = rig.state.active_vault_id();
    cy::finish_cycle(rig.cycle_env(), tail, row.result);
    std::vector<std::string> names;
    for (const auto& e : rig.host.events()) names.push_back(e.name);
    EXPECT_EQ(names, row.events) << row.name;
    // A dictionary the cycle rewrote is read again by the spell checker.
    const bool ran_with_dictionary = row.result && row.result->dictionary_changed;
    EXPECT_EQ(rig.hooks.count("hydrate_spell"), ran_with_dictionary ? 1u : 0u) << row.name;
    // Locked means either that no vault is active or that the active slot is not unlocked. The
    // slot is read only when a vault is active.
    EXPECT_EQ(!rig.state.active_vault_id().has_value() || !rig.state.slot_read_active()->unlocked(), row.locked)
        << row.name;
    const auto s = *sync::state::read_sync_state(rig.io, kRoot);
    const bool ran = static_cast<bool>(row.result);
    // A failed cycle leaves the success stamp at the value from enrol().
    EXPECT_EQ(s.last_success_at_ms, ran ? 1'700'003'600'000u : 1'700'000'000'000u) << row.name;
    // The upload stamp moves only in the row whose summary counts a pushed note; a cycle that
    // succeeds without pushing leaves it alone.
    EXPECT_EQ(s.last_upload_at_ms, row.upload_stamped ? 1'700'003'600'000u : 1'690'000'000'000u) << row.name;
    // The success stamp is renewed once an hour, not at every cycle.
    if (ran) {
      // One minute later the file still says 1'700'003'600'000, while the clocks below give
      // 1'700'003'660'000, marked exact. Reading just the file would show a time up to an hour
      // old.
      rig.host.advance_millis(60'000);
      cy::finish_cycle(rig.cycle_env(), tail, cy::SyncSummary{});
      EXPECT_EQ(sync::state::read_sync_state(rig.io, kRoot)->last_success_at_ms, 1'700'003'600'000u) << row.name;
      // What the status shows is this run's own record of that cycle.
      const auto clocks = cy::read_clocks(rig.host, rig.io, rig.state);
      EXPECT_EQ(clocks.last_success_at_ms, 1'700'003'660'000u) << row.name;
      EXPECT_TRUE(clocks.last_success_exact) << row.name;
    }
  }
}

}  // namespace sync_cycle_test
