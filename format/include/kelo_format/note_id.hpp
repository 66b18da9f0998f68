// A note's identifier: a version-7 UUID, written as the canonical lower-case
// hyphenated 36 characters. It names the note's file in notes/ (the text
// followed by ".kln") and is bound into the note blob's associated data.
//
// Thread safety: a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/uuid.hpp"

namespace kelo_format {

// Why a text is not a note id: the first failing check, in this order (the
// same causes as a vault id's).
#define KELO_NOTE_ID_PARSE_ERROR_KINDS(X) \
  X(WrongLength)                          \
  X(InvalidChar)                          \
  X(WrongHyphenPosition)                  \
  X(ParseFailed)                          \
  X(WrongVersion)
enum class NoteIdParseError : std::uint8_t { KELO_NOTE_ID_PARSE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(NoteIdParseError e) noexcept;

class NoteId {
 public:
  NoteId() = default;  // all-zero placeholder, never a valid id
  explicit NoteId(kelo::Uuid uuid) : uuid_(uuid) {}

  // A fresh time-ordered id from the system clock and the OS random source,
  // made as vault ids are. Aborts if the OS random source fails.
  static NoteId new_v7();
  static kelo::Result<NoteId, kelo_core::rng::OsRngError> new_v7_at(std::uint64_t unix_ms,
                                                                     kelo_core::rng::RandomSource& rng);

  // Exactly the canonical text of a version-7 UUID; upper case is refused.
  static kelo::Result<NoteId, NoteIdParseError> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return uuid_.bytes; }
  std::string to_string() const { return uuid_.to_string(); }
  // The note's file name in notes/.
  std::string file_name() const { return to_string() + ".kln"; }

  friend bool operator==(const NoteId&, const NoteId&) = default;
  friend auto operator<=>(const NoteId&, const NoteId&) = default;

 private:
  kelo::Uuid uuid_{};
};

std::vector<std::string> note_ids_to_strings(const std::vector<NoteId>& ids);

// An id as a person or a program may give it: Unicode white space around it
// dropped and the letters A to Z lower-cased, as a UUID reads the same in
// either case. Every door that takes a note id from outside (the command
// line, MCP) reads it through this one rule; the result still has to parse.
std::string canonical_note_id_text(std::string_view text);

}  // namespace kelo_format
