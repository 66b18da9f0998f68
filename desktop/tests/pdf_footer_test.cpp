/*
 * Checks footer stamping by building small PDFs as text, stamping them and reading the result back
 * through qpdf. The helpers form a chain: one_page or make_pdf gives the source, stamp runs the
 * stamper and reopens its output as a Stamped, and footer_with spells out the content stream
 * expected in the last place. Streams are compared byte for byte, so a changed operator, colour or
 * rounding fails a test. Inputs that must be refused go straight to stamp_footer, since stamp
 * records an error as a test failure.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/plugins/pdf_export/footer.hpp"
#include "pdf_fixture.hpp"

namespace pdf_footer_test {

namespace {

namespace pe = desktop::pdf_export;

using pdf_fixture::make_pdf;

// /Length counts the body alone; the line break before endstream lies outside it, so the decoded
// stream compares equal to the body.
std::string stream(std::string_view body) {
  return "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + std::string(body) + "\nendstream";
}

// One page under a root holding the A4 media box; `page_extra` goes into
// the page dictionary.
std::string one_page(std::string page_extra = "", std::string root_box = "/MediaBox [0 0 595.28 841.89]") {
  return make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                   "<< /Type /Pages /Kids [3 0 R] /Count 1 " + root_box + " >>",
                   "<< /Type /Page /Parent 2 0 R /Contents 4 0 R " + page_extra + " >>", stream("0 0 m 10 10 l S")});
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The handles in pages refer to objects of pdf, so the two are kept together. The helpers expect a
// stamped page, whose /Contents is an array even where the source had one stream or none.
struct Stamped {
  QPDF pdf;
  std::vector<QPDFObjectHandle> pages;
  // The page's content streams, decoded, in order.
  std::vector<std::string> contents(std::size_t page) {
    std::vector<std::string> out;
    auto c = pages.at(page).getKey("/Contents");
    for (int i = 0; i < c.getArrayNItems(); ++i) {
      auto data = c.getArrayItem(i).getStreamData(qpdf_dl_all);
      out.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    return out;
  }
  // The footer is appended after the page's own streams, hence the last entry.
  std::string footer(std::size_t page) { return contents(page).back(); }
};

// Returns null after recording the failure, so callers check the pointer with ASSERT_TRUE before
// they look at a page.
std::unique_ptr<Stamped> stamp(const std::string& pdf, std::string_view title) {
  auto out = pe::stamp_footer(bytes_of(pdf), title);
  EXPECT_TRUE(out.has_value()) << (out ? "" : std::string(pe::to_string(out.error())));
  if (!out) return nullptr;
  auto s = std::make_unique<Stamped>();
  s->pdf.processMemoryFile("stamped", reinterpret_cast<const char*>(out->data()), out->size());
  s->pages = s->pdf.getAllPages();
  return s;
}

// The defaults describe page 1 of 1 on A4. The label is right-aligned: 1946 units at 9 pt are
// 17.514 pt, and 595.28 - 56.7 - 17.514 = 521.066, written 521.07. The leading Q closes the q put
// before the page's contents, so graphics state the page leaves behind does not move or colour the
// footer.
std::string footer_with(std::string_view title_line, std::string_view font = "Ftr0",
                        std::string_view label_at = "521.07 28", std::string_view label = "1 / 1") {
  std::string s = "Q\nq\n0.42 0.42 0.39 rg\n";
  // An empty title_line drops the whole text block, not just its string.
  if (!title_line.empty())
    s += "BT\n/" + std::string(font) + " 9 Tf\n56.7 28 Td\n" + std::string(title_line) + " Tj\nET\n";
  s += "BT\n/" + std::string(font) + " 9 Tf\n" + std::string(label_at) + " Td\n(" + std::string(label) +
       ") Tj\nET\nQ\n";
  return s;
}

}  // namespace

TEST(PdfFooter, AnA4PageGetsTitleAndLabelAtTheirPlaces) {
  auto s = stamp(one_page(), "Notes");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->footer(0), footer_with("(Notes)"));
  const auto contents = s->contents(0);
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0], "q\n");
  EXPECT_EQ(contents[1], "0 0 m 10 10 l S");
  auto font = s->pages[0].getKey("/Resources").getKey("/Font").getKey("/Ftr0");
  EXPECT_EQ(font.getKey("/Type").getName(), "/Font");
  EXPECT_EQ(font.getKey("/Subtype").getName(), "/Type1");
  EXPECT_EQ(font.getKey("/BaseFont").getName(), "/Helvetica");
  EXPECT_EQ(font.getKey("/Encoding").getName(), "/WinAnsiEncoding");
  // Helvetica is one of the standard 14 PDF fonts, so it is named without a descriptor or an
  // embedded font file.
  EXPECT_FALSE(font.hasKey("/FontDescriptor"));
  // In thousandths of the font size: two digits of 556, two spaces and a slash of 278 each.
  EXPECT_EQ(pe::helvetica_units("1 / 1"), 1946u);
}

TEST(PdfFooter, TitlesAreEncodedEscapedFittedOrReplaced) {
  const std::string kA4Label = "521.07 28";
  const std::string many_w(200, 'W');
  struct Case {
    const char* name;
    std::string title;
    std::string box;
    std::string title_line;  // empty: no title block
    std::string label_at;
  };
  // In the winansi case letters without a WinAnsi code lose their marks (Ş to S, ğ to g) and the
  // check mark becomes a question mark. In the cut case 51 W of 944 units and an ellipsis of 1000
  // take 442.296 pt; 52 would take 450.792, over the limit.
  const Case cases[] = {
      {"escaped", "a(b)\\", "[0 0 595.28 841.89]", "(a\\(b\\)\\\\)", kA4Label},
      {"blank", " \t\n ", "[0 0 595.28 841.89]", "(Untitled)", kA4Label},
      {"empty", "", "[0 0 595.28 841.89]", "(Untitled)", kA4Label},
      {"trimmed", "  Notes\n", "[0 0 595.28 841.89]", "(Notes)", kA4Label},
      {"winansi", "İstanbul Şğ €…— ™ é✓\t", "[0 0 595.28 841.89]",
       "(Istanbul Sg \x80\x85\x97 \x99 \xe9?)", kA4Label},
      {"swapped corners", "Notes", "[595.28 841.89 0 0]", "(Notes)", kA4Label},
      // 51 W and the ellipsis are the longest prefix within 446.366 pt.
      {"cut", many_w, "[0 0 595.28 841.89]", "(" + std::string(51, 'W') + "\x85)", kA4Label},
      {"too narrow for a title", "Notes", "[0 0 150 100]", "", "75.79 28"},
      {"offset box", "Notes", "[10 20 605.28 861.89]", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stamp(one_page("/MediaBox " + c.box), c.title);
    ASSERT_TRUE(s);
    // The box starts at (10, 20) and the positions move with it: 10 + 56.7 = 66.7, 20 + 28 = 48,
    // 605.28 - 56.7 - 17.514 = 531.066. This row's title_line and label_at are not used.
    if (std::string_view(c.name) == "offset box") {
      EXPECT_EQ(s->footer(0), "Q\nq\n0.42 0.42 0.39 rg\nBT\n/Ftr0 9 Tf\n66.7 48 Td\n(Notes) Tj\nET\n"
                              "BT\n/Ftr0 9 Tf\n531.07 48 Td\n(1 / 1) Tj\nET\nQ\n");
      continue;
    }
    EXPECT_EQ(s->footer(0), footer_with(c.title_line, "Ftr0", c.label_at));
  }
}

TEST(PdfFooter, EveryPageIsNumberedAndKeepsItsContentsInOrder) {
  const std::string pdf = make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] >>",
      "<< /Type /Page /Parent 2 0 R /Contents [5 0 R 6 0 R] >>",
      "<< /Type /Page /Parent 2 0 R /Resources << /Font << /Ftr0 7 0 R >> >> >>",
      stream("(first) Tj"),
      stream("(second) Tj"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
  });
  auto s = stamp(pdf, "Notes");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->pages.size(), 2u);
  EXPECT_EQ(s->contents(0), (std::vector<std::string>{"q\n", "(first) Tj", "(second) Tj", footer_with("(Notes)", "Ftr0", "537.79 28", "1 / 2")}));
  // /Ftr0 is taken on this page, so the stamp's font goes in as /Ftr1. Having no contents, the
  // page gets just the prelude and the footer.
  EXPECT_EQ(s->contents(1), (std::vector<std::string>{"q\n", footer_with("(Notes)", "Ftr1", "537.79 28", "2 / 2")}));
  // The page's own font stays; the prelude and the font are shared.
  auto fonts = s->pages[1].getKey("/Resources").getKey("/Font");
  EXPECT_EQ(fonts.getKey("/Ftr0").getKey("/BaseFont").getName(), "/Courier");
  // Equal object ids mean one shared indirect object, not two equal copies.
  EXPECT_EQ(s->pages[0].getKey("/Contents").getArrayItem(0).getObjGen(),
            s->pages[1].getKey("/Contents").getArrayItem(0).getObjGen());
  EXPECT_EQ(s->pages[0].getKey("/Resources").getKey("/Font").getKey("/Ftr0").getObjGen(),
            fonts.getKey("/Ftr1").getObjGen());
}

// The media box is looked for on the page and at most 63 ancestors up.
TEST(PdfFooter, TheMediaBoxIsInheritedWithinTheChainLimit) {
  // With levels 3, page 3 points to 4, 4 to 5 and 5 to the root pages object 2, which holds the
  // box; with 1 the page points straight to 2.
  auto chain = [](int levels) {
    // 1 catalog, 2 root pages (box), 3 the page, 4.. intermediate dicts.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595.28 841.89] >>"};
    const int first = 4;
    objs.push_back("<< /Type /Page /Parent " + std::to_string(levels > 1 ? first : 2) + " 0 R >>");
    for (int i = 0; i < levels - 1; ++i) {
      const int parent = i + 1 < levels - 1 ? first + i + 1 : 2;
      objs.push_back("<< /Parent " + std::to_string(parent) + " 0 R >>");
    }
    return make_pdf(objs);
  };
  // levels: how many steps up the box sits.
  EXPECT_TRUE(pe::stamp_footer(bytes_of(chain(1)), "x").has_value());
  EXPECT_TRUE(pe::stamp_footer(bytes_of(chain(63)), "x").has_value());
  auto far = pe::stamp_footer(bytes_of(chain(64)), "x");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error(), pe::FooterError::PageGeometry);

  // Objects 3 and 4 name each other as parent and neither has a box, so the walk must end by
  // itself and report an error.
  const std::string cycle = make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 4 0 R >>", "<< /Parent 3 0 R >>"});
  auto cyc = pe::stamp_footer(bytes_of(cycle), "x");
  ASSERT_FALSE(cyc.has_value());
  EXPECT_EQ(cyc.error(), pe::FooterError::PageGeometry);
}

TEST(PdfFooter, UnusableInputsAreTypedErrors) {
  struct Case {
    const char* name;
    std::string pdf;
    pe::FooterError error;
  };
  // one_page puts a valid box on the root by default, so the malformed rows also show that a bad
  // box on the page is an error and does not fall back to the inherited one.
  const Case cases[] = {
      {"not a pdf", "hello, world", pe::FooterError::Parse},
      {"no pages", make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
       pe::FooterError::NoPages},
      {"three numbers", one_page("/MediaBox [0 0 595]"), pe::FooterError::PageGeometry},
      {"a name in the box", one_page("/MediaBox [0 0 /A 842]"), pe::FooterError::PageGeometry},
      {"zero width", one_page("/MediaBox [100 0 100 842]"), pe::FooterError::PageGeometry},
      {"no box anywhere", one_page("", ""), pe::FooterError::PageGeometry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = pe::stamp_footer(bytes_of(c.pdf), "Notes");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(PdfFooter, PointsAreWrittenWithAtMostTwoDecimals) {
  // Trailing zeros are dropped after rounding, and so is a point with nothing behind it: 0.001
  // gives 0.
  const std::pair<double, const char*> cases[] = {
      {9, "9"}, {56.7, "56.7"}, {28, "28"}, {0, "0"}, {100, "100"}, {521.066, "521.07"}, {0.001, "0"}, {10.5, "10.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(pe::fmt_pt(value), text) << value;
  // A decimal comma in the process's locale reaches no content stream.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // The old locale name was copied to a string because a later setlocale call may overwrite the
  // text it returned. The first comma locale that can be set is used; where none is installed the
  // check is skipped.
  bool comma = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) comma = comma || std::setlocale(LC_NUMERIC, name);
  if (comma) {
    EXPECT_EQ(pe::fmt_pt(56.7), "56.7");
  }
  std::setlocale(LC_NUMERIC, before.c_str());
}

}  // namespace pdf_footer_test
