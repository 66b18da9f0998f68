// The Qwen2 shape a test reads from a GGUF file's "qwen2.*" keys, the way the
// engine does; the vocabulary is the embedding's row count.
#pragma once

#include <cstdint>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/qwen2.hpp"

namespace qwen2_file {

inline kelo::infer::Qwen2Config config_of(const kelo::infer::gguf::File& f) {
  kelo::infer::Qwen2Config c;
  c.hidden = static_cast<std::uint32_t>(*f.get_uint("qwen2.embedding_length"));
  c.layers = static_cast<std::uint32_t>(*f.get_uint("qwen2.block_count"));
  c.heads = static_cast<std::uint32_t>(*f.get_uint("qwen2.attention.head_count"));
  c.kv_heads = static_cast<std::uint32_t>(*f.get_uint("qwen2.attention.head_count_kv"));
  c.ff = static_cast<std::uint32_t>(*f.get_uint("qwen2.feed_forward_length"));
  c.context_length = static_cast<std::uint32_t>(*f.get_uint("qwen2.context_length"));
  c.rms_eps = static_cast<float>(*f.get_float_or("qwen2.attention.layer_norm_rms_epsilon", 1e-6));
  c.rope_freq_base = static_cast<float>(*f.get_float_or("qwen2.rope.freq_base", 1e6));
  c.vocab = static_cast<std::uint32_t>(f.find_tensor("token_embd.weight")->ne[1]);
  return c;
}

}  // namespace qwen2_file
