// Images decoded here rather than in the application: an image attachment
// for OCR and the DCT images of scanned pages. The application receives
// grey or RGB pixels, or why there are none.
#include <cstdint>
#include <vector>

#include "desktop/extract_wire.hpp"
#include "helper.hpp"
#include "kelo_core/attachments.hpp"

namespace kelo_extract {

namespace {

namespace wire = desktop::extract_wire;
namespace ocr = kelo_core::plugins::attachments::ocr;

void send_refusal(ocr::ImageRefusal why, FrameWriter& out) {
  const std::uint8_t code = static_cast<std::uint8_t>(why);
  out.frame(wire::kRefused, std::span(&code, 1));
}

}  // namespace

void send_pixels(char tag, std::uint32_t w, std::uint32_t h, const std::uint8_t* bytes, std::size_t n,
                 FrameWriter& out) {
  std::vector<std::uint8_t> payload;
  payload.reserve(8 + n);
  put_u32(payload, w);
  put_u32(payload, h);
  payload.insert(payload.end(), bytes, bytes + n);
  out.frame(tag, payload);
}

std::optional<ocr::ImageRefusal> send_decoded(std::span<const std::uint8_t> encoded, FrameWriter& out) {
  auto decoded = ocr::decode_checked(encoded);
  if (!decoded) return decoded.error();
  ocr::Image& image = *decoded;
  // Alpha is dropped, as recognition would drop it.
  if (image.channels == 1 || image.channels == 3) {
    send_pixels(image.channels == 1 ? wire::kGreyImage : wire::kRgbImage, image.width, image.height,
                image.pixels.data(), image.pixels.size(), out);
    return std::nullopt;
  }
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::size_t keep = image.channels == 2 ? 1 : 3;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < keep; ++c) image.pixels[i * keep + c] = image.pixels[i * image.channels + c];
  send_pixels(keep == 1 ? wire::kGreyImage : wire::kRgbImage, image.width, image.height, image.pixels.data(),
              n * keep, out);
  return std::nullopt;
}

void image_pixels(std::span<const std::uint8_t> doc, FrameWriter& out) {
  if (const auto refused = send_decoded(doc, out)) send_refusal(*refused, out);
}

}  // namespace kelo_extract
