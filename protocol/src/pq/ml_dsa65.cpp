#include "protocol/pq/ml_dsa65.hpp"

#include <algorithm>
#include <cstring>

#include "pq/bitpack.hpp"
#include "pq/keccak.hpp"
#include "pq/ml_dsa_poly.hpp"
#include "pq/rej_sample.hpp"
#include "pq/vector_dispatch.hpp"

namespace protocol::pq::ml_dsa65 {
namespace {

using namespace ml_dsa_poly;

constexpr int kK = 6;
constexpr int kL = 5;
constexpr std::int32_t kEta = 4;
constexpr int kTau = 49;
constexpr std::int32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4
constexpr int kD = 13;
constexpr int kMaxAttempts = 1000;  // five rounds are expected; more than 814 is advised

constexpr std::size_t kT1Bytes = 320;  // 10 bits per coefficient
constexpr std::size_t kEtaBytes = 128;  // 4 bits
constexpr std::size_t kT0Bytes = 416;  // 13 bits
constexpr std::size_t kZBytes = 640;   // 20 bits
constexpr std::size_t kW1Bytes = 128;  // 4 bits

static_assert(kPublicKeyBytes == 32 + kK * kT1Bytes);
static_assert(kSecretKeyBytes == 128 + (kL + kK) * kEtaBytes + kK * kT0Bytes);
static_assert(kSignatureBytes == kCTildeBytes + kL * kZBytes + kOmega + kK);

using VecL = Poly[kL];
using VecK = Poly[kK];
using Matrix = Poly[kK][kL];

template <class T>
struct WipeOnExit {
  T& v;
  ~WipeOnExit() { kelo::secure_wipe(&v, sizeof v); }
};

// ---- sampling --------------------------------------------------------------------

// Rejection sampling of `count` polynomials, number k from SHAKE of
// prefix || suffix[k], on sponge lanes, each lane taking the next polynomial
// as it finishes one. The first kFirstBlocks blocks, nearly always enough,
// are sampled in one run, any further block on its own; a block ends on a
// candidate's end, so this takes the values one stream would. sample is the
// rejection sampler, finish(k, coeffs) takes each polynomial.
//
// A caller with hashes of its own to run passes them as `side`: lane 0 is
// theirs until side(lanes), called before the first step and after each,
// returns false, so that those hashes share the sampling's permutations.
// With side_from > 0 the side takes lane 0 only once that many polynomials
// have been handed out and lane 0 is free: a hash whose input the sampling
// makes then waits less, and the lanes before it are all sampling.
template <int kFirstBlocks, class Finish, class Side>
void sample_on_lanes(std::size_t rate, std::span<const std::uint8_t> prefix, const std::uint8_t (*suffix)[2],
                     int count, int (*sample)(std::int32_t*, int, const std::uint8_t*, std::size_t) noexcept,
                     Finish&& finish, Side&& side, int side_from = 0) {
  constexpr int kLanes = keccak::SpongeLanes::kLanes;
  keccak::SpongeLanes lanes;
  alignas(32) std::int32_t coeffs[kLanes][kN + 8];  // rows 32-byte aligned, with the two spare entries
  std::uint8_t stream[kLanes][kFirstBlocks * keccak::kShake128Rate];
  int poly[kLanes], ctr[kLanes] = {}, blocks[kLanes] = {};
  std::fill(std::begin(poly), std::end(poly), -1);
  bool side_busy = false, side_done = false;
  int next = 0;
  side_from = std::min(side_from, count);
  for (;;) {
    if (!side_busy && !side_done && next >= side_from && poly[0] < 0) {
      side_busy = side(lanes);
      side_done = !side_busy;
    }
    unsigned busy = side_busy ? 1u : 0u;
    for (int l = side_busy ? 1 : 0; l < kLanes; ++l) {
      if (poly[l] < 0 && next < count) {
        lanes.start(l, rate, 0x1F, prefix, suffix[next]);
        poly[l] = next++;
        ctr[l] = 0;
        blocks[l] = 0;
      }
      if (poly[l] >= 0) busy |= 1u << l;
    }
    if (busy == 0) break;
    lanes.step(busy);
    std::uint8_t* out[kLanes];
    for (int l = 0; l < kLanes; ++l) out[l] = stream[l] + (blocks[l] < kFirstBlocks ? blocks[l] : 0) * rate;
    lanes.read_all(out, rate);
    for (int l = 0; l < kLanes; ++l) {
      if (poly[l] < 0) continue;
      if (++blocks[l] < kFirstBlocks) continue;
      const bool first = blocks[l] == kFirstBlocks;
      ctr[l] = sample(coeffs[l], ctr[l], stream[l], first ? kFirstBlocks * rate : rate);
      if (ctr[l] < kN) continue;
      finish(poly[l], coeffs[l]);
      poly[l] = -1;
    }
    if (side_busy) {
      side_busy = side(lanes);
      side_done = !side_busy;
    }
  }
  // The noise and lane 0's blocks (the side's) are secrets.
  kelo::secure_wipe(coeffs, sizeof coeffs);
  kelo::secure_wipe(stream, sizeof stream);
}

constexpr auto no_side = [](keccak::SpongeLanes&) { return false; };

// The bytes after the seed: (s, r) for entry 5r + s of A, the counter r
// (little-endian) for ExpandS.
struct Suffixes {
  std::uint8_t ji[kK * kL][2];
  std::uint8_t counter[kK + kL][2] = {};
  Suffixes() {
    for (int e = 0; e < kK * kL; ++e) {
      ji[e][0] = static_cast<std::uint8_t>(e % kL);
      ji[e][1] = static_cast<std::uint8_t>(e / kL);
    }
    for (int r = 0; r < kK + kL; ++r) counter[r][0] = static_cast<std::uint8_t>(r);
  }
};
const Suffixes kSuffixes;

// Candidates are three bytes, 56 to a block; five blocks hold 280.
static_assert(keccak::kShake128Rate % 3 == 0);

// after(e) runs once entry e is in place.
template <class Side, class After = void (*)(int)>
void expand_a(Matrix& a, const std::uint8_t rho[32], Side&& side, After&& after = [](int) {}, int side_from = 0) {
  sample_on_lanes<5>(
      keccak::kShake128Rate, {rho, 32}, kSuffixes.ji, kK * kL, rej::dsa_uniform,
      [&](int e, const std::int32_t* coeffs) {
        to_ntt_order(a[e / kL][e % kL], coeffs);
        after(e);
      },
      side, side_from);
}

// Candidates are nibbles; two blocks hold 544 of which 306 are kept on
// average.
void expand_s(VecL& s1, VecK& s2, const std::uint8_t rho_prime[64]) {
  sample_on_lanes<2>(
      keccak::kShake256Rate, {rho_prime, 64}, kSuffixes.counter, kK + kL, rej::dsa_eta4,
      [&](int r, const std::int32_t* coeffs) {
        std::memcpy(r < kL ? s1[r].c : s2[r - kL].c, coeffs, sizeof(Poly::c));
      },
      no_side);
}

// ExpandMask on sponge lanes 1..3, so that lane 0 can hash beside them and
// one four-state permutation carries all: the masks of the next attempt are
// drawn while the commitment of this one is hashed, in the permutations that
// hash needs anyway. Three masks run beside the hash's first five blocks, the
// other two start as lanes come free and end three steps after the hash: one
// shared with the challenge's squeeze, two only when another attempt needs
// them. That costs less than a second group of lanes permuted beside the
// first for five steps.
class MaskLanes {
 public:
  static constexpr int kBlocks = 5;  // 680 bytes; each mask takes 640
  static constexpr int kMaskLanes = 3;
  explicit MaskLanes(const std::uint8_t rho_pp[64]) : rho_pp_(rho_pp) {}
  ~MaskLanes() { kelo::secure_wipe(out_, sizeof out_); }

  keccak::SpongeLanes& lanes() { return lanes_; }
  // Starts the masks of counter kappa .. kappa + 4.
  void start(int kappa) {
    for (int r = 0; r < kL; ++r) {
      kappa_[r][0] = static_cast<std::uint8_t>(kappa + r);
      kappa_[r][1] = static_cast<std::uint8_t>((kappa + r) >> 8);
      blocks_[r] = 0;
    }
    for (int l = 0; l < kMaskLanes; ++l) lane_mask_[l] = -1;
    next_ = 0;
    assign();
  }
  // One step of the mask lanes still making blocks, and of lane 0 when it
  // is hashing beside them.
  void step(bool lane0_busy = true) {
    unsigned active = lane0_busy ? 1u : 0u;
    for (int l = 0; l < kMaskLanes; ++l)
      if (lane_mask_[l] >= 0) active |= 2u << l;
    lanes_.step(active);
    for (int l = 0; l < kMaskLanes; ++l) {
      const int r = lane_mask_[l];
      if (r < 0) continue;
      lanes_.read(1 + l, out_[r] + blocks_[r] * keccak::kShake256Rate, keccak::kShake256Rate);
      if (++blocks_[r] == kBlocks) lane_mask_[l] = -1;
    }
    assign();
  }
  void finish() {
    while (busy()) step(false);
  }
  // The finished masks.
  void unpack(VecL& y) const {
    for (int r = 0; r < kL; ++r) unpack_gamma1(y[r], out_[r]);
  }

 private:
  bool busy() const {
    for (int l = 0; l < kMaskLanes; ++l)
      if (lane_mask_[l] >= 0) return true;
    return false;
  }
  // The masks not yet started take the free lanes.
  void assign() {
    for (int l = 0; l < kMaskLanes && next_ < kL; ++l) {
      if (lane_mask_[l] >= 0) continue;
      lanes_.start(1 + l, keccak::kShake256Rate, 0x1F, {rho_pp_, 64}, kappa_[next_]);
      lane_mask_[l] = next_++;
    }
  }
  keccak::SpongeLanes lanes_;
  const std::uint8_t* rho_pp_;
  std::uint8_t kappa_[kL][2];
  std::uint8_t out_[kL][kBlocks * keccak::kShake256Rate];
  int blocks_[kL] = {};
  int lane_mask_[kMaskLanes] = {-1, -1, -1};
  int next_ = kL;
};

// SampleInBall(c~): tau coefficients +-1, the rest 0, from the SHAKE256
// stream of c~ whose first block is `block`; next(block) writes the next.
template <class NextBlock>
void sample_in_ball(Poly& c, std::uint8_t (&block)[keccak::kShake256Rate], NextBlock&& next) {
  std::uint64_t signs;
  std::memcpy(&signs, block, 8);
  std::size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      if (pos == sizeof block) {
        next(block);
        pos = 0;
      }
      j = block[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

void sample_in_ball(Poly& c, const std::uint8_t* c_tilde) {
  auto h = keccak::shake256();
  h.absorb({c_tilde, kCTildeBytes});
  std::uint8_t buf[keccak::kShake256Rate];
  h.squeeze_blocks(buf, 1);
  sample_in_ball(c, buf, [&](std::uint8_t* b) { h.squeeze_blocks(b, 1); });
}

// ---- rounding --------------------------------------------------------------------

// Power2Round of r in [0, q): r = r1 * 2^13 + r0 with r0 in (-2^12, 2^12].
void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
}

// |a| >= bound on any coefficient of centred values, reading every coefficient.
bool exceeds(const Poly& p, std::int32_t bound) {
  std::uint32_t over = 0;
  for (auto a : p.c) {
    const std::int32_t m = a >> 31;
    const std::int32_t abs = (a ^ m) - m;
    over |= static_cast<std::uint32_t>(bound - 1 - abs) >> 31;
  }
  return over != 0;
}

// ---- hashing ---------------------------------------------------------------------

// SHAKE256 hashes run one after another on lane 0 beside ExpandA (as its
// `side`), each of a || b into out; a later one may read what an earlier one
// wrote.
class LaneChain {
 public:
  void add(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out, std::size_t len) {
    hashes_[n_++] = {a, b, out, len};
  }
  bool operator()(keccak::SpongeLanes& lanes) {
    if (at_ >= 0) {
      if (!lanes.squeezing(0)) return true;
      lanes.read(0, hashes_[at_].out, hashes_[at_].len);
    }
    if (++at_ == n_) return false;
    lanes.start(0, keccak::kShake256Rate, 0x1F, hashes_[at_].a, hashes_[at_].b);
    return true;
  }

 private:
  struct Hash {
    std::span<const std::uint8_t> a, b;
    std::uint8_t* out;
    std::size_t len;
  };
  Hash hashes_[2];
  int n_ = 0, at_ = -1;
};

// tr and the two bytes that M' = 0 || 0 || M puts before the message (pure
// ML-DSA, empty context), hashed before M itself.
struct TrPrefix {
  std::uint8_t bytes[66] = {};
  std::uint8_t* tr() { return bytes; }
};

// acc = sum_j a[j] o b[j] (NTT domain).
template <int n>
void dot(Poly& acc, const Poly (&a)[n], const Poly (&b)[n]) {
  ml_dsa_poly::pointwise_sum(acc, a, b, n);
}

// ---- hints -------------------------------------------------------------------------

bool hint_decode(VecK& h, const std::uint8_t* y) {
  std::memset(&h, 0, sizeof h);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    while (index < end) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i].c[y[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

// ---- per-coefficient stages of signing --------------------------------------------
// Plain loops over whole polynomials, built for AVX2 as well so they vectorise.

// w to [0, q) and its high bits.
KELO_PQ_VECTOR_BODY void stage_w_body(Poly& w, Poly& w1) {
  for (int n = 0; n < kN; ++n) {
    const std::int32_t v = freeze(w.c[n]);
    w.c[n] = v;
    w1.c[n] = high_bits(v);
  }
}
KELO_PQ_VECTOR_DISPATCH(void, stage_w, (Poly& w, Poly& w1), (w, w1))

// z = y + c s1, centred; true when a coefficient reaches gamma1 - beta.
KELO_PQ_VECTOR_BODY bool stage_z_body(Poly& z, const Poly& y) {
  std::int32_t over = 0;
  for (int n = 0; n < kN; ++n) {
    const std::int32_t v = centre(z.c[n] + y.c[n]);
    z.c[n] = v;
    const std::int32_t m = v >> 31;
    over |= (kGamma1 - kBeta - 1 - ((v ^ m) - m)) >> 31;
  }
  return over != 0;
}
KELO_PQ_VECTOR_DISPATCH(bool, stage_z, (Poly& z, const Poly& y), (z, y))

// r = w - c s2 in [0, q); true when its low bits reach gamma2 - beta.
KELO_PQ_VECTOR_BODY bool stage_r_body(Poly& r, const Poly& w, const Poly& cs2) {
  std::int32_t over = 0;
  for (int n = 0; n < kN; ++n) {
    const std::int32_t v = freeze(w.c[n] - cs2.c[n]);
    r.c[n] = v;
    const std::int32_t l = low_bits(v);
    const std::int32_t m = l >> 31;
    over |= (kGamma2 - kBeta - 1 - ((l ^ m) - m)) >> 31;
  }
  return over != 0;
}
KELO_PQ_VECTOR_DISPATCH(bool, stage_r, (Poly& r, const Poly& w, const Poly& cs2), (r, w, cs2))

// c t0 centred, the hint bits MakeHint(-c t0, r + c t0) into h, and their
// number; *over set when c t0 reaches gamma2.
KELO_PQ_VECTOR_BODY int stage_hint_body(Poly& h, Poly& ct0, const Poly& r, bool* over_out) {
  std::int32_t over = 0, count = 0;
  for (int n = 0; n < kN; ++n) {
    const std::int32_t v = centre(ct0.c[n]);
    ct0.c[n] = v;
    const std::int32_t m = v >> 31;
    over |= (kGamma2 - 1 - ((v ^ m) - m)) >> 31;
    const std::int32_t bit = high_bits(freeze(r.c[n] + v)) != high_bits(r.c[n]);
    h.c[n] = bit;
    count += bit;
  }
  *over_out = over != 0;
  return count;
}
KELO_PQ_VECTOR_DISPATCH(int, stage_hint, (Poly& h, Poly& ct0, const Poly& r, bool* over_out), (h, ct0, r, over_out))

// t = A s1 + s2 to [0, q), split by Power2Round into t1 and 2^12 - t0 (as
// the secret key stores it).
KELO_PQ_VECTOR_BODY void stage_t_body(std::int32_t* t1, std::int32_t* t0, const Poly& as1, const Poly& s2) {
  for (int n = 0; n < kN; ++n) {
    std::int32_t r1 = 0, r0 = 0;
    power2round(freeze(as1.c[n] + s2.c[n]), r1, r0);
    t1[n] = r1;
    t0[n] = (1 << (kD - 1)) - r0;
  }
}
KELO_PQ_VECTOR_DISPATCH(void, stage_t, (std::int32_t* t1, std::int32_t* t0, const Poly& as1, const Poly& s2), (t1, t0, as1, s2))

// t1 and t0 of one row into the keys.
KELO_PQ_VECTOR_BODY void pack_t_body(std::uint8_t* pk_row, std::uint8_t* t0_row, const std::int32_t* t1,
                                     const std::int32_t* t0) {
  bitpack::pack<10>(t1, kN, pk_row);
  bitpack::pack<13>(t0, kN, t0_row);
}
KELO_PQ_VECTOR_DISPATCH(void, pack_t, (std::uint8_t* pk_row, std::uint8_t* t0_row, const std::int32_t* t1, const std::int32_t* t0),
                        (pk_row, t0_row, t1, t0))

// A secret polynomial as eta - s, 4 bits each, two to a byte.
KELO_PQ_VECTOR_BODY void pack_eta_body(std::uint8_t out[kEtaBytes], const Poly& s) {
  for (int n = 0; n < kN / 2; ++n)
    out[n] = static_cast<std::uint8_t>((kEta - s.c[2 * n]) | ((kEta - s.c[2 * n + 1]) << 4));
}
KELO_PQ_VECTOR_DISPATCH(void, pack_eta, (std::uint8_t out[kEtaBytes], const Poly& s), (out, s))

// The inverses of the two above, for signing.
KELO_PQ_VECTOR_BODY void unpack_eta_body(Poly& s, const std::uint8_t in[kEtaBytes]) {
  for (int n = 0; n < kN / 2; ++n) {
    s.c[2 * n] = kEta - (in[n] & 0x0F);
    s.c[2 * n + 1] = kEta - (in[n] >> 4);
  }
}
KELO_PQ_VECTOR_DISPATCH(void, unpack_eta, (Poly& s, const std::uint8_t in[kEtaBytes]), (s, in))

KELO_PQ_VECTOR_BODY void unpack_t0_body(Poly& t0, const std::uint8_t in[kT0Bytes]) {
  bitpack::unpack<13>(in, kN, t0.c);
  for (auto& c : t0.c) c = (1 << (kD - 1)) - c;
}
KELO_PQ_VECTOR_DISPATCH(void, unpack_t0, (Poly& t0, const std::uint8_t in[kT0Bytes]), (t0, in))

// w1Encode: the 4-bit high parts two to a byte.
KELO_PQ_VECTOR_BODY void pack_w1_body(std::uint8_t packed[kK * kW1Bytes], const VecK& w1) {
  for (int i = 0; i < kK; ++i)
    for (int n = 0; n < kN / 2; ++n)
      packed[i * kW1Bytes + n] = static_cast<std::uint8_t>(w1[i].c[2 * n] | (w1[i].c[2 * n + 1] << 4));
}
KELO_PQ_VECTOR_DISPATCH(void, pack_w1, (std::uint8_t packed[kK * kW1Bytes], const VecK& w1), (packed, w1))

void hash_w1(std::uint8_t c_tilde[kCTildeBytes], const std::uint8_t mu[64], const VecK& w1) {
  std::uint8_t packed[kK * kW1Bytes];
  pack_w1(packed, w1);
  auto h = keccak::shake256();
  h.absorb({mu, 64});
  h.absorb(packed);
  h.squeeze({c_tilde, kCTildeBytes});
}

}  // namespace

KeyPair keygen_internal(std::span<const std::uint8_t, kSeedBytes> xi) {
  KeyPair kp{};
  std::uint8_t seeds[128];  // rho || rho' || K
  {
    auto h = keccak::shake256();
    h.absorb(xi);
    const std::uint8_t kl[2] = {kK, kL};
    h.absorb(kl);
    h.squeeze(seeds);
  }
  const std::uint8_t* rho = seeds;
  const std::uint8_t* rho_prime = seeds + 32;
  const std::uint8_t* key = seeds + 96;

  VecL s1, s1_hat;
  VecK s2, t;
  WipeOnExit<VecL> w1{s1}, w2{s1_hat};
  WipeOnExit<VecK> w3{s2}, w4{t};
  expand_s(s1, s2, rho_prime);
  for (int j = 0; j < kL; ++j) {
    s1_hat[j] = s1[j];
    ntt(s1_hat[j]);
  }

  std::uint8_t* pk = kp.pk.data();
  std::uint8_t* sk = kp.sk.data();
  std::memcpy(pk, rho, 32);
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  std::uint8_t* sk_s1 = sk + 128;
  std::uint8_t* sk_s2 = sk_s1 + kL * kEtaBytes;
  std::uint8_t* sk_t0 = sk_s2 + kK * kEtaBytes;

  // Each row of t is computed and packed as soon as its entries of A are
  // sampled, rows in order, and tr = H(pk) absorbs the public key on lane 0
  // as it grows: the hash's fifteen blocks ride in the sampling's
  // permutations instead of running on their own after it.
  Matrix a;
  std::int32_t t1[kN], t0[kN];
  int sampled[kK] = {}, rows = 0;
  auto after_entry = [&](int e) {
    ++sampled[e / kL];
    for (; rows < kK && sampled[rows] == kL; ++rows) {
      const int i = rows;
      dot<kL>(t[i], a[i], s1_hat);
      inv_ntt(t[i]);
      stage_t(t1, t0, t[i], s2[i]);
      pack_t(pk + 32 + i * kT1Bytes, sk_t0 + i * kT0Bytes, t1, t0);
    }
  };
  bool tr_started = false;
  auto tr_side = [&](keccak::SpongeLanes& lanes) {
    if (!tr_started) {
      lanes.start(0, keccak::kShake256Rate, 0x1F, kp.pk);
      tr_started = true;
    } else if (lanes.squeezing(0)) {
      lanes.read(0, sk + 64, 64);
      return false;
    }
    lanes.set_ready(0, 32 + static_cast<std::size_t>(rows) * kT1Bytes);
    return true;
  };
  // The hash takes lane 0 after two rounds of eight entries, when half of
  // the key is there to absorb; the other fourteen take two rounds of seven,
  // so the thirty still take four rounds.
  expand_a(a, rho, tr_side, after_entry, 16);
  kelo::secure_wipe(t0, sizeof t0);
  for (int j = 0; j < kL; ++j) pack_eta(sk_s1 + j * kEtaBytes, s1[j]);
  for (int i = 0; i < kK; ++i) pack_eta(sk_s2 + i * kEtaBytes, s2[i]);
  kelo::secure_wipe(seeds, sizeof seeds);
  return kp;
}

std::optional<Signature> sign(const SecretKey& sk, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t, 32> rnd) {
  const std::uint8_t* rho = sk.data();
  const std::uint8_t* key = sk.data() + 32;
  const std::uint8_t* tr = sk.data() + 64;
  const std::uint8_t* sk_s1 = sk.data() + 128;
  const std::uint8_t* sk_s2 = sk_s1 + kL * kEtaBytes;
  const std::uint8_t* sk_t0 = sk_s2 + kK * kEtaBytes;

  // About 90 KB of working state: on the heap, so signing is fine on small
  // thread stacks, and wiped as one block.
  struct Secrets {
    Matrix a;
    VecL s1_hat, y, y_hat, z;
    VecK s2_hat, t0_hat, w, w1, tmp, r;
    Poly c_hat;
    std::uint8_t mu[64], rho_pp[64];
    std::uint8_t key_rnd[64];
    std::uint8_t w1_packed[kK * kW1Bytes];
  };
  auto* sec = new Secrets;
  struct Free {
    Secrets* p;
    ~Free() {
      kelo::secure_wipe(p, sizeof *p);
      delete p;
    }
  } free_secrets{sec};
  Secrets& S = *sec;

  for (int j = 0; j < kL; ++j) {
    unpack_eta(S.s1_hat[j], sk_s1 + j * kEtaBytes);
    ntt(S.s1_hat[j]);
  }
  for (int i = 0; i < kK; ++i) {
    unpack_eta(S.s2_hat[i], sk_s2 + i * kEtaBytes);
    ntt(S.s2_hat[i]);
    unpack_t0(S.t0_hat[i], sk_t0 + i * kT0Bytes);
    ntt(S.t0_hat[i]);
  }
  // mu = H(tr || M'), then rho'' = H(K || rnd || mu), beside ExpandA.
  Matrix& a = S.a;
  TrPrefix tr_m;
  std::memcpy(tr_m.tr(), tr, 64);
  std::memcpy(S.key_rnd, key, 32);
  std::memcpy(S.key_rnd + 32, rnd.data(), 32);
  LaneChain chain;
  chain.add(tr_m.bytes, message, S.mu, 64);
  chain.add(S.key_rnd, S.mu, S.rho_pp, 64);
  expand_a(a, rho, chain);

  Signature sig{};
  std::uint8_t* c_tilde = sig.data();
  MaskLanes masks(S.rho_pp);
  masks.start(0);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    masks.finish();
    masks.unpack(S.y);
    for (int j = 0; j < kL; ++j) {
      S.y_hat[j] = S.y[j];
      ntt(S.y_hat[j]);
    }
    for (int i = 0; i < kK; ++i) {
      dot<kL>(S.w[i], a[i], S.y_hat);
      inv_ntt(S.w[i]);
      stage_w(S.w[i], S.w1[i]);
    }
    // c~ = H(mu || w1Encode(w1)) on lane 0, the next masks on lanes 1..5.
    pack_w1(S.w1_packed, S.w1);
    masks.start((attempt + 1) * kL);
    keccak::SpongeLanes& lanes = masks.lanes();
    lanes.start(0, keccak::kShake256Rate, 0x1F, {S.mu, 64}, S.w1_packed);
    while (!lanes.squeezing(0)) masks.step();
    lanes.read(0, c_tilde, kCTildeBytes);
    // SampleInBall's stream on lane 0, its blocks beside the masks' next.
    lanes.start(0, keccak::kShake256Rate, 0x1F, {c_tilde, kCTildeBytes});
    std::uint8_t ball[keccak::kShake256Rate];
    auto next_ball = [&](std::uint8_t* b) {
      masks.step();
      lanes.read(0, b, keccak::kShake256Rate);
    };
    next_ball(ball);
    sample_in_ball(S.c_hat, ball, next_ball);
    ntt(S.c_hat);

    // r = w - c s2, whose low bits must stay clear of the rounding boundary,
    // before z: its check turns down about two attempts in three, z's one in
    // three, so testing it first computes fewer products.
    bool reject = false;
    for (int i = 0; i < kK && !reject; ++i) {
      pointwise(S.tmp[i], S.c_hat, S.s2_hat[i]);
      inv_ntt(S.tmp[i]);
      reject = stage_r(S.r[i], S.w[i], S.tmp[i]);
    }
    if (reject) continue;
    for (int j = 0; j < kL && !reject; ++j) {
      pointwise(S.z[j], S.c_hat, S.s1_hat[j]);
      inv_ntt(S.z[j]);
      reject = stage_z(S.z[j], S.y[j]);
    }
    if (reject) continue;
    // Hints from c t0.
    int hints = 0;
    for (int i = 0; i < kK && !reject; ++i) {
      pointwise(S.tmp[i], S.c_hat, S.t0_hat[i]);
      inv_ntt(S.tmp[i]);
      hints += stage_hint(S.w1[i], S.tmp[i], S.r[i], &reject);  // w1 now holds the hints
    }
    if (reject || hints > kOmega) continue;

    std::uint8_t* out = sig.data() + kCTildeBytes;
    std::int32_t packed[kN];
    for (int j = 0; j < kL; ++j) {
      for (int n = 0; n < kN; ++n) packed[n] = kGamma1 - S.z[j].c[n];
      bitpack::pack<20>(packed, kN, out + j * kZBytes);
    }
    std::uint8_t* hint = out + kL * kZBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (S.w1[i].c[n]) hint[index++] = static_cast<std::uint8_t>(n);
      hint[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    return sig;
  }
  return std::nullopt;
}

bool verify(const PublicKey& pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (signature.size() != kSignatureBytes) return false;
  const std::uint8_t* c_tilde = signature.data();
  VecL z;
  VecK h, t1_hat, w;
  for (int j = 0; j < kL; ++j) {
    unpack_gamma1(z[j], signature.data() + kCTildeBytes + j * kZBytes);
    if (exceeds(z[j], kGamma1 - kBeta)) return false;
  }
  if (!hint_decode(h, signature.data() + kCTildeBytes + kL * kZBytes)) return false;

  // tr = H(pk), then mu = H(tr || M'), beside ExpandA.
  Matrix a;
  TrPrefix tr_m;
  std::uint8_t mu[64];
  LaneChain chain;
  chain.add(pk, {}, tr_m.tr(), 64);
  chain.add(tr_m.bytes, message, mu, 64);
  expand_a(a, pk.data(), chain);
  Poly c;
  sample_in_ball(c, c_tilde);
  ntt(c);
  for (int i = 0; i < kK; ++i) {
    bitpack::unpack<10>(pk.data() + 32 + i * kT1Bytes, kN, t1_hat[i].c);
    for (auto& v : t1_hat[i].c) v <<= kD;
    ntt(t1_hat[i]);
  }
  for (auto& p : z) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly ct1;
    dot<kL>(w[i], a[i], z);
    pointwise(ct1, c, t1_hat[i]);
    // The difference, in (-2q, 2q), back below q for the transform.
    for (int n = 0; n < kN; ++n) {
      const std::int32_t d = w[i].c[n] - ct1.c[n];
      w[i].c[n] = d - ((d + (1 << 22)) >> 23) * kQ;
    }
    inv_ntt(w[i]);
    for (int n = 0; n < kN; ++n) w[i].c[n] = use_hint(h[i].c[n], freeze(w[i].c[n]));
  }
  std::uint8_t c_check[kCTildeBytes];
  hash_w1(c_check, mu, w);
  return std::memcmp(c_check, c_tilde, kCTildeBytes) == 0;
}

}  // namespace protocol::pq::ml_dsa65
