// The account plane against the fake sync server on loopback: which token
// goes to which server, the device list, approval and revocation, the
// account status, the head fingerprint and the one-request steps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/net/request_steps.hpp"
#include "protocol/identity/vault_head.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_account_plane_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace dev = sync::devices;
namespace steps = sync::request_steps;
using nlohmann::json;
using sync::SyncDeviceError;

// All four account and device ids used with the server are 32 hex digits. kAccount and kOther
// differ only in their first digit, and kOther is never provisioned, so a request for it gets the
// server's answer for an account it does not know.
const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kOther = "1123456789abcdef0123456789abcdef";
const std::string kDevice = "aa00000000000000000000000000000a";
const std::string kPending = "bb00000000000000000000000000000b";
const std::string kPerson = "cc00000000000000000000000000000c";
const std::string kPersonDevice = "dd00000000000000000000000000000d";
// 64 hex digits stand for 32 bytes. The value is fixed so that the server and person-auth.json can
// be given the same token without passing it around.
const std::string kPersonToken(64, 'e');
constexpr std::string_view kVaultId = "0190f5a0-0000-7000-8000-000000000001";

// Dereferences the parsed origin without a check, so it is only for endpoints that are known to
// parse, as those of a running fake server do.
std::string origin_of(const testkit::FakeSyncServer& s) { return *sync::http_transport::endpoint_origin(s.endpoint()); }

// The cast to unsigned char is needed because std::toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Repeats one byte 32 times, so keys made from different bytes always differ and a test can tell
// them apart.
kelo_core::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return kelo_core::Key32(k);
}

// One installation: its directories, session state and command environment.
struct Device {
  // The order of the members is the order of construction: the host takes its paths from dir, io
  // is built on rt, and env is built from everything above it. Destruction runs in reverse, so the
  // directory goes last. Moving a member changes both.
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{dir.path() / "data", dir.path() / "cfg"};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  kelo_core::CommandEnv env{rt, state, host, io, hooks};

  // The root the commands resolve with nothing unlocked.
  fs::path legacy_root() const { return dir.path() / "data" / "vault"; }
  // The directory that belongs to kVaultId. Tests enrol here when that vault is unlocked and in
  // legacy_root when nothing is.
  fs::path id_root() const { return dir.path() / "data" / "vaults" / std::string(kVaultId); }

  // Writes a config with only the endpoint filled in. The ASSERT in this and the other void
  // helpers returns from the helper alone; the test goes on after it with the failure recorded.
  void set_endpoint(std::optional<std::string> url) {
    auto path = sync::config::config_path_from_host(host, io);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(io, *path, {url, std::nullopt, std::nullopt}));
  }
  // Puts raw text in place so that a config which does not parse can be tested, which write_config
  // could not produce. The path is spelled out here, so it has to stay in step with the one
  // config_path_from_host gives.
  void write_config_text(std::string_view text) {
    testkit::put_file(dir.path() / "cfg" / "sync-config.json", text);
  }
  // What enrolment leaves: the identity and the origin, then the token.
  void enrol(const fs::path& root, std::string_view token_hex, std::optional<std::string> origin,
             std::optional<std::string> device = kDevice) {
    // The directory has to exist before the record and the token are written into it.
    fs::create_directories(root);
    sync::state::SyncState s;
    // Starts from an empty SyncState, so a second call carries over nothing from the first. Tests
    // use this to drop the origin or the device id by enrolling again with nullopt.
    s.device_id_hex = std::move(device);
    s.token_origin = std::move(origin);
    ASSERT_TRUE(sync::state::write_record(io, root, s));
    // The token store takes raw bytes while the server hands out hex, hence the decoding.
    auto bytes = kelo::hex::decode_ci_vec(token_hex);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(sync::token_store::FileTokenStore::store(io, root, *bytes));
  }
  void person_auth(std::string_view token, std::optional<std::string> origin) {
    json j = {{"person_id_hex", kPerson}, {"device_id_hex", kPersonDevice}, {"registered", true}, {"token_hex", token}};
    // With no origin the key is left out of the file altogether; it is not written as null.
    if (origin) j["token_origin"] = *origin;
    testkit::put_file(dir.path() / "cfg" / "person-auth.json", j.dump());
  }
  // Unlocks the vault of kVaultId: owner-held with a root key, else held as
  // a member.
  void unlock(bool owner, std::string_view meta_magic) {
    fs::create_directories(id_root());
    // The tests pick the vault's generation through the magic at the start of vault.meta. The four
    // dots are only filler after it.
    testkit::put_file(id_root() / "vault.meta", std::string(meta_magic) + "....");
    kelo_core::UnlockedVault v{.items_key = key_of(1), .meta_sha256 = {}, .binding_id = {}, .unlocked_at_ms = 0,
                               .root_key = std::nullopt, .group_key = std::nullopt};
    // Exactly one of the two keys is set. Having a root key is what makes the vault owner-held;
    // the group key alone makes it member-held, and the choice of token depends on that.
    if (owner) v.root_key = key_of(2);
    else v.group_key = key_of(3);
    ASSERT_TRUE(state.set_unlocked_locking_others(*kelo_core::VaultId::parse(kVaultId), std::move(v),
                                                   state.lock_ticket()));
  }
};

// One server that knows both credentials: the vault account's token for kDevice, and the person's
// token for kPersonDevice with the owner role on the same account. Since both are accepted, the
// device that a listing shows tells which token was sent.
struct Server {
  testkit::FakeSyncServer s;
  std::string token;  // the vault account's, for kDevice

  // A constructor cannot use the ASSERT macros, because they return from the function, so a failed
  // setup is recorded with EXPECT instead.
  Server() {
    token = s.provision(kAccount, kDevice);
    // The inner braces around the account and the role become a JSON object with the account id as
    // key, because nlohmann reads a list made up of string-led pairs as an object.
    EXPECT_TRUE(s.command("create_person", json({{"person", kPerson}, {"device", kPersonDevice},
                                                 {"token", kPersonToken}, {"namespaces", {{kAccount, "owner"}}}})
                                               .dump())
                    .ok);
  }
  // The requests since the last call.
  json requests() {
    // Reads the log from the mark and then moves the mark, so entries are reported once. A test
    // that counts requests first calls this and drops the result, which sets the mark after the
    // setup traffic.
    auto r = s.command("log", R"({"since":"m"})");
    json entries = r.ok ? json::parse(r.json)["entries"] : json::array();
    s.command("mark", R"({"name":"m"})");
    return entries;
  }
  // Makes the server answer a request on the route with the given status. The tests add one fault
  // for each request they want to fail; the next request on that route gets the server's real
  // answer again.
  void fault(std::string_view route, int status, std::optional<std::string> raw = std::nullopt) {
    json action = {{"kind", "status"}, {"status", status}};
    // Without raw text only the status is set. With it the body is sent exactly as given, which
    // lets a test serve JSON that is malformed or has unusual fields.
    if (raw) {
      action["body"] = "raw";
      action["raw"] = *raw;
    }
    ASSERT_TRUE(s.command("fault_add", json({{"match", {{"route", route}}}, {"action", action}}).dump()).ok);
  }
  // Looks at the server's own record, not at what a command reports. An unknown id gives a null
  // value, since operator[] on a non-const json adds the key, so the comparison in the test fails
  // without an exception.
  json device(std::string_view id) {
    auto r = s.command("dump", json({{"account", kAccount}}).dump());
    return json::parse(r.json)["accounts"][kAccount]["devices"][std::string(id)];
  }
};

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> ids(const std::vector<dev::DeviceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.device_id_hex);
  return out;
}

// The token stays the same while the configured endpoint and the recorded origin change around it.
// Each mismatch must end in NotEnrolled, and the request logs prove that it was found before
// anything was sent.
TEST(AccountPlaneOrigin, TokensGoOnlyToTheServerThatIssuedThem) {
  Server a;
  Server b;
  a.requests();
  b.requests();
  Device d;
  d.enrol(d.legacy_root(), a.token, origin_of(a.s));
  // The origin on record is that of server a, the endpoint now that of server b. Account status
  // reports the same refusal as an empty result, not an error.
  d.set_endpoint(b.s.endpoint());
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);
  EXPECT_FALSE(dev::account_status_from_host(d.env));
  // The error alone would not show where the token went. An empty log at b shows that the refusal
  // was local and not an answer from b.
  EXPECT_TRUE(b.requests().empty());

  d.set_endpoint(a.s.endpoint());
  auto listed = dev::list_devices_from_host(d.env);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), std::vector<std::string>{kDevice});
  EXPECT_TRUE((*listed)[0].is_current);
  // One listing costs one request. The call also moves the mark, so the check for an empty log
  // further down covers just the refused attempts after this point.
  EXPECT_EQ(a.requests().size(), 1u);

  d.enrol(d.legacy_root(), a.token, std::nullopt);  // recorded by a build that knew no origin
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);
  d.enrol(d.legacy_root(), a.token, "http://127.0.0.1:1");  // another port is another server
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);

  // The person token follows the same rule.
  d.unlock(/*owner=*/false, "NTV8");
  // Unlocking as a member switches the commands to the person token, here issued by b while the
  // endpoint is still a. The vault's own token is on disk too but must not be used as a fallback.
  d.person_auth(kPersonToken, origin_of(b.s));
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);
  d.person_auth(kPersonToken, std::nullopt);
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);
  // Covers the four refused listings since the last count: two with the vault token and two with
  // the person token.
  EXPECT_TRUE(a.requests().empty());
  EXPECT_TRUE(b.requests().empty());

  // A shared vault's owner member token is bound the same way.
  using sync::token_store::VaultBearer;
  const fs::path root = d.legacy_root();
  // The root is passed in, so this reads the record in legacy_root even though another vault is
  // unlocked by now.
  auto owner_token = [&] { return sync::token_store::read_bound_token(d.host, d.io, root, VaultBearer::OwnerMemberToken); };
  EXPECT_EQ(owner_token().error(), SyncDeviceError::NotEnrolled);  // none recorded
  sync::state::SyncState s;
  // One byte is enough here, because the token is only read back and compared and never sent.
  s.owner_member_token_hex = "0f";
  s.token_origin = origin_of(b.s);
  ASSERT_TRUE(sync::state::write_record(d.io, root, s));
  EXPECT_EQ(owner_token().error(), SyncDeviceError::NotEnrolled);
  // Nothing in the record changes, only the endpoint. The token becomes readable because its
  // origin now matches.
  d.set_endpoint(b.s.endpoint());
  auto bound = owner_token();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->token_hex.view(), "0f");
  // The result carries the endpoint along with the token, so a caller can send to the very URL
  // that the origin was checked against.
  EXPECT_EQ(bound->endpoint_url, b.s.endpoint());
}

// Every case has both tokens on disk, both valid at the same server, so the outcome rests on the
// choice alone. Member-held vaults use the person token whatever their magic. For an owner, NTV7
// selects the person token and NTV6 the vault's own.
TEST(AccountPlaneChoice, MemberAndPersonBornVaultsUseThePersonToken) {
  Server a;
  const struct {
    const char* name;
    std::optional<bool> owner;  // none: nothing unlocked
    std::string magic;
    std::string want_device;
  } cases[] = {
      {"member-held", false, "NTV6", kPersonDevice},
      {"NTV7 owner", true, "NTV7", kPersonDevice},
      {"NTV6 owner", true, "NTV6", kDevice},
      {"nothing unlocked", std::nullopt, "NTV6", kDevice},
      {"nothing unlocked, person-born", std::nullopt, "NTV8", kPersonDevice},
  };
  for (const auto& c : cases) {
    // A fresh installation for each case, so no unlocked vault or file from the previous one
    // remains. The server is shared, as listing changes nothing on it.
    Device d;
    d.set_endpoint(a.s.endpoint());
    d.person_auth(kPersonToken, origin_of(a.s));
    // An unlocked vault is resolved to its own directory. With nothing unlocked the commands fall
    // back to legacy_root, and the magic in its vault.meta is then the only hint as to which token
    // applies.
    if (c.owner) {
      d.unlock(*c.owner, c.magic);
      d.enrol(d.id_root(), a.token, origin_of(a.s));  // a sync-token of its own
    } else {
      d.enrol(d.legacy_root(), a.token, origin_of(a.s));
      testkit::put_file(d.legacy_root() / "vault.meta", c.magic + "....");
    }
    auto listed = dev::list_devices_from_host(d.env);
    ASSERT_TRUE(listed) << c.name;
    EXPECT_EQ(ids(*listed), std::vector<std::string>{c.want_device}) << c.name;
    // In the person cases the sync record still names kDevice. The entry can only be current if
    // the comparison uses the device id stored with the person token.
    EXPECT_TRUE((*listed)[0].is_current) << c.name;
  }
}

// Pieces are added one at a time, and the error shows which check comes first. With both token and
// endpoint absent the answer is NotEnrolled, so the token is looked for before the endpoint.
TEST(AccountPlaneChoice, MissingPiecesInTheirOrder) {
  Server a;
  Device d;
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);  // no token, no endpoint
  d.enrol(d.legacy_root(), a.token, origin_of(a.s));
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotConfigured);
  // A config that does not parse counts as having no endpoint.
  d.write_config_text("{not json");
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotConfigured);
  // The token's origin does not match this endpoint either, yet the answer is Transport and not
  // NotEnrolled. The check on the URL therefore comes before the comparison of origins.
  d.set_endpoint("http://sync.example.com");  // plain HTTP leaves the machine: no transport
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::Transport);

  d.set_endpoint(a.s.endpoint());
  // Overwrites the stored token by hand, with upper-case digits and a line end. The listing goes
  // through to the real server, so both must be tolerated on reading.
  testkit::put_file(d.legacy_root() / "sync-token", upper(a.token) + "\n");  // read back in lower case
  EXPECT_TRUE(dev::list_devices_from_host(d.env));

  d.unlock(/*owner=*/false, "NTV8");
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);  // no person-auth.json
  // An empty token counts as none. A person-auth.json that does not parse is Internal instead,
  // unlike the sync config, where broken text gives NotConfigured.
  d.person_auth("", origin_of(a.s));
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::NotEnrolled);
  testkit::put_file(d.dir.path() / "cfg" / "person-auth.json", "{not json");
  EXPECT_EQ(dev::list_devices_from_host(d.env).error(), SyncDeviceError::Internal);
}

TEST(DeviceList, StatusesBodiesAndTheCurrentEntry) {
  Server a;
  Device d;
  d.set_endpoint(a.s.endpoint());
  d.enrol(d.legacy_root(), a.token, origin_of(a.s));

  // One body with many oddities: an unknown field, ids out of order, a duplicate id, a trailing
  // line end and is_current claims from the server. All of them must be accepted, and the claims
  // ignored.
  a.fault("devices", 200,
          R"({"extra":1,"devices":[{"device_id_hex":"ab","approved":true,"retired":false},)"
          R"({"device_id_hex":"a","approved":false,"retired":true,"is_current":true},)"
          R"({"device_id_hex":"ab","approved":false,"retired":false},)"
          R"({"device_id_hex":")" + upper(kDevice) + R"(","approved":true,"retired":false,"is_current":true}]})" "\n");
  auto sorted = dev::list_devices_from_host(d.env);
  ASSERT_TRUE(sorted);
  // Ids sort by byte value, so the upper-case one starting with "AA" comes before "a", and "a"
  // before its extension "ab".
  EXPECT_EQ(ids(*sorted), (std::vector<std::string>{upper(kDevice), "a", "ab", "ab"}));
  EXPECT_TRUE((*sorted)[2].approved);  // equal ids keep the server's order
  EXPECT_FALSE((*sorted)[3].approved);
  // The id comparison is exact: the upper-case form of kDevice is not taken for this device,
  // although the server marked it as current.
  for (const auto& e : *sorted) EXPECT_FALSE(e.is_current) << e.device_id_hex;
  // Parsing and dumping again puts the keys in alphabetical order, so this compares values only.
  // The next check compares the text itself and so pins the order in which the keys are written.
  EXPECT_EQ(json::parse(dev::devices_json_text(*sorted))[1].dump(),
            R"({"approved":false,"device_id_hex":"a","is_current":false,"retired":true})");
  EXPECT_EQ(dev::devices_json_text({{"a", true, false, true}}),
            R"([{"device_id_hex":"a","approved":true,"retired":false,"is_current":true}])");

  // Only 401 is told apart; other bad statuses and unusable bodies are Transport. Text after the
  // JSON spoils the body, though a line end does not, and one entry without "retired" fails the
  // whole list.
  const struct {
    int status;
    std::optional<std::string> body;
    SyncDeviceError want;
  } failures[] = {
      {401, std::nullopt, SyncDeviceError::Unauthenticated},
      {404, std::nullopt, SyncDeviceError::Transport},
      {500, std::nullopt, SyncDeviceError::Transport},
      {200, std::string(R"({"devices":[]} trailing)"), SyncDeviceError::Transport},
      {200, std::string(R"({"devices":[{"device_id_hex":"a","approved":true}]})"), SyncDeviceError::Transport},
  };
  for (const auto& f : failures) {
    a.fault("devices", f.status, f.body);
    EXPECT_EQ(dev::list_devices_from_host(d.env).error(), f.want) << f.status << " " << f.body.value_or("");
  }
  // An object without a device list is an empty list, not an error.
  a.fault("devices", 200, std::string("{}"));
  EXPECT_TRUE(dev::list_devices_from_host(d.env).value().empty());

  // Without a durable device id no entry is this device's.
  d.enrol(d.legacy_root(), a.token, origin_of(a.s), std::nullopt);
  auto anonymous = dev::list_devices_from_host(d.env);
  ASSERT_TRUE(anonymous);
  ASSERT_EQ(anonymous->size(), 1u);
  EXPECT_FALSE((*anonymous)[0].is_current);
}

TEST(DeviceActions, ApproveAndRevokeWithTheHold) {
  Server a;
  // Adds a second device to the account that still waits for approval, as the target of the
  // actions below.
  ASSERT_TRUE(a.s.command("provision", json({{"account", kAccount}, {"device", kPending}, {"approved", false}}).dump()).ok);
  Device d;
  d.set_endpoint(a.s.endpoint());
  d.enrol(d.id_root(), a.token, origin_of(a.s));
  // The commands start the hold without being handed it, so this is one object shared by the whole
  // process. It is ended first in case an earlier test left it running.
  auto& hold = sync::verify_hold();
  hold.end();
  // Sets the clock that the hold is measured against, so the checks do not depend on real time.
  d.host.set_now_millis(5'000'000);

  a.requests();
  EXPECT_EQ(dev::approve_device_from_host(d.env, kPending).error(), SyncDeviceError::Internal);  // locked
  EXPECT_EQ(dev::remove_device_from_host(d.env, kPending).error(), SyncDeviceError::Internal);
  d.unlock(/*owner=*/true, "NTV6");
  // An id of 31 digits is turned down before any request, as the empty log after it shows.
  EXPECT_EQ(dev::approve_device_from_host(d.env, kPending.substr(1)).error(), SyncDeviceError::BadRequest);
  EXPECT_TRUE(a.requests().empty());

  ASSERT_TRUE(dev::approve_device_from_host(d.env, upper(kPending)));
  EXPECT_EQ(a.device(kPending)["approved"], true);  // the server found the lower-case id
  EXPECT_TRUE(hold.is_held(d.host.now_unix_millis()));

  // Ended again so that the check after the failures can only see a hold that one of them started.
  hold.end();
  a.fault("approve", 500);
  EXPECT_EQ(dev::approve_device_from_host(d.env, kPending).error(), SyncDeviceError::Transport);
  a.fault("approve", 401);
  EXPECT_EQ(dev::approve_device_from_host(d.env, kPending).error(), SyncDeviceError::Unauthenticated);
  EXPECT_EQ(dev::approve_device_from_host(d.env, std::string(32, 'f')).error(), SyncDeviceError::DeviceNotFound);
  EXPECT_FALSE(hold.is_held(d.host.now_unix_millis()));  // a failed approval holds nothing

  ASSERT_TRUE(dev::remove_device_from_host(d.env, kPending));
  EXPECT_EQ(a.device(kPending)["revoked"], true);
  // Revoking succeeds without starting a hold; only an approval does that.
  EXPECT_FALSE(hold.is_held(d.host.now_unix_millis()));
  EXPECT_EQ(dev::remove_device_from_host(d.env, std::string(32, 'f')).error(), SyncDeviceError::DeviceNotFound);
}

// Whatever goes wrong, from missing setup to a closed server, ends in an empty optional that is
// written as "null". Callers cannot learn the reason from it.
TEST(AccountStatus, TheViewOrNullNeverAnError) {
  Server a;
  Device d;
  EXPECT_FALSE(dev::account_status_from_host(d.env));  // no endpoint, no token
  d.set_endpoint(a.s.endpoint());
  EXPECT_FALSE(dev::account_status_from_host(d.env));  // no token
  d.enrol(d.legacy_root(), a.token, origin_of(a.s));
  auto view = dev::account_status_from_host(d.env);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->device_count, 1u);
  EXPECT_EQ(view->vault_count, 1u);
  // The limit is copied from the view because it is the server's own default, which this test does
  // not fix.
  EXPECT_EQ(dev::account_status_json_text(view),
            R"({"stored_bytes":0,"device_count":1,"frozen":false,"quota_bytes":0,"max_devices":)" +
                std::to_string(view->max_devices) + R"(,"person":false,"vault_count":1})");
  EXPECT_EQ(dev::account_status_json_text(std::nullopt), "null");

  // Leaves out person and vault_count, which then read as false and 0. The next body leaves out
  // stored_bytes, and that gives no view at all.
  a.fault("account_status", 200, std::string(R"({"stored_bytes":5,"device_count":2,"frozen":true,"quota_bytes":9,"max_devices":3})"));
  EXPECT_EQ(dev::account_status_from_host(d.env), (dev::AccountStatusView{5, 2, true, 9, 3, false, 0}));
  a.fault("account_status", 200, std::string(R"({"device_count":2,"frozen":true,"quota_bytes":9,"max_devices":3})"));
  EXPECT_FALSE(dev::account_status_from_host(d.env));
  a.fault("account_status", 500);
  EXPECT_FALSE(dev::account_status_from_host(d.env));

  const std::string endpoint = a.s.endpoint();
  a.s.close();  // unreachable
  EXPECT_FALSE(dev::account_status_from_host(d.env));
}

TEST(HeadFingerprint, TheLastObservedHead) {
  Device d;
  fs::create_directories(d.legacy_root());
  EXPECT_EQ(dev::head_fingerprint_from_host(d.env).value(), std::nullopt);  // no sync state: empty log
  std::array<std::uint8_t, 32> head{};
  head.fill(0xab);
  const std::string lower = kelo::hex::encode_lower(head);
  sync::state::SyncState s;
  // An older entry of zeros, so that taking the first entry in place of the last would give
  // another fingerprint.
  s.vv_log.push_back({std::string(64, '0'), {}});
  // Stored in upper case, while the expected fingerprint is computed from the raw bytes, so
  // decoding must accept either case.
  s.vv_log.push_back({upper(lower), {}});
  ASSERT_TRUE(sync::state::write_record(d.io, d.legacy_root(), s));
  EXPECT_EQ(dev::head_fingerprint_from_host(d.env).value(), protocol::vault_head::head_fingerprint(head));
  // The last entry now has 63 digits. The result is no fingerprint; it does not fall back to the
  // valid entry before it.
  s.vv_log.push_back({lower.substr(1), {}});
  ASSERT_TRUE(sync::state::write_record(d.io, d.legacy_root(), s));
  EXPECT_EQ(dev::head_fingerprint_from_host(d.env).value(), std::nullopt);
  // A state file that is absent means an empty log, but one that cannot be parsed is an error.
  testkit::put_file(d.legacy_root() / "sync-state.json", "{not json");
  EXPECT_EQ(dev::head_fingerprint_from_host(d.env).error(), SyncDeviceError::Internal);
}

// The steps get the URL and token as arguments, so no installation is needed. The same status can
// mean different things: 403 is an empty result for the invite list but Unauthenticated for the
// vault meta and the upload.
TEST(RequestSteps, EachStepMapsItsStatuses) {
  Server a;
  const std::string url = a.s.endpoint();
  // Builds a new SecretString for each call, since a step takes the token as an argument of its
  // own.
  auto token = [&] { return kelo::SecretString(a.token); };
  const std::string invites = "/b2b/vaults/" + kAccount + "/invites";

  // An empty array means that the list was read and holds nothing. The 403 case next returns
  // success without a list, and the two must stay distinct.
  EXPECT_EQ(steps::fetch_invite_list(url, invites, token()).value(), json::array());
  EXPECT_EQ(steps::fetch_invite_list(url, "/b2b/vaults/" + kOther + "/invites", token()).value(), std::nullopt);  // 403
  EXPECT_EQ(steps::fetch_invite_list(url, invites, kelo::SecretString("00")).error(), SyncDeviceError::Unauthenticated);
  a.fault("b2b", 200, std::string("{\"invites\":[{\"code\":1}]}\n"));
  EXPECT_EQ(steps::fetch_invite_list(url, invites, token()).value(), json::parse(R"([{"code":1}])"));
  a.fault("b2b", 200, std::string("{\"invites\":[]} and text"));
  EXPECT_EQ(steps::fetch_invite_list(url, invites, token()).error(), SyncDeviceError::Transport);
  a.fault("b2b", 500);
  EXPECT_EQ(steps::fetch_invite_list(url, invites, token()).error(), SyncDeviceError::Transport);

  EXPECT_EQ(steps::fetch_remote_vault_meta(url, token()).value(), std::nullopt);  // 404
  a.fault("vault_meta", 403);
  EXPECT_EQ(steps::fetch_remote_vault_meta(url, token()).error(), SyncDeviceError::Unauthenticated);
  a.fault("vault_meta", 500);
  EXPECT_EQ(steps::fetch_remote_vault_meta(url, token()).error(), SyncDeviceError::Transport);
  // Provisioning the account again adds the meta and leaves the earlier token valid, as the next
  // line relies on it.
  ASSERT_TRUE(a.s.command("provision", json({{"account", kAccount}, {"vault_meta_b64", "TlRWNg=="}}).dump()).ok);
  EXPECT_EQ(steps::fetch_remote_vault_meta(url, token()).value(), (std::vector<std::uint8_t>{'N', 'T', 'V', '6'}));

  EXPECT_EQ(steps::fetch_public_vault_meta(url, kAccount).value(), (std::vector<std::uint8_t>{'N', 'T', 'V', '6'}));
  // The public step sends no token, so a 401 says nothing about credentials. It gives the same
  // DeviceNotFound as an unknown account.
  EXPECT_EQ(steps::fetch_public_vault_meta(url, kOther).error(), SyncDeviceError::DeviceNotFound);
  a.fault("vault_meta", 401);
  EXPECT_EQ(steps::fetch_public_vault_meta(url, kAccount).error(), SyncDeviceError::DeviceNotFound);

  const std::string profile = "/b2b/vaults/" + kAccount + "/profiles/" + kDevice;
  EXPECT_TRUE(steps::upload_assistant_data(url, profile, {1, 2}, token()));
  a.fault("b2b", 403);
  EXPECT_EQ(steps::upload_assistant_data(url, profile, {1}, token()).error(), SyncDeviceError::Unauthenticated);
  a.fault("b2b", 500);
  EXPECT_EQ(steps::upload_assistant_data(url, profile, {1}, token()).error(), SyncDeviceError::Transport);

  a.requests();
  // Plain HTTP to a host that is not loopback, a scheme other than HTTP, and text that is no URL.
  // Every step must turn each of them down as Transport.
  for (const std::string& bad : std::vector<std::string>{"http://sync.example.com", "ftp://127.0.0.1", "no url"}) {
    EXPECT_EQ(steps::fetch_invite_list(bad, invites, token()).error(), SyncDeviceError::Transport) << bad;
    EXPECT_EQ(steps::upload_assistant_data(bad, profile, {1}, token()).error(), SyncDeviceError::Transport) << bad;
    EXPECT_EQ(steps::fetch_remote_vault_meta(bad, token()).error(), SyncDeviceError::Transport) << bad;
    EXPECT_EQ(steps::fetch_public_vault_meta(bad, kAccount).error(), SyncDeviceError::Transport) << bad;
  }
  EXPECT_TRUE(a.requests().empty());

  // The port is read while the server is still open, because the check needs a port on which
  // nothing listens any more.
  const auto port = a.s.port();
  a.s.close();
  EXPECT_EQ(steps::verify_join_tls("127.0.0.1", port).error(), kelo_core::http::TransportError::Network);
}

}  // namespace

}  // namespace sync_account_plane_test
