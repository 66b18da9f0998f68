// The text changes an edit of an existing note makes, over tables of texts:
// the anchored replacement, the append with its blank line, the folder move
// and the YAML scalar a folder is written as.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelo_core/plugins/notes/edit.hpp"

namespace agent_edit_test {

namespace {

namespace edit = kelo_core::plugins::agent::edit;
using kelo_core::plugins::agent::EditRejection;
using R = EditRejection;

// The new text, or the rejection's name.
std::string outcome(const edit::EditResult& r) {
  // Folds both outcomes into one string so that a table needs a single expected column. The
  // leading "!" marks a rejection, so no row should expect a text that begins with it.
  return r ? *r : "!" + std::string(kelo_core::plugins::agent::to_string(r.error()));
}

// The meaning of arg depends on the test: the text to add for append, the target folder for
// move_note.
struct Row {
  std::string text;
  std::string arg;
  std::string want;  // "!name" for a rejection
};

}  // namespace

// An edit goes through only when its anchor names exactly one place, so that the model's change
// cannot land on the wrong passage.
TEST(AgentEdit, PlaceReplacesTheOneExactOccurrence) {
  struct PlaceRow {
    std::string text, anchor, replacement, want;
  };
  // In "aaa" the anchor "aa" starts at 0 and at 1, so it is ambiguous, although a search that
  // skips past each hit would find one. An empty anchor is rejected as such even for an empty
  // text, before any question of whether it occurs.
  const std::vector<PlaceRow> rows = {
      {"abc", "b", "XY", "aXYc"},
      {"abc", "b", "", "ac"},
      {"aab", "aa", "Z", "Zb"},
      // Overlapping occurrences count.
      {"aaa", "aa", "Z", "!anchorAmbiguous"},
      {"a b a b", "a b", "x", "!anchorAmbiguous"},
      {"", "", "x", "!anchorEmpty"},
      {"abc", "", "x", "!anchorEmpty"},
      {"", "a", "x", "!anchorNotFound"},
      {"abc", "abcd", "x", "!anchorNotFound"},
      // Byte-exact: no case folding, no line-ending tolerance.
      {"Abc", "abc", "x", "!anchorNotFound"},
      {"a\r\nb", "a\nb", "x", "!anchorNotFound"},
      {"caf\xc3\xa9 \xc3\xa9t\xc3\xa9", "\xc3\xa9t", "E", "caf\xc3\xa9 E\xc3\xa9"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(outcome(edit::place(r.text, r.anchor, r.replacement)), r.want) << r.text << " / " << r.anchor;
}

// Trailing newlines of both sides are trimmed before joining, while leading spaces of the addition
// stay. No blank line is put in when there is no body above. An addition that looks like
// frontmatter is refused where it would become the note's header, but accepted below a block that
// is already closed, where it is plain body text.
TEST(AgentEdit, AppendLeavesOneBlankLineAndTheFrontmatterAsItWas) {
  const std::vector<Row> rows = {
      {"Hello\n\n\n", "Done", "Hello\n\nDone\n"},
      {"", "Done", "Done\n"},
      {"Hello", "Done\n\n", "Hello\n\nDone\n"},
      {"Hello", "  Done", "Hello\n\n  Done\n"},
      {"---\nfolder: a\n---\nBody", "Done", "---\nfolder: a\n---\nBody\n\nDone\n"},
      {"---\nfolder: a\n---", "Done", "---\nfolder: a\n---\nDone\n"},
      {"Hello", " \t\n\n ", "!appendEmpty"},
      {"", "---\ntitle: x\n---\nHi", "!appendWouldWriteFrontmatter"},
      {"\n\n", "---\ntitle: x\n---\nHi", "!appendWouldWriteFrontmatter"},
      {"---\nfolder: a\n---\n", "---\ntitle: x\n---\nHi", "---\nfolder: a\n---\n---\ntitle: x\n---\nHi\n"},
      // A block opened and never closed gets its closing line from the addition.
      {"---\ntitle: x", "---\nHi", "!appendWouldWriteFrontmatter"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(edit::append(r.text, r.arg)), r.want) << r.text << " + " << r.arg;
}

// The target is normalised first, so "/New//Sub/" becomes New/Sub, and "/" means no folder, which
// removes the line. The comparison with the current folder ignores case and a trailing slash. A
// second folder line is left as it is.
TEST(AgentEdit, MoveRewritesOnlyTheFirstFolderLine) {
  const std::vector<Row> rows = {
      {"Hello", "Projects", "---\nfolder: Projects\n---\n\nHello"},
      {"---\ntitle: T\nfolder: Old\ntags: a\n---\nX", "/New//Sub/", "---\ntitle: T\nfolder: New/Sub\ntags: a\n---\nX"},
      {"---\ntitle: T\n---\nX", "New", "---\ntitle: T\nfolder: New\n---\nX"},
      {"---\ntitle: T\nfolder: Old\ntags: a\n---\nX", "/", "---\ntitle: T\ntags: a\n---\nX"},
      {"---\nfolder: Old\r\ntitle: T\n---\nX", "New", "---\nfolder: New\ntitle: T\n---\nX"},
      {"---\nfolder: A\nfolder: B\n---\nX", "C", "---\nfolder: C\nfolder: B\n---\nX"},
      {"---\ntitle: T\n---\nX", "a: b", "---\ntitle: T\nfolder: \"a: b\"\n---\nX"},
      {"Hello", "#tag", "---\nfolder: \"#tag\"\n---\n\nHello"},
      {"Hello", "2024", "---\nfolder: \"2024\"\n---\n\nHello"},
      {"Hello", "Notes", "---\nfolder: Notes\n---\n\nHello"},
      // An unclosed block is no frontmatter: a new one goes in front.
      {"---\ntitle: T\nX", "A", "---\nfolder: A\n---\n\n---\ntitle: T\nX"},
      {"Hello", "/", "!moveToSameFolder"},
      {"---\nfolder: Old\n---\nX", "Old/", "!moveToSameFolder"},
      {"---\nfolder: Old\n---\nX", "old", "!moveToSameFolder"},
      {"Hello", " Lead", "!unsafeFrontmatter"},
      {"Hello", "a\"b", "!unsafeFrontmatter"},
      {"Hello", "a\\b", "!unsafeFrontmatter"},
      {"Hello", "a\nb", "!unsafeFrontmatter"},
      {"Hello", "a\rb", "!unsafeFrontmatter"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(edit::move_note(r.text, r.arg)), r.want) << r.text << " -> " << r.arg;
}

// A colon matters only before a space, and "#" only after a space or tab, so "x:y" and "C# notes"
// stay plain. Quoting adds the quotes and no escapes, which is why a quote, backslash or line
// break is refused. Slashes are not normalised here: "Projects/" keeps its own.
TEST(AgentEdit, AFolderIsQuotedWhereYamlWouldReadItOtherwise) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Notes", "Notes"},         {"C# notes", "C# notes"},   {"x:y", "x:y"},
      {"notes #1", "\"notes #1\""}, {"x: y", "\"x: y\""},     {"", "\"\""},
      {"-x", "\"-x\""},           {"true", "\"true\""},       {"'q", "\"'q\""},
      {"%p", "\"%p\""},           {"a\t#b", "\"a\t#b\""},     {"Projects/", "Projects/"},
      {"a\"b", "!unsafeFrontmatter"}, {"a\\b", "!unsafeFrontmatter"}, {" a", "!unsafeFrontmatter"},
      {"a ", "!unsafeFrontmatter"},   {"a\nb", "!unsafeFrontmatter"}, {"a\rb", "!unsafeFrontmatter"},
  };
  for (const auto& [value, want] : rows) EXPECT_EQ(outcome(edit::yaml_folder_scalar(value)), want) << value;
}

// These plain words would be read back as a null, boolean, number or date, so a folder named 2024
// has to be quoted to remain text.
TEST(AgentEdit, RetypingValuesAreTheOnesYamlReadsAsNoString) {
  for (const char* v : {"~", "NULL", "+.INF", "-12", "3.14", "6e-2", "0b1010", "0o17", "0x1F", "1_000", ".5", "1e3",
                        "yes", "On", "2024", "2024-1-5", "1999-12-31T23:59", "2024-01-05 word"})
    EXPECT_TRUE(edit::yaml_would_retype(v)) << v;
  // Near misses stay plain: "1e" has no exponent digits, "0b12" has a digit that is not binary,
  // "2024-01" has no day, and "0X1F" fails on its uppercase X.
  for (const char* v : {"+", "0x", "0xZZ", "0X1F", "12-05-2024", "2024-001-05", "2024-01", "1.2.3", "e5", "v1",
                        "Archive", "1e", "0b12"})
    EXPECT_FALSE(edit::yaml_would_retype(v)) << v;
}

}  // namespace agent_edit_test
