// Placeholder substitution in note templates ({{date}}, {{title}}, ...), used
// when a periodic note is created from its template note. One left-to-right
// pass; inserted values are never scanned again.
//
// (`template` is a C++ keyword, hence the namespace's trailing underscore.)
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace protocol::template_ {

// The value of each placeholder; any may be empty.
struct RenderContext {
  std::string title;
  std::string date;
  std::string time;
  std::string datetime;
  std::string weekday;
  std::string period_start;
  std::string period_end;
};

// The template with every well-formed placeholder replaced. A "{{" that does
// not open a known placeholder is kept as text. Cannot fail.
std::string render(std::string_view tmpl, const RenderContext& ctx);

}  // namespace protocol::template_
