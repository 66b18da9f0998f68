/*
 * Checks the spans found for embeds of the form ![[att:id]] or ![[att:id|alias]] in a text,
 * including ones that are malformed, unclosed or back to back.
 */
#include "kelo_format/embed_span.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace embed_span_test {

namespace {

using kelo_format::embed_span::extract_att_embed_spans;

const std::string kId(64, 'a');
// Uses both ends of the digit range, 0 and f, which kId does not reach.
const std::string kId2 = std::string(32, '0') + std::string(32, 'f');

// Offsets count bytes and end is one past the closing brackets. With an alias of five letters that
// is 7 for the opening, 64 for the id, 6 for the bar and alias and 2 for the brackets, so 79.
struct Want {
  std::string id, alias;
  std::size_t start, end;
};

TEST(EmbedSpans, Table) {
  struct Case {
    std::string text;
    std::vector<Want> spans;
  } cases[] = {
      {"![[att:" + kId + "|alias]]", {{kId, "alias", 0, 79}}},
      {"x ![[att:" + kId + "]] y", {{kId, "", 2, 75}}},
      {"![[att:" + kId + "|]]", {{kId, "", 0, 74}}},
      {"![[att:" + kId.substr(1) + "]]", {}},                      // 63 digits
      {"![[att:" + std::string(64, 'A') + "]]", {}},               // upper case
      {"![[att:" + kId + "|a]b]]", {}},                            // lone "]" in alias
      {"![[att:" + kId + "|alias", {}},                            // never closed
      {"![[att:" + kId + "]", {}},
      {"![[att:" + kId, {}},                                       // no byte after the id
      {"![[att:" + kId + "x]]", {}},
      // A failed match resumes one byte on, so a real embed right after is found.
      {"![[att:![[att:" + kId + "]]", {{kId, "", 7, 80}}},
      {"![[att:" + kId + "]]![[att:" + kId2 + "|b]]", {{kId, "", 0, 73}, {kId2, "b", 73, 148}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto spans = extract_att_embed_spans(c.text);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same count.
    ASSERT_EQ(spans.size(), c.spans.size()) << c.text;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].id, c.spans[i].id);
      EXPECT_EQ(spans[i].alias, c.spans[i].alias);
      EXPECT_EQ(spans[i].start, c.spans[i].start);
      EXPECT_EQ(spans[i].end, c.spans[i].end);
    }
  }
}

}  // namespace

}  // namespace embed_span_test
