#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/vault_sweep.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace vault_registry_test {

namespace fs = std::filesystem;
using namespace kelo_core;
using namespace kelo_core::vault_registry;
using testkit::put_file;
using testkit::read_text;
using testkit::TempDir;
using kelo_format::IoFailureKind;

namespace {
const char* kVaultA = "01890f4e-8b3a-7cde-9f01-23456789abc1";
const char* kVaultB = "01890f4e-8b3a-7cde-9f01-23456789abc2";
const char* kVaultC = "01890f4e-8b3a-7cde-9f01-23456789abc3";
VaultId id_of(const char* s) { return *VaultId::parse(s); }

using kelo_core::testing::LogCapture;

std::string registry_text(const TempDir& d) { return read_text(d / "vaults" / "registry.json"); }

std::string entry(const char* id, const char* last) {
  return std::string(R"({"id":")") + id + R"(","last_unlock":)" + last + "}";
}
std::string doc(std::initializer_list<std::string> entries, int version = 1) {
  std::string out = R"({"vaults":[)";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ",";
    out += e;
    first = false;
  }
  return out + R"(],"version":)" + std::to_string(version) + "}";
}
}  // namespace

TEST(VaultRegistry, DiscoveryListsVaultNamedDirectoriesById) {
  TempDir d;
  // Created out of order; listed by id bytes.
  fs::create_directories(d / "vaults" / kVaultC);
  put_file(d / "vaults" / kVaultA / "vault.meta", "meta");
  fs::create_directories(d / "vaults" / kVaultB / "vault.meta");  // a directory, not a file
  put_file(d / "vaults" / "registry.json", "{}");
  fs::create_directories(d / "vaults" / "not-a-vault");
  fs::create_directories(d / "vaults" / "01890F4E-8B3A-7CDE-9F01-23456789ABC4");
  put_file(d / "vaults" / "01890f4e-8b3a-7cde-9f01-23456789abc5", "file named by an id");

  auto found = discover_vaults(d.path());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (DiscoveredVault{d / "vaults" / kVaultA, id_of(kVaultA), true}));
  EXPECT_EQ(found[1], (DiscoveredVault{d / "vaults" / kVaultB, id_of(kVaultB), false}));
  EXPECT_EQ(found[2], (DiscoveredVault{d / "vaults" / kVaultC, id_of(kVaultC), false}));

  TempDir empty;
  EXPECT_TRUE(discover_vaults(empty.path()).empty());
}

TEST(VaultRegistry, LoadOrRebuild) {
  struct Row {
    const char* name;
    std::vector<const char*> dirs;
    std::optional<std::string> stored;
    std::string want_file;
    std::vector<std::optional<std::uint64_t>> want_last;  // per dir, discovery order
  } rows[] = {
      {"no vaults dir", {}, std::nullopt, R"({"vaults":[],"version":1})", {}},
      {"accepted and current: kept byte for byte",
       {kVaultA, kVaultB},
       doc({entry(kVaultA, "5"), entry(kVaultB, "null")}),
       doc({entry(kVaultA, "5"), entry(kVaultB, "null")}),
       {5, std::nullopt}},
      {"extra keys are ignored but the file is not rewritten",
       {kVaultA},
       R"({"vaults":[{"id":")" + std::string(kVaultA) + R"(","last_unlock":7,"x":1}],"version":1,"y":2})",
       R"({"vaults":[{"id":")" + std::string(kVaultA) + R"(","last_unlock":7,"x":1}],"version":1,"y":2})",
       {7}},
      {"version 2 is rebuilt without times",
       {kVaultA, kVaultB},
       doc({entry(kVaultA, "5"), entry(kVaultB, "6")}, 2),
       doc({entry(kVaultA, "null"), entry(kVaultB, "null")}),
       {std::nullopt, std::nullopt}},
      {"one bad id rejects the whole file",
       {kVaultA, kVaultB},
       doc({entry(kVaultA, "5"), entry("00000000-0000-4000-8000-777777777777", "6")}),
       doc({entry(kVaultA, "null"), entry(kVaultB, "null")}),
       {std::nullopt, std::nullopt}},
      {"damaged JSON is rebuilt", {kVaultA}, "{\"vaults\":[", doc({entry(kVaultA, "null")}), {std::nullopt}},
      {"a vault removed from disk disappears",
       {kVaultB},
       doc({entry(kVaultA, "5"), entry(kVaultB, "6")}),
       doc({entry(kVaultB, "6")}),
       {6}},
      {"a new vault is added without a time",
       {kVaultA, kVaultB},
       doc({entry(kVaultA, "5")}),
       doc({entry(kVaultA, "5"), entry(kVaultB, "null")}),
       {5, std::nullopt}},
      {"stored order differs: rewritten in discovery order",
       {kVaultA, kVaultB},
       doc({entry(kVaultB, "6"), entry(kVaultA, "5")}),
       doc({entry(kVaultA, "5"), entry(kVaultB, "6")}),
       {5, 6}},
      {"fractional and negative times read as absent",
       {kVaultA, kVaultB},
       doc({entry(kVaultA, "12.5"), entry(kVaultB, "-1")}),
       doc({entry(kVaultA, "null"), entry(kVaultB, "null")}),
       {std::nullopt, std::nullopt}},
      {"a text time reads as absent",
       {kVaultA},
       doc({entry(kVaultA, "\"5\"")}),
       doc({entry(kVaultA, "null")}),
       {std::nullopt}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir d;
    for (auto* dir : r.dirs) fs::create_directories(d / "vaults" / dir);
    if (r.stored) put_file(d / "vaults" / "registry.json", *r.stored);
    auto reg = load_or_rebuild_registry(d.path());
    ASSERT_EQ(reg.entries.size(), r.dirs.size());
    for (std::size_t i = 0; i < r.dirs.size(); ++i) {
      EXPECT_EQ(reg.entries[i].id, id_of(r.dirs[i]));
      EXPECT_EQ(reg.entries[i].last_unlock, r.want_last[i]);
      EXPECT_EQ(reg.last_unlock_ms(id_of(r.dirs[i])), r.want_last[i]);
    }
    EXPECT_EQ(registry_text(d), r.want_file);
  }
}

TEST(VaultRegistry, RecordUnlock) {
  TempDir d;
  fs::create_directories(d / "vaults" / kVaultA);
  fs::create_directories(d / "vaults" / kVaultB);
  record_unlock(d.path(), id_of(kVaultB), 1700000000123);
  EXPECT_EQ(registry_text(d), doc({entry(kVaultA, "null"), entry(kVaultB, "1700000000123")}));
  record_unlock(d.path(), id_of(kVaultA), 9);
  EXPECT_EQ(load_or_rebuild_registry(d.path()).last_unlock_ms(id_of(kVaultA)), 9u);
  EXPECT_EQ(load_or_rebuild_registry(d.path()).last_unlock_ms(id_of(kVaultB)), 1700000000123u);
  EXPECT_FALSE(load_or_rebuild_registry(d.path()).last_unlock_ms(id_of(kVaultC)));

  // No directory for the id: its time is recorded nowhere.
  TempDir e;
  record_unlock(e.path(), id_of(kVaultC), 5);
  EXPECT_EQ(registry_text(e), doc({}));
  fs::create_directories(e / "vaults" / kVaultA);
  load_or_rebuild_registry(e.path());
  const std::string before = registry_text(e);
  record_unlock(e.path(), id_of(kVaultC), 5);
  EXPECT_EQ(registry_text(e), before);
}

TEST(VaultRegistry, WriteReportsItsFailure) {
  TempDir d;
  put_file(d / "vaults", "a file where the directory belongs");
  auto r = write_registry_file(d.path(), {});
  ASSERT_FALSE(r);
  // And a load in that state still answers (the failure is ignored).
  EXPECT_TRUE(load_or_rebuild_registry(d.path()).entries.empty());
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The registry is private under any process mask, whether the writer makes
// the folders or finds them (and the file) left wider by an earlier run;
// a link put in the file's place is not written through.
TEST(VaultRegistry, WrittenOwnerOnlyInOwnerOnlyFolders) {
  const mode_t previous = ::umask(0);
  struct Row {
    const char* name;
    bool earlier_run;  // folders 0755 and a 0644 file already there
    bool through_unlock;
  } rows[] = {
      {"made by the writer", false, false},
      {"left wider by an earlier run", true, false},
      {"rewritten at an unlock", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    const fs::path data = d / "share" / "app";
    if (row.earlier_run) {
      put_file(data / "vaults" / "registry.json", "{}");
      fs::create_directories(data / "vaults" / kVaultA);
      ::chmod((data / "vaults").c_str(), 0755);
      ::chmod((data / "vaults" / "registry.json").c_str(), 0644);
    }
    if (row.through_unlock)
      record_unlock(data, id_of(kVaultA), 7);
    else
      ASSERT_TRUE(write_registry_file(data, {}));
    EXPECT_EQ(mode_of(data / "vaults" / "registry.json"), 0600u);
    EXPECT_EQ(mode_of(data / "vaults"), 0700u);
    if (!row.earlier_run) {
      EXPECT_EQ(mode_of(data), 0700u);
    }
  }
  ::umask(previous);

  TempDir d;
  put_file(d / "elsewhere.json", "theirs");
  ::chmod((d / "elsewhere.json").c_str(), 0644);
  fs::create_directories(d / "vaults");
  fs::create_symlink(d / "elsewhere.json", d / "vaults" / "registry.json");
  EXPECT_FALSE(write_registry_file(d.path(), {}));
  EXPECT_EQ(read_text(d / "elsewhere.json"), "theirs");
  EXPECT_EQ(mode_of(d / "elsewhere.json"), 0644u);
}

TEST(VaultRegistry, MintUniqueIdAvoidsNothingButExistingDirs) {
  TempDir d;
  auto a = mint_unique_vault_id(d.path());
  EXPECT_EQ(a.uuid().version(), 7);
  EXPECT_FALSE(fs::exists(d / "vaults" / a.to_string()));
}

TEST(VaultRegistry, StartUpSweepRemovesOnlyFileFreeVaultDirs) {
  TempDir d;
  const fs::path v = d / "vaults";
  fs::create_directories(v / kVaultA / "notes");  // file-free: removed whole
  put_file(v / kVaultB / "notes" / "x.kln", "n");  // holds a file: kept
  fs::create_directories(v / kVaultC);
  fs::create_symlink("/nonexistent", v / kVaultC / "link");  // only a link: kept
  fs::create_directories(v / "not-a-vault" / "empty");  // not vault-named: kept
  put_file(v / "registry.json", "{}");
  fs::create_directories(d / "vault" / "notes");  // legacy root: never looked at

  LogCapture log;
  sweep_empty_vault_dirs(d.path());
  EXPECT_EQ(*log.lines, std::vector<std::string>{std::string(" INFO kelo_core::vault_registry: pruning a file-free vaults/") +
                                                 kVaultA + "/ leftover event=\"vault_registry_sweep_empty_dir\"\n"});
  EXPECT_FALSE(fs::exists(v / kVaultA));
  EXPECT_TRUE(fs::exists(v / kVaultB / "notes" / "x.kln"));
  EXPECT_TRUE(fs::is_symlink(v / kVaultC / "link"));
  EXPECT_TRUE(fs::exists(v / "not-a-vault" / "empty"));
  EXPECT_TRUE(fs::exists(v / "registry.json"));
  EXPECT_TRUE(fs::exists(d / "vault" / "notes"));

  sweep_empty_vault_dirs(d / "missing");  // nothing to do, no failure
}

// A vault-named link to a folder elsewhere is not a file-free leftover: the
// sweep must not prune the empty folders of whatever it points at.
TEST(VaultRegistry, StartUpSweepLeavesAVaultNamedLinkAndItsTarget) {
  TempDir d;
  fs::create_directories(d / "vaults");
  fs::create_directories(d / "elsewhere" / "empty" / "deeper");
  fs::create_directory_symlink(d / "elsewhere", d / "vaults" / kVaultA);
  sweep_empty_vault_dirs(d.path());
  EXPECT_TRUE(fs::is_symlink(d / "vaults" / kVaultA));
  EXPECT_TRUE(fs::is_directory(d / "elsewhere" / "empty" / "deeper"));
  // Nor do the helpers cross a link handed to them as the root.
  EXPECT_TRUE(tree_has_any_file(d / "vaults" / kVaultA));
  prune_empty_tree(d.path() / "vaults" / (std::string(kVaultA) + "/"));
  EXPECT_TRUE(fs::is_directory(d / "elsewhere" / "empty" / "deeper"));
}

TEST(VaultRegistry, TreeHasAnyFile) {
  TempDir d;
  fs::create_directories(d / "t" / "a" / "b");
  EXPECT_FALSE(tree_has_any_file(d / "t"));
  put_file(d / "t" / "a" / "b" / "f", "");
  EXPECT_TRUE(tree_has_any_file(d / "t"));
  EXPECT_TRUE(tree_has_any_file(d / "missing"));  // unlistable counts as a file
  prune_empty_tree(d / "t");                      // keeps the file and its parents
  EXPECT_TRUE(fs::exists(d / "t" / "a" / "b" / "f"));
}

// A chain of `depth` folders named "d" under `root`, a file at its bottom
// when `file` is set.
void make_chain(const fs::path& root, int depth, bool file) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    ::mkdirat(fd, "d", 0700);
    const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sub;
  }
  if (fd >= 0 && file) ::close(::openat(fd, "f", O_WRONLY | O_CREAT, 0600));
  if (fd >= 0) ::close(fd);
}

// Runs `body` on a thread with a 64 KiB stack, as small as a worker's could be.
void on_a_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr, [](void* f) -> void* { return (*static_cast<std::function<void()>*>(f))(), nullptr; }, &body),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The walks hold their levels on the heap: however deep a tree, they neither
// overflow a small stack nor open more than a bounded number of folders. A
// tree deeper than any vault's counts as holding a file and is left whole.
TEST(VaultRegistry, DeepTreesAreWalkedWithinBounds) {
  TempDir d;
  make_chain(d / "shallow", 100, false);
  make_chain(d / "shallow_file", 100, true);
  make_chain(d / "deep", 1800, false);
  bool shallow = true, shallow_file = false, deep = false;
  on_a_small_stack([&] {
    shallow = tree_has_any_file(d / "shallow");
    shallow_file = tree_has_any_file(d / "shallow_file");
    deep = tree_has_any_file(d / "deep");
    prune_empty_tree(d / "shallow");
    prune_empty_tree(d / "shallow_file");
    prune_empty_tree(d / "deep");
  });
  EXPECT_FALSE(shallow);
  EXPECT_TRUE(shallow_file);
  EXPECT_TRUE(deep);
  EXPECT_FALSE(fs::exists(d / "shallow"));
  fs::path bottom = d / "shallow_file";
  for (int i = 0; i < 100; ++i) bottom /= "d";
  EXPECT_TRUE(fs::exists(bottom / "f"));
  EXPECT_TRUE(fs::is_directory(d / "deep" / "d" / "d"));
}

TEST(VaultSweep, RemovesEverythingAndCountsSteps) {
  TempDir d;
  const fs::path root = d / "vault";
  put_file(root / "vault.meta", "m");
  put_file(root / "notes" / "a.kln", "a");
  fs::create_directories(root / "snapshots");
  fs::create_directories(d / "outside");
  put_file(d / "outside" / "keep", "k");
  fs::create_directory_symlink(d / "outside", root / "link");  // removed, not followed

  auto out = vault_sweep::sweep(root, false);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_EQ(out.removed, 6u);  // vault.meta, a.kln, notes, snapshots, link, root
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(d / "outside" / "keep"));

  auto missing = vault_sweep::sweep(root, false);
  EXPECT_EQ(missing.failures, std::vector<IoFailureKind>{IoFailureKind::NotFound});
  EXPECT_EQ(missing.removed, 0u);
}

// However the root is spelt, a link there is removed as a link (or, when only
// its contents were to go, refused) and the files it points at stay.
TEST(VaultSweep, ALinkRootIsNeverDescendedInto) {
  struct Row {
    const char* spelling;
    bool contents_only;
    std::uint64_t removed;
    std::vector<IoFailureKind> failures;
    bool link_stays;
  } rows[] = {
      {"link", false, 1, {}, false},
      {"link/", false, 1, {}, false},
      {"link//", false, 1, {}, false},
      {"link", true, 0, {IoFailureKind::Other}, true},
      {"link/", true, 0, {IoFailureKind::Other}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.spelling) + (r.contents_only ? " contents only" : ""));
    TempDir d;
    put_file(d / "target" / "a", "a");
    put_file(d / "target" / "b", "b");
    put_file(d / "target" / "sub" / "c", "c");
    fs::create_directory_symlink(d / "target", d / "link");
    auto out = vault_sweep::sweep(d.path() / r.spelling, r.contents_only);
    EXPECT_EQ(out.failures, r.failures);
    EXPECT_EQ(out.removed, r.removed);
    EXPECT_EQ(fs::is_symlink(d / "link"), r.link_stays);
    EXPECT_EQ(read_text(d / "target" / "a"), "a");
    EXPECT_EQ(read_text(d / "target" / "b"), "b");
    EXPECT_EQ(read_text(d / "target" / "sub" / "c"), "c");
  }
  // A real directory spelt with a trailing separator is swept as before.
  TempDir d;
  put_file(d / "dir" / "a", "a");
  auto out = vault_sweep::sweep(d.path() / "dir/", false);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_EQ(out.removed, 2u);
  EXPECT_FALSE(fs::exists(d / "dir"));
}

TEST(VaultSweep, ContentsOnlyKeepsTheDirectory) {
  TempDir d;
  put_file(d / "dir" / "a", "a");
  put_file(d / "dir" / "sub" / "b", "b");
  auto out = vault_sweep::sweep(d / "dir", true);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_EQ(out.removed, 3u);
  EXPECT_TRUE(fs::is_directory(d / "dir"));
  EXPECT_TRUE(fs::is_empty(d / "dir"));

  auto missing = vault_sweep::sweep(d / "nope", true);
  EXPECT_EQ(missing.failures, std::vector<IoFailureKind>{IoFailureKind::NotFound});
}

// Root ignores permission bits, so the unremovable file is made by an
// unprivileged child: it sweeps a tree whose one subdirectory is read-only.
TEST(VaultSweep, AnUnremovableFileFailsItAndItsAncestors) {
  TempDir d;
  const fs::path root = d / "vault";
  put_file(root / "a", "a");
  put_file(root / "locked" / "stuck", "s");
  put_file(root / "locked2" / "free", "f");
  fs::remove(root / "locked2" / "free");
  // "locked" stays unwritable for the child.
  ::chmod((root / "locked").c_str(), 0555);
  const auto got = testkit::run_unprivileged(d.path(), [&] {
    LogCapture log;
    auto out = vault_sweep::sweep(root, false);
    return nlohmann::json({{"failures", out.failures}, {"removed", out.removed}, {"log", *log.lines}}).dump();
  });
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_TRUE(got);

  auto j = nlohmann::json::parse(*got);
  // "stuck", then "locked" (not empty), then the root (not empty).
  EXPECT_EQ(j["failures"], nlohmann::json({"PermissionDenied", "Other", "Other"}));
  EXPECT_EQ(j["removed"], 2);  // "a", "locked2"
  // One WARN per failed step, then the durable-directory flush.
  EXPECT_EQ(j["log"], nlohmann::json({
                          " WARN kelo_core::vault_sweep: vault sweep unlink failed event=\"unlink_blob\" io_failure_kind=PermissionDenied\n",
                          " WARN kelo_core::vault_sweep: vault sweep unlink failed event=\"unlink_blob\" io_failure_kind=Other\n",
                          " WARN kelo_core::vault_sweep: vault sweep unlink failed event=\"unlink_blob\" io_failure_kind=Other\n",
                          "DEBUG kelo_core::vault_sweep: vault sweep dir journal-commit succeeded event=\"parent_dir_sync\"\n",
                      }));
  EXPECT_TRUE(fs::exists(root / "locked" / "stuck"));
}

TEST(VaultSweep, FootprintAndResidue) {
  TempDir d;
  fs::create_directories(d / "empty");
  EXPECT_EQ(vault_sweep::footprint(d / "empty"), (vault_sweep::Footprint{0, 0}));
  EXPECT_FALSE(vault_sweep::footprint(d / "missing"));
  EXPECT_EQ(vault_sweep::count_residue(d / "missing"), 0u);

  put_file(d / "t" / "a", "12345");
  put_file(d / "t" / "sub" / "b", "123");
  fs::create_symlink("a", d / "t" / "l");
  auto fp = vault_sweep::footprint(d / "t");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->entries, 4u);  // a, sub, sub/b, l
  EXPECT_EQ(fp->bytes, 5u + 3u + 1u);  // the link's own size is its target text
  EXPECT_EQ(vault_sweep::count_residue(d / "t"), 4u);
}

}  // namespace vault_registry_test
