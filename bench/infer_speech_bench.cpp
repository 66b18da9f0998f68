// The speech half of the inference library at Whisper-base sizes: the
// encoder over one 30 s window (d 512, 6 layers, 8 heads, 80 mels, F16
// weights from a seeded generator), one decoder step at 32 tokens, and the
// log-mel of 35 minutes of audio, at 1 and 4 threads. The CPU, its path and
// the load average are in the context block printed first; each figure is
// the minimum and median of 9 runs.
//
//   infer_speech_bench [--benchmark_filter=Encoder]
//   KELO_CPU_PATH=avx2 infer_speech_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/blocks.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/mel.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/whisper.hpp"
#include "min_median.hpp"
#include "speech_base_model.hpp"

namespace {

using namespace kelo::infer;

using namespace speech_bench;

void BM_EncoderWindow(benchmark::State& state) {
  const BaseModel& m = base_model();
  Pool pool(static_cast<unsigned>(state.range(0)));
  auto s = WhisperSession::create(*m.model);
  const auto mel = bench_mel();
  for (auto _ : state) {
    auto r = s->encode(mel, &pool);
    if (!r) state.SkipWithError(r.error().detail.c_str());
  }
  state.SetLabel(kernel_path_name(m.model->path()));
}

// One greedy step: 32 tokens of a window, the last one new.
void BM_DecoderStep(benchmark::State& state) {
  const BaseModel& m = base_model();
  Pool pool(static_cast<unsigned>(state.range(0)));
  auto s = WhisperSession::create(*m.model);
  (void)s->encode(bench_mel(), &pool);
  std::vector<std::uint32_t> tokens(32);
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::uint32_t>(1000 + 7 * i);
  std::uint32_t next = 0;
  for (auto _ : state) {
    tokens.back() = 2000 + (next++ % 1000);  // a new last token each step
    auto r = s->decode(tokens, &pool);
    if (!r) state.SkipWithError(r.error().detail.c_str());
  }
  state.SetLabel(kernel_path_name(m.model->path()));
}

// 35 minutes at 16 kHz: the longest recording the app takes (2^25 samples).
void BM_LogMel35Min(benchmark::State& state) {
  static const std::vector<float> samples = [] {
    std::vector<float> x(std::size_t{1} << 25);
    std::uint64_t seed = 4;
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = 0.3f * static_cast<float>(std::sin(0.07 * static_cast<double>(i))) + 0.05f * speech_bench_value(seed);
    return x;
  }();
  static const std::vector<float> bank = mel_filters(80);
  Pool pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto r = log_mel(samples, bank, 80, &pool);
    if (!r) state.SkipWithError(r.error().detail.c_str());
    benchmark::DoNotOptimize(r->data());
  }
}

BENCHMARK(BM_EncoderWindow)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(min_and_median);
BENCHMARK(BM_DecoderStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK(BM_LogMel35Min)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(min_and_median);

struct Context {
  Context() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    benchmark::AddCustomContext("load_average", buf);
    benchmark::AddCustomContext("cpu_path", kernel_path_name());
  }
} context;

}  // namespace
