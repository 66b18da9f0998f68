// The 140-byte header shared by note blobs ("KL01", "NC05") and attachment
// blobs ("KLA1", "KLA5"): a per-file key wrapped under the items key, then
// the content sealed under that key. Private to the protocol layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "format_bytes.hpp"

namespace protocol::item_blob {

inline constexpr std::size_t kHeaderLen = 140;
inline constexpr std::size_t kHeadLen = 112;
inline constexpr std::size_t kOffItemsKeyId = 6;
inline constexpr std::size_t kOffWrapNonce = 22;
inline constexpr std::size_t kOffWrappedKeyLen = 46;
inline constexpr std::size_t kOffWrappedKey = 48;
inline constexpr std::size_t kOffContentNonce = 112;
inline constexpr std::size_t kOffCiphertextLen = 136;
inline constexpr std::size_t kWrappedKeyLen = 64;

struct View {
  std::span<const std::uint8_t, 16> items_key_id;
  std::span<const std::uint8_t, 24> wrap_nonce;
  std::span<const std::uint8_t> wrapped_key;
  std::span<const std::uint8_t, 24> content_nonce;
  std::span<const std::uint8_t> ciphertext;
};

// Every structural check of the header; nothing is opened. `max_plaintext`
// bounds N to 32..max_plaintext + 32, and the blob must end exactly there.
inline std::optional<View> parse(std::span<const std::uint8_t> b, std::string_view magic,
                                 std::uint8_t version, std::size_t max_plaintext) {
  namespace fb = protocol::format_bytes;
  if (b.size() < kHeaderLen) return std::nullopt;
  if (!fb::has_magic(b, magic) || b[4] != version || b[5] != 0x00) return std::nullopt;
  if (fb::be16(b, kOffWrappedKeyLen) != kWrappedKeyLen) return std::nullopt;
  const std::uint64_t n = fb::be32(b, kOffCiphertextLen);
  if (n < 32 || n > max_plaintext + 32) return std::nullopt;
  if (b.size() != kHeaderLen + n) return std::nullopt;
  return View{fb::fixed<16>(b, kOffItemsKeyId), fb::fixed<24>(b, kOffWrapNonce),
              b.subspan(kOffWrappedKey, kWrappedKeyLen), fb::fixed<24>(b, kOffContentNonce),
              b.subspan(kHeaderLen)};
}

// The 112-byte head: magic, version, reserved 0, items-key id, wrap nonce,
// the constant 64 and the wrapped key.
inline void write_head(std::vector<std::uint8_t>& out, std::string_view magic, std::uint8_t version,
                       std::span<const std::uint8_t, 16> items_key_id,
                       std::span<const std::uint8_t, 24> wrap_nonce,
                       std::span<const std::uint8_t> wrapped_key) {
  namespace fb = protocol::format_bytes;
  fb::append(out, magic);
  out.push_back(version);
  out.push_back(0x00);
  fb::append(out, items_key_id);
  fb::append(out, wrap_nonce);
  fb::append_be16(out, static_cast<std::uint16_t>(kWrappedKeyLen));
  fb::append(out, wrapped_key);
}

// Content nonce, N and the ciphertext after a head.
inline void write_content(std::vector<std::uint8_t>& out, std::span<const std::uint8_t, 24> content_nonce,
                          std::span<const std::uint8_t> ciphertext) {
  namespace fb = protocol::format_bytes;
  fb::append(out, content_nonce);
  fb::append_be32(out, static_cast<std::uint32_t>(ciphertext.size()));
  fb::append(out, ciphertext);
}

}  // namespace protocol::item_blob
