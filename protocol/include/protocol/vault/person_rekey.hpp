// Re-keying a vault's items key: re-wraps the per-file key of note and
// attachment blobs under a new items key without touching their content.
// Only the wrap nonce (bytes 22..46) and the wrapped key (48..112) change.
// A "KL01" note is opened in full first, so its content is authenticated
// too; "NC05" notes and attachments are only unwrapped.
//
// Pure functions; safe from any thread. On any error the caller keeps the
// stored blob as it is.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace protocol::person_rekey {

// The values are the list order, from 0.
#define KELO_PERSON_REKEY_ERROR_KINDS(X) X(Unwrap) X(Rewrap)
enum class RekeyError : std::uint8_t { KELO_PERSON_REKEY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(RekeyError e) noexcept;

struct RekeyedNote {
  std::vector<std::uint8_t> blob;
  std::array<std::uint8_t, 16> note_id{};
  kelo::SecretArray<32> item_key;
  std::array<std::uint8_t, 24> wrap_nonce{};
};

kelo::Result<RekeyedNote, RekeyError> rekey_note_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 16> note_id,
    std::span<const std::uint8_t, 16> items_key_id, std::span<const std::uint8_t, 32> old_items_key,
    std::span<const std::uint8_t, 32> new_items_key, std::span<const std::uint8_t, 24> new_wrap_nonce);

kelo::Result<std::vector<std::uint8_t>, RekeyError> rekey_attachment_blob(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t, 32> attachment_id,
    std::span<const std::uint8_t, 16> items_key_id, std::span<const std::uint8_t, 32> old_items_key,
    std::span<const std::uint8_t, 32> new_items_key, std::span<const std::uint8_t, 24> new_wrap_nonce);

}  // namespace protocol::person_rekey
