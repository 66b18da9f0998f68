// The block-quantised weight types of 32 values (Q4_0, Q4_1, Q5_0, Q5_1) and
// of 256 values (Q2_K ... Q6_K): their reading, the activation form each
// multiplies with, and their dot products per CPU path. Internal to the
// library: kernels.cpp and blocks.cpp hand these types over here.
//
// Every product sums integer weight codes times 8-bit activations exactly in
// integers per block (per 16 or 32 values where the block has sub-scales),
// then applies the block's float scales. The 256-value types do that float
// step in one fixed order on every path; the 32-value ones keep per-lane
// float sums, which the scalar path keeps too, so every type's products are
// the same bits on each path.
//
// Thread safety: pure functions over caller-owned memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelo_infer/kernels.hpp"
#include "kelo_infer/tensor.hpp"

namespace kelo::infer::quants {

enum class Simd { Scalar, Avx2, Avx512 };

// Values per super-block of the K types, and per activation sum.
inline constexpr std::size_t kQK = 256;
inline constexpr std::size_t kSumGroup = 16;

// One of the nine types kept here.
bool handles(TensorType type) noexcept;
// Whether the type's blocks are 256 values (Q8_K-style activations).
bool is_k_type(TensorType type) noexcept;

// n values (whole blocks) of a row stored as `type`.
void dequantize(TensorType type, const std::uint8_t* row, float* out, std::size_t n) noexcept;

// x as `type` multiplies with: for the 32-value types Q8_0's form plus each
// block's sum of codes (Q4_0 and Q5_0: and the offset sums); for the K types 8-bit codes with one float scale per
// 256 values and the sums of each 16.
void prepare(PreparedInput& in, TensorType type, std::span<const float> x);

// One row (in.n values) of `type` times the prepared input.
float dot(TensorType type, Simd simd, const std::uint8_t* row, const PreparedInput& in) noexcept;

// Rows r0..r1 of a matrix (row r at base + r * stride) times the prepared
// input into y[r]; each equals dot() for that row to the bit (vnni: the CPU
// runs AVX-512 VNNI too).
void dot_rows(TensorType type, Simd simd, bool vnni, const std::uint8_t* base, std::size_t stride, std::size_t r0,
              std::size_t r1, const PreparedInput& in, float* y) noexcept;

// One row times four inputs at once (the prompt pass), its blocks unpacked
// once for all four; out[j] equals dot(type, simd, row, *in[j]) to the bit.
void dot4(TensorType type, Simd simd, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept;
// The same with eight inputs; AVX-512 only (its registers hold them all),
// elsewhere two dot4s.
void dot8(TensorType type, Simd simd, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept;

// The prompt pass's tiles of the 32-value types and Q8_0: each row unpacked once for
// the whole prompt (decode, kDecodedBlockBytes a block), a tile's inputs
// packed once (pack_tile: block by block each input's 32 codes, then their
// scales, then their sums), and every decoded row walked against every
// tile. out[j] equals dot(type, simd, row, *in[j]) to the bit.
using PackedTile = void (*)(const std::uint8_t* decoded_row, const std::uint8_t* tile, std::size_t blocks,
                            float* out) noexcept;
using DecodeRow = void (*)(const std::uint8_t* row, std::size_t blocks, std::uint8_t* out) noexcept;
struct PackedTiles {
  PackedTile fn = nullptr;  // null: the type or path has none
  DecodeRow decode = nullptr;
  std::size_t inputs = 0;
  bool offset = false;      // the codes go in with 128 added, as unsigned bytes
};
inline constexpr std::size_t kPackedBlockBytes = 32 + 4 + 4;  // per input and block of 32
inline constexpr std::size_t kDecodedBlockBytes = 32 + 32 + 4 + 4;
PackedTiles packed_tiles(TensorType type, Simd simd, bool vnni) noexcept;
// Bytes of a tile of `inputs` prepared inputs of n values.
inline std::size_t packed_tile_bytes(std::size_t n, std::size_t inputs) noexcept {
  return n / 32 * inputs * kPackedBlockBytes;
}
void pack_tile(const PreparedInput* const* in, std::size_t inputs, bool offset, std::uint8_t* out) noexcept;

}  // namespace kelo::infer::quants
