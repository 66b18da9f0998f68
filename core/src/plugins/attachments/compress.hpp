// The smaller re-encoding of an imported image: a PNG becomes lossless WebP,
// a JPEG over 256 KiB is re-encoded at quality 85, and any JPEG or WebP whose
// longer side exceeds 2400 pixels is scaled into 2400 x 2400 (Lanczos3). The
// result is kept only when strictly smaller than the input.
//
// JPEGs are turned upright (EXIF orientation) before they are re-encoded,
// since the re-encoding carries no EXIF data.
//
// Decoding is bounded: at most 20,000 pixels a side and 256 MiB of pixels.
// Every pixel buffer is wiped when released.
//
// Blocking (image decoding and encoding); call on the blocking pool. Pure
// otherwise; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::attachments {

inline constexpr std::size_t kJpegAlwaysReencodeAbove = 262144;
inline constexpr std::uint32_t kMaxSide = 2400;
inline constexpr int kJpegQuality = 85;
inline constexpr std::uint32_t kDecodeMaxWidth = 20000;
inline constexpr std::uint32_t kDecodeMaxHeight = 20000;
inline constexpr std::uint64_t kDecodeMaxAlloc = 268435456;

struct CompressOutcome {
  bool recompressed = false;
  kelo::SecretBytes bytes;              // recompressed only
  std::string_view content_type;        // "image/jpeg" or "image/webp"; recompressed only
};

CompressOutcome compress_for_import(std::span<const std::uint8_t> bytes, std::string_view content_type);

// Decoded pixels and the box resize, exposed for their tests.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 3 (RGB) or 4 (RGBA)
  kelo::SecretBytes data;      // rows top to bottom, no padding
};
// The largest size that fits `max_side` x `max_side` with the aspect ratio
// kept (each side at least 1); the size itself when it fits.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);
Pixels lanczos3_resize(const Pixels& in, std::uint32_t width, std::uint32_t height);

}  // namespace kelo_core::plugins::attachments
