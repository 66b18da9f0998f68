/*
 * Decodes a canonical id from lowercase hex (64 digits for its 32 bytes) and copies the 24-byte
 * nonce out of an attachment blob.
 */
#include "kelo_core/attachment_nonce.hpp"

#include <algorithm>

#include "kelo/hex.hpp"

namespace kelo_core::attachment_nonce {

std::optional<std::array<std::uint8_t, 32>> parse_canonical_id(std::string_view text) noexcept {
  return kelo::hex::decode_lower<32>(text);
}

std::optional<std::array<std::uint8_t, 24>> read_attachment_content_nonce(std::span<const std::uint8_t> blob) noexcept {
  constexpr std::size_t kNonceAt = 112;
  constexpr std::size_t kNonceLen = 24;
  // Comes before the magic is viewed, so the four bytes compared below exist. A blob of 135 bytes
  // gives nothing; 136 is the least that passes.
  if (blob.size() < kNonceAt + kNonceLen) return std::nullopt;
  const std::string_view magic(reinterpret_cast<const char*>(blob.data()), 4);
  if (magic != "KLA1" && magic != "KLA5") return std::nullopt;
  std::array<std::uint8_t, kNonceLen> nonce{};
  std::copy_n(blob.begin() + kNonceAt, kNonceLen, nonce.begin());
  return nonce;
}

}  // namespace kelo_core::attachment_nonce
