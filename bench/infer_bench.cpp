// The inference library's kernels at the sizes of a 0.5B Qwen2 model: the
// mat-vec over the 151,936 x 896 output matrix in Q8_0 and F16, and one
// layer step (896 wide, 14/2 heads, ff 4,864) for a single token after a
// 256-token context and for a 256-token prompt, at 1, 2 and 4 threads, on
// every CPU path this host takes (KELO_CPU_PATH picks one). The CPU and the
// load average are in the context block Google Benchmark prints first.
//
//   infer_bench [--benchmark_filter=MatVec] [--benchmark_repetitions=5]
//   KELO_CPU_PATH=avx2 infer_bench
//   infer_bench --timed MODEL.gguf THREADS SHORT_IDS LONG_IDS GEN [TAG_IDS TAG_NEW]
//     one warm round on token ids given as comma lists, as bench/infer_vs_llama.mjs times llama.cpp:
//     load (file opened and model built), GEN tokens after the first of the short prompt, the long
//     prompt from an empty cache to its first token, and optionally a tag pass (TAG_IDS, then
//     TAG_NEW tokens); prints one JSON line with the seconds, the CPU path and the resident memory
//   infer_bench --generate MODEL.gguf PROMPT [MAX_NEW_TOKENS]
//     prints the reply the on-device assistant gives to PROMPT with that model (its tokenizer.json beside
//     it): the same frame, seed, temperature and stop rules, written here apart from the engine
#include <sys/resource.h>

#include <cstdio>
#include <string_view>
#include <benchmark/benchmark.h>

#include <chrono>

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

// The splitmix64 generator. It advances the caller's state through the reference, so the same seed
// gives the same matrices and inputs in every run.
std::uint64_t kern_bench_mix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The shift leaves 53 bits, which a double holds exactly. Scaling by 2^-52 gives 0 up to just
// below 2, and subtracting 1 centres that on zero: a raw 0 becomes -scale, a raw 2^52 becomes 0.
float kern_bench_value(std::uint64_t& s, float scale) {
  return scale * static_cast<float>(static_cast<double>(kern_bench_mix(s) >> 11) * 0x1.0p-52 - 1.0);
}

// A rows x cols matrix of seeded values stored as `type`.
struct BenchMatrix {
  std::vector<std::uint8_t> bytes;
  // Its data refers to `bytes` above, so that vector must not be resized once the view is set.
  TensorView view;
};

// Makes and encodes the values row by row, so that only one row exists as floats at a time,
// however large the matrix is. The seed is a copy; the caller's value doesn't move.
std::unique_ptr<BenchMatrix> bench_matrix(TensorType type, std::size_t cols, std::size_t rows, std::uint64_t seed,
                                          const std::string& name) {
  auto m = std::make_unique<BenchMatrix>();
  // The size of an encoded row, which depends on the type: 896 values take 952 bytes in Q8_0 (28
  // blocks of 34) and 1,792 in F16.
  const std::size_t rb = *row_bytes(type, cols);
  m->bytes.resize(rb * rows);
  std::vector<float> row(cols);
  // Shrinks the values as rows get wider, so that the size of a row's dot product doesn't grow
  // with the width. For 896 columns the scale is about 0.033.
  const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
  for (std::size_t r = 0; r < rows; ++r) {
    for (auto& v : row) v = kern_bench_value(seed, scale);
    quantize_row(type, row.data(), m->bytes.data() + r * rb, cols);
  }
  m->view.name = name;
  m->view.type = type;
  // A single row is described as a vector, as the bias and norm tensors are.
  m->view.n_dims = rows == 1 ? 1 : 2;
  // The row length comes first, then the number of rows; config_of relies on the same order when
  // it reads the vocabulary size.
  m->view.ne = {cols, rows, 1, 1};
  m->view.data = m->bytes;
  return m;
}

// Built on first use and kept: the output matrices are 144 MB (Q8_0) and
// 272 MB (F16).
const BenchMatrix& output_matrix(TensorType type) {
  static std::map<TensorType, std::unique_ptr<BenchMatrix>> cache;
  // Inserts an empty slot on first use. Map nodes don't move, so the reference to an earlier
  // matrix stays valid when the other type is added.
  auto& m = cache[type];
  if (!m) m = bench_matrix(type, 896, 151936, 1, "output.weight");
  return *m;
}

void BM_OutputMatVec(benchmark::State& state, TensorType type, Path path) {
  const BenchMatrix& m = output_matrix(type);
  // The pool is made once per run, outside the timed loop, so starting it isn't part of the
  // figure.
  Pool pool(static_cast<unsigned>(state.range(0)));
  std::vector<float> x(896), y(151936);
  std::uint64_t seed = 2;
  for (auto& v : x) v = kern_bench_value(seed, 1.0f);
  for (auto _ : state) {
    matvec(m.view, x, y, &pool, path);
    benchmark::DoNotOptimize(y.data());
  }
  // Counts the stored matrix bytes only, not x or y. The rate thus tells how fast weights are
  // read, and a smaller type can show fewer bytes per second yet finish sooner.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes.size()));
  state.SetLabel(kernel_path_name(path));
}

// One 0.5B-shaped layer (and a token embedding and output of 64 ids, which
// cost next to nothing beside it).
struct BenchLayer {
  Qwen2Config config;
  // Owns the weights that the lookup in bench_model hands out as views. The layer has to outlive a
  // model built from it, which the static cache in bench_layer ensures.
  std::map<std::string, std::unique_ptr<BenchMatrix>> tensors;
};

// Builds the layer of one weight type once and keeps it for the whole process, so the runs over
// paths and thread counts share the same weights.
const BenchLayer& bench_layer(TensorType type) {
  static std::map<TensorType, std::unique_ptr<BenchLayer>> cache;
  auto& l = cache[type];
  if (l) return *l;
  l = std::make_unique<BenchLayer>();
  Qwen2Config& c = l->config;
  // These sizes have to agree with each other and with the tensors added below: 896 / 14 heads
  // gives 64 per head.
  c.hidden = 896;
  c.layers = 1;
  c.heads = 14;
  c.kv_heads = 2;
  c.ff = 4864;
  c.context_length = 32768;
  // Matches the 64 rows of the token embedding; the benchmarks keep their token ids below it with
  // `i % 64`.
  c.vocab = 64;
  // Two key/value heads of 64 each, the output width of the k and v projections.
  const std::size_t kv = 128;
  std::uint64_t seed = 3;
  // Takes columns before rows, that is, input width before output width. Every tensor gets the
  // next seed, so changing the order of the calls changes the values.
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
  // The only weight here that maps from 4,864 back to 896, so its columns and rows are swapped
  // against gate and up.
  add("blk.0.ffn_down.weight", type, 4864, 896);
  return *l;
}

// Gives the model its tensors by name from the layer's map; an unknown name is answered with
// nullopt. A failed build aborts, as there would be nothing to measure.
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

// Times one token at a fixed depth. The 256-token context is run once before the loop and stays in
// the session's cache.
void BM_LayerStep(benchmark::State& state, TensorType type, Path path) {
  const Qwen2Model model = bench_model(bench_layer(type), path);
  Pool pool(static_cast<unsigned>(state.range(0)));
  // Room for the context and the one token under test.
  auto session = Qwen2Session::create(model, kBenchContext + 1);
  std::vector<std::uint32_t> context(kBenchContext);
  for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<std::uint32_t>(i % 64);
  (void)session->forward(context, &pool);
  const std::vector<std::uint32_t> one{7};
  for (auto _ : state) {
    // Drops the token of the previous pass. Without it the position would grow with each pass and
    // outrun the 257 places after the first.
    session->truncate(kBenchContext);
    benchmark::DoNotOptimize(session->forward(one, &pool));
  }
  // One token per pass, so passes per second are tokens per second.
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(kernel_path_name(path));
}

void BM_LayerPrompt(benchmark::State& state, TensorType type, Path path) {
  const Qwen2Model model = bench_model(bench_layer(type), path);
  Pool pool(static_cast<unsigned>(state.range(0)));
  // Exactly the prompt's length, since no token follows it.
  auto session = Qwen2Session::create(model, kBenchContext);
  std::vector<std::uint32_t> prompt(kBenchContext);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>(i % 64);
  for (auto _ : state) {
    // Empties the cache so that each pass works through the whole prompt again.
    session->truncate(0);
    benchmark::DoNotOptimize(session->forward(prompt, &pool));
  }
  // A pass handles 256 tokens: 10 passes count as 2,560.
  state.counters["tok/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBenchContext), benchmark::Counter::kIsRate);
  state.SetLabel(kernel_path_name(path));
}

std::string kern_bench_cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // The offset of 2 skips the colon and the space after it. A system whose cpuinfo has no such
  // line gets "unknown".
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// Every path at or below the host's, or only KELO_CPU_PATH's when it is set.
std::vector<Path> kern_bench_paths() {
  if (std::getenv("KELO_CPU_PATH") != nullptr) return {kelo::cpu::path()};
  std::vector<Path> out;
  // The comparison needs the enumerators to be ordered from the plainest path to the widest. A
  // host at Avx2 gets Scalar and Avx2.
  for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512})
    if (p <= kelo::cpu::host_path()) out.push_back(p);
  return out;
}

// Runs during static initialisation, before main, so the benchmarks are already registered when
// main starts them. The other two modes pass through here too, but no matrix is built until a
// benchmark runs.
const bool kern_bench_registered = [] {
  benchmark::AddCustomContext("cpu", kern_bench_cpu_model());
  benchmark::AddCustomContext("cpu_path_host", std::string(kelo::cpu::path_name(kelo::cpu::host_path())));
  benchmark::AddCustomContext("engine_threads", std::to_string(engine_threads()));
  // Each path adds 18 runs: two types, three benchmarks, three thread counts.
  for (Path p : kern_bench_paths()) {
    const std::string pn(kelo::cpu::path_name(p));
    for (TensorType t : {TensorType::Q8_0, TensorType::F16}) {
      const std::string tn(type_name(t));
      // Real time is used because the work is spread over a pool, and the calling thread's CPU
      // time alone would leave out the other threads.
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
  // Returns the exit code 1, so a caller can report and leave in one statement. The --timed mode
  // uses it as well.
  std::fprintf(stderr, "infer_bench: %s\n", what.c_str());
  return 1;
}

// Reads the model's shape from the file's metadata. A missing integer becomes 0 here without an
// error, and the result goes on to Qwen2Model::build.
Qwen2Config config_of(const gguf::File& f) {
  Qwen2Config c;
  c.hidden = static_cast<std::uint32_t>(f.get_uint("qwen2.embedding_length").value_or(0));
  c.layers = static_cast<std::uint32_t>(f.get_uint("qwen2.block_count").value_or(0));
  c.heads = static_cast<std::uint32_t>(f.get_uint("qwen2.attention.head_count").value_or(0));
  c.kv_heads = static_cast<std::uint32_t>(f.get_uint("qwen2.attention.head_count_kv").value_or(0));
  c.ff = static_cast<std::uint32_t>(f.get_uint("qwen2.feed_forward_length").value_or(0));
  c.context_length = static_cast<std::uint32_t>(f.get_uint("qwen2.context_length").value_or(0));
  // The default is given twice: once for an absent key, once for a lookup that returns an error.
  c.rms_eps = static_cast<float>(f.get_float_or("qwen2.attention.layer_norm_rms_epsilon", 1e-6).value_or(1e-6));
  c.rope_freq_base = static_cast<float>(f.get_float_or("qwen2.rope.freq_base", 1e6).value_or(1e6));
  // The vocabulary size is the row count of the embedding, not a metadata key: a tensor of 896 x
  // 151,936 gives 151,936.
  const auto* embd = f.find_tensor("token_embd.weight");
  c.vocab = embd == nullptr ? 0 : static_cast<std::uint32_t>(embd->ne[1]);
  return c;
}

int generate_main(int argc, char** argv) {
  if (argc < 4) return generate_fail("usage: infer_bench --generate MODEL.gguf PROMPT [MAX_NEW_TOKENS]");
  const std::string model_path = argv[2];
  const std::string_view user = argv[3];
  std::size_t bound = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 512;
  // Keeps the bound within 1 to 512. Text that isn't a number parses as 0 and so becomes 1; 9000
  // becomes 512.
  bound = bound == 0 ? 1 : std::min<std::size_t>(bound, 512);
  // The prompt is pasted between such markers below, so one inside it could end the user's turn
  // early and change the frame.
  for (const std::string_view marker : {"<|im_start|>", "<|im_end|>", "<|endoftext|>"})
    if (user.find(marker) != std::string_view::npos) return generate_fail("a prompt with a ChatML marker");
  auto file = gguf::open(model_path);
  if (!file) return generate_fail("the model file: " + file.error().detail);
  const auto& f = file->file;
  const Qwen2Config c = config_of(f);
  auto model = Qwen2Model::build(c, f.lookup());
  if (!model) return generate_fail("the model: " + model.error().detail);
  // For a bare file name the parent path is empty, so the tokenizer is looked for in the working
  // directory.
  const std::string tokenizer_path =
      (std::filesystem::path(model_path).parent_path() / "tokenizer.json").string();
  auto tok = Tokenizer::from_file(tokenizer_path);
  if (!tok) return generate_fail("the tokenizer: " + tok.error().detail);
  // The end of a turn is preferred as stop token, with the end of text as fallback. If the
  // tokenizer has neither, only the bound ends the reply.
  auto eos = tok->token_to_id("<|im_end|>");
  if (!eos) eos = tok->token_to_id("<|endoftext|>");
  // The frame ends with the assistant's turn opened but not closed, so the model's next tokens are
  // the reply.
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
    // This one check covers the prompt's forward pass and each later one, as both leave their
    // result in `logits`.
    if (!logits) return generate_fail("the forward pass: " + logits.error().detail);
    const auto id = sampler.sample(*logits);
    if (!id) return generate_fail("the sampler");
    out.push_back(*id);
    // Tested before the next forward pass, so the last token costs none: a reply of 512 tokens
    // takes the prompt pass and 511 single steps.
    if ((eos && *id == *eos) || out.size() >= bound) break;
    logits = session->forward(std::span<const std::uint32_t>(&*id, 1), &pool);
  }
  const std::string reply = tok->decode(out, true);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

// ---- --timed ---------------------------------------------------------------------------------------

std::vector<std::uint32_t> parse_ids(const char* s) {
  // Reads "1,22,333" as three ids; a trailing comma adds nothing, and an empty string gives an
  // empty list, which timed_main refuses for the two prompts. Reading stops at a character that is
  // neither part of a number nor a comma, so "12x7" yields 12.
  std::vector<std::uint32_t> ids;
  const char* p = s;
  while (*p != '\0') {
    char* end = nullptr;
    ids.push_back(static_cast<std::uint32_t>(std::strtoul(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return ids;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The number starts after the six characters of "VmRSS:"; strtol skips the blanks and stops
  // before the unit. The result is 0 if the line isn't found.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs the passes one after another on one model, one pool and one sampler, each with its own
// session. A session's scope ends before the next pass, so the caches of two passes never exist
// together.
int timed_main(int argc, char** argv) {
  if (argc < 7)
    return generate_fail("usage: infer_bench --timed MODEL.gguf THREADS SHORT_IDS LONG_IDS GEN [TAG_IDS TAG_NEW]");
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const auto short_ids = parse_ids(argv[4]);
  const auto long_ids = parse_ids(argv[5]);
  const std::size_t gen = std::strtoul(argv[6], nullptr, 10);
  // The tag pass needs both of its arguments; with TAG_IDS alone it is skipped and its figures are
  // printed as 0.
  const auto tag_ids = argc > 8 ? parse_ids(argv[7]) : std::vector<std::uint32_t>{};
  const std::size_t tag_new = argc > 8 ? std::strtoul(argv[8], nullptr, 10) : 0;
  if (short_ids.empty() || long_ids.empty()) return generate_fail("empty id lists");

  const auto t0 = std::chrono::steady_clock::now();
  auto file = gguf::open(argv[2]);
  if (!file) return generate_fail("the model file: " + file.error().detail);
  auto model = Qwen2Model::build(config_of(file->file), file->file.lookup());
  if (!model) return generate_fail("the model: " + model.error().detail);
  Pool pool(threads);
  // Covers opening the file, building the model and starting the pool, but not the parsing of the
  // arguments.
  const double load = seconds_since(t0);
  Sampler sampler;
  // One forward pass and the choice of the next token, so every timing below includes sampling. A
  // failed pass ends the process, since the return value has no room for an error; a failed sample
  // counts as token 0.
  auto step = [&](Qwen2Session& s, std::span<const std::uint32_t> ids) -> std::uint32_t {
    auto logits = s.forward(ids, &pool);
    if (!logits) {
      std::fprintf(stderr, "infer_bench --timed: %s\n", logits.error().detail.c_str());
      std::exit(1);
    }
    return sampler.sample(*logits).value_or(0);
  };
  // Generation: the short prompt, then `gen` tokens after the first, whatever they are.
  double gen_s = 0.0;
  {
    auto s = Qwen2Session::create(*model, short_ids.size() + gen + 1);
    if (!s) return generate_fail("the cache for generation");
    std::uint32_t id = step(*s, short_ids);
    // The clock starts after the short prompt has given its first token, so only the single-token
    // steps are timed.
    const auto tg = std::chrono::steady_clock::now();
    // No stop token is looked for. Exactly `gen` steps run, so gen / gen_s is the true rate even
    // where a reply would have ended.
    for (std::size_t i = 0; i < gen; ++i) id = step(*s, std::span<const std::uint32_t>(&id, 1));
    gen_s = seconds_since(tg);
  }
  // Prompt: from an empty cache to its first token.
  double prompt_s = 0.0;
  {
    auto s = Qwen2Session::create(*model, long_ids.size());
    if (!s) return generate_fail("the cache for the prompt");
    // Started after the cache is made, unlike in the tag pass, whose time includes making it.
    const auto tp = std::chrono::steady_clock::now();
    (void)step(*s, long_ids);
    prompt_s = seconds_since(tp);
  }
  // Read after two passes have used the model and before the tag pass. The maxrss figure at the
  // end is the peak of the whole process instead.
  const long rss_loaded = resident_kb();
  // A tag pass: the note's prompt and its new tokens, start to end.
  double tag_s = 0.0;
  if (!tag_ids.empty()) {
    const auto tt = std::chrono::steady_clock::now();
    auto s = Qwen2Session::create(*model, tag_ids.size() + tag_new);
    if (!s) return generate_fail("the cache for the tag pass");
    std::uint32_t id = step(*s, tag_ids);
    // Starts at 1 because the prompt's step already gave the first new token: 20 new tokens take
    // 19 further steps.
    for (std::size_t i = 1; i < tag_new; ++i) id = step(*s, std::span<const std::uint32_t>(&id, 1));
    tag_s = seconds_since(tt);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"load\":%.6f,\"gen_s\":%.6f,\"gen_tokens\":%zu,\"prompt_s\":%.6f,\"prompt_tokens\":%zu,"
      "\"tag_s\":%.6f,\"tag_tokens\":%zu,\"tag_new\":%zu,\"threads\":%u,\"path\":\"%s\","
      "\"rss_loaded_kb\":%ld,\"maxrss_kb\":%ld,\"file_bytes\":%llu}\n",
      load, gen_s, gen, prompt_s, long_ids.size(), tag_s, tag_ids.size(), tag_new, threads,
      kernel_path_name(model->path()), rss_loaded, ru.ru_maxrss,
      static_cast<unsigned long long>(std::filesystem::file_size(argv[2])));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The two own modes are picked out before the benchmark library reads the arguments, as it would
  // report them as unrecognised.
  if (argc >= 2 && std::string_view(argv[1]) == "--generate") return generate_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--timed") return timed_main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
