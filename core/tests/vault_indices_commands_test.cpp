/*
 * Runs the vault index commands through their string-named dispatcher with JSON arguments and
 * checks the replies, mostly as exact JSON text, so field order is part of what is expected. A
 * fixture bundles a fake host, fake vault storage, the unlock state and the index state. Commands
 * answer only once the vault is unlocked, so tests of results call unlock first, while the lock
 * test skips it on purpose. Some tests also seed or read the index state directly, to prepare data
 * cheaply or to see whether a command changed it.
 */
#include "kelo_core/vault_indices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace vault_indices_commands_test {
namespace {

namespace vi = kelo_core::plugins::vault_indices;
namespace cmd = kelo_core::plugins::vault_indices::commands;
using nlohmann::json;

// The extra brace level around the tag makes "tags" an array holding one object; with one level
// fewer it would be a plain object.
json push(std::string id) {
  return {{"noteId", std::move(id)}, {"wikilinks", json::array()}, {"tags", {{{"folded", "t"}, {"display", "t"}}}},
          {"properties", json::array()}, {"live", true}, {"grantable", false}, {"template", false}};
}

struct Plugin {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::testing::FakeVaultIo io;
  kelo_core::testing::FakeHost host{"/d"};
  kelo_core::VaultRuntimeState state;
  vi::VaultIndicesState indices;
  kelo_core::NoopHooks hooks;
  kelo_core::CoreStates states;
  kelo_core::CommandEnv env() {
    // Aliasing an empty shared_ptr gives a non-null pointer with no control block, so destroying
    // states never tries to delete this member. The env also points into this Plugin, so it must
    // not outlive it.
    states.vault_indices = std::shared_ptr<vi::VaultIndicesState>(std::shared_ptr<void>(), &indices);  // not owned
    return {rt, state, host, io, hooks, &states};
  }
  kelo_core::VaultId id = kelo_core::VaultId::mint();

  // Installs the unlocked state directly instead of going through a passphrase. The metadata is
  // written under the same "/d" base the fake host was given. A failed ASSERT returns only from
  // this helper, and the calling test carries on.
  void unlock() {
    const auto root = kelo_core::paths::vault_root_for_id_from_base("/d", id);
    protocol::vault_meta::VaultMeta meta;
    meta.kdf_params = {8192, 1, 1, 0x13};
    const auto core = protocol::vault_meta::serialize_vault_meta(meta);
    io.add_file(root / "vault.meta", kelo_format::Bytes(core.begin(), core.end()));
    std::array<std::uint8_t, 32> k{};
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(k), .meta_sha256 = {}, .binding_id = {},
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(k), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
  // A name the dispatcher does not know is recorded as a failure and replaced by an empty string
  // outcome, so the caller can go on. A test that expects an unknown name must call the dispatcher
  // itself.
  cmd::CommandOutcome call(std::string_view name, const json& args = json::object()) {
    auto r = cmd::dispatch_vault_indices_command(env(), name, args);
    if (!r) ADD_FAILURE() << name << " not dispatched";
    return r ? std::move(*r) : cmd::CommandOutcome{std::string()};
  }
  // An error or a refusal is recorded as a failure and yields an empty string, which matches none
  // of the expected replies.
  std::string ok(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    if (const auto* e = std::get_if<vi::VaultIndicesError>(&r)) ADD_FAILURE() << name << ": " << vi::to_string(*e);
    if (std::holds_alternative<cmd::InvalidArgument>(r)) ADD_FAILURE() << name << ": refused arguments";
    const auto* s = std::get_if<std::string>(&r);
    return s ? *s : std::string();
  }
};

// Gives each command arguments it accepts, so that the lock state is the only reason left to
// refuse. A new command with required arguments needs a branch here, because unlisted names get an
// empty object.
json args_for(std::string_view name) {
  if (name == "vault_indices_apply") return push("n");
  if (name == "vault_indices_remove" || name == "vault_indices_forward") return {{"noteId", "n"}};
  if (name == "vault_indices_by_tag") return {{"foldedTag", "t"}};
  if (name == "vault_indices_backlink_candidates") return {{"titleKey", "k"}};
  if (name == "vault_indices_property_values") return {{"key", "k"}};
  if (name == "vault_indices_calendar_range")
    return {{"windowStart", "2024-01-01"}, {"windowEnd", "2024-01-02"}, {"bounded", true}};
  if (name == "vault_indices_calendar_series") return {{"windowStart", "2024-01-01"}, {"windowEnd", "2024-01-02"}};
  return json::object();
}

TEST(VaultIndicesCommands, EveryCommandNeedsAnUnlockedVault) {
  // Pins the number of commands, so the loop below cannot pass by being empty and adding a command
  // calls attention to args_for.
  ASSERT_EQ(cmd::command_names().size(), 18u);
  for (const bool recovering : {false, true}) {
    Plugin p;
    p.indices.apply("n", vi::NoteRecord{});
    // A vault in recovery holds key material but must still be answered as not unlocked.
    if (recovering) {
      std::array<std::uint8_t, 32> k{};
      ASSERT_TRUE(p.state.install_recovering(p.id, kelo_core::RecoveringMaterial{kelo_core::Key32(k), kelo_core::Key32(k)},
                                             p.state.lock_ticket()));
    }
    for (const std::string_view name : cmd::command_names()) {
      const auto r = p.call(name, args_for(name));
      ASSERT_TRUE(std::holds_alternative<vi::VaultIndicesError>(r)) << name;
      EXPECT_EQ(vi::error_json(std::get<vi::VaultIndicesError>(r)).dump(), R"({"kind":"SlotNotUnlocked"})") << name;
    }
    EXPECT_EQ(p.indices.note_ids(), std::vector<std::string>{"n"});  // remove did not run
  }
}

TEST(VaultIndicesCommands, ArgumentsAndResults) {
  Plugin p;
  p.unlock();
  EXPECT_EQ(p.ok("vault_indices_apply", push("n")), "null");
  // A null folder must mean the same as leaving the folder out.
  EXPECT_EQ(p.ok("vault_indices_tag_tree"), p.ok("vault_indices_tag_tree", {{"folder", nullptr}}));
  EXPECT_EQ(p.ok("vault_indices_tag_tree"), R"([{"key":"t","display":"t","depth":1,"directCount":1,"subtreeCount":1}])");
  EXPECT_EQ(p.ok("vault_indices_by_tag", {{"foldedTag", "t"}}), R"(["n"])");
  // Removing an unknown note succeeds and leaves "n" in place, which the later checks rely on.
  EXPECT_EQ(p.ok("vault_indices_remove", {{"noteId", "nobody"}}), "null");
  EXPECT_EQ(p.ok("vault_indices_forward", {{"noteId", "nobody"}}), "[]");
  EXPECT_EQ(p.ok("vault_indices_orphans"), R"(["n"])");

  // Refused before the state is reached.
  EXPECT_EQ(p.call("vault_indices_by_tag"), cmd::CommandOutcome{cmd::InvalidArgument{"foldedTag"}});
  // A value of the wrong type is refused just like a missing one, naming the same field.
  EXPECT_EQ(p.call("vault_indices_by_tag", {{"foldedTag", 3}}), cmd::CommandOutcome{cmd::InvalidArgument{"foldedTag"}});
  // The refusal names the inner field, "level" and not "headings", and the whole note is dropped:
  // "m" is absent from the ids checked next.
  json bad = push("m");
  bad["headings"] = {{{"text", "H"}, {"level", 256}}};
  EXPECT_EQ(p.call("vault_indices_apply", bad), cmd::CommandOutcome{cmd::InvalidArgument{"level"}});
  EXPECT_EQ(p.indices.note_ids(), std::vector<std::string>{"n"});
  EXPECT_EQ(cmd::dispatch_vault_indices_command(p.env(), "vault_indices_nothing", json::object()),
            std::nullopt);

  // The window spans 517 days, 366 in 2024 plus 151 up to June 1, which exceeds the 366 reported
  // in the error.
  const auto too_wide = p.call("vault_indices_calendar_range",
                               {{"windowStart", "2024-01-01"}, {"windowEnd", "2025-06-01"}, {"bounded", true}});
  EXPECT_EQ(vi::error_json(std::get<vi::VaultIndicesError>(too_wide)).dump(),
            R"({"detail":{"max_days":366},"kind":"CalendarWindowTooWide"})");
  EXPECT_EQ(p.ok("vault_indices_calendar_series", args_for("vault_indices_calendar_series")),
            R"({"rows":[],"unreadable":[],"windowZone":"UTC"})");

  EXPECT_EQ(p.ok("vault_indices_persist"), "null");
  EXPECT_EQ(p.ok("vault_indices_hydrate"), "[]");
  // Armed right before the call so that it hits this persist; the same command succeeded just
  // above. The reply carries only the kind, not the underlying cause.
  p.io.fail_next(kelo_format::testing::Op::Write, kelo_format::IoFailureKind::NoSpace);
  EXPECT_EQ(vi::error_json(std::get<vi::VaultIndicesError>(p.call("vault_indices_persist"))).dump(),
            R"({"kind":"PersistIo"})");
}

// Backlinks have no cap: 2,000 links from one note and one each from 2,000
// notes, pushed as the page pushes them, are all answered.
TEST(VaultIndicesCommands, EveryBacklinkCandidateOfThousandsIsAnswered) {
  Plugin p;
  p.unlock();
  // The span is 7 bytes, the length of [[Hub]]. The title key must equal the one queried below.
  const auto link = [](int at) {
    return json{{"target", "Hub"}, {"targetKind", "note"}, {"titleKey", "hub"}, {"anchor", nullptr}, {"blockId", nullptr},
                {"alias", nullptr}, {"embed", false}, {"byteStart", at}, {"byteEnd", at + 7}};
  };
  json index = push("index");
  // A stride of 30 keeps the 7-byte spans apart: 0 to 7, 30 to 37, and so on.
  for (int i = 0; i < 2000; ++i) index["wikilinks"].push_back(link(i * 30));
  EXPECT_EQ(p.ok("vault_indices_apply", index), "null");
  for (int i = 0; i < 2000; ++i) {
    json page = push("page-" + std::to_string(i));
    page["wikilinks"].push_back(link(10));
    ASSERT_EQ(p.ok("vault_indices_apply", page), "null");
  }
  // Counts the two sources separately, so a shortfall in one cannot hide behind the other in a
  // total of 4,000.
  const auto count = [&] {
    std::size_t from_index = 0, from_pages = 0;
    for (const json& c : json::parse(p.ok("vault_indices_backlink_candidates", {{"titleKey", "hub"}})))
      ++(c["source"] == "index" ? from_index : from_pages);
    return std::pair{from_index, from_pages};
  };
  EXPECT_EQ(count(), (std::pair<std::size_t, std::size_t>{2000, 2000}));
}

TEST(VaultIndicesCommands, FixedLimits) {
  Plugin p;
  p.unlock();
  vi::NoteRecord many;
  // One task more than the limit: the command still succeeds, but answers with 100,000 rows.
  many.tasks.resize(100001);
  p.indices.apply("n", std::move(many));
  const std::string rows = p.ok("vault_indices_tasks");
  EXPECT_EQ(json::parse(rows).size(), 100000u);
  // Cuts the text after the first closing brace, leaving the opening bracket and the first row.
  // This works because a default task's row contains no nested object.
  EXPECT_EQ(rows.substr(0, rows.find('}') + 1),
            R"([{"noteId":"n","noteTitle":null,"noteFolder":null,"lineIndex":0,"rawLine":"",)"
            R"("completed":false,"oversized":false,"due":null,"repeat":null,"done":null,)"
            R"("priority":null,"remind":null})");
}

}  // namespace
}  // namespace vault_indices_commands_test
