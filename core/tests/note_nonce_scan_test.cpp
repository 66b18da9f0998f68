// The stamped manifest scan against the plain one: the same manifest every
// time, and a note is left unread only when its stamp proves it untouched.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelo_core/note_nonce.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"

namespace note_nonce_scan_test {

namespace fs = std::filesystem;
namespace nn = kelo_core::note_nonce;
using kelo_format::Bytes;
using kelo_format::ChangeStamp;
using kelo_format::IoResult;
using kelo_format::StampedPrefix;

namespace {

const fs::path kNotes = "/v/notes";

std::string name_of(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012x.kln", n);
  return buf;
}

// A note's header: the magic, then its nonce at bytes 112..135.
Bytes header(std::uint8_t nonce_byte) {
  Bytes b(200, 0);
  std::copy_n("NC05", 4, b.begin());
  std::fill_n(b.begin() + 112, 24, nonce_byte);
  return b;
}

// The in-memory store with stamps the test sets, as a file system whose
// clock the test runs; it records which notes were read.
class StampedIo : public kelo_format::testing::FakeVaultIo {
 public:
  std::optional<std::int64_t> horizon;
  std::map<std::string, ChangeStamp> stamps;
  mutable std::vector<std::string> reads;

  void put(int n, std::uint8_t nonce_byte, ChangeStamp stamp) {
    add_file(kNotes / name_of(n), header(nonce_byte));
    stamps[name_of(n)] = stamp;
  }

  std::optional<std::int64_t> change_horizon(const fs::path&) const override { return horizon; }
  std::vector<std::optional<ChangeStamp>> change_stamps(const fs::path&,
                                                        std::span<const std::string> names) const override {
    std::vector<std::optional<ChangeStamp>> out;
    for (const auto& n : names) {
      const auto s = stamps.find(n);
      out.push_back(s == stamps.end() ? std::nullopt : std::optional(s->second));
    }
    return out;
  }
  std::vector<IoResult<StampedPrefix>> read_stamped_prefixes(const fs::path& dir, std::span<const std::string> names,
                                                             std::uint64_t max_len) const override {
    std::vector<IoResult<StampedPrefix>> out;
    for (const auto& n : names) {
      reads.push_back(n);
      auto b = read_prefix(dir / n, max_len);
      if (!b) {
        out.emplace_back(kelo::err(b.error()));
        continue;
      }
      const auto s = stamps.find(n);
      out.emplace_back(StampedPrefix{*b, s == stamps.end() ? std::nullopt : std::optional(s->second)});
    }
    return out;
  }
};

ChangeStamp at(std::int64_t ctime, std::uint64_t ino = 1) { return {1, ino, 200, ctime, ctime}; }

// The scan's answer as the plain scan gives it.
nn::NonceManifest as_manifest(const nn::StampedNonceScan::NonceList& list) {
  nn::NonceManifest out;
  for (const auto& [id, nonce] : list) out.emplace(id.to_string(), nonce);
  return out;
}

}  // namespace

TEST(StampedNonceScan, ReadsAgainEveryNoteItsStampCannotVouchFor) {
  // Note 1 is the one changed between the two scans; notes 2 and 3 are
  // untouched, written long before the horizon.
  struct Row {
    const char* name;
    std::optional<std::int64_t> first_horizon, second_horizon;
    std::int64_t first_ctime;  // note 1's, at the first scan
    // Note 1 between the scans: a new nonce under `second_stamp`.
    ChangeStamp second_stamp;
    bool untouched_read_again;  // notes 2 and 3 read again by the second scan
  } rows[] = {
      {"a rewrite with a new stamp", 1000, 2000, 10, at(1500, 7), false},
      // The fault a stamp cache invites: rewritten in the same tick into a
      // reused inode, the stamp does not move. Stamped at the horizon, the
      // first read was never trusted, so it is read again.
      {"a same-tick rewrite keeping the stamp", 1000, 2000, 1000, at(1000), false},
      {"a same-tick rewrite after the horizon", 1000, 2000, 1500, at(1500), false},
      {"no horizon: the file system's stamps promise nothing", std::nullopt, std::nullopt, 10, at(10), true},
      {"the clock set back", 1000, 500, 10, at(10), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StampedIo io;
    io.put(1, 0x11, at(row.first_ctime));
    io.put(2, 0x22, at(5, 2));
    io.put(3, 0x33, at(5, 3));
    nn::StampedNonceScan scan;
    io.horizon = row.first_horizon;
    auto first = scan.scan(io, kNotes);
    ASSERT_TRUE(first);
    EXPECT_EQ(as_manifest(*first), *nn::scan_on_disk_manifest_io(io, kNotes));
    EXPECT_EQ(io.reads.size(), 3u);

    io.put(1, 0x44, row.second_stamp);
    io.reads.clear();
    io.horizon = row.second_horizon;
    auto second = scan.scan(io, kNotes);
    ASSERT_TRUE(second);
    const auto plain = *nn::scan_on_disk_manifest_io(io, kNotes);
    EXPECT_EQ(as_manifest(*second), plain);
    EXPECT_EQ(plain.at(name_of(1).substr(0, 36))[0], 0x44);
    const bool read_one = std::find(io.reads.begin(), io.reads.end(), name_of(1)) != io.reads.end();
    EXPECT_TRUE(read_one);
    EXPECT_EQ(io.reads.size(), row.untouched_read_again ? 3u : 1u);
  }
}

// Notes come and go between scans; a note that cannot be read is left out
// as the plain scan leaves it out, and a stamp-less note is always read.
TEST(StampedNonceScan, FollowsTheDirectoryAsThePlainScan) {
  StampedIo io;
  io.horizon = 1000;
  for (int n = 1; n <= 4; ++n) io.put(n, static_cast<std::uint8_t>(n), at(5, static_cast<std::uint64_t>(n)));
  io.add_file(kNotes / "stray.tmp", header(9));
  nn::StampedNonceScan scan;
  ASSERT_TRUE(scan.scan(io, kNotes));

  ASSERT_TRUE(io.remove_file(kNotes / name_of(2)));
  io.put(5, 0x55, at(1200, 5));
  io.stamps.erase(name_of(3));
  io.add_file(kNotes / name_of(4), Bytes{'x'});  // no longer a note header
  io.stamps[name_of(4)] = at(1100, 40);
  io.horizon = 2000;
  io.reads.clear();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto got = scan.scan(io, kNotes);
    ASSERT_TRUE(got);
    EXPECT_EQ(as_manifest(*got), *nn::scan_on_disk_manifest_io(io, kNotes));
    EXPECT_EQ(got->size(), 3u);  // 1, 3 and 5
  }
  // Note 1 once only (still trusted); 3 (no stamp) and 4 (no nonce) both
  // times; 5 on the first pass only (stamped before the horizon).
  const auto count = [&](int n) { return std::count(io.reads.begin(), io.reads.end(), name_of(n)); };
  EXPECT_EQ(count(1), 0);
  EXPECT_EQ(count(3), 2);
  EXPECT_EQ(count(4), 2);
  EXPECT_EQ(count(5), 1);

  // A directory that cannot be listed has no manifest; another directory
  // is scanned from nothing, and so is this one after it.
  EXPECT_FALSE(scan.scan(io, "/v/missing"));
  io.add_file(fs::path("/v/elsewhere") / name_of(9), header(9));
  io.reads.clear();
  ASSERT_TRUE(scan.scan(io, "/v/elsewhere"));
  ASSERT_TRUE(scan.scan(io, kNotes));
  EXPECT_EQ(io.reads.size(), 1u + 4u);  // every note file of both
}

// The note ids of a listing are kept from one scan to the next; a listing
// of as many names, one of them another, is a new listing all the same.
TEST(StampedNonceScan, SeesAListingOfAsManyNamesChanged) {
  const struct {
    const char* name;
    int gone;              // note removed between the scans, or 0
    int added;             // note added, or 0
    const char* stray;     // a file that is no note, added, or null
    const char* no_stray;  // the first scan's stray file, removed, or null
  } rows[] = {
      {"a note replaced by another", 2, 7, nullptr, nullptr},
      {"a note replaced by a file that is no note", 2, 0, "later.tmp", nullptr},
      {"a file that is no note replaced by a note", 0, 7, nullptr, "first.tmp"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StampedIo io;
    io.horizon = 1000;
    for (int n = 1; n <= 3; ++n) io.put(n, static_cast<std::uint8_t>(n), at(5, static_cast<std::uint64_t>(n)));
    io.add_file(kNotes / "first.tmp", header(9));
    nn::StampedNonceScan scan;
    ASSERT_TRUE(scan.scan(io, kNotes));
    if (row.gone != 0) {
      ASSERT_TRUE(io.remove_file(kNotes / name_of(row.gone)));
    }
    if (row.added != 0) io.put(row.added, 0x77, at(6, 70));
    if (row.stray != nullptr) io.add_file(kNotes / row.stray, header(8));
    if (row.no_stray != nullptr) {
      ASSERT_TRUE(io.remove_file(kNotes / row.no_stray));
    }
    ASSERT_EQ(io.read_dir(kNotes)->size(), 4u);
    io.horizon = 2000;
    auto got = scan.scan(io, kNotes);
    ASSERT_TRUE(got);
    EXPECT_EQ(as_manifest(*got), *nn::scan_on_disk_manifest_io(io, kNotes));
  }
}

// On the real file system: note files replaced between scans, one of the
// same size just after the scan that read it, are all seen.
TEST(StampedNonceScan, OnTheFileSystemSeesEveryReplacement) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  testkit::TempDir dir;
  const fs::path notes = dir / "notes";
  fs::create_directories(notes);
  const auto write = [&](int n, std::uint8_t nonce_byte) {
    ASSERT_TRUE(io.write(notes / name_of(n), header(nonce_byte), kelo_format::WriteOptions::vault_file()));
  };
  for (int n = 1; n <= 70; ++n) write(n, static_cast<std::uint8_t>(n));
  nn::StampedNonceScan scan;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto got = scan.scan(io, notes);
    ASSERT_TRUE(got);
    EXPECT_EQ(as_manifest(*got), *nn::scan_on_disk_manifest_io(io, notes));
    write(1 + round, static_cast<std::uint8_t>(0x80 + round));
    write(70 - round, static_cast<std::uint8_t>(0xc0 + round));
  }
  auto last = scan.scan(io, notes);
  ASSERT_TRUE(last);
  EXPECT_EQ(as_manifest(*last), *nn::scan_on_disk_manifest_io(io, notes));
}

// The file system, counting what a scan asks of it: whether it walked the
// directory (listed and stamped it) and which notes it read.
class CountingIo : public kelo_format::testing::FaultyVaultIo {
 public:
  explicit CountingIo(const kelo_format::StdVaultIo& inner) : FaultyVaultIo(inner), std_(&inner) {}
  mutable int walks = 0;
  mutable std::vector<std::string> reads;

  std::optional<std::int64_t> change_horizon(const fs::path& d) const override { return std_->change_horizon(d); }
  StampedListing read_dir_stamped(const fs::path& d, std::span<const std::string> names) const override {
    ++walks;
    return std_->read_dir_stamped(d, names);
  }
  std::vector<IoResult<StampedPrefix>> read_stamped_prefixes(const fs::path& d, std::span<const std::string> names,
                                                             std::uint64_t max_len) const override {
    reads.insert(reads.end(), names.begin(), names.end());
    return std_->read_stamped_prefixes(d, names, max_len);
  }
  std::optional<std::vector<std::string>> take_dir_writes(const fs::path& d, const void* taker) const override {
    return std_->take_dir_writes(d, taker);
  }

 private:
  const kelo_format::StdVaultIo* std_;
};

// A note this program saves is read again alone, without a walk; a change
// to the directory made any other way, and a failed cycle, bring a walk
// that finds it. Every scan answers as the plain scan does.
TEST(StampedNonceScan, ReadsWhatTheProgramWroteAndWalksForAnythingElse) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo std_io{rt};
  if (!std_io.change_horizon(fs::temp_directory_path())) GTEST_SKIP() << "a file system without fine change times";
  CountingIo io(std_io);
  testkit::TempDir dir;
  const fs::path notes = dir / "notes";
  fs::create_directories(notes);
  const auto save = [&](int n, std::uint8_t nonce_byte) {
    ASSERT_TRUE(io.write(notes / name_of(n), header(nonce_byte), kelo_format::WriteOptions::vault_file()));
  };
  // As another program (or a restore) puts a note in place.
  const auto behind = [&](int n, std::uint8_t nonce_byte) {
    const Bytes b = header(nonce_byte);
    testkit::put_file(dir / "incoming", std::string(b.begin(), b.end()));
    fs::rename(dir / "incoming", notes / name_of(n));
  };
  for (int n = 1; n <= 300; ++n) save(n, static_cast<std::uint8_t>(n));
  nn::StampedNonceScan scan;
  const struct Row {
    const char* name;
    std::function<void()> between;
    bool walks;
    std::vector<std::string> reads;  // when it does not walk
  } rows[] = {
      {"nothing", [] {}, false, {}},
      {"one note saved", [&] { save(7, 0xa7); }, false, {name_of(7)}},
      {"a note added and one removed", [&] {
         save(301, 0x31);
         ASSERT_TRUE(io.remove_file(notes / name_of(9)));
       }, false, {name_of(9), name_of(301)}},
      {"a note replaced by another program", [&] { behind(11, 0xb1); }, true, {}},
      {"a note added by another program", [&] { behind(302, 0xb2); }, true, {}},
      {"a note removed by another program", [&] { fs::remove(notes / name_of(12)); }, true, {}},
      {"a save, then a note replaced by another program", [&] {
         save(13, 0xa8);
         behind(14, 0xb3);
       }, true, {}},
      {"a cycle that failed", [&] {
         save(15, 0xa9);
         scan.forget();
       }, true, {}},
  };
  ASSERT_TRUE(scan.scan(io, notes));  // the first scan walks
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.between();
    io.walks = 0;
    io.reads.clear();
    const auto got = scan.scan(io, notes);
    ASSERT_TRUE(got);
    EXPECT_EQ(as_manifest(*got), *nn::scan_on_disk_manifest_io(io, notes));
    EXPECT_EQ(io.walks, row.walks ? 1 : 0);
    if (!row.walks) {
      EXPECT_EQ(io.reads, row.reads);
    }
  }
}

}  // namespace note_nonce_scan_test
