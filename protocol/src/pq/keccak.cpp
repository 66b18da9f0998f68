#include "pq/keccak.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "kelo/cpu_path.hpp"
#include "kelo/zeroizing.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KELO_PQ_PORTABLE)
#include <immintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian words");

// The eight-way permutation uses GCC vector types; their ABI notes do not
// concern us as they never cross a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace protocol::pq::keccak {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation of lane x + 5y (rho).
constexpr unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                               25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Where lane x + 5y goes (pi): (x, y) -> (y, 2x + 3y).
constexpr unsigned pi_dest(unsigned i) { return (i / 5) + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5); }

template <class T>
[[gnu::always_inline]] inline T rol(const T& a, unsigned n) {
  return n == 0 ? a : ((a << n) | (a >> (64 - n)));
}

// Written once for plain lanes and for vectors of lanes.
template <class T>
[[gnu::always_inline]] inline void permute(T* A) {
  for (int round = 0; round < 24; ++round) {
    T C[5], D[5], B[25];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) C[x] = A[x] ^ A[x + 5] ^ A[x + 10] ^ A[x + 15] ^ A[x + 20];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) D[x] = C[(x + 4) % 5] ^ rol(C[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (unsigned i = 0; i < 25; ++i) B[pi_dest(i)] = rol(A[i] ^ D[i % 5], kRho[i]);
#pragma GCC unroll 5
    for (unsigned y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (unsigned x = 0; x < 5; ++x)
        A[y + x] = B[y + x] ^ (~B[y + (x + 1) % 5] & B[y + (x + 2) % 5]);
    }
    A[0] ^= kRoundConstants[round];
  }
}

// Lane x + 5y of the result of pi comes from lane kPiSource[x + 5y].
constexpr std::array<unsigned, 25> kPiSource = [] {
  std::array<unsigned, 25> src{};
  for (unsigned i = 0; i < 25; ++i) src[pi_dest(i)] = i;
  return src;
}();

// One state in general-purpose registers: each round from a into e, chi
// plane by plane as soon as the five lanes it reads are ready, so that few
// values are live at once and the sixteen registers spill less than with
// a whole B array between the steps.
template <unsigned n>
[[gnu::always_inline]] inline std::uint64_t rol_n(std::uint64_t a) {
  if constexpr (n == 0) return a;
  else return (a << n) | (a >> (64 - n));
}

template <unsigned y>
[[gnu::always_inline]] inline void plane_scalar(const std::uint64_t* a, const std::uint64_t* d, std::uint64_t* e) {
  std::uint64_t b[5];
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) {
    const unsigned i = kPiSource[5 * y + x];
    b[x] = a[i] ^ d[i % 5];
  }
  b[0] = rol_n<kRho[kPiSource[5 * y]]>(b[0]);
  b[1] = rol_n<kRho[kPiSource[5 * y + 1]]>(b[1]);
  b[2] = rol_n<kRho[kPiSource[5 * y + 2]]>(b[2]);
  b[3] = rol_n<kRho[kPiSource[5 * y + 3]]>(b[3]);
  b[4] = rol_n<kRho[kPiSource[5 * y + 4]]>(b[4]);
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
}

[[gnu::always_inline]] inline void round_scalar(const std::uint64_t* a, std::uint64_t* e, std::uint64_t rc) {
  std::uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol_n<1>(c[(x + 1) % 5]);
  plane_scalar<0>(a, d, e);
  plane_scalar<1>(a, d, e);
  plane_scalar<2>(a, d, e);
  plane_scalar<3>(a, d, e);
  plane_scalar<4>(a, d, e);
  e[0] ^= rc;
}

// Lane i of the state at state[stride * i]: one of the interleaved states
// is permuted where it lies. The copies are wiped: the state is derived
// from secrets often.
template <int stride>
[[gnu::always_inline]] inline void permute_scalar(std::uint64_t* state) {
  std::uint64_t a[25], e[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = state[stride * i];
  for (int r = 0; r < 24; r += 2) {
    round_scalar(a, e, kRoundConstants[r]);
    round_scalar(e, a, kRoundConstants[r + 1]);
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) state[stride * i] = a[i];
  kelo::secure_wipe(a, sizeof a);
  kelo::secure_wipe(e, sizeof e);
}

#if !(defined(__x86_64__) && defined(__GNUC__) && !defined(KELO_PQ_PORTABLE))
typedef std::uint64_t u64x8 __attribute__((vector_size(64), may_alias));

void permute_x8(std::uint64_t* s) {
  u64x8 A[25];
  std::memcpy(A, s, sizeof A);
  permute(A);
  std::memcpy(s, A, sizeof A);
}
#endif

// Lanes 0 .. words - 1 of each of L interleaved states to its own output.
template <int L>
void extract_scalar(const std::uint64_t* s, std::uint8_t* const out[L], std::size_t offset, std::size_t words) {
  for (int j = 0; j < L; ++j)
    for (std::size_t i = 0; i < words; ++i) std::memcpy(out[j] + offset + 8 * i, &s[L * i + j], 8);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KELO_PQ_PORTABLE)
#define KELO_PQ_AVX2 1
// Four lanes of four states at a time, by a 4x4 transpose of 64-bit words.
template <int L>
__attribute__((target("avx2"))) void extract_avx2(const std::uint64_t* s, std::uint8_t* const out[L],
                                                  std::size_t offset, std::size_t words) {
  for (int j = 0; j < L; j += 4) {
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + L * i + j));
      const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + L * (i + 1) + j));
      const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + L * (i + 2) + j));
      const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + L * (i + 3) + j));
      const __m256i a0 = _mm256_unpacklo_epi64(r0, r1), a1 = _mm256_unpackhi_epi64(r0, r1);
      const __m256i a2 = _mm256_unpacklo_epi64(r2, r3), a3 = _mm256_unpackhi_epi64(r2, r3);
      std::uint8_t* o = out[j] + offset + 8 * i;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a0, a2, 0x20));
      o = out[j + 1] + offset + 8 * i;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a1, a3, 0x20));
      o = out[j + 2] + offset + 8 * i;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a0, a2, 0x31));
      o = out[j + 3] + offset + 8 * i;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(a1, a3, 0x31));
    }
    for (; i < words; ++i)
      for (int k = 0; k < 4; ++k) std::memcpy(out[j + k] + offset + 8 * i, &s[L * i + j + k], 8);
  }
}
const bool kHaveAvx2 = kelo::cpu::avx2();
#endif

template <int L>
void extract(const std::uint64_t* s, std::uint8_t* const out[L], std::size_t offset, std::size_t words) {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx2) return extract_avx2<L>(s, out, offset, words);
#endif
  extract_scalar<L>(s, out, offset, words);
}

void xor_bytes(std::uint64_t* s, std::size_t offset, const std::uint8_t* in, std::size_t len) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s);
  for (std::size_t i = 0; i < len; ++i) bytes[offset + i] ^= in[i];
}

void f1600_plain(std::uint64_t state[25]) { permute_scalar<1>(state); }

#ifdef KELO_PQ_AVX2
// BMI1/2 give and-not and flag-free rotates; every CPU of the AVX2 path has them.
__attribute__((target("bmi,bmi2"))) void f1600_bmi(std::uint64_t state[25]) { permute_scalar<1>(state); }
// State j of eight interleaved ones, on the AVX2 path.
__attribute__((target("bmi,bmi2"))) void f1600_bmi_of_x8(std::uint64_t* s, int j) { permute_scalar<8>(s + j); }
#endif


#ifdef KELO_PQ_AVX2

// The round below, on eight states (512-bit registers) or on one (128-bit
// registers, lane 0): three-input logic and rotates by immediate exist for
// 64-bit lanes only from AVX-512, for the narrow registers with VL.
#define AVX512 __attribute__((target("avx512f,avx512vl"), always_inline)) inline

AVX512 __m512i xor2(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
AVX512 __m128i xor2(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
template <int imm>
AVX512 __m512i logic3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, imm);
}
template <int imm>
AVX512 __m128i logic3(__m128i a, __m128i b, __m128i c) {
  return _mm_ternarylogic_epi64(a, b, c, imm);
}
// Masked, as the unmasked intrinsics trip GCC 12's uninitialised-use warning.
template <unsigned n>
AVX512 __m512i rol64(__m512i v) {
  if constexpr (n == 0) return v;
  else return _mm512_maskz_rol_epi64(0xFF, v, n);
}
template <unsigned n>
AVX512 __m128i rol64(__m128i v) {
  if constexpr (n == 0) return v;
  else return _mm_maskz_rol_epi64(0x3, v, n);
}
AVX512 __m512i splat(std::uint64_t x, __m512i) { return _mm512_set1_epi64(static_cast<long long>(x)); }
AVX512 __m128i splat(std::uint64_t x, __m128i) { return _mm_set1_epi64x(static_cast<long long>(x)); }

constexpr int kXor3 = 0x96, kChi = 0xD2;  // a ^ b ^ c, a ^ (~b & c)

// Lane p after theta (d), rho and pi.
template <unsigned p, class V>
AVX512 V theta_rho_pi(const V* a, const V* d) {
  constexpr unsigned i = kPiSource[p];
  return rol64<kRho[i]>(xor2(a[i], d[i % 5]));
}

// Plane y of the round's result: chi of its five lanes.
template <unsigned y, class V>
AVX512 void plane(const V* a, const V* d, V* e) {
  const V b[5] = {theta_rho_pi<5 * y>(a, d), theta_rho_pi<5 * y + 1>(a, d), theta_rho_pi<5 * y + 2>(a, d),
                  theta_rho_pi<5 * y + 3>(a, d), theta_rho_pi<5 * y + 4>(a, d)};
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) e[x + 5 * y] = logic3<kChi>(b[x], b[(x + 1) % 5], b[(x + 2) % 5]);
}

// One round from a into e: theta's column sums and chi in three-input
// logic, and chi done plane by plane as soon as the five lanes it reads are
// ready, so that a's lanes die early and the 25-lane state, the sums and one
// plane fit the 32 registers with few spills.
template <class V>
AVX512 void round(const V* a, V* e, std::uint64_t rc) {
  V c[5], d[5];
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) c[x] = logic3<kXor3>(logic3<kXor3>(a[x], a[x + 5], a[x + 10]), a[x + 15], a[x + 20]);
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) d[x] = xor2(c[(x + 4) % 5], rol64<1>(c[(x + 1) % 5]));
  plane<0>(a, d, e);
  plane<1>(a, d, e);
  plane<2>(a, d, e);
  plane<3>(a, d, e);
  plane<4>(a, d, e);
  e[0] = xor2(e[0], splat(rc, e[0]));
}

template <class V>
AVX512 void rounds(V* a) {
  V e[25];
  for (int r = 0; r < 24; r += 2) {
    round(a, e, kRoundConstants[r]);
    round(e, a, kRoundConstants[r + 1]);
  }
}

__attribute__((target("avx512f,avx512vl"))) void permute_x8_avx512(std::uint64_t* s) {
  __m512i a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = _mm512_load_si512(s + 8 * i);
  rounds(a);
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) _mm512_store_si512(s + 8 * i, a[i]);
}

// The round's critical path is shorter than the scalar one's, and the
// three-input logic leaves fewer instructions.
__attribute__((target("avx512f,avx512vl"))) void f1600_avx512(std::uint64_t* s) {
  __m128i a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
  rounds(a);
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) _mm_storel_epi64(reinterpret_cast<__m128i*>(s + i), a[i]);
}
#undef AVX512

// Four states in 256-bit registers, for the AVX2 path: the same round as
// above with two-input logic, and rotates by 8 and 56 as byte shuffles.
#define AVX2 __attribute__((target("avx2"), always_inline)) inline

template <unsigned n>
AVX2 __m256i rol64x4(__m256i v) {
  if constexpr (n == 0) {
    return v;
  } else if constexpr (n == 8) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1,
                                                   2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (n == 56) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3,
                                                   4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
  }
}

template <unsigned p>
AVX2 __m256i theta_rho_pi_x4(const __m256i* a, const __m256i* d) {
  constexpr unsigned i = kPiSource[p];
  return rol64x4<kRho[i]>(_mm256_xor_si256(a[i], d[i % 5]));
}

template <unsigned y>
AVX2 void plane_x4(const __m256i* a, const __m256i* d, __m256i* e) {
  const __m256i b[5] = {theta_rho_pi_x4<5 * y>(a, d), theta_rho_pi_x4<5 * y + 1>(a, d),
                        theta_rho_pi_x4<5 * y + 2>(a, d), theta_rho_pi_x4<5 * y + 3>(a, d),
                        theta_rho_pi_x4<5 * y + 4>(a, d)};
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x)
    e[x + 5 * y] = _mm256_xor_si256(b[x], _mm256_andnot_si256(b[(x + 1) % 5], b[(x + 2) % 5]));
}

AVX2 void round_x4(const __m256i* a, __m256i* e, std::uint64_t rc) {
  __m256i c[5], d[5];
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x)
    c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                            a[x + 20]);
#pragma GCC unroll 5
  for (unsigned x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rol64x4<1>(c[(x + 1) % 5]));
  plane_x4<0>(a, d, e);
  plane_x4<1>(a, d, e);
  plane_x4<2>(a, d, e);
  plane_x4<3>(a, d, e);
  plane_x4<4>(a, d, e);
  e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

// States `half * 4` .. `half * 4 + 3` of the eight interleaved ones.
__attribute__((target("avx2"))) void permute_x4_avx2(std::uint64_t* s, int half) {
  __m256i a[25], e[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * i + 4 * half));
  for (int r = 0; r < 24; r += 2) {
    round_x4(a, e, kRoundConstants[r]);
    round_x4(e, a, kRoundConstants[r + 1]);
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + 8 * i + 4 * half), a[i]);
}

#undef AVX2

const bool kHaveAvx512 = kelo::cpu::avx512();
#endif

}  // namespace

void f1600(std::uint64_t state[25]) noexcept {
#ifdef KELO_PQ_AVX2
  if (kHaveAvx512) return f1600_avx512(state);
  if (kHaveAvx2) return f1600_bmi(state);
#endif
  f1600_plain(state);
}

namespace {

// More than one bit set, without a popcount the baseline x86-64 lacks (GCC
// would call out to libgcc for it).
constexpr bool several(unsigned m) { return (m & (m - 1)) != 0; }

#ifdef KELO_PQ_AVX2
// State j of the eight, through the one-state permutation of this CPU path:
// the general-purpose ones read and write it where it lies.
void permute_one_of_x8(std::uint64_t* s, int j) {
  if (kHaveAvx512) {
    std::uint64_t one[25];
    for (int i = 0; i < 25; ++i) one[i] = s[8 * i + j];
    f1600_avx512(one);
    for (int i = 0; i < 25; ++i) s[8 * i + j] = one[i];
    kelo::secure_wipe(one, sizeof one);
  } else if (kHaveAvx2) {
    f1600_bmi_of_x8(s, j);
  } else {
    permute_scalar<8>(s + j);
  }
}
#endif

}  // namespace

// A state on its own is cheaper through the one-state permutation than in a
// vector call whose other states are idle.
void f1600_x8(std::uint64_t state[200], unsigned which) noexcept {
#ifdef KELO_PQ_AVX2
  which &= 0xFF;
  if (which == 0) return;
  if (kHaveAvx512 && several(which)) return permute_x8_avx512(state);
  if (kHaveAvx2 && !kHaveAvx512) {
    for (int half = 0; half < 2; ++half) {
      const unsigned mine = which >> (4 * half) & 0x0F;
      if (several(mine)) permute_x4_avx2(state, half);
      else if (mine != 0) permute_one_of_x8(state, 4 * half + std::countr_zero(mine));
    }
    return;
  }
  for (unsigned w = which; w != 0; w &= w - 1) permute_one_of_x8(state, std::countr_zero(w));
#else
  if (which != 0) permute_x8(state);
#endif
}

unsigned f1600_x8_touches(unsigned which) noexcept {
  which &= 0xFF;
#ifdef KELO_PQ_AVX2
  if (kHaveAvx512) return several(which) ? 0xFFu : which;
  if (kHaveAvx2) {
    unsigned t = 0;
    for (int half = 0; half < 2; ++half) {
      const unsigned mine = which >> (4 * half) & 0x0F;
      t |= (several(mine) ? 0x0Fu : mine) << (4 * half);
    }
    return t;
  }
  return which;
#else
  return which == 0 ? 0 : 0xFF;
#endif
}

namespace detail {
void f1600_portable(std::uint64_t state[25]) noexcept { f1600_plain(state); }
}  // namespace detail

Sponge::Sponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {
  std::memset(s_, 0, sizeof s_);
}

Sponge::~Sponge() { kelo::secure_wipe(s_, sizeof s_); }

void Sponge::absorb(std::span<const std::uint8_t> in) noexcept {
  const std::uint8_t* p = in.data();
  std::size_t len = in.size();
  while (len > 0) {
    const std::size_t take = std::min(len, rate_ - pos_);
    if (pos_ == 0 && take == rate_) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        s_[i] ^= w;
      }
    } else {
      xor_bytes(s_, pos_, p, take);
    }
    pos_ += take;
    p += take;
    len -= take;
    if (pos_ == rate_) {
      f1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::pad() noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s_);
  bytes[pos_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) pad();
  auto* bytes = reinterpret_cast<const std::uint8_t*>(s_);
  std::uint8_t* p = out.data();
  std::size_t len = out.size();
  while (len > 0) {
    if (pos_ == rate_) {
      f1600(s_);
      pos_ = 0;
    }
    const std::size_t take = std::min(len, rate_ - pos_);
    std::memcpy(p, bytes + pos_, take);
    pos_ += take;
    p += take;
    len -= take;
  }
}

void Sponge::squeeze_blocks(std::uint8_t* out, std::size_t nblocks) noexcept {
  squeeze({out, nblocks * rate_});
}

SpongeLanes::SpongeLanes() noexcept { std::memset(s_, 0, sizeof s_); }

SpongeLanes::~SpongeLanes() { kelo::secure_wipe(s_, sizeof s_); }

void SpongeLanes::start(int j, std::size_t rate, std::uint8_t domain, std::span<const std::uint8_t> a,
                        std::span<const std::uint8_t> b) noexcept {
  for (int i = 0; i < 25; ++i) s_[kLanes * i + j] = 0;
  // Field by field: a temporary's copy stalls on store forwarding.
  Lane& l = lanes_[j];
  l.a = a;
  l.b = b;
  l.pos = 0;
  l.ready = a.size() + b.size();
  l.rate = rate;
  l.domain = domain;
  l.absorbing = true;
  l.squeezing = false;
}

void SpongeLanes::xor_in(int j, std::size_t offset, const std::uint8_t* in, std::size_t len) noexcept {
  if (offset % 8 == 0) {  // whole words first, as inputs mostly come
    for (; len >= 8; offset += 8, in += 8, len -= 8) {
      std::uint64_t w;
      std::memcpy(&w, in, 8);
      s_[kLanes * (offset / 8) + j] ^= w;
    }
  }
  while (len > 0) {
    std::uint64_t& lane = s_[kLanes * (offset / 8) + j];
    if (offset % 8 == 0 && len >= 8) {
      std::uint64_t w;
      std::memcpy(&w, in, 8);
      lane ^= w;
      offset += 8, in += 8, len -= 8;
    } else {
      lane ^= std::uint64_t{*in} << (8 * (offset % 8));
      offset += 1, in += 1, len -= 1;
    }
  }
}

void SpongeLanes::step(unsigned active) noexcept {
  unsigned held = 0;
  for (int j = 0; j < kLanes; ++j) {
    Lane& l = lanes_[j];
    if (!l.absorbing) continue;
    // The part of a || b at [pos, pos + take).
    const std::size_t take = std::min(l.a.size() + l.b.size() - l.pos, l.rate);
    if (l.ready < l.pos + take) {
      held |= 1u << j;
      continue;
    }
    const std::size_t from_a = l.pos < l.a.size() ? std::min(take, l.a.size() - l.pos) : 0;
    if (from_a > 0) xor_in(j, 0, l.a.data() + l.pos, from_a);
    if (take > from_a) xor_in(j, from_a, l.b.data() + (l.pos + from_a - l.a.size()), take - from_a);
    l.pos += take;
    if (take < l.rate) {  // the last block, even when empty
      xor_in(j, take, &l.domain, 1);
      const std::uint8_t end = 0x80;
      xor_in(j, l.rate - 1, &end, 1);
      l.absorbing = false;
    }
  }
  // A lane waiting for input keeps its state; only the rest are permuted,
  // and a held lane the permutation would reach anyway is put back.
  const unsigned run = active & ~held & 0xFFu;
  const unsigned keep = held & f1600_x8_touches(run);
  if (keep == 0) {
    f1600_x8(s_, run);
  } else {
    std::uint64_t kept[kLanes][25];
    for (int j = 0; j < kLanes; ++j)
      if (keep >> j & 1)
        for (int i = 0; i < 25; ++i) kept[j][i] = s_[kLanes * i + j];
    f1600_x8(s_, run);
    for (int j = 0; j < kLanes; ++j)
      if (keep >> j & 1) {
        for (int i = 0; i < 25; ++i) s_[kLanes * i + j] = kept[j][i];
        kelo::secure_wipe(kept[j], sizeof kept[j]);
      }
  }
  for (auto& l : lanes_)
    if (!l.absorbing && l.rate != 0) l.squeezing = true;
}

void SpongeLanes::read_all(std::uint8_t* const out[kLanes], std::size_t len) const noexcept {
  extract<kLanes>(s_, out, 0, len / 8);
}

void SpongeLanes::read(int j, std::uint8_t* out, std::size_t len) const noexcept {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) std::memcpy(out + i, &s_[kLanes * (i / 8) + j], 8);
  if (i < len) {
    const std::uint64_t w = s_[kLanes * (i / 8) + j];
    std::memcpy(out + i, &w, len - i);
  }
}

}  // namespace protocol::pq::keccak
