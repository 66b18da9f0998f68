/*
 * Mints, parses and normalises note ids, which are version 7 UUIDs in their 36-character text
 * form. new_v7 feeds the system clock and random source to new_v7_at. parse checks length,
 * characters, hyphens, the UUID itself and its version in that order, so the error names the first
 * rule broken. canonical_note_id_text trims and lowercases without checking, so its result may
 * still fail parse.
 */
#include "kelo_format/note_id.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kelo_format/title_extract.hpp"

namespace kelo_format {

std::string_view to_string(NoteIdParseError e) noexcept {
  return KELO_ENUM_NAMES(NoteIdParseError, KELO_NOTE_ID_PARSE_ERROR_KINDS).name(e, "ParseFailed");
}

kelo::Result<NoteId, kelo_core::rng::OsRngError> NoteId::new_v7_at(std::uint64_t unix_ms,
                                                                   kelo_core::rng::RandomSource& rng) {
  auto uuid = kelo::Uuid::new_v7(unix_ms, rng);
  if (!uuid) return kelo::err(uuid.error());
  return NoteId(*uuid);
}

NoteId NoteId::new_v7() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  kelo_core::rng::OsRng rng;
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // timestamp.
  auto id = new_v7_at(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), rng);
  if (!id) {
    // Without a working system random source no note key can be made either.
    std::fputs("kelo: os csprng unavailable while minting a note id\n", stderr);
    std::abort();
  }
  return *id;
}

kelo::Result<NoteId, NoteIdParseError> NoteId::parse(std::string_view text) {
  if (text.size() != 36) return kelo::err(NoteIdParseError::WrongLength);
  for (char c : text) {
    // Letters past f pass here and are left to Uuid::parse; an uppercase letter is already
    // InvalidChar.
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return kelo::err(NoteIdParseError::InvalidChar);
    }
  }
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return kelo::err(NoteIdParseError::WrongHyphenPosition);
  }
  auto uuid = kelo::Uuid::parse(text);
  if (!uuid) return kelo::err(NoteIdParseError::ParseFailed);
  if (uuid->version() != 7) return kelo::err(NoteIdParseError::WrongVersion);
  return NoteId(*uuid);
}

std::vector<std::string> note_ids_to_strings(const std::vector<NoteId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const NoteId& id : ids) out.push_back(id.to_string());
  return out;
}

std::string canonical_note_id_text(std::string_view text) {
  std::string id(title_extract::trim_unicode_ws(text));
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

}  // namespace kelo_format
