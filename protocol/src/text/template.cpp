#include "protocol/text/template.hpp"

namespace protocol::template_ {
namespace {

const std::string* field(std::string_view name, const RenderContext& c) {
  if (name == "title") return &c.title;
  if (name == "date") return &c.date;
  if (name == "time") return &c.time;
  if (name == "datetime") return &c.datetime;
  if (name == "weekday") return &c.weekday;
  if (name == "period_start") return &c.period_start;
  if (name == "period_end") return &c.period_end;
  return nullptr;
}

}  // namespace

std::string render(std::string_view tmpl, const RenderContext& ctx) {
  std::string out;
  out.reserve(tmpl.size());
  std::string_view rest = tmpl;
  for (;;) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + 2);
    const auto close = rest.find("}}");
    if (close != std::string_view::npos && close > 0) {
      if (const std::string* value = field(rest.substr(0, close), ctx)) {
        out.append(*value);
        rest.remove_prefix(close + 2);
        continue;
      }
    }
    // Not a placeholder: keep the braces and rescan right after them, so a
    // later "{{" inside the failed name can still open one.
    out.append("{{");
  }
}

}  // namespace protocol::template_
