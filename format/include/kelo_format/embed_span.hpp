// Attachment embeds in markdown: "![[att:" + 64 lower-case hex digits of the
// attachment id + an optional "|" and alias + "]]". Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelo_format::embed_span {

struct AttEmbedSpan {
  std::string_view id;     // the 64 hex characters
  std::string_view alias;  // empty without an alias (or with an empty one)
  std::size_t start = 0;   // offset of the "!"
  std::size_t end = 0;     // offset just after the closing "]]"
};

// Every embed in text order; spans never overlap. An alias may not hold a
// "]" of its own.
std::vector<AttEmbedSpan> extract_att_embed_spans(std::string_view markdown);

}  // namespace kelo_format::embed_span
