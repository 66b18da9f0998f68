// Polynomial arithmetic of ML-DSA (FIPS 204) over Z_q[X]/(X^256 + 1),
// q = 8380417: NTT, products in the NTT domain, reductions and the rounding
// functions, all without secret-dependent branches or table indices.
//
// The NTT domain is internal to the scheme (nothing in it is ever encoded),
// so the vectorised transform keeps its own slot order; everything that is
// sampled directly in the NTT domain goes through to_ntt_order.
#pragma once

#include <cstdint>

namespace protocol::pq::ml_dsa_poly {

inline constexpr int kN = 256;
inline constexpr std::int32_t kQ = 8380417;
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;

struct alignas(32) Poly {
  std::int32_t c[kN];
};

// Position in our NTT order of slot i of the standard order (the 8x8
// transpose within each block of 64).
constexpr int ntt_slot(int i) { return (i & ~63) | ((i & 7) << 3) | ((i >> 3) & 7); }

// Forward NTT; input coefficients below q in magnitude.
void ntt(Poly& p) noexcept;
// Inverse NTT of products (which carry a Montgomery factor); inputs below q
// in magnitude, as the products leave them; output in (-q, q).
void inv_ntt(Poly& p) noexcept;
// out = a o b, and out = sum_j a[j] o b[j] over n pairs (1 <= n <= 7),
// summed exactly and reduced once, into (-q, q). The products' magnitudes
// must sum to less than q 2^31: one pair below 9q (a transform's output) or
// up to seven with one side below q (a matrix row) and the other below 9q.
void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept;
void pointwise_sum(Poly& out, const Poly* a, const Poly* b, int n) noexcept;
// From the standard slot order of FIPS 204 (as ExpandA samples) to ours,
// from a separate array of 256.
void to_ntt_order(Poly& out, const std::int32_t* in) noexcept;
// BitUnpack of 640 bytes of 20-bit values v as gamma1 - v (masks and z).
void unpack_gamma1(Poly& out, const std::uint8_t* in) noexcept;

namespace detail {
// For tests: whether the vectorised transform is in use, and the portable
// one, which must agree with it bit for bit.
bool vector_path_available() noexcept;
void ntt_portable(Poly& p) noexcept;
void inv_ntt_portable(Poly& p) noexcept;
void to_ntt_order_portable(Poly& out, const std::int32_t* in) noexcept;
void pointwise_sum_portable(Poly& out, const Poly* a, const Poly* b, int n) noexcept;
void unpack_gamma1_portable(Poly& out, const std::uint8_t* in) noexcept;
}  // namespace detail

// Representative in [0, q) of |a| < 2^31 - 2^22.
constexpr std::int32_t freeze(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  a -= t * kQ;
  return a + ((a >> 31) & kQ);
}

// Representative in [-(q-1)/2, (q-1)/2].
constexpr std::int32_t centre(std::int32_t a) {
  a = freeze(a);
  return a - ((((kQ - 1) / 2) - a) >> 31 & kQ);
}

// Decompose(r) for r in [0, q): r = r1 * 2 gamma2 + r0, r0 in (-gamma2, gamma2],
// with the wrap at q - 1 of the standard.
// With 2 gamma2 = 512 * 1023 the quotient is x / 1023 for x below 2^15,
// which x * 1025 / 2^20 gives (1023 * 1025 = 2^20 - 1) once rounded up by a
// constant: all in 32-bit lanes, so the loops over polynomials vectorise.
constexpr void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  static_assert(2 * kGamma2 == 512 * 1023);
  const std::int32_t x = (r + kGamma2 - 1) >> 9;
  const std::int32_t h = (x * 1025 + 512) >> 20;
  const std::int32_t l = r - h * 2 * kGamma2;
  const std::int32_t wrap = (15 - h) >> 31;  // -1 when h == 16
  r1 = h & ~wrap;
  r0 = l + wrap;
}

constexpr std::int32_t high_bits(std::int32_t r) {
  std::int32_t r1 = 0, r0 = 0;
  decompose(r, r1, r0);
  return r1;
}

constexpr std::int32_t low_bits(std::int32_t r) {
  std::int32_t r1 = 0, r0 = 0;
  decompose(r, r1, r0);
  return r0;
}

// UseHint(h, r) for r in [0, q); works on public values only.
constexpr std::int32_t use_hint(std::int32_t h, std::int32_t r) {
  std::int32_t r1 = 0, r0 = 0;
  decompose(r, r1, r0);
  if (!h) return r1;
  return (r0 > 0 ? r1 + 1 : r1 - 1) & 15;
}

}  // namespace protocol::pq::ml_dsa_poly
