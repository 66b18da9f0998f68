// Installing a self-update package: the exchange with the install directory,
// a process killed at each step, and packages that try to write elsewhere.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "desktop/update_install.hpp"
#include "testkit/temp_dir.hpp"

namespace update_install_test {

namespace {

namespace fs = std::filesystem;
namespace du = desktop::update;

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
    out << "import tarfile, io\n"
           "def add(t, n, data=b'', mode=0o644, kind=tarfile.REGTYPE, link=''):\n"
           "    i = tarfile.TarInfo(n); i.type = kind; i.mode = mode; i.size = len(data) if kind == tarfile.REGTYPE else 0; i.linkname = link\n"
           "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n";
    for (const auto& [name, script] : tars)
      out << "with tarfile.open('" << (dir / (name + ".tar")).string() << "', 'w') as t:\n" << script;
  }
  EXPECT_EQ(std::system(("python3 '" + py.string() + "'").c_str()), 0);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& [name, script] : tars) out.push_back(bytes_of(dir / (name + ".tar")));
  return out;
}

std::string version_tar_script(int v) {
  const std::string n = std::to_string(v);
  return "    add(t, 'bin', kind=tarfile.DIRTYPE, mode=0o755)\n"
         "    add(t, 'bin/kelo', b'#!/bin/sh\\necho " + n + "\\n', mode=0o755)\n"
         "    add(t, 'lib/data', b'data " + n + "')\n"
         "    add(t, 'VERSION', b'" + n + "')\n";
}

// The version the install directory holds, checked whole: "" when it is
// missing or a mix of two versions.
std::string installed_version(const fs::path& dir) {
  const auto v = slurp(dir / "VERSION");
  if (v.empty() || slurp(dir / "lib/data") != "data " + v) return "";
  return v;
}

class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() {
    auto made = make_tars(tmp.path(), {{"v1", version_tar_script(1)}, {"v2", version_tar_script(2)}});
    v1 = std::move(made[0]);
    v2 = std::move(made[1]);
    fs::create_directories(install);
    EXPECT_TRUE(du::install_package(install, v1));
  }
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
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "opt")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kelo"});
}

// Killed after each step, the install directory holds one whole version, and
// the next install recovers from what was left.
TEST_F(UpdateInstall, AKilledInstallLeavesOneWholeVersion) {
  for (const auto stop : {du::InstallStep::Cleaned, du::InstallStep::Unpacked, du::InstallStep::Exchanged}) {
    SCOPED_TRACE(static_cast<int>(stop));
    ASSERT_TRUE(du::install_package(install, v1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)du::install_package(install, v2, [stop](du::InstallStep s) {
        if (s == stop) _exit(0);
      });
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(installed_version(install), stop == du::InstallStep::Exchanged ? "2" : "1");
    ASSERT_TRUE(du::install_package(install, v2));
    EXPECT_EQ(installed_version(install), "2");
  }
}

TEST_F(UpdateInstall, PackagesThatReachOutsideAreRefused) {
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
    EXPECT_EQ(installed_version(install), "1");
  }
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/kelo-update-escape"));
  const std::vector<std::uint8_t> junk(1000, 0x41);
  EXPECT_EQ(du::install_package(install, junk).error().error, du::InstallError::BadPackage);
  EXPECT_EQ(installed_version(install), "1");
}

}  // namespace update_install_test
