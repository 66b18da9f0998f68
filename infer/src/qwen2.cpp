/*
 * Validates a qwen2 model's settings and tensors and runs its forward pass on the CPU with a
 * key/value cache. Settings come from the file through qwen2_config, Qwen2Model::build checks each
 * tensor's shape and byte count against them, and a Qwen2Session then feeds tokens through the
 * layers. forward turns tokens into rows of h_, layer_step adds the attention and feed-forward
 * results to those rows, and the last norm and output matrix make the logits. The session's
 * buffers are shared by these steps, so their order matters: keys and values enter the cache
 * before attention reads them, and position_ moves on after the last layer of a batch.
 */
#include "kelo_infer/qwen2.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kelo_infer/blocks.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/pool.hpp"

namespace kelo::infer {

namespace qwen2_detail {

// Tokens of one prompt pass through the layers: enough to read each weight
// block once for many tokens, few enough to keep the activations small.
constexpr std::size_t kPromptBatch = 128;

// A type without a name is reported by its numeric code, so the message still identifies it.
std::string not_computed(const std::string& name, TensorType type) {
  const std::string_view n = type_name(type);
  const std::string label = n.empty() ? "code " + std::to_string(static_cast<std::uint32_t>(type)) : std::string(n);
  return "tensor " + name + " has type " + label + ", which this build does not compute";
}
// Cached rows one query's scores are taken over at a time: the keys and
// values of a block (16 KB for 64-wide heads) stay in L1 while a tile of
// queries passes over them.
constexpr std::size_t kAttentionBlock = 32;
// Tokens whose queries pass over one block of the cache together: their
// state (a running maximum, a sum, head_dim values) stays in cache beside
// the block's keys and values.
constexpr std::size_t kAttentionTile = 16;

// Rejects NaN as well as both infinities; an empty range passes.
bool all_finite(const float* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

ModelError not_finite(const std::string& name) {
  return ModelError{ModelError::Kind::Model, "tensor " + name + " holds a value that is not finite"};
}

// Later code reads rows by pointer arithmetic with no bounds checks of its own, so the exact byte
// count tested here is what keeps those reads inside the data. cols is the input width of a
// product (ne[0]) and rows its output width (ne[1]); a vector is asked for as n by 1.
Result<TensorView, ModelError> checked(const TensorLookup& lookup, const std::string& name, std::uint64_t cols,
                                       std::uint64_t rows) {
  auto t = lookup(name);
  if (!t) return err(ModelError{ModelError::Kind::Model, "missing tensor " + name});
  if (!computed_type(t->type)) return err(ModelError{ModelError::Kind::Model, not_computed(name, t->type)});
  if (t->ne[0] != cols || t->ne[1] != rows || t->ne[2] != 1 || t->ne[3] != 1)
    return err(ModelError{ModelError::Kind::Model, "tensor " + name + " has the wrong shape"});
  const auto rb = row_bytes(t->type, cols);
  if (!rb || t->data.size() != *rb * rows)
    return err(ModelError{ModelError::Kind::Model, "tensor " + name + " has the wrong size"});
  return *t;
}

// Norm weights and biases are used value by value, so they are expanded to floats once here,
// whatever type the file stores them in.
Result<std::vector<float>, ModelError> copied_vector(const TensorLookup& lookup, const std::string& name,
                                                     std::uint64_t n) {
  TensorView t;
  KELO_TRY(t, checked(lookup, name, n, 1));
  std::vector<float> out(n);
  dequantize_row(t.type, t.data.data(), out.data(), n);
  if (!all_finite(out.data(), n)) return err(not_finite(name));
  return out;
}

// Expects a tensor that has passed checked() with the same cols and rows: the result of row_bytes
// is dereferenced untested. One row buffer serves the whole matrix, so a large embedding is not
// expanded in memory at once.
Result<void, ModelError> finite_rows(const TensorView& t, std::uint64_t cols, std::uint64_t rows) {
  const std::size_t rb = *row_bytes(t.type, cols);
  std::vector<float> row(cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    dequantize_row(t.type, t.data.data() + r * rb, row.data(), cols);
    if (!all_finite(row.data(), cols)) return err(not_finite(t.name));
  }
  return {};
}

// The squares are summed in double, which keeps long rows accurate and large values from
// overflowing. With x = {3, 4} the mean square is 12.5, the scale about 0.283 and the output about
// {0.85, 1.13} times w. eps sits inside the root, so a row of zeros gives zeros rather than a
// division by zero.
void rms_norm(const float* x, const float* w, float* out, std::size_t n, float eps) noexcept {
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const float scale = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * scale * w[i];
}

// An empty b stands for a model without this bias. Otherwise b needs at least n values, and the
// same n are added to each token's row.
void add_bias(float* y, const std::vector<float>& b, std::size_t tokens, std::size_t n) noexcept {
  if (b.empty()) return;
  for (std::size_t t = 0; t < tokens; ++t)
    for (std::size_t i = 0; i < n; ++i) y[t * n + i] += b[i];
}

}  // namespace qwen2_detail

namespace qwen2_detail {

// cos and sin of every pair's angle at one position, shared by all heads
// and layers of that position.
void rope_angles(double* cs, std::size_t dim, std::size_t pos, double freq_base) noexcept {
  // Pair 0 turns by pos radians and later pairs ever more slowly: with dim 4 and base 10000, pair
  // 1 turns by 0.01 radian per position. cs receives cosine and sine alternately, dim values for
  // an even dim.
  for (std::size_t i = 0; i < dim / 2; ++i) {
    const double theta = static_cast<double>(pos) * std::pow(freq_base, -2.0 * static_cast<double>(i) / dim);
    cs[2 * i] = std::cos(theta);
    cs[2 * i + 1] = std::sin(theta);
  }
}

// Value i is paired with value i + dim/2, not with its neighbour; cs must come from rope_angles
// with the same dim. Both values are read before either is written, as each result needs the two
// old ones. At position 0 the cosine is 1 and the sine 0, so v stays as it was.
void rope_apply(float* v, std::size_t dim, const double* cs) noexcept {
  const std::size_t half = dim / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double a = v[i], b = v[i + half];
    v[i] = static_cast<float>(a * cs[2 * i] - b * cs[2 * i + 1]);
    v[i + half] = static_cast<float>(a * cs[2 * i + 1] + b * cs[2 * i]);
  }
}

}  // namespace qwen2_detail

// Rotates a single vector and computes its angles afresh; forward calls the two steps apart so
// that one set of angles serves all heads and layers.
void rope_neox(float* v, std::size_t dim, std::size_t pos, double freq_base) noexcept {
  std::vector<double> cs(dim);
  qwen2_detail::rope_angles(cs.data(), dim, pos, freq_base);
  qwen2_detail::rope_apply(v, dim, cs.data());
}

// Fails with a message at the first setting that is absent, unreadable or out of range, so a
// returned config has every size nonzero and bounded.
Result<Qwen2Config, std::string> qwen2_config(const gguf::File& f) {
  const auto arch = f.get_string("general.architecture");
  if (!arch || *arch != "qwen2") return err(std::string("general.architecture is not qwen2"));
  Qwen2Config c;
  struct Key {
    std::string_view name;
    std::uint32_t* out;
    std::uint64_t max;
  };
  const Key keys[] = {
      {"qwen2.embedding_length", &c.hidden, 1u << 16},   {"qwen2.block_count", &c.layers, 1024},
      {"qwen2.attention.head_count", &c.heads, 1024},    {"qwen2.attention.head_count_kv", &c.kv_heads, 1024},
      {"qwen2.feed_forward_length", &c.ff, 1u << 18},    {"qwen2.context_length", &c.context_length, 1u << 21},
  };
  // The range test precedes the cast: each maximum fits in 32 bits, so no value is cut short.
  // Refusing zero here also makes the modulo tests below well defined.
  for (const auto& k : keys) {
    const auto v = f.get_uint(k.name);
    if (!v) return err(std::string(k.name) + ": " + std::string(gguf::to_string(v.error().kind)));
    if (*v == 0 || *v > k.max) return err(std::string(k.name) + " out of range");
    *k.out = static_cast<std::uint32_t>(*v);
  }
  // Each key/value head serves a whole number of query heads, and rope needs an even head width to
  // form pairs. For example hidden 896 with 14 heads and 2 key/value heads gives heads 64 wide in
  // groups of 7.
  if (c.kv_heads > c.heads || c.heads % c.kv_heads != 0 || c.hidden % c.heads != 0 || (c.hidden / c.heads) % 2 != 0)
    return err(std::string("attention heads do not divide the embedding"));
  const auto eps = f.get_float_or("qwen2.attention.layer_norm_rms_epsilon", 1e-6);
  const auto base = f.get_float_or("qwen2.rope.freq_base", 1000000.0);
  // NaN fails every comparison and would slip through the range tests alone, hence the isfinite
  // calls. An epsilon such as 1e-50 passes here but becomes zero as a float; build tests the float
  // again.
  if (!eps || !std::isfinite(*eps) || *eps <= 0 || *eps >= 1) return err(std::string("rms epsilon out of range"));
  if (!base || !std::isfinite(*base) || *base <= 1 || *base > 1e12) return err(std::string("rope base out of range"));
  c.rms_eps = static_cast<float>(*eps);
  c.rope_freq_base = static_cast<float>(*base);
  // The vocabulary size has no key of its own here: it is the row count of the embedding matrix,
  // one row per token. build compares the row width with hidden later.
  const auto* embd = f.find_tensor("token_embd.weight");
  if (embd == nullptr || embd->n_dims != 2 || embd->ne[1] == 0 || embd->ne[1] > (1u << 21))
    return err(std::string("token_embd.weight missing or of no vocabulary shape"));
  c.vocab = static_cast<std::uint32_t>(embd->ne[1]);
  return c;
}

// The config may have been filled in by other means than qwen2_config, so what the arithmetic
// below depends on is tested again before any division.
Result<Qwen2Model, ModelError> Qwen2Model::build(const Qwen2Config& c, const TensorLookup& lookup, cpu::Path path) {
  if (c.hidden == 0 || c.layers == 0 || c.heads == 0 || c.kv_heads == 0 || c.ff == 0 || c.vocab == 0 ||
      c.context_length == 0)
    return err(ModelError{ModelError::Kind::Model, "the model's sizes are incomplete"});
  if (c.hidden % c.heads != 0 || (c.hidden / c.heads) % 2 != 0 || c.heads % c.kv_heads != 0)
    return err(ModelError{ModelError::Kind::Model, "the model's heads do not divide its width"});
  // Written as a negated comparison so that NaN, for which > is false, is refused too.
  if (!(c.rms_eps > 0.0f) || !std::isfinite(c.rms_eps) || !(c.rope_freq_base > 0.0f) ||
      !std::isfinite(c.rope_freq_base))
    return err(ModelError{ModelError::Kind::Model, "the model's norm epsilon or rope base is out of range"});
  Qwen2Model m;
  m.config_ = c;
  m.path_ = kernel_path(path);
  // Since heads divides hidden, q_dim equals hidden; kv_dim is smaller when several query heads
  // share one key/value head.
  const std::uint64_t hd = c.hidden / c.heads;
  const std::uint64_t q_dim = hd * c.heads, kv_dim = hd * c.kv_heads;
  KELO_TRY(m.embed_, qwen2_detail::checked(lookup, "token_embd.weight", c.hidden, c.vocab));
  // What the norms, biases and embeddings hold enters the activations as it is; a value that is not finite
  // there would reach every product after it.
  if (auto finite = qwen2_detail::finite_rows(m.embed_, c.hidden, c.vocab); !finite) return err(finite.error());
  // Without an output matrix of its own the model scores with the embedding matrix. Both have one
  // row of hidden values per token, so the product gives one logit per vocabulary entry either
  // way.
  if (lookup("output.weight")) {
    KELO_TRY(m.output_, qwen2_detail::checked(lookup, "output.weight", c.hidden, c.vocab));
  } else {
    m.output_ = m.embed_;  // tied
  }
  KELO_TRY(m.output_norm_, qwen2_detail::copied_vector(lookup, "output_norm.weight", c.hidden));
  m.layers_.resize(c.layers);
  for (std::uint32_t l = 0; l < c.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    Layer& L = m.layers_[l];
    KELO_TRY(L.attn_norm, qwen2_detail::copied_vector(lookup, p + "attn_norm.weight", c.hidden));
    KELO_TRY(L.ffn_norm, qwen2_detail::copied_vector(lookup, p + "ffn_norm.weight", c.hidden));
    // The widths chain the products together: q, k and v read hidden values, o takes the joined
    // heads back to hidden, gate and up widen to ff and down returns to hidden.
    KELO_TRY(L.q, qwen2_detail::checked(lookup, p + "attn_q.weight", c.hidden, q_dim));
    KELO_TRY(L.k, qwen2_detail::checked(lookup, p + "attn_k.weight", c.hidden, kv_dim));
    KELO_TRY(L.v, qwen2_detail::checked(lookup, p + "attn_v.weight", c.hidden, kv_dim));
    KELO_TRY(L.o, qwen2_detail::checked(lookup, p + "attn_output.weight", q_dim, c.hidden));
    KELO_TRY(L.gate, qwen2_detail::checked(lookup, p + "ffn_gate.weight", c.hidden, c.ff));
    KELO_TRY(L.up, qwen2_detail::checked(lookup, p + "ffn_up.weight", c.hidden, c.ff));
    KELO_TRY(L.down, qwen2_detail::checked(lookup, p + "ffn_down.weight", c.ff, c.hidden));
    // Qwen2 carries Q/K/V biases; a file without them adds nothing.
    if (lookup(p + "attn_q.bias")) KELO_TRY(L.q_bias, qwen2_detail::copied_vector(lookup, p + "attn_q.bias", q_dim));
    // Each bias is looked up separately, so a file may carry some and not others; one that is
    // present must still have the right shape and finite values.
    if (lookup(p + "attn_k.bias")) KELO_TRY(L.k_bias, qwen2_detail::copied_vector(lookup, p + "attn_k.bias", kv_dim));
    if (lookup(p + "attn_v.bias")) KELO_TRY(L.v_bias, qwen2_detail::copied_vector(lookup, p + "attn_v.bias", kv_dim));
  }
  return m;
}

// Keeps a pointer to the model, which must therefore outlive the session at the same address. The
// caches get their full size here and are not grown later: row (l * capacity + pos) holds layer
// l's kv_dim values for position pos, the key/value heads side by side.
Qwen2Session::Qwen2Session(const Qwen2Model& model, std::size_t capacity) : model_(&model), capacity_(capacity) {
  const Qwen2Config& c = model.config_;
  const std::size_t kv_dim = static_cast<std::size_t>(model.head_dim()) * c.kv_heads;
  k_cache_.assign(static_cast<std::size_t>(c.layers) * capacity * kv_dim, 0.0f);
  v_cache_.assign(k_cache_.size(), 0.0f);
}

Result<Qwen2Session, ModelError> Qwen2Session::create(const Qwen2Model& model, std::size_t capacity) {
  if (capacity == 0) return err(ModelError{ModelError::Kind::Context, "a cache for no tokens"});
  if (capacity > model.config_.context_length)
    return err(ModelError{ModelError::Kind::Context, "the prompt and its bound exceed the model's context length (" +
                                                         std::to_string(capacity) + " > " +
                                                         std::to_string(model.config_.context_length) + ")"});
  return Qwen2Session(model, capacity);
}

// The bound is compared with what the prompt leaves, because a sum of the two could wrap. With a
// context of 100 and a prompt of 90, a bound of 20 exceeds the remaining 10 and is refused. The
// prompt test comes first so that the subtraction cannot wrap either. A total of zero is refused
// by create.
Result<Qwen2Session, ModelError> Qwen2Session::for_generation(const Qwen2Model& model, std::size_t prompt_tokens,
                                                              std::size_t bound) {
  const std::size_t context = model.config_.context_length;
  if (prompt_tokens > context || bound > context - prompt_tokens)
    return err(ModelError{ModelError::Kind::Context, "the prompt and its bound exceed the model's context length (" +
                                                         std::to_string(prompt_tokens) + " + " + std::to_string(bound) +
                                                         " > " + std::to_string(context) + ")"});
  return create(model, prompt_tokens + bound);
}

// Row i belongs to token i of the latest forward call with all_logits; without it there is just
// row 0, for the last token. An index past the rows gives an empty span. The span points into
// logits_, so the next forward overwrites or invalidates it.
std::span<const float> Qwen2Session::logits(std::size_t i) const noexcept {
  const std::size_t vocab = model_->config_.vocab;
  if (i >= logits_rows_) return {};
  return std::span<const float>(logits_.data() + i * vocab, vocab);
}

// Appends tokens after those already cached and returns the last token's logits. The input is
// tested in full before any buffer or position changes, so a refused call leaves the session as it
// was.
Result<std::span<const float>, ModelError> Qwen2Session::forward(std::span<const std::uint32_t> tokens, Pool* pool,
                                                                 bool all_logits) {
  const Qwen2Model& m = *model_;
  const Qwen2Config& c = m.config_;
  if (tokens.empty()) return err(ModelError{ModelError::Kind::Input, "no tokens to feed"});
  // position_ never passes capacity_, because of this very test, so the subtraction does not wrap.
  if (tokens.size() > capacity_ - position_)
    return err(ModelError{ModelError::Kind::Context, "the tokens exceed the cache"});
  // The token number indexes rows of the embedding matrix below, so one at or above vocab would
  // read past its data.
  for (std::uint32_t t : tokens)
    if (t >= c.vocab) return err(ModelError{ModelError::Kind::Input, "a token outside the vocabulary"});

  const std::size_t hidden = c.hidden;
  const std::size_t vocab = c.vocab;
  logits_rows_ = all_logits ? tokens.size() : 1;
  logits_.resize(logits_rows_ * vocab);
  const std::size_t embed_row = *row_bytes(m.embed_.type, hidden);

  // 300 tokens go through as batches of 128, 128 and 44. Each batch passes all layers and fills
  // the cache before the next one starts, since later tokens attend to its rows.
  for (std::size_t start = 0; start < tokens.size(); start += qwen2_detail::kPromptBatch) {
    const std::size_t n = std::min(qwen2_detail::kPromptBatch, tokens.size() - start);
    h_.resize(n * hidden);
    for (std::size_t t = 0; t < n; ++t)
      dequantize_row(m.embed_.type, m.embed_.data.data() + tokens[start + t] * embed_row, h_.data() + t * hidden,
                     hidden);
    const std::size_t hd = m.head_dim();
    // The angles depend on the position alone, so they are computed once per batch and read by
    // every layer.
    rope_.resize(n * hd);
    for (std::size_t t = 0; t < n; ++t)
      qwen2_detail::rope_angles(rope_.data() + t * hd, hd, position_ + t, c.rope_freq_base);
    for (std::size_t l = 0; l < c.layers; ++l) layer_step(l, n, pool);
    // Moved on only after all layers, because each of them takes position_ + t as the cache row of
    // token t.
    position_ += n;

    // Only the tokens whose logits are asked for meet the output matrix.
    const std::size_t first = all_logits ? 0 : n - 1;
    const std::size_t count = n - first;
    // Earlier batches are needed for their cache rows only. Of 300 tokens just the third batch
    // reaches the end (256 + 44) and goes on to the output matrix.
    if (!all_logits && start + n < tokens.size()) continue;
    x_.resize(count * hidden);
    for (std::size_t t = 0; t < count; ++t)
      qwen2_detail::rms_norm(h_.data() + (first + t) * hidden, m.output_norm_.data(), x_.data() + t * hidden, hidden,
                             c.rms_eps);
    // With all_logits each batch writes at its own offset; otherwise the single row is at the
    // front.
    float* out = logits_.data() + (all_logits ? start * vocab : 0);
    matmul(m.output_, std::span<const float>(x_.data(), count * hidden), count, std::span<float>(out, count * vocab),
           pool, m.path_);
  }
  return std::span<const float>(logits_.data() + (logits_rows_ - 1) * vocab, vocab);
}

// h_ carries the running sum for each token, while x_ holds first the normalised input of a step
// and then its output, which residual adds back to h_. Expects h_ and rope_ filled for n tokens
// starting at position_.
void Qwen2Session::layer_step(std::size_t l, std::size_t n, Pool* pool) {
  const Qwen2Model& m = *model_;
  const Qwen2Config& c = m.config_;
  const Qwen2Model::Layer& L = m.layers_[l];
  const std::size_t hidden = c.hidden, hd = m.head_dim();
  const std::size_t q_dim = hd * c.heads, kv_dim = hd * c.kv_heads, ff = c.ff;
  const cpu::Path path = m.path_;
  auto mm = [&](const TensorView& w, const std::vector<float>& in, std::size_t in_dim, std::vector<float>& out,
                std::size_t out_dim) {
    out.resize(n * out_dim);
    matmul(w, std::span<const float>(in.data(), n * in_dim), n, std::span<float>(out.data(), n * out_dim), pool, path);
  };

  // The per-token steps between the products are shared out on a prompt:
  // on one thread they would hold the others up, asleep by the next product.
  auto per_token = [&](auto&& fn) {
    // Aims at about two chunks per thread: 128 tokens on 8 threads give chunks of 8. For 8 tokens
    // the division gives 0, which max raises to 1.
    if (pool == nullptr || pool->threads() == 1 || n < 8)
      fn(std::size_t{0}, n);
    else
      pool->parallel_for(n, std::max<std::size_t>(1, n / (pool->threads() * 2)), fn);
  };
  auto residual = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b * hidden; i < e * hidden; ++i) h_[i] += x_[i];
  };

  x_.resize(n * hidden);
  per_token([&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      qwen2_detail::rms_norm(h_.data() + t * hidden, L.attn_norm.data(), x_.data() + t * hidden, hidden, c.rms_eps);
  });
  q_.resize(n * q_dim);
  k_.resize(n * kv_dim);
  v_.resize(n * kv_dim);
  // This view is used again for the feed-forward products. It stays valid because mm later resizes
  // x_ to the same n * hidden, which does not move its storage.
  const std::span<const float> xs(x_.data(), n * hidden);
  const MatMulJob qkv[] = {{&L.q, xs, q_}, {&L.k, xs, k_}, {&L.v, xs, v_}};
  matmul_many(qkv, n, pool, path);
  // The order is bias, rotation, then copy, so the cache holds finished keys that later calls use
  // without rotating them again. Values are not rotated. Each token writes its own rows, so chunks
  // can run side by side.
  per_token([&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      qwen2_detail::add_bias(q_.data() + t * q_dim, L.q_bias, 1, q_dim);
      qwen2_detail::add_bias(k_.data() + t * kv_dim, L.k_bias, 1, kv_dim);
      qwen2_detail::add_bias(v_.data() + t * kv_dim, L.v_bias, 1, kv_dim);
      const std::size_t pos = position_ + t;
      const double* cs = rope_.data() + t * hd;
      for (std::size_t h = 0; h < c.heads; ++h) qwen2_detail::rope_apply(q_.data() + t * q_dim + h * hd, hd, cs);
      for (std::size_t h = 0; h < c.kv_heads; ++h) qwen2_detail::rope_apply(k_.data() + t * kv_dim + h * hd, hd, cs);
      // With capacity 100, layer 2 and position 5, the row is 205.
      const std::size_t at = (l * capacity_ + pos) * kv_dim;
      std::copy_n(k_.data() + t * kv_dim, kv_dim, k_cache_.data() + at);
      std::copy_n(v_.data() + t * kv_dim, kv_dim, v_cache_.data() + at);
    }
  });
  // Must follow the cache writes of the whole batch: a query reads its own row and those of
  // earlier tokens in the same batch.
  attention(l, n, pool);
  mm(L.o, att_, q_dim, x_, hidden);
  per_token(residual);

  // Reads h_ after the attention result has been added, and overwrites x_, which is no longer
  // needed by then.
  per_token([&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t)
      qwen2_detail::rms_norm(h_.data() + t * hidden, L.ffn_norm.data(), x_.data() + t * hidden, hidden, c.rms_eps);
  });
  gate_.resize(n * ff);
  up_.resize(n * ff);
  const MatMulJob gate_up[] = {{&L.gate, xs, gate_}, {&L.up, xs, up_}};
  matmul_many(gate_up, n, pool, path);
  // Works in place on single values, not tokens: gate_ becomes silu(gate) * up and is the input of
  // the down product. For a strongly negative g such as -100 the exponential overflows to infinity
  // and the quotient is a zero, not NaN.
  auto silu = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float g = gate_[i];
      gate_[i] = g / (1.0f + std::exp(-g)) * up_[i];
    }
  };
  // A prompt's worth is shared out; one token's is too small to.
  if (pool == nullptr || n < 8)
    silu(0, n * ff);
  else
    pool->parallel_for(n * ff, ff, silu);
  mm(L.down, gate_, ff, x_, hidden);
  per_token(residual);
}

// Each (token, head) pair on its own: the query at position p attends to
// cache rows 0..p of its key/value head in blocks of kAttentionBlock rows,
// keeping a running maximum of the scores so far and rescaling the sum and
// the weighted values when it rises (no buffer beyond one block's scores).
// Blocks start at multiples of the block size from position 0, so the
// arithmetic is the same whether the token came in a prompt pass or alone.
// The queries of a tile (up to kAttentionTile tokens, each with the heads
// that share one key/value head) take each block in turn while it is in
// cache, instead of every query streaming the whole cache.
void Qwen2Session::attention(std::size_t l, std::size_t n, Pool* pool) {
  const Qwen2Model& m = *model_;
  const Qwen2Config& c = m.config_;
  const std::size_t hd = m.head_dim();
  const std::size_t q_dim = hd * c.heads, kv_dim = hd * c.kv_heads;
  // The number of query heads that read the same key/value head.
  const std::size_t group = c.heads / c.kv_heads;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  constexpr std::size_t kBlock = qwen2_detail::kAttentionBlock;
  att_.resize(n * q_dim);
  // Start of this layer's rows; below, s * kv_dim + kvh * hd selects one head's part of row s.
  const float* kc = k_cache_.data() + l * capacity_ * kv_dim;
  const float* vc = v_cache_.data() + l * capacity_ * kv_dim;
  // Work items: (key/value head, tile of tokens, heads of the group). A
  // pass of few tokens splits the group instead, so every thread has work.
  const unsigned threads = pool == nullptr ? 1u : pool->threads();
  const std::size_t tile = std::min(n, qwen2_detail::kAttentionTile);
  const std::size_t tiles = (n + tile - 1) / tile;
  // With 2 key/value heads, groups of 7 and 8 threads, 128 tokens make 8 tiles and 16 items of
  // whole groups. A single token makes one tile, and 2 is less than 16, so the groups are split
  // into 14 items of one head each.
  const std::size_t per_item = tiles * c.kv_heads >= 2 * threads ? group : 1;
  const std::size_t splits = group / per_item;
  const std::size_t items = c.kv_heads * tiles * splits;
  auto job = [&](std::size_t b, std::size_t e) {
    thread_local std::vector<float> state;  // per query: max, sum
    float scores[kBlock];
    for (std::size_t it = b; it < e; ++it) {
      // Unpacks the item number, with the split running fastest, then the tile, then the key/value
      // head. For one tile and 7 splits, item 9 is key/value head 1, tile 0, query head 7 + 2 = 9.
      // No two items share a slice of att_, so they need no locking.
      const std::size_t kvh = it / (tiles * splits);
      const std::size_t t0 = (it / splits) % tiles * tile;
      const std::size_t h0 = kvh * group + it % splits * per_item;
      const std::size_t t1 = std::min(n, t0 + tile);
      const std::size_t queries = (t1 - t0) * per_item;
      // The buffer is kept per thread to save allocations, so what an earlier item left must be
      // cleared.
      state.assign(2 * queries, 0.0f);
      for (std::size_t k = 0; k < queries; ++k) {
        // Starting below every finite score makes the first block set the maximum.
        state[2 * k] = -INFINITY;
        std::fill_n(att_.data() + (t0 + k / per_item) * q_dim + (h0 + k % per_item) * hd, hd, 0.0f);
      }
      const std::size_t last_rows = position_ + t1;  // the tile's longest reach
      for (std::size_t s = 0; s < last_rows; s += kBlock) {
        const std::size_t at = s * kv_dim + kvh * hd;
        for (std::size_t k = 0; k < queries; ++k) {
          const std::size_t t = t0 + k / per_item, h = h0 + k % per_item;
          const std::size_t rows = position_ + t + 1;
          // The tile runs as far as its last token reaches, but a query must not see later tokens.
          // With position_ 30 and 16 tokens the tile reaches row 46; token 0 sees 31 rows and sits
          // out the block at 32, where token 15 takes 14 rows.
          if (s >= rows) continue;
          const std::size_t count = std::min(kBlock, rows - s);
          const float* q = q_.data() + t * q_dim + h * hd;
          float* out = att_.data() + t * q_dim + h * hd;
          float& max = state[2 * k];
          float& sum = state[2 * k + 1];
          dot_rows_f32(q, kc + at, kv_dim, count, hd, scores, m.path_);
          float block_max = -INFINITY;
          for (std::size_t i = 0; i < count; ++i) {
            scores[i] *= scale;
            block_max = std::max(block_max, scores[i]);
          }
          // Weights are kept relative to the highest score so far, so exp does not overflow. If
          // the first block holds a single score of 1, sum is 1; a next block with a single 3
          // shrinks that to exp(-2), about 0.135, and then adds 1.
          if (block_max > max) {
            // exp(-inf) = 0 on the first block: nothing summed yet.
            const float shrink = std::exp(max - block_max);
            sum *= shrink;
            for (std::size_t d = 0; d < hd; ++d) out[d] *= shrink;
            max = block_max;
          }
          // Runs after max is up to date: shifting by the old maximum would put this block on
          // another scale than sum and out.
          sum += exp_shifted_sum(scores, count, max, m.path_);
          weighted_rows_f32(scores, vc + at, kv_dim, count, hd, out, m.path_);
        }
      }
      for (std::size_t k = 0; k < queries; ++k) {
        float* out = att_.data() + (t0 + k / per_item) * q_dim + (h0 + k % per_item) * hd;
        // Each query sees at least its own row, and the highest score counts as exp(0) = 1, so
        // with finite scores the sum is not zero. Dividing once at the end completes the softmax.
        const float inv = 1.0f / state[2 * k + 1];
        for (std::size_t d = 0; d < hd; ++d) out[d] *= inv;
      }
    }
  };
  if (pool == nullptr) {
    job(0, items);
  } else {
    pool->parallel_for(items, 1, job);
  }
}

}  // namespace kelo::infer
