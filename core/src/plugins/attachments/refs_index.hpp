// The sealed attachment reference index, "vault.attachment-refs" in the vault
// root: for every note last read in full, the content nonce of the note file
// it was read from and the attachment ids that version embeds. Unlock reads
// only each note's header; a note whose nonce differs, or that the index does
// not hold, is read and opened again, and the index is written back when
// anything changed. The index is a cache: a missing, stale or unreadable one
// is rebuilt from the notes, never trusted over them.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/note_nonce.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::attachments::refs_index {

inline constexpr const char* kFileName = "vault.attachment-refs";

struct Entry {
  kelo_core::note_nonce::ContentNonce nonce{};
  std::vector<std::string> ids;  // distinct, in first-seen order
  friend bool operator==(const Entry&, const Entry&) = default;
};
// Note id (lower-case hyphenated) -> entry.
using Index = std::map<std::string, Entry>;

// What the index can hold: a canonical note id and distinct ids of 64
// lower-case hex digits each (what the strict embed reader yields).
bool storable(std::string_view note, const Entry& entry);

// None when an entry is not storable.
std::optional<kelo::SecretBytes> encode_payload(const Index& index);
// None for anything the encoder would not have written: a count beyond the
// bytes left, an entry that is not storable, a repeated note.
std::optional<Index> decode_payload(std::span<const std::uint8_t> payload);

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, 32> key,
                                              const protocol::types::AccountNumberHash& hash, const Index& index);
std::optional<Index> open(std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& hash,
                          std::span<const std::uint8_t> blob);

}  // namespace kelo_core::plugins::attachments::refs_index
