// Shared by the ML-KEM and ML-DSA tests: the committed vector table and
// small byte helpers.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "kelo/hex.hpp"

namespace pq_test {

inline const nlohmann::json& vectors() {
  static const nlohmann::json table = [] {
    std::ifstream in(std::string(KELO_TEST_DATA_DIR) + "/pq_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return table;
}

inline std::vector<std::uint8_t> bytes(const nlohmann::json& v) {
  return kelo::hex::decode_lower_vec(v.get<std::string>()).value();
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const nlohmann::json& v) {
  return kelo::hex::decode_lower<N>(v.get<std::string>()).value();
}

inline std::string hex(std::span<const std::uint8_t> b) { return kelo::hex::encode_lower(b); }

inline std::string sha256_hex(std::span<const std::uint8_t> b) {
  std::uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return hex(d);
}

// Bytes of a fixed pattern, different for every tag: many inputs that a
// test and the oracle agree on without a table.
inline void fill_pattern(std::uint32_t tag, std::span<std::uint8_t> out) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ tag;
  for (auto& b : out) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    b = static_cast<std::uint8_t>((z ^ (z >> 31)) >> 56);
  }
}

}  // namespace pq_test
