/*
 * Tells attachment ids, made of att:, 64 lower-case hex digits, a colon and a note id, from plain
 * note ids; whatever misses that form counts as a note id.
 */
#include "kelo_core/search.hpp"

#include "kelo/hex.hpp"

namespace kelo_core::search {
namespace {

constexpr std::string_view kAttPrefix = "att:";
constexpr std::size_t kHexLen = 64;

}  // namespace

std::optional<std::string_view> attachment_note_id(std::string_view id) {
  if (id.size() <= kAttPrefix.size() || !id.starts_with(kAttPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kAttPrefix.size());
  const std::size_t colon = rest.find(':');
  // A missing colon gives npos, which also differs from 64, so the hex test sees exactly 64
  // characters.
  if (colon != kHexLen || !kelo::hex::is_lower_hex(rest.substr(0, kHexLen))) return std::nullopt;
  if (rest.size() == kHexLen + 1) return std::nullopt;
  return rest.substr(kHexLen + 1);
}

SearchDocId parse_search_doc_id(std::string_view id) {
  if (const auto note = attachment_note_id(id)) {
    return AttachmentDocId{std::string(id.substr(kAttPrefix.size(), kHexLen)), std::string(*note)};
  }
  return NoteDoc{std::string(id)};
}

}  // namespace kelo_core::search
