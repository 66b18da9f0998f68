// Random sources for identity tests: a deterministic one that records every
// draw, and one that always fails.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <vector>

#include "kelo/rng.hpp"

namespace identity_test {

// SHA-256(seed byte || counter) blocks: reproducible, and records the size of
// every fill so a test can check how much randomness an operation drew.
class SeqRng final : public kelo_core::rng::RandomSource {
 public:
  explicit SeqRng(std::uint8_t seed = 0) : seed_(seed) {}
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    draws.push_back(out.size());
    for (std::size_t off = 0; off < out.size(); off += 32) {
      std::uint8_t in[9] = {seed_};
      for (int i = 0; i < 8; ++i) in[1 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
      ++counter_;
      std::uint8_t block[32];
      crypto_hash_sha256(block, in, sizeof in);
      for (std::size_t i = 0; i < 32 && off + i < out.size(); ++i) out[off + i] = block[i];
    }
    return {};
  }
  std::vector<std::size_t> draws;

 private:
  std::uint8_t seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace identity_test
