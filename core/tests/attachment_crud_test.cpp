// The library commands: listing, folder placement, rename and deletion as a
// tombstone (its queue, its removals, a re-run after a failure).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachment_rig.hpp"
#include "attachment_fakes.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/attachments/library.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace attachment_crud_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;
using K = att::CrudErrorKind;
using kelo_format::IoFailureKind;
using Scope = attachment_rig::catalog::Scope;

// A catalog with one entry of each kind the commands must tell apart: two live library
// attachments, one that belongs to a chat and one that is already a tombstone.
struct CrudRig : Rig {
  attachment_rig::catalog::AttachmentsCatalog cat;
  std::string pdf, png, chat, gone;
  CrudRig() {
    // The host clock is in milliseconds while the catalog keeps seconds, so the tests expect
    // 1'760'000'000 as the time of a change.
    host.set_now_millis(1'760'000'000'000);
    pdf = add("%PDF-1.7 one", "application/pdf", cat);
    png = add(std::string("\x89PNG\r\n\x1A\n", 8) + "two", "image/png", cat);
    chat = add("%PDF-1.7 chat", "application/pdf", cat);
    cat[chat].scope = Scope::Chat;
    gone = add("%PDF-1.7 gone", "application/pdf", cat);
    cat[gone] = attachment_rig::catalog::AttachmentMeta(cat[gone]).into_tombstone(1'700'000'100);
    // Written once, after the scope and the tombstone are set in cat. The commands read the stored
    // catalog, so later edits to cat alone would not reach them.
    put_catalog(cat);
  }
  att::CrudResult<void> place(std::vector<att::FolderAssignment> a) {
    return att::attachment_set_folders_with_dir(host, state, root(), disk, a);
  }
};

TEST(AttachmentList, LiveLibraryAttachmentsOnly) {
  CrudRig rig;
  const auto rows = att::catalog_list_with_dir(rig.host, rig.state, rig.root(), rig.disk);
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  std::vector<std::string> want{rig.pdf, rig.png};
  // The listing is compared unsorted, so it has to come in ascending order of id. Which of the two
  // ids is smaller is not fixed here, hence the sort of the expected list.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // Compares the exact text, so the order of the fields counts: id first, then the others by name.
  EXPECT_EQ(att::to_json_text({att::catalog_entry("i", Rig::entry("image/png", 4, "a.png"))}),
            R"([{"id":"i","content_type":"image/png","created_at":1700000000,"filename":"a.png","folder":"","size":4}])");

  // A catalog that does not open lists as empty, without an error. Once locked, the same junk file
  // gives Locked instead.
  rig.put(rig.root() / "vault.attachments", {'j', 'u', 'n', 'k'});
  EXPECT_TRUE(att::catalog_list_with_dir(rig.host, rig.state, rig.root(), rig.disk)->empty());
  rig.lock();
  EXPECT_EQ(att::catalog_list_with_dir(rig.host, rig.state, rig.root(), rig.disk).error().kind, K::Locked);
}

TEST(AttachmentFolders, CanonicalForm) {
  struct Row {
    std::string in;
    // No value means the folder is refused; an empty string is the top level.
    std::optional<std::string> want;
  };
  // Empty segments and outer blanks go, and one closing slash is added: " Projects//2024 " becomes
  // "Projects/2024/". Blanks inside, as in "a / b", stay. U+3000 counts as a blank, and a letter
  // with a combining accent is composed. A segment is refused only if it is exactly "." or "..",
  // so "..a/b." passes. The NUL row needs its explicit length, or the literal would end at "a".
  const Row rows[] = {
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"///", ""},
      {" Projects//2024 ", "Projects/2024/"},
      {"a / b", "a / b/"},
      {"\u3000a\u3000", "a/"},
      {"Cafe\u0301", "Caf\u00e9/"},
      {"a/./b", std::nullopt},
      {"../x", std::nullopt},
      {"x/..", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..a/b.", "..a/b./"},
  };
  for (const auto& row : rows) EXPECT_EQ(att::canonical_display_folder(row.in), row.want) << row.in;
}

TEST(AttachmentFolders, Placement) {
  CrudRig rig;
  const auto before = rig.read(rig.root() / "vault.attachments");
  // A bad second assignment: nothing written.
  EXPECT_EQ(rig.place({{rig.pdf, "Work"}, {rig.png, "a/../b"}}).error().kind, K::InvalidFolder);
  // The first assignment is good in each of these lists, so the unchanged file shows that the
  // whole list is checked before anything is stored. A tombstone counts as not found.
  EXPECT_EQ(rig.place({{rig.pdf, "Work"}, {std::string(64, 'A'), "b"}}).error().kind, K::InvalidId);
  EXPECT_EQ(rig.place({{rig.pdf, "Work"}, {rig.gone, "b"}}).error().kind, K::AttachmentNotFound);
  EXPECT_EQ(rig.read(rig.root() / "vault.attachments"), before);

  // The PDF appears twice and the later folder wins. Each of its two moves raises the version,
  // from 1 to 3, while the PNG, which is not named, stays at 1. A chat attachment can be placed
  // although the listing leaves it out.
  ASSERT_TRUE(rig.place({{rig.pdf, "Work"}, {rig.pdf, " Projects//2024 "}, {rig.chat, "Chats"}}));
  auto cat = rig.read_catalog();
  EXPECT_EQ(cat.at(rig.pdf).folder, "Projects/2024/");
  EXPECT_EQ(cat.at(rig.pdf).version, 3u);
  EXPECT_EQ(cat.at(rig.pdf).updated_at, 1'760'000'000u);
  EXPECT_EQ(cat.at(rig.chat).folder, "Chats/");
  EXPECT_EQ(cat.at(rig.png).version, 1u);

  // Nothing moves: nothing written.
  const auto placed = rig.read(rig.root() / "vault.attachments");
  // Without its closing slash this is still the folder the PDF is in, because the comparison uses
  // the canonical form.
  ASSERT_TRUE(rig.place({{rig.pdf, "Projects/2024"}}));
  EXPECT_EQ(rig.read(rig.root() / "vault.attachments"), placed);
  ASSERT_TRUE(rig.place({}));

  // The from-host layer tells sync after every success.
  kelo_core::testing::RecordingHooks hooks;
  // The list is empty and nothing is written, yet the change is reported once.
  ASSERT_TRUE(att::attachment_set_folders_from_host(rig.host, rig.state, rig.disk, hooks, {}));
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);
}

TEST(AttachmentRename, AlwaysWrites) {
  CrudRig rig;
  auto rename = [&](std::string_view id, std::string_view name) {
    return att::attachment_rename_with_dir(rig.host, rig.state, rig.root(), rig.disk, id, name);
  };
  // Blanks and line breaks around the name are cut off before it is stored.
  ASSERT_TRUE(rename(rig.pdf, "  report.pdf \n"));
  EXPECT_EQ(rig.read_catalog().at(rig.pdf).filename, "report.pdf");
  // The same name again still writes: version 1 becomes 2 with the first rename and 3 with this
  // one. Folder placement differs here, as it skips a move to the same place.
  ASSERT_TRUE(rename(rig.pdf, "report.pdf"));
  EXPECT_EQ(rig.read_catalog().at(rig.pdf).version, 3u);
  // The name is trimmed before it is checked, so one made of blanks counts as empty.
  EXPECT_EQ(rename(rig.pdf, " \t ").error().kind, K::EmptyFilename);
  EXPECT_EQ(rename(rig.gone, "x").error().kind, K::AttachmentNotFound);
  EXPECT_EQ(rename(rig.pdf.substr(1), "x").error().kind, K::InvalidId);
  ASSERT_TRUE(rename(rig.chat, "chat.pdf"));
  rig.lock();
  EXPECT_EQ(rename(rig.pdf, "x").error().kind, K::Locked);
}

TEST(AttachmentDelete, LeavesATombstoneAndQueuesIt) {
  CrudRig rig;
  attachment_fakes::FakeSync sync;
  const auto id = *att::hex_decode_id(rig.pdf);
  // The content is no real cache record, which does not matter: only the removal of the file is
  // checked.
  testkit::put_file(att::text_cache::cache_path(rig.root(), id), "cached");
  ASSERT_TRUE(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, sync, rig.pdf));
  const auto tomb = rig.read_catalog().at(rig.pdf);
  // Fields not set here keep their defaults, so the comparison also proves that the tombstone has
  // dropped the filename, type and size. Only the creation time is carried over, and the version
  // goes from 1 to 2.
  attachment_rig::catalog::AttachmentMeta want;
  want.created_at = 1'700'000'000;
  want.deleted_at = 1'760'000'000;
  want.version = 2;
  EXPECT_EQ(tomb, want);
  EXPECT_FALSE(fs::exists(rig.root() / "attachments" / rig.pdf));
  EXPECT_FALSE(fs::exists(att::text_cache::cache_path(rig.root(), id)));
  EXPECT_EQ(sync.queued, std::vector<std::string>{rig.pdf});

  // Again: the tombstone stays as it is, the id stays queued once.
  ASSERT_TRUE(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, sync, rig.pdf));
  // The clock has not moved, so it is the version, still 2, that would give away a second write.
  EXPECT_EQ(rig.read_catalog().at(rig.pdf), want);
  EXPECT_EQ(sync.queued, std::vector<std::string>{rig.pdf});

  // An unknown id: no catalog write, nothing queued, stray files removed.
  const std::string unknown(64, 'f');
  testkit::put_file(rig.root() / "attachments" / unknown, "stray");
  const auto before = rig.read(rig.root() / "vault.attachments");
  ASSERT_TRUE(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, sync, unknown));
  EXPECT_FALSE(fs::exists(rig.root() / "attachments" / unknown));
  EXPECT_EQ(rig.read(rig.root() / "vault.attachments"), before);
  EXPECT_EQ(sync.queued.size(), 1u);

  EXPECT_EQ(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, sync, "ABC").error().kind,
            K::InvalidId);
}

TEST(AttachmentDelete, FailuresAndARerun) {
  CrudRig rig;
  attachment_fakes::FakeSync sync;
  // The queue fails: Io(Other), the tombstone is written, the blob stays.
  sync.fail_queue = true;
  // The steps run in the order tombstone, queue, blob. A failing queue therefore stops the
  // deletion with the tombstone stored and the blob still on disk, a state from which a re-run can
  // go on.
  EXPECT_EQ(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, sync, rig.png).error(),
            (att::CrudError{K::Io, IoFailureKind::Other}));
  EXPECT_TRUE(rig.read_catalog().at(rig.png).deleted_at);
  EXPECT_TRUE(fs::exists(rig.root() / "attachments" / rig.png));
  sync.fail_queue = false;

  // The blob cannot be removed: Io with its kind and one ERROR line.
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // Only the removal of this one file fails; everything else goes through to the rig's disk.
  faulty.fail_on(kelo_format::testing::Op::RemoveFile, rig.root() / "attachments" / rig.png,
                 IoFailureKind::PermissionDenied);
  const auto denied = att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), faulty, sync, rig.png);
  EXPECT_EQ(to_json_value(denied.error()).dump(), R"({"detail":"PermissionDenied","kind":"Io"})");
  EXPECT_TRUE(fs::exists(rig.root() / "attachments" / rig.png));

  // Once the permission is back, a re-run finishes.
  ASSERT_TRUE(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, sync, rig.png));
  EXPECT_FALSE(fs::exists(rig.root() / "attachments" / rig.png));
  // Three runs leave the id queued once and the version at 2, so repeating a deletion adds neither
  // a queue entry nor a catalog change.
  EXPECT_EQ(sync.queued, std::vector<std::string>{rig.png});
  EXPECT_EQ(rig.read_catalog().at(rig.png).version, 2u);
}

}  // namespace
}  // namespace attachment_crud_test
