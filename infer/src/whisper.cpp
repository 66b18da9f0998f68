/*
 * Loads and runs a Whisper speech model: JSON settings and a tensor lookup become a checked,
 * shared model, and a session then turns log-mel windows into token scores. Control goes parse,
 * build, create, encode, decode. Encoding runs two convolutions and the encoder layers over a
 * whole window, then leaves packed cross-attention keys and values in the session state. Decoding
 * reads those together with its own per-layer cache of self-attention keys and values, so it
 * refuses to run before an encode has finished. The helpers in the detail namespace do the shape
 * checks and the arithmetic, sharing rows out over an optional pool.
 */
#include "kelo_infer/whisper.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "kelo_infer/blocks.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/pool.hpp"
#include "model_tensors.hpp"
#include "whisper_gemm.hpp"


namespace kelo::infer {

namespace whisper_detail {

// Parsing and building both apply these caps, since a config can reach build without having gone
// through the parser.
constexpr std::uint32_t kMaxSize = 4096;        // layers, heads, positions, mels
constexpr std::uint32_t kMaxWidth = 1u << 16;   // d_model
constexpr std::uint32_t kMaxVocab = 1u << 24;   // vocab_size
constexpr std::size_t kMaxJsonDepth = 64;
constexpr float kNormEps = 1e-5f;

ModelError model_error(std::string detail) { return ModelError{ModelError::Kind::Model, std::move(detail)}; }

// config.json read as events, so nothing but the keys we need is kept and
// the nesting is bounded whatever the file holds.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // One required setting: its JSON name, the config member it fills through a pointer to member,
  // and its largest accepted value. `seen` lets a second occurrence be refused during the parse
  // and a missing one be reported after it.
  struct Key {
    const char* name;
    std::uint32_t WhisperConfig::*field;
    std::uint32_t max;
    bool seen = false;
  };
  WhisperConfig config;
  std::string failure;
  // A name listed here is required. suppress_tokens is left out because it is optional and a list,
  // so `open` and `scalar` handle it by name.
  Key keys[9] = {
      {"num_mel_bins", &WhisperConfig::num_mel_bins, kMaxSize},
      {"max_source_positions", &WhisperConfig::max_source_positions, kMaxSize},
      {"d_model", &WhisperConfig::d_model, kMaxWidth},
      {"encoder_attention_heads", &WhisperConfig::encoder_attention_heads, kMaxSize},
      {"encoder_layers", &WhisperConfig::encoder_layers, kMaxSize},
      {"decoder_attention_heads", &WhisperConfig::decoder_attention_heads, kMaxSize},
      {"decoder_layers", &WhisperConfig::decoder_layers, kMaxSize},
      {"vocab_size", &WhisperConfig::vocab_size, kMaxVocab},
      {"max_target_positions", &WhisperConfig::max_target_positions, kMaxSize},
  };

  // Each scalar event goes through `scalar` with the wording for its error message. Whether a
  // wrong type matters is decided there, so a null or a string under a key that is not needed
  // passes.
  bool null() override { return scalar(false, 0, "null"); }
  bool boolean(bool) override { return scalar(false, 0, "a boolean"); }
  bool number_integer(number_integer_t v) override {
    return v >= 0 ? scalar(true, static_cast<std::uint64_t>(v), "") : scalar(false, 0, "a negative number");
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar(true, v, ""); }
  // A number written with a fraction or an exponent arrives here, so 80.0 is refused for a
  // required key even though its value is whole.
  bool number_float(number_float_t, const string_t&) override { return scalar(false, 0, "a fraction"); }
  bool string(string_t&) override { return scalar(false, 0, "a string"); }
  bool binary(binary_t&) override { return scalar(false, 0, "binary"); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only keys of the top-level object are remembered. In {"other": {"d_model": 3}} the inner
    // d_model is met at depth 2 and so cannot be taken for the real setting.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // An earlier, more precise message is kept. Returning false stops the parser.
    if (failure.empty()) failure = "config.json is not well-formed JSON";
    return false;
  }

 private:
  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }
  // Called for each object or array that begins. Depth 1 is the outer object and depth 2 a direct
  // value of one of its keys; returning false ends the parse.
  bool open(bool array) {
    // The depth is raised before the test, so 64 nested levels are accepted and the 65th is
    // refused.
    if (++depth_ > kMaxJsonDepth) return fail("config.json nests too deeply");
    if (depth_ == 1 && array) return fail("config.json is not an object");
    if (depth_ == 2 && key_ == "suppress_tokens") {
      if (!array) return fail("suppress_tokens is not a list");
      if (suppress_seen_) return fail("suppress_tokens is given twice");
      // From here until the list closes, `scalar` appends numbers to the token list instead of
      // looking up a key.
      suppress_seen_ = in_suppress_ = true;
      return true;
    }
    // Reached with the flag set only by a container inside the list, at depth 3, such as [1, [2]].
    if (in_suppress_) return fail("suppress_tokens holds something other than token ids");
    // A container under a required key is an error; under any other key it is walked through and
    // ignored.
    if (depth_ == 2) return known(key_) == nullptr || fail(key_ + " is not an unsigned integer");
    return true;
  }
  bool close() {
    // Depth 2 is the level the token list was opened at. The test comes before the decrement, so
    // it sees the depth of the container that is closing.
    if (depth_ == 2) in_suppress_ = false;
    --depth_;
    return true;
  }
  // Returns a pointer into `keys`, so the caller can mark the entry as seen, or null for a name
  // that is not required.
  Key* known(const std::string& k) {
    for (Key& key : keys)
      if (k == key.name) return &key;
    return nullptr;
  }
  // A value at the current depth: what it means depends on where it is.
  bool scalar(bool is_uint, std::uint64_t v, const char* what) {
    // A bare value as the whole document, such as 5, never opens an object and is refused here.
    if (depth_ == 0) return fail("config.json is not an object");
    if (in_suppress_) {
      // Token ids are kept in 32 bits, so a larger number is refused before the cast could cut it
      // down.
      if (!is_uint || v > 0xFFFFFFFFull) return fail("suppress_tokens holds something other than token ids");
      config.suppress_tokens.push_back(static_cast<std::uint32_t>(v));
      return true;
    }
    // Values deeper than the outer object belong to containers already judged skippable in `open`.
    if (depth_ != 1) return true;
    if (key_ == "suppress_tokens") {
      // null is accepted as an empty list. It still counts as an occurrence, so a later list under
      // the same key is reported as a duplicate.
      if (is_uint || std::string_view(what) != "null") return fail("suppress_tokens is not a list");
      if (suppress_seen_) return fail("suppress_tokens is given twice");
      suppress_seen_ = true;
      return true;
    }
    Key* k = known(key_);
    if (k == nullptr) return true;
    if (k->seen) return fail(key_ + " is given twice");
    k->seen = true;
    // `what` names the JSON type that was found, giving for example "d_model is a string, not an
    // unsigned integer".
    if (!is_uint) return fail(key_ + " is " + what + ", not an unsigned integer");
    if (v > k->max) return fail(key_ + " is above " + std::to_string(k->max));
    config.*(k->field) = static_cast<std::uint32_t>(v);
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  bool in_suppress_ = false;
  bool suppress_seen_ = false;
};

// ---- the model's tensors ------------------------------------------------------

struct Linear {
  // One row per output and one column per input: ne[0] is the input width, ne[1] the output width.
  // The weights keep their stored type and are widened when a product needs it.
  TensorView w;
  std::vector<float> b;  // empty: no bias
};
struct Norm {
  std::vector<float> w, b;
};
struct Attention {
  // q, k and v are the query, key and value projections and o the output projection; each is d x
  // d.
  Linear q, k, v, o;
};
struct EncoderLayer {
  Norm attn_norm, ffn_norm;
  Attention attn;
  Linear fc1, fc2;
};
struct DecoderLayer {
  Norm attn_norm, cross_norm, ffn_norm;
  Attention self, cross;
  Linear fc1, fc2;
};

// Loads a whole matrix as F32, one row after another. The position tables go through here once at
// build time, so encode and decode can add their rows directly whatever type the file stored.
Result<std::vector<float>, ModelError> table(const TensorLookup& lookup, const std::string& name, std::uint64_t cols,
                                             std::uint64_t rows) {
  TensorView t;
  KELO_TRY(t, qwen2_detail::checked(lookup, name, cols, rows));
  if (auto finite = qwen2_detail::finite_rows(t, cols, rows); !finite) return err(finite.error());
  std::vector<float> out(cols * rows);
  const std::size_t rb = *row_bytes(t.type, cols);
  for (std::uint64_t r = 0; r < rows; ++r) dequantize_row(t.type, t.data.data() + r * rb, out.data() + r * cols, cols);
  return out;
}

// A convolution of kernel 3 stored (3, in, out) in ggml order, viewed as a
// matrix of `out` rows of in x 3 values (input channel major, tap minor).
Result<TensorView, ModelError> conv_weight(const TensorLookup& lookup, const std::string& name, std::uint64_t in,
                                           std::uint64_t out) {
  auto t = lookup(name);
  if (!t) return err(model_error("missing tensor " + name));
  // The type is tested before row_bytes is asked about it, and the row size is tested before it is
  // dereferenced below.
  if (!computed_type(t->type)) return err(model_error(qwen2_detail::not_computed(name, t->type)));
  if (t->ne[0] != 3 || t->ne[1] != in || t->ne[2] != out || t->ne[3] != 1)
    return err(model_error("tensor " + name + " has the wrong shape"));
  const auto rb = row_bytes(t->type, 3 * in);
  if (!rb) return err(model_error("tensor " + name + " has rows that are no whole blocks of its type"));
  if (t->data.size() != *rb * out) return err(model_error("tensor " + name + " has the wrong size"));
  TensorView v = *t;
  v.n_dims = 2;
  // No data moves: the value for output o, input channel c and tap k already lies at (o * in + c)
  // * 3 + k. With 80 input channels each row becomes 240 values, the same order `encode` gives its
  // gathered columns, so a convolution becomes a plain matrix product.
  v.ne = {3 * in, out, 1, 1};
  return v;
}

// Loads `p`.weight as `out` rows of `in` values. Without a bias `b` stays empty, which `bias_act`
// takes as nothing to add.
Result<Linear, ModelError> linear(const TensorLookup& lookup, const std::string& p, std::uint64_t in, std::uint64_t out,
                                  bool bias) {
  Linear l;
  KELO_TRY(l.w, qwen2_detail::checked(lookup, p + ".weight", in, out));
  if (bias) KELO_TRY(l.b, qwen2_detail::copied_vector(lookup, p + ".bias", out));
  return l;
}

Result<Norm, ModelError> norm(const TensorLookup& lookup, const std::string& p, std::uint64_t d) {
  Norm n;
  KELO_TRY(n.w, qwen2_detail::copied_vector(lookup, p + ".weight", d));
  KELO_TRY(n.b, qwen2_detail::copied_vector(lookup, p + ".bias", d));
  return n;
}

Result<Attention, ModelError> attention(const TensorLookup& lookup, const std::string& p, std::uint64_t d) {
  Attention a;
  KELO_TRY(a.q, linear(lookup, p + ".q_proj", d, d, true));
  // The key projection is the only one loaded without a bias, which is why the forward passes call
  // no `bias_act` on the keys.
  KELO_TRY(a.k, linear(lookup, p + ".k_proj", d, d, false));
  KELO_TRY(a.v, linear(lookup, p + ".v_proj", d, d, true));
  KELO_TRY(a.o, linear(lookup, p + ".out_proj", d, d, true));
  return a;
}

// The feed-forward width, read from fc1's row count (config.json has no key
// for it that the pipeline reads).
Result<std::uint64_t, ModelError> ffn_width(const TensorLookup& lookup, const std::string& p, std::uint64_t d) {
  // Only the first layer is asked. The loops in `build` then request fc1 and fc2 of every layer
  // with this width, so one value serves the scratch buffers of all layers.
  auto t = lookup(p + ".fc1.weight");
  if (!t) return err(model_error("missing tensor " + p + ".fc1.weight"));
  if (t->ne[0] != d || t->ne[1] == 0 || t->ne[1] > (1u << 20))
    return err(model_error("tensor " + p + ".fc1.weight has the wrong shape"));
  return t->ne[1];
}

// ---- arithmetic -------------------------------------------------------------------

void layer_norm(const float* x, const Norm& n, float* out, std::size_t d) noexcept {
  // Sums run in double to limit rounding over wide rows. Mean and scale are complete before the
  // first write, so `out` may be the same row as `x`.
  double sum = 0.0;
  for (std::size_t i = 0; i < d; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(d);
  double ss = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double c = x[i] - mean;
    ss += c * c;
  }
  // The variance is divided by d, not d - 1, and the epsilon sits inside the root. For x = {1, 3}
  // the mean is 2 and the variance 1, giving about -1 and 1 before the weight and bias. A constant
  // row has variance 0; the epsilon keeps the division finite and the result is just the bias.
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(d) + kNormEps);
  for (std::size_t i = 0; i < d; ++i)
    out[i] = static_cast<float>((x[i] - mean) * inv) * n.w[i] + n.b[i];
}

// The exact form, x times the normal distribution function, with 0.7071 being 1 / sqrt(2). gelu(0)
// is 0 and gelu(1) is about 0.841.
inline float gelu(float x) noexcept { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

// Runs fn(begin, end) over [0, rows), in one call on the caller's thread when there is no pool,
// one thread or too little work. Callers must give each row its own output, since ranges may run
// at the same time, and must keep scratch per range or per thread.
template <class F>
void for_rows(Pool* pool, std::size_t rows, std::size_t grain, F&& fn) {
  if (pool == nullptr || pool->threads() == 1 || rows <= grain) {
    fn(std::size_t{0}, rows);
  } else {
    pool->parallel_for(rows, grain, fn);
  }
}

// y (tokens x out) += bias, row by row; then GELU when asked.
void bias_act(float* y, const std::vector<float>& b, std::size_t tokens, std::size_t n, bool act, Pool* pool) {
  // The bias has to be in place before GELU, which is not linear, so both are done in one pass
  // over the row.
  for_rows(pool, tokens, 16, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      float* row = y + t * n;
      if (!b.empty())
        for (std::size_t i = 0; i < n; ++i) row[i] += b[i];
      if (act)
        for (std::size_t i = 0; i < n; ++i) row[i] = gelu(row[i]);
    }
  });
}

void norm_rows(const float* x, const Norm& n, float* out, std::size_t tokens, std::size_t d, Pool* pool) {
  for_rows(pool, tokens, 32, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) layer_norm(x + t * d, n, out + t * d, d);
  });
}

// One head of one query over `keys` keys: softmax(q . k / sqrt(hd)) v, with
// keys and values `stride` floats apart.
void attend(const float* q, const float* k, const float* v, std::size_t stride, std::size_t keys, std::size_t hd,
            float scale, float* out, std::vector<float>& scores, cpu::Path path) {
  scores.resize(keys);
  float max = -INFINITY;
  for (std::size_t p = 0; p < keys; ++p) {
    scores[p] = dot_f32(q, k + p * stride, hd, path) * scale;
    max = std::max(max, scores[p]);
  }
  float sum = 0.0f;
  for (std::size_t p = 0; p < keys; ++p) {
    // Subtracting the largest score leaves the softmax unchanged but keeps each exponent at or
    // below 0, so exp cannot overflow. Scores 1 and 3 become 0.135 and 1, and after division by
    // their sum the weights are about 0.12 and 0.88.
    scores[p] = std::exp(scores[p] - max);
    sum += scores[p];
  }
  std::fill_n(out, hd, 0.0f);
  const float inv = 1.0f / sum;
  for (std::size_t p = 0; p < keys; ++p) axpy_f32(scores[p] * inv, v + p * stride, out, hd, path);
}

// Products over a whole window (1,500 or 3,000 positions) run on the F32
// panel products: the weights widened to F32 and packed once per call, the
// positions shared out over the pool.
struct Dense {
  WipingFloats wide;  // scratch: the weights as F32
  // Overwritten by each `matmul`, as is `wide`, so one Dense must not run two products at once.
  whisper_gemm::PackedB packed;
  std::vector<whisper_gemm::PackedB> keys, values;  // per head

  static void pack(const whisper_gemm::View& b, whisper_gemm::PackedB& out, std::size_t n, std::size_t k, Pool* pool) {
    // The buffer is laid out on the calling thread first; the ranges below then only fill their
    // own panels.
    whisper_gemm::prepare(out, n, k);
    for_rows(pool, whisper_gemm::panels(out), 4,
             [&](std::size_t p0, std::size_t p1) { whisper_gemm::pack_panels(b, out, p0, p1); });
  }

  // Computes y = x * transpose(w): `tokens` rows of w.ne[0] values in, `tokens` rows of w.ne[1]
  // values out. The bias is left to the caller.
  void matmul(const TensorView& w, std::span<const float> x, std::size_t tokens, std::span<float> y, Pool* pool,
              cpu::Path path) {
    const std::size_t cols = w.ne[0], rows = w.ne[1];
    const float* wf = nullptr;
    if (w.type == TensorType::F32) {
      // F32 weights are read where they lie; other types are first widened row by row into `wide`.
      wf = reinterpret_cast<const float*>(w.data.data());
    } else {
      wide.resize(rows * cols);
      const std::size_t rb = *row_bytes(w.type, cols);
      for_rows(pool, rows, 64, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) dequantize_row(w.type, w.data.data() + r * rb, wide.data() + r * cols, cols);
      });
      wf = wide.data();
    }
    pack({wf, cols, 1}, packed, rows, cols, pool);
    const std::size_t threads = pool != nullptr ? pool->threads() : 1;
    // Aims at about four ranges per thread, rounded up to a multiple of 6 and never below 24 rows.
    // With 1,500 positions and 8 threads, 1500 / 32 is 46, which rounds up to 48.
    const std::size_t grain = std::max<std::size_t>(24, (tokens / (threads * 4) + 5) / 6 * 6);
    for_rows(pool, tokens, grain, [&](std::size_t t0, std::size_t t1) {
      whisper_gemm::multiply({x.data(), cols, 1}, t0, t1, packed, 1.0f, y.data(), rows, path);
    });
  }

  // Self-attention of a whole window: every position attends to every
  // other. q, k, v and out are positions x d, head by head within a row.
  void attention(const float* q, const float* k, const float* v, float* out, std::size_t positions, std::size_t d,
                 std::size_t heads, Pool* pool, cpu::Path path) {
    // Exact, because `build` refuses head counts that do not divide the width.
    const std::size_t hd = d / heads;
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
    keys.resize(heads);
    values.resize(heads);
    for (std::size_t h = 0; h < heads; ++h) {
      pack({k + h * hd, d, 1}, keys[h], positions, hd, pool);
      // The strides are swapped against the line above, so the values are packed transposed: one
      // row per channel, one column per position. Multiplying a row of position weights by that
      // gives the head's hd output channels directly.
      pack({v + h * hd, 1, d}, values[h], hd, positions, pool);
    }
    // Blocks of queries of one head: their scores by one product, the
    // softmax row by row, the weighted values by another.
    constexpr std::size_t kBlock = 48;
    // Rounded up, so the last block may be short. 1,500 positions make 32 blocks, the last one
    // starting at 1488 with 12 queries.
    const std::size_t blocks = (positions + kBlock - 1) / kBlock;
    for_rows(pool, heads * blocks, 1, [&](std::size_t j0, std::size_t j1) {
      // Kept per thread and reused between calls, so concurrent jobs do not share a score buffer.
      // Old contents do not matter, as each product writes its rows before they are read.
      thread_local std::vector<float> scores;
      scores.resize(kBlock * positions);
      for (std::size_t j = j0; j < j1; ++j) {
        // Jobs are numbered head by head. With 32 blocks, job 70 is head 2, block 6, so its
        // queries start at position 288. Each job writes only its own rows and its own head's
        // columns of `out`, so no locking is needed.
        const std::size_t h = j / blocks, b0 = (j % blocks) * kBlock;
        const std::size_t n = std::min(kBlock, positions - b0);
        whisper_gemm::multiply({q + b0 * d + h * hd, d, 1}, 0, n, keys[h], scale, scores.data(), positions, path);
        for (std::size_t i = 0; i < n; ++i) whisper_gemm::softmax_row(scores.data() + i * positions, positions, path);
        whisper_gemm::multiply({scores.data(), positions, 1}, 0, n, values[h], 1.0f, out + b0 * d + h * hd, d, path);
      }
    });
    // Given back before the feed-forward step needs its room.
    keys.clear();
    values.clear();
  }
};

}  // namespace whisper_detail

// ---- config ---------------------------------------------------------------------

Result<WhisperConfig, ModelError> parse_whisper_config(std::string_view json) {
  whisper_detail::ConfigReader reader;
  // The last argument asks for strict parsing, so text after the closing brace is an error too.
  const bool ok = nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) return err(whisper_detail::model_error(reader.failure.empty() ? "config.json is not well-formed JSON"
                                                                          : reader.failure));
  // Missing keys can only be known once the whole document has been read. suppress_tokens is not
  // in this table, so its absence leaves an empty list.
  for (const auto& k : reader.keys)
    if (!k.seen) return err(whisper_detail::model_error(std::string(k.name) + " is missing"));
  const WhisperConfig& c = reader.config;
  const std::pair<const char*, std::uint32_t> nonzero[] = {
      {"num_mel_bins", c.num_mel_bins},       {"max_source_positions", c.max_source_positions},
      {"d_model", c.d_model},                 {"encoder_attention_heads", c.encoder_attention_heads},
      {"encoder_layers", c.encoder_layers},   {"decoder_attention_heads", c.decoder_attention_heads},
      {"decoder_layers", c.decoder_layers},   {"vocab_size", c.vocab_size},
      {"max_target_positions", c.max_target_positions}};
  // Zero gets its own message, apart from a missing key. The sizes serve as divisors, row lengths
  // and layer counts further on.
  for (const auto& [name, v] : nonzero)
    if (v == 0) return err(whisper_detail::model_error(std::string(name) + " is 0"));
  return reader.config;
}

// ---- model ------------------------------------------------------------------------

struct WhisperModel::Impl {
  TensorView conv1, conv2;
  std::vector<float> conv1_b, conv2_b;
  std::vector<float> enc_pos;  // max_source_positions x d
  std::vector<whisper_detail::EncoderLayer> enc;
  whisper_detail::Norm enc_norm;
  // One matrix serves both ends of the decoder: a row is a token's input embedding, and the
  // product of all rows with the final state gives the logits.
  TensorView embed;            // vocab x d, also the output projection
  std::vector<float> dec_pos;  // max_target_positions x d
  std::vector<whisper_detail::DecoderLayer> dec;
  whisper_detail::Norm dec_norm;
  std::uint64_t enc_ffn = 0, dec_ffn = 0;
};

Result<WhisperModel, ModelError> WhisperModel::build(const WhisperConfig& c, const TensorLookup& lookup,
                                                     cpu::Path path) {
  using namespace whisper_detail;
  // Zero must be ruled out before the head checks below, where a head count of 0 would be a
  // division by zero. `encode` also depends on there being at least one encoder layer.
  if (c.num_mel_bins == 0 || c.max_source_positions == 0 || c.d_model == 0 || c.encoder_attention_heads == 0 ||
      c.encoder_layers == 0 || c.decoder_attention_heads == 0 || c.decoder_layers == 0 || c.vocab_size == 0 ||
      c.max_target_positions == 0)
    return err(model_error("the model's sizes are incomplete"));
  if (c.num_mel_bins > kMaxSize || c.max_source_positions > kMaxSize || c.encoder_attention_heads > kMaxSize ||
      c.encoder_layers > kMaxSize || c.decoder_attention_heads > kMaxSize || c.decoder_layers > kMaxSize ||
      c.max_target_positions > kMaxSize || c.d_model > kMaxWidth || c.vocab_size > kMaxVocab)
    return err(model_error("the model's sizes exceed what this build computes"));
  // Heads are equal slices of a row, so a width of 512 with 8 heads gives 64 values each; a
  // remainder would leave channels that no head reads or writes.
  if (c.d_model % c.encoder_attention_heads != 0 || c.d_model % c.decoder_attention_heads != 0)
    return err(model_error("the model's heads do not divide its width"));
  const std::uint64_t d = c.d_model;
  auto impl = std::make_shared<Impl>();
  Impl& m = *impl;
  const std::string e = "model.encoder.";
  KELO_TRY(m.conv1, conv_weight(lookup, e + "conv1.weight", c.num_mel_bins, d));
  KELO_TRY(m.conv1_b, qwen2_detail::copied_vector(lookup, e + "conv1.bias", d));
  KELO_TRY(m.conv2, conv_weight(lookup, e + "conv2.weight", d, d));
  KELO_TRY(m.conv2_b, qwen2_detail::copied_vector(lookup, e + "conv2.bias", d));
  KELO_TRY(m.enc_pos, table(lookup, e + "embed_positions.weight", d, c.max_source_positions));
  // Must precede the layer loop, which passes this width to fc1 and fc2.
  KELO_TRY(m.enc_ffn, ffn_width(lookup, e + "layers.0", d));
  m.enc.resize(c.encoder_layers);
  for (std::uint32_t l = 0; l < c.encoder_layers; ++l) {
    const std::string p = e + "layers." + std::to_string(l);
    EncoderLayer& L = m.enc[l];
    KELO_TRY(L.attn, attention(lookup, p + ".self_attn", d));
    KELO_TRY(L.attn_norm, norm(lookup, p + ".self_attn_layer_norm", d));
    KELO_TRY(L.fc1, linear(lookup, p + ".fc1", d, m.enc_ffn, true));
    KELO_TRY(L.fc2, linear(lookup, p + ".fc2", m.enc_ffn, d, true));
    KELO_TRY(L.ffn_norm, norm(lookup, p + ".final_layer_norm", d));
  }
  KELO_TRY(m.enc_norm, norm(lookup, e + "layer_norm", d));

  const std::string dd = "model.decoder.";
  KELO_TRY(m.embed, qwen2_detail::checked(lookup, dd + "embed_tokens.weight", d, c.vocab_size));
  // The embedding stays in its stored type, unlike the position tables, so its values are checked
  // here and its rows widened one at a time in `decode`.
  if (auto finite = qwen2_detail::finite_rows(m.embed, d, c.vocab_size); !finite) return err(finite.error());
  KELO_TRY(m.dec_pos, table(lookup, dd + "embed_positions.weight", d, c.max_target_positions));
  KELO_TRY(m.dec_ffn, ffn_width(lookup, dd + "layers.0", d));
  m.dec.resize(c.decoder_layers);
  for (std::uint32_t l = 0; l < c.decoder_layers; ++l) {
    const std::string p = dd + "layers." + std::to_string(l);
    DecoderLayer& L = m.dec[l];
    KELO_TRY(L.self, attention(lookup, p + ".self_attn", d));
    KELO_TRY(L.attn_norm, norm(lookup, p + ".self_attn_layer_norm", d));
    KELO_TRY(L.cross, attention(lookup, p + ".encoder_attn", d));
    KELO_TRY(L.cross_norm, norm(lookup, p + ".encoder_attn_layer_norm", d));
    KELO_TRY(L.fc1, linear(lookup, p + ".fc1", d, m.dec_ffn, true));
    KELO_TRY(L.fc2, linear(lookup, p + ".fc2", m.dec_ffn, d, true));
    KELO_TRY(L.ffn_norm, norm(lookup, p + ".final_layer_norm", d));
  }
  KELO_TRY(m.dec_norm, norm(lookup, dd + "layer_norm", d));

  WhisperModel model;
  model.config_ = c;
  model.path_ = kernel_path(path);
  model.impl_ = std::move(impl);
  return model;
}

// ---- session ----------------------------------------------------------------------

struct WhisperSession::State {
  // True only while enc_out and the cross keys and values belong to one completed window.
  bool encoded = false;
  WipingFloats enc_out;                       // max_source_positions x d
  // Per decoder layer and head: the window's keys and values, packed for
  // the panel products.
  std::vector<std::vector<whisper_gemm::PackedB>> cross_keys, cross_values;
  // The decoder's tokens so far and each layer's keys and values of them:
  // a call whose tokens extend the last call's computes only the new ones.
  std::vector<std::uint32_t> fed;
  std::vector<WipingFloats> self_k, self_v;  // per layer: positions so far x d, grown as needed
  // Scratch, grown as needed.
  WipingFloats cols, h, x, q, k, v, att, ff, logits;
};

// Keeps the model's address, so the model must outlive the session and stay where it is.
WhisperSession::WhisperSession(const WhisperModel& model) : model_(&model), state_(std::make_shared<State>()) {}

Result<WhisperSession, ModelError> WhisperSession::create(const WhisperModel& model) {
  // Checked once here, because `encode` and `decode` dereference the model's implementation
  // without asking again.
  if (!model.impl_) return err(whisper_detail::model_error("the model was not built"));
  WhisperSession s(model);
  const WhisperConfig& c = model.config_;
  s.state_->cross_keys.assign(c.decoder_layers, std::vector<whisper_gemm::PackedB>(c.decoder_attention_heads));
  s.state_->cross_values.assign(c.decoder_layers, std::vector<whisper_gemm::PackedB>(c.decoder_attention_heads));
  s.state_->self_k.resize(c.decoder_layers);
  s.state_->self_v.resize(c.decoder_layers);
  return s;
}

std::span<const float> WhisperSession::encoder_output() const noexcept {
  // Empty before the first window and after an encode that did not finish. Otherwise the span
  // points into the session and the next `encode` overwrites what it shows.
  if (!state_->encoded) return {};
  return state_->enc_out;
}

// Forgetting the token list is enough: the next `decode` finds no common prefix, starts at
// position 0 and writes over the old rows. The encoded window stays usable.
void WhisperSession::clear_decoder_cache() noexcept { state_->fed.clear(); }

Result<void, ModelError> WhisperSession::encode(std::span<const float> mel, Pool* pool) {
  using namespace whisper_detail;
  const WhisperModel& model = *model_;
  const WhisperModel::Impl& m = *model.impl_;
  const WhisperConfig& c = model.config_;
  State& s = *state_;
  const std::size_t bands = c.num_mel_bins, d = c.d_model, P = c.max_source_positions, T = 2 * P;
  // The mel is stored band by band, T values each; 80 bands and 1,500 source positions need 80 *
  // 3000 = 240,000 values. A wrong size returns before any state changes, so the previous window
  // remains decodable.
  if (mel.size() != bands * T)
    return err(ModelError{ModelError::Kind::Input, "the log-mel is not num_mel_bins x 2 * max_source_positions"});
  s.encoded = false;
  // Cached self-attention rows beyond the first layer come from hidden states that already mixed
  // in the old window through cross-attention, so the same tokens must be computed anew.
  s.fed.clear();
  const cpu::Path path = model.path_;
  Dense dense;

  // First convolution, kernel 3, padding 1: column t holds mel[c][t-1..t+1].
  s.cols.assign(T * bands * 3, 0.0f);
  for_rows(pool, T, 64, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      float* col = s.cols.data() + t * bands * 3;
      for (std::size_t ch = 0; ch < bands; ++ch)
        for (std::size_t k = 0; k < 3; ++k) {
          // Signed, because t = 0 with k = 0 gives -1. Positions outside the window count as
          // silence in the sense of plain zeros, not as repeated edge values.
          const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t + k) - 1;
          col[ch * 3 + k] = at < 0 || at >= static_cast<std::ptrdiff_t>(T) ? 0.0f : mel[ch * T + at];
        }
    }
  });
  s.x.resize(T * d);
  dense.matmul(m.conv1, s.cols, T, s.x, pool, path);
  bias_act(s.x.data(), m.conv1_b, T, d, true, pool);

  // Second, kernel 3, stride 2, padding 1: output t reads inputs 2t-1..2t+1.
  s.cols.assign(P * d * 3, 0.0f);
  for_rows(pool, P, 64, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      float* col = s.cols.data() + t * d * 3;
      for (std::size_t k = 0; k < 3; ++k) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(2 * t + k) - 1;
        // Skipping leaves the zero written by `assign`, which is the padding. Only t = 0 needs it,
        // reading -1, 0 and 1; the last output, 1499 of 1,500, reads 2997 to 2999 and stays
        // inside.
        if (at < 0 || at >= static_cast<std::ptrdiff_t>(T)) continue;
        const float* in = s.x.data() + static_cast<std::size_t>(at) * d;
        // The first convolution's output is stored position by position, so the channels are
        // spread out here into the channel-major, tap-minor order the weight rows have.
        for (std::size_t ch = 0; ch < d; ++ch) col[ch * 3 + k] = in[ch];
      }
    }
  });
  s.h.resize(P * d);
  dense.matmul(m.conv2, s.cols, P, s.h, pool, path);
  WipingFloats().swap(s.cols);
  bias_act(s.h.data(), m.conv2_b, P, d, true, pool);
  // The positions are added after the activation, once the stride has brought the length down to
  // P, the number of rows in the table.
  for (std::size_t i = 0; i < P * d; ++i) s.h[i] += m.enc_pos[i];

  const std::size_t heads = c.encoder_attention_heads;
  for (const EncoderLayer& L : m.enc) {
    s.x.resize(P * d);
    // `h` is the running sum that each step adds to; the norm is written to `x`, so `h` itself
    // stays unnormalised. `x` is then reused for the step's output once its normalised contents
    // are no longer needed.
    norm_rows(s.h.data(), L.attn_norm, s.x.data(), P, d, pool);
    s.q.resize(P * d);
    s.k.resize(P * d);
    s.v.resize(P * d);
    dense.matmul(L.attn.q.w, s.x, P, s.q, pool, path);
    dense.matmul(L.attn.k.w, s.x, P, s.k, pool, path);
    dense.matmul(L.attn.v.w, s.x, P, s.v, pool, path);
    bias_act(s.q.data(), L.attn.q.b, P, d, false, pool);
    bias_act(s.v.data(), L.attn.v.b, P, d, false, pool);
    s.att.resize(P * d);
    dense.attention(s.q.data(), s.k.data(), s.v.data(), s.att.data(), P, d, heads, pool, path);
    dense.matmul(L.attn.o.w, s.att, P, s.x, pool, path);
    bias_act(s.x.data(), L.attn.o.b, P, d, false, pool);
    for (std::size_t i = 0; i < P * d; ++i) s.h[i] += s.x[i];

    norm_rows(s.h.data(), L.ffn_norm, s.x.data(), P, d, pool);
    s.ff.resize(P * m.enc_ffn);
    dense.matmul(L.fc1.w, s.x, P, s.ff, pool, path);
    bias_act(s.ff.data(), L.fc1.b, P, m.enc_ffn, true, pool);
    dense.matmul(L.fc2.w, s.ff, P, s.x, pool, path);
    bias_act(s.x.data(), L.fc2.b, P, d, false, pool);
    for (std::size_t i = 0; i < P * d; ++i) s.h[i] += s.x[i];
  }
  s.enc_out.resize(P * d);
  norm_rows(s.h.data(), m.enc_norm, s.enc_out.data(), P, d, pool);

  // Every decoder layer's keys and values of this window.
  const std::size_t dec_heads = c.decoder_attention_heads, dec_hd = d / dec_heads;
  for (std::size_t l = 0; l < m.dec.size(); ++l) {
    // These depend on the window alone, so they are computed once here and reused by each
    // `decode`. s.k and s.v still have room for P x d from the encoder loop, which resized them;
    // the products here do not size them again.
    dense.matmul(m.dec[l].cross.k.w, s.enc_out, P, s.k, pool, path);
    dense.matmul(m.dec[l].cross.v.w, s.enc_out, P, s.v, pool, path);
    bias_act(s.v.data(), m.dec[l].cross.v.b, P, d, false, pool);
    for (std::size_t h = 0; h < dec_heads; ++h) {
      // The head width and the transposed value layout must match what `decode` uses when it
      // multiplies against these.
      Dense::pack({s.k.data() + h * dec_hd, d, 1}, s.cross_keys[l][h], P, dec_hd, pool);
      Dense::pack({s.v.data() + h * dec_hd, 1, d}, s.cross_values[l][h], dec_hd, P, pool);
    }
  }
  // The window-wide scratch is given back (wiped) until the next window;
  // the decoder needs rows for its few tokens only.
  for (WipingFloats* b : {&s.cols, &s.h, &s.x, &s.q, &s.k, &s.v, &s.att, &s.ff}) WipingFloats().swap(*b);
  // Set last, so an encode cut short by an exception leaves the session refusing to decode.
  s.encoded = true;
  return {};
}

Result<std::span<const float>, ModelError> WhisperSession::decode(std::span<const std::uint32_t> tokens, Pool* pool) {
  using namespace whisper_detail;
  const WhisperModel& model = *model_;
  const WhisperModel::Impl& m = *model.impl_;
  const WhisperConfig& c = model.config_;
  State& s = *state_;
  if (!s.encoded) return err(ModelError{ModelError::Kind::Input, "decode before encode"});
  if (tokens.empty()) return err(ModelError{ModelError::Kind::Input, "no tokens to decode"});
  // Also keeps the position lookup below inside its table of max_target_positions rows.
  if (tokens.size() > c.max_target_positions)
    return err(ModelError{ModelError::Kind::Context, "more tokens than max_target_positions"});
  for (const std::uint32_t t : tokens)
    if (t >= c.vocab_size) return err(ModelError{ModelError::Kind::Input, "a token outside the vocabulary"});

  // Positions already computed for the same tokens are kept; the last one is
  // always recomputed, its logits being the answer.
  std::size_t start = 0;
  while (start < s.fed.size() && start < tokens.size() && s.fed[start] == tokens[start]) ++start;
  // After tokens {5, 7}, a call with {5, 7, 9} starts at 2 and computes one row. A repeat of {5,
  // 7} matches fully and is pulled back from 2 to 1, while {5, 8} starts at 1 and overwrites the
  // row of token 7.
  start = std::min(start, tokens.size() - 1);
  const std::size_t n = tokens.size() - start;
  const std::size_t d = c.d_model, P = c.max_source_positions;
  const cpu::Path path = model.path_;
  // Cut back to the shared prefix before cached rows are overwritten. If this call is interrupted,
  // the next one will not reuse half-written rows; the full list is recorded only after the last
  // layer.
  s.fed.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(start));

  const std::size_t embed_row = *row_bytes(m.embed.type, d);
  s.h.resize(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    float* row = s.h.data() + i * d;
    dequantize_row(m.embed.type, m.embed.data.data() + tokens[start + i] * embed_row, row, d);
    // Indexed by the absolute position, not by the row within this call, so a continued sequence
    // gets the same embeddings as one computed from the start.
    const float* pos = m.dec_pos.data() + (start + i) * d;
    for (std::size_t j = 0; j < d; ++j) row[j] += pos[j];
  }
  const std::size_t heads = c.decoder_attention_heads, hd = d / heads;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  s.x.resize(n * d);
  s.q.resize(n * d);
  s.k.resize(n * d);
  s.v.resize(n * d);
  s.att.resize(n * d);
  // Points into s.x and is used in every layer, so s.x must not be resized inside the loop below.
  const std::span<const float> xs(s.x.data(), n * d);
  for (std::size_t l = 0; l < m.dec.size(); ++l) {
    const DecoderLayer& L = m.dec[l];
    // Self-attention over this window's tokens, causal.
    norm_rows(s.h.data(), L.attn_norm, s.x.data(), n, d, pool);
    const MatMulJob qkv[] = {{&L.self.q.w, xs, s.q}, {&L.self.k.w, xs, s.k}, {&L.self.v.w, xs, s.v}};
    matmul_many(qkv, n, pool, path);
    bias_act(s.q.data(), L.self.q.b, n, d, false, nullptr);
    bias_act(s.v.data(), L.self.v.b, n, d, false, nullptr);
    // self_v always grows along with self_k, so one size answers for both. Rows before `start` are
    // still read after growing and have to survive it.
    if (s.self_k[l].size() < tokens.size() * d) {
      // Room for a window's usual length at once, not one token at a time.
      const std::size_t room = std::min<std::size_t>(c.max_target_positions, std::max<std::size_t>(tokens.size(), 256));
      s.self_k[l].resize(room * d);
      s.self_v[l].resize(room * d);
    }
    // All new rows go into the cache before any query runs, since a later token of this call also
    // attends to the earlier ones.
    std::copy_n(s.k.data(), n * d, s.self_k[l].data() + start * d);
    std::copy_n(s.v.data(), n * d, s.self_v[l].data() + start * d);
    for_rows(pool, n * heads, 1, [&](std::size_t j0, std::size_t j1) {
      thread_local std::vector<float> scores;
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t i = j / heads, hh = j % heads;
        attend(s.q.data() + i * d + hh * hd, s.self_k[l].data() + hh * hd, s.self_v[l].data() + hh * hd, d,
               start + i + 1, hd, scale, s.att.data() + i * d + hh * hd, scores, path);
      }
    });
    matmul(L.self.o.w, s.att, n, s.x, pool, path);
    bias_act(s.x.data(), L.self.o.b, n, d, false, nullptr);
    for (std::size_t i = 0; i < n * d; ++i) s.h[i] += s.x[i];

    // Cross-attention over the window's encoder output.
    norm_rows(s.h.data(), L.cross_norm, s.x.data(), n, d, pool);
    matmul(L.cross.q.w, s.x, n, s.q, pool, path);
    bias_act(s.q.data(), L.cross.q.b, n, d, false, nullptr);
    for_rows(pool, n * heads, 1, [&](std::size_t j0, std::size_t j1) {
      thread_local std::vector<float> scores;
      scores.resize(P);
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t i = j / heads, hh = j % heads;
        // One query against all P window positions. No causal limit applies here, because the
        // whole window is known before decoding starts.
        whisper_gemm::multiply({s.q.data() + i * d + hh * hd, d, 1}, 0, 1, s.cross_keys[l][hh], scale, scores.data(),
                               P, path);
        whisper_gemm::softmax_row(scores.data(), P, path);
        whisper_gemm::multiply({scores.data(), P, 1}, 0, 1, s.cross_values[l][hh], 1.0f, s.att.data() + i * d + hh * hd,
                               d, path);
      }
    });
    matmul(L.cross.o.w, s.att, n, s.x, pool, path);
    bias_act(s.x.data(), L.cross.o.b, n, d, false, nullptr);
    for (std::size_t i = 0; i < n * d; ++i) s.h[i] += s.x[i];

    norm_rows(s.h.data(), L.ffn_norm, s.x.data(), n, d, pool);
    s.ff.resize(n * m.dec_ffn);
    matmul(L.fc1.w, s.x, n, s.ff, pool, path);
    bias_act(s.ff.data(), L.fc1.b, n, m.dec_ffn, true, pool);
    matmul(L.fc2.w, s.ff, n, s.x, pool, path);
    bias_act(s.x.data(), L.fc2.b, n, d, false, nullptr);
    for (std::size_t i = 0; i < n * d; ++i) s.h[i] += s.x[i];
  }
  // All layers now hold rows for these tokens, so the next call may build on the full list.
  s.fed.assign(tokens.begin(), tokens.end());

  // Only the last token's row is normalised and projected, so the scores are those for the token
  // that follows. Scores for earlier positions are not returned.
  layer_norm(s.h.data() + (n - 1) * d, m.dec_norm, s.x.data(), d);
  s.logits.resize(c.vocab_size);
  matvec(m.embed, std::span<const float>(s.x.data(), d), s.logits, pool, path);
  // The span points at the session's own buffer, which the next `decode` overwrites; copy the
  // scores to keep them longer.
  return std::span<const float>(s.logits.data(), s.logits.size());
}

}  // namespace kelo::infer
