// Drawing the next token from a model's logits. The generator is fully
// specified so a seed gives the same draws on every machine: xoshiro256**
// seeded through SplitMix64, uniform doubles from its top 53 bits. The draw
// is a multinomial over the softmax of logits / temperature, computed in
// double over the whole vocabulary in id order (no top-k, no top-p).
//
// Thread safety: a Sampler is one caller's; make a fresh one per call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelo::infer {

class Sampler {
 public:
  static constexpr std::uint64_t kSeed = 299792458;
  static constexpr double kTemperature = 0.7;

  explicit Sampler(std::uint64_t seed = kSeed, double temperature = kTemperature) noexcept;

  // The next raw 64 bits and the next double in [0, 1).
  std::uint64_t next_u64() noexcept;
  double next_double() noexcept;

  // One draw; none when the logits are empty or hold a NaN or an infinity.
  std::optional<std::uint32_t> sample(std::span<const float> logits);

 private:
  std::uint64_t s_[4];
  double temperature_;
};

// The id of the largest logit, the lowest id on a tie; none as for sample.
std::optional<std::uint32_t> greedy(std::span<const float> logits) noexcept;

}  // namespace kelo::infer
