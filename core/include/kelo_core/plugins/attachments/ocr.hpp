// Text recognition in images and scanned pages: the three OCR models (text
// detection, line direction, line recognition) and their character
// dictionary, loaded once per process; bounded image decoding; and the
// recognition pipeline that turns one decoded image into its text lines in
// reading order.
//
// The inference runtime is behind `OcrRuntime`/`OcrModel`, so this code carries no
// inference library; the desktop supplies one. A model may be run from
// several threads at once: an `OcrModel` makes that safe itself.
//
// Thread safety: `init_from_base` runs once (later callers wait, then only
// read); the loaded models are shared read-only. Everything here is
// blocking and CPU-bound: call it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"

namespace kelo_core::plugins::attachments::ocr {

inline constexpr std::string_view kDetectorName = "ppocrv5-mobile-det";
inline constexpr std::string_view kRecogniserName = "ppocrv5-mobile-rec";
inline constexpr std::string_view kClassifierName = "ppocrv5-cls";
inline constexpr std::string_view kModelExtension = ".onnx";
inline constexpr std::string_view kDictionaryName = "ppocrv5_dict.txt";
inline constexpr std::uint32_t kMaxSide = 20000;
inline constexpr std::uint64_t kMaxDecodeBytes = 268435456;
inline constexpr std::uint32_t kMinSide = 96;

// A dense float tensor, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class OcrModel {
 public:
  virtual ~OcrModel() = default;
  // One input, its one output; nothing when the run fails.
  virtual std::optional<Tensor> run(const Tensor& input) const = 0;
};

class OcrRuntime {
 public:
  virtual ~OcrRuntime() = default;
  // Nothing when the runtime refuses the file.
  virtual std::unique_ptr<OcrModel> load(const std::filesystem::path& file) const = 0;
};

enum class LoadFailure : std::uint8_t { Missing, Invalid, DictionaryUnavailable };

struct OcrModels {
  std::unique_ptr<OcrModel> detector;
  std::unique_ptr<OcrModel> recogniser;
  std::unique_ptr<OcrModel> classifier;
  // Index 0 the blank (""), then the file's lines, then " ".
  std::vector<std::string> dictionary;

  static kelo::Result<OcrModels, LoadFailure> load_from_base(const std::filesystem::path& base,
                                                             const OcrRuntime& runtime);
};

kelo::Result<std::unique_ptr<OcrModel>, LoadFailure> load_model(const std::filesystem::path& file,
                                                             const OcrRuntime& runtime);
// The dictionary of a file's text; nothing when no line remains.
std::optional<std::vector<std::string>> dictionary_from_text(std::string_view text);

// Loads the process's models the first time; afterwards only tells whether
// they are there.
bool init_from_base(const std::filesystem::path& base, const OcrRuntime& runtime);
// The process's models, or nothing.
const OcrModels* models();

bool is_ocr_image(std::string_view content_type, std::string_view filename);

// 8-bit samples, rows packed; 1 (grey), 2 (grey and alpha), 3 (RGB) or 4
// (RGBA) channels.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const Image&, const Image&) = default;
};

enum class ImageFormat : std::uint8_t { Jpeg, Png, Webp };
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> bytes);
// Width and height from the header alone.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(std::span<const std::uint8_t> bytes);
// Why an image was not decoded: "not_an_image", "too_large" (a side over
// 20,000 pixels, or more than 256 MiB for the decoder with its own
// buffers), "too_many_scans" (a JPEG of more scans than any encoder
// writes), "corrupt".
enum class ImageRefusal : std::uint8_t { NotAnImage, TooLarge, TooManyScans, Corrupt };
std::string_view to_string(ImageRefusal r) noexcept;
// JPEG, PNG or WebP within the limits above, checked before any pixel is
// decoded; the refusal otherwise.
kelo::Result<Image, ImageRefusal> decode_checked(std::span<const std::uint8_t> bytes);
// decode_checked without the reason.
std::optional<Image> decode_bounded(std::span<const std::uint8_t> bytes);

struct OcrOutput {
  std::vector<std::string> lines;
  // The lines joined by line feeds.
  std::string text() const;
};

// Asked between text lines; true ends the recognition with the lines so far.
using StopCheck = std::function<bool()>;
// Never fails: what goes wrong yields fewer lines.
OcrOutput recognize(const OcrModels& models, const Image& image, const StopCheck& stop = {});

// What an image attachment gives before any pixel is decoded (no models:
// Unsupported; no image signature or no readable header: Failed; a side
// under 96 pixels: Unsupported); nothing when its pixels are to be read.
std::optional<text_cache::ExtractedText> outcome_before_decoding(const OcrModels* models,
                                                                 std::span<const std::uint8_t> bytes);
// The record of recognised text, source Image.
text_cache::ExtractedText image_text(const OcrOutput& output);

// An image attachment's text, source Image, with the process's models,
// decoded in this process (the desktop decodes in its parser process and
// recognises what it sends back).
text_cache::ExtractedText extract_image(std::span<const std::uint8_t> bytes);
text_cache::ExtractedText extract_image_with(const OcrModels* models, std::span<const std::uint8_t> bytes);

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
