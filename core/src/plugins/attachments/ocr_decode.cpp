// Bounded decoding of the images OCR reads: the format from the signature,
// the size from the header, and pixels only within 20,000 pixels a side and
// 256 MiB.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "kelo_core/plugins/attachments/ocr.hpp"

namespace kelo_core::plugins::attachments::ocr {

namespace {

bool within_decode_limits(std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h * channels <= kMaxDecodeBytes;
}

struct OcrJpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void ocr_jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<OcrJpegError*>(cinfo->err)->jump, 1);
}
void ocr_jpeg_quiet(j_common_ptr, int) {}
void ocr_jpeg_no_output(j_common_ptr) {}

// Header only, or header and pixels. setjmp: no object with a destructor
// may live across it, so the pixels go to a buffer the caller owns.
bool ocr_jpeg_read(std::span<const std::uint8_t> bytes, bool pixels, Image& out) {
  jpeg_decompress_struct cinfo;
  OcrJpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = ocr_jpeg_fail;
  err.mgr.emit_message = ocr_jpeg_quiet;
  err.mgr.output_message = ocr_jpeg_no_output;
  std::vector<std::uint8_t>* buffer = &out.pixels;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Bounds what libjpeg allocates for itself, beside the pixels.
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out.width = cinfo.image_width;
  out.height = cinfo.image_height;
  if (!pixels) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  const int channels = cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  if (!within_decode_limits(out.width, out.height, channels)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  out.channels = static_cast<std::uint8_t>(channels);
  buffer->resize(static_cast<std::size_t>(out.width) * out.height * channels);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = buffer->data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::optional<Image> ocr_png_decode(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  if (!within_decode_limits(png.width, png.height, 4)) {
    png_image_free(&png);
    return std::nullopt;
  }
  const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  png.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  Image out{png.width, png.height, static_cast<std::uint8_t>(PNG_IMAGE_PIXEL_CHANNELS(png.format)), {}};
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return out;
}

std::optional<Image> ocr_webp_decode(std::span<const std::uint8_t> bytes) {
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || !within_decode_limits(w, h, 4)) return std::nullopt;
  Image out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, {}};
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), w * 4))
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::Jpeg;
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::Png;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::Webp;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(std::span<const std::uint8_t> b) {
  const auto format = guess_format(b);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::Jpeg: {
      Image header;
      if (!ocr_jpeg_read(b, false, header)) return std::nullopt;
      return std::pair{header.width, header.height};
    }
    case ImageFormat::Png: {
      // The IHDR chunk comes first.
      if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
      const auto be = [&](std::size_t at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
               b[at + 3];
      };
      return std::pair{be(16), be(20)};
    }
    case ImageFormat::Webp: {
      int w = 0;
      int h = 0;
      if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return std::nullopt;
      return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
  }
  return std::nullopt;
}

std::optional<Image> decode_bounded(std::span<const std::uint8_t> bytes) {
  const auto format = guess_format(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::Jpeg: {
      Image out;
      if (!ocr_jpeg_read(bytes, true, out)) return std::nullopt;
      return out;
    }
    case ImageFormat::Png: return ocr_png_decode(bytes);
    case ImageFormat::Webp: return ocr_webp_decode(bytes);
  }
  return std::nullopt;
}

}  // namespace kelo_core::plugins::attachments::ocr
