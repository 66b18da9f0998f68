/*
 * Signs and verifies with Ed25519 through libsodium, pairs that with ML-DSA-65 for dual
 * signatures, and decodes Edwards points with OpenSSL big numbers. Decoding recovers x from y in a
 * Field built for that call, doubles the point three times to detect small order, and maps the
 * other points to a Montgomery u. Input that fails a check comes back as nullopt or false, while a
 * failed allocation or library operation that has no such answer goes to fatal and ends the
 * process.
 */
#include "identity/identity_primitives.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace protocol::identity_detail {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Never returns null, so callers use the number unchecked. A new BIGNUM holds zero.
Bn bn() {
  Bn b(BN_new());
  if (!b) fatal("out of memory");
  return b;
}

// Field arithmetic mod p = 2^255 - 19 over public values only (point
// decoding of public keys), so variable-time big numbers are fine here.
class Field {
 public:
  // The modulus must be complete before d is computed, because inv and mul already reduce by p_.
  Field() : ctx_(BN_CTX_new()), p_(bn()), d_(bn()) {
    if (!ctx_) fatal("out of memory");
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    // p - 121665 stands for -121665, which keeps the value non-negative.
    BN_sub(num.get(), p_.get(), num.get());
    BN_set_word(den.get(), 121666);
    inv(den.get(), den.get());
    mul(d_.get(), num.get(), den.get());
  }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }
  void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { check(BN_mod_mul(r, a, b, p_.get(), ctx_.get())); }
  void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { check(BN_mod_add(r, a, b, p_.get(), ctx_.get())); }
  void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { check(BN_mod_sub(r, a, b, p_.get(), ctx_.get())); }
  // Zero has no inverse and would end the process here, so callers must rule out a zero
  // denominator first.
  void inv(BIGNUM* r, const BIGNUM* a) { check(BN_mod_inverse(r, a, p_.get(), ctx_.get()) != nullptr); }
  // False when `a` is not a square.
  bool sqrt(BIGNUM* r, const BIGNUM* a) {
    // Either of the two roots may come back; decode_edwards picks the one with the wanted parity.
    const bool ok = BN_mod_sqrt(r, a, p_.get(), ctx_.get()) != nullptr;
    if (!ok) ERR_clear_error();  // "not a square" is an answer, not a fault
    return ok;
  }

 private:
  static void check(int ok) {
    if (!ok) fatal("big-number arithmetic failed");
  }
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
  Bn p_, d_;
};

// (x, y) <- 2 (x, y) on -x^2 + y^2 = 1 + d x^2 y^2. The denominators never
// vanish on this curve (d is not a square), so no special cases.
void double_point(Field& f, BIGNUM* x, BIGNUM* y) {
  // Computes x' = 2xy / (y^2 - x^2) and y' = (y^2 + x^2) / (2 - y^2 + x^2). For (0, -1) that is
  // 0/1 and 1/1, the identity (0, 1), which doubles to itself.
  Bn xx = bn(), yy = bn(), xy = bn(), num = bn(), den = bn(), two = bn(), nx = bn(), ny = bn();
  BN_set_word(two.get(), 2);
  f.mul(xx.get(), x, x);
  f.mul(yy.get(), y, y);
  f.mul(xy.get(), x, y);
  f.add(num.get(), xy.get(), xy.get());
  f.sub(den.get(), yy.get(), xx.get());
  f.inv(den.get(), den.get());
  f.mul(nx.get(), num.get(), den.get());
  f.add(num.get(), yy.get(), xx.get());
  // On the curve 1 - d x^2 y^2 equals 2 - y^2 + x^2, so d is not needed. The formula therefore
  // holds only for points on the curve.
  f.sub(den.get(), two.get(), yy.get());
  f.add(den.get(), den.get(), xx.get());
  f.inv(den.get(), den.get());
  f.mul(ny.get(), num.get(), den.get());
  BN_copy(x, nx.get());
  BN_copy(y, ny.get());
}

}  // namespace

void fatal(std::string_view message) noexcept {
  // The length is passed explicitly because a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

void draw_or_die(kelo_core::rng::RandomSource& rng, std::span<std::uint8_t> out) noexcept {
  if (!rng.try_fill_bytes(out)) fatal(kelo_core::rng::OsRngError::text);
}

Bytes32 ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  Bytes32 pk{};
  kelo::SecretArray<64> sk;
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0)
    fatal("signature operation failed");
  return pk;
}

// Expands the seed into libsodium's 64-byte secret key on every call, so callers need to keep only
// the seed.
EdSig ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
  Bytes32 pk{};
  kelo::SecretArray<64> sk;
  EdSig sig{};
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0 ||
      crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data()) != 0)
    fatal("signature operation failed");
  return sig;
}

bool ed25519_verify(const Bytes32& pk, std::span<const std::uint8_t> message, const EdSig& sig) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
}

std::optional<DecodedPoint> decode_edwards(std::span<const std::uint8_t, 32> encoded) {
  std::array<std::uint8_t, 32> ybytes{};
  std::copy(encoded.begin(), encoded.end(), ybytes.begin());
  // The top bit of the last byte carries the parity of x; the other 255 bits are y.
  const bool x_sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7F;

  Field f;
  Bn y(BN_lebin2bn(ybytes.data(), 32, nullptr));
  if (!y) fatal("out of memory");
  // Without this, p + 1 would decode to the same point as 1, giving one point two encodings.
  if (BN_cmp(y.get(), f.p()) >= 0) return std::nullopt;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn yy = bn(), u = bn(), v = bn(), one = bn(), x2 = bn(), x = bn();
  BN_one(one.get());
  f.mul(yy.get(), y.get(), y.get());
  f.sub(u.get(), yy.get(), one.get());
  f.mul(v.get(), f.d(), yy.get());
  f.add(v.get(), v.get(), one.get());
  // Cannot hit a zero: d y^2 = -1 would make d a square, since -1 is a square mod this p.
  f.inv(v.get(), v.get());
  f.mul(x2.get(), u.get(), v.get());
  // x is zero only for y = 1 or y = -1. Zero has no odd twin, so a set sign bit is refused.
  if (BN_is_zero(x2.get())) {
    if (x_sign) return std::nullopt;
    BN_zero(x.get());
  } else {
    if (!f.sqrt(x.get(), x2.get())) return std::nullopt;
    // p is odd, so p - x flips the parity: a root of 4 becomes p - 4, which is odd.
    if ((BN_is_odd(x.get()) != 0) != x_sign) BN_sub(x.get(), f.p(), x.get());
  }

  DecodedPoint out;
  {
    // Doubling overwrites its arguments, and y is still needed for the Montgomery map.
    Bn tx(BN_dup(x.get())), ty(BN_dup(y.get()));
    if (!tx || !ty) fatal("out of memory");
    // Three doublings give 8P, which is (0, 1) exactly when the order of P divides 8.
    for (int i = 0; i < 3; ++i) double_point(f, tx.get(), ty.get());
    out.small_order = BN_is_zero(tx.get()) && BN_is_one(ty.get());
  }
  // y = 1 is the identity and counts as small order, so 1 - y is never zero inside this branch.
  if (!out.small_order) {
    Bn num = bn(), den = bn(), uu = bn();
    f.add(num.get(), one.get(), y.get());
    f.sub(den.get(), one.get(), y.get());
    f.inv(den.get(), den.get());
    f.mul(uu.get(), num.get(), den.get());
    if (BN_bn2lebinpad(uu.get(), out.montgomery_u.data(), 32) != 32) fatal("big-number arithmetic failed");
  }
  return out;
}

std::optional<kelo::SecretArray<32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                            std::span<const std::uint8_t, 32> u) {
  kelo::SecretArray<32> out;
  // libsodium reports failure when the result is all zeros, as with u = 0.
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), u.data()) != 0) return std::nullopt;
  return out;
}

std::optional<DualSignature> dual_sign(std::span<const std::uint8_t, 32> ed_seed,
                                       std::span<const std::uint8_t, 32> mldsa_seed,
                                       std::span<const std::uint8_t> message,
                                       kelo_core::rng::RandomSource& rng) {
  DualSignature out;
  out.ed_sig = ed25519_sign(ed_seed, message);
  auto keys = pq::ml_dsa65::keygen_internal(mldsa_seed);
  // Fresh randomness makes the ML-DSA signature differ between calls on one message, while the
  // Ed25519 part stays the same.
  kelo::SecretArray<32> rnd;
  draw_or_die(rng, rnd.span());
  auto sig = pq::ml_dsa65::sign(keys.sk, message, rnd.span());
  if (!sig) return std::nullopt;
  out.mldsa_sig = *sig;
  return out;
}

bool dual_verify(const Bytes32& ed_pk, const pq::ml_dsa65::PublicKey& mldsa_vk,
                 std::span<const std::uint8_t> message, const EdSig& ed_sig,
                 std::span<const std::uint8_t> mldsa_sig) {
  const bool ed_ok = ed25519_verify(ed_pk, message, ed_sig);
  // The length is tested first, so a signature of the wrong size never reaches the ML-DSA
  // verifier.
  const bool pq_ok = mldsa_sig.size() == pq::ml_dsa65::kSignatureBytes &&
                     pq::ml_dsa65::verify(mldsa_vk, message, mldsa_sig);
  return ed_ok & pq_ok;
}

}  // namespace protocol::identity_detail
