/*
 * Turns an imported image into a smaller encoding, or reports that the original should stay.
 * compress_for_import picks a path by content type, runs cheap header probes where the size
 * decides, then decodes, turns upright, shrinks and encodes, passing one Pixels value along. The
 * decoders choose their library by the leading bytes, not the content type, and check dimensions
 * before any pixel buffer is allocated. libjpeg reports errors by a long jump, so its calls sit in
 * functions whose buffers are owned by the caller. A failure at any stage comes back as an empty
 * optional or false and ends as an outcome with recompressed unset.
 */
#include "plugins/attachments/compress.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "kelo/zeroizing.hpp"
#include "plugins/attachments/image_bounds.hpp"

namespace kelo_core::plugins::attachments {

namespace compress_impl {

enum class ImageFormat : std::uint8_t { Png, Jpeg, WebP };

// Each length test comes before the reads it covers, so short or empty input falls through to
// nullopt. For WebP, bytes 4 to 7 hold the RIFF chunk size and are skipped.
std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::WebP;
  return std::nullopt;
}

// The side checks run first and short-circuit, so the 64-bit product cannot overflow: at most
// 20000 * 20000 * 4 is 1.6 billion. The byte limit is then the tighter one for big squares: 8192 x
// 8192 RGBA is exactly 268435456 bytes and passes, one more row does not.
bool within_decode_limits(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  return width > 0 && height > 0 && width <= kDecodeMaxWidth && height <= kDecodeMaxHeight &&
         width * height * channels <= kDecodeMaxAlloc;
}

namespace bounds = image_bounds;

// --- JPEG -------------------------------------------------------------------

struct JpegFailure {
  // Must stay the first member: jpeg_fail casts the pointer to this manager back to the whole
  // JpegFailure.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Stands in for libjpeg's default error_exit, which ends the process. libjpeg requires that this
// handler does not return, so it jumps back to the setjmp in whichever function is running.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  std::longjmp(failure->jump, 1);
}

// Swallows the warnings and trace messages that libjpeg would otherwise print to stderr during
// encoding.
void jpeg_quiet(j_common_ptr, int) {}

// The EXIF orientation (1..8) of the saved APP1 markers; 1 when absent or
// unreadable. Every offset is checked against the segment.
int exif_orientation(jpeg_saved_marker_ptr marker) {
  for (; marker != nullptr; marker = marker->next) {
    // 14 bytes are the 6-byte Exif prefix plus the 8-byte TIFF header, which makes the reads up to
    // tiff[7] below valid.
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 14) continue;
    const std::uint8_t* d = marker->data;
    if (std::memcmp(d, "Exif\0\0", 6) != 0) continue;
    const std::uint8_t* tiff = d + 6;
    const std::size_t len = marker->data_length - 6;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M') little = false;
    else continue;
    // Both readers follow the byte order found above and do no bounds check themselves; callers
    // must have checked the range first.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
      return little ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
      return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
    };
    const std::uint32_t ifd = u32(4);
    // Testing ifd > len first keeps the unsigned subtraction from wrapping; the second test leaves
    // room for the 2-byte entry count.
    if (ifd > len || len - ifd < 2) continue;
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = ifd + 2 + std::size_t{12} * i;
      // The count comes from the file and may be far larger than the segment, so the walk stops at
      // the first entry that does not fit whole.
      if (entry + 12 > len) break;
      if (u16(entry) != 0x0112) continue;
      const std::uint32_t value = u16(entry + 8);  // a SHORT sits left-justified in the value field
      // The first orientation entry settles the answer: a wrong type or a value outside 1 to 8
      // yields 1 without looking at later markers.
      return (u16(entry + 2) == 3 && value >= 1 && value <= 8) ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

struct JpegHeader {
  std::uint32_t width = 0, height = 0;
  bool decodable = false;  // within the limits, libjpeg's own arrays counted
};

// Reads the header (and with `pixels`, the whole image as RGB). False on any
// failure or a size beyond the limits. Every object with a destructor lives
// outside the jump's reach.
bool jpeg_read(std::span<const std::uint8_t> in, JpegHeader& header, Pixels* pixels, int& orientation,
               std::vector<std::uint8_t>* cmyk_row) {
  jpeg_decompress_struct cinfo;
  JpegFailure failure;
  bounds::JpegScanGuard scans;
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  failure.mgr.emit_message = bounds::jpeg_refuse_missing_data;
  // Set before jpeg_create_decompress because that call can already fail. A later libjpeg error
  // lands here with a non-zero value, and the destroy releases what the library allocated so far.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  scans.attach(cinfo);
  jpeg_mem_src(&cinfo, in.data(), static_cast<unsigned long>(in.size()));
  // Has to precede jpeg_read_header, which is where the markers are parsed. A probe does not need
  // the orientation and skips the copy.
  if (pixels != nullptr) jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  header.width = cinfo.image_width;
  header.height = cinfo.image_height;
  // A probe still returns true when this is false, so the caller can use the dimensions;
  // jpeg_decode tests the flag itself before allocating.
  header.decodable =
      within_decode_limits(cinfo.image_width, cinfo.image_height, 3) && bounds::jpeg_blocks_fit_file(cinfo, in.size()) &&
      bounds::jpeg_fits(cinfo, std::uint64_t{cinfo.image_width} * cinfo.image_height * 3, kDecodeMaxAlloc);
  if (pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (!header.decodable) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The marker list belongs to cinfo and is gone after the destroy, so the orientation is read out
  // now.
  orientation = exif_orientation(cinfo.marker_list);
  const bool cmyk = bounds::jpeg_is_cmyk(cinfo);
  // The output colour space only takes effect if set between reading the header and starting
  // decompression. libjpeg does not convert CMYK to RGB, so such files are read as four components
  // through cmyk_row.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The row buffers are sized for exactly this many components; another count would not match
  // them.
  if (cinfo.output_components != (cmyk ? 4 : 3)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  pixels->width = cinfo.output_width;
  pixels->height = cinfo.output_height;
  pixels->channels = 3;
  if (cmyk) cmyk_row->resize(std::size_t{cinfo.output_width} * 4);
  bounds::jpeg_read_rgb_rows(cinfo, pixels->data.data(), cmyk_row->data());
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Reads the file twice. The first pass only learns the dimensions, so that the pixel buffer can be
// allocated here, outside the function that may be left by a long jump; the second pass fills it.
// The orientation is written in the second pass only.
std::optional<Pixels> jpeg_decode(std::span<const std::uint8_t> in, int& orientation) {
  JpegHeader header;
  int ignored = 1;
  if (!jpeg_read(in, header, nullptr, ignored, nullptr) || !header.decodable) return std::nullopt;
  Pixels pixels;
  pixels.data.resize(std::size_t{header.width} * header.height * 3);
  std::vector<std::uint8_t> cmyk_row;
  if (!jpeg_read(in, header, &pixels, orientation, &cmyk_row)) return std::nullopt;
  if (pixels.width != header.width || pixels.height != header.height) return std::nullopt;
  return pixels;
}

// The output pointer and length are references so that the caller still owns the buffer when an
// error jumps out of the encoding.
bool jpeg_encode_into(const Pixels& px, unsigned char*& out, unsigned long& out_len) {
  jpeg_compress_struct cinfo;
  JpegFailure failure;
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  failure.mgr.emit_message = jpeg_quiet;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_len);
  cinfo.image_width = px.width;
  cinfo.image_height = px.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set above, and they reset the quantisation
  // tables, so the quality comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{px.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, although the compressor only reads the samples.
    auto* row = const_cast<JSAMPROW>(px.data.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::optional<kelo::SecretBytes> jpeg_encode(const Pixels& px) {
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  const bool ok = jpeg_encode_into(px, out, out_len);
  std::optional<kelo::SecretBytes> result;
  // The encoded bytes are copied into a SecretBytes, after which the library's buffer is wiped and
  // released. That buffer comes from malloc, hence free and not delete.
  if (ok && out != nullptr) result.emplace(out, out + out_len);
  if (out != nullptr) {
    kelo::secure_wipe(out, out_len);
    std::free(out);
  }
  return result;
}

// --- PNG and WebP -------------------------------------------------------------

std::optional<Pixels> png_decode(std::span<const std::uint8_t> in) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Only the header is read here, so the dimensions can be checked before the pixel buffer exists.
  if (!png_image_begin_read_from_memory(&image, in.data(), in.size())) return std::nullopt;
  if (!within_decode_limits(image.width, image.height, 4)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Asking for RGBA makes libpng convert palette, grey and 16-bit images too, so every PNG leaves
  // with four 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  Pixels px;
  px.width = image.width;
  px.height = image.height;
  px.channels = 4;
  px.data.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is the layout Pixels promises.
  if (!png_image_finish_read(&image, nullptr, px.data.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return px;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_probe(std::span<const std::uint8_t> in) {
  int w = 0, h = 0;
  if (!WebPGetInfo(in.data(), in.size(), &w, &h)) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<Pixels> webp_decode(std::span<const std::uint8_t> in) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(in.data(), in.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  const auto size = webp_probe(in);
  if (!size || !within_decode_limits(size->first, size->second, 4) ||
      bounds::webp_decoder_bytes(features, 4) > kDecodeMaxAlloc)
    return std::nullopt;
  Pixels px;
  px.width = size->first;
  px.height = size->second;
  px.channels = 4;
  px.data.resize(std::size_t{px.width} * px.height * 4);
  if (WebPDecodeRGBAInto(in.data(), in.size(), px.data.data(), px.data.size(), static_cast<int>(px.width * 4)) ==
      nullptr)
    return std::nullopt;
  return px;
}

// Takes three or four channels: a JPEG that arrives labelled as PNG decodes to RGB and still ends
// up here. libwebp's default settings may change the colour values under fully transparent pixels;
// visible pixels are kept exactly.
std::optional<kelo::SecretBytes> webp_encode_lossless(const Pixels& px) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(px.width * px.channels);
  const std::size_t len =
      px.channels == 4
          ? WebPEncodeLosslessRGBA(px.data.data(), static_cast<int>(px.width), static_cast<int>(px.height), stride, &out)
          : WebPEncodeLosslessRGB(px.data.data(), static_cast<int>(px.width), static_cast<int>(px.height), stride, &out);
  std::optional<kelo::SecretBytes> result;
  if (len > 0 && out != nullptr) result.emplace(out, out + len);
  if (out != nullptr) {
    kelo::secure_wipe(out, len);
    // Memory allocated by libwebp is returned through its own free function.
    WebPFree(out);
  }
  return result;
}

// Only the JPEG branch writes orientation, so callers must initialise it; 1 means no turn.
std::optional<Pixels> decode_any(std::span<const std::uint8_t> in, int& orientation) {
  const auto format = image_format_of(in);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageFormat::Png: return png_decode(in);
    case ImageFormat::Jpeg: return jpeg_decode(in, orientation);
    case ImageFormat::WebP: return webp_decode(in);
  }
  return std::nullopt;
}

// The pixels as the EXIF orientation says they should be seen.
Pixels apply_orientation(Pixels in, int orientation) {
  if (orientation <= 1 || orientation > 8) return in;
  // Orientations 5 to 8 exchange the axes, so width and height trade places.
  const bool swap = orientation >= 5;
  Pixels out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.channels = in.channels;
  out.data.resize(in.data.size());
  const std::uint32_t w = in.width, h = in.height, c = in.channels;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // (ox, oy) is where source pixel (x, y) lands. With orientation 6 and a 4 x 3 source, the
      // output is 3 x 4 and pixel (0, 0) goes to (2, 0), the top right corner: a quarter turn
      // clockwise.
      std::uint32_t ox = x, oy = y;
      switch (orientation) {
        case 2: ox = w - 1 - x; break;
        case 3: ox = w - 1 - x; oy = h - 1 - y; break;
        case 4: oy = h - 1 - y; break;
        case 5: ox = y; oy = x; break;
        case 6: ox = h - 1 - y; oy = x; break;
        case 7: ox = h - 1 - y; oy = w - 1 - x; break;
        case 8: ox = y; oy = w - 1 - x; break;
        default: break;
      }
      std::memcpy(out.data.data() + (std::size_t{oy} * out.width + ox) * c,
                  in.data.data() + (std::size_t{y} * w + x) * c, c);
    }
  }
  return out;
}

// --- Lanczos3 -------------------------------------------------------------------

double sinc(double x) {
  // The limit at zero, where the formula below would divide zero by zero.
  if (x == 0.0) return 1.0;
  const double a = x * M_PI;
  return std::sin(a) / a;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// One pass along one axis: `count` lines of `in_len` samples (spaced by
// `in_step`, lines by `in_line`) into lines of `out_len` samples.
struct Axis {
  std::uint32_t in_len, out_len;
};

struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] entries per output, at offset[i]
  // Outputs near an edge have fewer taps, so the weights are packed back to back and found by
  // offset.
  std::vector<std::size_t> offset;
};

Taps make_taps(Axis axis) {
  const double ratio = static_cast<double>(axis.in_len) / axis.out_len;
  // When shrinking, the kernel is widened by the ratio so that every source sample contributes and
  // fine detail does not alias; when enlarging it keeps its natural reach of 3.
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  Taps taps;
  taps.first.resize(axis.out_len);
  taps.count.resize(axis.out_len);
  taps.offset.resize(axis.out_len);
  for (std::uint32_t i = 0; i < axis.out_len; ++i) {
    // Sample centres sit at half positions. Going from 4800 to 2400, the ratio is 2 and the
    // support 6: output 0 has centre 1, range -5 to 7, clipped to 0 to 7, so 7 taps; output 10 has
    // centre 21, range 15 to 27, so 12 taps.
    const double center = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t from = std::max<std::int64_t>(lo, 0);
    const std::int64_t to = std::min<std::int64_t>(hi, axis.in_len);
    taps.first[i] = static_cast<std::uint32_t>(from);
    taps.offset[i] = taps.weights.size();
    double sum = 0.0;
    const std::size_t start = taps.weights.size();
    for (std::int64_t j = from; j < to; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - center) / scale);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    taps.count[i] = static_cast<std::uint32_t>(to - from);
    // Scaling the weights to a sum of 1 keeps flat areas at their value, also at the edges where
    // part of the kernel was cut off.
    if (sum != 0.0)
      for (std::size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
  }
  return taps;
}

// The kernel has negative lobes, so sums can overshoot near sharp edges: 262.4 becomes 255 and
// -3.6 becomes 0 instead of wrapping.
std::uint8_t clamp_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace compress_impl

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  // The smaller ratio satisfies both sides: 4800 x 3000 gives min(0.5, 0.8) = 0.5 and so 2400 x
  // 1500. For 20000 x 1 the height rounds to 0 and is raised to 1.
  const double ratio = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  const auto w = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(width * ratio)), 1);
  const auto h = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(height * ratio)), 1);
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(w, max_side)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(h, max_side))};
}

Pixels lanczos3_resize(const Pixels& in, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t c = in.channels;
  // Horizontal pass into floats, then vertical into bytes. The horizontal
  // rows are made as the vertical taps reach them and kept only while a
  // tap still needs them: a window of rows, never the whole image again.
  const compress_impl::Taps horizontal = compress_impl::make_taps({in.width, width});
  const compress_impl::Taps vertical = compress_impl::make_taps({in.height, height});
  const std::size_t line = std::size_t{width} * c;
  // The ring needs as many rows as the longest vertical tap run. Consecutive rows then fall into
  // different slots, so rows used for one output line do not overwrite each other.
  std::uint32_t window = 1;
  for (const auto n : vertical.count) window = std::max(window, n);
  std::vector<float, kelo::ZeroizingAllocator<float>> rows(line * window);
  // Records which source row each slot holds. The signed 64-bit type leaves -1 free to mean empty
  // beside every possible row number.
  std::vector<std::int64_t> row_in_slot(window, -1);
  const auto horizontal_row = [&](std::uint32_t y) -> const float* {
    float* out = rows.data() + std::size_t{y % window} * line;
    // Neighbouring output lines share most source rows, and the first tap never moves backwards,
    // so an overwritten row is not asked for again.
    if (row_in_slot[y % window] == y) return out;
    row_in_slot[y % window] = y;
    const std::uint8_t* row = in.data.data() + std::size_t{y} * in.width * c;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = horizontal.weights.data() + horizontal.offset[x];
      for (std::uint32_t ch = 0; ch < c; ++ch) {
        float acc = 0.0f;
        for (std::uint32_t k = 0; k < horizontal.count[x]; ++k)
          acc += w[k] * static_cast<float>(row[(std::size_t{horizontal.first[x]} + k) * c + ch]);
        out[std::size_t{x} * c + ch] = acc;
      }
    }
    return out;
  };
  Pixels result;
  result.width = width;
  result.height = height;
  result.channels = c;
  result.data.resize(std::size_t{width} * height * c);
  std::vector<float> acc(line);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = vertical.weights.data() + vertical.offset[y];
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      const float* src = horizontal_row(vertical.first[y] + k);
      for (std::size_t i = 0; i < line; ++i) acc[i] += w[k] * src[i];
    }
    std::uint8_t* dst = result.data.data() + std::size_t{y} * line;
    for (std::size_t i = 0; i < line; ++i) dst[i] = compress_impl::clamp_byte(acc[i]);
  }
  // acc is a plain vector, unlike rows with its zeroizing allocator, so the picture data left in
  // it is wiped by hand.
  kelo::secure_wipe(acc.data(), acc.size() * sizeof(float));
  return result;
}

// An empty outcome means keep the original, whether nothing needed doing, decoding failed or no
// bytes were saved.
CompressOutcome compress_for_import(std::span<const std::uint8_t> bytes, std::string_view content_type) {
  const std::size_t n = bytes.size();
  bool to_jpeg = false;
  // PNGs have no size condition and go straight to decoding.
  if (content_type == "image/png") {
  } else if (content_type == "image/jpeg") {
    to_jpeg = true;
    // Larger files skip the probe: 300000 bytes at 1000 x 800 are re-encoded unscaled. A
    // 200000-byte file goes on only if its longer side exceeds 2400.
    if (n <= kJpegAlwaysReencodeAbove) {
      compress_impl::JpegHeader header;
      int ignored = 1;
      if (!compress_impl::jpeg_read(bytes, header, nullptr, ignored, nullptr)) return {};
      if (std::max(header.width, header.height) <= kMaxSide) return {};
    }
  } else if (content_type == "image/webp") {
    const auto size = compress_impl::webp_probe(bytes);
    if (!size || std::max(size->first, size->second) <= kMaxSide) return {};
  } else {
    return {};
  }

  int orientation = 1;
  auto decoded = compress_impl::decode_any(bytes, orientation);
  if (!decoded) return {};
  Pixels pixels = compress_impl::apply_orientation(std::move(*decoded), orientation);
  if (pixels.width > kMaxSide || pixels.height > kMaxSide) {
    const auto [w, h] = fit_within(pixels.width, pixels.height, kMaxSide);
    pixels = lanczos3_resize(pixels, w, h);
  }
  // The content type may disagree with the bytes. A PNG or WebP labelled as JPEG decodes to four
  // channels, which jpeg_encode cannot take because it steps through rows of three.
  if (to_jpeg && pixels.channels != 3) return {};
  auto encoded = to_jpeg ? compress_impl::jpeg_encode(pixels) : compress_impl::webp_encode_lossless(pixels);
  // Equal size counts as no gain, so the original also wins a tie.
  if (!encoded || encoded->size() >= n) return {};
  CompressOutcome outcome;
  outcome.recompressed = true;
  outcome.bytes = std::move(*encoded);
  outcome.content_type = to_jpeg ? "image/jpeg" : "image/webp";
  return outcome;
}

}  // namespace kelo_core::plugins::attachments
