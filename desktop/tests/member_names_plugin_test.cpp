// The "member-names" plugin and "resolve_identity" over the IPC road: what
// they answer without a vault and in a personal one, and that a refused
// change does not wake the sync loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/sync_signals.hpp"
#include "unlocked_app.hpp"

namespace member_names_plugin_test {

namespace {

using nlohmann::json;

class MemberNamesPlugin : public ::testing::Test {
 protected:
  std::string answer(const std::string& plugin, const std::string& command, const json& args = json::object()) {
    const auto a = rig_.call_text(plugin, command, args.dump());
    return a.json;
  }
  unlocked_app::UnlockedApp rig_;
};

TEST_F(MemberNamesPlugin, RefusalsWithoutASharedVault) {
  const struct {
    const char* command;
    json args;
  } calls[] = {{"member_names_list", json::object()},
               {"member_names_set_mine", {{"name", "Ada"}}},
               {"member_names_clear_mine", json::object()}};
  for (const auto& c : calls)
    EXPECT_EQ(answer("member-names", c.command, c.args), R"({"kind":"SlotNotUnlocked"})") << c.command;
  EXPECT_EQ(answer("sync", "resolve_identity", {{"actorHex", ""}}), R"({"kind":"VaultNotUnlocked"})");

  ASSERT_FALSE(rig_.create_and_unlock().empty());
  const auto changes = rig_.app->states().get<desktop::SyncLocalChange>();
  ASSERT_TRUE(changes);
  const auto before = changes->count.load();
  for (const auto& c : calls)
    EXPECT_EQ(answer("member-names", c.command, c.args), R"({"kind":"NotASharedVault"})") << c.command;
  EXPECT_EQ(changes->count.load(), before);

  // A personal vault attributes nothing: an author is its device.
  const struct {
    std::string actor, expect;
  } actors[] = {
      {"", R"({"kind":"Unknown"})"},
      {"zz", R"({"kind":"InvalidActor"})"},
      {"ABCDEF0123456789abcdef0123456789", R"({"kind":"Device","name":null,"code":"abcdef"})"},
  };
  for (const auto& a : actors) EXPECT_EQ(answer("sync", "resolve_identity", {{"actorHex", a.actor}}), a.expect) << a.actor;
}

}  // namespace

}  // namespace member_names_plugin_test
