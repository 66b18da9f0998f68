#include "pq/ml_dsa_poly.hpp"

#include "kelo/cpu_path.hpp"

#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KELO_PQ_PORTABLE)
#include <immintrin.h>
#define KELO_PQ_AVX2 1
#endif

namespace protocol::pq::ml_dsa_poly {
namespace {

constexpr std::int32_t kQinv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(kQ) * static_cast<std::uint32_t>(kQinv) == 1u);

// a * 2^-32 mod q, in (-q, q), for |a| < q * 2^31.
constexpr std::int32_t mont(std::int64_t a) {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(kQinv));
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr std::int32_t bitrev8(std::int32_t i) {
  std::int32_t r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;

constexpr std::int32_t centred(std::int64_t a) {
  a %= kQ;
  if (a > kQ / 2) a -= kQ;
  if (a < -kQ / 2) a += kQ;
  return static_cast<std::int32_t>(a);
}

constexpr std::int32_t times_qinv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * static_cast<std::uint32_t>(kQinv));
}

// The 8-coefficient groups of the last three layers are handled transposed:
// lane r of vector c holds coefficient 8r + c of a 64-coefficient block.
// Per-lane twiddles for them, forward (f) and inverse (i), with q^-1 products.
struct Tables {
  std::int32_t z[256];  // 1753^BitRev8(m) * 2^32 mod q
  std::int32_t f4[4][8], f2[4][2][8], f1[4][4][8];
  std::int32_t i4[4][8], i2[4][2][8], i1[4][4][8];
  std::int32_t f4q[4][8], f2q[4][2][8], f1q[4][4][8];
  std::int32_t i4q[4][8], i2q[4][2][8], i1q[4][4][8];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int m = 0; m < 256; ++m) t.z[m] = centred(pow_mod(1753, bitrev8(m)) * kR);
  // Layer with half-length len has nb = 128 / len blocks; block b uses
  // z[nb + b] forward and z[2 nb - 1 - b] inverse.
  auto fz = [&](int len, int b) { return t.z[128 / len + b]; };
  auto iz = [&](int len, int b) { return t.z[2 * (128 / len) - 1 - b]; };
  for (int g = 0; g < 4; ++g) {
    for (int r = 0; r < 8; ++r) {
      const int row = 8 * g + r;  // the block of len 4
      t.f4[g][r] = fz(4, row);
      t.i4[g][r] = iz(4, row);
      for (int h = 0; h < 2; ++h) {
        t.f2[g][h][r] = fz(2, 2 * row + h);
        t.i2[g][h][r] = iz(2, 2 * row + h);
      }
      for (int h = 0; h < 4; ++h) {
        t.f1[g][h][r] = fz(1, 4 * row + h);
        t.i1[g][h][r] = iz(1, 4 * row + h);
      }
    }
  }
  for (int g = 0; g < 4; ++g)
    for (int r = 0; r < 8; ++r) {
      t.f4q[g][r] = times_qinv(t.f4[g][r]);
      t.i4q[g][r] = times_qinv(t.i4[g][r]);
      for (int h = 0; h < 2; ++h) {
        t.f2q[g][h][r] = times_qinv(t.f2[g][h][r]);
        t.i2q[g][h][r] = times_qinv(t.i2[g][h][r]);
      }
      for (int h = 0; h < 4; ++h) {
        t.f1q[g][h][r] = times_qinv(t.f1[g][h][r]);
        t.i1q[g][h][r] = times_qinv(t.i1[g][h][r]);
      }
    }
  return t;
}
alignas(32) constexpr Tables kT = make_tables();

// 2^64 / 256 mod q: undoes the Montgomery factor of a product and scales.
constexpr std::int32_t kInvScale = centred(kR * kR % kQ * pow_mod(256, kQ - 2));
// The last inverse layer's twiddle with the scale folded in, so that the
// layer and the scaling take one product per coefficient; centred, so that
// its products with that layer's inputs (below 256 q) stay in range.
constexpr std::int32_t kLastScaled = centred(mont(static_cast<std::int64_t>(kT.z[1]) * kInvScale));

// Transposes each 8x8 block of 64 coefficients (an involution).
void transpose_blocks(Poly& p) {
  for (int g = 0; g < 4; ++g) {
    std::int32_t* b = p.c + 64 * g;
    for (int r = 0; r < 8; ++r)
      for (int c = r + 1; c < 8; ++c) std::swap(b[8 * r + c], b[8 * c + r]);
  }
}

void transposed_copy(Poly& out, const std::int32_t* in) {
  for (int g = 0; g < 4; ++g)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) out.c[64 * g + 8 * c + r] = in[64 * g + 8 * r + c];
}

void ntt_scalar(Poly& p) {
  std::int32_t* w = p.c;
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kT.z[++m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = mont(zeta * w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
  transpose_blocks(p);
}

// Inputs below q in magnitude grow to below 2^k q after k layers: 256 q,
// at the last one, still fits 32 bits.
void inv_ntt_scalar(Poly& p) {
  transpose_blocks(p);
  std::int32_t* w = p.c;
  int m = 256;
  for (int len = 1; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kT.z[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = t + w[j + len];
        w[j + len] = mont(zeta * (static_cast<std::int64_t>(w[j + len]) - t));
      }
    }
  }
  for (int j = 0; j < kN / 2; ++j) {
    const std::int32_t t = w[j];
    w[j] = mont(static_cast<std::int64_t>(kInvScale) * (t + w[j + kN / 2]));
    w[j + kN / 2] = mont(static_cast<std::int64_t>(kLastScaled) * (static_cast<std::int64_t>(w[j + kN / 2]) - t));
  }
}

#ifdef KELO_PQ_AVX2
#define AVX2 __attribute__((target("avx2"), always_inline)) inline

AVX2 __m256i load(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2 void store(std::int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product of a and b, given bq = b * q^-1 mod 2^32, per lane.
AVX2 __m256i montmul(__m256i a, __m256i b, __m256i bq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i b_odd = _mm256_srli_epi64(b, 32);
  const __m256i bq_odd = _mm256_srli_epi64(bq, 32);
  __m256i even = _mm256_mul_epi32(a, b);
  __m256i odd = _mm256_mul_epi32(a_odd, b_odd);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(a, bq), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(a_odd, bq_odd), q);
  even = _mm256_srli_epi64(_mm256_sub_epi64(even, te), 32);
  odd = _mm256_sub_epi64(odd, to);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// Montgomery reduction of 64-bit sums in the even and the odd lanes.
AVX2 __m256i mont_reduce(__m256i even, __m256i odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQinv);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(even, qinv), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(odd, qinv), q);
  even = _mm256_srli_epi64(_mm256_sub_epi64(even, te), 32);
  odd = _mm256_sub_epi64(odd, to);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

AVX2 void transpose8(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

AVX2 void fwd_bfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = montmul(b, z, zq);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

AVX2 void inv_bfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = montmul(_mm256_sub_epi32(b, t), z, zq);
}

// Vector j of the 32 holds coefficients 8j .. 8j + 7. The layer with
// half-length L vectors pairs j with j + L, block j / (2L) taking
// z[16 / L + j / (2L)] forward and z[2 (16 / L) - 1 - j / (2L)] inverse.
// Layers run on eight vectors at a time, so that those, the twiddles and the
// products' temporaries fit the sixteen registers: the first three layers on
// vectors i, i + 4, ..., i + 28 (0 <= i < 4), whose twiddles do not depend on
// i, the other five on each group of eight in a row.
template <int z_index>
AVX2 void fwd_bfly_z(__m256i& a, __m256i& b) {
  constexpr std::int32_t z = kT.z[z_index];
  fwd_bfly(a, b, _mm256_set1_epi32(z), _mm256_set1_epi32(times_qinv(z)));
}
template <int z_index>
AVX2 void inv_bfly_z(__m256i& a, __m256i& b) {
  constexpr std::int32_t z = kT.z[z_index];
  inv_bfly(a, b, _mm256_set1_epi32(z), _mm256_set1_epi32(times_qinv(z)));
}

// Layers 1-3 forward on v[k] = vector i + 4k.
AVX2 void fwd_strided(__m256i* v) {
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) fwd_bfly_z<1>(v[k], v[k + 4]);
  fwd_bfly_z<2>(v[0], v[2]);
  fwd_bfly_z<2>(v[1], v[3]);
  fwd_bfly_z<3>(v[4], v[6]);
  fwd_bfly_z<3>(v[5], v[7]);
  fwd_bfly_z<4>(v[0], v[1]);
  fwd_bfly_z<5>(v[2], v[3]);
  fwd_bfly_z<6>(v[4], v[5]);
  fwd_bfly_z<7>(v[6], v[7]);
}

// Layers 4 and 5 forward on the eight vectors of group g.
template <int g>
AVX2 void fwd_rows(__m256i* v) {
  fwd_bfly_z<8 + 2 * g>(v[0], v[2]);
  fwd_bfly_z<8 + 2 * g>(v[1], v[3]);
  fwd_bfly_z<9 + 2 * g>(v[4], v[6]);
  fwd_bfly_z<9 + 2 * g>(v[5], v[7]);
  fwd_bfly_z<16 + 4 * g>(v[0], v[1]);
  fwd_bfly_z<17 + 4 * g>(v[2], v[3]);
  fwd_bfly_z<18 + 4 * g>(v[4], v[5]);
  fwd_bfly_z<19 + 4 * g>(v[6], v[7]);
}

// Their inverses, in the opposite order.
template <int g>
AVX2 void inv_rows(__m256i* v) {
  inv_bfly_z<31 - 4 * g>(v[0], v[1]);
  inv_bfly_z<30 - 4 * g>(v[2], v[3]);
  inv_bfly_z<29 - 4 * g>(v[4], v[5]);
  inv_bfly_z<28 - 4 * g>(v[6], v[7]);
  inv_bfly_z<15 - 2 * g>(v[0], v[2]);
  inv_bfly_z<15 - 2 * g>(v[1], v[3]);
  inv_bfly_z<14 - 2 * g>(v[4], v[6]);
  inv_bfly_z<14 - 2 * g>(v[5], v[7]);
}

// Layers 3 and 2 inverse on v[k] = vector i + 4k, then layer 1 with the
// final scaling folded in.
AVX2 void inv_strided(__m256i* v) {
  inv_bfly_z<7>(v[0], v[1]);
  inv_bfly_z<6>(v[2], v[3]);
  inv_bfly_z<5>(v[4], v[5]);
  inv_bfly_z<4>(v[6], v[7]);
  inv_bfly_z<3>(v[0], v[2]);
  inv_bfly_z<3>(v[1], v[3]);
  inv_bfly_z<2>(v[4], v[6]);
  inv_bfly_z<2>(v[5], v[7]);
  const __m256i zf = _mm256_set1_epi32(kLastScaled), zfq = _mm256_set1_epi32(times_qinv(kLastScaled));
  const __m256i f = _mm256_set1_epi32(kInvScale), fq = _mm256_set1_epi32(times_qinv(kInvScale));
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m256i a = v[k], b = v[k + 4];
    v[k] = montmul(_mm256_add_epi32(a, b), f, fq);
    v[k + 4] = montmul(_mm256_sub_epi32(b, a), zf, zfq);
  }
}

// The three layers inside each group of eight vectors (64 coefficients),
// transposed so that they run between vectors.
AVX2 void fwd_group(__m256i* r, int g) {
  transpose8(r);
  {
    const __m256i z = load(kT.f4[g]), zq = load(kT.f4q[g]);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) fwd_bfly(r[c], r[c + 4], z, zq);
  }
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m256i z = load(kT.f2[g][h]), zq = load(kT.f2q[g][h]);
    fwd_bfly(r[4 * h], r[4 * h + 2], z, zq);
    fwd_bfly(r[4 * h + 1], r[4 * h + 3], z, zq);
  }
#pragma GCC unroll 4
  for (int h = 0; h < 4; ++h) fwd_bfly(r[2 * h], r[2 * h + 1], load(kT.f1[g][h]), load(kT.f1q[g][h]));
}

AVX2 void inv_group(__m256i* r, int g) {
#pragma GCC unroll 4
  for (int h = 0; h < 4; ++h) inv_bfly(r[2 * h], r[2 * h + 1], load(kT.i1[g][h]), load(kT.i1q[g][h]));
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m256i z = load(kT.i2[g][h]), zq = load(kT.i2q[g][h]);
    inv_bfly(r[4 * h], r[4 * h + 2], z, zq);
    inv_bfly(r[4 * h + 1], r[4 * h + 3], z, zq);
  }
  {
    const __m256i z = load(kT.i4[g]), zq = load(kT.i4q[g]);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) inv_bfly(r[c], r[c + 4], z, zq);
  }
  transpose8(r);
}

template <int g>
AVX2 void fwd_group_of(Poly& p) {
  __m256i v[8];
#pragma GCC unroll 8
  for (int m = 0; m < 8; ++m) v[m] = load(p.c + 64 * g + 8 * m);
  fwd_rows<g>(v);
  fwd_group(v, g);
#pragma GCC unroll 8
  for (int m = 0; m < 8; ++m) store(p.c + 64 * g + 8 * m, v[m]);
}

template <int g>
AVX2 void inv_group_of(Poly& p) {
  __m256i v[8];
#pragma GCC unroll 8
  for (int m = 0; m < 8; ++m) v[m] = load(p.c + 64 * g + 8 * m);
  inv_group(v, g);
  inv_rows<g>(v);
#pragma GCC unroll 8
  for (int m = 0; m < 8; ++m) store(p.c + 64 * g + 8 * m, v[m]);
}

__attribute__((target("avx2"))) void ntt_avx2(Poly& p) {
  for (int i = 0; i < 4; ++i) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) v[k] = load(p.c + 8 * (i + 4 * k));
    fwd_strided(v);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) store(p.c + 8 * (i + 4 * k), v[k]);
  }
  fwd_group_of<0>(p);
  fwd_group_of<1>(p);
  fwd_group_of<2>(p);
  fwd_group_of<3>(p);
}

__attribute__((target("avx2"))) void inv_ntt_avx2(Poly& p) {
  inv_group_of<0>(p);
  inv_group_of<1>(p);
  inv_group_of<2>(p);
  inv_group_of<3>(p);
  for (int i = 0; i < 4; ++i) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) v[k] = load(p.c + 8 * (i + 4 * k));
    inv_strided(v);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) store(p.c + 8 * (i + 4 * k), v[k]);
  }
}

// The products summed in 64 bits and reduced once: two multiplications a
// product instead of six. The count is a constant of each instance, so the
// sum over the pairs is unrolled.
template <int n>
AVX2 void pointwise_sum_n(Poly& out, const Poly* a, const Poly* b) {
  for (int i = 0; i < kN; i += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
#pragma GCC unroll 7
    for (int j = 0; j < n; ++j) {
      const __m256i x = load(a[j].c + i), y = load(b[j].c + i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    store(out.c + i, mont_reduce(even, odd));
  }
}

__attribute__((target("avx2"))) void pointwise_sum_avx2(Poly& out, const Poly* a, const Poly* b, int n) {
  switch (n) {
    case 1: return pointwise_sum_n<1>(out, a, b);
    case 2: return pointwise_sum_n<2>(out, a, b);
    case 3: return pointwise_sum_n<3>(out, a, b);
    case 4: return pointwise_sum_n<4>(out, a, b);
    case 5: return pointwise_sum_n<5>(out, a, b);
    case 6: return pointwise_sum_n<6>(out, a, b);
    default: return pointwise_sum_n<7>(out, a, b);
  }
}

// Eight values from 20 bytes at a time: the halves take bytes 0..15 and
// 4..19, each 32-bit lane the three bytes its value starts in, shifted down
// by 0 or 4; nothing is read past the 640 bytes.
__attribute__((target("avx2"))) void unpack_gamma1_avx2(Poly& out, const std::uint8_t* in) {
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                         6, 7, 8, -1, 8, 9, 10, -1, 11, 12, 13, -1, 13, 14, 15, -1);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i low20 = _mm256_set1_epi32((1 << 20) - 1), gamma1 = _mm256_set1_epi32(kGamma1);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint8_t* b = in + 20 * i;
    __m256i t = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 4), reinterpret_cast<const __m128i*>(b));
    t = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(t, bytes), shift), low20);
    store(out.c + 8 * i, _mm256_sub_epi32(gamma1, t));
  }
}

// Unrolled moves: rolled, GCC turns them into string moves through the stack.
__attribute__((target("avx2"))) void transposed_copy_avx2(Poly& out, const std::int32_t* in) {
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * g + 8 * i));
    transpose8(r);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) store(out.c + 64 * g + 8 * i, r[i]);
  }
}

const bool kHaveAvx2 = kelo::cpu::avx2();
#else
constexpr bool kHaveAvx2 = false;
#endif

}  // namespace

void ntt(Poly& p) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return ntt_avx2(p);
#endif
  ntt_scalar(p);
}

void inv_ntt(Poly& p) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return inv_ntt_avx2(p);
#endif
  inv_ntt_scalar(p);
}

void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept { pointwise_sum(out, &a, &b, 1); }

void pointwise_sum(Poly& out, const Poly* a, const Poly* b, int n) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return pointwise_sum_avx2(out, a, b, n);
#endif
  detail::pointwise_sum_portable(out, a, b, n);
}

void to_ntt_order(Poly& out, const std::int32_t* in) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return transposed_copy_avx2(out, in);
#endif
  transposed_copy(out, in);
}

void unpack_gamma1(Poly& out, const std::uint8_t* in) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return unpack_gamma1_avx2(out, in);
#endif
  detail::unpack_gamma1_portable(out, in);
}

namespace detail {
bool vector_path_available() noexcept { return kHaveAvx2; }
void unpack_gamma1_portable(Poly& out, const std::uint8_t* in) noexcept {
  for (int i = 0; i < kN / 2; ++i, in += 5) {
    const std::uint32_t v0 = in[0] | (in[1] << 8) | (static_cast<std::uint32_t>(in[2] & 0x0F) << 16);
    const std::uint32_t v1 = (in[2] >> 4) | (in[3] << 4) | (static_cast<std::uint32_t>(in[4]) << 12);
    out.c[2 * i] = kGamma1 - static_cast<std::int32_t>(v0);
    out.c[2 * i + 1] = kGamma1 - static_cast<std::int32_t>(v1);
  }
}
void to_ntt_order_portable(Poly& out, const std::int32_t* in) noexcept { transposed_copy(out, in); }
void ntt_portable(Poly& p) noexcept { ntt_scalar(p); }
void inv_ntt_portable(Poly& p) noexcept { inv_ntt_scalar(p); }
void pointwise_sum_portable(Poly& out, const Poly* a, const Poly* b, int n) noexcept {
  for (int i = 0; i < kN; ++i) {
    std::int64_t sum = 0;
    for (int j = 0; j < n; ++j) sum += static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i];
    out.c[i] = mont(sum);
  }
}
}  // namespace detail

}  // namespace protocol::pq::ml_dsa_poly

// A unity batch would carry the macro into the files after this one.
#undef AVX2
