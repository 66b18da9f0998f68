/*
 * Picks one index from a span of logits, either at random by softmax weight or by taking the
 * largest. The seed is stretched into four state words; each next_u64 call advances them,
 * next_double scales its result to [0, 1), and sample spends one such draw on a walk over the
 * cumulative weights. Equal seeds and equal call sequences therefore repeat the same picks. Empty
 * or non-finite logits give nullopt before a draw is spent.
 */
#include "kelo_infer/sampler.hpp"

#include <cmath>
#include <vector>

namespace kelo::infer {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

bool all_finite(std::span<const float> logits) noexcept {
  for (float v : logits)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

Sampler::Sampler(std::uint64_t seed, double temperature) noexcept : temperature_(temperature) {
  std::uint64_t x = seed;
  for (auto& s : s_) s = splitmix64(x);
}

std::uint64_t Sampler::next_u64() noexcept {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Keeping the top 53 bits, as many as a double's significand holds, makes the product exact, so
// the largest result is 1 - 2^-53 and never 1.
double Sampler::next_double() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::optional<std::uint32_t> Sampler::sample(std::span<const float> logits) {
  if (logits.empty() || !all_finite(logits)) return std::nullopt;
  const double inv_t = 1.0 / temperature_;
  double max = static_cast<double>(logits[0]) * inv_t;
  for (float v : logits) max = std::fmax(max, static_cast<double>(v) * inv_t);
  thread_local std::vector<double> weights;
  weights.resize(logits.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // Subtracting max avoids overflow: at temperature 1, logits 1000 and 999 give weights 1 and
    // about 0.37.
    weights[i] = std::exp(static_cast<double>(logits[i]) * inv_t - max);
    sum += weights[i];
  }
  // The first id whose cumulative weight passes u * sum; the id of the
  // largest weight carries at least 1, so the walk always ends inside.
  const double u = next_double() * sum;
  double cum = 0.0;
  std::uint32_t last_positive = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double p = weights[i];
    if (p > 0.0) last_positive = static_cast<std::uint32_t>(i);
    cum += p;
    // An id whose weight underflowed to 0 leaves cum unchanged, so the strict comparison passes it
    // over even when u is 0.
    if (u < cum) return static_cast<std::uint32_t>(i);
  }
  return last_positive;
}

std::optional<std::uint32_t> greedy(std::span<const float> logits) noexcept {
  if (logits.empty() || !all_finite(logits)) return std::nullopt;
  std::uint32_t best = 0;
  // On a tie the lowest index wins: {2, 5, 5} gives 1.
  for (std::size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[best]) best = static_cast<std::uint32_t>(i);
  return best;
}

}  // namespace kelo::infer
