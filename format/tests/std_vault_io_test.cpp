#include "kelo_format/std_vault_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "kelo_format/fd_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/strace.hpp"
#include "testkit/temp_dir.hpp"

namespace std_vault_io_test {

namespace fs = std::filesystem;
using namespace kelo_format;
using testkit::put_file;
using testkit::read_text;
using testkit::TempDir;
using kelo_format::Bytes;
using kelo_format::DirEntry;
using kelo_format::IoFailureKind;
using kelo_format::WriteOptions;

namespace {

using kelo_format::testing::bytes_of;

class StdVaultIoTest : public ::testing::Test {
 protected:
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  StdVaultIo io{rt};
  TempDir dir;
};

}  // namespace

TEST_F(StdVaultIoTest, ReadAndReadPrefix) {
  put_file(dir / "three", "abc");
  EXPECT_EQ(io.read(dir / "three").value(), bytes_of("abc"));
  EXPECT_EQ(io.read(dir / "missing").error(), IoFailureKind::NotFound);
  EXPECT_EQ(io.read(dir.path()).error(), IoFailureKind::Other);  // a directory

  struct Row {
    const char* file;
    std::uint64_t max;
    std::optional<std::string> want;  // nothing: NotFound
  } rows[] = {{"three", 8, "abc"},     {"three", 2, "ab"},      {"three", 3, "abc"},
              {"three", 0, ""},        {"missing", 8, std::nullopt}, {"missing", 0, std::nullopt}};
  for (const auto& r : rows) {
    auto got = io.read_prefix(dir / r.file, r.max);
    if (r.want) {
      ASSERT_TRUE(got) << r.file << " " << r.max;
      EXPECT_EQ(*got, bytes_of(*r.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), IoFailureKind::NotFound);
    }
  }
  auto one = io.read_candidates(dir / "three");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_TRUE(io.read_candidates(dir / "missing")->empty());
}

// A file read by name in a held directory gives what a read of its path
// gives, answers and refusals alike (a link at the name, a directory, a
// FIFO, nothing there); a name that is not a plain entry name is refused
// without being opened, even where its path would read (a/b, ..). The
// in-memory store, without descriptors, reads through the path the same.
TEST_F(StdVaultIoTest, ReadInAHeldDirectoryIsReadOfTheJoinedPath) {
  put_file(dir / "note", "sealed");
  put_file(dir / "a" / "b", "deeper");
  fs::create_symlink(dir / "note", dir / "link");
  fs::create_directories(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  kelo_format::testing::FakeVaultIo fake;
  fake.add_file("/v/note", "sealed");
  fake.add_file("/v/a/b", "deeper");
  const auto held = io.hold_dir(dir.path());
  ASSERT_TRUE(held);
  ASSERT_GE(held->fd(), 0);
  const auto fake_held = fake.hold_dir("/v");
  ASSERT_TRUE(fake_held);
  EXPECT_LT(fake_held->fd(), 0);
  const std::string too_long(256, 'n');
  const struct {
    std::string name;
    bool plain;  // else refused as Other
  } rows[] = {{"note", true},  {"link", true},         {"sub", true},  {"fifo", true},
              {"missing", true}, {"a/b", false},       {"..", false},  {".", false},
              {"", false},     {"../beside", false},   {too_long, false},
              {std::string("note\0x", 6), false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kelo_format::is_plain_file_name(r.name), r.plain);
    const auto got = io.read_in(*held, r.name);
    const auto by_fake = fake.read_in(*fake_held, r.name);
    if (!r.plain) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), IoFailureKind::Other);
      ASSERT_FALSE(by_fake);
      EXPECT_EQ(by_fake.error(), IoFailureKind::Other);
      continue;
    }
    const auto want = io.read(dir / r.name);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error(), want.error());
    }
    const auto fake_want = fake.read("/v/" + r.name);
    ASSERT_EQ(by_fake.has_value(), fake_want.has_value());
    if (fake_want) {
      EXPECT_EQ(*by_fake, *fake_want);
    }
  }
}

// Listing a held directory hands on what read_dir of its path lists: by its
// descriptor, by its path alone, and through the in-memory store's default.
TEST_F(StdVaultIoTest, ListingAHeldDirectoryIsReadDirOfItsPath) {
  fs::create_directories(dir / "a" / "sub");
  put_file(dir / "a" / "note.kln", "x");
  put_file(dir / "a" / std::string("bad\xff", 4), "y");
  fs::create_symlink(dir / "a" / "note.kln", dir / "a" / "link");
  ASSERT_EQ(::mkfifo((dir / "a" / "fifo").c_str(), 0600), 0);
  kelo_format::testing::FakeVaultIo fake;
  fake.add_dir("/v");
  fake.add_dir("/v/sub");
  fake.add_file("/v/note.kln", "x");
  const auto by_name = [](std::vector<DirEntry> v) {
    std::sort(v.begin(), v.end(), [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
    return v;
  };
  const auto listed = [&](const kelo_format::VaultIo& via, const kelo_format::HeldDir& held) {
    std::vector<DirEntry> out;
    EXPECT_TRUE(via.list_in(held, [&](std::string_view name, bool is_dir) { out.push_back({std::string(name), is_dir}); }));
    return by_name(std::move(out));
  };
  const auto want = io.read_dir(dir / "a");
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 5u);
  const auto held = io.hold_dir(dir / "a");
  ASSERT_TRUE(held);
  ASSERT_GE(held->fd(), 0);
  EXPECT_EQ(listed(io, *held), by_name(*want));
  EXPECT_EQ(listed(io, *held), by_name(*want));  // a second listing starts again
  EXPECT_EQ(listed(io, kelo_format::HeldDir(dir / "a")), by_name(*want));
  EXPECT_EQ(listed(fake, kelo_format::HeldDir("/v")), by_name(*fake.read_dir("/v")));
  const auto missing = io.list_in(kelo_format::HeldDir(dir / "missing"), [](std::string_view, bool) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoFailureKind::NotFound);
}

// A directory is held only where its path names a directory itself: a link
// to one is refused, however it is spelt ("link/" included), and so is a
// file; a missing one is NotFound.
TEST_F(StdVaultIoTest, HoldingADirectoryNeverFollowsALink) {
  fs::create_directories(dir / "notes");
  put_file(dir / "notes" / "n", "x");
  fs::create_directory_symlink(dir / "notes", dir / "link");
  put_file(dir / "file", "x");
  const struct {
    const char* name;
    std::optional<IoFailureKind> want;  // nothing: held
  } rows[] = {{"notes", std::nullopt},
              {"notes/", std::nullopt},
              {"link", IoFailureKind::Other},
              {"link/", IoFailureKind::Other},
              {"file", IoFailureKind::Other},
              {"missing", IoFailureKind::NotFound}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto held = io.hold_dir(dir.path().string() + "/" + r.name);
    if (!r.want) {
      ASSERT_TRUE(held);
      EXPECT_EQ(io.read_in(*held, "n").value(), bytes_of("x"));
    } else {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error(), *r.want);
    }
  }
}

// A whole read gives every byte, whatever the size against the file's own
// (read straight into the buffer) and the chunks beyond it; a descriptor
// with no size (a pipe) is read to its end, and a buffer that already holds
// bytes keeps them ahead of the file's.
TEST_F(StdVaultIoTest, WholeReadsGiveEveryByte) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{5} << 20}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 131 + i / 7);
    put_file(dir / "f", text);
    const auto got = io.read(dir / "f");
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == bytes_of(text)) << size;

    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string held = "kept";
    EXPECT_FALSE(read_all(fd, held));
    ::close(fd);
    EXPECT_EQ(held, "kept" + text) << size;
  }

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string sent(200000, 'x');
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size();) {
      const ssize_t n = ::write(p[1], sent.data() + at, std::min<std::size_t>(7000, sent.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
  });
  std::vector<std::uint8_t> from_pipe;
  EXPECT_FALSE(read_all(p[0], from_pipe));
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(std::string(from_pipe.begin(), from_pipe.end()), sent);

  std::vector<std::uint8_t> none;
  EXPECT_TRUE(read_all(-1, none));
  EXPECT_TRUE(none.empty());
}

// A file sized for one byte more than it holds: while another thread
// appends to it, every whole read is a prefix of what was written, from at
// least the bytes there before the read began, never the spare byte's zero.
TEST_F(StdVaultIoTest, AFileGrowingWhileReadGivesOnlyBytesItHeld) {
  std::string text(20000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  put_file(dir / "g", text.substr(0, 1000));
  const int out = ::open((dir / "g").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  std::atomic<std::size_t> written{1000};
  std::thread writer([&] {
    for (std::size_t at = 1000; at < text.size(); at += 7) {
      const std::size_t n = std::min<std::size_t>(7, text.size() - at);
      if (::write(out, text.data() + at, n) != static_cast<ssize_t>(n)) break;
      written += n;
    }
  });
  for (int i = 0; i < 300; ++i) {
    const std::size_t before = written.load();
    const auto got = io.read(dir / "g");
    ASSERT_TRUE(got);
    ASSERT_GE(got->size(), before);
    ASSERT_LE(got->size(), text.size());
    ASSERT_TRUE(std::equal(got->begin(), got->end(), text.begin()));
  }
  writer.join();
  ::close(out);
  EXPECT_EQ(*io.read(dir / "g"), bytes_of(text));
}

// Many files read together, in runs over the pool: each answer is the one
// read_prefix gives for its own name, in the order asked.
TEST_F(StdVaultIoTest, ReadPrefixesAnswersEachNameInOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("f" + std::to_string(i));
    if (i % 7 == 3) continue;  // left missing
    put_file(dir / names.back(), std::string(static_cast<std::size_t>(i % 20), static_cast<char>('a' + i % 26)));
  }
  // One name turned into a directory, and asked for twice.
  fs::remove(dir / "f10");
  fs::create_directories(dir / "f10");
  names.push_back("f10");
  for (const std::uint64_t max : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{64}}) {
    const auto got = io.read_prefixes(dir.path(), names, max);
    ASSERT_EQ(got.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto want = io.read_prefix(dir / names[i], max);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << names[i];
      if (want) EXPECT_EQ(*got[i], *want) << names[i];
      else EXPECT_EQ(got[i].error(), want.error()) << names[i];
    }
  }
  EXPECT_TRUE(io.read_prefixes(dir.path(), {}, 8).empty());
}

// A stamp moves with every change a reader must not miss: a replacement
// of the same size, an in-place rewrite whose modification time was put
// back; it stays while nothing happens. Only regular files are stamped, and
// no link is followed.
TEST_F(StdVaultIoTest, ChangeStampsMoveWithEveryChange) {
  put_file(dir / "note", "0123456789");
  const auto stamp_now = [&](const char* name) {
    const std::vector<std::string> one{name};
    return io.change_stamps(dir.path(), one).at(0);
  };
  const std::vector<std::string> one{"note"};
  auto read = io.read_stamped_prefixes(dir.path(), one, 4).at(0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, bytes_of("0123"));
  ASSERT_TRUE(read->stamp);
  EXPECT_EQ(read->stamp, stamp_now("note"));
  EXPECT_EQ(read->stamp->size, 10u);

  struct Row {
    const char* change;
    std::function<void()> apply;
  } rows[] = {
      {"nothing", [] {}},
      {"replaced by an atomic write of the same size",
       [&] { ASSERT_TRUE(io.write(dir / "note", bytes_of("abcdefghij"), WriteOptions::vault_file())); }},
      {"rewritten in place, its modification time put back",
       [&] {
         struct stat before{};
         ASSERT_EQ(::stat((dir / "note").c_str(), &before), 0);
         put_file(dir / "note", "ABCDEFGHIJ");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "note").c_str(), times, 0), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    const auto before = stamp_now("note");
    ASSERT_TRUE(before);
    // A change made in the same clock tick would still show: the change
    // time is the kernel's own and cannot be set back.
    row.apply();
    const auto after = stamp_now("note");
    ASSERT_TRUE(after);
    if (std::string_view(row.change) == "nothing")
      EXPECT_EQ(after, before);
    else
      EXPECT_NE(after, before);
  }

  fs::create_symlink(dir / "note", dir / "link");
  fs::create_directories(dir / "sub");
  EXPECT_FALSE(stamp_now("link"));
  EXPECT_FALSE(stamp_now("sub"));
  EXPECT_FALSE(stamp_now("missing"));
  const std::vector<std::string> missing{"missing"};
  EXPECT_EQ(io.read_stamped_prefixes(dir.path(), missing, 4).at(0).error(), IoFailureKind::NotFound);
  EXPECT_EQ(io.change_stamps(dir / "missing-dir", one).at(0), std::nullopt);
}

// The listing and the stamps taken together are what the two calls give
// one after the other, in the order asked, for more names than one run
// holds; a directory that cannot be listed gives no listing and no stamp.
TEST_F(StdVaultIoTest, ListingWithStampsIsTheListingAndTheStamps) {
  std::vector<std::string> asked;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "n" + std::to_string(i);
    put_file(dir / name, std::string(static_cast<std::size_t>(i), 'x'));
    asked.push_back(name);
  }
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "n0", dir / "link");
  // Asked for too: a directory, a link and a name that is not there.
  asked.insert(asked.begin() + 70, {"sub", "link", "gone"});
  std::reverse(asked.begin(), asked.end());
  kelo_format::testing::FakeVaultIo fake;
  fake.add_file("/v/n1", "x");
  const struct {
    const char* name;
    const kelo_format::VaultIo& io;
    fs::path dir;
  } rows[] = {
      {"the file system", io, dir.path()},
      {"the in-memory store (one call after the other)", fake, "/v"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = row.io.read_dir_stamped(row.dir, asked);
    const auto listed = row.io.read_dir(row.dir);
    ASSERT_EQ(got.entries.has_value(), listed.has_value());
    if (listed) {
      auto a = *got.entries, b = *listed;
      const auto by_name = [](const kelo_format::DirEntry& x, const kelo_format::DirEntry& y) { return x.name < y.name; };
      std::sort(a.begin(), a.end(), by_name);
      std::sort(b.begin(), b.end(), by_name);
      EXPECT_EQ(a, b);
    }
    EXPECT_EQ(got.stamps, row.io.change_stamps(row.dir, asked));
    const auto missing = row.io.read_dir_stamped(row.dir / "missing-dir", asked);
    EXPECT_FALSE(missing.entries);
    EXPECT_EQ(missing.stamps, std::vector<std::optional<ChangeStamp>>(asked.size()));
  }
  const auto stamps = io.read_dir_stamped(dir.path(), asked).stamps;
  EXPECT_EQ(std::count_if(stamps.begin(), stamps.end(), [](const auto& s) { return s.has_value(); }), 150);
  EXPECT_FALSE(stamps[asked.size() - 1 - 70]);  // "sub"
}

// Where a horizon is given, a file changed after it is stamped after it.
// The in-memory store gives none, so nothing stamped by it is ever trusted.
TEST_F(StdVaultIoTest, ChangeHorizonPrecedesLaterChanges) {
  EXPECT_EQ(kelo_format::testing::FakeVaultIo().change_horizon(dir.path()), std::nullopt);
  EXPECT_EQ(io.change_horizon(dir / "missing-dir"), std::nullopt);
  const auto horizon = io.change_horizon(dir.path());
  if (!horizon) GTEST_SKIP() << "a file system without fine change times";
  put_file(dir / "later", "x");
  const std::vector<std::string> one{"later"};
  const auto stamp = io.change_stamps(dir.path(), one).at(0);
  ASSERT_TRUE(stamp);
  EXPECT_GT(stamp->ctime_ns, *horizon);
  EXPECT_GT(stamp->mtime_ns, *horizon);
}

// A take names what this program wrote in the directory since the last
// take, and gives nothing to go on once anything else changed an entry
// there, whether before, after or in the same clock tick as a write of its
// own.
TEST_F(StdVaultIoTest, DirWritesAccountForEveryEntryChangeOrForNone) {
  if (!io.change_horizon(dir.path())) GTEST_SKIP() << "a file system without fine change times";
  const WriteOptions file = WriteOptions::vault_file();
  // Replaces a file as another program would: written beside, renamed in.
  const auto behind = [&](const fs::path& at) {
    put_file(dir / "outside", "theirs");
    fs::rename(dir / "outside", at);
  };
  using Names = std::optional<std::set<std::string>>;
  const struct Row {
    const char* name;
    std::function<void(const fs::path&)> between;
    Names names;
  } rows[] = {
      {"nothing", [](const fs::path&) {}, std::set<std::string>{}},
      {"a new note", [&](const fs::path& d) { ASSERT_TRUE(io.write(d / "new", bytes_of("x"), file)); },
       std::set<std::string>{"new"}},
      {"a note saved again", [&](const fs::path& d) { ASSERT_TRUE(io.write(d / "n1", bytes_of("y"), file)); },
       std::set<std::string>{"n1"}},
      {"two saves", [&](const fs::path& d) {
         ASSERT_TRUE(io.write(d / "n1", bytes_of("y"), file));
         ASSERT_TRUE(io.write(d / "n2", bytes_of("y"), file));
       }, std::set<std::string>{"n1", "n2"}},
      {"a rename within", [&](const fs::path& d) { ASSERT_TRUE(io.rename(d / "n1", d / "n9")); },
       std::set<std::string>{"n1", "n9"}},
      {"a rename out", [&](const fs::path& d) { ASSERT_TRUE(io.rename(d / "n1", dir / "moved")); },
       std::set<std::string>{"n1"}},
      {"a removal", [&](const fs::path& d) { ASSERT_TRUE(io.remove_file(d / "n2")); }, std::set<std::string>{"n2"}},
      {"a cut in place", [&](const fs::path& d) { ASSERT_TRUE(io.truncate(d / "n3", 1)); },
       std::set<std::string>{"n3"}},
      {"an append in place", [&](const fs::path& d) { ASSERT_TRUE(io.append(d / "n3", bytes_of("z"))); },
       std::set<std::string>{"n3"}},
      {"a file put in place by another program", [&](const fs::path& d) { behind(d / "n1"); }, std::nullopt},
      {"a file made by another program", [&](const fs::path& d) { put_file(d / "theirs", "x"); }, std::nullopt},
      {"a file removed by another program", [&](const fs::path& d) { fs::remove(d / "n2"); }, std::nullopt},
      {"a directory made there", [&](const fs::path& d) { fs::create_directory(d / "sub"); }, std::nullopt},
      {"another program's change, then a save", [&](const fs::path& d) {
         behind(d / "n1");
         ASSERT_TRUE(io.write(d / "n2", bytes_of("y"), file));
       }, std::nullopt},
      {"a save, then another program's change", [&](const fs::path& d) {
         ASSERT_TRUE(io.write(d / "n2", bytes_of("y"), file));
         behind(d / "n1");
       }, std::nullopt},
      {"a save, then another program's new file", [&](const fs::path& d) {
         ASSERT_TRUE(io.write(d / "n2", bytes_of("y"), file));
         put_file(d / "theirs", "x");
       }, std::nullopt},
      {"another taker between", [&](const fs::path& d) { (void)io.take_dir_writes(d, &file); }, std::nullopt},
  };
  int taker = 0;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path d = dir / ("case" + std::to_string(++n));
    fs::create_directories(d);
    for (const char* name : {"n1", "n2", "n3"}) put_file(d / name, "mine");
    EXPECT_FALSE(io.take_dir_writes(d, &taker));  // the first take knows nothing
    row.between(d);
    const auto got = io.take_dir_writes(d, &taker);
    ASSERT_EQ(got.has_value(), row.names.has_value());
    if (got) {
      EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), *row.names);
    }
    // Each take starts the record afresh.
    const auto again = io.take_dir_writes(d, &taker);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
  EXPECT_FALSE(kelo_format::testing::FakeVaultIo().take_dir_writes("/v", &taker));
  EXPECT_FALSE(io.take_dir_writes(dir / "missing-dir", &taker));
  // A directory swapped for a link to its copy vouches for nothing, now or
  // at any later take: the link is not followed.
  const fs::path d = dir / "swapped";
  fs::create_directories(d);
  put_file(d / "n1", "mine");
  EXPECT_FALSE(io.take_dir_writes(d, &taker));
  ASSERT_TRUE(io.take_dir_writes(d, &taker));
  fs::rename(d, dir / "swapped-copy");
  fs::create_directory_symlink(dir / "swapped-copy", d);
  EXPECT_FALSE(io.take_dir_writes(d, &taker));
  EXPECT_FALSE(io.take_dir_writes(d, &taker));
}

TEST_F(StdVaultIoTest, WritePicksTheVariantByFlags) {
  const mode_t umask_now = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  struct Row {
    WriteOptions opts;
    mode_t mode;
  } rows[] = {{{true, true, false}, 0600},
              {{false, true, false}, 0600},
              {{true, false, true}, mode_t(0666 & ~umask_now)},
              {{true, true, true}, 0600},
              {{true, false, false}, mode_t(0666 & ~umask_now)}};
  int i = 0;
  for (const auto& r : rows) {
    const fs::path target = dir / ("f" + std::to_string(i++));
    ASSERT_TRUE(io.write(target, bytes_of("data"), r.opts));
    EXPECT_EQ(read_text(target), "data");
    EXPECT_EQ(testkit::file_mode(target), r.mode);
  }
  // A refused non-overwriting write is Other and changes nothing.
  auto refused = io.write(dir / "f0", bytes_of("new"), WriteOptions{false, true, false});
  EXPECT_EQ(refused.error(), IoFailureKind::Other);
  EXPECT_EQ(read_text(dir / "f0"), "data");
  EXPECT_EQ(io.write(dir / "no" / "dir", bytes_of("x"), WriteOptions::vault_file()).error(),
            IoFailureKind::NotFound);
  // Nothing but the targets is left in the directory.
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() != ".tmp";
  EXPECT_EQ(n, 5u);
}

TEST_F(StdVaultIoTest, AppendAndTruncate) {
  const fs::path log = dir / "log";
  ASSERT_TRUE(io.append(log, bytes_of("one")));
  EXPECT_EQ(read_text(log), "one");
  ASSERT_TRUE(io.append(log, bytes_of("two")));
  EXPECT_EQ(read_text(log), "onetwo");

  EXPECT_EQ(io.truncate(dir / "missing", 3).error(), IoFailureKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  ASSERT_TRUE(io.truncate(log, 8));
  EXPECT_EQ(read_text(log), std::string("onetwo\0\0", 8));
  ASSERT_TRUE(io.truncate(log, 3));
  EXPECT_EQ(read_text(log), "one");
  ASSERT_TRUE(io.truncate(log, 0));
  EXPECT_EQ(fs::file_size(log), 0u);
}

namespace {

using Outcome = std::optional<IoFailureKind>;  // nothing: success
template <class R>
Outcome outcome_of(const R& r) {
  return r ? Outcome{} : Outcome{r.error()};
}

// Runs `op`. One still running after two seconds waits on the FIFO:
// opening the FIFO's other end (`release_flags`) lets it go, and the test
// fails instead of hanging.
Outcome without_waiting(const fs::path& fifo, int release_flags, const std::function<Outcome()>& op) {
  auto running = std::async(std::launch::async, op);
  if (running.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) {
    ADD_FAILURE() << "waited on a FIFO";
    // A reader let go sees the end of the file once the writer closes; a
    // writer let go needs a reader held open to write to.
    std::vector<int> other_ends;
    do {
      const int fd = ::open(fifo.c_str(), release_flags | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 && release_flags == O_WRONLY) ::close(fd);
      if (fd >= 0 && release_flags != O_WRONLY) other_ends.push_back(fd);
    } while (running.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
    for (const int fd : other_ends) ::close(fd);
  }
  return running.get();
}

}  // namespace

TEST_F(StdVaultIoTest, OnlyRegularFilesAreOpenedAndNoLinkIsFollowed) {
  const fs::path fifo = dir / "vault.meta", link = dir / "link", target = dir / "target";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(target, link);
  struct Row {
    const char* name;
    int release_flags;  // opens the FIFO's other end
    std::function<Outcome(const fs::path&)> op;
  };
  const Row rows[] = {
      {"read", O_WRONLY, [&](const fs::path& p) { return outcome_of(io.read(p)); }},
      {"read_prefix", O_WRONLY, [&](const fs::path& p) { return outcome_of(io.read_prefix(p, 8)); }},
      {"read_candidates", O_WRONLY, [&](const fs::path& p) { return outcome_of(io.read_candidates(p)); }},
      {"read_prefixes", O_WRONLY,
       [&](const fs::path& p) {
         const std::vector<std::string> one{p.filename().string()};
         return outcome_of(io.read_prefixes(p.parent_path(), one, 8).at(0));
       }},
      {"read_stamped_prefixes", O_WRONLY,
       [&](const fs::path& p) {
         const std::vector<std::string> one{p.filename().string()};
         auto got = io.read_stamped_prefixes(p.parent_path(), one, 8).at(0);
         return got ? Outcome{} : Outcome{got.error()};
       }},
      {"append", O_RDONLY, [&](const fs::path& p) { return outcome_of(io.append(p, bytes_of("x"))); }},
      {"truncate", O_RDONLY, [&](const fs::path& p) { return outcome_of(io.truncate(p, 1)); }},
      {"read_file_nofollow", O_WRONLY, [](const fs::path& p) {
         Bytes out;
         const auto ec = read_file_nofollow(p, out);
         return ec ? Outcome{from_io_error_kind(ec)} : Outcome{};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put_file(target, "abc");
    EXPECT_EQ(without_waiting(fifo, row.release_flags, [&] { return row.op(fifo); }), IoFailureKind::Other);
    EXPECT_EQ(row.op(link), IoFailureKind::Other);
    EXPECT_EQ(read_text(target), "abc");
    EXPECT_EQ(row.op(dir.path()), IoFailureKind::Other);
    EXPECT_EQ(row.op(target), std::nullopt);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(StdVaultIoTest, ProbesAndStat) {
  put_file(dir / "f", "12345");
  fs::create_directories(dir / "d");
  EXPECT_TRUE(io.exists(dir / "f").value());
  EXPECT_FALSE(io.exists(dir / "missing").value());
  EXPECT_TRUE(io.is_dir(dir / "d").value());
  EXPECT_FALSE(io.is_dir(dir / "f").value());
  EXPECT_FALSE(io.is_dir(dir / "missing").value());
  // A path under a regular file cannot be examined: exists fails, is_dir
  // and stat absorb it.
  EXPECT_EQ(io.exists(dir / "f" / "x").error(), IoFailureKind::Other);
  EXPECT_FALSE(io.is_dir(dir / "f" / "x").value());

  auto st = io.stat(dir / "f");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->len, 5u);
  ASSERT_TRUE((*st)->modified_ms);
  auto mtime = fs::last_write_time(dir / "f").time_since_epoch();
  EXPECT_NEAR(static_cast<double>(*(*st)->modified_ms),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::file_clock::to_sys(fs::last_write_time(dir / "f"))
                                          .time_since_epoch())
                                      .count()),
              1.0);
  (void)mtime;
  auto none = io.stat(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(StdVaultIoTest, DirectoryOperations) {
  ASSERT_TRUE(io.create_dir_all(dir / "a" / "b" / "c"));
  ASSERT_TRUE(io.create_dir_all(dir / "a" / "b" / "c"));  // existing is fine
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(testkit::file_mode(dir / made), 0700u) << made;
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(io.create_dir_all(dir / "shared" / "inner"));
  EXPECT_EQ(testkit::file_mode(dir / "shared"), 0755u);  // an existing directory keeps its mode
  put_file(dir / "a" / "file", "x");
  EXPECT_EQ(io.create_dir_all(dir / "a" / "file" / "sub").error(), IoFailureKind::Other);

  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "a" / "link");
  const std::string bad_name("bad\xff", 4);
  put_file(dir / "a" / bad_name, "y");
  auto listed = io.read_dir(dir / "a");
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  std::vector<DirEntry> want = {{"b", true}, {"bad\xEF\xBF\xBD", false}, {"file", false},
                                {"link", false}};
  EXPECT_EQ(*listed, want);
  EXPECT_EQ(io.read_dir(dir / "missing").error(), IoFailureKind::NotFound);

  put_file(dir / "target" / "keep", "k");
  ASSERT_TRUE(io.remove_dir_all(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "target" / "keep"));  // the link was not followed
  EXPECT_EQ(io.remove_dir_all(dir / "a").error(), IoFailureKind::NotFound);

  EXPECT_EQ(io.remove_file(dir / "missing").error(), IoFailureKind::NotFound);
  put_file(dir / "old", "old");
  put_file(dir / "new", "new");
  ASSERT_TRUE(io.rename(dir / "new", dir / "old"));
  EXPECT_EQ(read_text(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  ASSERT_TRUE(io.remove_file(dir / "old"));
  EXPECT_FALSE(fs::exists(dir / "old"));
}

// A root that is a link goes as a link, however it is spelt: a trailing
// separator must not make the walk resolve it and empty the target.
TEST_F(StdVaultIoTest, RemoveDirAllOfALinkKeepsItsTarget) {
  put_file(dir / "target" / "a", "a");
  put_file(dir / "target" / "sub" / "b", "b");
  for (const char* spelling : {"link", "link/", "link//"}) {
    SCOPED_TRACE(spelling);
    fs::create_directory_symlink(dir / "target", dir / "link");
    EXPECT_TRUE(io.remove_dir_all(dir.path() / spelling));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_text(dir / "target" / "a"), "a");
    EXPECT_EQ(read_text(dir / "target" / "sub" / "b"), "b");
  }
  // A real directory spelt with a trailing separator still goes whole.
  put_file(dir / "plain" / "c", "c");
  EXPECT_TRUE(io.remove_dir_all(dir.path() / "plain/"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
  put_file(dir / "file", "f");
  EXPECT_EQ(io.remove_dir_all(dir / "file").error(), IoFailureKind::Other);
  EXPECT_TRUE(fs::exists(dir / "file"));
}

// Root ignores permission bits, so the refusal comes from a child that drops
// to an unprivileged user first.
TEST_F(StdVaultIoTest, PermissionDeniedIsReported) {
  put_file(dir / "secret", "s");
  ::chmod((dir / "secret").c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    kelo::runtime::Runtime child_rt({.workers = 1, .blocking = 1});
    StdVaultIo child_io(child_rt);
    auto denied = [](const auto& r) {
      return !r.has_value() && r.error() == IoFailureKind::PermissionDenied;
    };
    bool ok = denied(child_io.read(dir / "secret")) &&
              denied(child_io.read_candidates(dir / "secret")) &&
              denied(child_io.write(dir / "new", bytes_of("x"), WriteOptions::vault_file()));
    child_rt.shutdown();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StdVaultIo, AShutDownPoolReportsOther) {
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 1});
  StdVaultIo io(rt);
  rt.shutdown();
  TempDir dir;
  put_file(dir / "f", "x");
  EXPECT_EQ(io.read(dir / "f").error(), IoFailureKind::Other);
  EXPECT_EQ(io.write(dir / "g", bytes_of("x"), WriteOptions::vault_file()).error(), IoFailureKind::Other);
  // The two that never fail still answer.
  EXPECT_FALSE(io.is_dir(dir.path()).value());
  EXPECT_FALSE(io.stat(dir / "f").value().has_value());
}

TEST(FaultyVaultIo, FailsExactlyTheScriptedCallOfTheRealStore) {
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 1});
  StdVaultIo real(rt);
  kelo_format::testing::FaultyVaultIo io(real);
  TempDir dir;
  io.fail_call(kelo_format::testing::Op::Write, 2, IoFailureKind::NoSpace);
  EXPECT_TRUE(io.write(dir / "a", bytes_of("1"), WriteOptions::vault_file()));
  EXPECT_EQ(io.write(dir / "b", bytes_of("2"), WriteOptions::vault_file()).error(), IoFailureKind::NoSpace);
  EXPECT_TRUE(io.write(dir / "c", bytes_of("3"), WriteOptions::vault_file()));
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(io.count(kelo_format::testing::Op::Write), 3u);
}

// A blocking-pool task that itself uses the vault I/O (sealing, note writes)
// must not wait for a pool thread it is occupying.
TEST(StdVaultIo, CallsFromInsideTheBlockingPoolRunInline) {
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 2});
  StdVaultIo io(rt);
  TempDir dir;
  std::vector<kelo::runtime::JoinHandle<bool>> tasks;
  for (int i = 0; i < 2; ++i)
    tasks.push_back(rt.spawn_blocking([&] { return io.exists(dir.path()).value_or(false); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& t : tasks)
    while (!t.ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& t : tasks) ASSERT_TRUE(t.ready()) << "the pool deadlocked on itself";
  for (auto& t : tasks) EXPECT_TRUE(t.join().value());
}

// A rename that publishes a file is durable only once the directories that
// lost and gained the name are flushed after it.
TEST(StdVaultIoSyscalls, ChildRename) {
  const char* from = std::getenv("KELO_STRACE_FROM");
  const char* to = std::getenv("KELO_STRACE_TO");
  if (!from || !to) GTEST_SKIP() << "runs only as the traced child";
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 1});
  StdVaultIo io(rt);
  ASSERT_TRUE(io.rename(from, to));
}

TEST(StdVaultIoSyscalls, RenameFlushesBothDirectoriesAfterwards) {
  if (testkit::strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  struct Row {
    const char* from;
    const char* to;
    std::set<std::string> flushed;  // directories, relative to the test's own
  } rows[] = {
      {"a/staged", "a/final", {"a"}},
      {"a/staged", "b/final", {"a", "b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    TempDir dir;
    put_file(dir / r.from, "x");
    fs::create_directories((dir / r.to).parent_path());
    const fs::path log = dir / "trace.log";
    auto trace = testkit::trace_self(
        "StdVaultIoSyscalls.ChildRename",
        {{"KELO_STRACE_FROM", (dir / r.from).string()}, {"KELO_STRACE_TO", (dir / r.to).string()}},
        "openat,open,fsync,fdatasync,close,rename,renameat,renameat2", log.string());
    ASSERT_TRUE(WIFEXITED(trace.status) && WEXITSTATUS(trace.status) == 0) << trace.status;
    ASSERT_EQ(read_text(dir / r.to), "x");

    // Which directories were flushed after the rename returned.
    bool renamed = false;
    std::map<std::string, std::string> open_dirs;  // fd -> path
    std::set<std::string> flushed;
    const std::regex open_re(R"re((?:openat|open)\(.*"([^"]+)", ([A-Z_|]+).*\)\s+= (\d+))re");
    const std::regex sync_re(R"re(\b(?:fsync|fdatasync)\((\d+)\)\s+= 0)re");
    std::smatch m;
    for (const auto& line : trace.lines) {
      if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos) {
        renamed = true;
      } else if (renamed && std::regex_search(line, m, open_re) &&
                 m[2].str().find("O_DIRECTORY") != std::string::npos) {
        open_dirs[m[3]] = fs::relative(m[1].str(), dir.path()).string();
      } else if (renamed && std::regex_search(line, m, sync_re) && open_dirs.count(m[1])) {
        flushed.insert(open_dirs[m[1]]);
      }
    }
    EXPECT_TRUE(renamed);
    EXPECT_EQ(flushed, r.flushed);
  }
}

}  // namespace std_vault_io_test
