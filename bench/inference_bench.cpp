// The loopback engine beside a raw Python client to the same scripted model server: what one infer adds
// over the server's own time, what an 8 MiB reply costs, and what a batch adds per prompt. Run by hand.
//   inference_bench --benchmark_filter=...
// Medians to hold: one infer adds <= 2 ms over the raw client; an 8 MiB reply parsed <= 30 ms; a batch of
// 100 short prompts adds <= 1 ms per prompt over the raw client's 100 requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "desktop/plugins/local_inference.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/testing/fake_model_server.hpp"
#include "min_median.hpp"

namespace {

namespace inf = kelo_core::inference;

const char* kServer = KELO_SOURCE_DIR "/tests/aiserver/fake_model_server.py";

kelo_core::testing::FakeModelServer& server() {
  static kelo_core::testing::FakeModelServer s(kServer);
  static const bool quiet = (s.script(R"({"quiet": true})"), true);
  (void)quiet;
  return s;
}

// A raw Python client: one Python run makes `n` fresh-connection POSTs to /api/generate with http.client,
// after `warm` untimed ones, and prints the mean microseconds per timed request.
double raw_python_us(std::uint16_t port, int n, int warm = 5) {
  const std::string code =
      "import sys, time, json, http.client\n"
      "port, n, warm = " + std::to_string(port) + ", " + std::to_string(n) + ", " + std::to_string(warm) + "\n"
      "body = json.dumps({'model': 'm', 'prompt': 'short prompt', 'stream': False})\n"
      "def one():\n"
      "    c = http.client.HTTPConnection('127.0.0.1', port)\n"
      "    c.request('POST', '/api/generate', body, {'content-type': 'application/json'})\n"
      "    json.loads(c.getresponse().read())['response']\n"
      "    c.close()\n"
      "for _ in range(warm): one()\n"
      "t0 = time.perf_counter()\n"
      "for _ in range(n): one()\n"
      "print((time.perf_counter() - t0) * 1e6 / n)\n";
  const std::string command = "python3 -c \"" + code + "\"";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return 0;
  double us = 0;
  if (std::fscanf(p, "%lf", &us) != 1) us = 0;
  ::pclose(p);
  return us;
}

// Each iteration is the mean of 50 requests of one Python run.
void BM_RawPythonClient(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(raw_python_us(server().port(), 50) / 1e6);
}
BENCHMARK(BM_RawPythonClient)->UseManualTime()->Iterations(4)->Apply(min_and_median);

void BM_LoopbackInfer(benchmark::State& state) {
  const inf::OllamaEngine engine("127.0.0.1", server().port(), "m", inf::never_cancelled());
  for (auto _ : state) {
    auto r = engine.infer("short prompt");
    if (!r) state.SkipWithError("the engine failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoopbackInfer)->UseRealTime()->Iterations(200)->Apply(min_and_median);

// An 8 MiB answer: the server's own sending is in it too; compare with the raw client below.
void BM_LoopbackInfer8MiB(benchmark::State& state) {
  auto& s = server();
  s.script(R"({"default": {"text": "x", "repeat": 8388000}})");
  const inf::OllamaEngine engine("127.0.0.1", s.port(), "m", inf::never_cancelled());
  for (auto _ : state) {
    auto r = engine.infer("p");
    if (!r || r->size() != 8388000) state.SkipWithError("the 8 MiB reply did not read");
    benchmark::DoNotOptimize(r);
  }
  s.script(R"({"default": {}})");
}
BENCHMARK(BM_LoopbackInfer8MiB)->UseRealTime()->Iterations(10)->Apply(min_and_median);

// The parse alone, of an 8 MiB reply body in memory.
void BM_ParseReply8MiB(benchmark::State& state) {
  const std::string body = R"({"model":"m","response":")" + std::string(8388000, 'x') + R"(","done":true})";
  for (auto _ : state) {
    auto r = inf::ollama_generate_reply(body);
    if (!r) state.SkipWithError("the reply did not parse");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseReply8MiB)->UseRealTime()->Iterations(10)->Apply(min_and_median);

void BM_RawPythonClient8MiB(benchmark::State& state) {
  auto& s = server();
  s.script(R"({"default": {"text": "x", "repeat": 8388000}})");
  for (auto _ : state) state.SetIterationTime(raw_python_us(s.port(), 1, 1) / 1e6);
  s.script(R"({"default": {}})");
}
BENCHMARK(BM_RawPythonClient8MiB)->UseManualTime()->Iterations(10)->Apply(min_and_median);

// The engine interface over one server, as the batch command calls it.
class Direct final : public inf::Engine {
 public:
  explicit Direct(std::uint16_t port) : port_(port) {}
  inf::EngineResult<std::string> infer(std::string_view prompt) override {
    return inf::OllamaEngine("127.0.0.1", port_, "m", inf::never_cancelled()).infer(prompt);
  }
  inf::EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t>,
                                                   const inf::CancelCheck& cancel) override {
    return inf::OllamaEngine("127.0.0.1", port_, "m", cancel).infer(prompt);
  }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }

 private:
  std::uint16_t port_;
};

void BM_Batch100(benchmark::State& state) {
  kelo::runtime::Runtime rt({.workers = 1, .blocking = 2});
  const auto engine = std::make_shared<Direct>(server().port());
  for (auto _ : state) {
    std::vector<kelo::SecretString> prompts;
    for (int i = 0; i < 100; ++i) prompts.emplace_back("short prompt");
    auto r = desktop::local_inference::infer_batch_with_engine(rt, engine, std::move(prompts), std::nullopt,
                                                               inf::never_cancelled(), [](std::uint32_t) {});
    if (!r || r->size() != 100) state.SkipWithError("the batch failed");
  }
}
BENCHMARK(BM_Batch100)->UseRealTime()->Iterations(10)->Apply(min_and_median);

void BM_RawPythonClient100(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(raw_python_us(server().port(), 100) * 100 / 1e6);
}
BENCHMARK(BM_RawPythonClient100)->UseManualTime()->Iterations(10)->Apply(min_and_median);

}  // namespace
