// A person comes to exist, against the loopback fake server with two homes
// (two devices): setup of a new person and its rollback, registration with
// its refusals and the device credential's adoption, the join of a second
// device from the typed server and its claim once the server approved it.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "log_capture.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_session.hpp"
#include "plugins/sync/people/person_setup.hpp"
#include "protocol/crypto/kdf.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlock_rig.hpp"

namespace sync_person_setup_test {

namespace {

namespace fs = std::filesystem;
namespace pa = kelo_core::plugins::sync::person_account;
namespace auth = kelo_core::plugins::sync::person_auth;
namespace config = kelo_core::plugins::sync::config;
using kelo_core::plugins::sync::SyncDeviceError;
using kelo_format::IoFailureKind;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using unlock_fixtures::kTestKdf;

const std::string kPhraseA =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";
const std::string kPhraseB =
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
    "letter advice cage absurd amount doctor acoustic bless";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string person_hex(const std::string& phrase) {
  return kelo::hex::encode_lower(protocol::kdf::person_id_hash(bytes_of(phrase)));
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// The server log's fingerprint of a bearer.
std::string fingerprint(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return kelo::hex::encode_lower(d).substr(0, 12);
}
std::optional<std::string> slurp(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return testkit::read_text(p);
}

using log_capture::LogCapture;

// The server's request log since the last call.
struct ServerLog {
  testkit::FakeSyncServer& server;
  int marks = 0;
  nlohmann::json take() {
    const std::string since = marks ? R"({"since":"m)" + std::to_string(marks) + "\"}" : "{}";
    auto reply = nlohmann::json::parse(server.command("log", since).json);
    ++marks;
    server.command("mark", R"({"name":"m)" + std::to_string(marks) + "\"}");
    return reply["entries"];
  }
};
std::vector<nlohmann::json> of_route(const nlohmann::json& entries, std::string_view route) {
  std::vector<nlohmann::json> out;
  for (const auto& e : entries)
    if (e["route"] == route) out.push_back(e);
  return out;
}

void add_fault(testkit::FakeSyncServer& server, const std::string& rule) {
  ASSERT_TRUE(server.command("fault_add", rule).ok) << rule;
}

// One device: its directories, its session state, the person commands at
// test cost through a disk that fails on request.
struct Home {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  FaultyVaultIo io{disk};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  std::unique_ptr<kelo_core::VaultRuntimeState> state = std::make_unique<kelo_core::VaultRuntimeState>();
  kelo_core::testing::RecordingHooks hooks;
  std::function<void()> before_install;

  Home() { fs::create_directories(config_dir()); }
  fs::path config_dir() const { return tmp / "config"; }
  fs::path auth_path() const { return config_dir() / "person-auth.json"; }
  fs::path sealed_path() const { return config_dir() / "person_keypair.sealed"; }
  fs::path marker_path() const { return config_dir() / "person-identity-created"; }
  fs::path config_path() const { return config_dir() / "sync-config.json"; }

  kelo_core::CommandEnv env() {
    kelo_core::CommandEnv e{rt, *state, host, io, hooks};
    if (before_install) e.before_install = &before_install;
    return e;
  }
  pa::PersonSetupServices services() { return {nullptr, {kTestKdf}}; }

  kelo::Result<pa::PersonSetupView, SyncDeviceError> setup(std::optional<std::string> phrase = std::nullopt) {
    std::optional<kelo::SecretString> secret;
    if (phrase) secret.emplace(*phrase);
    return pa::person_setup_from_host(env(), services(), secret);
  }
  kelo::Result<pa::PersonSetupView, SyncDeviceError> register_person(const std::string& phrase) {
    return pa::person_register_with_path(env(), services(), phrase, true);
  }
  kelo::Result<pa::PersonJoinView, SyncDeviceError> join(const std::string& person, const std::string& url,
                                                         const std::string& phrase,
                                                         std::optional<std::string> code = std::nullopt) {
    return pa::person_join_device_from_host(env(), services(), {person, url, kelo::SecretString(phrase), code});
  }
  kelo::Result<pa::PersonJoinView, SyncDeviceError> claim() { return pa::person_claim_device_from_host(env()); }
  void forget() {
    ASSERT_TRUE(pa::lock_person_session(env(), pa::PersonSessionServices{nullptr, nullptr, {kTestKdf}}, true));
  }
  void configure(const std::string& url) {
    ASSERT_TRUE(config::set_endpoint(url, std::nullopt, std::nullopt, host, disk));
  }
  void relaunch() { state = std::make_unique<kelo_core::VaultRuntimeState>(); }

  std::optional<auth::PersonAuth> record() const {
    auto r = auth::read_person_auth(disk, auth_path());
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  void put_record(const auth::PersonAuth& r) const { ASSERT_TRUE(auth::write_person_auth(disk, auth_path(), r)); }
  std::optional<std::string> session_person() const {
    const auto s = state->person_identity_status();
    if (!s) return std::nullopt;
    return kelo::hex::encode_lower(s->person_id);
  }
  bool claim_secret_held() const { return state->clone_pending_claim_secret().has_value(); }
};

// A server and one device configured for it.
struct Configured {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  Home h;
  Configured() { h.configure(server.endpoint()); }
};

std::string origin_of(const testkit::FakeSyncServer& server) {
  return *kelo_core::plugins::sync::http_transport::endpoint_origin(server.endpoint());
}

bool bip39_valid(const std::string& phrase) {
  // The Debian mnemonic module, run by the system interpreter.
  const std::string cmd = "/usr/bin/python3 -c 'import sys, mnemonic; "
                          "print(mnemonic.Mnemonic(\"english\").check(sys.argv[1]))' '" +
                          phrase + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return false;
  char buf[16] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, p.get());
  return std::string(buf, n) == "True\n";
}

// A registered, claimed record of the person of kPhraseB.
auth::PersonAuth other_person_record() {
  auth::PersonAuth r;
  r.person_id_hex = person_hex(kPhraseB);
  r.device_id_hex = std::string(32, 'd');
  r.registered = true;
  r.token_hex = kelo::SecretString("abcd");
  r.token_origin = "http://127.0.0.1:1";
  r.device_secret_hex = kelo::SecretString(std::string(64, 'a'));
  r.device_salt_hex = std::string(32, 'b');
  r.device_iterations = 4096;
  return r;
}

// ---- the road

TEST(PersonSetup, ADeviceSetsUpAndRegistersAndASecondJoinsAndIsClaimedOnceApproved) {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  Home a;
  a.configure(server.endpoint());

  const auto made = a.setup();
  ASSERT_TRUE(made) << to_string(made.error());
  ASSERT_TRUE(made->phrase);
  const std::string phrase(made->phrase->view());
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  EXPECT_TRUE(bip39_valid(phrase)) << phrase;
  EXPECT_FALSE(made->approved);
  const std::string person = person_hex(phrase);
  EXPECT_EQ(made->person_id_hex, person);
  EXPECT_EQ(a.session_person(), person);
  ASSERT_TRUE(a.record());
  EXPECT_FALSE(a.record()->registered);
  EXPECT_TRUE(a.record()->device_id_hex.empty());
  EXPECT_TRUE(a.record()->token_hex.empty());
  EXPECT_FALSE(a.record()->device_secret_hex);
  EXPECT_TRUE(fs::exists(a.marker_path()));
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(nlohmann::ordered_json::parse(pa::person_setup_json_text(*made)).begin().key(), "phrase");

  const auto registered = a.register_person(phrase);
  ASSERT_TRUE(registered) << to_string(registered.error());
  EXPECT_TRUE(registered->approved);
  EXPECT_FALSE(registered->phrase);
  EXPECT_EQ(registered->fingerprint_hex, made->fingerprint_hex);
  EXPECT_EQ(registered->identity_code, made->identity_code);
  const auto ra = a.record();
  ASSERT_TRUE(ra);
  EXPECT_TRUE(ra->registered);
  EXPECT_FALSE(ra->token_hex.empty());
  EXPECT_EQ(ra->token_origin, origin_of(server));
  ASSERT_TRUE(ra->device_secret_hex);
  // Registered on the recovery path, then moved onto its own credential:
  // the stored token is the one of the device's own login.
  const auto entries = log.take();
  ASSERT_EQ(of_route(entries, "register").size(), 1u);
  const auto inits = of_route(entries, "scram_init");
  const auto finals = of_route(entries, "scram_final");
  ASSERT_EQ(inits.size(), 2u);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(inits[0]["username"], person);
  EXPECT_EQ(finals[0]["path"], "recovery");
  EXPECT_EQ(inits[1]["username"], "dev:" + ra->device_id_hex);
  EXPECT_EQ(finals[1]["path"], "password");
  const auto installs = of_route(entries, "device_credential");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["status"], 200);
  EXPECT_NE(installs[0]["token"], fingerprint(ra->token_hex.view()));

  // The second device: nothing configured yet, the id typed in upper case
  // with blanks around it.
  Home b;
  const auto joined = b.join("  " + upper(person) + "\t", server.endpoint(), phrase);
  ASSERT_TRUE(joined) << to_string(joined.error());
  EXPECT_EQ(joined->person_id_hex, person);
  EXPECT_FALSE(joined->approved);
  EXPECT_EQ(pa::person_join_json_text(*joined), R"({"person_id_hex":")" + person + R"(","approved":false})");
  ASSERT_TRUE(fs::exists(b.config_path()));
  EXPECT_TRUE(b.claim_secret_held());
  const auto rb = b.record();
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->registered);
  EXPECT_TRUE(rb->token_hex.empty());
  EXPECT_TRUE(rb->device_secret_hex);
  const auto join_log = log.take();
  ASSERT_EQ(of_route(join_log, "scram_final").size(), 1u);
  ASSERT_EQ(of_route(join_log, "register").size(), 1u);
  EXPECT_EQ(of_route(join_log, "scram_final")[0]["path"], "password");
  EXPECT_EQ(of_route(join_log, "register")[0]["status"], 409);

  const auto before = slurp(b.auth_path());
  const auto pending = b.claim();
  ASSERT_TRUE(pending) << to_string(pending.error());
  EXPECT_FALSE(pending->approved);
  EXPECT_EQ(slurp(b.auth_path()), before);
  EXPECT_TRUE(b.claim_secret_held());

  ASSERT_TRUE(server.command("approve", R"({"account":")" + person + R"(","device":")" + rb->device_id_hex + "\"}").ok);
  (void)log.take();
  const auto claimed = b.claim();
  ASSERT_TRUE(claimed) << to_string(claimed.error());
  EXPECT_TRUE(claimed->approved);
  const auto rc = b.record();
  ASSERT_TRUE(rc);
  EXPECT_FALSE(rc->token_hex.empty());
  EXPECT_EQ(rc->token_origin, origin_of(server));
  EXPECT_FALSE(b.claim_secret_held());
  const auto claim_log = log.take();
  ASSERT_EQ(of_route(claim_log, "device_credential").size(), 1u);
  EXPECT_EQ(of_route(claim_log, "scram_init").back()["username"], "dev:" + rb->device_id_hex);

  const auto again = b.claim();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->approved);
  EXPECT_TRUE(log.take().empty());
}

// ---- registration

TEST(PersonRegister, EachRefusalOfTheServerAndWhatItLeaves) {
  struct Row {
    const char* name;
    std::string rule;  // a fault on the verifier registration; empty: none
    std::optional<SyncDeviceError> want;
  };
  auto refused = [](int status, const char* code) {
    return std::string(R"({"match":{"route":"register"},"action":{"kind":"status","status":)") +
           std::to_string(status) + (code ? std::string(R"(,"error_code":")") + code + "\"" : "") + "}}";
  };
  const Row rows[] = {
      {"401", refused(401, nullptr), SyncDeviceError::Unauthenticated},
      {"frozen", refused(403, "frozen"), SyncDeviceError::AccountFrozen},
      {"device limit", refused(403, "device_limit"), SyncDeviceError::DeviceLimitReached},
      {"pending approval", refused(403, "pending_approval"), SyncDeviceError::AwaitingApproval},
      {"invite code required", refused(403, "invite_code_required"), SyncDeviceError::InviteCodeRequired},
      {"invite code invalid", refused(403, "invite_code_invalid"), SyncDeviceError::InviteCodeInvalid},
      {"unknown reason", refused(403, "teapot"), SyncDeviceError::Unauthenticated},
      {"500", refused(500, nullptr), SyncDeviceError::Transport},
      {"409 is an existing verifier",
       R"({"match":{"route":"register"},"phase":"after","action":{"kind":"status","status":409,"error_code":"already_registered"}})",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configured rig;
    auto& [server, log, h] = rig;
    add_fault(server, row.rule);
    const auto r = h.register_person(kPhraseA);
    const auto entries = log.take();
    ASSERT_EQ(of_route(entries, "register").size(), 1u);
    if (row.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.want);
      EXPECT_TRUE(of_route(entries, "scram_init").empty());
      EXPECT_FALSE(h.record());
      EXPECT_FALSE(h.session_person());
      continue;
    }
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_TRUE(r->approved);
    EXPECT_TRUE(h.record());
  }
}

TEST(PersonRegister, ARepeatedRegistrationCountsTheExistingVerifierAsRegistered) {
  Configured rig;
  auto& [server, log, h] = rig;
  ASSERT_TRUE(h.register_person(kPhraseA));
  const auto first = h.record();
  (void)log.take();
  const auto again = h.register_person(kPhraseA);
  ASSERT_TRUE(again) << to_string(again.error());
  const auto registers = of_route(log.take(), "register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0]["status"], 409);
  // Same person: the credential is carried, not minted again.
  ASSERT_TRUE(h.record() && first);
  EXPECT_EQ(h.record()->device_secret_hex->view(), first->device_secret_hex->view());
  EXPECT_EQ(h.record()->device_salt_hex, first->device_salt_hex);
}

TEST(PersonRegister, WithoutAnEndpointNothingIsSent) {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  Home h;
  const auto r = h.register_person(kPhraseA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncDeviceError::NotConfigured);
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(h.record());
}

TEST(PersonRegister, AnUnapprovedDeviceKeepsItsCredentialAndInstallsNothing) {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  Home first, second;
  first.configure(server.endpoint());
  second.configure(server.endpoint());
  ASSERT_TRUE(first.register_person(kPhraseA));
  (void)log.take();
  const auto r = second.register_person(kPhraseA);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_FALSE(r->approved);
  const auto rec = second.record();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->registered);
  EXPECT_TRUE(rec->token_hex.empty());
  EXPECT_FALSE(rec->token_origin);
  EXPECT_TRUE(rec->device_secret_hex);
  EXPECT_TRUE(of_route(log.take(), "device_credential").empty());
  EXPECT_TRUE(fs::exists(second.marker_path()));
}

TEST(PersonRegister, LocalFailuresAfterTheEnrolment) {
  struct Row {
    const char* name;
    std::function<void(Home&)> arrange;
    SyncDeviceError want;
  };
  const Row rows[] = {
      {"an unparsable record", [](Home& h) { testkit::put_file(h.auth_path(), "{not json"); },
       SyncDeviceError::Internal},
      {"the record cannot be written",
       [](Home& h) { h.io.fail_on(Op::Write, h.auth_path(), IoFailureKind::NoSpace); }, SyncDeviceError::Internal},
      {"a lock between the generation read and the install",
       [](Home& h) { h.before_install = [&h] { (void)h.state->clear_person_session(); }; },
       SyncDeviceError::Transport},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configured rig;
    auto& [server, log, h] = rig;
    row.arrange(h);
    const auto before = slurp(h.auth_path());
    const auto r = h.register_person(kPhraseA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    // The server enrolled the device; nothing of it is undone.
    EXPECT_EQ(of_route(log.take(), "scram_final").size(), 1u);
    EXPECT_FALSE(h.session_person());
    EXPECT_EQ(slurp(h.auth_path()), before);
  }
}

// ---- the device credential

TEST(PersonCredential, TheAdoptionsOutcomes) {
  struct Row {
    const char* name;
    std::string rule;
    const char* warning;  // empty: none
    bool own_token;       // the device's own login token is stored
  };
  const Row rows[] = {
      {"installed and logged in", "", "", true},
      {"install refused with 500",
       R"({"match":{"route":"device_credential"},"action":{"kind":"status","status":500}})",
       "could not be installed; staying on the account credential", false},
      {"login refused after the install",
       R"({"match":{"route":"scram_init","body_contains":"dev:"},"action":{"kind":"status","status":401}})",
       "a re-registration answers 409", false},
      {"already installed: the login still runs",
       R"({"match":{"route":"device_credential"},"phase":"after","action":{"kind":"status","status":409,"error_code":"already_installed"}})",
       "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configured rig;
    auto& [server, log, h] = rig;
    if (!row.rule.empty()) add_fault(server, row.rule);
    LogCapture capture;
    const auto r = h.register_person(kPhraseA);
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_TRUE(r->approved);
    const auto rec = h.record();
    ASSERT_TRUE(rec);
    const auto installs = of_route(log.take(), "device_credential");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["token"] != fingerprint(rec->token_hex.view()), row.own_token);
    if (*row.warning) {
      EXPECT_EQ(capture.count(row.warning), 1u);
    } else {
      EXPECT_EQ(capture.count("person_device_credential"), 0u);
    }
  }
}

TEST(PersonCredential, CarriedOnlyForTheSamePerson) {
  testkit::FakeSyncServer server;
  Home h;
  h.configure(server.endpoint());
  // Another person's record with a credential: this person mints its own.
  const std::optional<auth::PersonAuth> other = other_person_record();
  h.put_record(*other);
  ASSERT_TRUE(h.register_person(kPhraseA));
  const auto rec = h.record();
  ASSERT_TRUE(rec && rec->device_secret_hex);
  EXPECT_NE(rec->device_secret_hex->view(), std::string(64, 'a'));
  EXPECT_EQ(rec->person_id_hex, person_hex(kPhraseA));

  const auto carried = pa::carried_credential(other, other->person_id_hex);
  ASSERT_TRUE(carried.secret_hex);
  EXPECT_EQ(carried.salt_hex, other->device_salt_hex);
  EXPECT_FALSE(pa::carried_credential(other, person_hex(kPhraseA)).secret_hex);
}

TEST(PersonCredential, OnlyAnExactCredentialCountsAsStored) {
  struct Row {
    const char* name;
    std::string secret, salt;
    std::optional<std::uint32_t> iterations;
    bool stored;
  };
  const Row rows[] = {
      {"exact", std::string(64, 'a'), std::string(32, 'b'), 4096, true},
      {"upper-case secret", std::string(64, 'A'), std::string(32, 'b'), 4096, false},
      {"short salt", std::string(64, 'a'), std::string(31, 'b'), 4096, false},
      {"long secret", std::string(66, 'a'), std::string(32, 'b'), 4096, false},
      {"no count", std::string(64, 'a'), std::string(32, 'b'), std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auth::PersonAuth r;
    r.device_secret_hex = kelo::SecretString(row.secret);
    r.device_salt_hex = row.salt;
    r.device_iterations = row.iterations;
    EXPECT_EQ(pa::stored_device_credential(r).has_value(), row.stored);
  }
}

// ---- setup

TEST(PersonSetup, ASecondSetupIsRefusedAndChangesNothingUntilForgotten) {
  Home h;
  const auto first = h.setup();
  ASSERT_TRUE(first);
  const auto sealed = slurp(h.sealed_path());
  const auto record = slurp(h.auth_path());
  const auto second = h.setup();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SyncDeviceError::AlreadyHeldIdentity);
  EXPECT_EQ(slurp(h.sealed_path()), sealed);
  EXPECT_EQ(slurp(h.auth_path()), record);

  h.forget();
  const auto fresh = h.setup();
  ASSERT_TRUE(fresh) << to_string(fresh.error());
  EXPECT_NE(fresh->person_id_hex, first->person_id_hex);
  EXPECT_EQ(h.session_person(), fresh->person_id_hex);
}

TEST(PersonSetup, AFailedSetupErasesThePairItSealedButNeverAnOlderOne) {
  Home h;
  h.io.fail_on(Op::Write, h.auth_path(), IoFailureKind::NoSpace, 1);
  const auto failed = h.setup();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncDeviceError::Internal);
  EXPECT_FALSE(h.session_person());
  const auto erased = slurp(h.sealed_path());
  ASSERT_TRUE(erased);
  EXPECT_TRUE(kelo_core::account::is_erased_frame(bytes_of(*erased)));
  const auto next = h.setup();
  ASSERT_TRUE(next) << to_string(next.error());

  // A race lost after the seal: the fresh pair goes too.
  Home raced;
  raced.before_install = [&raced] { (void)raced.state->clear_person_session(); };
  const auto lost = raced.setup();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), SyncDeviceError::Transport);
  EXPECT_TRUE(kelo_core::account::is_erased_frame(bytes_of(*slurp(raced.sealed_path()))));

  // An identity recovered before stays byte for byte.
  Home held;
  ASSERT_TRUE(held.setup(kPhraseA));
  const auto sealed = slurp(held.sealed_path());
  held.io.fail_on(Op::Write, held.auth_path(), IoFailureKind::NoSpace, 1);
  EXPECT_EQ(held.setup().error(), SyncDeviceError::AlreadyHeldIdentity);
  EXPECT_EQ(slurp(held.sealed_path()), sealed);
}

TEST(PersonSetup, WithAPhraseItRecoversThatPerson) {
  Home h;
  const auto r = h.setup(kPhraseA);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_FALSE(r->phrase);
  EXPECT_FALSE(r->approved);
  EXPECT_EQ(r->person_id_hex, person_hex(kPhraseA));
  EXPECT_EQ(h.session_person(), person_hex(kPhraseA));
  EXPECT_TRUE(fs::exists(h.marker_path()));
  EXPECT_EQ(nlohmann::json::parse(pa::person_setup_json_text(*r))["phrase"], nullptr);
}

// A publisher that records where it was asked to publish.
struct RecordingPublisher final : pa::PublishIfDue {
  mutable std::vector<fs::path> roots;
  std::optional<SyncDeviceError> answer;
  kelo::Result<void, SyncDeviceError> publish_if_due(const kelo_core::HostCtx&, const kelo_format::VaultIo&,
                                                     const fs::path& root) const override {
    roots.push_back(root);
    if (answer) return kelo::err(*answer);
    return {};
  }
};

TEST(PersonSetup, ANewPersonOffersTheOpenVaultForPublishingWhenThereIsAPublisher) {
  Home h;
  RecordingPublisher publisher;
  publisher.answer = SyncDeviceError::Transport;
  auto env = h.env();
  env.publish_if_due = &publisher;
  LogCapture capture;
  ASSERT_TRUE(pa::person_setup_from_host(env, h.services(), std::nullopt));
  ASSERT_EQ(publisher.roots.size(), 1u);
  EXPECT_EQ(capture.count("could not publish this vault"), 1u);
  // Without one the step is skipped silently.
  Home quiet;
  LogCapture none;
  ASSERT_TRUE(quiet.setup());
  EXPECT_EQ(none.count("publish_if_due"), 0u);
}

// ---- the device join

TEST(PersonJoin, RefusalsBeforeAnythingIsStored) {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  testkit::TempDir pki_dir;
  const auto pki = testkit::make_test_tls(pki_dir.path());
  testkit::FakeSyncServer untrusted({"{}", pki.cert.string(), pki.key.string()});
  struct Row {
    const char* name;
    std::string person;
    std::string url;
    std::string phrase;
    std::string rule;
    SyncDeviceError want;
  };
  const std::string person = person_hex(kPhraseA);
  const Row rows[] = {
      {"31 digits", person.substr(1), server.endpoint(), kPhraseA, "", SyncDeviceError::BadRequest},
      {"another person's phrase", person, server.endpoint(), kPhraseB, "", SyncDeviceError::PersonMismatch},
      {"an untrusted certificate", person, untrusted.endpoint(), kPhraseA, "", SyncDeviceError::TlsFailure},
      {"a remote plain address", person, "http://sync.example.org", kPhraseA, "", SyncDeviceError::Transport},
      {"registration refused", person, server.endpoint(), kPhraseA,
       R"({"match":{"route":"register"},"action":{"kind":"status","status":401}})", SyncDeviceError::Unauthenticated},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Home h;
    h.configure("http://127.0.0.1:9");
    const auto stored = slurp(h.config_path());
    if (!row.rule.empty()) add_fault(server, row.rule);
    const auto r = h.join(row.person, row.url, row.phrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    EXPECT_EQ(slurp(h.config_path()), stored);
    EXPECT_FALSE(h.claim_secret_held());
    const auto entries = log.take();
    if (row.rule.empty()) {
      EXPECT_TRUE(entries.empty());
    }
    server.command("fault_clear");
  }
}

TEST(PersonJoin, ARepeatAfterAnUnclaimedJoinSkipsTheRegistration) {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  Home a, b;
  a.configure(server.endpoint());
  ASSERT_TRUE(a.register_person(kPhraseA));
  ASSERT_TRUE(b.join(person_hex(kPhraseA), server.endpoint(), kPhraseA));
  const auto device = b.record()->device_id_hex;
  b.relaunch();
  (void)log.take();
  const auto again = b.join(person_hex(kPhraseA), server.endpoint(), kPhraseA);
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_FALSE(again->approved);
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(b.claim_secret_held());
  EXPECT_EQ(b.record()->device_id_hex, device);
}

TEST(PersonJoin, AnotherPersonsRecordLosesItsDeviceFacts) {
  testkit::FakeSyncServer server;
  Home h;
  auto kept = other_person_record();
  pa::carry_device_facts(kept, person_hex(kPhraseB));
  EXPECT_EQ(kept, other_person_record());
  auto dropped = other_person_record();
  pa::carry_device_facts(dropped, person_hex(kPhraseA));
  EXPECT_TRUE(dropped.device_id_hex.empty());
  EXPECT_TRUE(dropped.token_hex.empty());
  EXPECT_FALSE(dropped.token_origin || dropped.registered || dropped.device_secret_hex || dropped.device_salt_hex ||
               dropped.device_iterations);

  h.put_record(other_person_record());
  ASSERT_TRUE(h.setup(kPhraseA));
  const auto rec = h.record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->person_id_hex, person_hex(kPhraseA));
  EXPECT_TRUE(rec->device_id_hex.empty());
  EXPECT_TRUE(rec->token_hex.empty());
  EXPECT_FALSE(rec->registered || rec->device_secret_hex || rec->token_origin);
}

// ---- the claim

TEST(PersonClaim, RefusalsAndWhatTheyKeep) {
  testkit::FakeSyncServer server;
  ServerLog log{server};
  Home a;
  a.configure(server.endpoint());
  ASSERT_TRUE(a.register_person(kPhraseA));

  Home none;
  EXPECT_EQ(none.claim().error(), SyncDeviceError::PersonSessionRequired);

  Home b;
  ASSERT_TRUE(b.join(person_hex(kPhraseA), server.endpoint(), kPhraseA));
  const auto joined = *slurp(b.auth_path());
  (void)log.take();

  // A new process has no claim secret.
  b.relaunch();
  EXPECT_EQ(b.claim().error(), SyncDeviceError::PersonSessionRequired);
  ASSERT_TRUE(b.join(person_hex(kPhraseA), server.endpoint(), kPhraseA));

  // Refused credentials keep the secret for the next try.
  add_fault(server, R"({"match":{"route":"scram_final"},"action":{"kind":"status","status":401}})");
  EXPECT_EQ(b.claim().error(), SyncDeviceError::Unauthenticated);
  EXPECT_TRUE(b.claim_secret_held());
  server.command("fault_clear");
  EXPECT_EQ(*slurp(b.auth_path()), joined);

  // No configuration.
  fs::remove(b.config_path());
  EXPECT_EQ(b.claim().error(), SyncDeviceError::NotConfigured);
  b.configure(server.endpoint());

  // A device id of 31 digits: nothing is sent.
  auto record = *b.record();
  record.device_id_hex.pop_back();
  b.put_record(record);
  (void)log.take();
  EXPECT_EQ(b.claim().error(), SyncDeviceError::Internal);
  EXPECT_TRUE(log.take().empty());
}

}  // namespace

}  // namespace sync_person_setup_test
