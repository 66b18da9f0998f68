// What the Qwen2 tests share: the shape read from a GGUF file's "qwen2.*"
// keys, the way the engine does (the vocabulary is the embedding's row
// count), and the probabilities of a step's logits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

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

inline std::vector<double> softmax(std::span<const float> logits) {
  double m = -INFINITY;
  for (const float v : logits) m = std::max(m, static_cast<double>(v));
  std::vector<double> p(logits.size());
  double sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) sum += p[i] = std::exp(static_cast<double>(logits[i]) - m);
  for (auto& v : p) v /= sum;
  return p;
}

}  // namespace qwen2_file
