// OCR of one A4 page at 150 dpi (1240 x 1754 pixels of rendered text) with
// the models scripts/setup installs, on one core: detection, direction,
// recognition and decoding, as an image attachment is read. Median of 10.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "desktop/ocr_dnn.hpp"
#include "kelo_core/attachments.hpp"

namespace {

namespace ocr = kelo_core::plugins::attachments::ocr;

// Has the Python script render 40 numbered lines to a PNG and returns the file's bytes, or an
// empty vector when the command does not exit with 0.
std::vector<std::uint8_t> a4_page() {
  const std::string out = "/tmp/kelo_ocr_bench_page.png";
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += std::string(i ? "," : "") + "\"Line " + std::to_string(i + 1) +
             " of the page: the harbour survey starts on Monday\"";
  // The JSON is passed to the shell inside single quotes, so neither the page text nor the path
  // may contain one.
  const std::string spec = "{\"out\":\"" + out + "\",\"columns\":[[" + lines +
                           "]],\"size\":20,\"min_width\":1240,\"min_height\":1754}";
  const std::string command = "/usr/bin/python3 '" KELO_SOURCE_DIR "/desktop/tests/data/ocr_render.py' '" + spec + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_OcrA4Page(benchmark::State& state) {
  desktop::ocr_dnn::set_runtime_threads(1);
  const auto runtime = desktop::ocr_dnn::opencv_runtime();
  auto models = ocr::OcrModels::load_from_base(KELO_SOURCE_DIR "/models/ocr", *runtime);
  if (!models) {
    state.SkipWithError("the OCR models are not installed: run scripts/setup");
    return;
  }
  const auto page = a4_page();
  const auto image = ocr::decode_bounded(page);
  // Holds the page to the one size the figures are stated for; a page rendered larger or smaller
  // would not be comparable.
  if (!image || image->width != 1240 || image->height != 1754) {
    state.SkipWithError("the page did not render at 1240 x 1754");
    return;
  }
  std::size_t chars = 0;
  for (auto _ : state) {
    const auto out = ocr::recognize(*models, *image);
    chars = out.text().size();
    benchmark::DoNotOptimize(chars);
  }
  state.counters["runtime_threads"] = desktop::ocr_dnn::runtime_threads();
  state.counters["text_bytes"] = static_cast<double>(chars);
}
// Each repetition calls the whole function for a single timed recognition. Loading the models and
// rendering the page are thus repeated ten times too, but they happen before the loop and are not
// timed.
BENCHMARK(BM_OcrA4Page)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
