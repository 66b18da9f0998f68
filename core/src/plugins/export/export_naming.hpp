// Names and links of notes and attachments that leave the vault as ordinary
// files: names valid on every common file system and unique per folder
// regardless of letter case and Unicode composition, and markdown/HTML that
// points at the exported files instead of vault-internal attachment ids.
//
// Pure text functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_format/embed_span.hpp"

namespace kelo_core::plugins::export_::export_naming {

// Attachment id (64 lower-case hex characters) to the name the exported
// markdown should reference.
using FinalNameMap = std::unordered_map<std::string, std::string>;

// File systems refuse a longer name component (counted in bytes).
inline constexpr std::size_t kMaxComponentBytes = 255;

// `name` cut to at most `max_bytes` on a character boundary, its extension
// (from the last dot not at the start) kept whenever it leaves room for the
// stem. Unchanged when it fits.
std::string shorten_component(std::string_view name, std::size_t max_bytes = kMaxComponentBytes);

// One safe path component: white space trimmed, forbidden characters turned
// into "_", shortened to kMaxComponentBytes, trailing dots and spaces
// removed, reserved device names prefixed with "_"; `fallback` when nothing
// is left. Never "." or "..".
std::string sanitize_export_component(std::string_view name, std::string_view fallback);

// NFC, then ASCII A-Z lower-cased; two names collide when their keys match.
std::string export_dedup_key(std::string_view name);

// "Report.md", 2 -> "Report (2).md"; "env" or ".env", 2 -> "env (2)".
std::string suffixed_filename(std::string_view name, std::uint32_t n);

// suffixed_filename of `name` shortened first (on a character boundary, as
// shorten_component does) so the result, suffix whole, fits `max_bytes`.
std::string suffixed_fitting(std::string_view name, std::uint32_t n, std::size_t max_bytes = kMaxComponentBytes);

// Every "attachment://<hex id>" whose id is mapped becomes the mapped name,
// percent-encoded; everything else is copied.
std::string rewrite_html_attachment_srcs(std::string_view html, const FinalNameMap& names);

// Every embed whose id is mapped becomes "![[<final name><options>]]"; the
// spans are extract_att_embed_spans of the same text. Output is appended to
// `out` so a caller holding decrypted text can keep it in a wiping buffer.
template <class Out>
void rewrite_embeds_to_final_names_into(std::string_view markdown,
                                        const std::vector<kelo_format::embed_span::AttEmbedSpan>& spans,
                                        const FinalNameMap& names, Out& out);
std::string rewrite_embeds_to_final_names(std::string_view markdown,
                                          const std::vector<kelo_format::embed_span::AttEmbedSpan>& spans,
                                          const FinalNameMap& names);

// The display options an embed alias carries, as written after the final
// name ("|300x200|align=left|alt=Logo"); empty for none.
std::string embed_options_from_alias(std::string_view alias);

template <class Out>
void rewrite_embeds_to_final_names_into(std::string_view markdown,
                                        const std::vector<kelo_format::embed_span::AttEmbedSpan>& spans,
                                        const FinalNameMap& names, Out& out) {
  std::size_t pos = 0;
  for (const auto& span : spans) {
    out.append(markdown.substr(pos, span.start - pos));
    pos = span.end;
    auto it = names.empty() ? names.end() : names.find(std::string(span.id));
    if (it == names.end()) {
      out.append(markdown.substr(span.start, span.end - span.start));
      continue;
    }
    out.append("![[");
    out.append(it->second);
    // The alias is note text: wipe the copy once it is in `out`.
    std::string options = embed_options_from_alias(span.alias);
    out.append(options);
    kelo::secure_wipe(options.data(), options.size());
    out.append("]]");
  }
  out.append(markdown.substr(pos));
}

}  // namespace kelo_core::plugins::export_::export_naming
