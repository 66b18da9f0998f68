// Placeholder substitution in note templates.
#include <gtest/gtest.h>

#include "protocol/text/template.hpp"

namespace template_test {

namespace {

using protocol::template_::render;
using protocol::template_::RenderContext;

TEST(NoteTemplate, EdgeTable) {
  // Filled by position. The title itself contains a placeholder, to show that inserted text is not
  // expanded again.
  const RenderContext ctx{"T {{date}}", "2026-12-16", "09:05", "2026-12-16 09:05",
                          "Wednesday", "2026-12-14", "2026-12-20"};
  struct Case {
    std::string tmpl;
    std::string out;
  };
  // Names must match exactly, without spaces or case changes; anything else stays as written. The
  // brace rows fit a scan that copies an unmatched "{{" and goes on after both braces:
  // "{{{{date}}" then finds "{{date}}", while "{{{date}}}" has only "{date}}}" left.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text } { }", "plain text } { }"},
      {"{{date}}{{time}}", "2026-12-1609:05"},
      {"# {{title}}\n{{weekday}} {{datetime}} {{period_start}}..{{period_end}}",
       "# T {{date}}\nWednesday 2026-12-16 09:05 2026-12-14..2026-12-20"},
      {"{{ date }}", "{{ date }}"},
      {"{{Date}}", "{{Date}}"},
      {"{{unknown}}", "{{unknown}}"},
      {"{{}}", "{{}}"},
      {"{{}}{{date}}", "{{}}2026-12-16"},
      {"{{date", "{{date"},
      {"}}", "}}"},
      {"{{{date}}}", "{{{date}}}"},
      {"{{{{date}}", "{{2026-12-16"},
      {"a {{date}} b}", "a 2026-12-16 b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, ctx), c.out) << c.tmpl;
  // Known names with empty values vanish rather than staying as placeholders.
  EXPECT_EQ(render("{{title}}|{{weekday}}", RenderContext{}), "|");
}

}  // namespace

}  // namespace template_test
