// Publishing a person-born vault against the fake server's namespaces: the
// probe and the upload, what is recorded and when, a newer server copy, the
// server's refusals, the person token's registration and origin; the
// repair's ten-minute check; the record and listing rules on their own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/publish.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace sync_publish_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace pub = sync::publish;
using nlohmann::json;
using sync::SyncDeviceError;
using Bytes = std::vector<std::uint8_t>;

const std::string kPerson = "cc00000000000000000000000000000c";
const std::string kPersonDevice = "dd00000000000000000000000000000d";
const std::string kPersonToken(64, 'e');
constexpr std::uint64_t kClock = 1'700'000'059'999;

const unlock_fixtures::Vault& fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}
std::string namespace_hex() { return kelo::hex::encode_lower(fixture().account_hash.bytes); }

template <class T>
std::string outcome(const kelo::Result<T, SyncDeviceError>& r) {
  if (!r) return std::string(sync::to_string(r.error()));
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "none";
  }
  return "ok";
}

class VaultPublish : public ::testing::Test {
 protected:
  VaultPublish() {
    EXPECT_TRUE(server.command("create_person", json({{"person", kPerson}, {"device", kPersonDevice},
                                                      {"token", kPersonToken}})
                                                    .dump())
                    .ok);
    host.set_now_millis(kClock);
    root = dir.path() / "data" / "vaults" / "v1";
    fs::create_directories(root);
    put_meta(fixture().ntv7);
    auto path = sync::config::config_path_from_host(host, io);
    EXPECT_TRUE(path);
    EXPECT_TRUE(sync::config::write_config(io, *path, {server.endpoint(), std::nullopt, std::nullopt}));
    person_auth(kPersonToken, *sync::http_transport::endpoint_origin(server.endpoint()));
    mark();
  }

  void put_meta(const Bytes& bytes) {
    ASSERT_TRUE(io.write(root / "vault.meta", Bytes(bytes), kelo_format::WriteOptions::vault_file()));
  }
  void person_auth(std::string_view token, std::string origin) {
    const json j = {{"person_id_hex", kPerson}, {"device_id_hex", kPersonDevice}, {"registered", true},
                    {"token_hex", token},       {"token_origin", origin}};
    testkit::put_file(dir.path() / "cfg" / "person-auth.json", j.dump());
  }
  void mark() { server.command("mark", R"({"name":"m"})"); }
  // The requests since the last mark, as "METHOD path".
  std::vector<std::string> requests() {
    auto r = server.command("log", R"({"since":"m"})");
    std::vector<std::string> out;
    const json log = r.ok ? json::parse(r.json) : json::object();
    if (log.contains("entries"))
      for (const auto& e : log["entries"])
        out.push_back(std::string(e["method"]) + " " + std::string(e["path"]));
    mark();
    return out;
  }
  void fault(const std::string& method, int status) {
    ASSERT_TRUE(server
                    .command("fault_add", json{{"match", {{"method", method}, {"route", "vault_meta"}, {"count", 0}}},
                                               {"action", {{"kind", "status"}, {"status", status}}}}
                                              .dump())
                    .ok);
  }
  sync::state::SyncState state() { return *sync::state::read_sync_state(io, root); }
  void forget_namespace() {
    ASSERT_TRUE(sync::state::update_sync_state(io, root, [](sync::state::SyncState& s) {
      s.namespace_hex.reset();
      return sync::state::Change<bool>{true, true};
    }));
  }
  pub::PublishEnv env() { return {&rt, host, io}; }

  testkit::FakeSyncServer server;
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{dir.path() / "data", dir.path() / "cfg"};
  fs::path root;
};

TEST_F(VaultPublish, AFirstPublicationUploadsAndRecordsTheMinute) {
  const std::string meta_path = "/vault.meta?account=" + namespace_hex();
  auto done = pub::publish_if_due(env(), root);
  ASSERT_EQ(outcome(done), "ok");
  EXPECT_EQ((**done).namespace_hex, namespace_hex());
  EXPECT_TRUE((**done).changed);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + meta_path, "PUT " + meta_path}));
  const auto s = state();
  EXPECT_EQ(s.namespace_hex, namespace_hex());
  EXPECT_EQ(s.published_at_ms, 1'700'000'040'000u);
  EXPECT_EQ(s.meta_baseline_hex, sync::orchestrator::sha256_hex(fixture().ntv7));
  EXPECT_EQ(host.events_named("sync://enrollment-changed").size(), 1u);

  // Published: publish_if_due does nothing more.
  EXPECT_EQ(outcome(pub::publish_if_due(env(), root)), "none");
  EXPECT_TRUE(requests().empty());

  // Publishing again finds the same copy: nothing uploaded, nothing changed,
  // the minute of the upload kept.
  host.set_now_millis(kClock + 3'600'000);
  auto again = pub::publish_vault(env(), root);
  ASSERT_EQ(outcome(again), "ok");
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + meta_path}));
  EXPECT_EQ(state().published_at_ms, 1'700'000'040'000u);
}

// What a new person's setup is handed in the program: the same publication, inline.
TEST_F(VaultPublish, TheSetupsPublisherPublishesOnceAndThenHasNothingToDo) {
  const auto& publisher = kelo_core::plugins::sync::person_account::core_person_publisher();
  ASSERT_TRUE(publisher.publish_if_due(host, io, root));
  EXPECT_EQ(state().namespace_hex, namespace_hex());
  EXPECT_EQ(requests().size(), 2u);
  ASSERT_TRUE(publisher.publish_if_due(host, io, root));
  EXPECT_TRUE(requests().empty());
}

TEST_F(VaultPublish, ANewerServerCopyIsNotOurs) {
  put_meta(fixture().ntv8);
  ASSERT_EQ(outcome(pub::publish_vault(env(), root)), "ok");
  put_meta(fixture().ntv7);
  forget_namespace();
  mark();
  EXPECT_EQ(outcome(pub::publish_vault(env(), root)), "NotOwner");
  EXPECT_EQ(outcome(pub::publish_if_due(env(), root)), "none");
  for (const auto& r : requests()) EXPECT_EQ(r.rfind("PUT", 0), std::string::npos) << r;
}

TEST_F(VaultPublish, TheServersRefusalsAndThePersonToken) {
  const struct {
    const char* name;
    std::function<void()> setup;
    std::string vault;   // publish_vault
    std::string if_due;  // publish_if_due
    bool sends;
  } cases[] = {
      {"upload refused", [this] { fault("PUT", 403); }, "NotOwner", "none", true},
      {"upload conflicts", [this] { fault("PUT", 409); }, "Transport", "Transport", true},
      {"probe unauthenticated", [this] { fault("GET", 401); }, "Unauthenticated", "Unauthenticated", true},
      {"person not registered", [this] { person_auth("", *sync::http_transport::endpoint_origin(server.endpoint())); },
       "PersonNotRegistered", "none", false},
      {"token of another server", [this] { person_auth(kPersonToken, "https://elsewhere.example:443"); },
       "PersonSessionRequired", "none", false},
  };
  for (const auto& c : cases) {
    server.command("fault_clear", "{}");
    person_auth(kPersonToken, *sync::http_transport::endpoint_origin(server.endpoint()));
    c.setup();
    mark();
    EXPECT_EQ(outcome(pub::publish_vault(env(), root)), c.vault) << c.name;
    EXPECT_EQ(outcome(pub::publish_if_due(env(), root)), c.if_due) << c.name;
    EXPECT_EQ(!requests().empty(), c.sends) << c.name;
    EXPECT_FALSE(state().namespace_hex) << c.name;
  }
}

TEST_F(VaultPublish, TheRepairAsksAtMostOncePerTenMinutes) {
  ASSERT_EQ(outcome(pub::publish_vault(env(), root)), "ok");
  mark();
  auto count_listings = [&] {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r == "GET /b2b/vaults";
    return n;
  };
  // Listed: no repair; a second pushing cycle ten seconds later asks nothing.
  EXPECT_EQ(outcome(pub::repair_if_unbound(env(), root, state())), "none");
  EXPECT_EQ(count_listings(), 1u);
  EXPECT_EQ(state().last_bindings_check_ms, 1'700'000'040'000u);
  host.advance_millis(10'000);
  EXPECT_EQ(outcome(pub::repair_if_unbound(env(), root, state())), "none");
  EXPECT_EQ(count_listings(), 0u);

  // A failing check still waits its ten minutes.
  server.command("fault_add", json{{"match", {{"route", "b2b"}, {"count", 0}}}, {"action", {{"kind", "status"}, {"status", 500}}}}.dump());
  host.advance_millis(600'000);
  EXPECT_EQ(outcome(pub::repair_if_unbound(env(), root, state())), "Transport");
  EXPECT_EQ(count_listings(), 1u);
  host.advance_millis(60'000);
  EXPECT_EQ(outcome(pub::repair_if_unbound(env(), root, state())), "none");
  EXPECT_EQ(count_listings(), 0u);

  // A check stored a day ahead (the clock went back) is due now.
  server.command("fault_clear", "{}");
  ASSERT_TRUE(sync::state::update_sync_state(io, root, [&](sync::state::SyncState& s) {
    s.last_bindings_check_ms = host.now_unix_millis() + 86'400'000;
    return sync::state::Change<bool>{true, true};
  }));
  EXPECT_EQ(outcome(pub::repair_if_unbound(env(), root, state())), "none");
  EXPECT_EQ(count_listings(), 1u);
}

TEST_F(VaultPublish, AnUnlistedVaultIsPublishedAgain) {
  // The recorded namespace is one the server has never heard of.
  ASSERT_TRUE(sync::state::update_sync_state(io, root, [&](sync::state::SyncState& s) {
    s.namespace_hex = namespace_hex();
    return sync::state::Change<bool>{true, true};
  }));
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(outcome(pub::repair_if_unbound(env(), root, state())), "none");
  const auto sent = requests();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "PUT /vault.meta?account=" + namespace_hex()), sent.end());
  // The namespace was already recorded, so the receipt reports no change.
  EXPECT_EQ(std::count_if(log.lines->begin(), log.lines->end(),
                          [](const std::string& l) { return l.find("still does not list this vault") != std::string::npos; }),
            1);
}

TEST(PublishRules, RecordAndRepairDecisions) {
  const std::string ns = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> upper = {"0123456789ABCDEF0123456789ABCDEF"};
  EXPECT_FALSE(pub::needs_repair(ns, upper));
  EXPECT_FALSE(pub::needs_repair(std::nullopt, {}));
  EXPECT_TRUE(pub::needs_repair(ns, {}));
  EXPECT_TRUE(pub::needs_repair(ns, std::vector<std::string>{ns.substr(1), ns + "0"}));

  const struct {
    bool person_born;
    std::optional<std::string> recorded, remote;
    bool changed;
    std::optional<std::string> namespace_after;
    bool stamped;
  } cases[] = {
      {true, std::nullopt, std::nullopt, true, ns, true},
      {true, ns, std::nullopt, false, ns, true},
      {true, std::nullopt, "ab", false, ns, false},
      {false, std::nullopt, std::nullopt, false, std::nullopt, true},
      {false, std::nullopt, "ab", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    kelo_format::sync_state::SyncState s;
    s.namespace_hex = c.recorded;
    EXPECT_EQ(pub::record_publish(s, c.person_born, ns, c.remote, "hash", 60'000), c.changed);
    EXPECT_EQ(s.namespace_hex, c.namespace_after);
    EXPECT_EQ(s.published_at_ms.has_value(), c.stamped);
    EXPECT_EQ(s.meta_baseline_hex.has_value(), c.stamped);
  }
}

}  // namespace

}  // namespace sync_publish_test
