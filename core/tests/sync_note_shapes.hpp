// Note ids, nonces and single-text note blobs shaped as the store lays them
// out (they do not open), for the sync cycle's tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sync_note_shapes {

using BlobId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 24>;

inline BlobId id_of(std::uint8_t hi, std::uint8_t lo = 0) {
  BlobId id{};
  id[0] = hi;
  id[1] = lo;
  id[6] = 0x70;  // a v7 UUID, as note ids are
  id[8] = 0x80;
  return id;
}
inline Nonce nonce_of(std::uint8_t b, std::uint8_t c = 0) {
  Nonce n{};
  n.fill(b);
  n[0] = c;
  return n;
}
// Magic, header, the nonce at 112.
inline std::vector<std::uint8_t> note_blob(const Nonce& n, std::size_t body = 64, std::string_view magic = "KL01") {
  std::vector<std::uint8_t> b(136 + body, 0x5a);
  std::copy(magic.begin(), magic.end(), b.begin());
  std::copy(n.begin(), n.end(), b.begin() + 112);
  return b;
}

}  // namespace sync_note_shapes
