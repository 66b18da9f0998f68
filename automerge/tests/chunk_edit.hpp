// Test helpers that edit Automerge chunks at the byte level and seal them
// again with a valid checksum, so a test reaches the check it aims at.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "automerge/automerge.hpp"

namespace chunk_edit {

using automerge::Bytes;

inline Bytes unhex(std::string_view h) { return *automerge::bytes_from_hex(h); }

inline void put_uleb(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

inline std::uint64_t get_uleb(const Bytes& b, std::size_t& at) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    std::uint8_t x = b.at(at++);
    v |= static_cast<std::uint64_t>(x & 0x7f) << shift;
    if (!(x & 0x80)) return v;
  }
}

// A chunk of `type` around `body`, with its checksum.
inline Bytes rechunk(std::uint8_t type, const Bytes& body) {
  Bytes all{type};
  put_uleb(all, body.size());
  all.insert(all.end(), body.begin(), body.end());
  std::uint8_t h[32];
  crypto_hash_sha256(h, all.data(), all.size());
  const std::uint8_t head[8] = {0x85, 0x6f, 0x4a, 0x83, h[0], h[1], h[2], h[3]};
  Bytes out(8 + all.size());
  std::copy(head, head + 8, out.begin());
  std::copy(all.begin(), all.end(), out.begin() + 8);
  return out;
}

// The body of a chunk.
inline Bytes body_of(const Bytes& chunk) {
  std::size_t at = 9;
  get_uleb(chunk, at);
  return Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(at), chunk.end());
}

// Replaces the first occurrence of `from` (hex) in `b` by `to` (hex); fails
// the test when `from` is absent.
inline Bytes patch(Bytes b, std::string_view from, std::string_view to) {
  Bytes f = unhex(from), t = unhex(to);
  auto it = std::search(b.begin(), b.end(), f.begin(), f.end());
  EXPECT_NE(it, b.end()) << from;
  if (it == b.end()) return b;
  auto at = it - b.begin();
  b.erase(b.begin() + at, b.begin() + at + static_cast<std::ptrdiff_t>(f.size()));
  b.insert(b.begin() + at, t.begin(), t.end());
  return b;
}

// A raw DEFLATE stream holding `data` in stored blocks (no compression),
// with or without the final-block flag on the last one.
inline Bytes stored_deflate(const Bytes& data, bool final_block = true) {
  Bytes z;
  std::size_t at = 0;
  do {
    std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
    bool last = at + n == data.size();
    z.push_back(last && final_block ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
  return z;
}

}  // namespace chunk_edit
