/*
 * Pins down how folder paths become keys and how keys are matched and moved. A key is composed,
 * lower-cased and closed by a slash, so that a prefix test respects segment borders and "ab/" is
 * not inside "a/". The top folder has the empty key, which is a prefix of any string and therefore
 * needs its own rows throughout.
 */
#include "folder_key.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace folder_key_test {

namespace {

namespace fk = kelo_core::folder_key;
using Strings = std::vector<std::string>;

TEST(CanonicalFolder, Table) {
  struct Case {
    std::string in, key;
  } cases[] = {
      {"A/B", "a/b/"},
      {"a//b///", "a/b/"},
      {"Projects//Work/", "projects/work/"},
      {"/projects/work", "projects/work/"},
      {"/", ""},
      {"", ""},
      {"///", ""},
      {"   ", "   /"},              // spaces form a segment
      {"./..", "./../"},             // dot segments are ordinary
      {"Straße", "straße/"},
      {"Cafe\xCC\x81", "caf\xC3\xA9/"},  // NFC before lower-casing
      {"ΟΔΟΣ", "οδος/"},            // full lower-casing, final sigma
  };
  for (const Case& c : cases) EXPECT_EQ(fk::canonical_folder(c.in), c.key) << c.in;
}

// Trimming happens before the key is built, so blanks alone mean the top folder here, while
// canonical_folder makes them a segment.
TEST(CanonicalInputFolder, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(fk::canonical_input_folder("   "), "");
  EXPECT_EQ(fk::canonical_input_folder("\xE2\x80\x83 Work/Notes \t\n"), "work/notes/");
  EXPECT_EQ(fk::canonical_input_folder(" a b "), "a b/");
}

TEST(CanonicalExcluded, KeepsOrderAndEmptyKeys) {
  EXPECT_EQ(fk::canonical_excluded({"B", "/", "a/"}), (Strings{"b/", "", "a/"}));
}

// An excluded top folder covers just itself, not the folders below it.
TEST(ExclusionsCover, Table) {
  const std::set<std::string> a{"a/"};
  const std::set<std::string> top{""};
  struct Case {
    const std::set<std::string>* set;
    std::string key;
    bool covered;
  } cases[] = {
      {&a, "a/", true}, {&a, "a/b/", true}, {&a, "ab/", false}, {&a, "", false},
      {&top, "", true}, {&top, "a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fk::exclusions_cover(*c.set, c.key), c.covered) << c.key;
}

// An empty entry matches nothing here, not even the empty folder, unlike in exclusions_cover.
TEST(FolderMatchesExcluded, CanonicalisesTheFolderOnly) {
  EXPECT_TRUE(fk::folder_matches_excluded("A/B", {"a/"}));
  EXPECT_FALSE(fk::folder_matches_excluded("A/B", {"", "b/"}));
  EXPECT_FALSE(fk::folder_matches_excluded("", {"", "a/"}));
  EXPECT_FALSE(fk::folder_matches_excluded("ab", {"a/"}));
}

// An empty "from" moves just the empty key; an empty "to" strips the prefix, so "a/b/" becomes
// "b/".
TEST(Reroot, Table) {
  struct Case {
    std::string key, from, to, out;
  } cases[] = {
      {"a/b/", "a/", "x/", "x/b/"},
      {"a/", "a/", "x/", "x/"},
      {"ab/", "a/", "x/", "ab/"},
      {"c/", "", "x/", "c/"},
      {"", "", "x/", "x/"},
      {"a/b/", "a/", "", "b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(fk::reroot(c.key, c.from, c.to), c.out) << c.key;
}

}  // namespace

}  // namespace folder_key_test
