/*
 * Checks how a note's title is found in its Markdown text. scan_frontmatter splits off a leading
 * block between --- lines, fm_scalar reads one key from that block, and extract_title_slices picks
 * out the pieces that title_from_slices turns into a title. That two-step route must agree with
 * resolve_note_title on the whole text, which a shared JSON table checks case by case.
 */
#include "kelo_format/title_extract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>


namespace title_extract_test {

namespace {

namespace te = kelo_format::title_extract;
using Opt = std::optional<std::string>;

// The text excludes both delimiter lines but keeps its last newline, and body counts bytes from
// the start of the note. For the second row that is 4 + 9 + 4 = 17. An empty block gives an empty
// string, not nullopt; without a valid block the offset is 0, so the whole note is body.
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
  // The block's closing line takes its own newline with it, leaving two before "body". One is
  // dropped and the other stays.
  EXPECT_EQ(te::body_after_frontmatter("---\na: 1\n---\n\n\nbody"), "\nbody");
  EXPECT_EQ(te::body_after_frontmatter("\nbody"), "body");
  EXPECT_EQ(te::body_after_frontmatter("---\na: 1\n---"), "");
}

// The key includes its colon and must start the line, so "subtitle:" and an indented "title:" do
// not match. The first match wins. Quotes go only as a matching pair, blanks inside them are
// trimmed too, and an empty value or a block marker gives nullopt. An invalid byte becomes U+FFFD.
TEST(FmScalar, Table) {
  // One literal below is split after \xFF because a hex escape takes in as many hex digits as
  // follow, and the b of "byte" is one.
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

// The cases live in one table the page's tests read too, so the list and
// the back end cannot drift apart.
nlohmann::json note_text_rules() {
  // If the file cannot be opened, the parse below throws on the empty input, so a missing table
  // fails the test.
  std::ifstream in(std::string(KELO_SHARED_TEST_DATA_DIR) + "/note-text-rules.json");
  return nlohmann::json::parse(in);
}

TEST(ResolveNoteTitle, SharedTable) {
  const auto rules = note_text_rules();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(rules.at("titles").empty());
  for (const auto& c : rules.at("titles")) {
    const std::string md = c.at("note");
    // A null title in the table means no title is expected. It has to be tested first, since
    // get<std::string>() throws on null.
    const Opt want = c.at("title").is_null() ? Opt{} : Opt{c.at("title").get<std::string>()};
    EXPECT_EQ(te::resolve_note_title(md), want) << md;
    // The slices give the same answer as the whole text.
    EXPECT_EQ(te::title_from_slices(te::extract_title_slices(md)), want) << md;
  }
}

TEST(ExtractTitleSlices, PointIntoTheText) {
  const std::string md = "---\nfolder: a\n---\nintro\n# Head line\nrest";
  const te::TitleSlices s = te::extract_title_slices(md);
  ASSERT_TRUE(s.frontmatter && s.heading_line);
  EXPECT_EQ(*s.frontmatter, "folder: a\n");
  EXPECT_EQ(*s.heading_line, "# Head line");
  // Comparing addresses shows that the slice is a view into md and not a copy, so md must outlive
  // the slices.
  EXPECT_EQ(s.heading_line->data(), md.data() + md.find("# Head"));
  EXPECT_EQ(te::title_from_slices(s), Opt("Head line"));

  const te::TitleSlices fm_only = te::extract_title_slices("---\ntitle: T\n---\n# H\n");
  // With a title in the frontmatter the heading is not reported, although the note has one. In the
  // note above, the block held just a folder, so the heading was needed.
  EXPECT_FALSE(fm_only.heading_line.has_value());
  EXPECT_EQ(te::title_from_slices(fm_only), Opt("T"));
}

}  // namespace

}  // namespace title_extract_test
