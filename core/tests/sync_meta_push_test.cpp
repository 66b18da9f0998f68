// The immediate vault.meta push against the loopback fake server: what it
// needs before it sends, which token it presents, the marker it leaves, and
// that it never overlaps a sync cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlock_fixtures.hpp"

namespace sync_meta_push_test {
namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kVaultId = "0190f5a0-0000-7000-8000-00000000c2c2";
// This has to agree with the "/d" given to FakeHost and with the id that unlock() parses, because
// push() passes only the host and the state and must reach this directory from them.
const fs::path kRoot = fs::path("/d/vaults") / std::string(kVaultId);
const std::string kDevice(32, 'd');

const std::string& account_hex() {
  static const std::string hex = kelo::hex::encode_lower(unlock_fixtures::vault().account_hash.bytes);
  return hex;
}

// Matches the form in which the server's log shows a token: the first 12 hex digits of a SHA-256.
// The hash runs over the token's hex text as provision() returned it, not over the decoded bytes
// that enrol() stores.
std::string fingerprint(std::string_view token) {
  return sync::orchestrator::sha256_hex({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()})
      .substr(0, 12);
}

// Member order matters: token is initialised by calling server, and pusher is built from rt and
// io, so those must be declared first.
struct Rig {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  kelo_format::testing::FakeVaultIo io;
  kelo_core::VaultRuntimeState state;
  testkit::FakeSyncServer server;
  std::string token = server.provision(account_hex(), kDevice);
  sync::commands::SyncVaultMetaPusher pusher{rt, io};
  const std::vector<std::uint8_t>& meta = unlock_fixtures::vault().klv1;

  Rig() { io.add_dir(kRoot); }

  // The ASSERT macros return from the function they stand in, which is why the helpers that use
  // them return void.
  void configure() {
    auto path = sync::config::config_path_from_host(host, io);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(io, *path, {server.endpoint(), std::nullopt, std::nullopt}));
  }
  // The device token is stored even when a member token is given, so a test can tell from the log
  // which of the two was presented.
  void enrol(std::optional<std::string> member_token = std::nullopt) {
    sync::state::SyncState s;
    s.account_hash_hex = account_hex();
    s.device_id_hex = kDevice;
    // Taken from the same endpoint that configure() writes, so the record and the configuration
    // name one origin.
    s.token_origin = *sync::http_transport::endpoint_origin(server.endpoint());
    s.owner_member_token_hex = std::move(member_token);
    ASSERT_TRUE(sync::state::write_record(io, kRoot, s));
    ASSERT_TRUE(sync::token_store::FileTokenStore::store(io, kRoot, *kelo::hex::decode_ci_vec(token)));
  }
  // Also writes vault.meta, so a test that needs the file absent must remove it after this call.
  void unlock() {
    io.add_file(kRoot / "vault.meta", meta);
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(unlock_fixtures::vault().items_key);
    v.root_key.emplace(unlock_fixtures::vault().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(*kelo_core::VaultId::parse(kVaultId), std::move(v),
                                                  state.lock_ticket()));
  }
  void ready() {
    configure();
    enrol();
    unlock();
  }
  void push() { pusher.push_vault_meta_now_from_host(host, state); }
  bool marker() const { return sync::state::is_vault_meta_dirty(io, kRoot); }
  void mark() { ASSERT_TRUE(sync::state::mark_vault_meta_dirty(io, kRoot)); }
  void fault(json match, json action) {
    ASSERT_TRUE(server.command("fault_add", json{{"match", match}, {"action", action}}.dump()).ok);
  }
  // Keeps only uploads of vault.meta, so other requests in the log cannot disturb the counts.
  std::vector<json> puts() {
    const auto log = json::parse(server.command("log").json);
    std::vector<json> out;
    for (const auto& e : log["entries"])
      if (e["method"] == "PUT" && e["path"] == "/vault.meta") out.push_back(e);
    return out;
  }
  // A value that is not a string gives nullopt, which never compares equal to a digest.
  std::optional<std::string> stored_meta_sha256() {
    const auto r = json::parse(server.command("dump", json{{"account", account_hex()}}.dump()).json);
    const auto& v = r["accounts"][account_hex()]["vault_meta_sha256"];
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  }
};

// Each row takes away one of the three preconditions and leaves the other two in place, so nothing
// else can explain the missing PUT.
TEST(VaultMetaPush, StopsBeforeSendingWhenSomethingIsMissing) {
  const struct {
    const char* name;
    bool configured, enrolled, with_meta;
  } cases[] = {
      {"no endpoint", false, true, true},
      {"no device token", true, false, true},
      {"no vault.meta", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.configured) rig.configure();
    if (c.enrolled) rig.enrol();
    rig.unlock();
    if (!c.with_meta) {
      ASSERT_TRUE(rig.io.remove_file(kRoot / "vault.meta"));
    }
    // Set beforehand so that the last check shows a push that stops early does not clear the
    // marker.
    rig.mark();
    rig.push();
    EXPECT_TRUE(rig.puts().empty());
    EXPECT_TRUE(rig.marker());
  }
}

// In each row marker_after is the opposite of marked_before, so a push that left the marker alone
// would fail. With 401, for example, it starts unset and must end set.
TEST(VaultMetaPush, TheAnswerDecidesTheMarker) {
  const struct {
    const char* name;
    std::optional<int> status;  // none: the server takes it
    bool marked_before;
    bool marker_after;
  } cases[] = {
      {"200 clears the marker", std::nullopt, true, false},
      {"401 sets it", 401, false, true},
      {"500 sets it", 500, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ready();
    if (c.marked_before) rig.mark();
    if (c.status) rig.fault({{"method", "PUT"}, {"route", "vault_meta"}}, {{"kind", "status"}, {"status", *c.status}});
    rig.push();
    const auto puts = rig.puts();
    // Exactly one entry also shows that a 401 or 500 is not retried within the push. It must be an
    // ASSERT because puts[0] is read next.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["token"], fingerprint(rig.token));
    EXPECT_EQ(puts[0]["body_length"], rig.meta.size());
    EXPECT_EQ(rig.marker(), c.marker_after);
    if (!c.status) {
      EXPECT_EQ(rig.stored_meta_sha256(), sync::orchestrator::sha256_hex(rig.meta));
    }
  }
}

TEST(VaultMetaPush, TheOwnersMemberTokenIsPresentedWhenTheStateHoldsOne) {
  Rig rig;
  // A second device id yields a second token for the same account.
  const std::string member = rig.server.provision(account_hex(), std::string(32, 'e'));
  rig.configure();
  rig.enrol(member);
  rig.unlock();
  rig.push();
  const auto puts = rig.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["token"], fingerprint(member));
  EXPECT_FALSE(rig.marker());
}

TEST(VaultMetaPush, NeverOverlapsACycle) {
  // A push started while a cycle holds the mutex waits for it.
  {
    Rig rig;
    rig.ready();
    // Held by the test thread, standing in for a running cycle. It must be unlocked before
    // pushed.get(), or both threads would wait forever.
    std::unique_lock cycle(sync::cycle::sync_cycle_mutex());
    auto pushed = std::async(std::launch::async, [&] { rig.push(); });
    EXPECT_EQ(pushed.wait_for(300ms), std::future_status::timeout);
    // The timeout alone would also fit a push stuck after sending; the empty log shows it is
    // waiting before the request.
    EXPECT_TRUE(rig.puts().empty());
    cycle.unlock();
    pushed.get();
    EXPECT_EQ(rig.puts().size(), 1u);
  }
  // A cycle started during a push waits for the push.
  {
    Rig rig;
    rig.ready();
    rig.fault({{"method", "PUT"}, {"route", "vault_meta"}}, {{"kind", "hold"}});
    auto pushed = std::async(std::launch::async, [&] { rig.push(); });
    // Waiting until the server holds the PUT ensures the push already owns the mutex. Without this
    // the cycle thread might lock first and the timeout below would prove nothing.
    ASSERT_TRUE(rig.server.wait_event("held"));
    // Only the success flag leaves the lambda; the lock itself is a temporary and is released as
    // soon as it has been obtained.
    auto cycle = std::async(std::launch::async, [] { return sync::cycle::lock_cycle_mutex({}).has_value(); });
    EXPECT_EQ(cycle.wait_for(300ms), std::future_status::timeout);
    // The held request must be released before pushed.get(), since the push cannot finish without
    // its answer and the cycle cannot start until the push ends.
    ASSERT_TRUE(rig.server.command("release").ok);
    pushed.get();
    EXPECT_TRUE(cycle.get());
    EXPECT_FALSE(rig.marker());
  }
}

}  // namespace
}  // namespace sync_meta_push_test
