// The Qwen2 chat model's forward pass. The weights stay in their stored
// block format wherever the caller keeps them (a file mapping); only the
// small float vectors (norms, biases) are copied out. A Qwen2Session holds
// one conversation's key/value cache: the prompt goes through in one pass
// (each weight block read once for all its tokens), then one token per step,
// and a token's logits are the same whichever way it was fed.
//
// A generation, as the engine runs it:
//   auto s = Qwen2Session::for_generation(model, prompt.size(), bound);
//   auto logits = s->forward(prompt, &pool);        // or in slices, same logits
//   Sampler sampler;                                 // fresh per call
//   loop: id = sampler.sample(*logits); ... logits = s->forward({&id, 1}, &pool);
//
// Thread safety: a model is read-only once built and may serve several
// sessions; a session is one caller's at a time. Both borrow: the model
// the tensor bytes, a session its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo/result.hpp"
#include "kelo_infer/tensor.hpp"

namespace kelo::infer {

class Pool;

struct Qwen2Config {
  std::uint32_t hidden = 0;           // embedding length
  std::uint32_t layers = 0;           // block count
  std::uint32_t heads = 0;            // attention heads
  std::uint32_t kv_heads = 0;         // key/value heads (grouped-query attention)
  std::uint32_t ff = 0;               // feed-forward length
  float rms_eps = 1e-6f;              // attention.layer_norm_rms_epsilon
  float rope_freq_base = 1000000.0f;  // rope.freq_base
  std::uint32_t context_length = 0;
  std::uint32_t vocab = 0;
};

namespace gguf {
class File;
}  // namespace gguf

// The model's shape from a file's "qwen2.*" keys, each held to what a Qwen2
// model of this library can be; the error names the key.
Result<Qwen2Config, std::string> qwen2_config(const gguf::File& f);

// A failure to build or run the model; `detail` names the tensor or limit.
struct ModelError {
  enum class Kind {
    Model,    // the tensors or sizes do not make a model this build computes
    Context,  // the tokens asked for exceed the context length or the cache
    Input,    // no tokens, or a token outside the vocabulary
  };
  Kind kind = Kind::Model;
  std::string detail;
};

// The tensor of that GGUF name ("token_embd.weight", "blk.3.attn_q.bias",
// ...), or none when the file has no such tensor.
using TensorLookup = std::function<std::optional<TensorView>(std::string_view name)>;

class Qwen2Model {
 public:
  // Checks every tensor's presence, type and shape against the config;
  // output.weight falls back to token_embd.weight when absent.
  static Result<Qwen2Model, ModelError> build(const Qwen2Config& config, const TensorLookup& lookup,
                                              cpu::Path path = cpu::path());

  const Qwen2Config& config() const noexcept { return config_; }
  std::uint32_t head_dim() const noexcept { return config_.hidden / config_.heads; }
  cpu::Path path() const noexcept { return path_; }

  struct Layer {
    std::vector<float> attn_norm, ffn_norm, q_bias, k_bias, v_bias;
    TensorView q, k, v, o, gate, up, down;
  };

 private:
  friend class Qwen2Session;
  Qwen2Config config_;
  cpu::Path path_ = cpu::Path::Scalar;
  TensorView embed_;
  TensorView output_;
  std::vector<float> output_norm_;
  std::vector<Layer> layers_;
};

class Qwen2Session {
 public:
  // A cache for `capacity` tokens in all (prompt and generated). Refused
  // before anything is allocated when capacity is 0 or exceeds the model's
  // context length.
  static Result<Qwen2Session, ModelError> create(const Qwen2Model& model, std::size_t capacity);
  // The cache for one generation: a prompt of `prompt_tokens` and up to
  // `bound` new tokens. Refused (Kind::Context) before anything is
  // allocated when prompt_tokens + bound exceeds the context length.
  static Result<Qwen2Session, ModelError> for_generation(const Qwen2Model& model, std::size_t prompt_tokens,
                                                         std::size_t bound);

  // Feeds tokens at the positions after those fed so far and returns the
  // logits of the last one (vocab values, valid until the next call). With
  // all_logits, logits(i) holds every fed token's. Refused (the cache left
  // as it was) for an empty list, a token outside the vocabulary, or more
  // tokens than the cache has room for.
  Result<std::span<const float>, ModelError> forward(std::span<const std::uint32_t> tokens, Pool* pool,
                                                     bool all_logits = false);

  std::span<const float> logits(std::size_t i) const noexcept;
  // Forgets the tokens fed after the first `position` ones (no-op beyond
  // the current position); the next feed continues from there.
  void truncate(std::size_t position) noexcept {
    if (position < position_) position_ = position;
  }
  std::size_t position() const noexcept { return position_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  Qwen2Session(const Qwen2Model& model, std::size_t capacity);
  void layer_step(std::size_t layer, std::size_t tokens, Pool* pool);
  void attention(std::size_t layer, std::size_t tokens, Pool* pool);

  const Qwen2Model* model_;
  std::size_t capacity_;
  std::size_t position_ = 0;
  std::vector<float> k_cache_, v_cache_;  // layer x capacity x kv_dim
  // Scratch for one pass of `tokens` tokens, grown as needed.
  std::vector<float> h_, x_, q_, k_, v_, att_, gate_, up_, logits_;
  std::vector<double> rope_;  // per token: cos, sin of each rotated pair
  std::size_t logits_rows_ = 0;
};

// Rotates one head's vector in place as NeoX RoPE does: value i pairs with
// value i + dim/2 at the angle pos * base^(-2i/dim), computed in double.
void rope_neox(float* v, std::size_t dim, std::size_t pos, double freq_base) noexcept;

}  // namespace kelo::infer
