// Export names, embed rewriting, frontmatter timestamps and the destination
// guard, as tables of cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelo_format/dest_guard.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/export/export_mtime.hpp"
#include "plugins/export/export_naming.hpp"
#include "kelo_format/embed_span.hpp"

namespace export_naming_test {

namespace {
namespace fs = std::filesystem;
using namespace kelo_core::plugins::export_;
using export_mtime::Instant;
namespace dest_guard = kelo_format::dest_guard;

// The characters /, \, :, ?, |, *, ", <, >, [ and ] and control characters become one underscore
// apiece, even where a control character takes two bytes (U+0085). Trailing spaces and dots go, so
// "Q: why? . " gives "Q_ why_"; when nothing remains, as for " . . ", the fallback is returned. A
// leading dot with a name behind it stays. Device names are matched without regard to case on the
// part before the first dot, so "lpt1.tar.gz" gains a leading underscore while COM0 and COM10 do
// not.
TEST(ExportNaming, SanitizeComponent) {
  struct Case {
    const char* in;
    const char* fallback;
    const char* want;
  } cases[] = {
      {" . . ", "attachment", "attachment"},
      {"Q: why? . ", "attachment", "Q_ why_"},
      {"a/b\\c|d*e\"f<g>h[i]j", "_", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x7f", "_", "tab_here_"},
      {"c1\xc2\x85x", "_", "c1_x"},
      {"nul", "_", "_nul"},
      {"Com7.txt", "_", "_Com7.txt"},
      {"lpt1.tar.gz", "_", "_lpt1.tar.gz"},
      {"COM0", "_", "COM0"},
      {"COM10", "_", "COM10"},
      {"console", "_", "console"},
      {".config", "_", ".config"},
      {"..", "_", "_"},
      {"Résumé 日本", "_", "Résumé 日本"},
      {"\xe3\x80\x80Ideo\xe3\x80\x80", "_", "Ideo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_naming::sanitize_export_component(c.in, c.fallback), c.want) << c.in;
  }
}

// Keys are compared with one another and never with a literal, so their exact form may change as
// long as the same names still collide.
TEST(ExportNaming, DedupKeyAndSuffix) {
  EXPECT_EQ(export_naming::export_dedup_key("Plan.MD"), export_naming::export_dedup_key("plan.md"));
  // Composed and decomposed e-acute.
  EXPECT_EQ(export_naming::export_dedup_key("Caf\xc3\xa9"), export_naming::export_dedup_key("Cafe\xcc\x81"));
  // Non-ASCII case is not folded.
  EXPECT_NE(export_naming::export_dedup_key("\xc3\x89"), export_naming::export_dedup_key("\xc3\xa9"));

  // The number goes in front of the last dot, so "a.tar.gz" becomes "a.tar (2).gz". A dot at the
  // very start opens no extension, and one at the very end stays last. The number 1 gets no
  // special treatment.
  struct Case {
    const char* name;
    std::uint32_t n;
    const char* want;
  } cases[] = {
      {"Report.md", 2, "Report (2).md"}, {"a.tar.gz", 2, "a.tar (2).gz"}, {"README", 3, "README (3)"},
      {".env", 3, ".env (3)"},           {"name.", 4, "name (4)."},        {"Plan.md", 1, "Plan (1).md"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_naming::suffixed_filename(c.name, c.n), c.want) << c.name;
}

// Round brackets matter here: with braces the string would hold the two characters 64 and 'a'. The
// letters a and b are hex digits, so both strings have the shape of an attachment id.
const std::string kId(64, 'a');
const std::string kOther(64, 'b');

// The final name is percent-encoded as a URL path: the space becomes %20 and # becomes %23, since
// a bare # would start a fragment, while the slash between folders is kept. Ids absent from the
// map leave the text as it was.
TEST(ExportNaming, RewriteHtml) {
  const export_naming::FinalNameMap names{{kId, "attachments/my file #1.png"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<img src=\"attachment://" + kId + "\">", "<img src=\"attachments/my%20file%20%231.png\">"},
      {"attachment://zz", "attachment://zz"},
      {"x attachment://" + kOther + " y", "x attachment://" + kOther + " y"},
      // The id is the longest hex run, so the "a" of a following URL joins it
      // and that URL is no longer one.
      {"attachment://" + kId + "attachment://" + kId, "attachment://" + kId + "attachment://" + kId},
  };
  for (const auto& c : cases) EXPECT_EQ(export_naming::rewrite_html_attachment_srcs(c.in, names), c.want);
  // With an empty map even a well-formed attachment URL passes through unchanged.
  EXPECT_EQ(export_naming::rewrite_html_attachment_srcs(cases[0].in, {}), cases[0].in);
}

// A width in first place turns into the bare size form, and a height right behind it joins it:
// "w=300|h=200" gives "300x200". A height alone, a width with a leading zero and a second width
// keep their key=value form. Segments in front of the first usable option are dropped, as is the
// plain "x" after "w=10".
TEST(ExportNaming, RewriteEmbeds) {
  const export_naming::FinalNameMap names{{kId, "logo.png"}};
  struct Case {
    std::string alias;  // without the leading "|"; "-" for no alias at all
    // Unlike alias, this text carries its own leading "|", so an empty string means the embed ends
    // right after the name.
    std::string want_options;
  } cases[] = {
      {"-", ""},
      {"w=300|h=200|align=left|alt=Logo", "|300x200|align=left|alt=Logo"},
      {"h=200|align=left", "|h=200|align=left"},
      {"align=left|h=200", "|align=left|h=200"},
      {"w=0300|h=9000", "|w=0300|h=9000"},
      {"w=300|w=400", "|300|w=400"},
      {"caption|=x|9a=b|ok_1-x=2", "|ok_1-x=2"},
      {"alt=a|b=c|w=3", "|alt=a|b=c|w=3"},
      {"al=x|alt=", "|al=x|alt="},
      {"w=10|x", "|10"},
  };
  for (const auto& c : cases) {
    const std::string embed = "![[att:" + kId + (c.alias == "-" ? "" : "|" + c.alias) + "]]";
    // The words on both sides show that just the embed is replaced and its surroundings survive.
    const std::string md = "before " + embed + " after";
    const auto spans = kelo_format::embed_span::extract_att_embed_spans(md);
    // A wrong number of spans ends the whole test here, because the rewrite below depends on them.
    ASSERT_EQ(spans.size(), 1u) << c.alias;
    EXPECT_EQ(export_naming::rewrite_embeds_to_final_names(md, spans, names),
              "before ![[logo.png" + c.want_options + "]] after")
        << c.alias;
  }
  // An alias spanning a line break gives no options; an unmapped id stays byte for byte.
  const std::string md = "![[att:" + kId + "|w=5\nx]] ![[att:" + kOther + "|w=5|odd]]";
  const auto spans = kelo_format::embed_span::extract_att_embed_spans(md);
  // The embed with the line break must still be found, or its id would stay in the exported text
  // instead of the final name.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(export_naming::rewrite_embeds_to_final_names(md, spans, names),
            "![[logo.png]] ![[att:" + kOther + "|w=5|odd]]");
}

// The last row lies just behind a leap day in a century year: 30 * 365 + 7 leap days gives 10957
// for 1 January 2000, and 31 + 29 more days give 11017. Treating 2000 as a common year would yield
// 11016.
TEST(ExportMtime, DaysFromCivil) {
  EXPECT_EQ(export_mtime::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(export_mtime::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(export_mtime::days_from_civil(2000, 3, 1), 11017);
}

// The offset is subtracted from the local time, so 01:00 at +01:00 is second 0 and 00:00 at -00:30
// is second 1800. Dates are checked against the real calendar, and instants before 1970 are
// refused. Digits after the ninth of a fraction are cut off, not rounded. The first unindented
// "updated:" line decides: if its value is bad, a later good one is not used.
TEST(ExportMtime, Rfc3339Field) {
  struct Case {
    std::string fm;
    // Seconds since 1970 followed by nanoseconds, so a fraction of .5 is 500000000.
    std::optional<Instant> want;
  } cases[] = {
      {"updated: 2024-02-29T10:00:00Z\n", Instant{1709200800, 0}},
      {"updated: 2023-02-29T10:00:00Z\n", std::nullopt},
      {"updated: 2024-04-31T10:00:00Z\n", std::nullopt},
      {"updated: 1969-12-31T23:59:59Z\n", std::nullopt},
      {"updated: 1970-01-01T01:00:00+01:00\n", Instant{0, 0}},
      {"updated: 1970-01-01T00:00:00-00:30\n", Instant{1800, 0}},
      {"updated: 2024-01-01 10:00:00Z\n", std::nullopt},
      {"updated: 2024-01-01T10:00:00\n", std::nullopt},
      {"updated: 2024-01-01T10:00:60Z\n", std::nullopt},
      {"updated: 2024-01-01t10:00:00z\n", Instant{1704103200, 0}},
      {"updated: 2024-01-01T10:00:00.5Z\n", Instant{1704103200, 500000000}},
      {"updated: 2024-01-01T10:00:00.123456789123Z\n", Instant{1704103200, 123456789}},
      {"updated: 2024-01-01T10:00:00.Z\n", std::nullopt},
      {"updated: \"2024-01-01T10:00:00Z\"  # edited\n", Instant{1704103200, 0}},
      {"updated: '2024-01-01T10:00:00Z'\n", Instant{1704103200, 0}},
      {"updated: \"2024-01-01T10:00:00Z\" later\n", std::nullopt},
      {"updated: \"2024-01-01T10:00:00Z\n", std::nullopt},
      {"updated: 2024-01-01T10:00:00Z # edited\n", Instant{1704103200, 0}},
      {"updated: >\n", std::nullopt},
      {"updated: bad\nupdated: 2024-01-01T10:00:00Z\n", std::nullopt},
      {"title: x\n updated: 2024-01-01T10:00:00Z\n", std::nullopt},
      {"updated: 2024-01-01T10:00:00+24:00\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(export_mtime::fm_rfc3339_field_in(c.fm, "updated:"), c.want) << c.fm;
}

// Reads the time through stat because its seconds count from 1970 and compare directly with an
// Instant, whereas the epoch of the standard library's file clock is not fixed by the language.
// The fraction of a second is left out.
std::int64_t mtime_secs(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

TEST(ExportMtime, ApplyFromFrontmatter) {
  testkit::TempDir tmp;
  const fs::path f = tmp.path() / "n.md";
  // The temporary stream closes at the end of this statement, so the write is finished before the
  // time is read.
  std::ofstream(f) << "x";
  const auto before = mtime_secs(f);
  // An "updated:" line counts only inside a block opened by "---" at the start of the text, so
  // this call must leave the time alone.
  export_mtime::apply_updated_mtime(f, "no frontmatter\nupdated: 2024-02-29T10:00:00Z\n");
  EXPECT_EQ(mtime_secs(f), before);
  export_mtime::apply_updated_mtime(f, "---\nupdated: 2024-02-29T10:00:00Z\n---\nbody");
  EXPECT_EQ(mtime_secs(f), 1709200800);
  // A missing file is not an error.
  export_mtime::apply_updated_mtime_from(tmp.path() / "gone.md", Instant{1, 0});
}

// The destination itself does not exist in these cases; its parent does the deciding. A parent
// that is missing, or a bare relative name, gives ParentUnusable.
TEST(DestGuard, Containment) {
  testkit::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path vault = data / "vaults" / "v1";
  fs::create_directories(vault);
  fs::create_directories(tmp.path() / "out");
  // The links have to be resolved before comparing. In "link-to-vault/../v1" the ".." leads from
  // the real vault to data/vaults and back into v1; striking it out as text would point at a v1
  // beside the link, which does not exist.
  fs::create_directory_symlink(vault, tmp.path() / "link-to-vault");
  fs::create_directory_symlink(tmp.path() / "out", tmp.path() / "link-to-out");
  using V = dest_guard::ContainmentVerdict;
  const std::vector<std::optional<fs::path>> roots{data, vault};
  struct Case {
    fs::path dest;
    // An empty optional makes the answer Unverifiable even for a destination outside, while a root
    // path that does not exist is no obstacle. An empty list refuses nothing.
    std::vector<std::optional<fs::path>> roots;
    V want;
  } cases[] = {
      {tmp.path() / "out" / "export", roots, V::Allowed},
      {tmp.path() / "link-to-out" / "export", roots, V::Allowed},
      {vault / "export", roots, V::Refused},
      {data / "export", roots, V::Refused},
      {tmp.path() / "link-to-vault" / "export", roots, V::Refused},
      {tmp.path() / "link-to-vault" / ".." / "v1" / "export", roots, V::Refused},
      {tmp.path() / "missing" / "export", roots, V::ParentUnusable},
      {"export", roots, V::ParentUnusable},
      {tmp.path() / "out" / "export", {}, V::Allowed},
      {tmp.path() / "out" / "export", {std::nullopt}, V::Unverifiable},
      {tmp.path() / "out" / "export", {tmp.path() / "no-such-root", vault}, V::Allowed},
  };
  for (const auto& c : cases) EXPECT_EQ(dest_guard::containment_refused(c.dest, c.roots), c.want) << c.dest;

  // A sibling whose name merely begins with the vault's is not inside it.
  fs::create_directories(data.parent_path() / "data-export");
  // The parent had to be created first, since a missing one would give ParentUnusable and hide the
  // comparison.
  EXPECT_EQ(dest_guard::containment_refused(data.parent_path() / "data-export" / "x", roots), V::Allowed);
}

}  // namespace

}  // namespace export_naming_test
