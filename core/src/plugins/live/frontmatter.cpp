/*
 * Reads, compares and rewrites the "updated" value in a note's frontmatter. Callers observe the
 * value in several texts, pick the greatest and write it back, while the body stays byte for byte
 * as it was.
 */
#include "kelo_core/live.hpp"

#include "kelo/utf8.hpp"
#include "plugins/live/body_guard.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_format/title_extract.hpp"

namespace kelo_core::plugins::live::frontmatter {
namespace {

// "updated", optional white space, then ":", after leading white space.
bool is_updated_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto d = kelo::utf8::decode_one(line.substr(i));
    if (!kelo::utf8::is_white_space(d.cp)) break;
    i += d.len;
  }
  constexpr std::string_view kKey = "updated";
  // A longer key such as "updatedAt" passes this test but fails the colon check below.
  if (line.substr(i, kKey.size()) != kKey) return false;
  i += kKey.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace

std::optional<std::string> max_updated(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // The comparison is by bytes, not by time, so "9" beats "10"; on a tie `a` wins.
  if (a && b) return std::string_view(*b) > std::string_view(*a) ? b : a;
  return a ? a : b;
}

kelo::SecretString set_updated(std::string_view text, std::string_view value) {
  const std::uint64_t b = body_guard::body_start_byte(text);
  // A text without frontmatter comes back unchanged; no block is created for the value.
  if (b == 0) return kelo::SecretString(text);
  // For "---\na: 1\n---\n" the block is 13 bytes and the fence starts at 9, after the newline at
  // 8.
  const std::string_view block = text.substr(0, b);
  // The closing fence is the block's last line ("---\n", or "---" at the end).
  const std::size_t fence = block.back() == '\n' ? block.rfind('\n', block.size() - 2) + 1 : block.size() - 3;
  const std::string_view lines = block.substr(0, fence);
  kelo::SecretString out;
  bool replaced = false;
  for (std::size_t pos = 0; pos < lines.size();) {
    const std::size_t nl = lines.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? lines.size() : nl + 1;
    const std::string_view line = lines.substr(pos, next - pos);
    // Only the first match is replaced, as a whole line, so its indentation goes too; later
    // matches are copied.
    if (!replaced && is_updated_line(line)) {
      out.append("updated: ");
      out.append(value);
      out.append("\n");
      replaced = true;
    } else {
      out.append(line);
    }
    pos = next;
  }
  // Without such a line, the value goes in just before the closing fence.
  if (!replaced) {
    out.append("updated: ");
    out.append(value);
    out.append("\n");
  }
  out.append(text.substr(fence));
  return out;
}

std::optional<std::string> observed_updated(std::string_view text) {
  const auto slices = kelo_format::title_extract::extract_title_slices(text);
  // Having no frontmatter and having no value the strict reader accepts are both reported as none.
  if (!slices.frontmatter) return std::nullopt;
  return notes::daily_match::fm_timestamp_value_strict(*slices.frontmatter, "updated");
}

}  // namespace kelo_core::plugins::live::frontmatter
