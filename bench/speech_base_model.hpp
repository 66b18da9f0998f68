// Whisper-base's shapes (d 512, 6 + 6 layers, 8 heads, 80 mels, 51,865
// tokens) with seeded weights, matrices in F16 and vectors in F32: the model
// the speech benchmarks run, ours and the reference's alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelo_infer/blocks.hpp"
#include "kelo_infer/whisper.hpp"

namespace speech_bench {

using namespace kelo::infer;

// Builds a whole speech model in memory from a seeded generator, with no model file. base_model
// fills the config, has BaseModel::add generate and encode each tensor, then lets
// WhisperModel::build fetch them by name. One seed runs by reference through all the add calls, so
// adding, dropping or reordering a tensor changes every weight generated after it. bench_mel draws
// from its own seed, so the input stays the same when the model changes.
inline std::uint64_t speech_bench_mix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The shift keeps 53 bits, which a double holds exactly; times 2^-52 they span 0 to just under 2,
// so the result runs from -1 to 1. Kept bits equal to 2^52 give 0.
inline float speech_bench_value(std::uint64_t& s) {
  return static_cast<float>(static_cast<double>(speech_bench_mix(s) >> 11) * 0x1.0p-52 - 1.0);
}

// Whisper-base's tensors, seeded, matrices in F16 and vectors in F32.
struct BaseModel {
  WhisperConfig config;
  // Map nodes stay in place as tensors are added, so references to earlier buffers remain valid.
  std::map<std::string, std::vector<std::uint8_t>> bytes;
  std::map<std::string, TensorView> views;
  std::unique_ptr<WhisperModel> model;

  void add(const std::string& name, std::vector<std::uint64_t> ne, float scale, float offset, std::uint64_t& seed) {
    const bool vector = ne.size() == 1;
    const TensorType type = vector ? TensorType::F32 : TensorType::F16;
    std::uint64_t n = 1;
    for (const auto d : ne) n *= d;
    std::vector<float> v(n);
    // Values fall within scale of offset: 0.1 and 1.0 give 0.9 to 1.1.
    for (auto& x : v) x = offset + scale * speech_bench_value(seed);
    auto& b = bytes[name];
    // The tensor is encoded as one long row: 512 x 512 is 262,144 values, 524,288 bytes in F16.
    b.resize(*row_bytes(type, n));
    quantize_row(type, v.data(), b.data(), n);
    TensorView t;
    t.name = name;
    t.type = type;
    t.n_dims = static_cast<std::uint32_t>(ne.size());
    for (std::size_t i = 0; i < ne.size(); ++i) t.ne[i] = ne[i];
    t.data = b;
    views[name] = t;
  }
};

// Built on the first call and kept for the process; a failed build aborts, so no caller gets a
// partial model.
inline const BaseModel& base_model() {
  static std::unique_ptr<BaseModel> m;
  if (m) return *m;
  m = std::make_unique<BaseModel>();
  WhisperConfig& c = m->config;
  c.num_mel_bins = 80;
  c.max_source_positions = 1500;
  c.d_model = 512;
  c.encoder_attention_heads = c.decoder_attention_heads = 8;
  c.encoder_layers = c.decoder_layers = 6;
  c.vocab_size = 51865;
  c.max_target_positions = 448;
  const std::uint64_t d = 512, ff = 2048;
  std::uint64_t seed = 1;
  auto lin = [&](const std::string& p, std::uint64_t in, std::uint64_t out, bool bias) {
    // Dividing by the root of the input width keeps output size steady across layers: about 0.044
    // for 512 inputs, 0.022 for 2048.
    m->add(p + ".weight", {in, out}, 1.0f / std::sqrt(static_cast<float>(in)), 0.0f, seed);
    if (bias) m->add(p + ".bias", {out}, 0.1f, 0.0f, seed);
  };
  auto norm = [&](const std::string& p) {
    m->add(p + ".weight", {d}, 0.1f, 1.0f, seed);
    m->add(p + ".bias", {d}, 0.1f, 0.0f, seed);
  };
  auto attn = [&](const std::string& p) {
    lin(p + ".q_proj", d, d, true);
    lin(p + ".k_proj", d, d, false);
    lin(p + ".v_proj", d, d, true);
    lin(p + ".out_proj", d, d, true);
  };
  const std::string e = "model.encoder.", dd = "model.decoder.";
  // The fixed scales follow nearly the same rule: 1/sqrt(3 * 80) is about 0.065, and 1/sqrt(3 *
  // 512) about 0.026.
  m->add(e + "conv1.weight", {3, 80, d}, 0.06f, 0.0f, seed);
  m->add(e + "conv1.bias", {d}, 0.1f, 0.0f, seed);
  m->add(e + "conv2.weight", {3, d, d}, 0.025f, 0.0f, seed);
  m->add(e + "conv2.bias", {d}, 0.1f, 0.0f, seed);
  m->add(e + "embed_positions.weight", {d, 1500}, 0.5f, 0.0f, seed);
  for (int l = 0; l < 6; ++l) {
    const std::string p = e + "layers." + std::to_string(l);
    attn(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    lin(p + ".fc1", d, ff, true);
    lin(p + ".fc2", ff, d, true);
    norm(p + ".final_layer_norm");
  }
  norm(e + "layer_norm");
  m->add(dd + "embed_tokens.weight", {d, 51865}, 0.5f, 0.0f, seed);
  m->add(dd + "embed_positions.weight", {d, 448}, 0.5f, 0.0f, seed);
  for (int l = 0; l < 6; ++l) {
    const std::string p = dd + "layers." + std::to_string(l);
    attn(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    attn(p + ".encoder_attn");
    norm(p + ".encoder_attn_layer_norm");
    lin(p + ".fc1", d, ff, true);
    lin(p + ".fc2", ff, d, true);
    norm(p + ".final_layer_norm");
  }
  norm(dd + "layer_norm");
  const BaseModel* self = m.get();
  // A name that was never added yields nullopt, leaving build to decide whether that tensor is
  // required.
  auto built = WhisperModel::build(c, [self](std::string_view name) -> std::optional<TensorView> {
    const auto it = self->views.find(std::string(name));
    if (it == self->views.end()) return std::nullopt;
    return it->second;
  });
  if (!built) {
    std::fprintf(stderr, "model: %s\n", built.error().detail.c_str());
    std::abort();
  }
  m->model = std::make_unique<WhisperModel>(std::move(*built));
  return *m;
}

inline std::vector<float> bench_mel() {
  // 3000 frames for 1500 encoder positions, since Whisper's second convolution halves the length.
  std::vector<float> mel(80 * 3000);
  std::uint64_t seed = 9;
  for (auto& v : mel) v = 0.5f + 0.5f * speech_bench_value(seed);
  return mel;
}

}  // namespace speech_bench
