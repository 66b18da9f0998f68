/*
 * Scans Markdown text from left to right for embeds of the form ![[att:id]] or ![[att:id|alias]],
 * where the id is 64 lowercase hex digits. A candidate that fails is stepped over by one byte, so
 * a good one that starts inside it is still found. Spans come out in text order and do not
 * overlap, as the scan goes on from the end of the last.
 */
#include "kelo_format/embed_span.hpp"

namespace kelo_format::embed_span {

namespace {
constexpr std::string_view kOpen = "![[att:";
constexpr std::size_t kIdLen = 64;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

std::vector<AttEmbedSpan> extract_att_embed_spans(std::string_view md) {
  std::vector<AttEmbedSpan> spans;
  std::size_t p = 0;
  while (md.size() - p >= kOpen.size()) {
    const std::size_t hit = md.find(kOpen, p);
    if (hit == std::string_view::npos) break;
    p = hit;
    const std::size_t id_at = p + kOpen.size();
    // The id and at least one byte after it.
    bool ok = md.size() > id_at + kIdLen;
    for (std::size_t i = 0; ok && i < kIdLen; ++i) ok = lower_hex(md[id_at + i]);
    std::size_t end = 0;
    std::string_view alias;
    if (ok) {
      const std::size_t after = id_at + kIdLen;
      if (md[after] == ']') {
        ok = after + 1 < md.size() && md[after + 1] == ']';
        end = after + 2;
      } else if (md[after] == '|') {
        // The first ']' ends the alias and must be doubled, so an alias cannot contain one.
        const std::size_t close = md.find(']', after + 1);
        ok = close != std::string_view::npos && close + 1 < md.size() && md[close + 1] == ']';
        if (ok) {
          alias = md.substr(after + 1, close - after - 1);
          end = close + 2;
        }
      } else {
        ok = false;
      }
    }
    if (!ok) {
      ++p;
      continue;
    }
    spans.push_back({md.substr(id_at, kIdLen), alias, p, end});
    p = end;
  }
  return spans;
}

}  // namespace kelo_format::embed_span
