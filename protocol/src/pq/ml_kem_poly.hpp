// Polynomial arithmetic of ML-KEM (FIPS 203) over Z_q[X]/(X^256 + 1),
// q = 3329: NTT, base-case products and reductions, without secret-dependent
// branches or table indices.
//
// The transform keeps its own slot order (the 16x16 transpose of the
// standard's): to_ntt_order converts between the two, in both directions,
// wherever NTT-domain values are sampled, encoded or decoded.
#pragma once

#include <cstdint>

namespace protocol::pq::ml_kem_poly {

inline constexpr int kN = 256;
inline constexpr std::int32_t kQ = 3329;

struct alignas(32) Poly {
  std::int16_t c[kN];
};

// Position in our order of slot i of the standard order.
constexpr int ntt_slot(int i) { return 16 * (i % 16) + i / 16; }

// Forward NTT of coefficients below q in magnitude; output in
// [-(q-1)/2, (q-1)/2].
void ntt(Poly& p) noexcept;
// Inverse NTT of sums of up to three products (below 6q in magnitude),
// taking out their Montgomery factor: output the plain polynomial, in (-q, q).
void inv_ntt(Poly& p) noexcept;
// out = sum_j a[j] o b[j] over n pairs, times 2^-16 (n <= 3).
void basemul_sum(Poly& out, const Poly* a, const Poly* b, int n) noexcept;
// Standard order <-> ours (an involution), from a separate array of 256.
void to_ntt_order(Poly& out, const std::int16_t* in) noexcept;
// Every coefficient to [0, q); input in int16 range.
void reduce_unsigned(Poly& p) noexcept;
// ByteEncode_10 / ByteDecode_10 of 256 values below 1024 (320 bytes).
void pack10(const std::uint16_t* v, std::uint8_t* out) noexcept;
void unpack10(const std::uint8_t* in, std::uint16_t* v) noexcept;
// SamplePolyCBD with eta = 2 from 128 bytes, in the standard order.
void cbd2(Poly& p, const std::uint8_t* in) noexcept;
// ByteEncode_12 into 384 bytes of a polynomial in our order, in [0, q).
void encode12(const Poly& p, std::uint8_t* out) noexcept;
// ByteDecode_12 of 384 bytes (with its reduction mod q) into our order;
// false when some encoded value was q or more.
bool decode12(Poly& p, const std::uint8_t* in) noexcept;

namespace detail {
bool vector_path_available() noexcept;
void ntt_portable(Poly& p) noexcept;
void inv_ntt_portable(Poly& p) noexcept;
void basemul_sum_portable(Poly& out, const Poly* a, const Poly* b, int n) noexcept;
void to_ntt_order_portable(Poly& out, const std::int16_t* in) noexcept;
bool decode12_portable(Poly& p, const std::uint8_t* in) noexcept;
void encode12_portable(const Poly& p, std::uint8_t* out) noexcept;
void pack10_portable(const std::uint16_t* v, std::uint8_t* out) noexcept;
void unpack10_portable(const std::uint8_t* in, std::uint16_t* v) noexcept;
void cbd2_portable(Poly& p, const std::uint8_t* in) noexcept;
}  // namespace detail

}  // namespace protocol::pq::ml_kem_poly
