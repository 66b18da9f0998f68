// Reading folders and files under an import root: confinement of every
// request to the resolved root, the classification of links in a listing,
// and reads of hostile files (FIFOs, devices, links planted after the check,
// files past the size limit, bad encodings) on real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <future>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/fs_walk.hpp"
#include "testkit/address_space_cap.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_rig.hpp"

namespace import_read_test {
namespace {

namespace fs = std::filesystem;
namespace ir = kelo_core::plugins::vault_unlock::import_read;
using ir::ImportReadErrorKind;
using ir::LinkStatus;
using kelo_format::IoFailureKind;
using unlock_rig::LogCapture;
using namespace std::chrono_literals;

// What a shell computes for a link's key.
std::string shell_key(const fs::path& link) {
  // The command substitution strips the newline realpath prints, and printf '%s' adds none, so the
  // hash covers exactly the resolved path. The key is the first 32 hex digits of that SHA-256. The
  // link's path is single-quoted and must not hold a single quote itself.
  const std::string cmd = "printf '%s' \"$(realpath '" + link.string() + "')\" | sha256sum | cut -c1-32";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 128> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// truncate sets the length without writing data, so a file at the read limit costs almost no disk
// space. The function returns void because ASSERT_EQ needs that, and a failure here leaves this
// helper, not the calling test.
void make_sparse(const fs::path& p, std::uint64_t size) {
  ASSERT_EQ(std::system(("truncate -s " + std::to_string(size) + " '" + p.string() + "'").c_str()), 0);
}

std::string result_kind(const ir::ImportReadError& e) { return ir::debug_form(e); }

// Drops the value type, so that a directory result and a file result can meet in one conditional
// expression. Success becomes nullopt.
template <class T>
std::optional<ir::ImportReadError> error_of(const ir::ImportReadResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// root "notes" with files, a subdirectory and links of every kind; a
// sibling "notes-old" and an "outside" directory beside it.
class ImportTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "sub" / "deep");
    fs::create_directories(base / "notes-old");
    fs::create_directories(outside);
    testkit::put_file(root / "a.md", "# Alpha\n");
    testkit::put_file(root / "sub" / "b.md", "beta");
    testkit::put_file(base / "notes-old" / "a.md", "old");
    testkit::put_file(outside / "secret.md", "outside");
    // The links mix absolute and relative targets. A relative one is resolved from the link's own
    // directory, so "../sub" inside sub leads back to sub itself.
    fs::create_symlink(root / "a.md", root / "to_file");
    fs::create_symlink("sub", root / "to_sub");
    fs::create_symlink(outside, root / "to_outside");
    fs::create_symlink(outside / "secret.md", root / "to_outside_file");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_symlink("sub/b.md", root / "b_one");
    fs::create_symlink(root / "sub" / "b.md", root / "b_two");
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink("../sub", root / "sub" / "to_listed");
    fs::create_symlink(root, root / "sub" / "to_root");
    fs::create_symlink(base, root / "sub" / "to_base");  // outside, and an ancestor
    fs::create_symlink("deep", root / "sub" / "to_deep");
  }

  ir::ImportReadResult<std::vector<ir::ImportDirEntry>> list(const fs::path& dir) {
    return ir::import_read_dir(rt, root.string(), dir.string());
  }
  // Takes the file first and the root second, the reverse of import_read_file().
  ir::ImportReadResult<kelo::SecretString> read(const fs::path& file, const fs::path& in_root) {
    return ir::import_read_file(rt, in_root.string(), file.string());
  }
  ir::ImportReadResult<kelo::SecretString> read(const fs::path& file) { return read(file, root); }

  // The pointer leads into the caller's vector, which has to outlive it. It is null when no entry
  // has the name.
  static const ir::ImportDirEntry* find(const std::vector<ir::ImportDirEntry>& entries, std::string_view name) {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  // tmp has to be declared first, because the paths below are built from it in declaration order.
  // Members are destroyed in reverse, so the runtime is gone before the directory is.
  testkit::TempDir tmp;
  fs::path base = tmp / "x";
  fs::path root = base / "notes";
  fs::path outside = tmp / "outside";
  kelo::runtime::Runtime rt{{.workers = 2, .blocking = 2}};
};

TEST_F(ImportTree, RequestsOutsideTheResolvedRootAreRejectedAndLoggedOnce) {
  struct Case {
    std::string name, root, path;
  };
  // All of these give the same kind, so a missing path looks no different from one outside the
  // root. For notes-old, the text of the root's path is a prefix of the request, but the component
  // notes-old is not notes, so comparing plain strings would let it in.
  const std::vector<Case> cases = {
      {"relative root", "x/notes", (root / "a.md").string()},
      {"relative path", root.string(), "notes/a.md"},
      {"empty path", root.string(), ""},
      {"missing path", root.string(), (root / "nope.md").string()},
      {"missing root", (base / "nope").string(), (root / "a.md").string()},
      {"dot-dot out of the root", root.string(), (root / ".." / "notes-old" / "a.md").string()},
      {"link inside pointing out", root.string(), (root / "to_outside_file").string()},
      {"directory link pointing out", root.string(), (root / "to_outside" / "secret.md").string()},
      {"text prefix is not a component", root.string(), (base / "notes-old" / "a.md").string()},
      {"a device through a link inside", root.string(), (root / "zero").string()},
  };
  for (const auto& c : cases) {
    for (const bool as_dir : {false, true}) {
      // A fresh capture for each request, so the counts of 1 below hold for one call and cannot be
      // made up by an earlier one.
      LogCapture logs;
      const auto error = as_dir ? error_of(ir::import_read_dir(rt, c.root, c.path))
                                : error_of(ir::import_read_file(rt, c.root, c.path));
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->kind, ImportReadErrorKind::PathRejected) << c.name;
      EXPECT_EQ(ir::to_json_value(*error).dump(), R"({"kind":"PathRejected"})") << c.name;
      EXPECT_EQ(logs.count_event("import_read_failed"), 1u) << c.name;
      EXPECT_EQ(logs.count(as_dir ? "read_dir" : "read_file"), 1u) << c.name;
      EXPECT_EQ(logs.count("WARN"), 1u) << c.name << ": " << (logs.lines().empty() ? "" : logs.lines()[0]);
    }
  }
  // A root reached through a link and a ".." inside is judged by its
  // resolved form: the same files are inside.
  fs::create_symlink(root, tmp / "alias");
  // The alias resolves to the root and "sub/.." cancels out, so both sides are compared as root
  // and root/a.md.
  EXPECT_EQ(read(root / "sub" / ".." / "a.md", tmp / "alias")->view(), "# Alpha\n");
}

TEST_F(ImportTree, ListingTheRootItselfAndClassifyingItsLinks) {
  const auto entries = list(root);
  ASSERT_TRUE(entries) << result_kind(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "b_one", "b_two", "dangling", "sub", "to_file", "to_outside",
                                             "to_outside_file", "to_sub", "zero"}));
  struct Case {
    std::string name;
    bool is_dir;
    std::optional<LinkStatus> status;
  };
  // No status means the entry is not a link. to_outside leads to a directory and still has is_dir
  // false: the target's type is reported for a link that can be followed, not for the others.
  const std::vector<Case> cases = {
      {"a.md", false, std::nullopt},
      {"sub", true, std::nullopt},
      {"to_file", false, LinkStatus::Followable},
      {"to_sub", true, LinkStatus::Followable},
      {"to_outside", false, LinkStatus::Outside},
      {"to_outside_file", false, LinkStatus::Outside},
      {"zero", false, LinkStatus::Outside},
      {"dangling", false, LinkStatus::Broken},
      {"b_one", false, LinkStatus::Followable},
  };
  for (const auto& c : cases) {
    const auto* e = find(*entries, c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->is_dir, c.is_dir) << c.name;
    ASSERT_EQ(e->link.has_value(), c.status.has_value()) << c.name;
    if (!c.status) continue;
    EXPECT_EQ(e->link->status, *c.status) << c.name;
    if (*c.status == LinkStatus::Followable)
      EXPECT_EQ(e->link->target_key, shell_key(root / c.name)) << c.name;
    else
      EXPECT_EQ(e->link->target_key, "") << c.name;
  }
  // Two links, one target: one key, whatever the links' own spelling.
  EXPECT_EQ(find(*entries, "b_one")->link->target_key, find(*entries, "b_two")->link->target_key);
  // Different targets need different keys; without this check, one constant key would pass the
  // comparison above.
  EXPECT_NE(find(*entries, "b_one")->link->target_key, find(*entries, "to_file")->link->target_key);
  EXPECT_EQ(find(*entries, "b_one")->link->target_key.size(), 32u);
}

TEST_F(ImportTree, LinksBackToTheListedDirectoryOrItsAncestorsLoop) {
  const auto entries = list(root / "sub");
  ASSERT_TRUE(entries) << result_kind(entries.error());
  // With sub being listed, to_listed leads to sub itself and to_root to its parent, so following
  // either would come back here without end. to_deep leads further down and may be followed.
  const std::vector<std::pair<std::string, LinkStatus>> cases = {
      {"to_listed", LinkStatus::Loop},
      {"to_root", LinkStatus::Loop},
      // Outside comes first: the base is an ancestor but not in the root.
      {"to_base", LinkStatus::Outside},
      {"to_deep", LinkStatus::Followable},
  };
  for (const auto& [name, status] : cases) {
    const auto* e = find(*entries, name);
    ASSERT_NE(e, nullptr) << name;
    ASSERT_TRUE(e->link) << name;
    EXPECT_EQ(e->link->status, status) << name;
    // The targets of to_listed and to_root are directories too, but is_dir stays false, so a
    // caller that goes by is_dir does not descend into a loop.
    EXPECT_EQ(e->is_dir, status == LinkStatus::Followable) << name;
  }
  // Listing a directory reached through a link inside works on its resolved
  // form: "to_listed" of sub is then the listed directory itself.
  const auto through = list(root / "to_sub");
  ASSERT_TRUE(through);
  EXPECT_EQ(find(*through, "to_listed")->link->status, LinkStatus::Loop);
}

TEST_F(ImportTree, TheListingAsTheWebUiReadsIt) {
  const fs::path dir = root / "sub" / "deep";
  testkit::put_file(dir / "n.md", "");
  // In UTF-8, C3 starts a two-byte sequence that FF cannot complete, and FF is never valid. Each
  // bad byte becomes its own U+FFFD, which is why the expected name has two.
  const std::string bad_name = std::string("caf\xC3") + "\xFF.md";
  testkit::put_file(dir / bad_name, "x");
  fs::create_symlink("n.md", dir / "link");
  const auto entries = list(dir);
  ASSERT_TRUE(entries);
  const auto* bad = find(*entries, "caf\xEF\xBF\xBD\xEF\xBF\xBD.md");
  ASSERT_NE(bad, nullptr);
  // A replaced name does not lead back to the file.
  EXPECT_EQ(read(dir / bad->name).error().kind, ImportReadErrorKind::PathRejected);

  std::vector<ir::ImportDirEntry> link_only;
  for (const auto& e : *entries)
    if (e.name == "link" || e.name == "n.md") link_only.push_back(e);
  std::sort(link_only.begin(), link_only.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(ir::to_json_text(link_only),
            R"([{"name":"link","is_dir":false,"link":{"status":"followable","target_key":")" + shell_key(dir / "link") +
                R"("}},{"name":"n.md","is_dir":false,"link":null}])");
  // A link that cannot be followed has no target_key member at all; the empty key is not written
  // out.
  EXPECT_EQ(ir::to_json_text({{"l", false, ir::EntryLink{LinkStatus::Loop, {}}},
                              {"o", false, ir::EntryLink{LinkStatus::Outside, {}}},
                              {"b", false, ir::EntryLink{LinkStatus::Broken, {}}}}),
            R"([{"name":"l","is_dir":false,"link":{"status":"loop"}},)"
            R"({"name":"o","is_dir":false,"link":{"status":"outside"}},)"
            R"({"name":"b","is_dir":false,"link":{"status":"broken"}}])");
}

TEST_F(ImportTree, ReadsGiveTheTextOrRefuseWhatIsNotARegularUtf8File) {
  testkit::put_file(root / "empty.md", "");
  testkit::put_file(root / "latin1.md", "caf\xE9\n");
  testkit::put_file(root / "crlf.md", "---\r\ntitle: x\r\n---\r\nbody");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would wait on it forever.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    fs::path path, in_root;
    std::optional<std::string> text;
    std::string error;  // the debug form
  };
  // The device case uses /dev as its root, so the path check passes and the refusal comes from the
  // type of the file. In the same way, the file-system root is inside itself but is a directory.
  const std::vector<Case> cases = {
      {"a file", root / "a.md", root, "# Alpha\n", ""},
      {"through a link inside", root / "b_one", root, "beta", ""},
      {"unchanged line endings and frontmatter", root / "crlf.md", root, "---\r\ntitle: x\r\n---\r\nbody", ""},
      {"empty", root / "empty.md", root, "", ""},
      {"invalid UTF-8", root / "latin1.md", root, std::nullopt, "NotUtf8"},
      {"a directory", root / "sub", root, std::nullopt, "Io { io_error_kind: Other }"},
      {"the root itself", root, root, std::nullopt, "Io { io_error_kind: Other }"},
      {"a FIFO", root / "pipe", root, std::nullopt, "Io { io_error_kind: Other }"},
      {"a device", "/dev/zero", "/dev", std::nullopt, "Io { io_error_kind: Other }"},
      {"the file-system root", "/", "/", std::nullopt, "Io { io_error_kind: Other }"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The read runs on its own thread, so one that hangs is reported after five seconds instead of
    // stalling the whole run.
    auto pending = std::async(std::launch::async, [&] { return read(c.path, c.in_root); });
    if (pending.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read blocks";
      // Give a blocked reader its writer so the test can end.
      const int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      // With no reader on the pipe, the non-blocking open fails with -1 instead of hanging here.
      // With one, closing the write end gives it end of file, and get() below can return.
      if (w >= 0) ::close(w);
    }
    const auto got = pending.get();
    if (c.text) {
      ASSERT_TRUE(got) << c.name << ": " << result_kind(got.error());
      EXPECT_EQ(got->view(), *c.text) << c.name;
      EXPECT_EQ(logs.count_event("import_read_failed"), 0u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(result_kind(got.error()), c.error) << c.name;
    }
  }
  // A listing of a file is refused as a read of a directory is.
  LogCapture logs;
  const auto listed = list(root / "a.md");
  ASSERT_FALSE(listed);
  EXPECT_EQ(ir::to_json_value(listed.error()).dump(), R"({"io_error_kind":"Other","kind":"Io"})");
  EXPECT_EQ(logs.count("kind=\"Io { io_error_kind: Other }\""), 1u) << (logs.lines().empty() ? "" : logs.lines()[0]);
}

TEST_F(ImportTree, ALinkPlantedAfterTheCheckFailsTheReadInsteadOfLeavingTheRoot) {
  // The resolved forms name a file and a directory inside the root; then
  // each is swapped for a link out of it.
  const auto file = ir::validate_within_root_pair(root.string(), (root / "a.md").string());
  const auto dir = ir::validate_within_root_pair(root.string(), (root / "sub").string());
  // Here the swapped part is the parent directory, not the file. Refusing a link in the last
  // component alone would not catch it, so the whole path has to be opened without following
  // links.
  const auto nested = ir::validate_within_root_pair(root.string(), (root / "sub" / "b.md").string());
  ASSERT_TRUE(file && dir && nested);
  fs::remove(root / "a.md");
  fs::create_symlink(outside / "secret.md", root / "a.md");
  fs::rename(root / "sub", root / "sub.moved");
  fs::create_symlink(outside, root / "sub");
  // Gives the nested path a real file to reach through the planted link, so a read that followed
  // it would succeed and show up.
  testkit::put_file(outside / "b.md", "outside");

  EXPECT_EQ(ir::read_one_import_file(file->path).error(), ir::ImportReadError::io_failure(IoFailureKind::Other));
  EXPECT_EQ(ir::read_one_import_file(nested->path).error(), ir::ImportReadError::io_failure(IoFailureKind::Other));
  EXPECT_EQ(ir::read_dir_of_import_root(dir->path, dir->root).error(),
            ir::ImportReadError::io_failure(IoFailureKind::Other));
  // What was never there is NotFound.
  fs::remove(root / "a.md");
  // With the planted link gone too, the path is simply absent, and that is told apart from a
  // refused link.
  EXPECT_EQ(ir::read_one_import_file(file->path).error(), ir::ImportReadError::io_failure(IoFailureKind::NotFound));
}

TEST_F(ImportTree, DeepTreesAreReadUpToTheSystemPathLimitAndRejectedPastIt) {
  using kelo_format::fs_walk::Fd;
  // Made one level at a time relative to the last, so that a path longer
  // than the system's limit can exist at all.
  const std::string level(60, 'd');
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path deep = root;
  fs::path readable;
  // A level adds 61 characters with its slash, so 80 levels make 4880, past a PATH_MAX of 4096 as
  // on Linux. The file made at i == 40 lies 41 levels down, about 2501 characters below the root,
  // and can still be opened by its full path.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), level.c_str(), 0700), 0);
    // The new level is opened through the old descriptor before the assignment replaces it.
    dir = Fd(::openat(dir.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
    deep /= level;
    if (i == 40) {
      const int fd = ::openat(dir.get(), "n.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::write(fd, "deep", 4), 4);
      ::close(fd);
      readable = deep / "n.md";
    }
  }
  ASSERT_GT(deep.native().size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_EQ(read(readable)->view(), "deep");
  const auto listed = list(readable.parent_path());
  ASSERT_TRUE(listed);
  // The two entries are n.md and the next level down.
  EXPECT_EQ(listed->size(), 2u);
  LogCapture logs;
  // The path is too long to be resolved, so the check itself turns it down, even though the
  // directory exists.
  EXPECT_EQ(list(deep).error().kind, ImportReadErrorKind::PathRejected);
  EXPECT_EQ(read(deep / "x.md").error().kind, ImportReadErrorKind::PathRejected);
  EXPECT_EQ(logs.count_event("import_read_failed"), 2u);
  // The temporary directory's own removal works by full paths.
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kelo_format::fs_walk::Removal steps;
  // Goes down from an open descriptor of the root, so no path over the limit has to be named.
  kelo_format::fs_walk::remove_tree(top.get(), level, steps);
  EXPECT_TRUE(steps.errors.empty());
}

TEST_F(ImportTree, FilesUpToTheLimitAreReadAndOneByteMoreIsTooLarge) {
  // The unwritten bytes read as zeros, which are valid UTF-8, so the size is what decides for both
  // files.
  make_sparse(root / "limit.md", ir::kImportReadCap);
  make_sparse(root / "over.md", ir::kImportReadCap + 1);
  {
    const auto got = read(root / "limit.md");
    ASSERT_TRUE(got) << result_kind(got.error());
    EXPECT_EQ(got->size(), ir::kImportReadCap);
  }
  {
    // Refused without taking the file's size in memory.
    testkit::AddressSpaceCap cap(16u << 20);
    LogCapture logs;
    const auto got = read(root / "over.md");
    ASSERT_FALSE(got);
    EXPECT_EQ(ir::to_json_value(got.error()).dump(), R"({"kind":"TooLarge"})");
    EXPECT_EQ(logs.count("kind=\"TooLarge\""), 1u);
  }
  // The limit holds while reading too, also for a file whose size the
  // system reports as 0.
  testkit::put_file(root / "ten.md", "0123456789");
  const auto path = ir::validate_within_root_pair(root.string(), (root / "ten.md").string())->path;
  EXPECT_EQ(ir::read_one_import_file(path, 10)->view(), "0123456789");
  EXPECT_EQ(ir::read_one_import_file(path, 9).error().kind, ImportReadErrorKind::TooLarge);
  // /proc/self is a link, and read_one_import_file() refuses links in the path, so the path is
  // resolved first.
  const fs::path status = fs::canonical("/proc/self/status");
  const auto whole = ir::read_one_import_file(status);
  ASSERT_TRUE(whole) << result_kind(whole.error());
  // Finding text shows that the reader goes on to the end of the data and does not stop at the
  // reported size.
  EXPECT_NE(whole->view().find("Name:"), std::string_view::npos);
  EXPECT_EQ(ir::read_one_import_file(status, 10).error().kind, ImportReadErrorKind::TooLarge);
}

}  // namespace
}  // namespace import_read_test
