// What a JPEG or WebP decoder would take, known before the first pixel is
// decoded, for the two decoders of this plugin (import recompression and
// OCR). A small file may name a huge image whose decoder keeps far more than
// its pixels (a progressive JPEG's coefficients, a lossless WebP's own ARGB
// copy), or repeat scans that each cost a pass over every block; both are
// refused here rather than paid for.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jpeglib.h>
#include <jerror.h>
#include <webp/decode.h>

namespace kelo_core::plugins::attachments::image_bounds {

// A progressive encoder writes about ten scans; a few hundred empty ones
// cost seconds on a large image.
inline constexpr int kMaxJpegScans = 100;

// The progress monitor that ends the decoding after kMaxJpegScans scans.
// `progress` stays first: libjpeg hands its address back to the monitor.
struct JpegScanGuard {
  jpeg_progress_mgr progress{};
  bool tripped = false;

  static void monitor(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* guard = reinterpret_cast<JpegScanGuard*>(cinfo->progress);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans) return;
    guard->tripped = true;
    (*cinfo->err->error_exit)(cinfo);
  }
  void attach(jpeg_decompress_struct& cinfo) {
    progress.progress_monitor = &JpegScanGuard::monitor;
    cinfo.progress = &progress;
  }
};

// After jpeg_read_header: the bytes libjpeg keeps for the whole image beside
// the output rows. A progressive or multi-scan file keeps every component's
// coefficients (64 two-byte values per block) until the last scan.
inline std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& cinfo) {
  const bool whole_image = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  if (!whole_image) return 0;
  std::uint64_t total = 0;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& c = cinfo.comp_info[ci];
    const std::uint64_t h = c.h_samp_factor > 0 ? static_cast<std::uint64_t>(c.h_samp_factor) : 1;
    const std::uint64_t v = c.v_samp_factor > 0 ? static_cast<std::uint64_t>(c.v_samp_factor) : 1;
    const std::uint64_t wide = (std::uint64_t{c.width_in_blocks} + h - 1) / h * h;
    const std::uint64_t tall = (std::uint64_t{c.height_in_blocks} + v - 1) / v * v;
    total += wide * tall * DCTSIZE2 * sizeof(JCOEF);
  }
  return total;
}

// The blocks a file of `file_bytes` can describe. A Huffman-coded block
// takes at least one bit (its DC code in a progressive file's first scan)
// or two (DC code and end of block in a sequential scan); an arithmetic
// coder may go far below a bit, and is allowed a thousand blocks a byte.
// A header that names more blocks than its file can hold names an image
// the file does not have: the rest would be made up, at the full image's
// cost in memory and time.
inline constexpr std::uint64_t kJpegArithmeticBlocksPerByte = 1024;
inline bool jpeg_blocks_fit_file(const jpeg_decompress_struct& cinfo, std::uint64_t file_bytes) {
  std::uint64_t blocks = 0;
  for (int ci = 0; ci < cinfo.num_components; ++ci)
    blocks += std::uint64_t{cinfo.comp_info[ci].width_in_blocks} * cinfo.comp_info[ci].height_in_blocks;
  const std::uint64_t per_byte = cinfo.arith_code ? kJpegArithmeticBlocksPerByte : cinfo.progressive_mode ? 8 : 4;
  return blocks <= file_bytes * per_byte;
}

// Installed as libjpeg's message hook: a stream that ends before its image
// does, or a scan cut short by a marker, is refused there rather than
// decoded to the last row with made-up data.
inline void jpeg_refuse_missing_data(j_common_ptr cinfo, int level) {
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
    (*cinfo->err->error_exit)(cinfo);
}

// Whether a JPEG whose output takes `pixel_bytes` fits `budget` with what
// libjpeg keeps beside it; when it does, libjpeg's own large arrays are
// held to what is left (beyond that it fails rather than allocate).
inline bool jpeg_fits(jpeg_decompress_struct& cinfo, std::uint64_t pixel_bytes, std::uint64_t budget) {
  const std::uint64_t coefficients = jpeg_coefficient_bytes(cinfo);
  if (pixel_bytes > budget || coefficients > budget - pixel_bytes) return false;
  cinfo.mem->max_memory_to_use = static_cast<long>(budget - pixel_bytes);
  return true;
}

// The bytes a WebP decoder takes for an image of `width` x `height` written
// as `out_channels` channels: the output, plus for a lossless (or unknown)
// stream its full ARGB copy, plus for a lossy one with alpha its alpha plane.
// libjpeg turns neither CMYK nor YCCK into RGB: such a file is decoded as
// CMYK, a row at a time into `cmyk_row`, and converted here. Adobe's
// writers store the inks inverted, which their marker says.
inline bool jpeg_is_cmyk(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}
inline void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t width, bool inverted) {
  for (std::size_t i = 0; i < width; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<std::uint8_t>((ink * k + 127u) / 255u);
    }
  }
}
// Reads the remaining scanlines as RGB into `out` (stride width * 3), through
// `cmyk_row` (room for width * 4) when the file is CMYK.
inline void jpeg_read_rgb_rows(jpeg_decompress_struct& cinfo, std::uint8_t* out, std::uint8_t* cmyk_row) {
  const std::size_t width = cinfo.output_width;
  const bool cmyk = cinfo.out_color_space == JCS_CMYK;
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dest = out + std::size_t{cinfo.output_scanline} * width * 3;
    JSAMPROW row = cmyk ? cmyk_row : dest;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk) cmyk_row_to_rgb(cmyk_row, dest, width, cinfo.saw_Adobe_marker != 0);
  }
}

inline std::uint64_t webp_decoder_bytes(const WebPBitstreamFeatures& f, std::uint64_t out_channels) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height);
  std::uint64_t internal = 0;
  if (f.format != 1) internal = pixels * 4;
  else if (f.has_alpha) internal = pixels;
  return pixels * out_channels + internal;
}

}  // namespace kelo_core::plugins::attachments::image_bounds
