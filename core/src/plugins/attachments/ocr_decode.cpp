// Bounded decoding of the images OCR reads: the format from the signature,
// the size from the header, and pixels only within 20,000 pixels a side and
// 256 MiB taken by the decoder, its own buffers counted, and a JPEG only
// within its scan limit.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "kelo_core/attachments.hpp"
#include "plugins/attachments/image_bounds.hpp"

namespace kelo_core::plugins::attachments::ocr {

namespace {

namespace bounds = image_bounds;

// Both limits are inclusive and a zero side is refused. The 64-bit parameters turn a negative int
// side into a huge value, which fails as well.
bool within_side_limits(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide; }

// mgr must stay the first member: libjpeg hands back only a pointer to it, and ocr_jpeg_fail casts
// that pointer to the whole struct to reach jump.
struct OcrJpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would exit the process. libjpeg does not expect
// error_exit to return, so control jumps to the setjmp in ocr_jpeg_read.
[[noreturn]] void ocr_jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<OcrJpegError*>(cinfo->err)->jump, 1);
}
void ocr_jpeg_no_output(j_common_ptr) {}

// Header only, or header and pixels. setjmp: no object with a destructor
// may live across it, so the pixels go to a buffer the caller owns, and
// the refusal to a variable the jump does not touch.
bool ocr_jpeg_read(std::span<const std::uint8_t> bytes, bool pixels, Image& out, ImageRefusal& why,
                   std::vector<std::uint8_t>* cmyk_row) {
  jpeg_decompress_struct cinfo;
  OcrJpegError err;
  bounds::JpegScanGuard scans;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = ocr_jpeg_fail;
  err.mgr.emit_message = bounds::jpeg_refuse_missing_data;
  err.mgr.output_message = ocr_jpeg_no_output;
  std::vector<std::uint8_t>* buffer = &out.pixels;
  // Exits that set no reason of their own report Corrupt; the value means something only when
  // false is returned.
  why = ImageRefusal::Corrupt;
  if (setjmp(err.jump)) {
    if (scans.tripped) why = ImageRefusal::TooManyScans;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Has to follow jpeg_create_decompress, which clears the struct apart from err and client_data.
  scans.attach(cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Set before any limit is checked, so a header-only read reports the stated size even when a
  // full decode would refuse it.
  out.width = cinfo.image_width;
  out.height = cinfo.image_height;
  if (!pixels) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  // libjpeg cannot convert CMYK to RGB itself, so such images are read as CMYK and converted row
  // by row below.
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                          : bounds::jpeg_is_cmyk(cinfo)           ? JCS_CMYK
                                                                  : JCS_RGB;
  // Counts the channels of the result, not of libjpeg's rows: a CMYK image 100 pixels wide needs
  // 400 bytes in cmyk_row but 300 per row in out.pixels.
  const int channels = cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  if (!within_side_limits(out.width, out.height) ||
      !bounds::jpeg_fits(cinfo, std::uint64_t{out.width} * out.height * channels, kMaxDecodeBytes)) {
    why = ImageRefusal::TooLarge;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (!bounds::jpeg_blocks_fit_file(cinfo, bytes.size())) {
    jpeg_destroy_decompress(&cinfo);
    return false;  // Corrupt: the file holds a fraction of the image it names
  }
  // Allocates the decoder's working buffers, so the size checks have to stand before it.
  jpeg_start_decompress(&cinfo);
  out.channels = static_cast<std::uint8_t>(channels);
  buffer->resize(static_cast<std::size_t>(out.width) * out.height * channels);
  if (channels == 1) {
    // jpeg_read_scanlines advances output_scanline, which ends the loop. With one byte per pixel
    // and a width of 100, row 2 starts at byte 200.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = buffer->data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  } else {
    if (cinfo.out_color_space == JCS_CMYK) cmyk_row->resize(std::size_t{out.width} * 4);
    // cmyk_row is dereferenced for RGB images too, so it may be null only when pixels is false.
    bounds::jpeg_read_rgb_rows(cinfo, buffer->data(), cmyk_row->data());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

kelo::Result<Image, ImageRefusal> ocr_png_decode(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return kelo::err(ImageRefusal::Corrupt);
  // Counts four bytes per pixel, the widest format chosen below: 8,000 by 8,000 takes 256,000,000
  // bytes and fits in 256 MiB (268,435,456), while 10,000 by 10,000 passes the side limit but
  // takes 400,000,000 and is refused. The header read has already allocated state, hence the
  // png_image_free.
  if (!within_side_limits(png.width, png.height) ||
      std::uint64_t{png.width} * png.height * 4 > kMaxDecodeBytes) {
    png_image_free(&png);
    return kelo::err(ImageRefusal::TooLarge);
  }
  const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Keeps only the colour and alpha flags, so libpng expands palette images and reduces 16-bit
  // samples to 8 bits. A palette image with transparency comes out as RGBA. PNG_IMAGE_SIZE below
  // depends on this format, so it must be set first.
  png.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  Image out{png.width, png.height, static_cast<std::uint8_t>(PNG_IMAGE_PIXEL_CHANNELS(png.format)), {}};
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return kelo::err(ImageRefusal::Corrupt);
  }
  return out;
}

// The result has four channels even when the image has no alpha, which keeps the row stride at
// width * 4.
kelo::Result<Image, ImageRefusal> ocr_webp_decode(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return kelo::err(ImageRefusal::Corrupt);
  if (!within_side_limits(f.width, f.height) || bounds::webp_decoder_bytes(f, 4) > kMaxDecodeBytes)
    return kelo::err(ImageRefusal::TooLarge);
  Image out{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), 4, {}};
  out.pixels.resize(static_cast<std::size_t>(f.width) * f.height * 4);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), f.width * 4))
    return kelo::err(ImageRefusal::Corrupt);
  return out;
}

}  // namespace

std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::Jpeg;
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::Png;
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are not compared. The form type at byte
  // 8 tells WebP from other RIFF files.
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::Webp;
  return std::nullopt;
}

// Gives the size the header states without applying any limit; decode_checked does that.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(std::span<const std::uint8_t> b) {
  const auto format = guess_format(b);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::Jpeg: {
      Image header;
      ImageRefusal ignored;
      if (!ocr_jpeg_read(b, false, header, ignored, nullptr)) return std::nullopt;
      return std::pair{header.width, header.height};
    }
    case ImageFormat::Png: {
      // The IHDR chunk comes first.
      if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
      // Reads a big-endian 32-bit number: 00 00 02 80 gives 640. The signature, chunk length and
      // chunk type take 16 bytes, so the width is at 16 and the height at 20, and 24 bytes are
      // enough for both.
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

std::string_view to_string(ImageRefusal r) noexcept {
  switch (r) {
    case ImageRefusal::NotAnImage: return "not_an_image";
    case ImageRefusal::TooLarge: return "too_large";
    case ImageRefusal::TooManyScans: return "too_many_scans";
    case ImageRefusal::Corrupt: return "corrupt";
  }
  return "corrupt";
}

// NotAnImage comes from the signature alone; once a format is recognised, the refusal is the
// decoder's own.
kelo::Result<Image, ImageRefusal> decode_checked(std::span<const std::uint8_t> bytes) {
  const auto format = guess_format(bytes);
  if (!format) return kelo::err(ImageRefusal::NotAnImage);
  switch (*format) {
    case ImageFormat::Jpeg: {
      Image out;
      ImageRefusal why = ImageRefusal::Corrupt;
      // Owned here, outside the function that calls setjmp, so it is destroyed normally after a
      // jump as well.
      std::vector<std::uint8_t> cmyk_row;
      if (!ocr_jpeg_read(bytes, true, out, why, &cmyk_row)) return kelo::err(why);
      return out;
    }
    case ImageFormat::Png: return ocr_png_decode(bytes);
    case ImageFormat::Webp: return ocr_webp_decode(bytes);
  }
  return kelo::err(ImageRefusal::NotAnImage);
}

// For callers that do not need the reason: each refusal becomes nullopt.
std::optional<Image> decode_bounded(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_checked(bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace kelo_core::plugins::attachments::ocr
