// The OCR engine with scripted models: detector sizes, text regions and
// their boxes, reading order, the direction flip, greedy CTC decoding and
// which lines are kept, the dictionary and model loading, and the image
// limits checked before any pixel is decoded, the decoder's own buffers and
// a JPEG's scans counted, and a reader of the models while they load.
#include <gtest/gtest.h>

#include <png.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "crafted_images.hpp"
#include "kelo_core/attachments.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/attachments/ocr_pipeline.hpp"

namespace attachment_ocr_test {

namespace {

namespace ocr = kelo_core::plugins::attachments::ocr;
namespace tc = kelo_core::plugins::attachments::text_cache;
using ocr::pipeline::Box;

struct ScriptedModel final : ocr::OcrModel {
  std::function<std::optional<ocr::Tensor>(const ocr::Tensor&)> answer;
  mutable std::mutex mutex;
  mutable std::vector<ocr::Tensor> inputs;
  std::optional<ocr::Tensor> run(const ocr::Tensor& input) const override {
    std::lock_guard lock(mutex);
    inputs.push_back(input);
    return answer ? answer(input) : std::nullopt;
  }
};

// Models the test scripts: the detector answers `map` (W' x H' of the
// input) through `paint`, the classifier `cls`, the recogniser `rec`.
struct Scripted {
  ocr::OcrModels models;
  ScriptedModel* det;
  ScriptedModel* cls;
  ScriptedModel* rec;
  Scripted() {
    auto d = std::make_unique<ScriptedModel>();
    auto c = std::make_unique<ScriptedModel>();
    auto r = std::make_unique<ScriptedModel>();
    det = d.get();
    cls = c.get();
    rec = r.get();
    models.detector = std::move(d);
    models.classifier = std::move(c);
    models.recogniser = std::move(r);
    models.dictionary = *ocr::dictionary_from_text("a\nb\n");  // "", a, b, " "
  }
  // A map of zeros with `value` on the given rectangles (inclusive).
  void paint(std::vector<Box> rects, float value = 0.9f) {
    det->answer = [rects, value](const ocr::Tensor& in) {
      const auto h = in.shape[2];
      const auto w = in.shape[3];
      ocr::Tensor map{{1, 1, h, w}, std::vector<float>(static_cast<std::size_t>(h * w), 0.0f)};
      for (const auto& r : rects)
        for (auto y = r.y0; y <= r.y1; ++y)
          for (auto x = r.x0; x <= r.x1; ++x) map.data[y * w + x] = value;
      return std::optional(map);
    };
  }
  // Every recogniser run answers these [T, C] rows.
  void read_rows(std::vector<std::vector<float>> rows) {
    rec->answer = [rows](const ocr::Tensor&) {
      ocr::Tensor out{{1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows[0].size())}, {}};
      for (const auto& r : rows) out.data.insert(out.data.end(), r.begin(), r.end());
      return std::optional(out);
    };
  }
};

ocr::Image white(std::uint32_t w, std::uint32_t h) {
  return {w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 255)};
}

std::vector<float> map_with(std::uint32_t w, std::uint32_t h, const std::vector<std::pair<Box, float>>& rects) {
  std::vector<float> map(static_cast<std::size_t>(w) * h, 0.0f);
  for (const auto& [r, v] : rects)
    for (auto y = r.y0; y <= r.y1; ++y)
      for (auto x = r.x0; x <= r.x1; ++x) map[y * w + x] = v;
  return map;
}

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_GRAY;
  const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h, grey);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A PNG signature and header and then nothing that decodes.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  out.insert(out.end(), {8, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef, 'g', 'a', 'r', 'b', 'a', 'g', 'e'});
  return out;
}

}  // namespace

TEST(OcrPipeline, DetectorSidesShrinkToMultiplesOf32AndNeverGrow) {
  struct Case {
    std::uint32_t w, h, dw, dh;
  };
  for (const auto& c : {Case{3000, 1000, 960, 320}, Case{1920, 1080, 960, 512}, Case{100, 50, 96, 32},
                        Case{20, 10, 32, 32}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Scripted s;
    s.paint({});
    (void)ocr::recognize(s.models, white(c.w, c.h));
    ASSERT_EQ(s.det->inputs.size(), 1u);
    EXPECT_EQ(s.det->inputs[0].shape, (std::vector<std::int64_t>{1, 3, c.dh, c.dw}));
  }
}

// Regions: above 0.3 starts one, 8-neighbours join it, 12 pixels and a mean
// above 0.6 keep it; boxes grow by area x 1.5 / perimeter of the region's
// rectangle, at least 1.
TEST(OcrPipeline, RegionsAndTheirPaddedBoxes) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<Box, float>> rects;
    std::vector<Box> boxes;
  };
  std::vector<std::pair<Box, float>> diagonal;
  for (std::uint32_t i = 0; i < 12; ++i) diagonal.push_back({{10 + i, 10 + i, 10 + i, 10 + i}, 0.9f});
  const Case cases[] = {
      {"twelve pixels", {{{0, 0, 11, 0}, 0.7f}}, {{0, 0, 13, 2}}},
      {"eleven pixels", {{{0, 0, 10, 0}, 0.7f}}, {}},
      {"mean not above 0.6", {{{0, 0, 11, 0}, 0.5f}}, {}},
      {"weak pixels join but pull the mean", {{{0, 0, 11, 0}, 0.8f}, {{0, 1, 11, 1}, 0.35f}}, {}},
      {"diagonal neighbours", diagonal, {{5, 5, 27, 27}}},
      {"padding of a 20 x 4 region", {{{10, 10, 29, 13}, 0.9f}}, {{7, 7, 33, 17}}},
      {"padding of a 40 x 10 region", {{{10, 10, 49, 19}, 0.9f}}, {{4, 4, 56, 26}}},
      {"padding stops at the map's edge", {{{50, 20, 63, 31}, 0.9f}}, {{45, 15, 64, 32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ocr::pipeline::text_boxes(map_with(64, 32, c.rects), 64, 32), c.boxes);
  }
}

// Centre rows 11 and 12 are in different bands whatever x says; within a
// band x orders, and equal x keeps the order of finding.
TEST(OcrPipeline, ReadingOrderByBandThenX) {
  const auto map = map_with(64, 32, {{{40, 11, 51, 11}, 0.9f},   // A: centre row 11
                                     {{0, 12, 11, 12}, 0.9f},    // B: centre row 12
                                     {{40, 14, 51, 14}, 0.9f},   // C: row 14
                                     {{0, 16, 11, 16}, 0.9f}});  // D: row 16
  const auto boxes = ocr::pipeline::text_boxes(map, 64, 32);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].x0, 39u);
  EXPECT_EQ(boxes[0].y0, 10u);
  EXPECT_EQ(boxes[1], (Box{0, 11, 13, 14}));
  EXPECT_EQ(boxes[2], (Box{0, 15, 13, 18}));
  EXPECT_EQ(boxes[3].x0, 39u);
}

TEST(OcrPipeline, GreedyCtcDecoding) {
  const std::vector<std::string> dict = *ocr::dictionary_from_text("a\nb\n");
  const std::vector<float> A{0, 1, 0, 0}, B{0, 0, 1, 0}, BLANK{1, 0, 0, 0}, SPACE{0, 0, 0, 1};
  struct Case {
    std::string_view name;
    std::vector<std::vector<float>> rows;
    std::string text;
    float confidence;
  };
  const float soft = 1.0f / (1.0f + 3.0f * std::exp(-2.0f));
  const Case cases[] = {
      {"a run is one letter", {A, A, A}, "a", 1},
      {"a blank splits a run", {A, A, BLANK, A}, "aa", 1},
      {"another class splits a run", {A, B, A}, "aba", 1},
      {"blanks only", {BLANK, BLANK}, "", 0},
      {"spaces decode as spaces", {SPACE, BLANK, SPACE}, "  ", 1},
      {"rows not summing to one are softmaxed", {{0, 2, 0, 0}}, "a", soft},
      {"a row summing to one keeps its maximum", {{0.25f, 0.5f, 0.25f, 0}}, "a", 0.5f},
      {"the first maximum wins", {{0.5f, 0.5f, 0, 0}, {0, 0.5f, 0.5f, 0}}, "a", 0.5f},
      {"classes past the dictionary are skipped", {{0, 0, 0, 0, 1}, A}, "a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<float> flat;
    for (const auto& r : c.rows) flat.insert(flat.end(), r.begin(), r.end());
    const auto line = ocr::pipeline::ctc_decode(flat, c.rows.size(), c.rows[0].size(), dict);
    EXPECT_EQ(line.text, c.text);
    EXPECT_NEAR(line.confidence, c.confidence, 1e-6);
  }
}

// Confidence 0.5 is kept, below it not; a line of spaces only is dropped,
// spaces around letters stay.
TEST(OcrPipeline, WhichDecodedLinesAreKept) {
  const std::vector<float> SPACE{0, 0, 0, 1}, A{0, 1, 0, 0}, BLANK{1, 0, 0, 0};
  struct Case {
    std::vector<std::vector<float>> rows;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{{0.25f, 0.5f, 0.25f, 0}}, {"a"}},
      {{{0.26f, 0.49f, 0.25f, 0}}, {}},
      {{SPACE, BLANK, SPACE}, {}},
      {{SPACE, A, SPACE}, {" a "}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.paint({{10, 10, 40, 14}});
    s.read_rows(c.rows);
    EXPECT_EQ(ocr::recognize(s.models, white(64, 32)).lines, c.lines);
  }
}

// The crop is turned when the classifier's second score passes 0.9 and
// the first; the crop's left half is black, so the recogniser's first
// sample tells which way it came.
TEST(OcrPipeline, TheClassifierTurnsUpsideDownLines) {
  auto image = white(192, 96);
  for (std::uint32_t y = 0; y < 96; ++y)
    for (std::uint32_t x = 0; x < 96; ++x)
      for (int c = 0; c < 3; ++c) image.pixels[(y * 192 + x) * 3 + c] = 0;
  struct Case {
    std::vector<float> scores;
    float first_sample;
  };
  for (const auto& c : {Case{{0.05f, 0.95f}, 1.0f}, Case{{0.5f, 0.5f}, -1.0f}, Case{{0.95f, 0.91f}, -1.0f},
                        Case{{0.0f, 0.9f}, -1.0f}}) {
    Scripted s;
    s.paint({{20, 40, 171, 47}});
    s.cls->answer = [&](const ocr::Tensor&) { return std::optional(ocr::Tensor{{1, 2}, c.scores}); };
    s.read_rows({{1, 0, 0, 0}});
    (void)ocr::recognize(s.models, image);
    ASSERT_EQ(s.cls->inputs.size(), 1u);
    EXPECT_EQ(s.cls->inputs[0].shape, (std::vector<std::int64_t>{1, 3, 48, 192}));
    ASSERT_EQ(s.rec->inputs.size(), 1u);
    // The box is 164 x 20 in the image: 394 x 48 for the recogniser.
    EXPECT_EQ(s.rec->inputs[0].shape, (std::vector<std::int64_t>{1, 3, 48, 394}));
    EXPECT_EQ(s.rec->inputs[0].data[0], c.first_sample);
  }
}

TEST(OcrPipeline, AFailingModelCostsLinesNotTheImage) {
  Scripted s;
  s.paint({{10, 10, 40, 14}});
  // Classifier fails: the crop is read as it is; recogniser fails: no line.
  s.read_rows({{0, 1, 0, 0}});
  EXPECT_EQ(ocr::recognize(s.models, white(64, 32)).lines, std::vector<std::string>{"a"});
  s.rec->answer = nullptr;
  EXPECT_TRUE(ocr::recognize(s.models, white(64, 32)).lines.empty());
  // A map of the wrong size: nothing at all.
  s.det->answer = [](const ocr::Tensor&) {
    return std::optional(ocr::Tensor{{1, 1, 8, 8}, std::vector<float>(64, 1)});
  };
  EXPECT_TRUE(ocr::recognize(s.models, white(64, 32)).lines.empty());
}

TEST(OcrModelsLoading, TheDictionary) {
  using D = std::vector<std::string>;
  EXPECT_EQ(ocr::dictionary_from_text("a\r\nb\n\n\n"), (D{"", "a", "b", " "}));
  EXPECT_EQ(ocr::dictionary_from_text("a\n\nb"), (D{"", "a", "", "b", " "}));
  EXPECT_EQ(ocr::dictionary_from_text("\n\n\r\n"), std::nullopt);
  EXPECT_EQ(ocr::dictionary_from_text(""), std::nullopt);
}

TEST(OcrModelsLoading, MissingInvalidAndUnreadableParts) {
  struct Runtime final : ocr::OcrRuntime {
    std::unique_ptr<ocr::OcrModel> load(const std::filesystem::path& file) const override {
      if (file.filename() == "ppocrv5-cls.onnx" && std::filesystem::file_size(file) == 0) return nullptr;
      return std::make_unique<ScriptedModel>();
    }
  } runtime;
  testkit::TempDir dir;
  const auto write = [&](std::string_view name, std::string_view text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
  };
  const auto failure = [&] {
    auto r = ocr::OcrModels::load_from_base(dir.path(), runtime);
    return r ? std::optional<ocr::LoadFailure>() : std::optional(r.error());
  };
  EXPECT_EQ(failure(), ocr::LoadFailure::Missing);
  write("ppocrv5-mobile-det.onnx", "d");
  write("ppocrv5-mobile-rec.onnx", "r");
  write("ppocrv5-cls.onnx", "");
  EXPECT_EQ(failure(), ocr::LoadFailure::Invalid);
  write("ppocrv5-cls.onnx", "c");
  EXPECT_EQ(failure(), ocr::LoadFailure::DictionaryUnavailable);
  write("ppocrv5_dict.txt", "a\n\xff\n");
  EXPECT_EQ(failure(), ocr::LoadFailure::DictionaryUnavailable);
  write("ppocrv5_dict.txt", "\n\n");
  EXPECT_EQ(failure(), ocr::LoadFailure::DictionaryUnavailable);
  write("ppocrv5_dict.txt", "a\nb\n");
  const auto loaded = ocr::OcrModels::load_from_base(dir.path(), runtime);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dictionary, (std::vector<std::string>{"", "a", "b", " "}));
}

// Hands out models that read "a" from one band of any image; each load
// waits until the test opens the gate.
struct GatedRuntime final : ocr::OcrRuntime {
  Scripted script;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable bool open = false;
  mutable int loads = 0;
  GatedRuntime() {
    script.paint({{10, 10, 100, 20}});
    script.read_rows({{0, 1, 0, 0}});
  }
  std::unique_ptr<ocr::OcrModel> load(const std::filesystem::path& file) const override {
    {
      std::unique_lock lock(mutex);
      ++loads;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }
    auto model = std::make_unique<ScriptedModel>();
    const auto name = file.filename().string();
    if (name.starts_with(ocr::kDetectorName)) model->answer = script.det->answer;
    if (name.starts_with(ocr::kRecogniserName)) model->answer = script.rec->answer;
    return model;
  }
  bool wait_for_a_load() const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return loads > 0; });
  }
  void let_through() const {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int load_count() const {
    std::lock_guard lock(mutex);
    return loads;
  }
};

// The window comes up while a worker loads the models: an image read then
// waits for them (or loads them when no worker has begun) and gets its text;
// a failed load is final and reported to every reader as no models.
TEST(OcrModelsLoading, AReaderWaitsForTheLoadUnderWay) {
  struct Case {
    std::string_view name;
    bool prepared;
    bool dictionary;
    bool worker_first;
    tc::ExtractStatus status;
    std::string_view text;
    int loads;
  };
  const Case cases[] = {
      {"read while a worker loads", true, true, true, tc::ExtractStatus::Ok, "a", 3},
      {"read before any load began", true, true, false, tc::ExtractStatus::Ok, "a", 3},
      {"a load that fails", true, false, true, tc::ExtractStatus::Unsupported, "", 3},
      {"nothing prepared", false, true, false, tc::ExtractStatus::Unsupported, "", 0},
  };
  const auto image = png_of(128, 96, 255);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    testkit::TempDir dir;
    const ocr::ModelFiles files;
    for (const auto& name : {files.detector, files.recogniser, files.classifier})
      std::ofstream(dir.path() / name, std::ios::binary) << "m";
    if (c.dictionary) std::ofstream(dir.path() / files.dictionary, std::ios::binary) << "a\nb\n";
    const auto runtime = std::make_shared<GatedRuntime>();
    ocr::ModelLoad load;
    if (c.prepared) load.prepare(dir.path(), runtime);

    bool worker_got = false;
    std::thread worker;
    if (c.worker_first) {
      worker = std::thread([&] { worker_got = load.load(dir.path(), *runtime); });
      if (!runtime->wait_for_a_load()) runtime->let_through();
    } else {
      runtime->let_through();
    }
    tc::ExtractedText read;
    std::thread reader([&] { read = ocr::extract_image_with(load.wait(), image); });
    if (c.worker_first) {
      // Time for the reader to arrive while the load is held.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      runtime->let_through();
      worker.join();
      EXPECT_EQ(worker_got, c.status == tc::ExtractStatus::Ok);
    }
    reader.join();
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.source_format, tc::SourceFormat::Image);
    // Asked again, nothing loads twice.
    EXPECT_EQ(load.wait() != nullptr, c.status == tc::ExtractStatus::Ok);
    EXPECT_EQ(runtime->load_count(), c.loads);
    if (!c.prepared) {
      // Unprepared, the load is still to come.
      EXPECT_TRUE(load.load(dir.path(), *runtime));
      EXPECT_NE(load.ready(), nullptr);
    }
  }
}

TEST(OcrImages, WhichFilesAreOcrImages) {
  EXPECT_TRUE(ocr::is_ocr_image("IMAGE/PNG; charset=x", ""));
  EXPECT_TRUE(ocr::is_ocr_image(" image/webp ", "x.gif"));
  EXPECT_TRUE(ocr::is_ocr_image("application/octet-stream", "Scan.JPG"));
  EXPECT_FALSE(ocr::is_ocr_image("image/gif", "photo."));
  EXPECT_FALSE(ocr::is_ocr_image("", "jpg.txt"));
  EXPECT_TRUE(ocr::is_ocr_image("", "jpeg"));
}

// The 96-pixel rule comes before decoding, the decoder's side limit before
// any pixel; a blank image is Empty; no models leaves every image for later.
TEST(OcrImages, LimitsAndOutcomesOfAnImageAttachment) {
  Scripted s;
  s.paint({});
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    tc::ExtractStatus status;
  };
  const Case cases[] = {
      {"95 x 4000, never decoded", png_header_only(95, 4000), tc::ExtractStatus::Unsupported},
      {"20001 x 50, never decoded", png_header_only(20001, 50), tc::ExtractStatus::Unsupported},
      {"20001 x 200", png_of(20001, 200, 255), tc::ExtractStatus::Failed},
      {"96 x 96 blank", png_of(96, 96, 255), tc::ExtractStatus::Empty},
      {"corrupt after its header", png_header_only(200, 200), tc::ExtractStatus::Failed},
      {"not an image", {'G', 'I', 'F', '8', '9', 'a'}, tc::ExtractStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto r = ocr::extract_image_with(&s.models, c.bytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.source_format, tc::SourceFormat::Image);
    EXPECT_EQ(ocr::extract_image_with(nullptr, c.bytes).status, tc::ExtractStatus::Unsupported);
  }
  // Only the blank 96 x 96 image reached the detector.
  EXPECT_EQ(s.det->inputs.size(), 1u);
  const auto decoded = ocr::decode_bounded(png_of(96, 96, 7));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_EQ(decoded->pixels, std::vector<std::uint8_t>(96 * 96, 7));
}

// Recognising a 6000 x 6000 image takes little beside it and the
// detector's tensors: the image is read where it is and the resize keeps a
// window of rows (a copy and a whole image of floats were 150 MB more).
TEST(OcrPipeline, ALargeImageIsReadWhereItIs) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides what recognition takes";
#endif
  const auto image = white(6000, 6000);
  const auto spent = crafted_images::spent_by([&] {
    Scripted s;
    s.paint({});
    (void)ocr::recognize(s.models, image);
    return s.det->inputs.size() == 1 && s.det->inputs[0].shape == std::vector<std::int64_t>{1, 3, 960, 960};
  });
  EXPECT_TRUE(spent.answered);
  // The detector's input, the stand-in model's copy of it and its map take
  // about 30 MB.
  EXPECT_LT(spent.peak, 64u << 20);
}

// Each image is decoded in a child: a refusal comes before the decoder
// spends (under 32 MiB where the unbounded decoders took over 500 MB).
TEST(OcrImages, RefusedBeforeTheDecoderSpends) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides what the decoder takes";
#endif
  using R = ocr::ImageRefusal;
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::optional<R> refusal;
  };
  const Case cases[] = {
      {"64 scans", crafted_images::progressive_jpeg(120, 100, 1, false), std::nullopt},
      {"127 scans", crafted_images::progressive_jpeg(120, 100, 1, true), R::TooManyScans},
      {"190 scans in colour", crafted_images::progressive_jpeg(120, 100, 3, false), R::TooManyScans},
      {"cut short, 9400 x 9400 progressive", crafted_images::truncated_huge_jpeg(), R::TooLarge},
      {"cut short, 9400 x 9400 baseline", crafted_images::cut_short_jpeg(false, 9400, 9400), R::Corrupt},
      {"cut short, 6000 x 6000 progressive", crafted_images::cut_short_jpeg(true, 6000, 6000), R::Corrupt},
      {"lossless WebP of 8192 x 8192", crafted_images::data_file("lossless-8192.webp"), R::TooLarge},
      {"PNG 20001 wide", png_of(20001, 200, 255), R::TooLarge},
      {"PNG cut after its header", png_header_only(200, 200), R::Corrupt},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a'}, R::NotAnImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ASSERT_FALSE(c.bytes.empty());
    const auto spent = crafted_images::spent_by([&] {
      const auto decoded = ocr::decode_checked(c.bytes);
      if (c.refusal) return !decoded && decoded.error() == *c.refusal;
      return decoded && decoded->width == 120 && decoded->height == 100 && decoded->channels == 1;
    });
    EXPECT_TRUE(spent.answered);
    EXPECT_LT(spent.peak, 32u << 20);
  }
}

// A print shop's CMYK JPEG reads as the colours it shows.
TEST(AttachmentOcrDecode, ACmykJpegDecodesAsRgb) {
  const auto decoded = ocr::decode_checked(crafted_images::red_cmyk_jpeg(40, 24));
  ASSERT_TRUE(decoded) << ocr::to_string(decoded.error());
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 24u);
  ASSERT_EQ(decoded->channels, 3);
  ASSERT_EQ(decoded->pixels.size(), 40u * 24u * 3u);
  for (std::size_t i = 0; i < decoded->pixels.size(); i += 3) {
    ASSERT_GE(decoded->pixels[i], 245) << i;
    ASSERT_LE(decoded->pixels[i + 1], 10) << i;
    ASSERT_LE(decoded->pixels[i + 2], 10) << i;
  }
}

}  // namespace attachment_ocr_test
