// Frontmatter field patching and new-note composition.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/notes/frontmatter_patch.hpp"
#include "kelo_core/plugins/notes/new_note_frontmatter.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "testkit/temp_dir.hpp"

namespace notes_frontmatter_test {

namespace {

namespace fp = kelo_core::plugins::notes::frontmatter_patch;
namespace nn = kelo_core::plugins::notes::new_note_frontmatter;
namespace dm = kelo_core::plugins::notes::daily_match;

// One row of the patch table. Both before and after are complete notes, so the comparison also
// covers the bytes that the patch must leave alone, such as the body and neighbouring keys.
struct SetCase {
  const char* name;
  const char* before;
  const char* key;
  const char* value;
  const char* after;
};

// The patch rewrites the first definition in place and drops later ones with their continuation
// lines. In "later definition removed", A becomes New, then "title: B" and the indented "more" go,
// while x and y keep their order. A missing key lands just above the closing fence, and text
// without a closed block gets a new block in front.
TEST(FrontmatterPatch, SetStringFieldTable) {
  // A blank line belongs to the old value when another indented line follows it. For k, the blank
  // between a and b is removed, but the one before z stays, since nothing indented comes after it.
  const SetCase cases[] = {
      {"plain replace", "---\ntitle: Old\n---\nbody", "title", "New", "---\ntitle: New\n---\nbody"},
      {"spacing and comment kept", "---\ntitle:   Old  # keep\n---\n", "title", "New", "---\ntitle:   New  # keep\n---\n"},
      {"no space after colon", "---\ntitle:Old\n---\n", "title", "New", "---\ntitle: New\n---\n"},
      {"empty value", "---\ntitle:\n---\n", "title", "New", "---\ntitle: New\n---\n"},
      {"space before colon", "---\ntitle : Old\n---\n", "title", "New", "---\ntitle : New\n---\n"},
      {"later definition removed", "---\ntitle: A\nx: 1\ntitle: B\n  more\ny: 2\n---\n", "title", "New",
       "---\ntitle: New\nx: 1\ny: 2\n---\n"},
      {"sequence items under empty key", "---\ntags:\n- a\n- b\nz: 1\n---\n", "tags", "t",
       "---\ntags: t\nz: 1\n---\n"},
      {"indented lines, inner blank removed, trailing blank kept", "---\nk: v\n  a\n\n  b\n\nz: 1\n---\n", "k", "w",
       "---\nk: w\n\nz: 1\n---\n"},
      {"missing key appended before the fence", "---\na: 1\n---\nbody", "title", "New",
       "---\na: 1\ntitle: New\n---\nbody"},
      {"empty block", "---\n---\nbody", "title", "New", "---\ntitle: New\n---\nbody"},
      {"no block", "Hello", "title", "New", "---\ntitle: New\n---\n\nHello"},
      {"unclosed block gets a new one", "---\nx: 1\n", "title", "New", "---\ntitle: New\n---\n\n---\nx: 1\n"},
      {"titles is another key", "---\ntitles: x\n---\n", "title", "T", "---\ntitles: x\ntitle: T\n---\n"},
      {"quoted value", "---\ntitle: Old\n---\n", "title", "yes", "---\ntitle: \"yes\"\n---\n"},
      {"comment after a quoted old value", "---\ntitle: \"a #b\"\n---\n", "title", "x", "---\ntitle: x #b\"\n---\n"},
  };
  for (const auto& c : cases) {
    const auto got = fp::set_string_field(c.before, c.key, c.value);
    // Dereferencing an empty result below would be undefined, so a refused key ends the test here,
    // with the row's name in the message.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.after) << c.name;
  }
  // Keys with a space, a dot, no characters or non-ASCII letters are refused by writer and reader
  // alike, so neither side can create a field the other cannot address.
  for (const char* key : {"my key", "a.b", "", "ключ"}) {
    EXPECT_FALSE(fp::set_string_field("---\n---\n", key, "v").has_value()) << key;
    // The note really holds lines for "my key" and "a.b", so for these two the empty result comes
    // from refusing the key and not from failing to find it.
    EXPECT_FALSE(fp::read_string_field("---\nmy key: v\na.b: v\n---\n", key).has_value()) << key;
  }
}

// The patch runs under the note-write lock: a block of 200k definitions of
// one key must not cost a copy of the rest of the block per definition.
TEST(FrontmatterPatch, ManyRepeatedKeysAreRemovedInLinearTime) {
  constexpr int kCopies = 200'000;
  std::string note = "---\n";
  // Even rounds add a definition with a continuation line and an unrelated key, odd rounds a bare
  // definition. The removed lines therefore come both back to back and split by lines that must
  // survive.
  for (int i = 0; i < kCopies; ++i) note += (i % 2 ? "title: t\n" : "title: t\n  more\nother: 1\n");
  note += "---\nbody";
  // The clock starts after the note is built, so the string appends above do not count towards the
  // limit. A steady clock is also unaffected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const auto got = fp::set_string_field(note, "title", "New");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.has_value());
  std::string want = "---\ntitle: New\n";
  // One "other" line comes from each even round, 100,000 in all. Halving gives the right count
  // because kCopies is even; an odd value would need rounding up.
  for (int i = 0; i < kCopies / 2; ++i) want += "other: 1\n";
  EXPECT_EQ(*got, want + "---\nbody");
  EXPECT_LT(took, std::chrono::seconds(3));  // about 0.2 s here; the quadratic patch took 10 s
}

TEST(FrontmatterPatch, ReadStringFieldTable) {
  struct Case {
    const char* line;
    // Empty and absent are different results: a quoted empty string reads as "", while a key with
    // nothing after its colon reads as nullopt.
    std::optional<std::string> value;
  };
  // A hash starts a comment after a blank that follows some value, so "a#b" and "#tag" are read
  // whole. Inside double quotes a backslash yields the next character itself, which makes \n the
  // letter n and not a line feed. The last row shows composition: e plus U+0301 comes back as the
  // single character U+00E9.
  const Case cases[] = {
      {"title: Plain", "Plain"},
      {"title: plain # comment", "plain"},
      {"title: a#b", "a#b"},
      {"title: #tag", "#tag"},
      {"title: \"q \\\" \\\\ \\n\"", "q \" \\ n"},
      {"title: \"\"", ""},
      {"title: \"open", std::nullopt},
      {"title: \"x\" trailing", std::nullopt},
      {"title: \"x\"# c", "x"},
      {"title: \"ends \\", std::nullopt},
      {"title: 'single'  # c", "single"},
      {"title: 'it''s'", std::nullopt},
      {"title: ''", ""},
      {"title: |", std::nullopt},
      {"title: >", std::nullopt},
      {"title:", std::nullopt},
      {"title:    ", std::nullopt},
      {"  title: indented", std::nullopt},
      {"title: Cafe\xCC\x81", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::string note = std::string("---\n") + c.line + "\n---\nbody";
    EXPECT_EQ(fp::read_string_field(note, "title"), c.value) << c.line;
  }
  // The first definition wins, the same one that set_string_field keeps, so reading before and
  // after a patch looks at the same line.
  EXPECT_EQ(fp::read_string_field("---\ntitle: A\ntitle: B\n---\n", "title"), "A");
  EXPECT_FALSE(fp::read_string_field("no block", "title").has_value());
}

// Every formatted value: how it is written, and that the writer and the
// reader agree on it.
TEST(FrontmatterPatch, FormatStringScalarTable) {
  // These are near misses of the quoted list: "0x" has no digits, "2024-05-01x" is no date, "a:b"
  // has no blank after the colon, and "x-" has its dash at the end.
  const std::vector<std::string> plain = {"Draft", "2024-05-01x", "0x", "12:30", "e", "+", "a:b", "a#b", "x-",
                                          "y", "n", "nan", "inf", "caf\xC3\xA9", "Hello world",
                                          // the stated rules quote neither a double quote nor a
                                          // backslash inside a value; YAML reads both plain
                                          "say \"hi\"", "back\\slash"};
  // Quotes are needed where a plain value would change type (yes, 2024, 1e5), lose outer blanks,
  // be cut at " #" or ": ", or begin with a character that YAML reserves.
  const std::vector<std::string> quoted = {
      "", "yes", "No", "null", "~", "2024", "1.5", "+1", "1e5", "0x1F", "2024-05-01", "2024-05-01T10:00",
      "True", "NULL", "Off", "a: b", "a #b", "-x", "x ", "x\t", "\"hi\" \\", "[a]", "{a}",
      "*ref", "&anchor", "!tag", "%p", "@at", "`tick", "'q", "|pipe", ">fold", "?q", ":c", "#c", " lead",
      "1_000", ".5", "0o17", "-.inf", ".nan", "2024-05-01 10:00"};
  for (const auto& v : plain) EXPECT_EQ(fp::format_string_scalar(v), v) << v;
  for (const auto& v : quoted) {
    const std::string s = fp::format_string_scalar(v);
    // The size check must come first: front() on an empty string is undefined, and a lone quote
    // character would pass as both front and back.
    ASSERT_GE(s.size(), 2u) << v;
    EXPECT_EQ(s.front(), '"') << v;
    EXPECT_EQ(s.back(), '"') << v;
  }
  EXPECT_EQ(fp::format_string_scalar(""), "\"\"");
  EXPECT_EQ(fp::format_string_scalar("\"hi\" \\"), "\"\\\"hi\\\" \\\\\"");
  // The line feed stays raw inside the quotes. Writing it as \n would not survive, because the
  // reader turns that escape into the letter n.
  EXPECT_EQ(fp::format_string_scalar("a\nb"), "\"a\nb\"");

  // Round trip through the line reader for every single-line value.
  for (const auto* list : {&plain, &quoted}) {
    for (const auto& v : *list) {
      const auto note = fp::set_string_field("---\n---\n", "k", v);
      ASSERT_TRUE(note.has_value());
      // Equality holds because the accented sample is already composed. A decomposed value would
      // come back in composed form and differ from its input.
      EXPECT_EQ(fp::read_string_field(*note, "k"), v) << v;
    }
  }
  // A value with a line feed is written but not read back from one line.
  const auto multi = fp::set_string_field("---\n---\n", "k", "a\nb");
  // The reader sees just the first line, an opening quote followed by a, and treats it like any
  // unclosed quoted value.
  EXPECT_FALSE(fp::read_string_field(*multi, "k").has_value());
}

// An outside YAML 1.1 reader takes every double-quoted value back as the
// same string (a line feed inside quotes is folded by YAML, so none here).
TEST(FrontmatterPatch, QuotedValuesReadBackAsStringsInYaml) {
  const std::vector<std::string> quoted = {
      "", "yes", "No", "null", "~", "2024", "1.5", "+1", "1e5", "0x1F", "2024-05-01", "2024-05-01T10:00",
      "True", "NULL", "Off", "on", "a: b", "a #b", "-x", "x ", "\"hi\" \\", "'it''s'", "[a]", "{a}",
      "*ref", "&anchor", "!tag", "%p", "@at", "'q", "|pipe", ">fold", "?q", ":c", "#c", " lead", "1_000",
      ".5", "0o17", "-.inf", ".nan", ".inf", "2024-05-01 10:00", "false", "0.0", "-1", "1e-3"};
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& v : quoted) {
    const std::string s = fp::format_string_scalar(v);
    ASSERT_EQ(s.front(), '"') << v;
    // On a JSON array, two strings in braces are appended as a two-element array, value first and
    // written form second. On a JSON object the same call would insert v as a key.
    pairs.push_back({v, s});
  }
  testkit::TempDir dir;
  const auto file = dir / "pairs.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the Python process opens it.
  std::ofstream(file) << pairs.dump();
  const std::string cmd = "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/yaml_scalar_check.py' '" +
                          file.string() + "'";
  // A missing python3 also gives a nonzero status, so this test fails on such a machine and does
  // not skip.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(NewNoteComposition, WorkedExampleAndEdges) {
  // Title matches the reserved key whatever its case, and deleted is dropped even when false. The
  // aliases key is carried over together with its indented items.
  const std::string content =
      "---\nTitle: Old\ntags: [plan]\ndeleted: false\naliases:\n  - wp\n---\n\n# Plan";
  EXPECT_EQ(*nn::compose_new_note("Weekly plan", "Work", content),
            "---\ntitle: Weekly plan\nfolder: Work\ntags: [plan]\naliases:\n  - wp\n---\n\n# Plan");

  struct Case {
    const char* name;
    const char* title;
    std::optional<const char*> folder;
    const char* content;
    const char* out;
  };
  // A blank folder counts as none, but " W " is written with its own spaces, hence two blanks
  // after the colon. Title and folder go in without quoting, unlike values from set_string_field.
  // Reserved keys take their indented lines with them, and matching covers the full name, so
  // "titles" and "archive" pass through.
  const Case cases[] = {
      {"no frontmatter", "T", std::nullopt, "\nbody", "---\ntitle: T\n---\n\n\nbody"},
      {"CRLF fence is no block", "T", std::nullopt, "---\r\na: 1\r\n---\r\nb", "---\ntitle: T\n---\n\n---\r\na: 1\r\n---\r\nb"},
      {"empty title", "", std::nullopt, "", "---\ntitle: \n---\n\n"},
      {"blank folder", "T", "  ", "", "---\ntitle: T\n---\n\n"},
      {"folder kept untrimmed", "T", " W ", "", "---\ntitle: T\nfolder:  W \n---\n\n"},
      {"reserved keys with their blocks", "T", std::nullopt,
       "---\nTRASHED: 1\n  x\nArchived: y\nTemplate: true\nConflict: c\nFolder: f\nkeep: 1\n---\n",
       "---\ntitle: T\nkeep: 1\n---\n\n"},
      {"near names carried", "T", std::nullopt, "---\ntitles: a\nfolders: b\narchive: c\n---\n",
       "---\ntitle: T\ntitles: a\nfolders: b\narchive: c\n---\n\n"},
      {"leading indented and empty lines dropped", "T", std::nullopt, "---\n  x\n\na: 1\n---\n",
       "---\ntitle: T\na: 1\n---\n\n"},
      {"blank after plain key dropped, inside block kept", "T", std::nullopt,
       "---\na: 1\n\nb:\n  - x\n\n  - y\n\n\n---\n", "---\ntitle: T\na: 1\nb:\n  - x\n\n  - y\n---\n\n"},
      {"CR removed from carried lines, body untouched", "T", std::nullopt, "---\na: 1\r\n---\nx\r\n",
       "---\ntitle: T\na: 1\n---\n\nx\r\n"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> folder;
    if (c.folder) folder = *c.folder;
    const auto got = nn::compose_new_note(c.title, folder, c.content);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.out) << c.name;
  }
  // Composing its own output again gives the same text.
  const std::string once = *nn::compose_new_note("T", "F", content);
  // This holds because the second pass drops the title and folder written by the first, and does
  // not add another blank line before the body.
  EXPECT_EQ(*nn::compose_new_note("T", "F", once), once);
}

// A title or folder holding a line break would start frontmatter lines of
// its own; composition refuses it instead of planting keys.
TEST(NewNoteComposition, LineBreaksInTitleOrFolderAreRefused) {
  const std::string evil = "x\ndeleted: 2026-01-01T00:00:00Z";
  // Besides LF and CR, the list covers U+0085, U+2028 and U+2029. The literals are split before b
  // because a hex escape takes in every hex digit that follows, and b is one.
  for (const std::string& t : {evil, std::string("a\rb"), std::string("a\xC2\x85" "b"), std::string("a\xE2\x80\xA8" "b"),
                              std::string("a\xE2\x80\xA9" "b")}) {
    const auto r = nn::compose_new_note(t, std::nullopt, "body");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), nn::ComposeNoteError::TitleHasLineBreak);
  }
  const auto f = nn::compose_new_note("T", std::string_view("w\ntemplate: true"), "body");
  ASSERT_FALSE(f.has_value());
  // The title is valid here, so the error must come from the folder. Comparing the text also pins
  // the name that to_string gives.
  EXPECT_EQ(nn::to_string(f.error()), "FolderHasLineBreak");
  // What the refusal prevents: the strict reader would see the planted key.
  EXPECT_TRUE(dm::fm_deleted_value_strict("title: " + evil + "\n").has_value());
}

}  // namespace

}  // namespace notes_frontmatter_test
