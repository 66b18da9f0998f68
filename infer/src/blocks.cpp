/*
 * Converts rows of tensor values between float and their stored formats, and works out how many
 * bytes a row takes. Q8_0 leans on the half converters in both directions: its block scale is
 * stored through f32_to_fp16 and read back through fp16_to_f32. Reading covers more types than
 * writing, since dequantize_row hands the types it does not unpack itself to quants::dequantize.
 * Rows are plain byte pointers, so values pass through memcpy rather than casts that would need
 * alignment.
 */
#include "kelo_infer/blocks.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>

#include "quants.hpp"

namespace kelo::infer {

namespace {

float bits_to_f32(std::uint32_t w) noexcept { return std::bit_cast<float>(w); }
std::uint32_t f32_to_bits(float f) noexcept { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

// An unknown type gives 1, which divides every length; only row_bytes tells such a type apart.
std::size_t block_values(TensorType type) noexcept {
  const auto shape = block_shape(type);
  return shape ? shape->values : 1;
}

std::optional<std::size_t> row_bytes(TensorType type, std::uint64_t n) noexcept {
  const auto shape = block_shape(type);
  // A row must be whole blocks: a length that ends inside a block has no size, while n = 0 gives 0
  // bytes.
  if (!shape || n % shape->values != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n / shape->values, static_cast<std::uint64_t>(shape->bytes), &bytes) ||
      bytes > SIZE_MAX)
    return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

// Exact for every half, subnormals and NaN included, by letting the float
// unit do the renormalisation.
float fp16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t w = static_cast<std::uint32_t>(h) << 16;
  const std::uint32_t sign = w & 0x80000000u;
  const std::uint32_t two_w = w + w;
  // Adding 224 to the exponent takes a half's top exponent 31 to 255, so infinities and NaNs
  // survive; the product then takes the surplus 112 off finite values. For 0x3C00 the exponent is
  // 15 + 224 = 239, or 2^112, scaled back to 1.0.
  const float normalized = bits_to_f32((two_w >> 4) + (0xE0u << 23)) * 0x1.0p-112f;
  // For a zero exponent field the mantissa m is placed under 0.5, giving 0.5 + m * 2^-24; the
  // subtraction leaves m * 2^-24.
  const float denormalized = bits_to_f32((two_w >> 17) | (126u << 23)) - 0.5f;
  const std::uint32_t r = two_w < (1u << 27) ? f32_to_bits(denormalized) : f32_to_bits(normalized);
  return bits_to_f32(sign | r);
}

// Round to nearest even, as the F16C instruction does, so every path stores
// the same half.
std::uint16_t f32_to_fp16(float f) noexcept {
  // Nets 4|f|, but the two products must stay separate: from 2^16 up the first overflows to
  // infinity, which the second keeps.
  float base = (std::fabs(f) * 0x1.0p+112f) * 0x1.0p-110f;
  const std::uint32_t w = f32_to_bits(f);
  const std::uint32_t shl1_w = w + w;
  const std::uint32_t sign = w & 0x80000000u;
  std::uint32_t bias = shl1_w & 0xFF000000u;
  // Held at the exponent of 2^-14, the smallest normal half, below which the spacing of halves no
  // longer shrinks.
  if (bias < 0x71000000u) bias = 0x71000000u;
  // Adding a power of two 2^15 above f's makes the float addition itself round at the half's last
  // bit. For 1.0 it is 32768 + 4 = 0x47000400; the fields 0x3800 and 0x400 below then add to
  // 0x3C00.
  base = bits_to_f32((bias >> 1) + 0x07800000u) + base;
  const std::uint32_t bits = f32_to_bits(base);
  const std::uint32_t exp_bits = (bits >> 13) & 0x00007C00u;
  const std::uint32_t mantissa_bits = bits & 0x00000FFFu;
  const std::uint32_t nonsign = exp_bits + mantissa_bits;
  return static_cast<std::uint16_t>((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : nonsign));
}

float bf16_to_f32(std::uint16_t h) noexcept { return bits_to_f32(static_cast<std::uint32_t>(h) << 16); }

std::uint16_t f32_to_bf16(float f) noexcept {
  const std::uint32_t u = f32_to_bits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 64);  // quiet NaN
  // Ties go to the even upper half: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
  return static_cast<std::uint16_t>((u + (0x7fffu + ((u >> 16) & 1))) >> 16);
}

void quantize_row_q8_0(const float* x, BlockQ8_0* out, std::size_t n) noexcept {
  for (std::size_t b = 0; b < n / kQ8Block; ++b) {
    const float* v = x + b * kQ8Block;
    float amax = 0.0f;
    for (std::size_t i = 0; i < kQ8Block; ++i) amax = std::fmax(amax, std::fabs(v[i]));
    const float d = amax / 127.0f;
    // An all-zero block takes 0 here, avoiding a division by zero. With amax 254, d is 2 and id
    // 0.5, so 100 scales to 50.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    out[b].d = f32_to_fp16(d);
    for (std::size_t i = 0; i < kQ8Block; ++i) out[b].qs[i] = static_cast<std::int8_t>(std::roundf(code_range(v[i] * id)));
  }
}

void quantize_row(TensorType type, const float* x, std::uint8_t* out, std::size_t n) noexcept {
  switch (type) {
    case TensorType::F32:
      std::memcpy(out, x, n * 4);
      return;
    case TensorType::F16:
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = f32_to_fp16(x[i]);
        std::memcpy(out + 2 * i, &h, 2);
      }
      return;
    case TensorType::BF16:
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = f32_to_bf16(x[i]);
        std::memcpy(out + 2 * i, &h, 2);
      }
      return;
    case TensorType::Q8_0: {
      // The output need not be aligned for BlockQ8_0: go through a copy.
      BlockQ8_0 blk;
      for (std::size_t b = 0; b < n / kQ8Block; ++b) {
        quantize_row_q8_0(x + b * kQ8Block, &blk, kQ8Block);
        std::memcpy(out + b * sizeof(BlockQ8_0), &blk, sizeof(BlockQ8_0));
      }
      return;
    }
    // Other types return with out untouched and no error signalled.
    default:
      return;
  }
}

void dequantize_row(TensorType type, const std::uint8_t* row, float* out, std::size_t n) noexcept {
  switch (type) {
    case TensorType::F32:
      std::memcpy(out, row, n * 4);
      return;
    case TensorType::F16:
    case TensorType::BF16:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, row + 2 * i, 2);
        out[i] = type == TensorType::F16 ? fp16_to_f32(h) : bf16_to_f32(h);
      }
      return;
    case TensorType::Q8_0:
      for (std::size_t b = 0; b < n / kQ8Block; ++b) {
        // A block is its half scale in two bytes, then the signed codes.
        const std::uint8_t* blk = row + b * sizeof(BlockQ8_0);
        std::uint16_t dh;
        std::memcpy(&dh, blk, 2);
        const float d = fp16_to_f32(dh);
        for (std::size_t i = 0; i < kQ8Block; ++i)
          out[b * kQ8Block + i] = d * static_cast<float>(static_cast<std::int8_t>(blk[2 + i]));
      }
      return;
    default:
      quants::dequantize(type, row, out, n);
      return;
  }
}

}  // namespace kelo::infer
