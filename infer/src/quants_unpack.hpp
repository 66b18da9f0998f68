// The block layouts, spelled out once: where each type keeps its scales,
// minimums and codes. Internal to the block-type sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelo_infer/blocks.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/tensor.hpp"
#include "quants.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define KELO_QUANTS_X86 1
#endif

namespace kelo::infer::quants {

inline constexpr std::size_t kSmallBlock = 32;

inline float half_at(const std::uint8_t* p) noexcept {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return fp16_to_f32(h);
}

// A 256-value block: value i is d * sc[i/16] * (u[i] - off) - dmin * m[i/16]
// (the minimum term only where has_min).
struct KBlock {
  float d = 0, dmin = 0;
  std::int32_t sc[16] = {}, m[16] = {};
  std::int32_t off = 0;
  bool has_min = false;
  std::uint8_t u[256] = {};
};

// The twelve bytes of eight 6-bit scales and eight 6-bit minimums of Q4_K
// and Q5_K: the first four of each in the low six bits of bytes 0-3 and
// 4-7, the last four split into a low nibble in bytes 8-11 and two high
// bits in the top of bytes 0-7.
inline void scale_min_k4(const std::uint8_t* q, int j, std::int32_t& sc, std::int32_t& m) noexcept {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}

// Only the scales and minimums of a block: d, dmin, sc, m, off, has_min.
inline void k_scales(TensorType type, const std::uint8_t* blk, KBlock& k) noexcept {
  switch (type) {
    case TensorType::Q2_K:  // scales[16] (low nibble scale, high minimum), qs[64], d, dmin
      k.d = half_at(blk + 80);
      k.dmin = half_at(blk + 82);
      for (int s = 0; s < 16; ++s) {
        k.sc[s] = blk[s] & 0xF;
        k.m[s] = blk[s] >> 4;
      }
      k.off = 0;
      k.has_min = true;
      return;
    case TensorType::Q3_K: {  // hmask[32], qs[64], scales[12] (16 of 6 bits, biased by 32), d
      const std::uint8_t* s12 = blk + 96;
      k.d = half_at(blk + 108);
      k.dmin = 0;
      for (int s = 0; s < 16; ++s) {
        const int lo = s < 8 ? s12[s] & 0xF : s12[s - 8] >> 4;
        const int hi = (s12[8 + s % 4] >> (2 * (s / 4))) & 3;
        k.sc[s] = (lo | (hi << 4)) - 32;
        k.m[s] = 0;
      }
      k.off = 4;
      k.has_min = false;
      return;
    }
    case TensorType::Q4_K:  // d, dmin, scales[12], qs[128]
    case TensorType::Q5_K:  // d, dmin, scales[12], qh[32], qs[128]
      k.d = half_at(blk);
      k.dmin = half_at(blk + 2);
      for (int j = 0; j < 8; ++j) {
        std::int32_t sc, m;
        scale_min_k4(blk + 4, j, sc, m);
        k.sc[2 * j] = k.sc[2 * j + 1] = sc;
        k.m[2 * j] = k.m[2 * j + 1] = m;
      }
      k.off = 0;
      k.has_min = true;
      return;
    case TensorType::Q6_K:  // ql[128], qh[64], scales[16] (int8), d
      k.d = half_at(blk + 208);
      k.dmin = 0;
      for (int s = 0; s < 16; ++s) {
        k.sc[s] = static_cast<std::int8_t>(blk[192 + s]);
        k.m[s] = 0;
      }
      k.off = 32;
      k.has_min = false;
      return;
    default:
      return;
  }
}

inline void unpack_k(TensorType type, const std::uint8_t* blk, KBlock& k) noexcept {
  k_scales(type, blk, k);
  switch (type) {
    case TensorType::Q2_K: {
      // Each byte of qs holds four 2-bit codes, 32 values apart within its half.
      const std::uint8_t* qs = blk + 16;
      for (int n = 0; n < 2; ++n)
        for (int j = 0; j < 4; ++j)
          for (int l = 0; l < 32; ++l) k.u[128 * n + 32 * j + l] = (qs[32 * n + l] >> (2 * j)) & 3;
      return;
    }
    case TensorType::Q3_K: {
      // As Q2_K, with a third bit from hmask: bit 4n+j of byte l.
      const std::uint8_t* hm = blk;
      const std::uint8_t* qs = blk + 32;
      for (int n = 0; n < 2; ++n)
        for (int j = 0; j < 4; ++j)
          for (int l = 0; l < 32; ++l)
            k.u[128 * n + 32 * j + l] = static_cast<std::uint8_t>(((qs[32 * n + l] >> (2 * j)) & 3) |
                                                                  (((hm[l] >> (4 * n + j)) & 1) << 2));
      return;
    }
    case TensorType::Q4_K:
    case TensorType::Q5_K: {
      // 64 values per 32 bytes: low nibbles first, then high; Q5_K's fifth
      // bits are bit 2k (low) and 2k+1 (high) of qh[l].
      const bool five = type == TensorType::Q5_K;
      const std::uint8_t* qh = blk + 16;
      const std::uint8_t* qs = blk + (five ? 48 : 16);
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 32; ++l) {
          const std::uint8_t b = qs[32 * c + l];
          std::uint8_t lo = b & 0xF, hi = b >> 4;
          if (five) {
            lo = static_cast<std::uint8_t>(lo | (((qh[l] >> (2 * c)) & 1) << 4));
            hi = static_cast<std::uint8_t>(hi | (((qh[l] >> (2 * c + 1)) & 1) << 4));
          }
          k.u[64 * c + l] = lo;
          k.u[64 * c + 32 + l] = hi;
        }
      return;
    }
    case TensorType::Q6_K: {
      // Per half of 128: low nibbles of ql[0..63] then high nibbles, each
      // with two high bits from qh[0..31] (bits 0-1, 2-3, 4-5, 6-7 for the
      // four runs of 32).
      for (int n = 0; n < 2; ++n) {
        const std::uint8_t* ql = blk + 64 * n;
        const std::uint8_t* qh = blk + 128 + 32 * n;
        std::uint8_t* u = k.u + 128 * n;
        for (int l = 0; l < 32; ++l) {
          u[l] = static_cast<std::uint8_t>((ql[l] & 0xF) | ((qh[l] & 3) << 4));
          u[l + 32] = static_cast<std::uint8_t>((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4));
          u[l + 64] = static_cast<std::uint8_t>((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4));
          u[l + 96] = static_cast<std::uint8_t>((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4));
        }
      }
      return;
    }
    default:
      return;
  }
}

// A 32-value block: value i is (u[i] - off) * d (+ m where has_min).
struct SBlock {
  float d = 0, m = 0;
  std::int32_t off = 0;
  bool has_min = false;
  std::uint8_t u[32] = {};
};

// Where a 32-value type keeps its pieces: d, then m (the _1 types), then the
// 32 fifth bits (the 5-bit types), then 16 bytes of nibbles (value j low,
// j + 16 high).
struct SmallLayout {
  bool has_min, five;
  std::size_t qh, qs;
};
inline SmallLayout small_layout(TensorType type) noexcept {
  switch (type) {
    case TensorType::Q4_1: return {true, false, 0, 4};
    case TensorType::Q5_0: return {false, true, 2, 6};
    case TensorType::Q5_1: return {true, true, 4, 8};
    default: return {false, false, 0, 2};  // Q4_0
  }
}

// The eight bits of a byte as eight bytes of 0 or 16 (bit i to byte i).
inline constexpr std::array<std::uint64_t, 256> kFifthBits = [] {
  std::array<std::uint64_t, 256> t{};
  for (std::size_t b = 0; b < 256; ++b)
    for (std::size_t i = 0; i < 8; ++i)
      if ((b >> i) & 1) t[b] |= std::uint64_t{0x10} << (8 * i);
  return t;
}();

inline void unpack_small(TensorType type, const std::uint8_t* blk, SBlock& s) noexcept {
  const SmallLayout L = small_layout(type);
  s.d = half_at(blk);
  s.m = L.has_min ? half_at(blk + 2) : 0.0f;
  s.has_min = L.has_min;
  s.off = L.has_min ? 0 : (L.five ? 16 : 8);
  std::uint8_t high[32] = {};
  if (L.five)
    for (int k = 0; k < 4; ++k) std::memcpy(high + 8 * k, &kFifthBits[blk[L.qh + k]], 8);  // qh is little-endian
  for (int j = 0; j < 16; ++j) {
    const std::uint8_t b = blk[L.qs + j];
    s.u[j] = static_cast<std::uint8_t>((b & 0xF) | high[j]);
    s.u[j + 16] = static_cast<std::uint8_t>((b >> 4) | high[j + 16]);
  }
}

// The float step of a 256-value block, in the one order every path uses.
inline float k_block_sum(float acc, float d, float dmin, bool has_min, float da, std::int32_t isum,
                         std::int32_t msum) noexcept {
  acc += d * da * static_cast<float>(isum);
  if (has_min) acc -= dmin * da * static_cast<float>(msum);
  return acc;
}

#if defined(KELO_QUANTS_X86)
// The vector products (quants_avx2.cpp); the CPU must run AVX2 with FMA and
// F16C, and for the _avx512 ones AVX-512 F, BW and VL.
float dot_avx2(TensorType type, const std::uint8_t* row, const PreparedInput& in) noexcept;
void dot4_avx2(TensorType type, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept;
float dot_avx512(TensorType type, const std::uint8_t* row, const PreparedInput& in) noexcept;
void dot4_avx512(TensorType type, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept;
void dot8_avx512(TensorType type, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept;
// The 32-value types' packed tiles: four inputs on AVX2, eight on AVX-512
// (vnni: the CPU runs AVX-512 VNNI too); null for other types.
PackedTiles packed_tiles_avx2(TensorType type) noexcept;
PackedTiles packed_tiles_avx512(TensorType type, bool vnni) noexcept;
// y[r] = dot of row r (at base + r * stride) for r in [r0, r1).
void rows_avx2(TensorType type, const std::uint8_t* base, std::size_t stride, std::size_t r0, std::size_t r1,
               const PreparedInput& in, float* y) noexcept;
void rows_avx512(TensorType type, bool vnni, const std::uint8_t* base, std::size_t stride, std::size_t r0, std::size_t r1,
                 const PreparedInput& in, float* y) noexcept;
#endif

}  // namespace kelo::infer::quants
