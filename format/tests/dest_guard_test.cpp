/*
 * Builds one small directory tree in a temporary directory and asks containment_refused, row by
 * row, whether a report may be written to a destination given a list of protected roots. The rows
 * share that tree, so the directories and links must exist before the table runs. The verdict
 * follows where the parent directory really leads, not how the path is spelled.
 */
#include "kelo_format/dest_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace dest_guard_test {

namespace {

namespace fs = std::filesystem;
using kelo_format::dest_guard::containment_refused;
using kelo_format::dest_guard::ContainmentVerdict;
using kelo_format::dest_guard::ProtectedRoot;

TEST(DestGuard, Verdicts) {
  testkit::TempDir tmp;
  const fs::path app = tmp / "app";
  fs::create_directories(app / "vaults/v1");
  // Shares the leading letters "app" with the protected root, so comparing paths as plain strings
  // would wrongly refuse it.
  fs::create_directories(tmp / "application");
  fs::create_directories(tmp / "out");
  std::ofstream(tmp / "plain-file") << "x";
  // Spelled outside the root but resolving inside it; the link below is the reverse.
  fs::create_directory_symlink(app / "vaults", tmp / "link-to-vaults");
  fs::create_directory_symlink(tmp / "out", app / "link-out");

  // The second root does not exist, yet rows using this list still expect Allowed, unlike a root
  // given as nullopt, which makes the answer Unverifiable.
  const std::vector<ProtectedRoot> roots{app, tmp / "not-created"};
  struct Row {
    const char* name;
    fs::path destination;
    std::vector<ProtectedRoot> roots;
    ContainmentVerdict expected;
  } rows[] = {
      {"bare file name", "report.txt", roots, ContainmentVerdict::ParentUnusable},
      {"missing parent", tmp / "nope/report.txt", roots, ContainmentVerdict::ParentUnusable},
      {"parent is a file", tmp / "plain-file/report.txt", roots, ContainmentVerdict::ParentUnusable},
      {"the root itself", app / "report.txt", roots, ContainmentVerdict::Refused},
      {"inside a vault", app / "vaults/v1/report.txt", roots, ContainmentVerdict::Refused},
      {"through a link", tmp / "link-to-vaults/v1/report.txt", roots, ContainmentVerdict::Refused},
      {"dot-dot back inside", tmp / "out/../app/report.txt", roots, ContainmentVerdict::Refused},
      {"sibling with the same prefix", tmp / "application/report.txt", roots, ContainmentVerdict::Allowed},
      {"link inside the root leading out", app / "link-out/report.txt", roots, ContainmentVerdict::Allowed},
      {"outside", tmp / "out/report.txt", roots, ContainmentVerdict::Allowed},
      {"no roots", tmp / "out/report.txt", {}, ContainmentVerdict::Allowed},
      {"unresolved root", tmp / "out/report.txt", {app, std::nullopt}, ContainmentVerdict::Unverifiable},
  };
  for (const auto& r : rows) EXPECT_EQ(containment_refused(r.destination, r.roots), r.expected) << r.name;
}

}  // namespace

}  // namespace dest_guard_test
