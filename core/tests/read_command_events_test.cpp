// The log events of the note listing, the title batch, the lock and the
// export cancel: what each one reports of its outcome, and never a note's id
// or text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/export.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/vault/blob.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/notes/note_commands.hpp"

namespace read_command_events_test {

namespace {

namespace fs = std::filesystem;
namespace nc = kelo_core::plugins::notes::commands;
using kelo_format::NoteId;

// The parse result is dereferenced unchecked, so this literal has to stay a well-formed id. Its
// lower-case letters matter too: the fixture also plants the same id in upper case, as a name the
// listing must skip.
const NoteId kNote = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");

// Members are built in this order and torn down in reverse. `disk` takes `rt`, and `host` takes
// the path of `dir`, so neither of those two may move below its user.
struct Vault {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  kelo_core::testing::FakeHost host{dir.path()};
  kelo_core::VaultRuntimeState state;
  kelo_core::VaultId id = kelo_core::VaultId::mint();
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  fs::path notes;

  Vault() {
    // The same items key and binding id seal the note's blob and go into the unlocked vault below.
    // If they differed, the title batch could not open the note and its ok_count of 1 would not
    // hold.
    items.fill(0x31);
    binding.fill(0x42);
    notes = kelo_core::paths::vault_root_for_id_from_base(dir.path(), id) / "notes";
    fs::create_directories(notes);
    const std::string md = "# secret title\n";
    const auto blob = *protocol::blob::encode_new_note(items, binding, kNote.bytes(),
                                                       std::vector<std::uint8_t>(md.begin(), md.end()));
    testkit::put_file(notes / kNote.file_name(), std::string(blob.begin(), blob.end()));
    testkit::put_file(notes / "leftover.tmp", "x");
    // This is the id of kNote in upper case, refused as malformed with the cause InvalidChar.
    // Three directory entries less two skipped names give the count of 1.
    testkit::put_file(notes / "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.kln", "x");
    std::array<std::uint8_t, 32> rk{};
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
    EXPECT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
};

// True when one single line holds all the parts, in any order. Parts are plain substrings, so
// "count=1" would also match "count=10"; a test that needs the exact number has to check it
// separately.
bool has(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; });
  });
}

}  // namespace

TEST(ReadCommandEvents, NoteListReportsItsCountAndTheEntriesItSkips) {
  Vault v;
  kelo_core::testing::LogCapture log;
  auto ids = nc::note_list_from_host(v.state, v.host, v.disk);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 1u);
  const auto& lines = *log.lines;
  EXPECT_TRUE(has(lines, {"DEBUG", R"(stage="slot_check")", R"(outcome="vault_unlocked")"}));
  EXPECT_TRUE(has(lines, {"DEBUG", R"(stage="skip_orphan")"}));
  EXPECT_TRUE(has(lines, {"WARN", R"(stage="skip_malformed_uuid")", R"(cause="InvalidChar")"}));
  EXPECT_TRUE(has(lines, {"INFO", R"(event="note_listed")", "count=1", "duration_ms="}));
  for (const auto& l : lines) EXPECT_EQ(l.find(kNote.to_string()), std::string::npos) << l;

  (void)v.state.take(v.id);
  log.lines->clear();
  // With the vault taken out of the state the listing fails, although the note's file is still on
  // disk.
  EXPECT_FALSE(nc::note_list_from_host(v.state, v.host, v.disk).has_value());
}

TEST(ReadCommandEvents, TitleBatchReportsItsCapFailuresAndCounts) {
  Vault v;
  kelo_core::testing::LogCapture log;
  // One good id and one that does not parse: the batch as a whole still succeeds, and the bad id
  // is counted as a failed item of kind NoteNotFound. The counts add up as 2 = 1 + 1.
  auto items = nc::note_titles_batch_from_host(v.rt, v.state, v.host, v.disk, {kNote.to_string(), "not-an-id"});
  ASSERT_TRUE(items.has_value());
  const auto& lines = *log.lines;
  EXPECT_TRUE(has(lines, {"WARN", "note_titles_batch per-item failed", R"(error_kind="NoteNotFound")"}));
  EXPECT_TRUE(has(lines, {"INFO", R"(event="note_titles_batched")", "count=2", "ok_count=1", "err_count=1"}));
  for (const auto& l : lines) EXPECT_EQ(l.find("secret title"), std::string::npos) << l;

  log.lines->clear();
  // One id over the cap of 100. The call fails as a whole, and the single log line shows that no
  // item was tried, since "x" would have logged a failure of its own.
  EXPECT_FALSE(nc::note_titles_batch_from_host(v.rt, v.state, v.host, v.disk, std::vector<std::string>(101, "x")));
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_TRUE(has(*log.lines, {"WARN", "exceeds per-call cap", "requested=101", "cap=100"}));
}

TEST(ReadCommandEvents, LockNamesTheSlotItDropped) {
  Vault v;
  kelo_core::NoopHooks hooks;
  kelo_core::testing::LogCapture log;
  kelo_core::plugins::vault_unlock::lock_from_host(v.state, hooks);
  // The second lock finds the slot already emptied by the first. It still logs, now with "empty",
  // so locking twice is harmless and visible.
  kelo_core::plugins::vault_unlock::lock_from_host(v.state, hooks);
  const auto& lines = *log.lines;
  EXPECT_TRUE(has(lines, {"INFO", R"(event="vault_locked")", R"(from_slot_kind="unlocked")"}));
  EXPECT_TRUE(has(lines, {"INFO", R"(event="vault_locked")", R"(from_slot_kind="empty")"}));
}

TEST(ReadCommandEvents, ExportCancelIsLogged) {
  kelo_core::plugins::export_::commands::ExportRuntime exports;
  kelo_core::testing::LogCapture log;
  kelo_core::plugins::export_::commands::vault_export_cancel(exports);
  // No export is running here: the request raises the flag all the same.
  EXPECT_TRUE(exports.cancel.load());
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_TRUE(has(*log.lines, {"INFO", R"(event="vault_export_cancel_requested")"}));
}

}  // namespace read_command_events_test
