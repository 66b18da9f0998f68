// The server's event streams in the program as set up at start: the whole
// application on the headless shell, its vault enrolled with the fake sync
// server on loopback, and the streams its supervisors hold ending at the
// lock through the desktop's hooks, which reach the managed awareness signal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/desktop_hooks.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "testkit/eventually.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlocked_app.hpp"

namespace sync_streams_lock_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace streams = kelo_core::plugins::sync::streams;

const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "aa00000000000000000000000000000a";

std::size_t open_streams(testkit::FakeSyncServer& server) {
  return json::parse(server.command("streams").json)["streams"].size();
}

std::size_t posts(testkit::FakeSyncServer& server) {
  std::size_t n = 0;
  const auto log = json::parse(server.command("log").json);
  for (const auto& e : log["entries"])
    n += e["route"] == "awareness" && e["method"] == "POST";
  return n;
}

// The device's side of an enrolment, as the enrol command leaves it: the
// endpoint, the vault's sync record naming the issuing server, its token.
void enrol(const unlocked_app::UnlockedApp& app, const testkit::FakeSyncServer& server, const std::string& token) {
  const auto config = kelo_format::sync_config::encode_sync_config({server.endpoint(), std::nullopt, std::nullopt});
  ASSERT_TRUE(config);
  testkit::put_file(*app.dirs.config / "sync-config.json", *config);
  kelo_format::sync_state::SyncState record;
  record.device_id_hex = kDevice;
  record.token_origin = server.endpoint();
  const auto state = kelo_format::sync_state::encode_sync_state(record);
  ASSERT_TRUE(state);
  testkit::put_file(app.root() / "sync-state.json", *state);
  testkit::put_file(app.root() / "sync-token", token + "\n");
}

TEST(SyncStreamsAtLock, TheLockEndsBothStreamsAndResetsTheAwarenessSignal) {
  testkit::FakeSyncServer server({.config_json = R"({"ping_ms":100})"});
  const std::string token = server.provision(kAccount, kDevice);
  unlocked_app::UnlockedApp app;
  app.create_and_unlock();
  ASSERT_NO_FATAL_FAILURE(enrol(app, server, token));
  auto& hooks = app.hooks();
  ASSERT_NE(dynamic_cast<desktop::DesktopHooks*>(&hooks), nullptr);
  const auto signal = app.app->states().get<streams::AwarenessSignal>();
  ASSERT_TRUE(signal);

  // The supervisors read the credential afresh every fifth tick.
  ASSERT_TRUE(testkit::eventually([&] { return open_streams(server) == 2; }, 15s));

  // The page's presence command reaches the same signal the supervisor holds.
  ASSERT_TRUE(app.call("live", "live_session_set_presence", {{"noteId", "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"},
                                                               {"label", "Laptop"}})
                  .ok);
  EXPECT_EQ(signal->local_label(), "Laptop");

  // A frame posted with the vault's token; its echo is recognised.
  const streams::RoomId room{7};
  std::vector<std::uint8_t> frame(48, 1);
  signal->push_outgoing(room, frame);
  ASSERT_TRUE(testkit::eventually([&] { return posts(server) == 1; }));
  // The batch is counted once its answer is read, after the server logged it.
  ASSERT_TRUE(testkit::eventually([&] { return signal->stats().batches_posted == 1; }));
  signal->receive_frame(frame);
  const auto stats = app.call("sync", "sync_awareness_stats");
  ASSERT_TRUE(stats.ok) << stats.json;
  const auto counts = json::parse(stats.json);
  EXPECT_EQ(counts["batchesPosted"], 1);
  EXPECT_EQ(counts["framesPosted"], 1);
  EXPECT_EQ(counts["rxSelfEcho"], 1);

  // A frame queued just before the lock never goes out after it.
  signal->push_outgoing(room, std::vector<std::uint8_t>(48, 2));
  kelo_core::plugins::vault_unlock::lock_from_host(app.state(), hooks);
  EXPECT_EQ(signal->local_label(), std::nullopt);
  signal->receive_frame(frame);
  EXPECT_EQ(signal->stats().rx_self_echo, 1u) << "the record of posted frames went with the lock";

  // Within a tick both workers end (the server notices at its next ping),
  // and no stream is opened again while the vault is locked.
  EXPECT_TRUE(testkit::eventually([&] { return open_streams(server) == 0; }, 3s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(open_streams(server), 0u);
  EXPECT_EQ(posts(server), 1u);
}

}  // namespace

}  // namespace sync_streams_lock_test
