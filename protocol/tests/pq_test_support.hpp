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

}  // namespace pq_test
