#include "kelo_format/title_extract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace title_extract_test {

namespace {

namespace te = kelo_format::title_extract;
using Opt = std::optional<std::string>;

TEST(ScanFrontmatter, Table) {
  struct Case {
    std::string md;
    Opt fm;
    std::size_t body;
  } cases[] = {
      {"---\n---\n# Hi\n", "", 8},
      {"---\ntitle: A\n---\nbody", "title: A\n", 17},
      {"---\ntitle: A\n---", "title: A\n", 16},      // closing line without LF
      {"---\ntitle: A\n", std::nullopt, 0},          // never closed
      {"---\ntitle: A\n--- \nx", std::nullopt, 0},   // trailing space: not a delimiter
      {"---\r\ntitle: A\r\n---\r\n", std::nullopt, 0},
      {"---\ntitle: A\n---\r\nx", std::nullopt, 0},
      {"--- \n---\n", std::nullopt, 0},
      {"---", std::nullopt, 0},
      {"---\n", std::nullopt, 0},
      {"# no fm", std::nullopt, 0},
      {"---\na\n----\n---\nb", "a\n----\n", 15},
  };
  for (const Case& c : cases) {
    const te::Frontmatter fm = te::scan_frontmatter(c.md);
    EXPECT_EQ(fm.text ? Opt(std::string(*fm.text)) : std::nullopt, c.fm) << c.md;
    EXPECT_EQ(fm.body_offset, c.body) << c.md;
  }
}

TEST(BodyAfterFrontmatter, DropsOneLeadingNewline) {
  EXPECT_EQ(te::body_after_frontmatter("---\na: 1\n---\n\n\nbody"), "\nbody");
  EXPECT_EQ(te::body_after_frontmatter("\nbody"), "body");
  EXPECT_EQ(te::body_after_frontmatter("---\na: 1\n---"), "");
}

TEST(FmScalar, Table) {
  struct Case {
    std::string fm, key;
    Opt value;
  } cases[] = {
      {"title: Hello\n", "title:", "Hello"},
      {"title:   \n", "title:", std::nullopt},
      {"title: \"  spaced  \"\n", "title:", "spaced"},
      {"title: 'single'\n", "title:", "single"},
      {"title: 'mixed\"\n", "title:", "'mixed\""},
      {"title: '\n", "title:", "'"},
      {"title: \"\"\n", "title:", std::nullopt},
      {"title: >\n  folded\n", "title:", std::nullopt},
      {"title: |\n", "title:", std::nullopt},
      {"  title: Indented\n", "title:", std::nullopt},
      {"subtitle: X\ntitle: Y\n", "title:", "Y"},
      {"title: First\ntitle: Second\n", "title:", "First"},
      {"title:\n", "title:", std::nullopt},
      {"title: a \"quoted\" word\n", "title:", "a \"quoted\" word"},
      {"title:\xC2\xA0Non-breaking\xE3\x80\x80\n", "title:", "Non-breaking"},  // Unicode white space
      {"title: bad\xFF" "byte\n", "title:", "bad\xEF\xBF\xBD" "byte"},
      {"folder: Projects/Work\n", "folder:", "Projects/Work"},
      {"title: No LF at end", "title:", "No LF at end"},
  };
  for (const Case& c : cases) EXPECT_EQ(te::fm_scalar(c.fm, c.key), c.value) << c.fm;
  EXPECT_EQ(te::fm_folder("folder: 'a/b'\n"), Opt("a/b"));
}

TEST(ResolveNoteTitle, Table) {
  struct Case {
    std::string md;
    Opt title;
  } cases[] = {
      {"---\n---\n# Hi\n", "Hi"},
      {"---\ntitle: x\n# Body\n", "Body"},  // unclosed: the title line is body text
      {"---\ntitle:    \n---\n# Heading\n", "Heading"},
      {"---\ntitle: \"  Quoted Title  \"\n---\n# H\n", "Quoted Title"},
      {"---\ntitle: FM\n---\n# Heading\n", "FM"},
      {"# \n# Later\n", std::nullopt},  // an empty first heading ends the search
      {"plain\n# Second\n", "Second"},
      {"# Only", "Only"},
      {"plain line", std::nullopt},
      {"## Two\n#Word\n# One\n", "One"},
      {"\n#\n# A  \n", "A"},
      {"text\nmore", std::nullopt},
      {"", std::nullopt},
      {"#  \xE2\x80\x83Spaced\t\n", "Spaced"},
  };
  for (const Case& c : cases) EXPECT_EQ(te::resolve_note_title(c.md), c.title) << c.md;
}

TEST(ExtractTitleSlices, PointIntoTheText) {
  const std::string md = "---\nfolder: a\n---\nintro\n# Head line\nrest";
  const te::TitleSlices s = te::extract_title_slices(md);
  ASSERT_TRUE(s.frontmatter && s.heading_line);
  EXPECT_EQ(*s.frontmatter, "folder: a\n");
  EXPECT_EQ(*s.heading_line, "# Head line");
  EXPECT_EQ(s.heading_line->data(), md.data() + md.find("# Head"));
  EXPECT_EQ(te::title_from_slices(s), Opt("Head line"));

  const te::TitleSlices fm_only = te::extract_title_slices("---\ntitle: T\n---\n# H\n");
  EXPECT_FALSE(fm_only.heading_line.has_value());
  EXPECT_EQ(te::title_from_slices(fm_only), Opt("T"));
}

}  // namespace

}  // namespace title_extract_test
