/*
 * Exercises the export of a vault directory to a backup file, and extraction back out of it. An
 * export runs in two phases, export_phase_one and then export_finalize, and the tests step in
 * between them or at the write steps an observer function reports, in order to change files,
 * cancel, crash or spoil the staging file. Results are compared with a fixed container, with an
 * external Python reader and with the container reader itself. The observer and the g_ variables
 * it uses are shared by the whole process, so a test sets them before the export and clears the
 * observer afterwards. Across the failing exports the rule is the same: the destination keeps its
 * old bytes and no staging file stays behind, except after a crash.
 */
#include "kelo_format/backup_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_format/backup_writer_steps.hpp"
#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"

namespace backup_writer_test {

namespace {

namespace bc = kelo_format::backup_container;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using EK = bc::BackupExportError::Kind;

const std::string kData = std::string(KELO_TEST_DATA_DIR) + "/backup/";
const std::string kNote = "notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b.kln";
const std::string kSnap =
    "snapshots/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b__0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c.kln";
// A lambda called on the spot builds the 64 hex digits, which are those of the attachment in
// valid.klb.
const std::string kAttAb = "attachments/" + [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

// The bytes make_containers.py fills members with.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  // The formula has to stay the one the fixture script uses, because the byte-for-byte comparison
  // with valid.klb depends on it.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  return b;
}

// A file that cannot be opened yields an empty vector, just as an empty file does.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next line already sees the whole file. An existing file is truncated first.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string mode_of(const fs::path& p) {
  struct stat st {};
  // Gives text for a missing file too, so a failed comparison prints "absent" instead of a
  // meaningless mode.
  if (::stat(p.c_str(), &st) != 0) return "absent";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
  return buf;
}

// Everything in a directory but the vault, by name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to be comparable with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs both phases as a caller would. The writer returned by phase one is moved into
// export_finalize, which consumes it, and an error of phase one is passed on without starting the
// second. A null rt means that no pool takes part.
kelo::Result<bc::ExportSummary, bc::BackupExportError> export_to(const fs::path& vault, const fs::path& dest,
                                                                  bc::ContainerHooks& hooks,
                                                                  kelo::runtime::Runtime* rt = nullptr) {
  auto w = bc::export_phase_one(vault, dest, {}, hooks, rt);
  if (!w) return kelo::err(w.error());
  return bc::export_finalize(std::move(*w), dest, hooks, rt);
}

kelo::Result<bc::ExportSummary, bc::BackupExportError> export_to(const fs::path& vault, const fs::path& dest) {
  // Hooks without a progress sender or cancel flag, for tests that care about the file alone.
  bc::ContainerHooks hooks;
  return export_to(vault, dest, hooks);
}

// The independent reader's verdict and member lines; with `out`, the
// members' bytes as files below it.
std::vector<std::string> oracle(const fs::path& file, const fs::path& out = {}) {
  // The first line returned is the verdict, "ok" for an accepted file, and each later line starts
  // with a member's path followed by a tab.
  return testkit::read_backup_with_oracle(file.string(), out.string());
}

// The vault of the fixed container valid.klb, file for file.
void fixed_vault(const fs::path& v) {
  // Sizes and seeds match the member contents of valid.klb, so changing one here breaks each test
  // that compares with that file.
  put(v / kAttAb, pattern(65537, 1));
  put(v / kNote, pattern(300, 2));
  put(v / kSnap, {});
  put(v / "vault.meta", pattern(200, 3));
  put(v / "vault.prefs", pattern(1000, 4));
}

// Gives each test its own temporary directory, with the vault and the destination directory side
// by side, so that whatever an export leaves next to the destination can be listed apart from the
// vault's files.
class BackupWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The oracle runs under python3. A skip in SetUp also keeps the test body from running, so
    // without Python this whole fixture is skipped and not failed.
    if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    fs::create_directories(vault);
    fs::create_directories(out);
  }
  // Declared first because members are initialised in declaration order: vault and out are built
  // from tmp, and dest from out.
  testkit::TempDir tmp;
  fs::path vault = tmp / "vault";
  fs::path out = tmp / "out";
  fs::path dest = out / "b.kelo-backup";
};

}  // namespace

TEST_F(BackupWriter, TheFixedVaultGivesTheFixedContainerByteForByte) {
  fixed_vault(vault);
  const auto s = export_to(vault, dest);
  ASSERT_TRUE(s) << bc::to_string(s.error().kind);
  EXPECT_EQ(read_file(dest), read_file(kData + "valid.klb"));
  // The fields are members, bytes, notes, snapshots, attachments and whether prefs are included.
  // The byte count is 67037, member data only: the file itself is 22 bytes of header and 441 of
  // table longer.
  EXPECT_EQ(*s, (bc::ExportSummary{5, 65537 + 300 + 200 + 1000, 1, 1, 1, true}));
  EXPECT_EQ(bc::export_summary_json(*s),
            R"({"members":5,"bytes":67037,"notes":1,"snapshots":1,"attachments":1,"prefs_included":true})");
  // The staging file has to be gone after a success, leaving only the destination.
  EXPECT_EQ(names_in(out), std::vector<std::string>{"b.kelo-backup"});
}

TEST_F(BackupWriter, AVaultOfOnlyItsMetaIsOneMember) {
  put(vault / "vault.meta", pattern(10, 9));
  const auto s = export_to(vault, dest);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (bc::ExportSummary{1, 10, 0, 0, 0, false}));
  EXPECT_EQ(oracle(dest).at(0), "ok");
}

// What a backup holds and in which order; everything else stays out, links
// are never followed, and the oracle's copy of each member equals its file.
TEST_F(BackupWriter, MembersAreTheVaultFilesInByteOrderAndNothingElse) {
  // Listed in byte order of the whole path, which is the order expected in the table. Files and
  // directories mix in it: "vault.attachments" sorts after "snapshots/".
  const std::vector<std::string> members = {
      kAttAb,
      "chats/" + std::string(32, 'c'),
      "memories/" + std::string(32, 'd'),
      kNote,
      kSnap,
      "vault.attachments",
      "vault.meta",
      "vault.prefs",
  };
  unsigned seed = 1;
  // The seed grows after each put, so every member has its own length (57, 64, 71 and so on) and
  // content, and two swapped members would be noticed.
  for (const auto& m : members) put(vault / m, pattern(50 + seed * 7, seed)), ++seed;
  // Left out: upper-case hex, temporaries, subdirectories, links, the
  // secrets and state files beside the sealed ones.
  put(vault / "notes/0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.kln", pattern(5, 1));
  put(vault / "notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c.kln.tmp", pattern(5, 1));
  // Creates a directory whose own name is that of a valid note, so the name alone must not make it
  // a member.
  put(vault / "notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d.kln/inner", pattern(5, 1));
  put(tmp / "elsewhere", pattern(5, 1));
  // The target is an ordinary readable file, so nothing but its being a link keeps it out.
  fs::create_symlink(tmp / "elsewhere", vault / "notes/0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2e.kln");
  fs::create_symlink(tmp / "elsewhere", vault / "vault.dictionary");
  fs::create_directories(tmp / "other_chats");
  put(tmp / "other_chats" / std::string(32, 'e'), pattern(5, 1));
  // A whole member directory that is a link: nothing from it.
  fs::create_directory_symlink(tmp / "other_chats", vault / "memories_link");
  for (const char* stray : {"sync-token", "sync-state.json", "person-auth.json", "vault.meta.incoming", "vault.search",
                            "vault.indices", "vault.workspace", "journal.log"}) {
    put(vault / stray, pattern(5, 2));
  }
  put(vault / "quarantine/x", pattern(5, 1));
  // The file name would suit an attachment, but the directory is not one that holds members.
  put(vault / "extracted-text/" / std::string(64, 'f'), pattern(5, 1));

  const auto s = export_to(vault, dest);
  ASSERT_TRUE(s) << bc::to_string(s.error().kind);
  const auto lines = oracle(dest, tmp / "unpacked");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ok");
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < lines.size(); ++i) paths.push_back(lines[i].substr(0, lines[i].find('\t')));
  EXPECT_EQ(paths, members);
  for (const auto& m : members) EXPECT_EQ(read_file(tmp / "unpacked" / m), read_file(vault / m)) << m;

  // The landed reader agrees, and the file is exactly header + table + data.
  auto src = bc::FileSource::open(dest.string());
  ASSERT_TRUE(src);
  bc::ContainerHooks none;
  const auto table = bc::read_and_verify_container_hooked(*src, none);
  ASSERT_TRUE(table);
  // Adds up header, entries and data. A match shows there is no padding between the parts and
  // nothing after the last member.
  std::uint64_t expected = bc::HEADER_LEN;
  for (const auto& r : *table) expected += bc::ENTRY_OVERHEAD + r.path.size() + r.size;
  EXPECT_EQ(fs::file_size(dest), expected);
}

TEST_F(BackupWriter, AZeroByteMemberIsHashedOverItsPathAlone) {
  put(vault / "vault.meta", pattern(3, 1));
  put(vault / kNote, {});
  ASSERT_TRUE(export_to(vault, dest));
  auto src = bc::FileSource::open(dest.string());
  bc::ContainerHooks none;
  const auto table = bc::read_and_verify_container_hooked(*src, none);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  // The note comes first because "notes/" sorts before "vault.meta", although vault.meta was
  // created first.
  EXPECT_EQ((*table)[0].size, 0u);
  EXPECT_EQ((*table)[0].sha256, bc::path_seeded_hasher(kNote).finish());
}

// A member of exactly its cap is taken; one byte more fails and leaves
// nothing at the destination.
TEST_F(BackupWriter, SizeCapsHoldForCopiedAndReservedMembers) {
  struct Case {
    std::string path;
    std::uint64_t size;
    bool ok;
  };
  // The caps are taken from the library, so this test checks how they are applied and not their
  // values.
  const std::uint64_t prefs_cap = bc::member_size_cap(bc::MemberClass::Prefs);
  const std::uint64_t att_cap = bc::member_size_cap(bc::MemberClass::Attachment);
  // Prefs are tried at the cap and one byte over it, the attachment only one byte over.
  for (const Case& c : {Case{"vault.prefs", prefs_cap, true}, Case{"vault.prefs", prefs_cap + 1, false},
                        Case{kAttAb, att_cap + 1, false}}) {
    fs::remove_all(vault);
    fs::remove_all(out);
    fs::create_directories(out);
    put(vault / "vault.meta", pattern(3, 1));
    put(vault / c.path, {});
    // Growing the empty file by resize gives it the wanted length, filled with zeros, without
    // building the contents in memory.
    fs::resize_file(vault / c.path, c.size);
    const auto s = export_to(vault, dest);
    EXPECT_EQ(s.has_value(), c.ok) << c.path << " " << c.size;
    if (!c.ok) {
      EXPECT_EQ(s.error().kind, EK::MemberTooLarge);
      // Refusal has to remove the staging file as well, so the directory ends up empty.
      EXPECT_TRUE(names_in(out).empty());
    }
  }
}

TEST_F(BackupWriter, DestinationsAndTheUsersFilesBesideThem) {
  put(vault / "vault.meta", pattern(3, 1));
  // No usable parent: refused before anything is written.
  for (const fs::path& bad : {out / "missing" / "b.kelo-backup", fs::path("b.kelo-backup"), vault / "vault.meta" / "x"}) {
    const auto s = export_to(vault, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().kind, EK::InvalidDestination) << bad;
  }
  EXPECT_TRUE(names_in(out).empty());
  // No vault.
  EXPECT_EQ(export_to(tmp / "novault", dest).error().kind, EK::VaultNotFound);

  // A file of the user's named like a staging file is never touched; the
  // backup replaces an older one and is private whatever the umask.
  const Bytes users = pattern(77, 5);
  // The obvious staging name is taken by a file of the user's, so the writer has to choose another
  // name and may neither overwrite nor delete this one.
  put(out / "b.kelo-backup.tmp", users);
  put(dest, pattern(9, 9));
  // With umask 022 a file created with the usual 0666 would end up as 0644. The expected 600
  // therefore has to come from the writer. The old mask is put back right after the export, since
  // it applies to the whole process.
  const mode_t old = ::umask(022);
  const auto s = export_to(vault, dest);
  ::umask(old);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_file(out / "b.kelo-backup.tmp"), users);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"b.kelo-backup", "b.kelo-backup.tmp"}));
  EXPECT_EQ(mode_of(dest), "600");
  EXPECT_EQ(oracle(dest).at(0), "ok");
}

// An attachment that changes between the phases fails the export; the
// staging file goes and the destination keeps its old bytes.
TEST_F(BackupWriter, AnAttachmentChangedBetweenThePhasesFails) {
  struct Case {
    const char* name;
    std::int64_t delta;  // bytes added; 0: removed
    bc::BackupExportError expected;
  };
  for (const Case& c : {Case{"grown", 1, bc::BackupExportError::of(EK::VerifyFailed)},
                        Case{"shrunk", -1, bc::BackupExportError::of(EK::VerifyFailed)},
                        Case{"removed", 0, bc::BackupExportError::io_error(kelo_format::IoFailureKind::NotFound)}}) {
    fs::remove_all(out);
    fs::create_directories(out);
    // Rewrites every file of the vault, which also brings back the attachment that the case before
    // resized or removed.
    fixed_vault(vault);
    const Bytes old = pattern(11, 11);
    put(dest, old);
    bc::ContainerHooks hooks;
    auto w = bc::export_phase_one(vault, dest, {}, hooks);
    ASSERT_TRUE(w) << c.name;
    // The attachment's bytes are still read in the second phase, so a change made here is noticed
    // there. A different length is reported as VerifyFailed, a missing file as the I/O error
    // NotFound.
    if (c.delta == 0) fs::remove(vault / kAttAb);
    else fs::resize_file(vault / kAttAb, static_cast<std::uint64_t>(65537 + c.delta));
    const auto s = bc::export_finalize(std::move(*w), dest, hooks);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.expected) << c.name;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"b.kelo-backup"}) << c.name;
    EXPECT_EQ(read_file(dest), old) << c.name;
  }
}

namespace {
std::atomic<bool> g_cancel{false};
std::atomic<int> g_chunks_after_cancel{0};
void cancel_at_first_attachment_chunk(bc::WriteStep s) {
  if (s != bc::WriteStep::AttachmentChunk) return;
  // exchange returns the previous value: the first chunk finds false and only raises the flag,
  // while each later chunk finds true and is counted.
  if (g_cancel.exchange(true)) ++g_chunks_after_cancel;
}
}  // namespace

TEST_F(BackupWriter, ACancelDuringALargeAttachmentStopsWithinOneChunk) {
  put(vault / "vault.meta", pattern(3, 1));
  // Ten full chunks, so an export that ignored the flag would show up as a count of nine.
  put(vault / kAttAb, pattern(10 * 65536, 3));
  // The deleter does nothing because g_cancel is a global and must not be freed when the last
  // pointer goes.
  auto flag = std::shared_ptr<std::atomic<bool>>(&g_cancel, [](std::atomic<bool>*) {});
  g_cancel = false;
  bc::ContainerHooks hooks(nullptr, flag);
  // Called from inside the writer at each step it reports. It has to be cleared again, or later
  // exports in this process would go on raising the flag.
  bc::set_write_step_observer(cancel_at_first_attachment_chunk);
  const auto s = export_to(vault, dest, hooks);
  bc::set_write_step_observer(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, EK::Cancelled);
  EXPECT_EQ(g_chunks_after_cancel.load(), 0);
  EXPECT_TRUE(names_in(out).empty());
}

TEST_F(BackupWriter, ProgressIsCopyThenBlobsThenVerifyEachFromOne) {
  fixed_vault(vault);
  auto [channel, sender] = bc::make_progress_channel();
  {
    bc::ContainerHooks hooks(sender, nullptr);
    // Leaves the hooks as the only holder of the sender. When they go at the end of the block the
    // channel has no sender left, and the recv loop below can come to its end.
    sender.reset();
    ASSERT_TRUE(export_to(vault, dest, hooks));
  }
  std::vector<bc::ProgressMessage> got;
  while (auto m = channel->recv()) got.push_back(*m);
  std::vector<bc::ProgressMessage> want;
  // The copy and verify stages count all five members, the attachment included. The blobs stage
  // counts attachments only, here a single one.
  for (std::uint32_t i = 1; i <= 5; ++i) want.push_back({i, 5, "copy"});
  want.push_back({1, 1, "blobs"});
  for (std::uint32_t i = 1; i <= 5; ++i) want.push_back({i, 5, "verify"});
  EXPECT_EQ(got, want);
}

namespace {
bc::WriteStep g_crash_step;
int g_crash_countdown = 0;
void crash_at(bc::WriteStep s) {
  // The countdown is lowered only for the chosen step, so nth = 2 with MemberChunk lets the first
  // chunk pass and exits at the second. _exit runs no destructors, so the staging file stays as a
  // real crash would leave it.
  if (s == g_crash_step && --g_crash_countdown == 0) ::_exit(0);
}
}  // namespace

// A crash at any step leaves the old destination or the new verified one,
// and at most a private temporary beside it.
TEST_F(BackupWriter, ACrashAtEveryStepLeavesTheOldOrTheNewBackup) {
  struct Case {
    const char* name;
    bc::WriteStep step;
    // Which occurrence of the step ends the process, counted from 1.
    int nth;
    // True only for the step after the rename. Up to that point the old file must still be in
    // place.
    bool replaced;
  };
  const Case cases[] = {
      {"after the header", bc::WriteStep::HeaderWritten, 1, false},
      {"mid-member", bc::WriteStep::MemberChunk, 2, false},
      {"after phase one", bc::WriteStep::PhaseOneDone, 1, false},
      {"mid-attachment", bc::WriteStep::AttachmentChunk, 1, false},
      {"after the fsync", bc::WriteStep::Synced, 1, false},
      {"before the rename", bc::WriteStep::Verified, 1, false},
      {"after the rename", bc::WriteStep::Renamed, 1, true},
  };
  fixed_vault(vault);
  for (const Case& c : cases) {
    fs::remove_all(out);
    fs::create_directories(out);
    const Bytes old = pattern(21, 4);
    put(dest, old);
    // The export runs in a child process so that it can die midway. The observer and the countdown
    // are set in the child alone, and the parent's copies stay unset.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_crash_step = c.step;
      g_crash_countdown = c.nth;
      bc::set_write_step_observer(crash_at);
      (void)export_to(vault, dest);
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    // Status 0 means the chosen step was reached, and 3 that the export ended without it, in which
    // case the state of the files would prove nothing.
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    if (c.replaced) {
      EXPECT_EQ(read_file(dest), read_file(kData + "valid.klb")) << c.name;
    } else {
      EXPECT_EQ(read_file(dest), old) << c.name;
    }
    for (const auto& name : names_in(out)) {
      if (name == "b.kelo-backup") continue;
      // A leftover must carry the destination's name as prefix and ".tmp" as suffix, and be
      // readable by its owner alone, since it may hold part of the vault's data.
      EXPECT_TRUE(name.starts_with("b.kelo-backup.") && name.ends_with(".tmp")) << c.name << ": " << name;
      EXPECT_EQ(mode_of(out / name), "600") << c.name;
    }
  }
}

TEST(BackupErrors, JsonKindsAndIoMapping) {
  using kelo_format::IoFailureKind;
  const auto json = [](const bc::BackupExportError& e) { return bc::to_json_value(e).dump(); };
  // An error without further data has no "detail" key at all, rather than an empty one.
  EXPECT_EQ(json(bc::BackupExportError::of(EK::Cancelled)), R"({"kind":"Cancelled"})");
  EXPECT_EQ(json(bc::BackupExportError::from_errno(ENOSPC)), R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  // A write that makes no progress is reported as a full disk, the same as ENOSPC.
  EXPECT_EQ(json(bc::BackupExportError::from_os(kelo_format::write_zero_error())),
            R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  // EDQUOT is Other here, although the container reader's own mapping calls it QuotaExceeded.
  for (int e : {EDQUOT, EFBIG, EINTR}) EXPECT_EQ(bc::BackupExportError::from_errno(e).io, IoFailureKind::Other) << e;
  EXPECT_EQ(bc::BackupExportError::from_errno(ENOENT).io, IoFailureKind::NotFound);
  EXPECT_EQ(bc::BackupExportError::from_errno(EACCES).io, IoFailureKind::PermissionDenied);
  EXPECT_EQ(bc::backup_export_error_kind(bc::BackupExportError::from_errno(ENOSPC)), "Io");
  EXPECT_EQ(bc::to_json_value(bc::BackupRestoreError::already_exists("abc")).dump(),
            R"({"detail":{"vault_id":"abc"},"kind":"VaultAlreadyExists"})");

  using CK = bc::BackupContainerErrorKind;
  // Limits on count, table and member size all become MemberTooLarge, a cancel stays a cancel, and
  // the faults of form or content become VerifyFailed. Io is not in the table because its result
  // depends on the I/O kind it carries, which is checked after the loop.
  const std::map<CK, EK> table = {
      {CK::TooManyMembers, EK::MemberTooLarge}, {CK::TableTooLarge, EK::MemberTooLarge},
      {CK::MemberTooLarge, EK::MemberTooLarge}, {CK::Cancelled, EK::Cancelled},
      {CK::TooShort, EK::VerifyFailed},         {CK::BadMagic, EK::VerifyFailed},
      {CK::UnsupportedVersion, EK::VerifyFailed}, {CK::NonZeroReserved, EK::VerifyFailed},
      {CK::InvalidMemberPath, EK::VerifyFailed}, {CK::UnrecognisedMemberPath, EK::VerifyFailed},
      {CK::DuplicateMemberPath, EK::VerifyFailed}, {CK::MemberPathsOutOfOrder, EK::VerifyFailed},
      {CK::Malformed, EK::VerifyFailed},        {CK::HashMismatch, EK::VerifyFailed},
  };
  for (const auto& [from, to] : table) {
    EXPECT_EQ(bc::export_error_from_container({from, bc::IoErrorKind::Other}).kind, to) << bc::to_string(from);
  }
  EXPECT_EQ(bc::export_error_from_container(bc::BackupContainerError::from_io(bc::IoErrorKind::StorageFull)),
            bc::BackupExportError::io_error(IoFailureKind::NoSpace));
}

TEST_F(BackupWriter, ExtractionWritesEveryMemberButTheSkippedOnes) {
  fixed_vault(vault);
  ASSERT_TRUE(export_to(vault, dest));
  bc::ContainerHooks none;
  const auto table = bc::read_and_verify_container_hooked(dest, none);
  ASSERT_TRUE(table);
  auto [channel, sender] = bc::make_progress_channel();
  {
    bc::ContainerHooks hooks(sender, nullptr);
    sender.reset();
    fs::create_directories(tmp / "x");
    // An older file of 900 bytes where the member has 300. Were it overwritten without being cut,
    // the last 600 bytes would remain and the comparison below would fail.
    put(tmp / "x" / kNote, pattern(900, 1));  // rewritten
    // The skip list may name paths the container does not have: "vault.nothing" matches no member
    // and causes no error.
    ASSERT_TRUE(bc::extract_all_members(dest, *table, tmp / "x", hooks, {"vault.prefs", "vault.nothing"}));
  }
  for (const auto& r : *table) {
    if (r.path == "vault.prefs") EXPECT_FALSE(fs::exists(tmp / "x" / r.path));
    else EXPECT_EQ(read_file(tmp / "x" / r.path), read_file(vault / r.path)) << r.path;
  }
  std::uint32_t ticks = 0;
  while (auto m = channel->recv()) EXPECT_EQ(m->done, ++ticks);
  // The skipped member is ticked too, so progress still reaches the total of five.
  EXPECT_EQ(ticks, 5u);

  // A container cut short fails as an early end of the file.
  Bytes cut = read_file(dest);
  // The last ten bytes belong to vault.prefs, the last member, so the earlier members are
  // complete. The table comes from the full file and still promises 1000 bytes for it.
  cut.resize(cut.size() - 10);
  put(tmp / "cut", cut);
  bc::ContainerHooks plain;
  // This call runs before the target directory exists and is only required to fail. The exact
  // error is checked on the second call, made once the directory is there.
  const auto e = bc::extract_all_members(tmp / "cut", *table, tmp / "y", plain, {});
  fs::create_directories(tmp / "y");
  const auto e2 = bc::extract_all_members(tmp / "cut", *table, tmp / "y", plain, {});
  EXPECT_FALSE(e);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error(), bc::BackupContainerError::from_io(bc::IoErrorKind::UnexpectedEof));
  // A raised flag stops before the first member.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  bc::ContainerHooks cancelled(nullptr, flag);
  // The flag is already raised before the call, and the result must be Cancelled and not an I/O
  // error.
  EXPECT_EQ(bc::extract_all_members(dest, *table, tmp / "y", cancelled, {}).error().kind,
            bc::BackupContainerErrorKind::Cancelled);
}

namespace {

// Enough members that the pool's threads take a share of every phase, and
// more than one flush batch of extraction: notes, and attachments of sizes
// around the 64 KiB chunk.
std::vector<std::string> many_member_vault(const fs::path& v) {
  // The returned list is in order of creation, vault.meta first, then the 300 notes and the 48
  // attachments, 349 in all. That is not table order, so an index into it is no table index:
  // paths[7] is the note numbered 6.
  std::vector<std::string> paths = {"vault.meta"};
  put(v / "vault.meta", pattern(200, 3));
  for (unsigned i = 0; i < 300; ++i) {
    char name[64];
    // Padding with zeros to a fixed width keeps the numeric order and the byte order of the names
    // the same.
    std::snprintf(name, sizeof name, "notes/0190a1b2-c3d4-7e5f-8a6b-%012x.kln", i);
    put(v / name, pattern(100 + i * 7, i));
    paths.push_back(name);
  }
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 200001};
  for (unsigned i = 0; i < 48; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "attachments/%064x", i);
    // The index is added to the base size, so attachment 0 is empty, attachment 5 has 200006 bytes
    // and attachment 40 has 65577. Each length is therefore distinct.
    put(v / name, pattern(sizes[i % 6] + i, i + 1));
    paths.push_back(name);
  }
  return paths;
}

// Empties the channel until recv returns nothing. Call it after the hooks that hold the sender are
// gone.
std::vector<bc::ProgressMessage> drain(const std::shared_ptr<bc::ProgressChannel>& channel) {
  std::vector<bc::ProgressMessage> got;
  while (auto m = channel->recv()) got.push_back(*m);
  return got;
}

}  // namespace

// With the runtime's pool taking a share, the container is the one a single
// thread writes, byte for byte; progress still comes in member order; and
// extraction through the pool gives back every file.
TEST_F(BackupWriter, ThePoolWritesAndRestoresWhatOneThreadDoes) {
  const auto paths = many_member_vault(vault);
  kelo::runtime::Runtime rt;
  // The reference file, written without a pool before the same vault is exported with one.
  ASSERT_TRUE(export_to(vault, out / "single.kelo-backup"));
  auto [channel, sender] = bc::make_progress_channel();
  {
    bc::ContainerHooks hooks(sender, nullptr);
    sender.reset();
    ASSERT_TRUE(export_to(vault, dest, hooks, &rt));
  }
  EXPECT_EQ(read_file(dest), read_file(out / "single.kelo-backup"));
  EXPECT_EQ(oracle(dest).at(0), "ok");
  const auto total = static_cast<std::uint32_t>(paths.size());
  // For 349 members and 48 attachments this comes to 349 + 48 + 349 = 746 messages. Comparing the
  // whole list also pins that no stage starts before the one ahead of it has finished.
  std::vector<bc::ProgressMessage> want;
  for (std::uint32_t i = 1; i <= total; ++i) want.push_back({i, total, "copy"});
  for (std::uint32_t i = 1; i <= 48; ++i) want.push_back({i, 48, "blobs"});
  for (std::uint32_t i = 1; i <= total; ++i) want.push_back({i, total, "verify"});
  EXPECT_EQ(drain(channel), want);

  bc::ContainerHooks none;
  const auto table = bc::read_and_verify_container_hooked(dest, none, &rt);
  ASSERT_TRUE(table);
  auto [restore_channel, restore_sender] = bc::make_progress_channel();
  {
    bc::ContainerHooks hooks(restore_sender, nullptr);
    restore_sender.reset();
    fs::create_directories(tmp / "x");
    ASSERT_TRUE(bc::extract_all_members(dest, *table, tmp / "x", hooks, {paths[7]}, &rt));
  }
  // Each file must come back exactly, apart from the one on the skip list, which must not exist.
  for (const auto& p : paths) {
    if (p == paths[7]) EXPECT_FALSE(fs::exists(tmp / "x" / p));
    else EXPECT_EQ(read_file(tmp / "x" / p), read_file(vault / p)) << p;
  }
  const auto ticks = drain(restore_channel);
  ASSERT_EQ(ticks.size(), paths.size());
  // The skipped path is counted here as well, and the stage is called "restore".
  for (std::uint32_t i = 0; i < total; ++i) EXPECT_EQ(ticks[i], (bc::ProgressMessage{i + 1, total, "restore"}));
}

// Attachments copied side by side still fail as the first bad one in table
// order would, whichever thread met its fault first; nothing is published.
TEST_F(BackupWriter, ThePoolReportsTheFirstBadAttachmentInTableOrder) {
  // Has to build the same names as many_member_vault, or the remove and the append below would
  // miss their files.
  const auto attachment = [](unsigned i) {
    char name[96];
    std::snprintf(name, sizeof name, "attachments/%064x", i);
    return std::string(name);
  };
  struct Case {
    const char* name;
    // Indexes of two attachments spoiled at once. The lower one comes first in the table and
    // decides the error: 5 removed and 40 grown gives NotFound, the reverse gives VerifyFailed.
    unsigned removed, grown;
    bc::BackupExportError expected;
  };
  const Case cases[] = {
      {"removed before grown", 5, 40, bc::BackupExportError::io_error(kelo_format::IoFailureKind::NotFound)},
      {"grown before removed", 40, 5, bc::BackupExportError::of(EK::VerifyFailed)},
  };
  kelo::runtime::Runtime rt;
  for (const Case& c : cases) {
    fs::remove_all(vault);
    fs::remove_all(out);
    fs::create_directories(out);
    many_member_vault(vault);
    const Bytes old = pattern(21, 4);
    put(dest, old);
    bc::ContainerHooks hooks;
    auto w = bc::export_phase_one(vault, dest, {}, hooks, &rt);
    ASSERT_TRUE(w) << c.name;
    // Both faults are placed after phase one has succeeded, so it is the second phase that meets
    // them.
    fs::remove(vault / attachment(c.removed));
    // Appends a single byte, which makes the attachment longer than it was when phase one listed
    // it.
    std::ofstream(vault / attachment(c.grown), std::ios::binary | std::ios::app).put('x');
    const auto s = bc::export_finalize(std::move(*w), dest, hooks, &rt);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.expected) << c.name;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"b.kelo-backup"}) << c.name;
    EXPECT_EQ(read_file(dest), old) << c.name;
  }
}

namespace {
fs::path g_changed;
// Bytes to add to the file, negative to shorten it. Zero means there is nothing to do, or that the
// change has been made.
std::int64_t g_change = 0;
// Once the staging file has its header, i.e. after the vault was listed and
// before any member is copied, changes one file's length.
void change_after_listing(bc::WriteStep s) {
  if (s != bc::WriteStep::HeaderWritten || g_change == 0) return;
  // The sum is formed with signed numbers because the change may be negative: the note of 1493
  // bytes less 50 becomes 1443.
  fs::resize_file(g_changed, static_cast<std::uint64_t>(static_cast<std::int64_t>(fs::file_size(g_changed)) + g_change));
  // Makes the change happen once, and lets the test see that the step was reached.
  g_change = 0;
}
}  // namespace

// The pool places members by the sizes the listing found; a file whose size
// is no longer the listed one makes the writer copy in turn, so the backup
// holds what the files hold when they are read, as one thread's would.
TEST_F(BackupWriter, AFileChangedAfterTheListingIsCopiedAsItIsRead) {
  struct Case {
    const char* name;
    unsigned note;  // else an attachment
    std::int64_t change;
  };
  const Case cases[] = {{"a grown note", 1, 5}, {"a shrunk note", 1, -50}, {"a grown attachment", 0, 3}};
  kelo::runtime::Runtime rt;
  for (const Case& c : cases) {
    fs::remove_all(vault);
    fs::remove_all(out);
    fs::create_directories(out);
    const auto paths = many_member_vault(vault);
    // paths[200] is the note numbered 199, since vault.meta takes index 0. The last path is
    // attachment 47, of 200048 bytes.
    g_changed = vault / (c.note ? paths[200] : paths.back());
    g_change = c.change;
    bc::set_write_step_observer(change_after_listing);
    bc::ContainerHooks hooks;
    const auto s = export_to(vault, dest, hooks, &rt);
    // Cleared before the reference export below, which has to read the vault as the change left
    // it.
    bc::set_write_step_observer(nullptr);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(g_change, 0) << c.name;
    ASSERT_TRUE(export_to(vault, out / "single.kelo-backup")) << c.name;
    // The reference is written by one thread from the changed vault, so equal bytes mean the pool
    // run used the new length in the table as well as in the data.
    EXPECT_EQ(read_file(dest), read_file(out / "single.kelo-backup")) << c.name;
    EXPECT_EQ(oracle(dest).at(0), "ok") << c.name;
  }
}

namespace {
fs::path g_staging_dir;
void (*g_spoil)(int fd) = nullptr;
// At the flush, spoils the staging file as a faulty writer would have left it.
void spoil_at_sync(bc::WriteStep s) {
  if (s != bc::WriteStep::Synced) return;
  for (const auto& e : fs::directory_iterator(g_staging_dir)) {
    // The directory also holds the old destination, whose extension is ".kelo-backup". Only the
    // staging file ends in ".tmp".
    if (e.path().extension() != ".tmp") continue;
    const int fd = ::open(e.path().c_str(), O_RDWR);
    // Writes through a second descriptor on the same file, so the writer finds the altered bytes
    // when it reads back.
    g_spoil(fd);
    ::close(fd);
  }
}
// pwrite puts one byte at an absolute position, and writing exactly at the end makes the file one
// byte longer.
void poke(int fd, off_t at, std::uint8_t v) { ASSERT_EQ(::pwrite(fd, &v, 1, at), 1); }
}  // namespace

// The bytes are hashed as they are written, so the verification reads back
// the header and table: a table, length or layout that differs from what
// the writer meant is refused before the rename, and the old file stays.
TEST_F(BackupWriter, AFileSpoiledBeforeTheRenameIsRefused) {
  // valid.klb's table: vault.meta's entry is the fourth (paths of 76, 46
  // and 88 bytes before it); its size is 200.
  constexpr off_t kFirstEntry = 22;
  // Start of the 8-byte size field of vault.meta: 22 + 118 + 88 + 130 for the header and three
  // entries, then 12 for the path length and path, which is 370. The field is stored highest byte
  // first, so its low byte is at +7, where the case turns 200 into 201.
  constexpr off_t kMetaSize = kFirstEntry + (2 + 76 + 40) + (2 + 46 + 40) + (2 + 88 + 40) + 2 + 10;
  struct Case {
    const char* name;
    // Each case alters one byte. Offset 9 is the low byte of the member count and turns 5 into 4,
    // and 22 + 441 + 67037 = 67500 is the first position past the end.
    void (*spoil)(int fd);
  };
  const Case cases[] = {
      {"a digest byte", [](int fd) { poke(fd, kFirstEntry + 2 + 76 + 8 + 5, 0x5a); }},
      {"a size field", [](int fd) { poke(fd, kMetaSize + 7, 201); }},
      {"the member count", [](int fd) { poke(fd, 9, 4); }},
      {"a path byte", [](int fd) { poke(fd, kFirstEntry + 2, 'A'); }},
      {"one byte more", [](int fd) { poke(fd, 22 + 441 + 67037, 0); }},
  };
  fixed_vault(vault);
  // Confirms the sizes that the fixed offsets above are built on: five entries of 42 bytes plus
  // 231 bytes of paths make the 441 of the table.
  ASSERT_EQ(read_file(kData + "valid.klb").size(), 22u + 441u + 67037u);
  g_staging_dir = out;
  bc::set_write_step_observer(spoil_at_sync);
  for (const Case& c : cases) {
    const Bytes old = pattern(21, 4);
    // Puts a known old file in place for each case, so that a wrongly published backup would show
    // as changed bytes.
    put(dest, old);
    g_spoil = c.spoil;
    const auto s = export_to(vault, dest);
    ASSERT_FALSE(s) << c.name;
    // Whatever byte was altered, the caller sees the one kind VerifyFailed, not the reader's more
    // detailed one.
    EXPECT_EQ(s.error(), bc::BackupExportError::of(EK::VerifyFailed)) << c.name;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"b.kelo-backup"}) << c.name;
    EXPECT_EQ(read_file(dest), old) << c.name;
  }
  bc::set_write_step_observer(nullptr);
}

}  // namespace backup_writer_test
