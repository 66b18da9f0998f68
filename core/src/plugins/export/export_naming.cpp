/*
 * Turns titles and attachment file names into names that file systems accept, and rewrites note
 * text so its embeds point at them. sanitize_export_component cleans one path component,
 * export_dedup_key gives the form in which names are compared, and the suffixed functions build a
 * further candidate when two keys match; picking a free one is the caller's work. The rewriting
 * functions need a FinalNameMap filled beforehand, as an id missing from it is copied unchanged.
 */
#include "plugins/export/export_naming.hpp"

#include <array>
#include <cctype>
#include <optional>

#include "kelo/utf8.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/text/nfc.hpp"

namespace kelo_core::plugins::export_::export_naming {
namespace {

bool is_forbidden(char32_t c) {
  // Besides path separators and control characters this covers [, ] and |, which would end or
  // split the name inside the ![[name|options]] embeds written later.
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>':
    case U'?': case U'[': case U'\\': case U']': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_reserved_stem(std::string_view stem) {
  std::string up;
  for (char c : stem) up.push_back(ascii_upper(c));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // Only COM1 to COM9 and LPT1 to LPT9 count: COM0 and COM10 pass.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1..8192 in decimal, no leading zero.
std::optional<unsigned> dimension(std::string_view v) {
  if (v.empty() || v.size() > 4 || v[0] == '0') return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 8192) return std::nullopt;
  return n;
}

bool is_token_key(std::string_view key) {
  if (key.empty() || !is_ascii_letter(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The longest prefix of `s` of at most `max` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte cut off. While it is a UTF-8 continuation byte the cut lies inside a
  // character and moves back: aé (3 bytes) cut to 2 gives just a.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string shorten_component(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const auto dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot);
  // An extension as long as half the room is no extension worth keeping.
  if (ext.size() * 2 > max_bytes) ext = {};
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  // With 300 letters plus .md and room for 255, the stem gets 252 bytes and .md follows whole.
  std::string out(utf8_prefix(stem, max_bytes - ext.size()));
  out.append(ext);
  return out;
}

std::string sanitize_export_component(std::string_view name, std::string_view fallback) {
  const std::string_view trimmed = kelo_format::title_extract::trim_unicode_ws(name);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto d = kelo::utf8::decode_one(trimmed.substr(i));
    if (d.valid && is_forbidden(d.cp)) {
      out.push_back('_');
    } else {
      out.append(trimmed.substr(i, d.len));
    }
    i += d.len;
  }
  // Shortening comes before the trim of dots and spaces, since the cut can leave one of them at
  // the end.
  out = shorten_component(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return std::string(fallback);
  // The name up to the first dot decides, so con.tar.gz becomes _con.tar.gz. The prefix adds a
  // byte, hence the second shortening.
  const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (is_reserved_stem(stem)) return shorten_component("_" + out);
  return out;
}

// Cafe.MD and cafe.md share one key, and NFC makes a letter plus combining accent equal to its
// precomposed form.
std::string export_dedup_key(std::string_view name) {
  std::string key = protocol::nfc(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string suffixed_filename(std::string_view name, std::uint32_t n) {
  const std::string num = " (" + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    return std::string(name.substr(0, dot)) + num + std::string(name.substr(dot));
  }
  return std::string(name) + num;
}

std::string suffixed_fitting(std::string_view name, std::uint32_t n, std::size_t max_bytes) {
  // " (" + digits + ")" comes off the stem, so the suffix itself is never cut.
  const std::size_t suffix = 3 + std::to_string(n).size();
  return suffixed_filename(shorten_component(name, max_bytes > suffix ? max_bytes - suffix : 0), n);
}

std::string rewrite_html_attachment_srcs(std::string_view html, const FinalNameMap& names) {
  static constexpr std::string_view kScheme = "attachment://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (true) {
    const auto at = html.find(kScheme, pos);
    if (at == std::string_view::npos) break;
    out.append(html.substr(pos, at - pos));
    std::size_t end = at + kScheme.size();
    while (end < html.size() && std::isxdigit(static_cast<unsigned char>(html[end]))) ++end;
    const std::string id(html.substr(at + kScheme.size(), end - at - kScheme.size()));
    auto it = names.empty() ? names.end() : names.find(id);
    if (it == names.end()) {
      out.append(kScheme);
      out.append(id);
    } else {
      // Letters, digits and - . / _ ~ stay; other bytes are encoded one by one, so a space turns
      // into %20 and é into %C3%A9.
      for (unsigned char c : it->second) {
        if (is_ascii_letter(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' ||
            c == '.' || c == '/' || c == '_' || c == '~') {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back('%');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
      }
    }
    pos = end;
  }
  out.append(html.substr(pos));
  return out;
}

// Splits the alias at | and sorts the segments into width, height, other key=value tokens and alt
// text: w=300|h=200|align=left|alt=Logo gives |300x200|align=left|alt=Logo. Segments without a key
// are dropped, and a second or out-of-range w or h stays as an ordinary token.
std::string embed_options_from_alias(std::string_view alias) {
  if (alias.empty() || alias.find_first_of("\r\n") != std::string_view::npos) return {};
  std::optional<std::string_view> width, height;
  std::size_t height_slot = 0;  // token position a lone height goes back to
  std::vector<std::string_view> tokens;
  std::string_view alt;
  std::size_t pos = 0;
  while (pos <= alias.size()) {
    const auto bar = alias.find('|', pos);
    const std::string_view seg =
        alias.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    if (seg.size() >= 4 && seg.starts_with("alt=")) {
      // alt takes the rest of the alias, bars included, so nothing after it is read as an option.
      alt = alias.substr(pos);
      break;
    }
    const auto eq = seg.find('=');
    if (eq != std::string_view::npos && eq != 0) {
      const std::string_view key = seg.substr(0, eq);
      const std::string_view value = seg.substr(eq + 1);
      if (key == "w" && !width && dimension(value)) {
        width = value;
      } else if (key == "h" && !height && dimension(value)) {
        height = seg;  // the whole segment, in case it goes back among the tokens
        height_slot = tokens.size();
      } else if (is_token_key(key)) {
        tokens.push_back(seg);
      }
    }
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  std::string out;
  if (width) {
    out.append("|").append(*width);
    if (height) out.append("x").append(height->substr(2));
  } else if (height) {
    // Without a width the height goes back as a token where it stood: align=left|h=200|x=1 keeps
    // its order.
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(height_slot), *height);
  }
  for (auto t : tokens) out.append("|").append(t);
  if (!alt.empty()) out.append("|").append(alt);
  return out;
}

// For text that need not be wiped; the export walk calls the template with a SecretString instead.
std::string rewrite_embeds_to_final_names(std::string_view markdown,
                                          const std::vector<kelo_format::embed_span::AttEmbedSpan>& spans,
                                          const FinalNameMap& names) {
  std::string out;
  out.reserve(markdown.size());
  rewrite_embeds_to_final_names_into(markdown, spans, names, out);
  return out;
}

}  // namespace kelo_core::plugins::export_::export_naming
