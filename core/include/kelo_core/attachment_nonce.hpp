// The two facts about an attachment that the sync engine needs without
// opening anything: whether a text is an attachment id, and the content nonce
// of a sealed attachment blob.
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelo_core::attachment_nonce {

// The 32 bytes of a text of exactly 64 characters "0"-"9" / "a"-"f";
// nothing otherwise (upper case included). Never a partial result.
std::optional<std::array<std::uint8_t, 32>> parse_canonical_id(std::string_view text) noexcept;

// Bytes 112..135 of a blob of at least 136 bytes beginning "KLA1" or "KLA5";
// nothing otherwise. Nothing is decrypted or checked beyond that.
std::optional<std::array<std::uint8_t, 24>> read_attachment_content_nonce(std::span<const std::uint8_t> blob) noexcept;

}  // namespace kelo_core::attachment_nonce
