// The Qwen2 forward pass: against an independent torch forward on the same
// F32 weights, against itself across cache use and thread counts, and each
// stored format against the F32 pass over the very values it stores.
#include "kelo_infer/qwen2.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/blocks.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/pool.hpp"
#include "testkit/temp_dir.hpp"

namespace qwen2_test {

using namespace kelo::infer;

// Advances the caller's state by reference, so successive calls draw from one stream. The
// arithmetic is unsigned and wraps modulo 2^64, which makes a seed give the same tensors and
// prompts on any platform.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Small, but with the shape of a real model: heads are 64 / 4 = 16 wide, and 2 key/value heads
// serve 4 query heads, so keys and values are 32 wide. Rows are 64 or 96 long, whole Q8_0 blocks
// of 32 but shorter than a K-quant block of 256, which the refusal test relies on.
Qwen2Config tiny_config() {
  Qwen2Config c;
  c.hidden = 64;
  c.layers = 2;
  c.heads = 4;
  c.kv_heads = 2;
  c.ff = 96;
  c.rms_eps = 1e-6f;
  c.rope_freq_base = 10000.0f;
  c.context_length = 1024;
  c.vocab = 160;
  return c;
}

// A model's tensors, generated from a seed; the F32 values are what every
// stored format starts from.
struct TinyModel {
  Qwen2Config config;
  bool tied = false;
  // Names in the order they were added. The maps sort by name, so whatever writes the tensors out
  // one after another walks this list instead.
  std::vector<std::string> order;
  // Row length first, then the number of rows; a vector has one row.
  std::map<std::string, std::vector<std::uint64_t>> shapes;  // ne order
  // Before store() the generated floats, after it what the stored bytes decode to.
  std::map<std::string, std::vector<float>> values;
  // Filled by store(); lookup() reads these and `types`, so a test that damages a model changes
  // them and not `values`.
  std::map<std::string, std::vector<std::uint8_t>> bytes;
  std::map<std::string, TensorType> types;

  // Draws uniformly from offset - scale up to offset + scale: 53 random bits times 2^-52, minus 1,
  // lie in [-1, 1). A norm with scale 0.2 and offset 1 thus holds values from 0.8 to 1.2. The seed
  // moves on with each value, so adding, dropping or reordering a tensor changes all those after
  // it.
  void add(const std::string& name, std::uint64_t cols, std::uint64_t rows, float scale, float offset,
           std::uint64_t& seed) {
    order.push_back(name);
    shapes[name] = {cols, rows};
    std::vector<float> v(cols * rows);
    for (auto& x : v)
      x = offset + scale * static_cast<float>(static_cast<double>(splitmix(seed) >> 11) * 0x1.0p-52 - 1.0);
    values[name] = v;
  }

  // Matrices stored as `type`; vectors stay F32. `values` then holds what
  // the stored bytes mean.
  void store(TensorType type) {
    for (const auto& name : order) {
      const auto& sh = shapes[name];
      // One row means a norm or a bias.
      const TensorType t = sh[1] == 1 ? TensorType::F32 : type;
      types[name] = t;
      // The row length must be one the type can hold, since the result is used unchecked. A Q8_0
      // row of 64 values is two blocks of 34 bytes, 68 in all.
      const std::size_t rb = *row_bytes(t, sh[0]);
      auto& b = bytes[name];
      b.assign(rb * sh[1], 0);
      auto& v = values[name];
      for (std::size_t r = 0; r < sh[1]; ++r) {
        quantize_row(t, v.data() + r * sh[0], b.data() + r * rb, sh[0]);
        // Decodes straight back over the source row. The F32 comparison depends on this: with the
        // weights' own rounding already in `values`, only the activations' rounding is left to
        // measure. A second store() would start from the rounded values.
        dequantize_row(t, b.data() + r * rb, v.data() + r * sh[0], sh[0]);
      }
    }
  }

  // The returned function holds `this`, and its views point into `bytes` and the map's keys. The
  // TinyModel must stay where it is, with its tensors unchanged, for as long as the lookup or a
  // view from it is in use.
  TensorLookup lookup() const {
    return [this](std::string_view name) -> std::optional<TensorView> {
      const auto it = bytes.find(std::string(name));
      // An absent name is an ordinary answer: a tied model has no output.weight. Whether the
      // absence is an error is left to the code that builds the model.
      if (it == bytes.end()) return std::nullopt;
      TensorView v;
      v.name = it->first;
      v.type = types.at(it->first);
      const auto& sh = shapes.at(it->first);
      v.n_dims = sh[1] == 1 ? 1 : 2;
      // Unused dimensions are 1, so the product of all four is the number of values.
      v.ne = {sh[0], sh[1], 1, 1};
      v.data = it->second;
      return v;
    };
  }
};

// The seed is taken by value and the floats are drawn before any format is applied, so the same
// seed and `tied` start each stored format from the same numbers.
TinyModel make_tiny(std::uint64_t seed, bool tied, TensorType type = TensorType::F32) {
  TinyModel m;
  m.config = tiny_config();
  m.tied = tied;
  const auto& c = m.config;
  // With tiny_config: hd = 16, q = 64 and kv = 32.
  const std::uint64_t hd = c.hidden / c.heads, q = hd * c.heads, kv = hd * c.kv_heads;
  m.add("token_embd.weight", c.hidden, c.vocab, 1.0f, 0.0f, seed);
  // Left out when tied, which also shifts the random stream: tied and untied models of one seed
  // share only the embedding.
  if (!tied) m.add("output.weight", c.hidden, c.vocab, 0.3f, 0.0f, seed);
  m.add("output_norm.weight", c.hidden, 1, 0.2f, 1.0f, seed);
  for (std::uint32_t l = 0; l < c.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    // Dividing by the square root of the input width keeps a product's size about the same
    // whatever the width: 1 / 8 here. ffn_down takes ff inputs and so is scaled by that width
    // instead.
    const float in = 1.0f / std::sqrt(static_cast<float>(c.hidden));
    m.add(p + "attn_norm.weight", c.hidden, 1, 0.2f, 1.0f, seed);
    m.add(p + "ffn_norm.weight", c.hidden, 1, 0.2f, 1.0f, seed);
    m.add(p + "attn_q.weight", c.hidden, q, 2.0f * in, 0.0f, seed);
    m.add(p + "attn_q.bias", q, 1, 0.3f, 0.0f, seed);
    m.add(p + "attn_k.weight", c.hidden, kv, 2.0f * in, 0.0f, seed);
    m.add(p + "attn_k.bias", kv, 1, 0.3f, 0.0f, seed);
    m.add(p + "attn_v.weight", c.hidden, kv, 1.5f * in, 0.0f, seed);
    m.add(p + "attn_v.bias", kv, 1, 0.1f, 0.0f, seed);
    m.add(p + "attn_output.weight", q, c.hidden, 1.5f * in, 0.0f, seed);
    m.add(p + "ffn_gate.weight", c.hidden, c.ff, 1.5f * in, 0.0f, seed);
    m.add(p + "ffn_up.weight", c.hidden, c.ff, 1.5f * in, 0.0f, seed);
    m.add(p + "ffn_down.weight", c.ff, c.hidden, 1.5f / std::sqrt(static_cast<float>(c.ff)), 0.0f, seed);
  }
  // Last, because it walks the tensors added so far; one added afterwards would have no bytes and
  // look missing to lookup().
  m.store(type);
  return m;
}

// The remainder keeps each id below the vocabulary size, so a prompt made here is not refused for
// its ids.
std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t vocab, std::uint64_t seed) {
  std::vector<std::uint32_t> t(n);
  for (auto& x : t) x = static_cast<std::uint32_t>(splitmix(seed) % vocab);
  return t;
}

// Every position's logits of one pass over `tokens`.
std::vector<float> all_logits(const Qwen2Model& model, const std::vector<std::uint32_t>& tokens, Pool* pool) {
  // The session has room for exactly these tokens. Passing true to forward keeps the logits of
  // each position for logits(i); they are joined so that position t's logit for token v lies at t
  // * vocab + v, the layout the tests index by.
  auto s = Qwen2Session::create(model, tokens.size());
  EXPECT_TRUE(s.has_value());
  auto r = s->forward(tokens, pool, true);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
  std::vector<float> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto l = s->logits(i);
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

// Skipping in SetUp keeps the body from running, so a CPU without the requested path reports a
// skip and not a result from some other path.
class InferQwen2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelo::cpu::requested_path_unavailable())
      GTEST_SKIP() << "this CPU does not run the path KELO_CPU_PATH asks for";
  }
};

// The python3 that has torch: Debian's, where python3-torch installs, or
// the one on PATH. Empty when neither has it.
std::string torch_python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    const std::string cmd = std::string(py) + " -c 'import torch' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

// Whole 8-byte values in host order. A missing file gives an empty vector, which the callers' size
// assertions catch before the comparison loops index it.
std::vector<double> read_doubles(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> out(raw.size() / 8);
  std::memcpy(out.data(), raw.data(), out.size() * 8);
  return out;
}

TEST_F(InferQwen2, LogitsOfEveryPromptPositionMatchAnIndependentTorchForward) {
  const std::string py = torch_python();
  if (py.empty()) GTEST_SKIP() << "torch (python3-torch) is not installed: the torch forward is not compared";
  const std::string script =
      (std::filesystem::path(KELO_TEST_DATA_DIR).parent_path() / "oracles" / "qwen2_forward.py").string();
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied output" : "own output matrix");
    const TinyModel tm = make_tiny(tied ? 11 : 12, tied);
    const auto tokens = prompt(300, tm.config.vocab, 3);
    const std::size_t hd = tm.config.hidden / tm.config.heads;
    // Position 0 has no rotation, 1 has the plain step angles, and 4095 lies far past the 300
    // prompt tokens, where an error in the angles has grown large enough to see.
    const std::size_t rope_positions[] = {0, 1, 4095};

    testkit::TempDir dir;
    nlohmann::json j;
    const auto& c = tm.config;
    j["config"] = {{"hidden", c.hidden},
                   {"layers", c.layers},
                   {"heads", c.heads},
                   {"kv_heads", c.kv_heads},
                   {"ff", c.ff},
                   {"rms_eps", c.rms_eps},
                   {"rope_freq_base", c.rope_freq_base}};
    j["tokens"] = tokens;
    // The F32 tensors back to back without a header; the JSON's offsets and shapes are the only
    // way to find one.
    std::ofstream w(dir / "weights.bin", std::ios::binary);
    std::uint64_t off = 0;
    for (const auto& name : tm.order) {
      const auto& v = tm.values.at(name);
      const auto& sh = tm.shapes.at(name);
      // The offset counts floats, not bytes, and must move in step with the write below. The shape
      // is turned round to rows then columns, the order torch uses for the same memory: attn_k is
      // {64, 32} here and {32, 64} there.
      j["tensors"][name] = {off,
                            sh[1] == 1 ? std::vector<std::uint64_t>{sh[0]} : std::vector<std::uint64_t>{sh[1], sh[0]}};
      w.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
      off += v.size();
    }
    // The stream outlives this block of work, so without closing it the script could start while
    // the last weights are still in its buffer.
    w.close();
    std::vector<std::vector<float>> probes;
    std::uint64_t seed = 9;
    for (const std::size_t pos : rope_positions) {
      std::vector<float> v(hd);
      for (auto& x : v) x = static_cast<float>(static_cast<double>(splitmix(seed) >> 11) * 0x1.0p-52 - 1.0);
      probes.push_back(v);
      j["rope_probes"].push_back({{"position", pos}, {"vector", v}});
    }
    std::ofstream(dir / "model.json") << j.dump();
    const std::string cmd = py + " " + script + " " + dir.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const auto model = Qwen2Model::build(tm.config, tm.lookup());
    ASSERT_TRUE(model.has_value()) << model.error().detail;
    Pool pool(2);
    const auto ours = all_logits(*model, tokens, &pool);
    const auto theirs = read_doubles(dir / "logits.bin");
    // Both hold 300 positions of 160 logits, 48000 values; the loop below indexes both by one
    // counter.
    ASSERT_EQ(theirs.size(), ours.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]));
    std::printf("largest logit difference to torch: %.3g\n", worst);
    EXPECT_LE(worst, 1e-4) << "largest logit difference to torch";

    const auto rotated = read_doubles(dir / "rope.bin");
    ASSERT_EQ(rotated.size(), probes.size() * hd);
    for (std::size_t p = 0; p < probes.size(); ++p) {
      std::vector<float> v = probes[p];
      // Rotates in place, hence the copy: the probe itself was already sent to the script and
      // stays as it was.
      rope_neox(v.data(), hd, rope_positions[p], tm.config.rope_freq_base);
      for (std::size_t i = 0; i < hd; ++i)
        EXPECT_NEAR(v[i], rotated[p * hd + i], 1e-6) << "position " << rope_positions[p] << " value " << i;
    }
  }
}

// Feeding the cache piece by piece must give exactly what one pass gives. Results are compared for
// equality, so a product or an attention sum whose rounding depends on how many tokens arrive
// together fails here.
TEST_F(InferQwen2, APromptThenSingleStepsEqualsOnePass) {
  for (const TensorType type : {TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q8_0}) {
    SCOPED_TRACE(std::string(type_name(type)));
    const TinyModel tm = make_tiny(21, false, type);
    const auto model = Qwen2Model::build(tm.config, tm.lookup());
    ASSERT_TRUE(model.has_value()) << model.error().detail;
    Pool pool(3);
    struct Split {
      std::size_t total;
      // The parts must add up to `total`, which is also the session's capacity: 3 + 1 * 5 = 8 and
      // 77 + 123 = 200.
      std::vector<std::size_t> parts;  // tokens fed per call
    };
    // 8 single steps; 3 then 5 single tokens; and a pass longer than one
    // prompt batch and one attention block, fed in two uneven parts.
    const Split splits[] = {{8, {1, 1, 1, 1, 1, 1, 1, 1}}, {8, {3, 1, 1, 1, 1, 1}}, {200, {77, 123}}};
    for (const Split& sp : splits) {
      SCOPED_TRACE(sp.total);
      const auto tokens = prompt(sp.total, tm.config.vocab, 5);
      // Once without a pool and once with three threads, each against a single pass made the same
      // way.
      for (Pool* p : {static_cast<Pool*>(nullptr), &pool}) {
        const auto one_pass = all_logits(*model, tokens, p);
        auto s = Qwen2Session::create(*model, sp.total);
        ASSERT_TRUE(s.has_value());
        std::size_t at = 0;
        for (const std::size_t n : sp.parts) {
          auto r = s->forward(std::span<const std::uint32_t>(tokens).subspan(at, n), p, true);
          ASSERT_TRUE(r.has_value()) << r.error().detail;
          for (std::size_t t = 0; t < n; ++t) {
            // The index counts within the latest forward call, while one_pass is indexed from the
            // start of the prompt, hence at + t on the other side.
            const auto l = s->logits(t);
            for (std::size_t v = 0; v < l.size(); ++v)
              ASSERT_EQ(l[v], one_pass[(at + t) * tm.config.vocab + v]) << "position " << at + t << " token " << v;
          }
          // Compares addresses: forward's result is a view of the last position's row, not a copy
          // of it.
          ASSERT_EQ(r->data(), s->logits(n - 1).data());
          at += n;
        }
        // The calls add up: the cache has moved by each part's length.
        EXPECT_EQ(s->position(), sp.total);
      }
    }
  }
}

// A person's tags and answers must not depend on the CPU: every position's
// logits of a prompt longer than an attention block are the same bits on
// every path this host runs (the products, the attention's scores, its
// exponentials and weighted sums).
TEST_F(InferQwen2, LogitsAreTheSameBitsOnEveryPath) {
  for (const TensorType type : {TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q8_0}) {
    SCOPED_TRACE(std::string(type_name(type)));
    const TinyModel tm = make_tiny(21, false, type);
    const auto tokens = prompt(75, tm.config.vocab, 9);
    Pool pool(3);
    // The scalar path is the reference, since any host can run it; the vector paths are held to
    // its values and not to each other.
    const auto scalar = Qwen2Model::build(tm.config, tm.lookup(), kelo::cpu::Path::Scalar);
    ASSERT_TRUE(scalar.has_value());
    const auto want = all_logits(*scalar, tokens, &pool);
    for (const auto path : {kelo::cpu::Path::Avx2, kelo::cpu::Path::Avx512}) {
      // Path values are ordered from least to most capable, so anything above the host's own is
      // passed over. On a host with neither vector path the loop checks nothing and the test still
      // passes.
      if (path > kelo::cpu::host_path()) continue;
      const auto model = Qwen2Model::build(tm.config, tm.lookup(), path);
      ASSERT_TRUE(model.has_value());
      const auto got = all_logits(*model, tokens, &pool);
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << kernel_path_name(path) << " position " << i / tm.config.vocab;
    }
  }
}

TEST_F(InferQwen2, EachStoredFormatStaysWithinItsActivationRoundingOfTheF32Pass) {
  // The F32 pass runs over the values the format stores, so the difference
  // is only the activations' rounding to the weights' format.
  // Bounds as a share of the largest logit, about 2.5 times what these
  // weights show: F16 rounds to 11 bits, BF16 to 8, Q8_0 to 1/254 of each
  // block's largest value.
  struct Row {
    TensorType type;
    double bound;
  };
  const Row rows[] = {{TensorType::F16, 1e-3}, {TensorType::BF16, 8e-3}, {TensorType::Q8_0, 3e-2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(type_name(row.type)));
    const TinyModel stored = make_tiny(31, false, row.type);
    // Same shapes and names, but each tensor is re-declared F32 and its bytes replaced by the
    // decoded values. The two models then hold numerically equal weights and differ only in the
    // format the activations are rounded to.
    TinyModel as_f32 = stored;
    for (const auto& name : as_f32.order) {
      as_f32.types[name] = TensorType::F32;
      auto& v = as_f32.values[name];
      // Copies the floats' bytes, so the view lookup() hands out does not depend on `values`
      // afterwards. Type and bytes have to change together, or the size no longer fits the type.
      as_f32.bytes[name].assign(reinterpret_cast<const std::uint8_t*>(v.data()),
                                reinterpret_cast<const std::uint8_t*>(v.data()) + v.size() * 4);
    }
    const auto m = Qwen2Model::build(stored.config, stored.lookup());
    const auto ref = Qwen2Model::build(as_f32.config, as_f32.lookup());
    ASSERT_TRUE(m.has_value() && ref.has_value());
    const auto tokens = prompt(16, stored.config.vocab, 7);
    const auto a = all_logits(*m, tokens, nullptr);
    const auto b = all_logits(*ref, tokens, nullptr);
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
      // Taken from the F32 pass, so an error in the stored format's logits cannot widen its own
      // bound. With logits up to 20, F16 may be off by 0.02.
      scale = std::max(scale, std::fabs(static_cast<double>(b[i])));
    }
    std::printf("%s: largest logit difference %.3g (logits up to %.3g)\n", std::string(type_name(row.type)).c_str(),
                worst, scale);
    // A difference of exactly zero would mean the stored format's own arithmetic never ran, and
    // the upper bound below would pass without testing anything.
    EXPECT_GT(worst, 0.0) << "the activations were not rounded to the weights' format";
    EXPECT_LE(worst, row.bound * scale);
  }
}

// Sets value `i` of an F32 tensor's stored bytes.
void poke(TinyModel& m, const std::string& name, std::size_t i, float v) {
  std::memcpy(m.bytes.at(name).data() + i * sizeof(float), &v, sizeof v);
}

// The model's tensors as a GGUF file's bytes.
std::vector<std::uint8_t> as_file(const TinyModel& m) {
  gguf::Writer w;
  for (const auto& name : m.order) w.add_tensor(name, m.types.at(name), m.shapes.at(name), m.bytes.at(name));
  auto bytes = w.finish();
  EXPECT_TRUE(bytes);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// A hostile file: a NaN in a norm is refused when the model is built from
// it. An infinity in a matrix, whose values are not checked at load, makes
// the feed-forward's activations infinite and then NaN on their way into the
// 8-bit codes of the next Q8_0 product; the forward still runs to its end
// (the sanitizer builds see every conversion on the way).
TEST_F(InferQwen2, AFileWhoseValuesAreNotFiniteIsRefusedOrComputedWithoutFault) {
  TinyModel norm = make_tiny(43, false);
  poke(norm, "blk.1.ffn_norm.weight", 5, std::nanf(""));
  const auto norm_bytes = as_file(norm);
  const auto norm_file = gguf::File::read(norm_bytes);
  ASSERT_TRUE(norm_file);
  const auto refused = Qwen2Model::build(norm.config, norm_file->lookup());
  // The model is otherwise valid, so the refusal and its exact message can only come from the one
  // NaN.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "tensor blk.1.ffn_norm.weight holds a value that is not finite");

  TinyModel matrix = make_tiny(44, false, TensorType::Q8_0);
  auto& gate = matrix.bytes.at("blk.0.ffn_gate.weight");
  for (std::size_t row = 0; row < matrix.config.ff; ++row) {
    // Each row's first block's scale: half-precision infinity.
    const std::size_t at = row * *row_bytes(TensorType::Q8_0, matrix.config.hidden);
    // Low byte first, this makes 0x7C00: exponent bits all set and fraction zero. A row takes 68
    // bytes, so row 2's scale is at byte 136. The 8-bit codes after it stay valid.
    gate[at] = 0x00;
    gate[at + 1] = 0x7C;
  }
  const auto matrix_bytes = as_file(matrix);
  const auto matrix_file = gguf::File::read(matrix_bytes);
  ASSERT_TRUE(matrix_file);
  const auto m = Qwen2Model::build(matrix.config, matrix_file->lookup());
  ASSERT_TRUE(m) << m.error().detail;
  const auto tokens = prompt(8, matrix.config.vocab, 3);
  // Only the count is checked, 8 * 160 = 1280. The logits themselves may be NaN, which equals
  // nothing, so there is no value to compare with.
  EXPECT_EQ(all_logits(*m, tokens, nullptr).size(), tokens.size() * matrix.config.vocab);
}

// Three groups: damaged models that build must refuse with an exact message, session sizes around
// the context limit, and feeds a session must turn down without changing its state.
TEST_F(InferQwen2, RefusesWhatItCannotCompute) {
  struct Case {
    const char* what;
    // Gets both the tensors and the configuration, and breaks one thing in one of them, so the
    // message shows which check refused the model.
    std::function<void(TinyModel&, Qwen2Config&)> damage;
    const char* detail;
  };
  // The shape case doubles attn_k's 32 rows. The K-quant case changes only the type: its 64-value
  // rows cannot fill a 256-value block, so it is reported as a wrong size. Three heads do not
  // divide a width of 64.
  const Case cases[] = {
      {"missing tensor", [](TinyModel& m, Qwen2Config&) { m.bytes.erase("blk.1.ffn_down.weight"); },
       "missing tensor blk.1.ffn_down.weight"},
      {"wrong shape", [](TinyModel& m, Qwen2Config&) { m.shapes["blk.0.attn_k.weight"][1] = 64; },
       "tensor blk.0.attn_k.weight has the wrong shape"},
      {"short data", [](TinyModel& m, Qwen2Config&) { m.bytes["blk.0.attn_q.weight"].pop_back(); },
       "tensor blk.0.attn_q.weight has the wrong size"},
      {"a type the format names but this build does not compute",
       [](TinyModel& m, Qwen2Config&) { m.types["blk.0.attn_q.weight"] = static_cast<TensorType>(17); },
       "tensor blk.0.attn_q.weight has type IQ2_XS, which this build does not compute"},
      {"K-quant rows shorter than a block",
       [](TinyModel& m, Qwen2Config&) { m.types["blk.1.attn_output.weight"] = TensorType::Q4_K; },
       "tensor blk.1.attn_output.weight has the wrong size"},
      {"heads not dividing", [](TinyModel&, Qwen2Config& c) { c.kv_heads = 3; },
       "the model's heads do not divide its width"},
      {"no norm epsilon", [](TinyModel&, Qwen2Config& c) { c.rms_eps = 0.0f; },
       "the model's norm epsilon or rope base is out of range"},
      // What norms, biases and embeddings hold enters the activations unmultiplied.
      {"NaN in a norm",
       [](TinyModel& m, Qwen2Config&) { poke(m, "blk.0.attn_norm.weight", 3, std::nanf("")); },
       "tensor blk.0.attn_norm.weight holds a value that is not finite"},
      {"infinity in the last norm",
       [](TinyModel& m, Qwen2Config&) { poke(m, "output_norm.weight", 63, INFINITY); },
       "tensor output_norm.weight holds a value that is not finite"},
      {"infinity in a bias", [](TinyModel& m, Qwen2Config&) { poke(m, "blk.1.attn_k.bias", 0, -INFINITY); },
       "tensor blk.1.attn_k.bias holds a value that is not finite"},
      {"NaN in the embedding's last row",
       [](TinyModel& m, Qwen2Config& c) { poke(m, "token_embd.weight", c.hidden * c.vocab - 1, std::nanf("")); },
       "tensor token_embd.weight holds a value that is not finite"},
      {"an embedding stored as halves with a value past their range",
       [](TinyModel& m, Qwen2Config& c) {
         auto v = m.values.at("token_embd.weight");
         // Row 7, column 2, which is value 450. The largest finite half is 65504, so 1e6 becomes
         // infinity when stored, though the float it came from was finite: the check has to look
         // at what the stored type decodes to.
         v[c.hidden * 7 + 2] = 1e6f;
         auto& b = m.bytes.at("token_embd.weight");
         b.assign(*row_bytes(TensorType::F16, c.hidden) * c.vocab, 0);
         // The whole matrix goes in as one long row. That works for F16 because each value is
         // stored on its own, with no blocks that must end at a row.
         quantize_row(TensorType::F16, v.data(), b.data(), v.size());
         // Has to go with the new bytes: halves still labelled F32 would be refused for their size
         // before their values were looked at.
         m.types["token_embd.weight"] = TensorType::F16;
       },
       "tensor token_embd.weight holds a value that is not finite"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Built anew for each case, so damage from one does not carry into the next. The configuration
    // is a separate copy because build takes it apart from the tensors.
    TinyModel tm = make_tiny(41, false);
    Qwen2Config c = tm.config;
    k.damage(tm, c);
    const auto m = Qwen2Model::build(c, tm.lookup());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().detail, k.detail);
  }

  const TinyModel tm = make_tiny(42, true);
  const auto m = Qwen2Model::build(tm.config, tm.lookup());
  ASSERT_TRUE(m.has_value());
  const std::size_t ctx = tm.config.context_length;
  // One past the context is 1025, and a session for no tokens is no more use than one that is too
  // long: both are refused.
  EXPECT_FALSE(Qwen2Session::create(*m, ctx + 1).has_value());
  EXPECT_FALSE(Qwen2Session::create(*m, 0).has_value());
  // The context guard: prompt + bound within the context, or nothing allocated.
  struct Fit {
    std::size_t prompt, bound;
    bool fits;
  };
  // With a context of 1024, 512 + 512 just fits and 513 + 512 is one too many. In the last row, 2
  // + SIZE_MAX wraps round to 1, so a check that simply added the two would let it through.
  const Fit fits[] = {{ctx - 512, 512, true}, {ctx - 511, 512, false}, {ctx, 0, true},
                      {ctx + 1, 0, false},    {1, ctx - 1, true},      {2, SIZE_MAX, false}};
  for (const Fit& f : fits) {
    auto g = Qwen2Session::for_generation(*m, f.prompt, f.bound);
    EXPECT_EQ(g.has_value(), f.fits) << f.prompt << " + " << f.bound;
    if (g) {
      // Room for exactly the prompt and its bound, not rounded up to the context length.
      EXPECT_EQ(g->capacity(), f.prompt + f.bound);
    } else {
      EXPECT_EQ(g.error().kind, ModelError::Kind::Context);
    }
  }
  auto s = Qwen2Session::create(*m, 4);
  ASSERT_TRUE(s.has_value());
  // Five tokens for a capacity of four, and an id equal to the vocabulary size, the first one past
  // the valid 0 to 159. It stands second, after a valid id, so the check cannot stop at the first
  // token.
  const std::vector<std::uint32_t> too_many{1, 2, 3, 4, 5}, outside{1, tm.config.vocab};
  EXPECT_FALSE(s->forward(too_many, nullptr).has_value());
  EXPECT_FALSE(s->forward(outside, nullptr).has_value());
  EXPECT_FALSE(s->forward({}, nullptr).has_value());
  EXPECT_EQ(s->position(), 0u) << "a refused feed moved the cache";
  // Four tokens fill the session exactly. This succeeds only if the three refused feeds, the empty
  // one among them, used up none of its room.
  EXPECT_TRUE(s->forward(std::vector<std::uint32_t>{1, 2, 3, 4}, nullptr).has_value());
}

}  // namespace qwen2_test
