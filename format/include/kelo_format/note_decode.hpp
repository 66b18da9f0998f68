// Turns a stored note blob of either generation into its markdown: "KL01"
// holds the markdown itself, "NC05" a CRDT document whose root "text" is the
// markdown. The result is the bytes as stored, without a UTF-8 check:
// callers that need text check it and report an invalid encoding themselves.
//
// Pure; any thread (callers working on many notes use the blocking pool).
#pragma once

#include <cstdint>
#include <span>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_format/note_id.hpp"

namespace kelo_format::note_decode {

// A note blob that does not give text. Deliberately without detail: a bad
// header, another note's blob, a wrong key, damaged ciphertext and an
// unreadable CRDT document all look the same.
struct NoteDecodeError {
  // Set when the note opened but is past the size a note may have: a size
  // error to show as one, not an unreadable note.
  bool too_large = false;
  friend bool operator==(const NoteDecodeError&, const NoteDecodeError&) = default;
};

// The vault's key material a note blob is opened with.
struct NoteKeys {
  std::span<const std::uint8_t, 16> items_key_id;  // the items-key binding id
  std::span<const std::uint8_t, 32> items_key;
};

// At least 4 bytes, beginning "NC05".
bool is_nc05_blob(std::span<const std::uint8_t> blob) noexcept;

// An NC05 blob: opened, then its document read; the opened document bytes
// are wiped before return.
kelo::Result<kelo::SecretBytes, NoteDecodeError> decode_note_blob(std::span<const std::uint8_t> blob,
                                                                  const NoteKeys& keys, const NoteId& note_id);

// Either generation, chosen by the magic.
kelo::Result<kelo::SecretBytes, NoteDecodeError> decode_note_any(std::span<const std::uint8_t> blob,
                                                                 const NoteKeys& keys, const NoteId& note_id);

}  // namespace kelo_format::note_decode
