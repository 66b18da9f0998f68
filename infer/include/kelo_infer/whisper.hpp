// The Whisper encoder-decoder over our tensors. Tensor names follow the
// public Whisper checkpoint ("model.encoder.conv1.weight",
// "model.decoder.layers.3.encoder_attn.q_proj.bias", ...) in ggml dimension
// order; tools/whisper_to_gguf.py writes such files from a state dict.
//
// One transcription window, as the pipeline runs it:
//   auto s = WhisperSession::create(model);
//   s->encode(mel_window, &pool);          // bands x 2*max_source_positions
//   loop: logits = s->decode(tokens, &pool);  // every token of the window so far
//
// Thread safety: a model is read-only once built and may serve several
// sessions; a session is one caller's at a time. A model borrows the tensor
// bytes, a session its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_infer/qwen2.hpp"  // ModelError, TensorLookup
#include "kelo_infer/tensor.hpp"

namespace kelo::infer {

class Pool;

// Samples and spectrograms of a person's recording are wiped when freed.
using WipingFloats = std::vector<float, ZeroizingAllocator<float>>;

// config.json of a transcription model: the keys the pipeline reads.
struct WhisperConfig {
  std::uint32_t num_mel_bins = 0;
  std::uint32_t max_source_positions = 0;
  std::uint32_t d_model = 0;
  std::uint32_t encoder_attention_heads = 0;
  std::uint32_t encoder_layers = 0;
  std::uint32_t decoder_attention_heads = 0;
  std::uint32_t decoder_layers = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t max_target_positions = 0;
  std::vector<std::uint32_t> suppress_tokens;  // empty when absent
};

// Parses config.json: an object (only white space after it) whose required
// keys are unsigned integers; other keys are ignored, whatever they hold.
// Refused with Kind::Model and the key in `detail`: a missing, repeated or
// mistyped key, any required size 0, a size above 4,096 (layers, heads,
// positions, mels; d_model above 65,536, vocab_size above 2^24), or
// nesting deeper than 64; nothing is sized from a value before it passed
// these checks.
Result<WhisperConfig, ModelError> parse_whisper_config(std::string_view json);

class WhisperModel {
 public:
  // Checks every tensor's presence, type and shape against the config;
  // the output projection is tied to the decoder's token embedding.
  static Result<WhisperModel, ModelError> build(const WhisperConfig& config, const TensorLookup& lookup,
                                                cpu::Path path = cpu::path());

  const WhisperConfig& config() const noexcept { return config_; }
  cpu::Path path() const noexcept { return path_; }

 private:
  friend class WhisperSession;
  struct Impl;
  WhisperConfig config_;
  cpu::Path path_ = cpu::Path::Scalar;
  std::shared_ptr<const Impl> impl_;
};

class WhisperSession {
 public:
  static Result<WhisperSession, ModelError> create(const WhisperModel& model);

  // Runs the encoder over one window's log-mel (num_mel_bins rows of
  // 2 * max_source_positions frames, band by band) and computes each
  // decoder layer's cross-attention keys and values once for the window.
  // A new window forgets the decoder's tokens. Refused (Kind::Input, the
  // last window kept) for a log-mel of another size.
  Result<void, ModelError> encode(std::span<const float> mel, Pool* pool);

  // The last encode's output (max_source_positions x d_model, position by
  // position), empty before one succeeded.
  std::span<const float> encoder_output() const noexcept;

  // Forgets the decoder's state of the window (the encoder output stays).
  void clear_decoder_cache() noexcept;

  // Runs the decoder over `tokens` (the window's tokens so far, fed whole)
  // and returns the logits of the last position (vocab_size values, valid
  // until the next call). Tokens that extend the last call's reuse its
  // work; the logits are the same either way. Refused (nothing changed)
  // before encode, for no tokens, a token outside the vocabulary, or more
  // than max_target_positions tokens.
  Result<std::span<const float>, ModelError> decode(std::span<const std::uint32_t> tokens, Pool* pool);

 private:
  struct State;
  explicit WhisperSession(const WhisperModel& model);
  const WhisperModel* model_;
  std::shared_ptr<State> state_;
};

}  // namespace kelo::infer
