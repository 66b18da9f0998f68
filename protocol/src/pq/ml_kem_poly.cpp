#include "pq/ml_kem_poly.hpp"

#include "kelo/cpu_path.hpp"

#include <cstring>
#include <utility>

#include "kelo/zeroizing.hpp"
#include "pq/bitpack.hpp"
#include "pq/vector_dispatch.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KELO_PQ_PORTABLE)
#include <immintrin.h>
#define KELO_PQ_AVX2 1
#endif

namespace protocol::pq::ml_kem_poly {
namespace {

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t mont(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::uint32_t>(a) *
                                           static_cast<std::uint32_t>(static_cast<std::int32_t>(kQinv)));
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

constexpr std::int16_t kBarrettV = ((1 << 26) + kQ / 2) / kQ;

// Centred representative in [-(q-1)/2, (q-1)/2] of an int16.
constexpr std::int16_t barrett(std::int16_t a) {
  const std::int32_t t = ((kBarrettV * a >> 16) + (1 << 9)) >> 10;
  return static_cast<std::int16_t>(a - t * kQ);
}

constexpr std::int32_t pow_mod(std::int32_t b, std::int32_t e) {
  std::int64_t r = 1, x = b;
  while (e > 0) {
    if (e & 1) r = r * x % kQ;
    x = x * x % kQ;
    e >>= 1;
  }
  return static_cast<std::int32_t>(r);
}

constexpr std::int32_t bitrev7(std::int32_t i) {
  std::int32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::int32_t kR = (1 << 16) % kQ;
constexpr std::int32_t kInvScale = kR * kR % kQ * 3303 % kQ;  // R^2 / 128: 3303 = 128^-1

constexpr std::int16_t centred(std::int32_t a) {
  a %= kQ;
  if (a > kQ / 2) a -= kQ;
  if (a < -kQ / 2) a += kQ;
  return static_cast<std::int16_t>(a);
}

constexpr std::int16_t times_qinv(std::int16_t z) {
  return static_cast<std::int16_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(z)) * static_cast<std::uint16_t>(kQinv));
}

// Twiddles of the three in-vector layers in the transposed layout (lane r
// of vector c holds standard coefficient 16r + c), forward and inverse,
// and the base-case gammas; each with its q^-1 product.
struct Tables {
  std::int16_t zetas[128];   // 17^BitRev7(i) * R
  std::int16_t gammas[128];  // 17^(2 BitRev7(i) + 1) * R
  std::int16_t f8[16], f4[2][16], f2[4][16], i8[16], i4[2][16], i2[4][16], g[8][16];
  std::int16_t f8q[16], f4q[2][16], f2q[4][16], i8q[16], i4q[2][16], i2q[4][16], gq[8][16];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int i = 0; i < 128; ++i) {
    t.zetas[i] = centred(pow_mod(17, bitrev7(i)) * kR);
    t.gammas[i] = centred(pow_mod(17, 2 * bitrev7(i) + 1) * kR);
  }
  // Half-length len has nb = 128 / len blocks: z[nb + b] forward,
  // z[2 nb - 1 - b] inverse.
  auto fz = [&](int len, int b) { return t.zetas[128 / len + b]; };
  auto iz = [&](int len, int b) { return t.zetas[2 * (128 / len) - 1 - b]; };
  for (int r = 0; r < 16; ++r) {
    t.f8[r] = fz(8, r);
    t.i8[r] = iz(8, r);
    for (int h = 0; h < 2; ++h) {
      t.f4[h][r] = fz(4, 2 * r + h);
      t.i4[h][r] = iz(4, 2 * r + h);
    }
    for (int h = 0; h < 4; ++h) {
      t.f2[h][r] = fz(2, 4 * r + h);
      t.i2[h][r] = iz(2, 4 * r + h);
    }
    for (int h = 0; h < 8; ++h) t.g[h][r] = t.gammas[8 * r + h];
  }
  for (int r = 0; r < 16; ++r) {
    t.f8q[r] = times_qinv(t.f8[r]);
    t.i8q[r] = times_qinv(t.i8[r]);
    for (int h = 0; h < 2; ++h) {
      t.f4q[h][r] = times_qinv(t.f4[h][r]);
      t.i4q[h][r] = times_qinv(t.i4[h][r]);
    }
    for (int h = 0; h < 4; ++h) {
      t.f2q[h][r] = times_qinv(t.f2[h][r]);
      t.i2q[h][r] = times_qinv(t.i2[h][r]);
    }
    for (int h = 0; h < 8; ++h) t.gq[h][r] = times_qinv(t.g[h][r]);
  }
  return t;
}
alignas(32) constexpr Tables kT = make_tables();

void transpose_scalar(Poly& p) {
  for (int r = 0; r < 16; ++r)
    for (int c = r + 1; c < 16; ++c) std::swap(p.c[16 * r + c], p.c[16 * c + r]);
}

void transposed_copy(Poly& out, const std::int16_t* in) {
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) out.c[16 * c + r] = in[16 * r + c];
}

void ntt_scalar(Poly& p) {
  std::int16_t* f = p.c;
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t zeta = kT.zetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = mont(zeta * f[j + len]);
        f[j + len] = static_cast<std::int16_t>(f[j] - t);
        f[j] = static_cast<std::int16_t>(f[j] + t);
      }
    }
  }
  for (auto& c : p.c) c = barrett(c);
  transpose_scalar(p);
}

void inv_ntt_scalar(Poly& p) {
  transpose_scalar(p);
  std::int16_t* f = p.c;
  for (auto& c : p.c) c = barrett(c);
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t zeta = kT.zetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        f[j] = barrett(static_cast<std::int16_t>(t + f[j + len]));
        f[j + len] = mont(zeta * (f[j + len] - t));
      }
    }
  }
  for (auto& c : p.c) c = mont(kInvScale * c);
}

// In our order the pair (2i, 2i+1) of standard slots 16r + c, 16r + c + 1
// (c even) sits at 16c + r and 16(c + 1) + r, with gamma number 8r + c/2.
void basemul_scalar(Poly& out, const Poly* a, const Poly* b, int n) {
  std::memset(out.c, 0, sizeof out.c);
  for (int j = 0; j < n; ++j) {
    for (int c = 0; c < 16; c += 2) {
      for (int r = 0; r < 16; ++r) {
        const int i0 = 16 * c + r, i1 = i0 + 16;
        const std::int32_t a0 = a[j].c[i0], a1 = a[j].c[i1], b0 = b[j].c[i0], b1 = b[j].c[i1];
        const std::int32_t gamma = kT.gammas[8 * r + c / 2];
        out.c[i0] = static_cast<std::int16_t>(out.c[i0] + mont(mont(a1 * b1) * gamma) + mont(a0 * b0));
        out.c[i1] = static_cast<std::int16_t>(out.c[i1] + mont(a0 * b1) + mont(a1 * b0));
      }
    }
  }
}

void encode12_scalar(const Poly& p, std::uint8_t* out) {
  Poly standard;
  transposed_copy(standard, p.c);
  bitpack::pack<12>(standard.c, kN, out);
  kelo::secure_wipe(&standard, sizeof standard);
}

// Branch-free: the decoded values may be secret.
bool decode12_scalar(Poly& p, const std::uint8_t* in) {
  std::int16_t v[kN];
  std::uint32_t out_of_range = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint8_t* b = in + 3 * i;
    const std::uint32_t d1 = b[0] | ((b[1] & 0x0Fu) << 8);
    const std::uint32_t d2 = (b[1] >> 4) | (static_cast<std::uint32_t>(b[2]) << 4);
    out_of_range |= (kQ - 1 - d1) | (kQ - 1 - d2);  // top bit set when >= q
    v[2 * i] = static_cast<std::int16_t>(d1);
    v[2 * i + 1] = static_cast<std::int16_t>(d2);
  }
  for (auto& c : v) {
    const std::int16_t t = static_cast<std::int16_t>(c - kQ);
    c = static_cast<std::int16_t>(t + ((t >> 15) & kQ));
  }
  transposed_copy(p, v);
  kelo::secure_wipe(v, sizeof v);
  return (out_of_range >> 31) == 0;
}

#ifdef KELO_PQ_AVX2
#define AVX2 __attribute__((target("avx2"), always_inline)) inline

AVX2 __m256i load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2 void store(std::int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// a * b * 2^-16 mod q per lane, given bq = b * q^-1 mod 2^16.
AVX2 __m256i montmul(__m256i a, __m256i b, __m256i bq) {
  const __m256i t = _mm256_mullo_epi16(a, bq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

AVX2 __m256i montmul_vv(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQinv));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

AVX2 __m256i barrett_v(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(kBarrettV));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// 16x16 transpose of 16-bit lanes.
AVX2 void transpose16(__m256i* r) {
  __m256i a[16], b[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm256_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm256_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  // a[2i] = rows 2i,2i+1 cols {0-3 | 8-11}; a[2i+1] = cols {4-7 | 12-15}
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      b[4 * i + 2 * h] = _mm256_unpacklo_epi32(a[4 * i + h], a[4 * i + 2 + h]);
      b[4 * i + 2 * h + 1] = _mm256_unpackhi_epi32(a[4 * i + h], a[4 * i + 2 + h]);
    }
  }
  // b[4i + m], rows 4i..4i+3: m = 0 cols {0,1 | 8,9}, 1 {2,3 | 10,11}, 2 {4,5 | 12,13}, 3 {6,7 | 14,15}
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      a[8 * i + 2 * m] = _mm256_unpacklo_epi64(b[8 * i + m], b[8 * i + 4 + m]);
      a[8 * i + 2 * m + 1] = _mm256_unpackhi_epi64(b[8 * i + m], b[8 * i + 4 + m]);
    }
  }
  // a[8i + n], rows 8i..8i+7: column n in the low half, column n + 8 in the high half
#pragma GCC unroll 8
  for (int n = 0; n < 8; ++n) {
    r[n] = _mm256_permute2x128_si256(a[n], a[8 + n], 0x20);
    r[n + 8] = _mm256_permute2x128_si256(a[n], a[8 + n], 0x31);
  }
}

AVX2 void fwd_bfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = montmul(b, z, zq);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

AVX2 void inv_bfly(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
  const __m256i t = a;
  a = barrett_v(_mm256_add_epi16(t, b));
  b = montmul(_mm256_sub_epi16(b, t), z, zq);
}

__attribute__((target("avx2"))) void ntt_avx2(Poly& p) {
  __m256i v[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v[i] = load(p.c + 16 * i);
  // As in the inverse below: block j / (2 len) of the layer takes
  // zetas[16 / (2 len) + j / (2 len)].
#pragma GCC unroll 4
  for (int len = 8; len >= 1; len >>= 1) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j & len) continue;
      const std::int16_t z = kT.zetas[8 / len + j / (2 * len)];
      fwd_bfly(v[j], v[j | len], _mm256_set1_epi16(z), _mm256_set1_epi16(times_qinv(z)));
    }
  }
  transpose16(v);
  {
    const __m256i z = load(kT.f8), zq = load(kT.f8q);
#pragma GCC unroll 16
    for (int c = 0; c < 8; ++c) fwd_bfly(v[c], v[c + 8], z, zq);
  }
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    const __m256i z = load(kT.f4[h]), zq = load(kT.f4q[h]);
#pragma GCC unroll 16
    for (int c = 8 * h; c < 8 * h + 4; ++c) fwd_bfly(v[c], v[c + 4], z, zq);
  }
#pragma GCC unroll 16
  for (int h = 0; h < 4; ++h) {
    const __m256i z = load(kT.f2[h]), zq = load(kT.f2q[h]);
    fwd_bfly(v[4 * h], v[4 * h + 2], z, zq);
    fwd_bfly(v[4 * h + 1], v[4 * h + 3], z, zq);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) store(p.c + 16 * i, barrett_v(v[i]));
}

__attribute__((target("avx2"))) void inv_ntt_avx2(Poly& p) {
  __m256i v[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v[i] = barrett_v(load(p.c + 16 * i));
#pragma GCC unroll 16
  for (int h = 0; h < 4; ++h) {
    const __m256i z = load(kT.i2[h]), zq = load(kT.i2q[h]);
    inv_bfly(v[4 * h], v[4 * h + 2], z, zq);
    inv_bfly(v[4 * h + 1], v[4 * h + 3], z, zq);
  }
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    const __m256i z = load(kT.i4[h]), zq = load(kT.i4q[h]);
#pragma GCC unroll 16
    for (int c = 8 * h; c < 8 * h + 4; ++c) inv_bfly(v[c], v[c + 4], z, zq);
  }
  {
    const __m256i z = load(kT.i8), zq = load(kT.i8q);
#pragma GCC unroll 16
    for (int c = 0; c < 8; ++c) inv_bfly(v[c], v[c + 8], z, zq);
  }
  transpose16(v);
  // Unrolled whole, so that the twiddles are constants and v stays in
  // registers: vector j pairs with j + len in block j / (2 len).
#pragma GCC unroll 4
  for (int len = 1; len <= 8; len <<= 1) {  // in vectors of 16 coefficients
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j & len) continue;
      const std::int16_t z = kT.zetas[2 * (8 / len) - 1 - j / (2 * len)];
      inv_bfly(v[j], v[j | len], _mm256_set1_epi16(z), _mm256_set1_epi16(times_qinv(z)));
    }
  }
  const __m256i f = _mm256_set1_epi16(static_cast<std::int16_t>(kInvScale));
  const __m256i fq = _mm256_set1_epi16(times_qinv(static_cast<std::int16_t>(kInvScale)));
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) store(p.c + 16 * i, montmul(v[i], f, fq));
}

__attribute__((target("avx2"))) void basemul_avx2(Poly& out, const Poly* a, const Poly* b, int n) {
  for (int c = 0; c < 16; c += 2) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    const __m256i g = load(kT.g[c / 2]), gq = load(kT.gq[c / 2]);
    for (int j = 0; j < n; ++j) {
      const __m256i a0 = load(a[j].c + 16 * c), a1 = load(a[j].c + 16 * c + 16);
      const __m256i b0 = load(b[j].c + 16 * c), b1 = load(b[j].c + 16 * c + 16);
      acc0 = _mm256_add_epi16(acc0, montmul(montmul_vv(a1, b1), g, gq));
      acc0 = _mm256_add_epi16(acc0, montmul_vv(a0, b0));
      acc1 = _mm256_add_epi16(acc1, montmul_vv(a0, b1));
      acc1 = _mm256_add_epi16(acc1, montmul_vv(a1, b0));
    }
    store(out.c + 16 * c, acc0);
    store(out.c + 16 * c + 16, acc1);
  }
}

// The loops of this file that move whole polynomials between memory and
// registers are unrolled: rolled, GCC turns them into string moves through
// the stack, which cost more than the transpose itself.
__attribute__((target("avx2"))) void transposed_copy_avx2(Poly& out, const std::int16_t* in) {
  __m256i v[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * i));
  transpose16(v);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) store(out.c + 16 * i, v[i]);
}

// Sixteen values into 20 bytes at a time: pairs a + 1024 b as 20-bit words,
// pairs of those as 40-bit ones, five bytes kept of each.
__attribute__((target("avx2"))) void pack10_avx2(const std::uint16_t* v, std::uint8_t* out) {
  const __m256i pair = _mm256_set1_epi32((1024 << 16) | 1);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i bytes5 = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                          0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  for (int r = 0; r < 16; ++r) {
    const __m256i w = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16 * r)), pair);
    const __m256i w40 = _mm256_or_si256(_mm256_and_si256(w, low32), _mm256_srli_epi64(_mm256_andnot_si256(low32, w), 12));
    const __m256i b = _mm256_shuffle_epi8(w40, bytes5);
    const __m128i lo = _mm256_castsi256_si128(b), hi = _mm256_extracti128_si256(b, 1);
    std::uint8_t* o = out + 20 * r;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);  // its last six bytes rewritten below
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 10), hi);
    const std::uint16_t tail = static_cast<std::uint16_t>(_mm_extract_epi16(hi, 4));
    std::memcpy(o + 18, &tail, 2);
  }
}

// Sixteen values from 20 bytes at a time: each 16-bit lane takes the byte
// pair its value starts in, shifted left until the value's top bit is the
// lane's, then right by six.
__attribute__((target("avx2"))) void unpack10_avx2(const std::uint8_t* in, std::uint16_t* v) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                         0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
  const __m256i align = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  for (int r = 0; r < 16; ++r) {
    const std::uint8_t* b = in + 20 * r;
    __m128i lo, hi;
    if (r < 15) {
      lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 10));
    } else {  // nothing may be read past the 320 bytes
      std::uint8_t last[26] = {};
      std::memcpy(last, b, 20);
      lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
      hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + 10));
    }
    __m256i t = _mm256_shuffle_epi8(_mm256_setr_m128i(lo, hi), pairs);
    t = _mm256_srli_epi16(_mm256_mullo_epi16(t, align), 6);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 16 * r), t);
  }
}

// Back to the standard order, then each row of sixteen into 24 bytes: value
// pairs a + 4096 b as 24-bit words, three bytes kept of each.
__attribute__((target("avx2"))) void encode12_avx2(const Poly& p, std::uint8_t* out) {
  const __m256i pair = _mm256_set1_epi32((4096 << 16) | 1);
  const __m256i bytes3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m256i v[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v[i] = load(p.c + 16 * i);
  transpose16(v);
  for (int r = 0; r < 16; ++r) {
    const __m256i w = _mm256_shuffle_epi8(_mm256_madd_epi16(v[r], pair), bytes3);
    const __m128i lo = _mm256_castsi256_si128(w), hi = _mm256_extracti128_si256(w, 1);
    std::uint8_t* o = out + 24 * r;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);  // its last four bytes rewritten below
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 12), hi);
    const std::uint32_t tail = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 2));
    std::memcpy(o + 20, &tail, 4);
  }
}

// Sixteen 12-bit values from 24 bytes at a time: the two 128-bit halves
// get bytes 0..15 and 8..23, then each 16-bit lane takes its byte pair; even
// lanes keep the low 12 bits, odd lanes drop the low 4. Each sixteen is a
// row of the standard order, so the transpose to ours is the 16x16 one.
__attribute__((target("avx2"))) bool decode12_avx2(Poly& p, const std::uint8_t* in) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                         4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low12 = _mm256_set1_epi16(0x0FFF), q = _mm256_set1_epi16(kQ);
  __m256i v[16], over = _mm256_setzero_si256();
  for (int r = 0; r < 16; ++r) {
    const std::uint8_t* b = in + 24 * r;
    __m256i t = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8), reinterpret_cast<const __m128i*>(b));
    t = _mm256_shuffle_epi8(t, pairs);
    t = _mm256_blend_epi16(_mm256_and_si256(t, low12), _mm256_srli_epi16(t, 4), 0xAA);
    over = _mm256_or_si256(over, _mm256_cmpgt_epi16(t, _mm256_sub_epi16(q, _mm256_set1_epi16(1))));
    v[r] = _mm256_min_epu16(t, _mm256_sub_epi16(t, q));  // t - q wraps high when t < q
  }
  transpose16(v);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) store(p.c + 16 * i, v[i]);
  return _mm256_testz_si256(over, over) != 0;
}

// Thirty-two coefficients from 16 bytes at a time: the bit pairs summed
// in place, each byte's two nibbles x + 4y spread to a byte of their own in
// coefficient order, then x - y, widened.
__attribute__((target("avx2"))) void cbd2_avx2(Poly& p, const std::uint8_t* in) {
  const __m128i m55 = _mm_set1_epi8(0x55), m0f = _mm_set1_epi8(0x0F), m03 = _mm_set1_epi8(0x03);
  for (int i = 0; i < kN / 32; ++i) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    const __m128i s = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    const __m128i lo = _mm_and_si128(s, m0f), hi = _mm_and_si128(_mm_srli_epi16(s, 4), m0f);
    const __m128i n[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
    for (int h = 0; h < 2; ++h) {
      const __m128i d = _mm_sub_epi8(_mm_and_si128(n[h], m03), _mm_and_si128(_mm_srli_epi16(n[h], 2), m03));
      store(p.c + 32 * i + 16 * h, _mm256_cvtepi8_epi16(d));
    }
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

void basemul_sum(Poly& out, const Poly* a, const Poly* b, int n) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return basemul_avx2(out, a, b, n);
#endif
  basemul_scalar(out, a, b, n);
}

void to_ntt_order(Poly& out, const std::int16_t* in) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return transposed_copy_avx2(out, in);
#endif
  transposed_copy(out, in);
}

KELO_PQ_VECTOR_BODY void reduce_unsigned_in_body(Poly& p) {
  for (auto& c : p.c) {
    const std::int16_t r = barrett(c);
    c = static_cast<std::int16_t>(r + ((r >> 15) & kQ));
  }
}
KELO_PQ_VECTOR_DISPATCH_AS(static, void, reduce_unsigned_in, (Poly & p), (p))

void reduce_unsigned(Poly& p) noexcept { reduce_unsigned_in(p); }

void pack10(const std::uint16_t* v, std::uint8_t* out) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return pack10_avx2(v, out);
#endif
  bitpack::pack<10>(v, kN, out);
}

void unpack10(const std::uint8_t* in, std::uint16_t* v) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return unpack10_avx2(in, v);
#endif
  bitpack::unpack<10>(in, kN, v);
}

void encode12(const Poly& p, std::uint8_t* out) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return encode12_avx2(p, out);
#endif
  encode12_scalar(p, out);
}

bool decode12(Poly& p, const std::uint8_t* in) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return decode12_avx2(p, in);
#endif
  return decode12_scalar(p, in);
}

void cbd2(Poly& p, const std::uint8_t* in) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return cbd2_avx2(p, in);
#endif
  detail::cbd2_portable(p, in);
}

namespace detail {
bool vector_path_available() noexcept { return kHaveAvx2; }
void cbd2_portable(Poly& p, const std::uint8_t* in) noexcept {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t w;
    std::memcpy(&w, in + 4 * i, 4);
    const std::uint32_t s = (w & 0x55555555u) + ((w >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const std::int16_t x = static_cast<std::int16_t>((s >> (4 * j)) & 3);
      const std::int16_t y = static_cast<std::int16_t>((s >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
}
bool decode12_portable(Poly& p, const std::uint8_t* in) noexcept { return decode12_scalar(p, in); }
void encode12_portable(const Poly& p, std::uint8_t* out) noexcept { encode12_scalar(p, out); }
void pack10_portable(const std::uint16_t* v, std::uint8_t* out) noexcept { bitpack::pack<10>(v, kN, out); }
void unpack10_portable(const std::uint8_t* in, std::uint16_t* v) noexcept { bitpack::unpack<10>(in, kN, v); }
void to_ntt_order_portable(Poly& out, const std::int16_t* in) noexcept { transposed_copy(out, in); }
void ntt_portable(Poly& p) noexcept { ntt_scalar(p); }
void inv_ntt_portable(Poly& p) noexcept { inv_ntt_scalar(p); }
void basemul_sum_portable(Poly& out, const Poly* a, const Poly* b, int n) noexcept {
  basemul_scalar(out, a, b, n);
}
}  // namespace detail

}  // namespace protocol::pq::ml_kem_poly

// A unity batch would carry the macro into the files after this one.
#undef AVX2
