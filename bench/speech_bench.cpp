// Speech input on the device: WAV decoding of the longest recording transcribed (34 min 50 s) as the
// recorder and most tools write it, 48 kHz stereo and 16 kHz mono; the CPU and the load average are in
// the context block Google Benchmark prints first.
//
//   speech_bench [--benchmark_filter=Wav]
//   speech_bench --transcribe MODEL_DIR WAV
//     prints each window's text as the on-device engine decodes it (MODEL_DIR holds model.gguf,
//     config.json and tokenizer.json), one line a window, then the whole transcript
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/plugins/local_inference/audio.hpp"
#include "desktop/plugins/local_inference/whisper.hpp"
#include "kelo/cpu_path.hpp"
#include "kelo_infer/pool.hpp"
#include "min_median.hpp"

namespace {

namespace li = desktop::local_inference;

constexpr std::size_t kSeconds = 34 * 60 + 50;

void put_u16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put_u16(b, v & 0xffff);
  put_u16(b, v >> 16);
}

// A canonical 16-bit PCM file of a slow tone with a little noise in every channel.
std::vector<std::uint8_t> wav(std::uint32_t rate, std::uint16_t channels) {
  const std::size_t frames = kSeconds * rate;
  std::vector<std::uint8_t> b;
  b.reserve(44 + frames * channels * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put_u32(b, static_cast<std::uint32_t>(36 + frames * channels * 2));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(b, 16);
  put_u16(b, 1);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * channels * 2);
  put_u16(b, channels * 2);
  put_u16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_u32(b, static_cast<std::uint32_t>(frames * channels * 2));
  std::uint32_t s = 12345;
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c) {
      s = s * 1664525u + 1013904223u;
      put_u16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(((i * 7 + c * 300) % 2000) * 16 - 16000 +
                                                                      static_cast<int>(s >> 28))));
    }
  return b;
}

void run_decode(benchmark::State& state, std::uint32_t rate, std::uint16_t channels) {
  const auto bytes = wav(rate, channels);
  std::size_t out = 0;
  for (auto _ : state) {
    auto samples = li::wav_to_mono_16k(bytes);
    if (!samples) {
      state.SkipWithError(std::string(li::to_string(samples.error())).c_str());
      return;
    }
    out = samples->size();
    benchmark::DoNotOptimize(samples->data());
  }
  state.counters["output_samples"] = static_cast<double>(out);
  state.counters["input_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void BM_WavDecode48kStereo(benchmark::State& state) { run_decode(state, 48000, 2); }
void BM_WavDecode16kMono(benchmark::State& state) { run_decode(state, 16000, 1); }
void BM_WavDecode44k1Stereo(benchmark::State& state) { run_decode(state, 44100, 2); }
BENCHMARK(BM_WavDecode48kStereo)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(min_and_median);
BENCHMARK(BM_WavDecode44k1Stereo)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(min_and_median);
BENCHMARK(BM_WavDecode16kMono)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(min_and_median);

int transcribe(const char* dir, const char* wav_path) {
  std::ifstream in(wav_path, std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const auto samples = li::wav_to_mono_16k(bytes);
  if (!samples) {
    std::fprintf(stderr, "%s: %s\n", wav_path, std::string(li::to_string(samples.error())).c_str());
    return 1;
  }
  auto loaded = li::load_transcription_files(std::filesystem::path(dir) / "model.gguf");
  if (!loaded) {
    std::fprintf(stderr, "%s: the model does not load (%s)\n", dir,
                 std::string(kelo_core::inference::to_string(loaded.error())).c_str());
    return 1;
  }
  kelo::infer::Pool pool(kelo::infer::engine_threads());
  auto steps = li::session_steps((*loaded)->model, &pool);
  if (!steps) {
    std::fprintf(stderr, "%s\n", steps.error().c_str());
    return 1;
  }
  const auto& t = **loaded;
  const auto text = li::transcribe_pcm(**steps, t.tokenizer, t.tokens, t.config, t.mel_bank, *samples,
                                       [](std::string_view segment) {
                                         std::printf("segment: %.*s\n", static_cast<int>(segment.size()), segment.data());
                                         std::fflush(stdout);
                                         return false;
                                       });
  if (!text) {
    std::fprintf(stderr, "transcription failed: %s\n", std::string(kelo_core::inference::kind(text.error())).c_str());
    return 1;
  }
  std::printf("transcript: %s\n", text->c_str());
  std::fprintf(stderr, "cpu path %s, %u threads\n", std::string(kelo::cpu::path_name(t.model.path())).c_str(),
               pool.threads());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--transcribe") == 0) return transcribe(argv[2], argv[3]);
  // The decoder is plain scalar code; the path is the one the engine's kernels would take here.
  benchmark::AddCustomContext("cpu_path", std::string(kelo::cpu::path_name(kelo::cpu::path())));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
