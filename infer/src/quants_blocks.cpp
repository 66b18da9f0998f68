// Reading the block types, their activation form and the scalar products.
// The layouts are the ones GGUF files carry; each block is unpacked into its
// integer codes and per-16 scales first, so the reading and the products
// share one description of every layout.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kelo_infer/blocks.hpp"
#include "quants.hpp"
#include "quants_unpack.hpp"

namespace kelo::infer::quants {

// Gate for the entry points below: a type missing here reads as nothing in dequantize and gives 0
// in the products. A type added here but not to is_k_type takes the small-block path, and it also
// needs its case in dot_scalar, whose default returns 0.
bool handles(TensorType type) noexcept {
  switch (type) {
    case TensorType::Q4_0:
    case TensorType::Q4_1:
    case TensorType::Q5_0:
    case TensorType::Q5_1:
    case TensorType::Q2_K:
    case TensorType::Q3_K:
    case TensorType::Q4_K:
    case TensorType::Q5_K:
    case TensorType::Q6_K:
      return true;
    default:
      return false;
  }
}

bool is_k_type(TensorType type) noexcept {
  return type == TensorType::Q2_K || type == TensorType::Q3_K || type == TensorType::Q4_K ||
         type == TensorType::Q5_K || type == TensorType::Q6_K;
}

// Writes whole blocks only: values past the last full block of n are left untouched in out, and an
// unhandled type leaves all of out as it was. The handles check must come before block_shape is
// dereferenced.
void dequantize(TensorType type, const std::uint8_t* row, float* out, std::size_t n) noexcept {
  if (!handles(type)) return;
  const std::size_t bytes = block_shape(type)->bytes;
  if (is_k_type(type)) {
    KBlock k;
    for (std::size_t b = 0; b < n / kQK; ++b) {
      unpack_k(type, row + b * bytes, k);
      float* y = out + b * kQK;
      for (std::size_t s = 0; s < kQK / kSumGroup; ++s) {
        // Scale and minimum are fixed within a group of kSumGroup values, so both are worked out
        // once per group. The minimum is subtracted here, while the small blocks below add theirs.
        // With d = 0.5, sc = 4, dmin = 0.25, m = 2 and off = 0, code 3 reads as 2 * 3 - 0.5 = 5.5.
        const float dl = k.d * static_cast<float>(k.sc[s]);
        const float ml = k.dmin * static_cast<float>(k.m[s]);
        for (std::size_t i = s * kSumGroup; i < (s + 1) * kSumGroup; ++i) {
          const float v = static_cast<float>(static_cast<int>(k.u[i]) - k.off);
          y[i] = k.has_min ? dl * v - ml : dl * v;
        }
      }
    }
    return;
  }
  SBlock sb;
  for (std::size_t b = 0; b < n / kSmallBlock; ++b) {
    unpack_small(type, row + b * bytes, sb);
    float* y = out + b * kSmallBlock;
    for (std::size_t i = 0; i < kSmallBlock; ++i) {
      const float v = static_cast<float>(static_cast<int>(sb.u[i]) - sb.off);
      y[i] = sb.has_min ? v * sb.d + sb.m : v * sb.d;
    }
  }
}

// Builds the activation side that the products read: signed codes, one scale per block and the
// sums of the codes. The type given here must belong to the same family as the row's type, since
// block size and sum grouping differ between the two.
void prepare(PreparedInput& in, TensorType type, std::span<const float> x) {
  const std::size_t n = x.size();
  if (!is_k_type(type)) {
    // Q8_0's own form, so these types multiply the same bytes Q8_0 does.
    in.prepare(TensorType::Q8_0, x);
    // Set after the call above, which was given Q8_0 as its type.
    in.type = type;
    in.sums.resize(n / kSmallBlock);
    for (std::size_t b = 0; b < n / kSmallBlock; ++b) {
      // A sum of 32 int8 codes stays within -4096 to 4064, so the narrowing to 16 bits loses
      // nothing. The products use it for the minimum's share: the sum of m * a[i] is m times this.
      int s = 0;
      for (std::size_t i = 0; i < kSmallBlock; ++i) s += in.q[b * kSmallBlock + i];
      in.sums[b] = static_cast<std::int16_t>(s);
    }
    // Cleared first so that a reused input does not keep the sums of an earlier type; Q4_1 and
    // Q5_1 leave it empty.
    in.offset_sums.clear();
    if (type == TensorType::Q4_0 || type == TensorType::Q5_0) {
      // The sum of (u - off) * a equals the sum of u * a plus -off times the sum of a, so this
      // second term can be made once per input, for each four values. For Q4_0, codes 1, 2, 3, 4
      // give -8 * 10 = -80.
      const int off = type == TensorType::Q5_0 ? 16 : 8;
      in.offset_sums.resize(n / 4);
      for (std::size_t g = 0; g < n / 4; ++g)
        in.offset_sums[g] = -off * (in.q[4 * g] + in.q[4 * g + 1] + in.q[4 * g + 2] + in.q[4 * g + 3]);
    }
    return;
  }
  in.type = type;
  in.n = n;
  const std::size_t nb = n / kQK;
  in.q.resize(n);
  in.scales.resize(nb);
  in.sums.resize(n / kSumGroup);
  for (std::size_t b = 0; b < nb; ++b) {
    const float* v = x.data() + b * kQK;
    float amax = 0.0f, extreme = 0.0f;
    for (std::size_t i = 0; i < kQK; ++i) {
      const float a = std::fabs(v[i]);
      // The strict comparison keeps the first of two values of equal size, which settles the sign
      // of the scale.
      if (a > amax) {
        amax = a;
        extreme = v[i];
      }
    }
    // 255 levels about 0, the value of largest size at -127 (its sign taken
    // out of the scale); the scale stays a float: 256 values share it.
    std::int8_t* q = in.q.data() + b * kQK;
    // A block of zeros has no extreme to divide by, so it gets zero codes and a zero scale.
    if (amax == 0.0f) {
      in.scales[b] = 0.0f;
      std::fill(q, q + kQK, std::int8_t{0});
    } else {
      // With an extreme of 2.54, iscale is -50 and the stored scale -0.02: 2.54 becomes code -127,
      // -1.0 becomes 50, and 50 * -0.02 gives -1.0 back.
      const float iscale = -127.0f / extreme;
      in.scales[b] = 1.0f / iscale;
      for (std::size_t i = 0; i < kQK; ++i) q[i] = static_cast<std::int8_t>(round_code(code_range(v[i] * iscale)));
    }
    for (std::size_t g = 0; g < kQK / kSumGroup; ++g) {
      int s = 0;
      for (std::size_t i = 0; i < kSumGroup; ++i) s += in.q[b * kQK + g * kSumGroup + i];
      in.sums[b * (kQK / kSumGroup) + g] = static_cast<std::int16_t>(s);
    }
  }
}

namespace {

// Per type, so each layout's unpacking is compiled for it alone.
template <TensorType T>
float dot_k_scalar(const std::uint8_t* row, const PreparedInput& in) noexcept {
  const std::size_t bytes = block_shape(T)->bytes;
  KBlock k;
  float acc = 0.0f;
  for (std::size_t b = 0; b < in.n / kQK; ++b) {
    unpack_k(T, row + b * bytes, k);
    const std::int8_t* a = in.q.data() + b * kQK;
    const std::int16_t* bs = in.sums.data() + b * (kQK / kSumGroup);
    std::int32_t isum = 0, msum = 0;
    for (std::size_t s = 0; s < kQK / kSumGroup; ++s) {
      std::int32_t p = 0;
      for (std::size_t i = s * kSumGroup; i < (s + 1) * kSumGroup; ++i) p += static_cast<std::int32_t>(k.u[i]) * a[i];
      // The offset is taken out through the group's stored sum instead of value by value: sum of
      // (u - off) * a = p - off * bs. The scale sc is shared by the group, so it multiplies the
      // finished difference.
      isum += k.sc[s] * (p - k.off * bs[s]);
      msum += k.m[s] * bs[s];
    }
    acc = k_block_sum(acc, k.d, k.dmin, k.has_min, in.scales[b], isum, msum);
  }
  return acc;
}

// The vector paths' order: a block's products summed exactly in eight
// lanes of four values (as maddubs and madd pair them), each lane's term
// added to one of 16 running sums (an even block's lanes to 0-7, an odd
// block's to 8-15), folded as hsum_ps folds the two registers' sum; the
// minimums' terms in block order beside them.
template <TensorType T>
float dot_small_scalar(const std::uint8_t* row, const PreparedInput& in) noexcept {
  const std::size_t bytes = block_shape(T)->bytes;
  SBlock sb;
  float lanes[16] = {};
  float macc = 0.0f;
  for (std::size_t b = 0; b < in.n / kSmallBlock; ++b) {
    unpack_small(T, row + b * bytes, sb);
    const std::int8_t* a = in.q.data() + b * kSmallBlock;
    const float s = in.scales[b];
    const float ds = sb.d * s;
    for (std::size_t k = 0; k < 8; ++k) {
      std::int32_t lane = 0;
      for (std::size_t i = 4 * k; i < 4 * k + 4; ++i) lane += (static_cast<std::int32_t>(sb.u[i]) - sb.off) * a[i];
      // Block 3, lane 2 lands in running sum 8 * 1 + 2 = 10. Float addition depends on order, so
      // regrouping these sums can change the last bits of the result.
      lanes[8 * (b % 2) + k] += ds * static_cast<float>(lane);
    }
    if (sb.has_min) macc += sb.m * s * static_cast<float>(in.sums[b]);
  }
  // Folds 16 sums to 8, 4, 2 and 1, adding the upper half onto the lower each time; half then
  // becomes 0 and the loop ends.
  for (std::size_t half = 8; half >= 1; half /= 2)
    for (std::size_t j = 0; j < half; ++j) lanes[j] += lanes[j + half];
  return lanes[0] + macc;
}

// Turns the runtime type into the template argument once per row, outside the block loops.
float dot_scalar(TensorType type, const std::uint8_t* row, const PreparedInput& in) noexcept {
  switch (type) {
    case TensorType::Q4_0: return dot_small_scalar<TensorType::Q4_0>(row, in);
    case TensorType::Q4_1: return dot_small_scalar<TensorType::Q4_1>(row, in);
    case TensorType::Q5_0: return dot_small_scalar<TensorType::Q5_0>(row, in);
    case TensorType::Q5_1: return dot_small_scalar<TensorType::Q5_1>(row, in);
    case TensorType::Q2_K: return dot_k_scalar<TensorType::Q2_K>(row, in);
    case TensorType::Q3_K: return dot_k_scalar<TensorType::Q3_K>(row, in);
    case TensorType::Q4_K: return dot_k_scalar<TensorType::Q4_K>(row, in);
    case TensorType::Q5_K: return dot_k_scalar<TensorType::Q5_K>(row, in);
    case TensorType::Q6_K: return dot_k_scalar<TensorType::Q6_K>(row, in);
    default: return 0.0f;
  }
}

}  // namespace

float dot(TensorType type, Simd simd, const std::uint8_t* row, const PreparedInput& in) noexcept {
  if (!handles(type)) return 0.0f;
#if defined(KELO_QUANTS_X86)
  if (simd == Simd::Avx512) return dot_avx512(type, row, in);
  if (simd == Simd::Avx2) return dot_avx2(type, row, in);
#else
  (void)simd;
#endif
  return dot_scalar(type, row, in);
}

// Rows r0 up to but not including r1. Both base and y are indexed by the absolute row number, so a
// caller splitting the rows passes the same pointers for each part. An unhandled type still fills
// its range of y with zeros.
void dot_rows(TensorType type, Simd simd, bool vnni, const std::uint8_t* base, std::size_t stride, std::size_t r0,
              std::size_t r1, const PreparedInput& in, float* y) noexcept {
  if (!handles(type)) {
    for (std::size_t r = r0; r < r1; ++r) y[r] = 0.0f;
    return;
  }
#if defined(KELO_QUANTS_X86)
  if (simd == Simd::Avx512) return rows_avx512(type, vnni, base, stride, r0, r1, in, y);
  if (simd == Simd::Avx2) return rows_avx2(type, base, stride, r0, r1, in, y);
#else
  (void)simd;
  (void)vnni;
#endif
  for (std::size_t r = r0; r < r1; ++r) y[r] = dot_scalar(type, base + r * stride, in);
}

// One row against four inputs. Without a vector path it makes four separate products through dot,
// which also gives the zeros for an unhandled type.
void dot4(TensorType type, Simd simd, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept {
#if defined(KELO_QUANTS_X86)
  if (simd == Simd::Avx512 && handles(type)) {
    dot4_avx512(type, row, in, out);
    return;
  }
  if (simd == Simd::Avx2 && handles(type)) {
    dot4_avx2(type, row, in, out);
    return;
  }
#endif
  for (int j = 0; j < 4; ++j) out[j] = dot(type, simd, row, *in[j]);
}

void dot8(TensorType type, Simd simd, const std::uint8_t* row, const PreparedInput* const* in, float* out) noexcept {
#if defined(KELO_QUANTS_X86)
  if (simd == Simd::Avx512 && handles(type)) {
    dot8_avx512(type, row, in, out);
    return;
  }
#endif
  // Without the eight-input path, the inputs are taken as two groups of four, and dot4 chooses the
  // path again for each.
  dot4(type, simd, row, in, out);
  dot4(type, simd, row, in + 4, out + 4);
}

// An empty result means there are no tiles for this combination: a K type, an unhandled type other
// than Q8_0, or no vector path.
PackedTiles packed_tiles(TensorType type, Simd simd, bool vnni) noexcept {
  // Q8_0 shares the 32-value types' tiles: its codes are a signed type's, its inputs theirs.
  if (type != TensorType::Q8_0 && (!handles(type) || is_k_type(type))) return {};
#if defined(KELO_QUANTS_X86)
  if (simd == Simd::Avx512) return packed_tiles_avx512(type, vnni);
  if (simd == Simd::Avx2) return packed_tiles_avx2(type);
#else
  (void)simd;
  (void)vnni;
#endif
  return {};
}

// Interleaves the inputs block by block: for each block come all inputs' codes, then their scales,
// then their sums. With 4 inputs, a block's codes take bytes 0-127, scales 128-143 and sums
// 144-159. There must be at least one input, all must be as long as in[0], and out must hold nb *
// inputs * kPackedBlockBytes bytes.
void pack_tile(const PreparedInput* const* in, std::size_t inputs, bool offset, std::uint8_t* out) noexcept {
  const std::size_t nb = in[0]->n / kSmallBlock;
  for (std::size_t b = 0; b < nb; ++b) {
    std::uint8_t* codes = out + b * inputs * kPackedBlockBytes;
    std::uint8_t* scales = codes + inputs * kSmallBlock;
    std::uint8_t* sums = scales + inputs * 4;
    for (std::size_t j = 0; j < inputs; ++j) {
      const std::int8_t* q = in[j]->q.data() + b * kSmallBlock;
      // Flipping the top bit adds 128 to a signed code and makes it unsigned: -127 becomes 1, 0
      // becomes 128, 127 becomes 255. The sums stored below remain those of the signed codes.
      for (std::size_t i = 0; i < kSmallBlock; ++i)
        codes[j * kSmallBlock + i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(q[i]) ^ (offset ? 0x80u : 0u));
      const float s = in[j]->scales[b];
      const std::int32_t sum = in[j]->sums.empty() ? 0 : in[j]->sums[b];  // Q8_0 keeps none
      // Copied as bytes because out is a plain byte buffer with no promised alignment for float or
      // int32; the 16-bit sum is widened to fill its four-byte slot.
      std::memcpy(scales + 4 * j, &s, 4);
      std::memcpy(sums + 4 * j, &sum, 4);
    }
  }
}

}  // namespace kelo::infer::quants
