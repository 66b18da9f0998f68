// The member-credential commands of the "sync" plugin in the program's own
// set-up, with an owner vault open: their argument names, their refusals
// as {"kind"} without a detail, and ids this device does not hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "unlocked_app.hpp"

namespace sync_member_unlock_plugin_test {

namespace fs = std::filesystem;
using nlohmann::json;
using unlocked_app::kind;

TEST(SyncMemberUnlockCommands, RefusalsAndStatusThroughTheProgram) {
  unlocked_app::UnlockedApp rig;
  const std::string vault = rig.create_and_unlock();
  ASSERT_FALSE(vault.empty());
  const std::string unknown = "0190f5a0-0000-7000-8000-0000000000ff";
  struct Row {
    const char* command;
    json args;
    std::string want;  // the error kind; empty: success
    json result = nullptr;
  };
  const Row rows[] = {
      {"sync_person_set_member_pin", {{"pin", "12345"}}, "BadRequest"},
      // An owner vault has no member keys to seal.
      {"sync_person_set_member_pin", {{"pin", "123456"}}, "BadRequest"},
      {"sync_person_set_member_password", {{"password", "short"}}, "BadRequest"},
      {"sync_person_set_member_password", {{"password", "long enough for the rule"}}, "BadRequest"},
      {"sync_person_set_member_biometric", json::object(), "BadRequest"},
      {"sync_person_clear_member_unlock", json::object(), ""},
      {"sync_member_unlock_status", {{"vaultIdHex", "not an id"}}, "BadRequest"},
      {"sync_member_unlock_status", {{"vaultIdHex", unknown}}, ""},
      {"sync_member_unlock_status", {{"vaultIdHex", vault}}, ""},
      {"sync_member_vault_status", {{"vaultIdHex", vault}}, "", false},
      {"sync_member_vault_status", {{"vaultIdHex", unknown}}, "", false},
      {"sync_person_unlock_member_vault_with_pin", {{"vaultIdHex", vault}, {"pin", "123456"}}, "BadRequest"},
      {"sync_person_unlock_member_vault_with_pin", {{"vaultIdHex", unknown}, {"pin", "123456"}}, "BadRequest"},
      {"sync_person_unlock_member_vault_with_password", {{"vaultIdHex", vault}, {"password", "whatever it is"}},
       "BadRequest"},
      {"sync_person_unlock_member_vault_with_biometric", {{"vaultIdHex", vault}}, "BadRequest"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    const auto answer = rig.call("sync", row.command, row.args);
    EXPECT_EQ(kind(answer), row.want) << answer.json;
    if (row.want.empty()) {
      EXPECT_EQ(json::parse(answer.json), row.result);
    } else {
      EXPECT_EQ(json::parse(answer.json), json({{"kind", row.want}}));
    }
  }
  // Nothing was made for the id this device does not hold, and the open
  // vault stayed open.
  EXPECT_FALSE(fs::exists(rig.root().parent_path() / unknown));
  EXPECT_EQ(rig.ok("notes", "note_create", {{"plaintext", "# still open\n"}}).is_string(), true);
  // A missing argument is refused before any body runs.
  EXPECT_FALSE(rig.call("sync", "sync_person_unlock_member_vault_with_pin", {{"vaultIdHex", vault}}).ok);
  EXPECT_FALSE(rig.call("sync", "sync_member_vault_status", json::object()).ok);
}

}  // namespace sync_member_unlock_plugin_test
