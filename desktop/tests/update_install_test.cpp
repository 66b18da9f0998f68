// Installing a self-update package: the exchange with the install directory,
// a process killed at each step, and packages that try to write elsewhere.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "desktop/update_install.hpp"
#include "testkit/temp_dir.hpp"

namespace update_install_test {

namespace {

namespace fs = std::filesystem;
namespace du = desktop::update;

// A file that cannot be opened reads as an empty string, with no error raised. installed_version
// relies on this to report a missing VERSION as "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const auto s = slurp(p);
  return {s.begin(), s.end()};
}

// Tar archives made by one run of Python's tarfile: for each (name, script),
// `script` adds members to the open archive `t`; the bytes in the same order.
std::vector<std::vector<std::uint8_t>> make_tars(const fs::path& dir,
                                                 const std::vector<std::pair<std::string, std::string>>& tars) {
  const fs::path py = dir / "make_tars.py";
  {
    std::ofstream out(py);
    // The size is set for regular files alone, because tarfile copies that many bytes from the
    // given stream. Directories, links and devices are a header with no data, so they get size 0
    // and no stream.
    out << "import tarfile, io\n"
           "def add(t, n, data=b'', mode=0o644, kind=tarfile.REGTYPE, link=''):\n"
           "    i = tarfile.TarInfo(n); i.type = kind; i.mode = mode; i.size = len(data) if kind == tarfile.REGTYPE else 0; i.linkname = link\n"
           "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n";
    // A script's lines become the body of the Python `with` block, so they must be indented by
    // four spaces, and a script that adds nothing still needs a `pass`.
    for (const auto& [name, script] : tars)
      out << "with tarfile.open('" << (dir / (name + ".tar")).string() << "', 'w') as t:\n" << script;
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. When Python fails
  // the test is marked failed and goes on, and archives that were not written come back as empty
  // vectors.
  EXPECT_EQ(std::system(("python3 '" + py.string() + "'").c_str()), 0);
  std::vector<std::vector<std::uint8_t>> out;
  // The archives also stay on disk as dir/<name>.tar, and later tests unpack v1.tar from there
  // with the system's tar.
  for (const auto& [name, script] : tars) out.push_back(bytes_of(dir / (name + ".tar")));
  return out;
}

// The number goes into three files that must agree: version 2 prints 2 from bin/kelo, holds "data
// 2" in lib/data and "2" in VERSION, without a trailing newline so that plain string comparison
// works. The parent `lib` has no member of its own, so the installer has to create it from the
// path of lib/data.
std::string version_tar_script(int v) {
  const std::string n = std::to_string(v);
  return "    add(t, 'bin', kind=tarfile.DIRTYPE, mode=0o755)\n"
         "    add(t, 'bin/kelo', b'#!/bin/sh\\necho " + n + "\\n', mode=0o755)\n"
         "    add(t, 'lib/data', b'data " + n + "')\n"
         "    add(t, 'VERSION', b'" + n + "')\n";
}

// Every name under `dir` with what it is: type, mode, link target or bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    // The status of the link itself is taken. Following it would record a link as its target and a
    // dangling link as not found, and a replaced link could go unnoticed.
    const auto st = it->symlink_status();
    // Both numbers are printed in decimal, so mode 0644 appears as 420.
    std::string what = std::to_string(static_cast<int>(st.type())) + " " +
                       std::to_string(static_cast<unsigned>(st.permissions())) + " ";
    if (fs::is_symlink(st)) what += fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st)) what += slurp(it->path());
    // Keys are relative to `dir` and worked out from the text of the path alone, so a link's key
    // is its own name and not the place it leads to.
    out[it->path().lexically_relative(dir).string()] = what;
  }
  return out;
}

// The version the install directory holds, checked whole: "" when it is
// missing or a mix of two versions.
std::string installed_version(const fs::path& dir) {
  // VERSION "2" beside lib/data "data 1" gives "", as does a directory where either file is
  // missing.
  const auto v = slurp(dir / "VERSION");
  if (v.empty() || slurp(dir / "lib/data") != "data " + v) return "";
  return v;
}

// Gives each test version 1, already installed by install_package into an empty directory, and
// both packages in memory. Tests can go back to version 1 at will by installing v1 again.
class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() {
    auto made = make_tars(tmp.path(), {{"v1", version_tar_script(1)}, {"v2", version_tar_script(2)}});
    v1 = std::move(made[0]);
    v2 = std::move(made[1]);
    fs::create_directories(install);
    EXPECT_TRUE(du::install_package(install, v1));
  }
  // Must stay above `install`: members are initialised in the order of declaration, and `install`
  // is built from this path.
  testkit::TempDir tmp;
  fs::path install = tmp / "opt" / "kelo";
  std::vector<std::uint8_t> v1, v2;
};

}  // namespace

TEST_F(UpdateInstall, ExchangesTheWholeDirectory) {
  ASSERT_EQ(installed_version(install), "1");
  ASSERT_TRUE(du::install_package(install, v2));
  EXPECT_EQ(installed_version(install), "2");
  // The new program runs, and nothing is left beside it.
  EXPECT_EQ(std::system(("test \"$('" + (install / "bin/kelo").string() + "')\" = 2").c_str()), 0);
  // The parent is listed because the installer's working directories are siblings of the install
  // directory, so leftovers would show up here and not inside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "opt")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kelo"});
}

// Killed after each step, the install directory holds one whole version, and
// the next install recovers from what was left.
TEST_F(UpdateInstall, AKilledInstallLeavesOneWholeVersion) {
  for (const auto stop : {du::InstallStep::Cleaned, du::InstallStep::Unpacked, du::InstallStep::Exchanged}) {
    SCOPED_TRACE(static_cast<int>(stop));
    // Going back from 2 to 1 for the next round works because install_package accepts an older
    // package as readily as a newer one.
    ASSERT_TRUE(du::install_package(install, v1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)du::install_package(install, v2, [stop](du::InstallStep s) {
        // _exit ends the child inside the callback with no destructors run. install_package cannot
        // tidy up, as in a real kill, and the child's copy of the fixture does not delete the
        // temporary directory the parent still uses.
        if (s == stop) _exit(0);
      });
      // Reached only if the awaited step was never reported. Status 1 then fails the parent's
      // check, so a step that is skipped cannot pass as a successful kill.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The exchange is the one step that switches versions: a stop at Cleaned or Unpacked still
    // shows 1, a stop at Exchanged already shows 2.
    EXPECT_EQ(installed_version(install), stop == du::InstallStep::Exchanged ? "2" : "1");
    ASSERT_TRUE(du::install_package(install, v2));
    EXPECT_EQ(installed_version(install), "2");
  }
}

// A person may unpack the program into a directory shared with other files
// (~/.local/bin beside other tools). Exchanging that directory would delete
// them: the install is refused and the directory stays byte for byte.
TEST_F(UpdateInstall, ADirectoryWithForeignFilesIsLeftAsItIs) {
  const fs::path v1_tar = tmp / "v1.tar";
  // Each entry is a name and a shell fragment that runs inside a freshly unpacked version 1, so
  // the tree differs from the program's own by exactly one thing. The dangling link and the empty
  // directory hold no file content, so a check that looked at regular files alone would miss them.
  const std::pair<const char*, std::string> foreign[] = {
      {"a tool beside the program", "printf '#!/bin/sh\\n' > other-tool && chmod 755 other-tool"},
      {"a link to another tool", "ln -s /usr/bin/env env-link"},
      {"a dangling link", "ln -s /nonexistent/x gone"},
      {"a file inside the program's own directory", "echo mine > bin/mine.conf"},
      {"an empty directory", "mkdir share"},
      {"a link inside the program's own directory", "ln -s ../VERSION lib/version-link"},
  };
  for (const auto& [name, make] : foreign) {
    SCOPED_TRACE(name);
    const fs::path shared = tmp / "shared";
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(std::system(("tar -xf '" + v1_tar.string() + "' -C '" + shared.string() + "' && cd '" +
                           shared.string() + "' && " + make)
                              .c_str()),
              0);
    const auto before = tree_of(shared);
    const auto got = du::install_package(shared, v2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error, du::InstallError::Unsupported);
    EXPECT_EQ(tree_of(shared), before);
    // The working directories take their names from the target: for `shared` they are
    // .shared.update-new and .shared.update-old. A refusal may leave neither behind.
    EXPECT_FALSE(fs::exists(tmp / ".shared.update-new"));
    EXPECT_FALSE(fs::exists(tmp / ".shared.update-old"));
  }
}

// A directory holding only what the program put there is still replaced
// whole: what the new version no longer ships goes, and a tree unpacked by
// hand with exactly the package's names updates too.
TEST_F(UpdateInstall, TheProgramsOwnDirectoryIsReplacedWhole) {
  // `share` and `share/a` exist only as parents of share/a/b. The following install of v2 succeeds
  // only if such implied directories count as the program's own and not as foreign.
  const auto with_more = make_tars(tmp.path(), {{"v1-more", version_tar_script(1) +
                                                                "    add(t, 'lib/old', b'old')\n"
                                                                "    add(t, 'share/a/b', b'b')\n"}});
  ASSERT_TRUE(du::install_package(install, with_more[0]));
  ASSERT_TRUE(fs::exists(install / "share/a/b"));
  ASSERT_TRUE(du::install_package(install, v2));
  EXPECT_EQ(installed_version(install), "2");
  EXPECT_FALSE(fs::exists(install / "lib/old"));
  EXPECT_FALSE(fs::exists(install / "share"));

  // No install_package call has touched this directory before, so nothing but the names found in
  // it can tell the installer that it is the program's.
  const fs::path by_hand = tmp / "by-hand";
  fs::create_directories(by_hand);
  ASSERT_EQ(std::system(("tar -xf '" + (tmp / "v1.tar").string() + "' -C '" + by_hand.string() + "'").c_str()), 0);
  ASSERT_TRUE(du::install_package(by_hand, v2));
  EXPECT_EQ(installed_version(by_hand), "2");
}

// Link targets are followed through the package's own links, from where
// each link lands: a link may lead anywhere inside the package, never out.
TEST_F(UpdateInstall, LinksAreResolvedThroughThePackagesOwnLinks) {
  // `up` leads from d1/d2 to the top of the package. As text, "d1/d2/up/.." is d1/d2 and looks
  // harmless; followed on disk it goes to the top and then one above it. Many cases below rest on
  // that difference.
  const std::string dirs = "    add(t, 'd1', kind=tarfile.DIRTYPE, mode=0o755)\n"
                           "    add(t, 'd1/d2', kind=tarfile.DIRTYPE, mode=0o755)\n"
                           "    add(t, 'd1/d2/up', kind=tarfile.SYMTYPE, link='../..')\n";
  auto link = [](const char* name, const char* target) {
    return std::string("    add(t, '") + name + "', kind=tarfile.SYMTYPE, link='" + target + "')\n";
  };
  struct Case {
    const char* name;
    std::string script;
    bool installs;
  };
  // In "a later link moves an earlier one", `x/..` reads as the top until `x` turns out to be a
  // link to the top, which puts `out` one level above, so links cannot be judged one by one as
  // they are read. In "a trailing slash, lexically inside", the link `d1` itself sits at the top,
  // so its target ".." is already outside.
  const Case cases[] = {
      {"up through a link, then one more", dirs + link("out", "d1/d2/up/.."), false},
      {"a trailing slash on the name", link("l/", "../outside/p"), false},
      {"a trailing slash, lexically inside", link("d1/", ".."), false},
      {"a later link moves an earlier one", link("out", "x/..") + dirs + link("x", "d1/d2/up"), false},
      {"through a link of a sibling", dirs + link("d1/up", "..") + link("d1/d2/x", "../up/../.."), false},
      {"a chain out", link("a", "b") + link("b", "c") + link("c", ".."), false},
      {"a loop", link("a", "b") + link("b", "a"), false},
      {"absolute", link("abs", "/etc/passwd"), false},
      {"the same link twice", link("a", "VERSION") + link("a", "lib/data"), false},
      {"up to the top through a link", dirs + link("top", "d1/d2/up"), true},
      {"up and down again", dirs + link("data", "d1/d2/up/lib/data"), true},
      {"to a name that comes later", link("later", "z/file") + "    add(t, 'z/file', b'z')\n", true},
      {"the top itself", link("here", ".") + link("d/", "lib/../bin"), true},
  };
  std::vector<std::pair<std::string, std::string>> scripts;
  // Every case carries a complete version 3, so a refusal comes from the links and not from a
  // package that lacks its files.
  for (const auto& c : cases)
    scripts.emplace_back("links" + std::to_string(scripts.size()), version_tar_script(3) + c.script);
  const auto tars = make_tars(tmp.path(), scripts);
  for (std::size_t i = 0; i < tars.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(du::install_package(install, v1));
    const auto got = du::install_package(install, tars[i]);
    if (cases[i].installs) {
      EXPECT_TRUE(got);
      EXPECT_EQ(installed_version(install), "3");
      for (fs::recursive_directory_iterator it(install), end; it != end; ++it) {
        if (!it->is_symlink()) continue;
        std::error_code ec;
        // weakly_canonical follows every link on the way. The result is compared with the
        // canonical install path, because the temporary directory may itself be reached through a
        // link. A link to the top gives "." and passes; a path that starts with ".." has left the
        // package.
        const auto lands = fs::weakly_canonical(it->path(), ec);
        EXPECT_TRUE(!ec && !fs::relative(lands, fs::canonical(install)).string().starts_with(".."))
            << it->path();
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error, du::InstallError::BadPackage);
      EXPECT_EQ(installed_version(install), "1");
    }
  }
}

TEST_F(UpdateInstall, PackagesThatReachOutsideAreRefused) {
  // "write through a link" is refused although `d` leads to the package's own top: no member may
  // be written by way of a link. An archive with no members counts as a bad package too.
  const std::pair<const char*, std::string> bad[] = {
      {"parent path", "    add(t, '../escape', b'x')\n"},
      {"absolute path", "    add(t, '/tmp/kelo-update-escape', b'x')\n"},
      {"link out", "    add(t, 'out', kind=tarfile.SYMTYPE, link='../../etc')\n"},
      {"write through a link", "    add(t, 'd', kind=tarfile.SYMTYPE, link='.')\n    add(t, 'd/x', b'x')\n"},
      {"device", "    add(t, 'dev', kind=tarfile.CHRTYPE)\n"},
      {"empty", "    pass\n"},
  };
  std::vector<std::pair<std::string, std::string>> scripts;
  for (const auto& [name, script] : bad) scripts.emplace_back("bad" + std::to_string(scripts.size()), script);
  const auto tars = make_tars(tmp.path(), scripts);
  for (std::size_t i = 0; i < tars.size(); ++i) {
    SCOPED_TRACE(bad[i].first);
    const auto got = du::install_package(install, tars[i]);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error, du::InstallError::BadPackage);
    // Since each refusal leaves version 1 in place, the rounds need no fresh install between them.
    EXPECT_EQ(installed_version(install), "1");
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/kelo-update-escape"));
  // Bytes that are no tar archive at all must give the same error as a well-formed archive with
  // forbidden members.
  const std::vector<std::uint8_t> junk(1000, 0x41);
  EXPECT_EQ(du::install_package(install, junk).error().error, du::InstallError::BadPackage);
  EXPECT_EQ(installed_version(install), "1");
}

}  // namespace update_install_test
