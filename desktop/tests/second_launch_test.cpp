// Which arguments of a second launch name files, resolved against the
// second launch's working directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/shell.hpp"
#include "testkit/temp_dir.hpp"

namespace second_launch_test {

namespace {

namespace fs = std::filesystem;

TEST(SecondLaunch, FilesAreExistingRegularFilesResolvedAgainstTheLaunchDirectory) {
  const testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  testkit::put_file(dir / "a.md", "a");
  testkit::put_file(dir / "sub" / "b.md", "b");
  fs::create_symlink(dir / "sub", dir / "link");

  const desktop::SecondLaunch launch{
      {"/usr/bin/kelo-desktop", "a.md", "", "-a.md", "--disable-screen-capture-protection", "sub", "missing.md",
       "./sub/../sub/b.md", (dir / "a.md").string(), "kelo://open", "link/b.md"},
      dir.string()};
  EXPECT_EQ(desktop::second_launch_files(launch),
            (std::vector<std::string>{(dir / "a.md").string(), (dir / "sub" / "b.md").string(),
                                      (dir / "a.md").string(), (dir / "link" / "b.md").string()}));

  // The program path is never a file to open; without a directory only
  // absolute paths can be resolved.
  EXPECT_TRUE(desktop::second_launch_files({{(dir / "a.md").string()}, dir.string()}).empty());
  EXPECT_EQ(desktop::second_launch_files({{"kelo-desktop", "a.md", (dir / "a.md").string()}, ""}),
            std::vector<std::string>{(dir / "a.md").string()});
}

}  // namespace

}  // namespace second_launch_test
