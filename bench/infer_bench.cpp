// The inference library's kernels at the sizes of a 0.5B Qwen2 model: the
// mat-vec over the 151,936 x 896 output matrix in Q8_0 and F16, and one
// layer step (896 wide, 14/2 heads, ff 4,864) for a single token after a
// 256-token context and for a 256-token prompt, at 1, 2 and 4 threads, on
// every CPU path this host takes (KELO_CPU_PATH picks one). The CPU and the
// load average are in the context block Google Benchmark prints first.
//
//   infer_bench [--benchmark_filter=MatVec] [--benchmark_repetitions=5]
//   KELO_CPU_PATH=avx2 infer_bench
//   infer_bench --generate MODEL.gguf PROMPT [MAX_NEW_TOKENS]
//     prints the reply the on-device assistant gives to PROMPT with that model (its tokenizer.json beside
//     it): the same frame, seed, temperature and stop rules, written here apart from the engine
#include <cstdio>
#include <string_view>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/blocks.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/qwen2.hpp"
#include "kelo_infer/sampler.hpp"
#include "kelo_infer/tokenizer.hpp"

namespace {

using namespace kelo::infer;
using kelo::cpu::Path;

std::uint64_t kern_bench_mix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float kern_bench_value(std::uint64_t& s, float scale) {
  return scale * static_cast<float>(static_cast<double>(kern_bench_mix(s) >> 11) * 0x1.0p-52 - 1.0);
}

// A rows x cols matrix of seeded values stored as `type`.
struct BenchMatrix {
  std::vector<std::uint8_t> bytes;
  TensorView view;
};

std::unique_ptr<BenchMatrix> bench_matrix(TensorType type, std::size_t cols, std::size_t rows, std::uint64_t seed,
                                          const std::string& name) {
  auto m = std::make_unique<BenchMatrix>();
  const std::size_t rb = *row_bytes(type, cols);
  m->bytes.resize(rb * rows);
  std::vector<float> row(cols);
  const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
  for (std::size_t r = 0; r < rows; ++r) {
    for (auto& v : row) v = kern_bench_value(seed, scale);
    quantize_row(type, row.data(), m->bytes.data() + r * rb, cols);
  }
  m->view.name = name;
  m->view.type = type;
  m->view.n_dims = rows == 1 ? 1 : 2;
  m->view.ne = {cols, rows, 1, 1};
  m->view.data = m->bytes;
  return m;
}

// Built on first use and kept: the output matrices are 144 MB (Q8_0) and
// 272 MB (F16).
const BenchMatrix& output_matrix(TensorType type) {
  static std::map<TensorType, std::unique_ptr<BenchMatrix>> cache;
  auto& m = cache[type];
  if (!m) m = bench_matrix(type, 896, 151936, 1, "output.weight");
  return *m;
}

void BM_OutputMatVec(benchmark::State& state, TensorType type, Path path) {
  const BenchMatrix& m = output_matrix(type);
  Pool pool(static_cast<unsigned>(state.range(0)));
  std::vector<float> x(896), y(151936);
  std::uint64_t seed = 2;
  for (auto& v : x) v = kern_bench_value(seed, 1.0f);
  for (auto _ : state) {
    matvec(m.view, x, y, &pool, path);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes.size()));
  state.SetLabel(kernel_path_name(path));
}

// One 0.5B-shaped layer (and a token embedding and output of 64 ids, which
// cost next to nothing beside it).
struct BenchLayer {
  Qwen2Config config;
  std::map<std::string, std::unique_ptr<BenchMatrix>> tensors;
};

const BenchLayer& bench_layer(TensorType type) {
  static std::map<TensorType, std::unique_ptr<BenchLayer>> cache;
  auto& l = cache[type];
  if (l) return *l;
  l = std::make_unique<BenchLayer>();
  Qwen2Config& c = l->config;
  c.hidden = 896;
  c.layers = 1;
  c.heads = 14;
  c.kv_heads = 2;
  c.ff = 4864;
  c.context_length = 32768;
  c.vocab = 64;
  const std::size_t kv = 128;
  std::uint64_t seed = 3;
  auto add = [&](const std::string& name, TensorType t, std::size_t cols, std::size_t rows) {
    l->tensors[name] = bench_matrix(t, cols, rows, seed++, name);
  };
  add("token_embd.weight", type, 896, 64);
  add("output_norm.weight", TensorType::F32, 896, 1);
  add("blk.0.attn_norm.weight", TensorType::F32, 896, 1);
  add("blk.0.ffn_norm.weight", TensorType::F32, 896, 1);
  add("blk.0.attn_q.weight", type, 896, 896);
  add("blk.0.attn_q.bias", TensorType::F32, 896, 1);
  add("blk.0.attn_k.weight", type, 896, kv);
  add("blk.0.attn_k.bias", TensorType::F32, kv, 1);
  add("blk.0.attn_v.weight", type, 896, kv);
  add("blk.0.attn_v.bias", TensorType::F32, kv, 1);
  add("blk.0.attn_output.weight", type, 896, 896);
  add("blk.0.ffn_gate.weight", type, 896, 4864);
  add("blk.0.ffn_up.weight", type, 896, 4864);
  add("blk.0.ffn_down.weight", type, 4864, 896);
  return *l;
}

Qwen2Model bench_model(const BenchLayer& l, Path path) {
  auto m = Qwen2Model::build(
      l.config,
      [&](std::string_view name) -> std::optional<TensorView> {
        const auto it = l.tensors.find(std::string(name));
        if (it == l.tensors.end()) return std::nullopt;
        return it->second->view;
      },
      path);
  if (!m) {
    std::fprintf(stderr, "bench model: %s\n", m.error().detail.c_str());
    std::abort();
  }
  return std::move(*m);
}

constexpr std::size_t kBenchContext = 256;

void BM_LayerStep(benchmark::State& state, TensorType type, Path path) {
  const Qwen2Model model = bench_model(bench_layer(type), path);
  Pool pool(static_cast<unsigned>(state.range(0)));
  auto session = Qwen2Session::create(model, kBenchContext + 1);
  std::vector<std::uint32_t> context(kBenchContext);
  for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<std::uint32_t>(i % 64);
  (void)session->forward(context, &pool);
  const std::vector<std::uint32_t> one{7};
  for (auto _ : state) {
    session->truncate(kBenchContext);
    benchmark::DoNotOptimize(session->forward(one, &pool));
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(kernel_path_name(path));
}

void BM_LayerPrompt(benchmark::State& state, TensorType type, Path path) {
  const Qwen2Model model = bench_model(bench_layer(type), path);
  Pool pool(static_cast<unsigned>(state.range(0)));
  auto session = Qwen2Session::create(model, kBenchContext);
  std::vector<std::uint32_t> prompt(kBenchContext);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>(i % 64);
  for (auto _ : state) {
    session->truncate(0);
    benchmark::DoNotOptimize(session->forward(prompt, &pool));
  }
  state.counters["tok/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBenchContext), benchmark::Counter::kIsRate);
  state.SetLabel(kernel_path_name(path));
}

std::string kern_bench_cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// Every path at or below the host's, or only KELO_CPU_PATH's when it is set.
std::vector<Path> kern_bench_paths() {
  if (std::getenv("KELO_CPU_PATH") != nullptr) return {kelo::cpu::path()};
  std::vector<Path> out;
  for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512})
    if (p <= kelo::cpu::host_path()) out.push_back(p);
  return out;
}

const bool kern_bench_registered = [] {
  benchmark::AddCustomContext("cpu", kern_bench_cpu_model());
  benchmark::AddCustomContext("cpu_path_host", std::string(kelo::cpu::path_name(kelo::cpu::host_path())));
  benchmark::AddCustomContext("engine_threads", std::to_string(engine_threads()));
  for (Path p : kern_bench_paths()) {
    const std::string pn(kelo::cpu::path_name(p));
    for (TensorType t : {TensorType::Q8_0, TensorType::F16}) {
      const std::string tn(type_name(t));
      benchmark::RegisterBenchmark(("OutputMatVec/" + tn + "/" + pn).c_str(), BM_OutputMatVec, t, p)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("LayerStep/" + tn + "/" + pn).c_str(), BM_LayerStep, t, p)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("LayerPrompt256/" + tn + "/" + pn).c_str(), BM_LayerPrompt, t, p)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

// ---- --generate ----------------------------------------------------------------------------------------

int generate_fail(const std::string& what) {
  std::fprintf(stderr, "infer_bench --generate: %s\n", what.c_str());
  return 1;
}

int generate_main(int argc, char** argv) {
  if (argc < 4) return generate_fail("usage: infer_bench --generate MODEL.gguf PROMPT [MAX_NEW_TOKENS]");
  const std::string model_path = argv[2];
  const std::string_view user = argv[3];
  std::size_t bound = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 512;
  bound = bound == 0 ? 1 : std::min<std::size_t>(bound, 512);
  for (const std::string_view marker : {"<|im_start|>", "<|im_end|>", "<|endoftext|>"})
    if (user.find(marker) != std::string_view::npos) return generate_fail("a prompt with a ChatML marker");
  auto file = gguf::open(model_path);
  if (!file) return generate_fail("the model file: " + file.error().detail);
  const auto& f = file->file;
  Qwen2Config c;
  c.hidden = static_cast<std::uint32_t>(f.get_uint("qwen2.embedding_length").value_or(0));
  c.layers = static_cast<std::uint32_t>(f.get_uint("qwen2.block_count").value_or(0));
  c.heads = static_cast<std::uint32_t>(f.get_uint("qwen2.attention.head_count").value_or(0));
  c.kv_heads = static_cast<std::uint32_t>(f.get_uint("qwen2.attention.head_count_kv").value_or(0));
  c.ff = static_cast<std::uint32_t>(f.get_uint("qwen2.feed_forward_length").value_or(0));
  c.context_length = static_cast<std::uint32_t>(f.get_uint("qwen2.context_length").value_or(0));
  c.rms_eps = static_cast<float>(f.get_float_or("qwen2.attention.layer_norm_rms_epsilon", 1e-6).value_or(1e-6));
  c.rope_freq_base = static_cast<float>(f.get_float_or("qwen2.rope.freq_base", 1e6).value_or(1e6));
  const auto* embd = f.find_tensor("token_embd.weight");
  if (embd == nullptr) return generate_fail("no token_embd.weight");
  c.vocab = static_cast<std::uint32_t>(embd->ne[1]);
  auto model = Qwen2Model::build(c, f.lookup());
  if (!model) return generate_fail("the model: " + model.error().detail);
  const std::string tokenizer_path =
      (std::filesystem::path(model_path).parent_path() / "tokenizer.json").string();
  auto tok = Tokenizer::from_file(tokenizer_path);
  if (!tok) return generate_fail("the tokenizer: " + tok.error().detail);
  auto eos = tok->token_to_id("<|im_end|>");
  if (!eos) eos = tok->token_to_id("<|endoftext|>");
  const std::string text = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" +
                           std::string(user) + "<|im_end|>\n<|im_start|>assistant\n";
  const auto prompt = tok->encode(text, true, false);
  if (!prompt) return generate_fail("the prompt: " + prompt.error().detail);
  if (prompt->empty()) return 0;
  auto session = Qwen2Session::for_generation(*model, prompt->size(), bound);
  if (!session) return generate_fail("the cache: " + session.error().detail);
  Pool pool(engine_threads());
  auto logits = session->forward(*prompt, &pool);
  Sampler sampler;
  std::vector<std::uint32_t> out;
  for (;;) {
    if (!logits) return generate_fail("the forward pass: " + logits.error().detail);
    const auto id = sampler.sample(*logits);
    if (!id) return generate_fail("the sampler");
    out.push_back(*id);
    if ((eos && *id == *eos) || out.size() >= bound) break;
    logits = session->forward(std::span<const std::uint32_t>(&*id, 1), &pool);
  }
  const std::string reply = tok->decode(out, true);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--generate") return generate_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
