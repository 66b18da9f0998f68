// Recognition of one image: the detector's probability map, its text
// regions as padded boxes in reading order, each box's crop turned upright
// when the classifier says so, and the recogniser's scores decoded greedily.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/attachments.hpp"
#include "plugins/attachments/ocr_pipeline.hpp"

namespace kelo_core::plugins::attachments::ocr {

namespace pipeline {

namespace {

// A map value above 0.3 makes a pixel part of a region, but the region survives only if it has at
// least 12 such pixels and their mean is above 0.6. A wide, faint smear therefore joins up and is
// then dropped.
constexpr float kRegionThreshold = 0.3f;
constexpr float kRegionMeanFloor = 0.6f;
constexpr std::uint32_t kRegionMinPixels = 12;
// Height in map pixels of the horizontal bands that put boxes into reading order.
constexpr std::uint32_t kBand = 12;

// Float to integer without undefined behaviour: the negated test sends NaN, zero and negatives to
// 0, and values from 2^32 up saturate, since casting an out-of-range float is undefined in C++.
std::uint32_t ocr_truncate(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Rounds down to a multiple of 32 but never below 32, so a very thin image still gets a usable
// side: a scaled side of 540 becomes 512, and 20 becomes 32 rather than 0.
std::uint32_t ocr_detector_side(std::uint32_t side, float s) {
  const std::uint32_t scaled = ocr_truncate(static_cast<float>(side) * s) / 32 * 32;
  return std::max<std::uint32_t>(scaled, 32);
}

// For each output coordinate: the first source index and its weights.
struct OcrTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Weights for one axis, so resize can run each axis by itself. For src 4 and dst 2 the ratio is 2;
// output 0 has its centre at 1, takes source pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25,
// and after division by 1.75 they are 3/7, 3/7 and 1/7. Both sizes must be above zero.
OcrTaps ocr_triangle_taps(std::uint32_t src, std::uint32_t dst) {
  OcrTaps t;
  t.first.resize(dst);
  t.weights.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float sratio = std::max(ratio, 1.0f);
  const float support = sratio;  // the triangle reaches one source pixel, widened when shrinking
  for (std::uint32_t x = 0; x < dst; ++x) {
    const float centre = (static_cast<float>(x) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(std::clamp<float>(std::floor(centre - support), 0.0f,
                                                                  static_cast<float>(src - 1)));
    // The lower bound of left + 1 gives every output at least one tap, and the upper bound keeps
    // the last tap inside the source.
    const auto right = static_cast<std::int64_t>(std::clamp<float>(std::ceil(centre + support),
                                                                   static_cast<float>(left + 1),
                                                                   static_cast<float>(src)));
    std::vector<float> w;
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      // Pixel i has its centre at i + 0.5, so the half is taken off the output's centre before the
      // distance is measured.
      const float d = std::fabs((static_cast<float>(i) - (centre - 0.5f)) / sratio);
      const float k = d < 1.0f ? 1.0f - d : 0.0f;
      w.push_back(k);
      sum += k;
    }
    // Taps cut off at an image edge would sum to less than the full triangle; dividing by the sum
    // keeps the brightness there unchanged.
    if (sum > 0)
      for (auto& k : w) k /= sum;
    t.first[x] = static_cast<std::uint32_t>(left);
    t.weights[x] = std::move(w);
  }
  return t;
}

std::uint8_t ocr_to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// [1, 3, h, w] of an RGB image, each sample (v / 255 - mean[c]) / std[c].
Tensor ocr_tensor(const Image& rgb, const float mean[3], const float stddev[3]) {
  // Pixels are interleaved in the image but planar in the tensor: channel c of pixel i moves from
  // i * 3 + c to c * plane + i.
  Tensor t;
  t.shape = {1, 3, rgb.height, rgb.width};
  const std::size_t plane = static_cast<std::size_t>(rgb.width) * rgb.height;
  t.data.resize(plane * 3);
  for (std::size_t i = 0; i < plane; ++i)
    for (int c = 0; c < 3; ++c)
      t.data[c * plane + i] = (static_cast<float>(rgb.pixels[i * 3 + c]) / 255.0f - mean[c]) / stddev[c];
  return t;
}

// Copies row by row without bounds checks, so the caller must keep x0 + w and y0 + h within the
// image; recognize does this by clamping its corners first.
Image ocr_crop(const Image& rgb, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  Image out{w, h, 3, {}};
  out.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(rgb.pixels.data() + ((static_cast<std::size_t>(y0) + y) * rgb.width + x0) * 3, w * 3,
                out.pixels.data() + static_cast<std::size_t>(y) * w * 3);
  return out;
}

// Reversing the pixel order flips rows and columns at once, which is a half turn. Channels are
// swapped like for like so the colours stay, and with an odd pixel count the middle one stays put.
void ocr_rotate_180(Image& rgb) {
  const std::size_t n = static_cast<std::size_t>(rgb.width) * rgb.height;
  for (std::size_t i = 0; i < n / 2; ++i)
    for (int c = 0; c < 3; ++c) std::swap(rgb.pixels[i * 3 + c], rgb.pixels[(n - 1 - i) * 3 + c]);
}

bool ocr_has_visible(std::string_view s) {
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    if (!kelo::utf8::is_white_space(d.cp)) return true;
    s.remove_prefix(d.len);
  }
  return false;
}

}  // namespace

// Scales the longer side down to 960 at most and never enlarges, apart from the 32 minimum. 1920 x
// 1080 gives a scale of 0.5, then 960 x 540, then 960 x 512. As each side is rounded separately
// the aspect ratio can shift a little, so recognize maps boxes back with one factor per axis.
std::pair<std::uint32_t, std::uint32_t> detector_size(std::uint32_t width, std::uint32_t height) {
  const float s = std::min(1.0f, 960.0f / static_cast<float>(std::max(width, height)));
  return {ocr_detector_side(width, s), ocr_detector_side(height, s)};
}

// Flood fill over the eight neighbours of each pixel above the threshold, with an explicit stack
// so that a large region cannot exhaust the call stack. The map must hold at least width * height
// values, row by row.
std::vector<Box> text_boxes(std::span<const float> map, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  std::vector<bool> visited(n, false);
  std::vector<std::size_t> stack;
  std::vector<Box> boxes;
  for (std::size_t start = 0; start < n; ++start) {
    // The comparison is negated so that a NaN counts as background.
    if (visited[start] || !(map[start] > kRegionThreshold)) continue;
    visited[start] = true;
    stack.push_back(start);
    float sum = 0;
    std::uint32_t count = 0;
    std::uint32_t minx = width, miny = height, maxx = 0, maxy = 0;
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const auto x = static_cast<std::uint32_t>(p % width);
      const auto y = static_cast<std::uint32_t>(p / width);
      sum += map[p];
      ++count;
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          // Signed 64-bit coordinates let a neighbour left of or above the map come out as -1 and
          // be rejected instead of wrapping round.
          const std::int64_t nx = static_cast<std::int64_t>(x) + dx;
          const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const std::size_t q = static_cast<std::size_t>(ny) * width + static_cast<std::size_t>(nx);
          if (visited[q] || !(map[q] > kRegionThreshold)) continue;
          // Marked when pushed, not when popped; otherwise several neighbours could push the same
          // pixel and it would count more than once in the sum and the size.
          visited[q] = true;
          stack.push_back(q);
        }
    }
    if (count < kRegionMinPixels || !(sum / static_cast<float>(count) > kRegionMeanFloor)) continue;
    // The detector marks a text line's shrunk core: the box grows back by
    // area x 1.5 / perimeter of the region's rectangle, the expansion the
    // detector was trained against (a fixed share of the shorter span cut
    // the ascenders and the spaces of every line).
    const float rw = static_cast<float>(maxx - minx + 1);
    const float rh = static_cast<float>(maxy - miny + 1);
    // A region of 20 x 4 pixels gives 1.5 * 80 / 48 = 2.5, so it grows by 3 on each side.
    const auto pad = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(1.5f * rw * rh / (2.0f * (rw + rh)))));
    // The lower corner is compared before subtracting because the values are unsigned. The upper
    // corner is clamped to the last pixel and then raised by one, as x1 and y1 are exclusive.
    boxes.push_back({minx > pad ? minx - pad : 0, miny > pad ? miny - pad : 0, std::min(width - 1, maxx + pad) + 1,
                     std::min(height - 1, maxy + pad) + 1});
  }
  // Top to bottom by band, then left to right. Vertical centres 12 to 23 all fall in band 1, so
  // words of one line with slightly different heights still sort by x. Fixed bands keep the
  // ordering transitive, which the sort requires; a test such as "centres closer than 12" would
  // not.
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    const auto band = [](const Box& x) { return (x.y0 + (x.y1 - x.y0) / 2) / kBand; };
    if (band(a) != band(b)) return band(a) < band(b);
    return a.x0 < b.x0;
  });
  return boxes;
}

// Takes the best class of each step, drops class 0 as the blank and merges direct repeats: classes
// 5, 5, 0, 5 give entry 5 twice, because the blank separates the last one. Class k is looked up at
// dictionary index k, so the dictionary needs a placeholder at index 0. The scores must hold steps
// * classes values.
Line ctc_decode(std::span<const float> scores, std::size_t steps, std::size_t classes,
                const std::vector<std::string>& dictionary) {
  Line line;
  std::int64_t prev = -1;
  float sum = 0;
  std::uint32_t n = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const auto row = scores.subspan(t * classes, classes);
    std::size_t k = 0;
    float best = std::numeric_limits<float>::lowest();
    float total = 0;
    for (std::size_t c = 0; c < classes; ++c) {
      if (row[c] > best) {
        best = row[c];
        k = c;
      }
      total += row[c];
    }
    float p = best;
    // A row that sums to about 1 is taken as probabilities already. Otherwise the winner's softmax
    // is worked out here; subtracting the best score keeps the exponents at or below zero, so exp
    // cannot overflow.
    if (!(total >= 0.99f && total <= 1.01f)) {
      float denom = 0;
      for (std::size_t c = 0; c < classes; ++c) denom += std::exp(row[c] - best);
      p = denom == 0 ? 0 : std::exp(row[k] - best) / denom;
    }
    if (k != 0 && k < dictionary.size() && static_cast<std::int64_t>(k) != prev) {
      line.text += dictionary[k];
      sum += p;
      ++n;
    }
    // Updated for blanks and for classes outside the dictionary too, as it is the previous step
    // that decides whether a character is a repeat, not the previous character written.
    prev = static_cast<std::int64_t>(k);
  }
  // Mean over the characters written, not over the steps; a line without any gets 0 and so fails
  // the caller's threshold.
  line.confidence = n == 0 ? 0 : sum / static_cast<float>(n);
  return line;
}

Image to_rgb(const Image& image) {
  if (image.channels == 3) return image;
  Image out{image.width, image.height, 3, {}};
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  out.pixels.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * image.channels;
    // With one or two channels the first is the grey value and is repeated; with more, the first
    // three are copied and the rest ignored.
    const bool grey = image.channels <= 2;
    for (int c = 0; c < 3; ++c) out.pixels[i * 3 + c] = grey ? p[0] : p[c];
  }
  return out;
}

Image resize(const Image& rgb, std::uint32_t width, std::uint32_t height) {
  const auto hx = ocr_triangle_taps(rgb.width, width);
  const auto vy = ocr_triangle_taps(rgb.height, height);
  // Horizontal, then vertical, kept in floats between: only the rows the
  // vertical taps still reach, never a whole image of floats.
  std::size_t window = 1;
  // The widest vertical tap list sets the number of row slots. The rows one output line needs are
  // consecutive and no more than this, so no two of them share a slot modulo the window.
  for (const auto& w : vy.weights) window = std::max(window, w.size());
  const std::size_t line = static_cast<std::size_t>(width) * 3;
  std::vector<float> rows(line * window);
  std::vector<std::int64_t> row_in_slot(window, -1);
  // Returns source row y already resized horizontally, computing it only if its slot holds another
  // row. The first taps never move backwards as the output row grows, so an overwritten row is not
  // needed again. The pointer is good only until its slot is reused.
  const auto horizontal_row = [&](std::size_t y) -> const float* {
    float* out = rows.data() + (y % window) * line;
    if (row_in_slot[y % window] == static_cast<std::int64_t>(y)) return out;
    row_in_slot[y % window] = static_cast<std::int64_t>(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const auto& w = hx.weights[x];
      for (std::size_t i = 0; i < w.size(); ++i) {
        const std::uint8_t* p = rgb.pixels.data() + (y * rgb.width + hx.first[x] + i) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[i] * static_cast<float>(p[c]);
      }
      for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(x) * 3 + c] = acc[c];
    }
    return out;
  };
  Image out{width, height, 3, {}};
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::vector<float> acc(line);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& w = vy.weights[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t i = 0; i < w.size(); ++i) {
      const float* p = horizontal_row(static_cast<std::size_t>(vy.first[y]) + i);
      for (std::size_t k = 0; k < line; ++k) acc[k] += w[i] * p[k];
    }
    for (std::size_t k = 0; k < line; ++k)
      out.pixels[static_cast<std::size_t>(y) * line + k] = ocr_to_byte(acc[k]);
  }
  return out;
}

}  // namespace pipeline

// Returns the lines in reading order. Failures are not reported: a bad detector result gives an
// empty output, and a bad recogniser result loses only that box.
OcrOutput recognize(const OcrModels& models, const Image& image, const StopCheck& stop) {
  using namespace pipeline;
  OcrOutput out;
  if (image.width == 0 || image.height == 0) return out;
  // An RGB image is read where it is: a copy would double the largest
  // buffer recognition holds.
  Image converted;
  // Declared after the buffer and so destroyed before it, which lets it wipe the converted pixels
  // on every way out while they still exist.
  const struct WipeOnExit {
    Image& image;
    ~WipeOnExit() { kelo::secure_wipe(image.pixels.data(), image.pixels.size()); }
  } wipe_converted{converted};
  if (image.channels != 3) converted = to_rgb(image);
  const Image& rgb = image.channels == 3 ? image : converted;
  const std::uint32_t W = rgb.width;
  const std::uint32_t H = rgb.height;
  const auto [dw, dh] = detector_size(W, H);
  static constexpr float kDetMean[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float kDetStd[3] = {0.229f, 0.224f, 0.225f};
  static constexpr float kHalf[3] = {0.5f, 0.5f, 0.5f};
  const auto map = models.detector->run(ocr_tensor(resize(rgb, dw, dh), kDetMean, kDetStd));
  // The map must be [_, _, dh, dw] with enough data, because text_boxes indexes it by these sizes
  // without checking.
  if (!map || map->shape.size() != 4 || map->shape[2] != dh || map->shape[3] != dw ||
      map->data.size() < static_cast<std::size_t>(dw) * dh)
    return out;
  const float sx = static_cast<float>(W) / static_cast<float>(dw);
  const float sy = static_cast<float>(H) / static_cast<float>(dh);
  for (const auto& box : text_boxes(std::span(map->data).first(static_cast<std::size_t>(dw) * dh), dw, dh)) {
    // Asked once per box; stopping keeps the lines already read.
    if (stop && stop()) break;
    // Back from map to image pixels: with W 1920 and dw 960, a box from 10 to 50 becomes 20 to
    // 100. The start is held at W - 1 and the end at W, so the crop stays inside the image.
    const std::uint32_t X0 = std::min(W - 1, ocr_truncate(static_cast<float>(box.x0) * sx));
    const std::uint32_t X1 = std::min(W, ocr_truncate(static_cast<float>(box.x1) * sx));
    const std::uint32_t Y0 = std::min(H - 1, ocr_truncate(static_cast<float>(box.y0) * sy));
    const std::uint32_t Y1 = std::min(H, ocr_truncate(static_cast<float>(box.y1) * sy));
    const std::uint32_t cw = X1 < X0 ? 0 : X1 - X0;
    const std::uint32_t ch = Y1 < Y0 ? 0 : Y1 - Y0;
    if (cw < 4 || ch < 4) continue;
    Image crop = ocr_crop(rgb, X0, Y0, cw, ch);
    // The second score must pass 0.9 for the crop to be turned. If the classifier fails or its
    // output has another shape, the crop is read as it stands.
    if (const auto cls = models.classifier->run(ocr_tensor(resize(crop, 192, 48), kHalf, kHalf));
        cls && cls->shape.size() == 2 && cls->shape[1] >= 2 && cls->data.size() >= 2) {
      const float p0 = cls->data[0];
      const float p1 = cls->data[1];
      if (p1 > 0.9f && p1 > p0) ocr_rotate_180(crop);
    }
    // Height 48 with the crop's proportions kept: 300 x 30 becomes 480 x 48. The clamp bounds the
    // tensor for extremely long or narrow boxes.
    const float scaled = std::round(static_cast<float>(cw) * 48.0f / static_cast<float>(ch));
    const auto tw = static_cast<std::uint32_t>(std::clamp(scaled, 8.0f, 2400.0f));
    const auto rec = models.recogniser->run(ocr_tensor(resize(crop, tw, 48), kHalf, kHalf));
    // Expected as [batch, steps, classes], of which only the first batch entry is read. The signs
    // are checked before the casts, as a negative size would turn into a huge one.
    if (!rec || rec->shape.size() != 3 || rec->shape[0] < 1 || rec->shape[1] < 0 || rec->shape[2] < 1) continue;
    const auto steps = static_cast<std::size_t>(rec->shape[1]);
    const auto classes = static_cast<std::size_t>(rec->shape[2]);
    if (rec->data.size() < steps * classes) continue;
    auto line = ctc_decode(std::span(rec->data).first(steps * classes), steps, classes, models.dictionary);
    if (line.confidence >= 0.5f && ocr_has_visible(line.text)) out.lines.push_back(std::move(line.text));
  }
  return out;
}

}  // namespace kelo_core::plugins::attachments::ocr
