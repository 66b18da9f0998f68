// Note blobs, generation "KL01" (protocol v0.1, the note's markdown text).
// Envelope encryption: a random per-note item key is sealed under the vault's
// items key, and the content is sealed under the item key, both bound to the
// items-key id and the note id (the note id is not stored, only bound). A
// re-key therefore touches only the 112-byte head, and an update re-uses the
// item key and re-seals only the content.
//
// The 140-byte header, shared with "NC05" notes and attachment blobs:
//   0 magic(4) | 4 version | 5 reserved 0 | 6 items-key id(16) |
//   22 wrap nonce(24) | 46 wrapped-key length = 64 (2) | 48 wrapped key(64) |
//   112 content nonce(24) | 136 N (u32) | 140 ciphertext(N = content + 32)
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"

namespace protocol::blob {

using protocol::error::ProtocolError;

inline constexpr std::size_t MAX_PLAINTEXT_LEN = 16u * 1024 * 1024;  // inclusive
inline constexpr std::size_t kHeaderLen = 140;
inline constexpr std::size_t kHeadLen = 112;  // magic .. wrapped item key
inline constexpr std::size_t kOffItemsKeyId = 6;
inline constexpr std::size_t kOffWrapNonce = 22;
inline constexpr std::size_t kOffWrappedKeyLen = 46;
inline constexpr std::size_t kOffWrappedKey = 48;
inline constexpr std::size_t kOffContentNonce = 112;
inline constexpr std::size_t kOffCiphertextLen = 136;

// Where opening stopped; never shown to the caller beyond diagnostics.
#define KELO_BLOB_DECODE_STAGE_KINDS(X) X(Parse) X(ItemsKeyIdMismatch) X(OuterAead) X(InnerAead)
enum class DecodeStage : std::uint8_t { KELO_BLOB_DECODE_STAGE_KINDS(KELO_ENUM_ENUMERATOR) };

// A note blob that does not open. Deliberately carries no detail.
struct NoteBlobError {
  bool operator==(const NoteBlobError&) const = default;
};

// An opened KL01 note. Move-only; dropping it wipes the item key and the
// whole text buffer.
class DecryptedNote {
 public:
  DecryptedNote(kelo::SecretBytes text, std::array<std::uint8_t, kHeadLen> head,
                std::array<std::uint8_t, 16> note_id, kelo::SecretArray<32> item_key)
      : text_(std::move(text)), head_(head), note_id_(note_id), item_key_(std::move(item_key)) {}
  DecryptedNote(DecryptedNote&&) = default;
  DecryptedNote& operator=(DecryptedNote&&) = default;
  DecryptedNote(const DecryptedNote&) = delete;
  DecryptedNote& operator=(const DecryptedNote&) = delete;

  const kelo::SecretBytes& text() const noexcept { return text_; }
  const std::array<std::uint8_t, kHeadLen>& head() const noexcept { return head_; }
  const std::array<std::uint8_t, 16>& note_id() const noexcept { return note_id_; }
  const kelo::SecretArray<32>& item_key() const noexcept { return item_key_; }
  // Wipes the text and the item key now (the destructor does the same).
  void wipe() noexcept;

 private:
  kelo::SecretBytes text_;
  std::array<std::uint8_t, kHeadLen> head_;
  std::array<std::uint8_t, 16> note_id_;
  kelo::SecretArray<32> item_key_;
};

// New note: draws the item key, wrap nonce and content nonce (Csprng), then
// seals. PlaintextTooLarge over 16 MiB; AeadFailure passed through.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_new_note(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t> text);

// The deterministic core of encode_new_note.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_new_note_blob_raw(
    std::span<const std::uint8_t, 32> items_key, std::span<const std::uint8_t, 16> items_key_id,
    std::span<const std::uint8_t, 16> note_id, std::span<const std::uint8_t, 32> item_key,
    std::span<const std::uint8_t, 24> wrap_nonce, std::span<const std::uint8_t, 24> content_nonce,
    std::span<const std::uint8_t> text);

// Opens a KL01 blob for `note_id`. When `stage` is given it receives the
// stage at which opening failed (diagnostics only).
kelo::Result<DecryptedNote, NoteBlobError> decode_note(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 16> note_id,
    std::span<const std::uint8_t, 32> items_key,
    std::span<const std::uint8_t, 16> expected_items_key_id, DecodeStage* stage = nullptr);

// Update: the stored 112-byte head stays, a fresh content nonce and the new
// content follow. The note is consumed and wiped on every path.
kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_update(DecryptedNote&& note,
                                                                     std::span<const std::uint8_t> text);
kelo::Result<std::vector<std::uint8_t>, ProtocolError> encode_update_blob_raw(
    DecryptedNote&& note, std::span<const std::uint8_t, 24> content_nonce,
    std::span<const std::uint8_t> text);

}  // namespace protocol::blob
