// The sync loop's wake-ups from every writer of a synced file, and the
// cycle commands of the "sync" plugin in the program's own set-up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/sync_signals.hpp"
#include "desktop/sync_streams.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "unlocked_app.hpp"

namespace sync_plugin_cycle_test {

using nlohmann::json;

// Each write that a sync cycle must push raises the local-change counter
// once, so nothing waits for the next note edit to be uploaded.
TEST(SyncLocalChanges, EveryWriterOfASyncedFileWakesTheLoopOnce) {
  unlocked_app::UnlockedApp rig;
  ASSERT_FALSE(rig.create_and_unlock().empty());
  // The counter object the program itself manages, so the test reads what the loop would see
  // without waiting for a cycle.
  const auto changes = rig.app->states().get<desktop::SyncLocalChange>();
  ASSERT_TRUE(changes);
  const auto note = rig.ok("notes", "note_create", {{"plaintext", "# Quay\n\nfirst\n"}}).get<std::string>();
  ASSERT_TRUE(rig.call("notes", "note_update", {{"noteId", note}, {"plaintext", "# Quay\n\nsecond\n"}}).ok);
  // Made before the table runs, so that the deletion row has a note of its own and the batch and
  // restore rows keep theirs. Its own raise of the counter falls before the first reading.
  const auto other = rig.ok("notes", "note_create", {{"plaintext", "# Pier\n"}}).get<std::string>();

  struct Row {
    const char* name;
    // Returns whether the write succeeded. The loop asserts this before it looks at the counter,
    // so a failed write is not mistaken for one that forgot to raise it.
    std::function<bool()> write;
  };
  const Row rows[] = {
      {"a batch write",
       [&] {
         return rig.call("notes", "note_write_batch_transactional", {{"notes", {{{"noteId", note}, {"plaintext", "# Quay\n\nthird\n"}}}}}).ok;
       }},
      {"a snapshot restore",
       [&] {
         // A restore needs a snapshot that exists, which the earlier update and batch write of the
         // same note are there to provide. An empty list returns false and fails the row, rather
         // than passing without a restore.
         const auto versions = rig.ok("snapshots", "snapshot_list", {{"noteId", note}});
         if (!versions.is_array() || versions.empty()) return false;
         return rig.call("snapshots", "snapshot_restore", {{"noteId", note}, {"snapshotUuid", versions.back().at("snapshot_uuid")}}).ok;
       }},
      {"a word for the personal dictionary", [&] { return rig.call("spell", "add_to_personal_dictionary", {{"word", "Brindlewick"}}).ok; }},
      {"a word ignored in the vault", [&] { return rig.call("spell", "ignore_word_in_vault", {{"word", "Quayside"}}).ok; }},
      {"the importer's dictionary merge",
       [&] {
         // The importer has no command in this table, so its merge is called directly on the
         // managed target, with the vault state and root it needs.
         const auto target =
             rig.app->states().get<kelo_core::plugins::vault_unlock::import_source::SpellDictionaryTarget>();
         const auto state = rig.app->states().get<kelo_core::VaultRuntimeState>();
         if (!target || !state) return false;
         // Writes back the dictionary currently held, or an empty one if there is none. The
         // counter must rise for the write itself, even though no new word is added.
         return target->persist_dictionary_with_dir(*state, rig.root(), target->current_personal().value_or(
                                                                             kelo_core::plugins::vault_unlock::import_source::PersonalDictionaryData{}));
       }},
      {"a note deletion", [&] { return rig.call("notes", "note_delete", {{"noteId", other}}).ok; }},
  };
  // The rows share one vault and run in order. The counter is read afresh before each, so a row is
  // judged by its own step of one, not by a running total.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = changes->count.load();
    ASSERT_TRUE(row.write());
    EXPECT_EQ(changes->count.load(), before + 1);
  }
  // A refused write wakes nothing.
  const auto before = changes->count.load();
  // The last row has already deleted this note, so a second deletion is refused.
  EXPECT_FALSE(rig.call("notes", "note_delete", {{"noteId", other}}).ok);
  EXPECT_EQ(changes->count.load(), before);
}

TEST(SyncCycleCommands, TheStatusAndACycleWithoutAnEndpointAndTheHold) {
  unlocked_app::UnlockedApp rig;
  ASSERT_FALSE(rig.create_and_unlock().empty());
  EXPECT_EQ(rig.ok("sync", "sync_status"), json::parse(R"({"state":"disabled"})"));
  // Without an endpoint, asking for a cycle is a success that reports the disabled state, not an
  // error.
  EXPECT_EQ(rig.ok("sync", "sync_now"), json::parse(R"({"state":"disabled"})"));
  const auto progress = rig.ok("sync", "sync_materialisation_progress");
  EXPECT_EQ(progress.at("active"), false);
  EXPECT_TRUE(progress.contains("generation"));
  // A default json value is null: both hold commands succeed with no result.
  EXPECT_EQ(rig.ok("sync", "sync_verify_hold_begin"), json());
  EXPECT_EQ(rig.ok("sync", "sync_verify_hold_end"), json());
  // The loop is stopped first at exit, and a second stop is harmless.
  desktop::sync_streams::stop_sync_loop(*rig.app);
  desktop::sync_streams::stop_sync_loop(*rig.app);
}

}  // namespace sync_plugin_cycle_test
