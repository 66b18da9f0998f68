// The recognition pipeline's steps: the detector's input size, the text
// boxes of its probability map, CTC decoding and the image conversions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments::ocr {

namespace pipeline {

// Width and height the detector sees.
std::pair<std::uint32_t, std::uint32_t> detector_size(std::uint32_t width, std::uint32_t height);

// A text box in map pixels; x1 and y1 exclusive.
struct Box {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Box&, const Box&) = default;
};
// The padded boxes of the probability map's text regions, in reading order.
std::vector<Box> text_boxes(std::span<const float> map, std::uint32_t width, std::uint32_t height);

struct Line {
  std::string text;
  float confidence = 0;
};
// Greedy CTC over [T, C] scores.
Line ctc_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                const std::vector<std::string>& dictionary);

// 8-bit RGB of any Image.
Image to_rgb(const Image& image);
// Separable triangle-filter resize of an RGB image.
Image resize(const Image& rgb, std::uint32_t width, std::uint32_t height);

}  // namespace pipeline

}  // namespace kelo_core::plugins::attachments::ocr
