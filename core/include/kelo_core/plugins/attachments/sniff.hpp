// What an attachment is, told from its bytes alone (never from a file name
// or a caller), and the file names that go with it.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The first row of the signature table that matches: PNG, JPEG, GIF, WebP,
// WAV, PDF, MP4 (listed brands only), WebM (DocType within the first 1024
// bytes), SVG; nothing otherwise.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) noexcept;
// sniff_content_type, with application/octet-stream for nothing.
std::string_view sniff_or_octet_stream(std::span<const std::uint8_t> bytes) noexcept;
// After an optional UTF-8 byte-order mark and ASCII white space, a "<" whose
// next 1024 bytes, ASCII-lower-cased, hold "<svg".
bool looks_like_svg(std::span<const std::uint8_t> bytes) noexcept;

// image/png, image/webp, image/jpeg exactly (case-sensitive).
bool is_eligible(std::string_view content_type) noexcept;

// png, jpg, gif, webp, svg, pdf; bin for every other type.
std::string_view extension_for_content_type(std::string_view content_type) noexcept;
// "attachment." and the extension.
std::string auto_filename(std::string_view content_type);
// The name's extension (after its last "." unless that is the first
// character) replaced by the content type's.
std::string rename_extension_for_content_type(std::string_view name, std::string_view content_type);

}  // namespace kelo_core::plugins::attachments
