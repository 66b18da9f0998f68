/*
 * Checks how a data directory and an optional vault id become a vault's root, and which
 * directories are created on the way. An explicit id decides the root by itself; without one the
 * choice falls to a sole vault named by the host, then to the one vault directory found on disk,
 * then to the legacy root. The tests first cover the functions that take a base path, then those
 * that get the path from a host, and last those that create directories. Creation is tested on a
 * real temporary directory as well as through a fake file layer, which can make a single operation
 * fail.
 */
#include <gtest/gtest.h>

#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"

namespace vault_paths_test {

namespace fs = std::filesystem;
using namespace kelo_core;
using namespace kelo_core::paths;
using kelo_core::testing::FakeHost;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using testkit::put_file;
using testkit::TempDir;
using kelo_format::IoFailureKind;

namespace {
// The two ids are valid lower-case version 7 UUIDs and differ in their last digit alone, so mixing
// them up can't go unnoticed.
const char* kFirst = "01890f4e-8b3a-7cde-9f01-23456789abcd";
const char* kSecond = "01890f4e-8b3a-7cde-9f01-23456789abce";
// Dereferences the parse result without a check, so it is for ids known to be valid.
VaultId vault_of(const char* s) { return *VaultId::parse(s); }
}  // namespace

TEST(VaultPaths, RootForId) {
  const fs::path d = "/data";
  // The legacy id has a fixed directory of its own beside vaults, while other ids get a directory
  // under vaults named after them.
  EXPECT_EQ(vault_root_for_id_from_base(d, legacy_vault_id()), fs::path("/data/vault"));
  EXPECT_EQ(vault_root_for_id_from_base(d, vault_of(kFirst)), fs::path("/data/vaults") / kFirst);
  EXPECT_EQ(active_vault_root_from_base(d, vault_of(kFirst)), fs::path("/data/vaults") / kFirst);
}

TEST(VaultPaths, CurrentRootNeedsExactlyOneVaultDirectory) {
  // The set-up functions capture nothing, so they fit a plain function pointer and get the vaults
  // path as their argument. That directory doesn't exist yet when they run.
  struct Row {
    const char* name;
    void (*setup)(const fs::path& vaults);
    std::optional<const char*> want;  // nothing: the legacy root
  } rows[] = {
      {"no vaults dir", [](const fs::path&) {}, std::nullopt},
      {"empty vaults dir", [](const fs::path& v) { fs::create_directories(v); }, std::nullopt},
      {"one vault and a file named by an id",
       [](const fs::path& v) {
         fs::create_directories(v / kFirst);
         // A plain file with a valid id as its name must not count as a second vault, or the
         // result would fall back to the legacy root.
         put_file(v / kSecond, "x");
         put_file(v / "registry.json", "{}");
       },
       kFirst},
      {"two vaults",
       [](const fs::path& v) {
         // Two candidates leave no way to choose, so the legacy root is used and neither of them
         // is picked.
         fs::create_directories(v / kFirst);
         fs::create_directories(v / kSecond);
       },
       std::nullopt},
      {"upper-case and version-4 names do not count",
       [](const fs::path& v) {
         fs::create_directories(v / kFirst);
         // This is the second id in capitals, and the next line has a 4 in place of the version
         // digit 7. If either name counted there would be two vaults and the first would not be
         // chosen.
         fs::create_directories(v / "01890F4E-8B3A-7CDE-9F01-23456789ABCE");
         fs::create_directories(v / "01890f4e-8b3a-4cde-9f01-23456789abce");
         fs::create_directories(v / "notes");
       },
       kFirst},
      {"a link to a directory counts",
       [](const fs::path& v) {
         // The link's target has a name that is not an id, so the link is the only candidate and
         // must be followed to see that it leads to a directory.
         fs::create_directories(v / "elsewhere");
         fs::create_directory_symlink(v / "elsewhere", v / kSecond);
       },
       kSecond},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir d;
    r.setup(d / "vaults");
    // A row without an expected id stands for the legacy root, which doesn't have to exist to be
    // returned.
    fs::path want = r.want ? d / "vaults" / *r.want : d / "vault";
    EXPECT_EQ(current_vault_root_from_base(d.path()), want);
    // Without an id the active root is the same as the current one.
    EXPECT_EQ(active_vault_root_from_base(d.path(), std::nullopt), want);
  }
}

// The id is taken from the last part of the path. Whatever is not a valid id there gives the
// legacy id, even the root directory and an empty path, so the function has no failure case.
TEST(VaultPaths, VaultIdFromRoot) {
  EXPECT_EQ(vault_id_from_root("/data/vault"), legacy_vault_id());
  EXPECT_EQ(vault_id_from_root("/data/vaults/notes"), legacy_vault_id());
  EXPECT_EQ(vault_id_from_root(fs::path("/data/vaults") / kFirst), vault_of(kFirst));
  EXPECT_EQ(vault_id_from_root("/"), legacy_vault_id());
  EXPECT_EQ(vault_id_from_root(""), legacy_vault_id());
}

TEST(VaultPaths, ThroughTheHost) {
  TempDir d;
  FakeHost host(d.path());
  FakeHost no_dir;
  // Two vaults on disk make the search ambiguous, so the later results can only come from an
  // explicit id or from the host's sole vault.
  fs::create_directories(d / "vaults" / kFirst);
  fs::create_directories(d / "vaults" / kSecond);

  EXPECT_EQ(vault_root_for_id_from_host(host, vault_of(kFirst)), d / "vaults" / kFirst);
  // A host without a data directory gives no root, even when the id is known.
  EXPECT_FALSE(vault_root_for_id_from_host(no_dir, vault_of(kFirst)));
  // Two vaults and no id: the legacy root, unless the host names a sole vault.
  EXPECT_EQ(current_vault_root_from_host(host), d / "vault");
  EXPECT_EQ(active_vault_root_from_host(host, std::nullopt), d / "vault");
  host.set_sole_vault_id(vault_of(kSecond));
  EXPECT_EQ(active_vault_root_from_host(host, std::nullopt), d / "vaults" / kSecond);
  // An explicit id wins over the sole vault set two lines above.
  EXPECT_EQ(active_vault_root_from_host(host, vault_of(kFirst)), d / "vaults" / kFirst);
  // The optional-id variant ignores the sole vault.
  EXPECT_EQ(vault_root_for_id_optional_from_host(host, std::nullopt), d / "vault");

  // The variant for I/O callers turns the absent root into an error with a fixed message.
  auto io_root = active_vault_root_io_from_host(no_dir, vault_of(kFirst));
  ASSERT_FALSE(io_root);
  EXPECT_EQ(io_root.error(), (IoError{IoFailureKind::Other, kRootResolutionFailed}));
  EXPECT_FALSE(active_vault_root_from_host(no_dir, std::nullopt));
}

TEST(VaultPaths, VaultDirForIdCreatesOnlyWithAnId) {
  TempDir d;
  FakeHost host(d.path());
  const char* kC = "01890f4e-8b3a-7cde-9f01-23456789abcf";
  auto created = vault_dir_for_id_from_host(host, vault_of(kC));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, d / "vaults" / kC);
  EXPECT_TRUE(fs::is_directory(*created));
  // Private, like the vault.meta it will hold; so is a parent it had to make.
  EXPECT_EQ(testkit::file_mode(*created), 0700u);
  EXPECT_EQ(testkit::file_mode(d / "vaults"), 0700u);
  // Loosens the mode to 0755, so that the second call has something to repair. It must bring an
  // existing directory back to 0700 and not merely accept it.
  fs::permissions(*created, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(vault_dir_for_id_from_host(host, vault_of(kC)));  // idempotent
  EXPECT_EQ(testkit::file_mode(*created), 0700u);

  // A second, empty data directory: without an id the legacy path is returned but not created.
  TempDir e;
  FakeHost empty(e.path());
  auto current = vault_dir_for_id_from_host(empty, std::nullopt);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, e / "vault");
  EXPECT_FALSE(fs::exists(e / "vault"));

  FakeHost no_dir;
  EXPECT_EQ(vault_dir_for_id_from_host(no_dir, vault_of(kC)).error().message, kRootResolutionFailed);

  // A file in the way is the creation's own error.
  put_file(e / "vaults", "not a directory");
  // The parent named vaults is now a file, so the directory for the id can't be made beneath it.
  auto blocked = vault_dir_for_id_from_host(empty, vault_of(kC));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, IoFailureKind::Other);
}

TEST(VaultPaths, SubdirectoriesUnderARoot) {
  TempDir d;
  fs::create_directories(d / "root");
  auto notes = notes_dir_under(d / "root");
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, d / "root" / "notes");
  EXPECT_TRUE(fs::is_directory(*notes));
  auto snaps = snapshots_dir_under(d / "root");
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(fs::is_directory(d / "root" / "snapshots"));

  // A root that is a file is treated like one that doesn't exist. The file is written inside the
  // loop, when its turn comes.
  for (const fs::path& bad : {d / "missing", d / "file"}) {
    if (bad.filename() == "file") put_file(bad, "x");
    auto r = notes_dir_under(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoFailureKind::NotFound, kRootMissing}));
    EXPECT_EQ(snapshots_dir_under(bad).error().kind, IoFailureKind::NotFound);
  }
  // The failed calls must not have created the root on the way to its subdirectory.
  EXPECT_FALSE(fs::exists(d / "missing"));
}

TEST(VaultPaths, NotesDirThroughVaultIo) {
  FakeVaultIo io;
  FakeHost host("/data");
  const fs::path root = fs::path("/data/vaults") / kFirst;

  // The root has not been added to the fake yet, so the probe finds nothing and the call stops
  // before creating notes.
  auto missing = notes_dir_under_io(io, root);
  EXPECT_EQ(missing.error(), (IoError{IoFailureKind::NotFound, kRootMissing}));

  io.add_dir(root);
  auto ok = notes_dir_under_io(io, root);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "notes");
  EXPECT_TRUE(io.has_dir(root / "notes"));

  // A probe that fails is kept apart from a root that is absent: the kind is Other with its own
  // message, and the PermissionDenied underneath is not passed on.
  io.fail_next(Op::Exists, IoFailureKind::PermissionDenied);
  EXPECT_EQ(notes_dir_under_io(io, root).error(), (IoError{IoFailureKind::Other, kRootProbeFailed}));
  // The notes directory exists by now, and the failure still surfaces, so creation is requested on
  // each call and doesn't depend on a check for the directory.
  io.fail_next(Op::CreateDirAll, IoFailureKind::NoSpace);
  EXPECT_EQ(notes_dir_under_io(io, root).error(),
            (IoError{IoFailureKind::Other, kNotesDirCreationFailed}));

  auto via_host = notes_dir_for_host_io(host, io, vault_of(kFirst));
  ASSERT_TRUE(via_host);
  EXPECT_EQ(*via_host, root / "notes");
  FakeHost no_dir;
  EXPECT_EQ(notes_dir_for_host_io(no_dir, io, vault_of(kFirst)).error().message, kRootResolutionFailed);
}

TEST(VaultPaths, VaultDirThroughVaultIo) {
  FakeVaultIo io;
  FakeHost host("/data");
  auto r = vault_dir_for_id_from_host_io(host, io, vault_of(kFirst));
  ASSERT_TRUE(r);
  // Nothing was added to the fake beforehand, so the call created the directory itself.
  EXPECT_TRUE(io.has_dir(fs::path("/data/vaults") / kFirst));

  io.fail_next(Op::CreateDirAll, IoFailureKind::PermissionDenied);
  EXPECT_EQ(vault_dir_for_id_from_host_io(host, io, vault_of(kSecond)).error(),
            (IoError{IoFailureKind::Other, kCreateDirAllFailed}));

  // Without an id nothing is created (the current root comes from the disk).
  io.clear_calls();
  // Counting starts afresh just before this call, because the earlier ones did ask for
  // directories.
  ASSERT_TRUE(vault_dir_for_id_from_host_io(host, io, std::nullopt));
  EXPECT_EQ(io.count(Op::CreateDirAll), 0u);

  FakeHost no_dir;
  EXPECT_EQ(vault_dir_for_id_from_host_io(no_dir, io, vault_of(kFirst)).error().message,
            kRootResolutionFailed);
  // The missing data directory is reported with and without an id, although the second case would
  // not create anything.
  EXPECT_EQ(vault_dir_for_id_from_host_io(no_dir, io, std::nullopt).error().message,
            kRootResolutionFailed);
}

}  // namespace vault_paths_test
