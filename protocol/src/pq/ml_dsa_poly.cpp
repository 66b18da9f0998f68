#include "pq/ml_dsa_poly.hpp"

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

struct Zetas {
  std::int32_t z[256];  // 1753^BitRev8(m) * 2^32 mod q
};

constexpr Zetas make_zetas() {
  Zetas t{};
  for (int m = 0; m < 256; ++m) t.z[m] = centred(pow_mod(1753, bitrev8(m)) * kR);
  return t;
}
constexpr Zetas kZetas = make_zetas();

// 2^64 / 256 mod q: undoes the Montgomery factor of a product and scales.
constexpr std::int32_t kInvScale = centred(kR * kR % kQ * pow_mod(256, kQ - 2));

}  // namespace

void ntt(Poly& p) noexcept {
  std::int32_t* w = p.c;
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas.z[++m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = mont(zeta * w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
}

void inv_ntt(Poly& p) noexcept {
  std::int32_t* w = p.c;
  for (auto& c : p.c) {
    const std::int32_t t = (c + (1 << 22)) >> 23;
    c -= t * kQ;
  }
  int m = 256;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas.z[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = t + w[j + len];
        w[j + len] = mont(zeta * (static_cast<std::int64_t>(w[j + len]) - t));
      }
    }
  }
  for (auto& c : p.c) c = mont(static_cast<std::int64_t>(kInvScale) * c);
}

void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) out.c[i] = mont(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) out.c[i] += mont(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void to_ntt_order(Poly&) noexcept {}

}  // namespace protocol::pq::ml_dsa_poly
