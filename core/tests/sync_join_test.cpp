// Joining an account from a second device against the fake sync server: an
// account made by the creation code on a first device, its vault.meta on the
// server, and a new device that joins with the password or the phrase. What
// each refusal leaves behind matters as much as the refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "creation_rig.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/join.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/account/account_number.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace sync_join_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace join = sync::join;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using nlohmann::json;
using sync::SyncDeviceError;

const std::string kPassword = "a long enough password";

// An owner vault made on the first device at test cost: what its owner
// types on the second one, and the vault.meta the server holds.
struct Account {
  std::string number;
  std::string phrase;
  std::vector<std::uint8_t> meta;
  std::string hash_hex;
};

const Account& account() {
  static const Account a = [] {
    creation_rig::CreationRig rig;
    auto begun = rig.begin(kPassword);
    EXPECT_TRUE(begun);
    auto committed = rig.commit(begun->session_token);
    EXPECT_TRUE(committed && *committed);
    Account out;
    out.number = begun->account_number;
    for (const auto& w : *begun->phrase) out.phrase += (out.phrase.empty() ? "" : " ") + std::string(w.view());
    out.meta = rig.read(rig.root(**committed) / "vault.meta");
    out.hash_hex =
        kelo::hex::encode_lower(protocol::account_number::parse_account_number(out.number)->hash.bytes);
    return out;
  }();
  return a;
}

std::string sha256_hex(const std::vector<std::uint8_t>& b) {
  return kelo::hex::encode_lower(kelo_core::vault_meta_hash::vault_meta_sha256(b));
}

// The second device, with its own data and config directories.
struct JoinRig : unlock_rig::Rig {
  testkit::FakeSyncServer server;
  VaultId minted;

  explicit JoinRig(testkit::FakeSyncServer::Options options = {}) : server(std::move(options)) {
    minted = kelo_core::vault_registry::mint_unique_vault_id(tmp / "data");
  }

  void publish(const std::vector<std::uint8_t>& meta = account().meta, const std::string& hash = account().hash_hex) {
    server.command("provision", json{{"account", hash}, {"vault_meta_b64", kelo::base64::encode(meta)}}.dump());
  }
  kelo::Result<join::JoinResult, SyncDeviceError> join(std::string credential = kPassword, bool recovery = false,
                                                       std::string number = account().number,
                                                       std::optional<std::string> url = std::nullopt) {
    const auto n = neighbours();
    return join::join_account_from_host(
        env(), n, {url ? *url : server.endpoint(), std::move(number), kelo::SecretString(credential), recovery},
        minted);
  }
  fs::path container() const { return root(minted); }
  fs::path config_file() const { return tmp / "config" / "sync-config.json"; }
  // The endpoint a refused join must leave in place.
  void configure_other() {
    ASSERT_TRUE(sync::config::set_endpoint(std::string("http://127.0.0.1:1"), std::nullopt, std::nullopt, host, disk));
  }
  std::optional<std::string> endpoint() {
    auto c = sync::config::read_config(disk, config_file());
    return c ? c->endpoint_url : std::nullopt;
  }
  sync::state::SyncState sync_state() { return *sync::state::read_sync_state(disk, container()); }
  bool has_token() { return fs::exists(container() / "sync-token"); }
  void mark(std::string_view name) { server.command("mark", json{{"name", name}}.dump()); }
  json log_since(std::string_view name) {
    return json::parse(server.command("log", json{{"since", name}}.dump()).json).at("entries");
  }
};

}  // namespace

TEST(JoinAccount, APasswordJoinOpensTheVaultAsAnUnlockWouldAndNamesTheServerLast) {
  JoinRig rig;
  rig.publish();
  unlock_rig::open_slot(rig.state, unlock_rig::kVaultA);  // the vault that was open
  rig.configure_other();
  rig.mark("start");
  const auto r = rig.join("  " + kPassword, false, "\t " + account().number + "\xe3\x80\x80");
  ASSERT_FALSE(r);  // the typed password is not trimmed
  EXPECT_EQ(r.error(), SyncDeviceError::BadRequest);
  rig.hooks.clear();

  const auto done = rig.join(kPassword, false, "\t " + account().number + "\xe3\x80\x80");
  ASSERT_TRUE(done) << sync::to_string(done.error());
  EXPECT_EQ(done->vault_id, rig.minted.to_string());
  EXPECT_FALSE(done->pending);
  EXPECT_FALSE(done->needs_password_reset);
  EXPECT_EQ(join::join_result_json_text(*done),
            R"({"vault_id":")" + rig.minted.to_string() + R"(","pending":false,"fingerprint":null,"device_id_hex":")" +
                done->device_id_hex + R"(","needs_password_reset":false})");

  EXPECT_EQ(rig.state.slot_kind(rig.minted), SlotKind::Unlocked);
  EXPECT_EQ(rig.state.active_vault_id(), rig.minted);
  EXPECT_EQ(rig.state.slot_kind(unlock_rig::kVaultA), SlotKind::Empty);
  // The displaced vault was torn down, then the joined one got what an
  // unlock gives.
  EXPECT_TRUE(rig.hooks.called_in_order({"persist_search_index", "zeroize_search_index", "zeroize_vault_indices",
                                         "zeroize_attachment_refs", "hydrate_attachment_refs", "hydrate_search_index"}))
      << rig.hooks.joined_names();
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 1u);

  const auto s = rig.sync_state();
  EXPECT_EQ(s.account_hash_hex, account().hash_hex);
  EXPECT_EQ(s.device_id_hex, done->device_id_hex);
  EXPECT_EQ(s.meta_baseline_hex, sha256_hex(account().meta));
  EXPECT_EQ(s.token_origin, sync::http_transport::endpoint_origin(rig.server.endpoint()));
  // The pipeline stamped the account membership into the served file.
  EXPECT_EQ(rig.nb.count("stamp_membership_field"), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((rig.container() / "vault.meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(rig.has_token());
  EXPECT_EQ(rig.endpoint(), rig.server.endpoint());

  // The metadata went out without a token; no request carried one.
  std::vector<std::string> routes;
  for (const auto& e : rig.log_since("start")) {
    routes.push_back(e.at("route"));
    EXPECT_TRUE(e.at("token").is_null()) << e.dump();
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"vault_meta", "vault_meta", "register", "scram_init", "scram_final"}));
  EXPECT_EQ(rig.server.take_violations(), "[]");
}

TEST(JoinAccount, ARecoveryJoinWaitsForItsNewPassword) {
  JoinRig rig;
  rig.publish();
  unlock_rig::open_slot(rig.state, unlock_rig::kVaultA);
  const auto done = rig.join(account().phrase, true);
  ASSERT_TRUE(done) << sync::to_string(done.error());
  EXPECT_TRUE(done->needs_password_reset);
  EXPECT_FALSE(done->pending);
  EXPECT_EQ(rig.state.slot_kind(rig.minted), SlotKind::Recovering);
  // The open vault stays open until the new password is set.
  EXPECT_EQ(rig.state.active_vault_id(), unlock_rig::kVaultA);
  EXPECT_EQ(rig.hooks.count("zeroize_search_index"), 0u);
  EXPECT_EQ(rig.hooks.count("hydrate_search_index"), 0u);
  EXPECT_TRUE(rig.has_token());

  ASSERT_TRUE(kelo_core::plugins::vault_recover::complete_recovery(
      rig.env(), {rig.minted.to_string(), kelo::SecretString("another long password")}));
  EXPECT_EQ(rig.state.slot_kind(rig.minted), SlotKind::Unlocked);
  EXPECT_EQ(rig.state.active_vault_id(), rig.minted);
}

TEST(JoinAccount, AnotherDeviceRegistersAgainstTheExistingVerifierAndWaitsForApproval) {
  JoinRig rig;
  rig.publish();
  ASSERT_TRUE(rig.join());  // the account's first device is approved
  // The next device of the account: its registration meets the verifier.
  rig.minted = kelo_core::vault_registry::mint_unique_vault_id(rig.tmp / "data");
  rig.hooks.clear();
  rig.mark("again");
  const auto done = rig.join();
  ASSERT_TRUE(done) << sync::to_string(done.error());
  EXPECT_TRUE(done->pending);
  EXPECT_FALSE(rig.has_token());
  EXPECT_EQ(rig.sync_state().device_id_hex, done->device_id_hex);
  EXPECT_EQ(rig.state.slot_kind(rig.minted), SlotKind::Unlocked);
  const auto log = rig.log_since("again");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].at("route"), "register");
  EXPECT_EQ(log[1].at("status"), 409);
  // Nothing to sync yet: the loop is not woken.
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 0u);
}

TEST(JoinAccount, RefusalsLeaveTheEndpointAndNoContainerOrToken) {
  const auto other = protocol::account_number::from_entropy_95(7, 7);
  const auto other_hex = kelo::hex::encode_lower(other.hash.bytes);
  struct Row {
    const char* name;
    bool publish;
    std::string credential;
    bool recovery;
    std::string number;
    std::optional<std::uint32_t> ceiling;
    std::string fault;  // a fault rule, "" for none
    SyncDeviceError want;
    bool authenticated;  // some /auth request was sent
  } rows[] = {
      {"wrong password", true, "wrong password", false, account().number, {}, "", SyncDeviceError::BadRequest, false},
      {"password as phrase", true, kPassword, true, account().number, {}, "", SyncDeviceError::BadRequest, false},
      {"no metadata on the server", false, kPassword, false, account().number, {}, "", SyncDeviceError::DeviceNotFound,
       false},
      {"unreadable account number", true, kPassword, false, "KL-0000", {}, "", SyncDeviceError::BadRequest, false},
      {"another account's number", true, kPassword, false, other.display, {}, "", SyncDeviceError::DeviceNotFound,
       false},
      {"served cost above this host", true, kPassword, false, account().number, 8191, "",
       SyncDeviceError::KdfTooLargeForHost, false},
      {"served cost within this host", true, "wrong password", false, account().number, 8192, "",
       SyncDeviceError::BadRequest, false},
      {"registration refused", true, kPassword, false, account().number, {},
       R"({"match":{"route":"register"},"action":{"kind":"status","status":401}})", SyncDeviceError::Transport, true},
      {"login refused", true, kPassword, false, account().number, {},
       R"({"match":{"route":"scram_final"},"action":{"kind":"status","status":403,"error_code":"frozen"}})",
       SyncDeviceError::AccountFrozen, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinRig rig;
    if (row.publish) rig.publish();
    if (!row.fault.empty()) rig.server.command("fault_add", row.fault);
    rig.host.set_max_kdf_memory_kib(row.ceiling);
    rig.configure_other();
    unlock_rig::open_slot(rig.state, unlock_rig::kVaultA);
    const std::string config_before = testkit::read_text(rig.config_file());
    rig.mark("start");
    const auto r = rig.join(row.credential, row.recovery, row.number);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    EXPECT_EQ(testkit::read_text(rig.config_file()), config_before);
    EXPECT_FALSE(rig.has_token());
    bool authenticated = false;
    for (const auto& e : rig.log_since("start"))
      authenticated = authenticated || e.at("path").get<std::string>().starts_with("/auth");
    EXPECT_EQ(authenticated, row.authenticated);
    // A refused credential takes its container with it; a refused login
    // keeps the opened vault.
    EXPECT_EQ(fs::exists(rig.container()), row.authenticated);
    EXPECT_EQ(rig.state.slot_kind(rig.minted), row.authenticated ? SlotKind::Unlocked : SlotKind::Empty);
    // A vault the opened one displaced is torn down all the same; one it
    // did not displace stays open as it was.
    EXPECT_EQ(rig.state.active_vault_id(), row.authenticated ? rig.minted : unlock_rig::kVaultA);
    EXPECT_EQ(rig.hooks.count("zeroize_search_index"), row.authenticated ? 1u : 0u);
    EXPECT_EQ(rig.hooks.count("hydrate_search_index"), 0u);
    rig.server.take_violations();
  }

  // Metadata the server holds under the number's hash, but of another
  // account: refused before anything is written.
  JoinRig rig;
  rig.publish(account().meta, other_hex);
  EXPECT_EQ(rig.join(kPassword, false, other.display).error(), SyncDeviceError::BadRequest);
  EXPECT_FALSE(fs::exists(rig.container()));
}

TEST(JoinAccount, AContainerThatHoldsAMetadataFileIsOnlyReusedForItsOwnAccount) {
  const auto foreign = unlock_fixtures::Vault(protocol::account_number::from_entropy_95(7, 7).hash).klv1;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> existing;
    std::optional<SyncDeviceError> want;
    std::vector<std::uint8_t> after;
    std::string event;
  } rows[] = {
      {"another account", foreign, SyncDeviceError::AccountMismatch, foreign, "account_mismatch"},
      {"this account", account().meta, std::nullopt, account().meta, "already_bootstrapped"},
      {"unparsable", {'j', 'u', 'n', 'k'}, std::nullopt, account().meta, "replacing_unparseable_meta"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinRig rig;
    rig.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;  // vault.meta stays as joined
    rig.publish();
    rig.put(rig.container() / "vault.meta", row.existing);
    sync::state::SyncState before;
    before.meta_baseline_hex = std::string(64, '0');
    ASSERT_TRUE(sync::state::write_record(rig.disk, rig.container(), before));
    unlock_rig::LogCapture log;
    const auto r = rig.join();
    EXPECT_EQ(log.count_event(row.event), 1u);
    EXPECT_EQ(rig.read(rig.container() / "vault.meta"), row.after);
    if (row.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.want);
      // Not minted by this join: the container stays.
      EXPECT_TRUE(fs::exists(rig.container()));
      continue;
    }
    ASSERT_TRUE(r) << sync::to_string(r.error());
    // Re-authenticating leaves the baseline of the file it did not write.
    EXPECT_EQ(rig.sync_state().meta_baseline_hex,
              row.existing == account().meta ? std::string(64, '0') : sha256_hex(account().meta));
  }
}

TEST(JoinAccount, AnUntrustedCertificateFailsBeforeAnythingIsStored) {
  testkit::TempDir dir;
  const auto pki = testkit::make_test_tls(dir.path());
  JoinRig rig({"{}", pki.cert.string(), pki.key.string()});
  ASSERT_TRUE(rig.server.endpoint().starts_with("https://"));
  rig.publish();
  const auto r = rig.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncDeviceError::TlsFailure);
  EXPECT_FALSE(fs::exists(rig.config_file()));
  EXPECT_FALSE(fs::exists(rig.container()));
  // A remote plain-HTTP address is no endpoint at all.
  EXPECT_EQ(rig.join(kPassword, false, account().number, "http://sync.example.org").error(),
            SyncDeviceError::Transport);
}

TEST(JoinAccount, AnotherVaultsTokenNeverReachesTheJoinedServer) {
  // Vault A is enrolled with server A, the device's endpoint.
  JoinRig rig;
  testkit::FakeSyncServer server_a;
  const std::string hash_a(32, 'b');
  const std::string token_a = [&] {
    return json::parse(server_a.command("provision", json{{"account", hash_a}, {"device", std::string(32, 'c')}}.dump())
                           .json)
        .at("token")
        .get<std::string>();
  }();
  const auto root_a = rig.root(unlock_rig::kVaultA);
  fs::create_directories(root_a);
  sync::state::SyncState s;
  s.account_hash_hex = hash_a;
  s.device_id_hex = std::string(32, 'c');
  s.token_origin = sync::http_transport::endpoint_origin(server_a.endpoint());
  ASSERT_TRUE(sync::state::write_record(rig.disk, root_a, s));
  ASSERT_TRUE(sync::token_store::FileTokenStore::store(rig.disk, root_a, *kelo::hex::decode_lower_vec(token_a)));
  ASSERT_TRUE(sync::config::set_endpoint(server_a.endpoint(), std::nullopt, std::nullopt, rig.host, rig.disk));

  rig.publish();
  ASSERT_TRUE(rig.join());
  EXPECT_EQ(rig.endpoint(), rig.server.endpoint());
  // Vault A opened again asks the account plane, now pointed at the joined
  // server: its token stays home.
  unlock_rig::open_slot(rig.state, unlock_rig::kVaultA);
  rig.mark("after");
  EXPECT_FALSE(sync::devices::list_devices_from_host(rig.env()));
  for (const auto& e : rig.log_since("after")) EXPECT_TRUE(e.at("token").is_null()) << e.dump();
  EXPECT_EQ(rig.server.take_violations(), "[]");
}

}  // namespace sync_join_test
