// The "chats" plugin over the IPC road on a real vault: the refusals before
// a vault is open (a bad payload first), one conversation's round with one
// local change each, and the shell's own rejection of a missing argument.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/sync_signals.hpp"
#include "unlocked_app.hpp"

namespace chats_plugin_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each one starts with its own app and a vault
// that is not open until the test calls create_and_unlock().
class ChatsPlugin : public ::testing::Test {
 protected:
  // Hands back the whole answer, refusals included, so a test can compare the error JSON as exact
  // text. With no arguments given, the payload is an empty object and not null.
  desktop::IpcAnswer call(const std::string& command, const json& args = json::object()) {
    return desktop::invoke_and_wait(*rig_.app, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                                "chats", command, args.dump()});
  }
  // The counter is only meaningful as a difference, so a test takes a reading first and compares
  // later ones with it.
  std::uint64_t changes() const { return rig_.app->states().get<desktop::SyncLocalChange>()->count.load(); }
  unlocked_app::UnlockedApp rig_;
};

const std::string kTurns = R"({"turns":[{"id":"0190a0b0-c0d0-7000-8000-000000000001","role":"user","text":"Hello"}]})";
const std::string kId = "0190a0b0c0d07000800000000000abcd";

// The two create calls show the order of the checks: "[]" is refused as a payload though the vault
// is closed, and only the well-formed kTurns gets as far as SlotNotUnlocked.
TEST_F(ChatsPlugin, BeforeTheVaultIsOpenAPayloadIsCheckedFirst) {
  EXPECT_EQ(call("chats_list").json, R"({"kind":"SlotNotUnlocked"})");
  EXPECT_EQ(call("chats_create", {{"firstTurnPayload", "[]"}}).json, R"({"kind":"InvalidTurnPayload"})");
  EXPECT_EQ(call("chats_create", {{"firstTurnPayload", kTurns}}).json, R"({"kind":"SlotNotUnlocked"})");
  EXPECT_EQ(call("chats_delete", {{"conversationIdHex", kId}}).json, R"({"kind":"SlotNotUnlocked"})");
}

TEST_F(ChatsPlugin, OneConversationsRoundWithOneChangeEach) {
  ASSERT_FALSE(rig_.create_and_unlock().empty());
  EXPECT_EQ(call("chats_list").json, "[]");
  // Taken after the unlock and the first list, so that only the calls below are counted.
  const auto before = changes();
  EXPECT_EQ(rig_.ok("chats", "chats_create",
                    {{"firstTurnPayload", kTurns}, {"requestedIdHex", kId}, {"noteId", nullptr}}),
            kId);
  EXPECT_EQ(rig_.ok("chats", "chats_read", {{"conversationIdHex", kId}}), kTurns);
  EXPECT_EQ(rig_.ok("chats", "chats_rename", {{"conversationIdHex", kId}, {"newTitle", "Plans"}}), nullptr);
  EXPECT_EQ(rig_.ok("chats", "chats_append_turn", {{"conversationIdHex", kId}, {"turnsPayload", kTurns}}), nullptr);
  const auto listed = rig_.ok("chats", "chats_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("title"), "Plans");
  // The create, the rename and the append account for the 3; the read between them adds nothing.
  EXPECT_EQ(listed[0].at("version"), 3);
  EXPECT_FALSE(listed[0].contains("folder"));
  EXPECT_EQ(rig_.ok("chats", "chats_delete", {{"conversationIdHex", kId}}), nullptr);
  // Create, rename, append and delete make the four; the read and the list are not changes.
  EXPECT_EQ(changes(), before + 4);
  EXPECT_EQ(call("chats_read", {{"conversationIdHex", kId}}).json, R"({"kind":"ConversationNotFound"})");
  // A deleted id cannot be taken again: the create is refused with the same kind as the read, and
  // the counter stays where it was.
  EXPECT_EQ(call("chats_create", {{"firstTurnPayload", kTurns}, {"requestedIdHex", kId}}).json,
            R"({"kind":"ConversationNotFound"})");
  EXPECT_EQ(changes(), before + 4);
  EXPECT_TRUE(fs::exists(rig_.root() / "vault.chats"));
  EXPECT_FALSE(fs::exists(rig_.root() / "chats" / kId));
}

TEST_F(ChatsPlugin, AMissingOrMistypedIdIsTheShellsRefusal) {
  ASSERT_FALSE(rig_.create_and_unlock().empty());
  const auto missing = call("chats_read");
  const auto number = call("chats_read", {{"conversationIdHex", 7}});
  for (const auto& a : {missing, number}) {
    const auto j = json::parse(a.json);
    // value() throws unless the answer is a JSON object, so this line also requires the refusal to
    // be one.
    EXPECT_NE(j.value("kind", ""), "ConversationNotFound") << a.json;
    EXPECT_FALSE(a.ok) << a.json;
  }
  // Neither the unlock nor a refused read creates the chats file.
  EXPECT_FALSE(fs::exists(rig_.root() / "vault.chats"));
}

}  // namespace

}  // namespace chats_plugin_test
