// Recompression of imported images: PNG to lossless WebP, large JPEGs
// re-encoded at quality 85, the 2400-pixel box, the decode limits, results
// that are not smaller, photos taken rotated (EXIF orientation), and small
// files that would make the decoder spend far beyond the limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "crafted_images.hpp"
#include "plugins/attachments/compress.hpp"

namespace attachment_compress_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using Bytes = std::vector<std::uint8_t>;

struct Image {
  std::uint32_t w = 0, h = 0, c = 3;
  Bytes px;
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return px.data() + (std::size_t{y} * w + x) * c; }
};

Image gradient(std::uint32_t w, std::uint32_t h, std::uint32_t c) {
  Image img{w, h, c, Bytes(std::size_t{w} * h * c)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h));
      if (c == 4) p[3] = 255;
    }
  return img;
}

Image noise(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 3, Bytes(std::size_t{w} * h * 3)};
  std::mt19937 gen(7);
  for (auto& b : img.px) b = static_cast<std::uint8_t>(gen());
  return img;
}

Bytes encode_png(const Image& img) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.w;
  image.height = img.h;
  image.format = img.c == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t len = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &len, 0, img.px.data(), 0, nullptr));
  Bytes out(len);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &len, 0, img.px.data(), 0, nullptr));
  out.resize(len);
  return out;
}

// An EXIF APP1 body carrying only the orientation tag.
Bytes exif_orientation(std::uint16_t value) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1};
  const Bytes entry = {0x01, 0x12, 0, 3, 0, 0, 0, 1, static_cast<std::uint8_t>(value >> 8),
                       static_cast<std::uint8_t>(value), 0, 0};
  b.insert(b.end(), entry.begin(), entry.end());
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

Bytes encode_jpeg(const Image& img, int quality, std::optional<std::uint16_t> orientation = std::nullopt) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&cinfo, &out, &len);
  cinfo.image_width = img.w;
  cinfo.image_height = img.h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (orientation) {
    const auto exif = exif_orientation(*orientation);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(img.px.data() + std::size_t{cinfo.next_scanline} * img.w * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(out, out + len);
  std::free(out);
  return bytes;
}

struct DecodedJpeg {
  Image img;
  std::vector<unsigned> luma_quant;
};

DecodedJpeg decode_jpeg(std::span<const std::uint8_t> in) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, in.data(), in.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  DecodedJpeg d;
  d.img = {cinfo.output_width, cinfo.output_height, 3, Bytes(std::size_t{cinfo.output_width} * cinfo.output_height * 3)};
  for (int i = 0; i < 8; ++i) d.luma_quant.push_back(cinfo.quant_tbl_ptrs[0]->quantval[i]);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.img.px.data() + std::size_t{cinfo.output_scanline} * d.img.w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

Image decode_webp(std::span<const std::uint8_t> in) {
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(in.data(), in.size(), &w, &h);
  EXPECT_NE(px, nullptr);
  Image img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4,
            Bytes(px, px + std::size_t(w) * std::size_t(h) * 4)};
  WebPFree(px);
  return img;
}

TEST(AttachmentCompress, PngBecomesLosslessWebP) {
  // Not resized: every pixel comes back.
  const auto small = gradient(600, 400, 4);
  const auto small_png = encode_png(small);
  const auto kept = att::compress_for_import(small_png, "image/png");
  ASSERT_TRUE(kept.recompressed);
  EXPECT_EQ(kept.content_type, "image/webp");
  EXPECT_LT(kept.bytes.size(), small_png.size());
  const auto back = decode_webp(kept.bytes);
  EXPECT_EQ(back.w, 600u);
  EXPECT_EQ(back.h, 400u);
  EXPECT_EQ(back.px, small.px);

  // 4000 x 3000 goes into the 2400 box.
  const auto big_png = encode_png(gradient(4000, 3000, 3));
  const auto fitted = att::compress_for_import(big_png, "image/png");
  ASSERT_TRUE(fitted.recompressed);
  EXPECT_EQ(fitted.content_type, "image/webp");
  const auto fitted_img = decode_webp(fitted.bytes);
  EXPECT_EQ(fitted_img.w, 2400u);
  EXPECT_EQ(fitted_img.h, 1800u);
}

TEST(AttachmentCompress, JpegPaths) {
  // A small JPEG beyond 2400 pixels: scaled into the box at quality 85.
  const auto wide = encode_jpeg(gradient(3000, 2000, 3), 85);
  ASSERT_LE(wide.size(), att::kJpegAlwaysReencodeAbove);
  const auto scaled = att::compress_for_import(wide, "image/jpeg");
  ASSERT_TRUE(scaled.recompressed);
  EXPECT_EQ(scaled.content_type, "image/jpeg");
  const auto decoded = decode_jpeg(scaled.bytes);
  EXPECT_EQ(decoded.img.w, 2400u);
  EXPECT_EQ(decoded.img.h, 1600u);
  // The standard luminance table scaled for quality 85.
  EXPECT_EQ(decoded.luma_quant, (std::vector<unsigned>{5, 3, 3, 5, 7, 12, 15, 18}));

  // A small JPEG within the box is left alone.
  const auto fits = encode_jpeg(gradient(800, 600, 3), 95);
  EXPECT_FALSE(att::compress_for_import(fits, "image/jpeg").recompressed);

  // Above 256 KiB it is re-encoded, but a larger result is not kept.
  const auto grainy = encode_jpeg(noise(900, 900), 40);
  ASSERT_GT(grainy.size(), att::kJpegAlwaysReencodeAbove);
  EXPECT_FALSE(att::compress_for_import(grainy, "image/jpeg").recompressed);

  // Beyond the decode width limit: refused, unchanged.
  const auto too_wide = encode_jpeg(noise(20001, 10), 100);
  ASSERT_GT(too_wide.size(), att::kJpegAlwaysReencodeAbove);
  EXPECT_FALSE(att::compress_for_import(too_wide, "image/jpeg").recompressed);

  // A CMYK JPEG is scaled too, into RGB.
  const auto cmyk = att::compress_for_import(crafted_images::red_cmyk_jpeg(3000, 2000), "image/jpeg");
  ASSERT_TRUE(cmyk.recompressed);
  const auto cmyk_decoded = decode_jpeg(cmyk.bytes);
  EXPECT_EQ(cmyk_decoded.img.w, 2400u);
  EXPECT_EQ(cmyk_decoded.img.h, 1600u);

  // Other types and bytes that do not decode.
  EXPECT_FALSE(att::compress_for_import(wide, "image/gif").recompressed);
  const Bytes broken = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0};
  EXPECT_FALSE(att::compress_for_import(broken, "image/jpeg").recompressed);
}

// Kept as they are, and refused before the decoder spends (under 32 MiB
// where the unbounded decoder took over 500 MB): its own buffers count
// against the limit and a JPEG's scans are bounded.
TEST(AttachmentCompress, ImagesBeyondTheDecoderLimitsAreKeptAsTheyAre) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides what the decoder takes";
#endif
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view content_type;
  };
  const Case cases[] = {
      {"cut short, 9400 x 9400 progressive", crafted_images::truncated_huge_jpeg(), "image/jpeg"},
      // Within the limits by their pixels (and coefficients), but the file
      // holds a few hundred bytes of the image.
      {"cut short, 9400 x 9400 baseline", crafted_images::cut_short_jpeg(false, 9400, 9400), "image/jpeg"},
      {"cut short, 6000 x 6000 progressive", crafted_images::cut_short_jpeg(true, 6000, 6000), "image/jpeg"},
      {"lossless WebP of 8192 x 8192", crafted_images::data_file("lossless-8192.webp"), "image/webp"},
      {"wide JPEG of 127 scans", crafted_images::progressive_jpeg(2500, 16, 1, true), "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ASSERT_FALSE(c.bytes.empty());
    const auto spent = crafted_images::spent_by(
        [&] { return !att::compress_for_import(c.bytes, c.content_type).recompressed; });
    EXPECT_TRUE(spent.answered);
    EXPECT_LT(spent.peak, 32u << 20);
  }
}

// A 6000 x 6000 photo is scaled within its decoded pixels (108 MB) and a
// window of rows, not a second whole image of floats (173 MB more).
TEST(AttachmentCompress, ALargePhotoIsScaledWithinAWindowOfRows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides what the resize takes";
#endif
  const auto photo = crafted_images::flat_jpeg(6000, 6000);
  const auto spent = crafted_images::spent_by([&] {
    const auto out = att::compress_for_import(photo, "image/jpeg");
    return out.recompressed && decode_jpeg(out.bytes).img.w == 2400;
  });
  EXPECT_TRUE(spent.answered);
  EXPECT_LT(spent.peak, 160u << 20);
}

TEST(AttachmentCompress, RotatedPhotoStaysUpright) {
  // Stored sideways: red on the left, blue on the right, to be turned a
  // quarter clockwise (orientation 6) for viewing.
  Image sideways{3000, 200, 3, Bytes(3000 * 200 * 3)};
  for (std::uint32_t y = 0; y < sideways.h; ++y)
    for (std::uint32_t x = 0; x < sideways.w; ++x) {
      auto* p = sideways.at(x, y);
      p[0] = x < 1500 ? 230 : 10;
      p[2] = x < 1500 ? 10 : 230;
    }
  const auto photo = encode_jpeg(sideways, 90, 6);
  const auto upright = att::compress_for_import(photo, "image/jpeg");
  ASSERT_TRUE(upright.recompressed);
  auto decoded = decode_jpeg(upright.bytes).img;
  // Now tall, red on top and blue below.
  EXPECT_EQ(decoded.w, 160u);
  EXPECT_EQ(decoded.h, 2400u);
  EXPECT_GT(decoded.at(80, 100)[0], 200);
  EXPECT_LT(decoded.at(80, 100)[2], 50);
  EXPECT_GT(decoded.at(80, 2300)[2], 200);
  EXPECT_LT(decoded.at(80, 2300)[0], 50);
}

TEST(AttachmentCompress, BoxFitAndResample) {
  EXPECT_EQ(att::fit_within(3000, 2000, 2400), std::make_pair(2400u, 1600u));
  EXPECT_EQ(att::fit_within(2400, 2400, 2400), std::make_pair(2400u, 2400u));
  EXPECT_EQ(att::fit_within(100000, 3, 2400), std::make_pair(2400u, 1u));
  // A flat image stays flat through Lanczos3.
  att::Pixels flat;
  flat.width = 90;
  flat.height = 30;
  flat.channels = 3;
  flat.data.assign(90 * 30 * 3, 77);
  const auto half = att::lanczos3_resize(flat, 45, 15);
  EXPECT_EQ(half.width, 45u);
  EXPECT_EQ(half.height, 15u);
  for (auto b : half.data) ASSERT_EQ(b, 77);
}

}  // namespace
}  // namespace attachment_compress_test
