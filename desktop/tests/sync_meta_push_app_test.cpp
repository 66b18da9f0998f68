// The immediate vault.meta push in the program as set up at start: a
// password change through its command reaches the fake sync server once,
// with the rewritten file, through the pusher the set-up manages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlocked_app.hpp"

namespace sync_meta_push_app_test {

namespace {

using nlohmann::json;

const std::string kDevice = "aa00000000000000000000000000000b";

std::vector<json> meta_puts(testkit::FakeSyncServer& server) {
  const auto log = json::parse(server.command("log").json);
  std::vector<json> out;
  for (const auto& e : log["entries"])
    if (e["route"] == "vault_meta" && e["method"] == "PUT") out.push_back(e);
  return out;
}

TEST(VaultMetaPushInTheApp, APasswordChangePushesTheNewFileOnce) {
  testkit::FakeSyncServer server;
  unlocked_app::UnlockedApp app;
  app.create_and_unlock();
  const auto meta_path = app.root() / "vault.meta";
  const std::string before = testkit::read_text(meta_path);
  ASSERT_GE(before.size(), 22u);
  const std::string account =
      kelo::hex::encode_lower(std::span(reinterpret_cast<const std::uint8_t*>(before.data()) + 6, 16));
  const std::string token = server.provision(account, kDevice);

  // The device's side of an enrolment: the endpoint, the vault's record
  // naming the issuing server (no account yet, so no cycle runs), its token.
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

  const auto answer = app.call("vault-change-password", "change_password",
                               {{"currentPassword", unlocked_app::kPassword}, {"newPassword", "Another-long-pass-5517"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const std::string after = testkit::read_text(meta_path);
  EXPECT_NE(after, before);

  const auto puts = meta_puts(server);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["status"], 200);
  EXPECT_EQ(puts[0]["body_length"], after.size());
  const auto dump = json::parse(server.command("dump", json{{"account", account}}.dump()).json);
  const auto& stored = dump["accounts"][account]["vault_meta_sha256"];
  ASSERT_TRUE(stored.is_string());
  EXPECT_EQ(stored.get<std::string>().size(), 64u);
  EXPECT_FALSE(std::filesystem::exists(app.root() / "vault.meta-dirty"));
}

}  // namespace

}  // namespace sync_meta_push_app_test
