// The stored number formats of weight rows in the byte layouts GGUF files
// carry: F32, F16, BF16, Q8_0, the 32-value blocks Q4_0, Q4_1, Q5_0, Q5_1
// and the 256-value blocks Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, and the conversions
// between them and F32. A row is always whole blocks.
//
// Thread safety: pure functions over caller-owned memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kelo_infer/tensor.hpp"

namespace kelo::infer {

// Q8_0: 32 values share one fp16 scale; value i is d * qs[i].
inline constexpr std::size_t kQ8Block = 32;
struct BlockQ8_0 {
  std::uint16_t d;
  std::int8_t qs[kQ8Block];
};
static_assert(sizeof(BlockQ8_0) == 34, "Q8_0 blocks are packed as in the file");

// Values per block of a type (1 for the plain float types).
std::size_t block_values(TensorType type) noexcept;
// Bytes of one row of n values of any type the format names; none when n is
// not whole blocks or the code names no type.
std::optional<std::size_t> row_bytes(TensorType type, std::uint64_t n) noexcept;

// IEEE half and bfloat16 <-> float; float -> half/bf16 round to nearest even.
float fp16_to_f32(std::uint16_t h) noexcept;
std::uint16_t f32_to_fp16(float f) noexcept;
float bf16_to_f32(std::uint16_t h) noexcept;
std::uint16_t f32_to_bf16(float f) noexcept;

// A scaled value held to the range of an 8-bit code before it is rounded and
// converted: NaN reads as 0 and anything past ±127 as ±127, so the conversion
// is defined for every float (a model whose weights are not finite gives
// codes, not undefined behaviour). Values inside the range pass unchanged.
inline float code_range(float v) noexcept {
  if (v >= -127.0f) return v <= 127.0f ? v : 127.0f;
  return v < -127.0f ? -127.0f : 0.0f;
}

// A value code_range gave, rounded to an integer as std::nearbyint rounds it
// (to nearest, ties to even, in the default mode), as one add and one
// subtract of 1.5 * 2^23 instead of a library call per activation: for
// |v| < 2^22 the add leaves no fraction bits, so it rounds exactly as
// nearbyint does (only a zero's sign differs, which the 8-bit code drops).
inline float round_code(float v) noexcept {
  constexpr float kShift = 12582912.0f;
  return (v + kShift) - kShift;  // not folded: the build keeps IEEE arithmetic
}

// Q8_0 of one row of n values (n whole blocks): d = max|x| / 127 stored as
// fp16, q = round(x / d).
void quantize_row_q8_0(const float* x, BlockQ8_0* out, std::size_t n) noexcept;

// Writes n values of `type` from x into out (row_bytes(type, n) bytes), for
// F32, F16, BF16 and Q8_0; other types are only read here (their rows come
// from files), and out is left as it is.
void quantize_row(TensorType type, const float* x, std::uint8_t* out, std::size_t n) noexcept;
// Reads n values of a row stored as `type` (any computed type) into out.
void dequantize_row(TensorType type, const std::uint8_t* row, float* out, std::size_t n) noexcept;

}  // namespace kelo::infer
