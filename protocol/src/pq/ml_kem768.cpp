#include "protocol/pq/ml_kem768.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "pq/bitpack.hpp"
#include "pq/keccak.hpp"
#include "pq/ml_kem_poly.hpp"
#include "pq/rej_sample.hpp"
#include "pq/vector_dispatch.hpp"

namespace protocol::pq::ml_kem768 {
namespace {

constexpr int kK = 3;
constexpr int kN = 256;
constexpr std::int32_t kQ = 3329;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPkePrivBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kDu = 10, kDv = 4;  // pack10 and unpack10 below
constexpr std::size_t kC1Bytes = kK * kN * kDu / 8;  // 960

static_assert(kEncapsulationKeyBytes == kK * kPolyBytes + 32);
static_assert(kDecapsulationKeyBytes == kPkePrivBytes + kEncapsulationKeyBytes + 64);
static_assert(kCiphertextBytes == kC1Bytes + kN * kDv / 8);

using ml_kem_poly::Poly;
using ml_kem_poly::basemul_sum;
using ml_kem_poly::cbd2;
using ml_kem_poly::decode12;
using ml_kem_poly::encode12;
using ml_kem_poly::inv_ntt;
using ml_kem_poly::ntt;
using ml_kem_poly::reduce_unsigned;
using ml_kem_poly::to_ntt_order;
using PolyVec = Poly[kK];

// Wipes a stack buffer that held secrets when the scope ends.
template <class T>
struct WipeOnExit {
  T& v;
  ~WipeOnExit() { kelo::secure_wipe(&v, sizeof v); }
};

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16
constexpr std::int32_t kR2 = 1353;     // 2^32 mod q

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t mont(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::uint32_t>(a) *
                                           static_cast<std::uint32_t>(static_cast<std::int32_t>(kQinv)));
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}
static_assert((std::int64_t{1} << 32) % kQ == kR2);

// round(2^d * x / q) mod 2^d for x in [0, q), by multiplication so the time
// does not depend on x.
template <unsigned d>
constexpr std::uint16_t compress(std::int16_t x) {
  const std::uint64_t n = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << d) + kQ / 2;
  return static_cast<std::uint16_t>(((n * 10321340ULL) >> 35) & ((1u << d) - 1));
}

template <unsigned d>
constexpr std::int16_t decompress(std::uint16_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

template <unsigned d>
constexpr bool compress_is_exact() {
  for (std::int32_t x = 0; x < kQ; ++x) {
    const std::uint32_t want = ((static_cast<std::uint32_t>(x) << d) + kQ / 2) / kQ % (1u << d);
    if (compress<d>(static_cast<std::int16_t>(x)) != want) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<4>() && compress_is_exact<10>());


// Compress_d of a whole polynomial in [0, q).
template <unsigned d>
KELO_PQ_VECTOR_BODY void compress_poly_body(std::uint16_t* out, const Poly& p) {
  for (int n = 0; n < kN; ++n) out[n] = compress<d>(p.c[n]);
}

template <unsigned d>
KELO_PQ_VECTOR_BODY void decompress_poly_body(Poly& p, const std::uint16_t* in) {
  for (int n = 0; n < kN; ++n) p.c[n] = decompress<d>(in[n]);
}

// One instance per d of the two-way build of vector_dispatch.hpp.
template <unsigned d>
struct PolyCompress {
  static KELO_PQ_VECTOR_BODY void compress_body(std::uint16_t* out, const Poly& p) { compress_poly_body<d>(out, p); }
  static KELO_PQ_VECTOR_BODY void decompress_body(Poly& p, const std::uint16_t* in) { decompress_poly_body<d>(p, in); }
  KELO_PQ_VECTOR_DISPATCH_AS(static, void, compress, (std::uint16_t * out, const Poly& p), (out, p))
  KELO_PQ_VECTOR_DISPATCH_AS(static, void, decompress, (Poly & p, const std::uint16_t* in), (p, in))
};

template <unsigned d>
void compress_poly(std::uint16_t* out, const Poly& p) {
  PolyCompress<d>::compress(out, p);
}

template <unsigned d>
void decompress_poly(Poly& p, const std::uint16_t* in) {
  PolyCompress<d>::decompress(p, in);
}

// ---- hashing and sampling ----------------------------------------------------

// Three blocks of SHAKE128 hold 224 candidates at most two blocks in, so
// SampleNTT needs at least three; they are enough but for about one entry
// in a hundred, which then takes one block at a time.
constexpr std::size_t kFirstBlocks = 3;
constexpr std::size_t kStreamBytes = kFirstBlocks * keccak::kShake128Rate;

// One hash or XOF run of an operation. The runner gives the jobs of one
// operation to eight sponge lanes as lanes come free and their inputs exist,
// so the long hashes of the keys and ciphertext (nine permutations each)
// carry the matrix and noise sampling along instead of running on their own.
struct Job {
  std::size_t rate;
  std::uint8_t domain;
  std::span<const std::uint8_t> a, b;  // the input a || b
  int after;                           // a job whose output the input holds, or -1
  std::uint8_t* out;                   // the first len bytes of output, or
  std::size_t len;                     // with coeffs, kStreamBytes of room
  std::int16_t* coeffs;                // SampleNTT's rejection from the stream
  int ctr = 0;
  std::size_t blocks = 0;
  std::size_t ready = SIZE_MAX;  // bytes of the input that exist so far
  bool started = false, done = false;
};

constexpr std::uint8_t kShakeDomain = 0x1F, kSha3Domain = 0x06;

// The most any operation runs: two hashes, seven noise samples, nine entries.
struct JobList {
  Job items[2 + 2 * kK + 1 + kK * kK];
  std::size_t n = 0;
  int push_back(const Job& j) {
    items[n] = j;
    return static_cast<int>(n++);
  }
  std::span<Job> all() { return {items, n}; }
  Job& operator[](int i) { return items[i]; }
};

// A lane's output after a step, to its job; true when the job is done.
bool take_output(const keccak::SpongeLanes& lanes, int l, Job& job) {
  if (job.coeffs == nullptr) {
    lanes.read(l, job.out, job.len);
    return true;
  }
  if (job.blocks < kFirstBlocks) {
    lanes.read(l, job.out + job.blocks * job.rate, job.rate);
    if (++job.blocks < kFirstBlocks) return false;
    job.ctr = rej::kem_uniform(job.coeffs, 0, job.out, kStreamBytes);
  } else {
    lanes.read(l, job.out, job.rate);
    job.ctr = rej::kem_uniform(job.coeffs, job.ctr, job.out, job.rate);
  }
  return job.ctr == kN;
}

// after_step() runs after every step; it may add jobs and make more of a
// job's input ready.
template <class AfterStep>
void run_jobs(JobList& list, AfterStep&& after_step) {
  constexpr int kLanes = keccak::SpongeLanes::kLanes;
  keccak::SpongeLanes lanes;
  int lane_job[kLanes];
  std::fill(std::begin(lane_job), std::end(lane_job), -1);
  std::size_t first_waiting = 0;
  for (;;) {
    const std::span<Job> jobs = list.all();
    int free_lane = 0;
    for (std::size_t i = first_waiting; i < jobs.size(); ++i) {
      Job& job = jobs[i];
      if (job.started) {
        if (i == first_waiting) ++first_waiting;
        continue;
      }
      if (job.after >= 0 && !jobs[static_cast<std::size_t>(job.after)].done) continue;
      while (free_lane < kLanes && lane_job[free_lane] >= 0) ++free_lane;
      if (free_lane == kLanes) break;
      job.started = true;
      lanes.start(free_lane, job.rate, job.domain, job.a, job.b);
      lane_job[free_lane] = static_cast<int>(i);
    }
    unsigned busy = 0;
    for (int l = 0; l < kLanes; ++l) {
      if (lane_job[l] < 0) continue;
      busy |= 1u << l;
      const Job& job = jobs[static_cast<std::size_t>(lane_job[l])];
      if (job.ready != SIZE_MAX) lanes.set_ready(l, job.ready);
    }
    if (busy == 0) break;
    lanes.step(busy);
    for (int l = 0; l < kLanes; ++l) {
      if (lane_job[l] < 0 || !lanes.squeezing(l)) continue;
      Job& job = jobs[static_cast<std::size_t>(lane_job[l])];
      job.done = take_output(lanes, l, job);
      if (job.done) lane_job[l] = -1;
    }
    after_step();
  }
}

void run_jobs(JobList& list) {
  run_jobs(list, [] {});
}

// Byte strings a job reads after the seed: the matrix indices (j, i) and the
// noise counters.
struct Suffixes {
  std::uint8_t ji[kK * kK][2];
  std::uint8_t nonce[2 * kK + 1];
  Suffixes() {
    for (int e = 0; e < kK * kK; ++e) {
      ji[e][0] = static_cast<std::uint8_t>(e % kK);
      ji[e][1] = static_cast<std::uint8_t>(e / kK);
    }
    for (int i = 0; i < 2 * kK + 1; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  }
};
const Suffixes kSuffixes;

constexpr std::size_t kPrfBytes = 128;  // eta = 2
static_assert(kPrfBytes <= keccak::kShake256Rate);

// The sampled coefficients of the matrix (in the standard order) and the
// PRF output of the noise polynomials.
struct Samples {
  alignas(32) std::int16_t coeffs[kK * kK][kN + 16];  // rows 32-byte aligned, with the two spare entries
  std::uint8_t stream[kK * kK][kStreamBytes];
  std::uint8_t prf[2 * kK + 1][kPrfBytes];
  ~Samples() { kelo::secure_wipe(prf, sizeof prf); }
};

// PRF(seed, i) into s.prf[i] once job `after` has written seed.
int add_noise(JobList& jobs, Samples& s, const std::uint8_t* seed, int i, int after) {
  return jobs.push_back(Job{keccak::kShake256Rate, kShakeDomain, {seed, 32}, {&kSuffixes.nonce[i], 1}, after,
                            s.prf[i], kPrfBytes, nullptr});
}

// SampleNTT(rho || j || i) of entry e = 3i + j.
int add_entry(JobList& jobs, Samples& s, const std::uint8_t* rho, int e) {
  return jobs.push_back(Job{keccak::kShake128Rate, kShakeDomain, {rho, 32}, kSuffixes.ji[e], -1, s.stream[e],
                            kStreamBytes, s.coeffs[e]});
}

// The first n noise samples and every entry.
void add_sampling(JobList& jobs, Samples& s, const std::uint8_t* rho, const std::uint8_t* seed, int n, int after) {
  for (int i = 0; i < n; ++i) add_noise(jobs, s, seed, i, after);
  for (int e = 0; e < kK * kK; ++e) add_entry(jobs, s, rho, e);
}

// The transpose of A-hat in our NTT order from the sampled entries.
void transposed_matrix(Poly (&at)[kK][kK], const Samples& s) {
  for (int e = 0; e < kK * kK; ++e) to_ntt_order(at[e % kK][e / kK], s.coeffs[e]);
}

// v += e2 + Decompress_1(m), bit by bit without branches.
KELO_PQ_VECTOR_BODY void add_message_body(Poly& v, const Poly& e2, const std::uint8_t m[32]) {
  for (int i = 0; i < kN / 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::int16_t bit = static_cast<std::int16_t>((m[i] >> j) & 1);
      v.c[8 * i + j] = static_cast<std::int16_t>(v.c[8 * i + j] + e2.c[8 * i + j] + (-bit & ((kQ + 1) / 2)));
    }
}
KELO_PQ_VECTOR_DISPATCH(void, add_message, (Poly& v, const Poly& e2, const std::uint8_t m[32]), (v, e2, m))

// t = t * 2^16 + e (undoing the product's Montgomery factor), into [0, q).
KELO_PQ_VECTOR_BODY void add_noise_unsigned_body(Poly& t, const Poly& e) {
  for (int n = 0; n < kN; ++n) {
    const std::int16_t v = static_cast<std::int16_t>(mont(kR2 * t.c[n]) + e.c[n]);
    t.c[n] = v;
  }
  ml_kem_poly::reduce_unsigned(t);
}
KELO_PQ_VECTOR_DISPATCH(void, add_noise_unsigned, (Poly& t, const Poly& e), (t, e))

// ---- K-PKE -----------------------------------------------------------------------

void hash_g(std::uint8_t out[64], std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  auto g = keccak::sha3_512();
  g.absorb(a);
  g.absorb(b);
  g.squeeze({out, 64});
}

// t_hat from ek; false when ek holds a value of q or more.
bool decode_ek(PolyVec& t_hat, const std::uint8_t* ek) {
  bool in_range = true;
  for (int i = 0; i < kK; ++i) in_range &= decode12(t_hat[i], ek + i * kPolyBytes);
  return in_range;
}

// K-PKE.Encrypt(ek, m, r) into c, given ek's vector t_hat, and the
// transposed matrix and the noise of r sampled.
void pke_encrypt(std::uint8_t* c, const PolyVec& t_hat, const std::uint8_t m[32], const Samples& samples) {
  Poly at[kK][kK];
  transposed_matrix(at, samples);

  PolyVec y, e1, u;
  Poly e2, v;
  WipeOnExit<PolyVec> wy{y}, we1{e1}, wu{u};
  WipeOnExit<Poly> we2{e2}, wv{v};
  Poly* noise[7] = {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2};
  for (int i = 0; i < 7; ++i) cbd2(*noise[i], samples.prf[i]);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    basemul_sum(u[i], at[i], y, kK);
    inv_ntt(u[i]);
    for (int n = 0; n < kN; ++n) u[i].c[n] = static_cast<std::int16_t>(u[i].c[n] + e1[i].c[n]);
    reduce_unsigned(u[i]);
  }
  basemul_sum(v, t_hat, y, kK);
  inv_ntt(v);
  add_message(v, e2, m);
  reduce_unsigned(v);

  std::uint16_t packed[kN];
  for (int i = 0; i < kK; ++i) {
    compress_poly<kDu>(packed, u[i]);
    ml_kem_poly::pack10(packed, c + i * kN * kDu / 8);
  }
  compress_poly<kDv>(packed, v);
  bitpack::pack<kDv>(packed, kN, c + kC1Bytes);
  kelo::secure_wipe(packed, sizeof packed);
}

// K-PKE.Decrypt(dk_pke, c) into m.
void pke_decrypt(std::uint8_t m[32], const std::uint8_t* dk_pke, const std::uint8_t* c) {
  PolyVec s_hat, u;
  Poly w, v;
  WipeOnExit<PolyVec> ws{s_hat}, wu{u};
  WipeOnExit<Poly> ww{w}, wv{v};
  std::uint16_t packed[kN];
  for (int i = 0; i < kK; ++i) {
    ml_kem_poly::unpack10(c + i * kN * kDu / 8, packed);
    decompress_poly<kDu>(u[i], packed);
    ntt(u[i]);
    decode12(s_hat[i], dk_pke + i * kPolyBytes);
  }
  bitpack::unpack<kDv>(c + kC1Bytes, kN, packed);
  decompress_poly<kDv>(v, packed);

  basemul_sum(w, s_hat, u, kK);
  inv_ntt(w);
  for (int n = 0; n < kN; ++n) w.c[n] = static_cast<std::int16_t>(v.c[n] - w.c[n]);
  reduce_unsigned(w);
  compress_poly<1>(packed, w);
  bitpack::pack<1>(packed, kN, m);
  kelo::secure_wipe(packed, sizeof packed);
}

// Keeps the optimiser from turning masks back into branches.
inline std::uint8_t value_barrier(std::uint8_t v) {
  asm("" : "+r"(v));
  return v;
}

}  // namespace

KeyPair keygen_internal(std::span<const std::uint8_t, kSeedBytes> seed) {
  KeyPair kp{};
  std::uint8_t rho_sigma[64];
  const std::uint8_t k_byte = kK;
  hash_g(rho_sigma, seed.first<32>(), {&k_byte, 1});
  const std::uint8_t* rho = rho_sigma;
  const std::uint8_t* sigma = rho_sigma + 32;

  // Rows of t are computed as their entries and noise arrive, and H(ek)
  // absorbs each as it is encoded, beside the sampling still running: row 0
  // and s first, so that the nine blocks of the hash start early. The jobs
  // are ordered so that the lanes come free in whole groups of four: the
  // second group samples four entries once its noise is drawn, and the last
  // entry and noise join the hash in the first group, whose steps the hash
  // needs anyway, rather than a group of their own.
  Samples samples;
  PolyVec s, e, t;
  WipeOnExit<PolyVec> ws{s}, we{e}, wt{t};
  Poly a_row[kK];
  JobList jobs;
  int entry[kK * kK], noise_s[kK], noise_e[kK];
  for (int j = 0; j <= kK; ++j) entry[j] = add_entry(jobs, samples, rho, j);
  for (int i = 0; i < kK; ++i) noise_s[i] = add_noise(jobs, samples, sigma, i, -1);
  noise_e[0] = add_noise(jobs, samples, sigma, kK, -1);
  for (int j = kK + 1; j < kK * kK; ++j) entry[j] = add_entry(jobs, samples, rho, j);
  for (int r = 1; r < kK; ++r) noise_e[r] = add_noise(jobs, samples, sigma, kK + r, -1);
  bool s_ready = false;
  int rows = 0, hash = -1;
  auto next_rows = [&] {
    if (!s_ready && jobs[noise_s[0]].done && jobs[noise_s[1]].done && jobs[noise_s[2]].done) {
      for (int i = 0; i < kK; ++i) {
        cbd2(s[i], samples.prf[i]);
        ntt(s[i]);
      }
      s_ready = true;
    }
    for (; rows < kK && s_ready && jobs[noise_e[rows]].done; ++rows) {
      const int r = rows;
      bool sampled = true;
      for (int j = 0; j < kK; ++j) sampled = sampled && jobs[entry[kK * r + j]].done;
      if (!sampled) break;
      for (int j = 0; j < kK; ++j) to_ntt_order(a_row[j], samples.coeffs[kK * r + j]);
      cbd2(e[r], samples.prf[kK + r]);
      ntt(e[r]);
      basemul_sum(t[r], a_row, s, kK);
      add_noise_unsigned(t[r], e[r]);
      encode12(t[r], kp.ek.data() + r * kPolyBytes);
      if (r == kK - 1) std::memcpy(kp.ek.data() + kK * kPolyBytes, rho, 32);
    }
    if (rows > 0 && hash < 0)
      hash = jobs.push_back(Job{keccak::kSha3_256Rate, kSha3Domain, kp.ek, {}, -1,
                                kp.dk.data() + kPkePrivBytes + kEncapsulationKeyBytes, 32, nullptr});
    if (hash >= 0) jobs[hash].ready = rows == kK ? kEncapsulationKeyBytes : rows * kPolyBytes;
  };
  run_jobs(jobs, next_rows);

  for (int i = 0; i < kK; ++i) {
    reduce_unsigned(s[i]);
    encode12(s[i], kp.dk.data() + i * kPolyBytes);
  }

  std::uint8_t* dk = kp.dk.data();
  std::memcpy(dk + kPkePrivBytes, kp.ek.data(), kEncapsulationKeyBytes);
  std::memcpy(dk + kPkePrivBytes + kEncapsulationKeyBytes + 32, seed.data() + 32, 32);
  kelo::secure_wipe(rho_sigma, sizeof rho_sigma);
  return kp;
}

bool encapsulation_key_valid(const EncapsulationKey& ek) {
  PolyVec t_hat;
  return decode_ek(t_hat, ek.data());
}

std::optional<Encapsulation> encaps_internal(const EncapsulationKey& ek,
                                             std::span<const std::uint8_t, 32> m) {
  PolyVec t_hat;
  if (!decode_ek(t_hat, ek.data())) return std::nullopt;
  Encapsulation out{};
  std::uint8_t h_ek[32]{}, k_r[64]{};  // written by the jobs
  Samples samples;
  JobList jobs;
  const int h = jobs.push_back(Job{keccak::kSha3_256Rate, kSha3Domain, ek, {}, -1, h_ek, 32, nullptr});
  const int g = jobs.push_back(Job{keccak::kSha3_512Rate, kSha3Domain, m, h_ek, h, k_r, 64, nullptr});
  add_sampling(jobs, samples, ek.data() + kK * kPolyBytes, k_r + 32, 2 * kK + 1, g);
  run_jobs(jobs);
  pke_encrypt(out.ciphertext.data(), t_hat, m.data(), samples);
  std::memcpy(out.shared_secret.data(), k_r, 32);
  kelo::secure_wipe(k_r, sizeof k_r);
  return out;
}

SharedSecret decaps(const DecapsulationKey& dk, const Ciphertext& c) {
  const std::uint8_t* dk_pke = dk.data();
  const std::uint8_t* ek = dk.data() + kPkePrivBytes;
  const std::uint8_t* h = ek + kEncapsulationKeyBytes;
  const std::uint8_t* z = h + 32;

  std::uint8_t m[32], k_r[64], k_bar[32];
  Ciphertext c2;
  pke_decrypt(m, dk_pke, c.data());
  Samples samples;
  JobList jobs;
  jobs.push_back(Job{keccak::kShake256Rate, kShakeDomain, {z, 32}, c, -1, k_bar, 32, nullptr});
  const int g = jobs.push_back(Job{keccak::kSha3_512Rate, kSha3Domain, m, {h, 32}, -1, k_r, 64, nullptr});
  add_sampling(jobs, samples, ek + kK * kPolyBytes, k_r + 32, 2 * kK + 1, g);
  run_jobs(jobs);
  PolyVec t_hat;
  decode_ek(t_hat, ek);  // decapsulation takes its ek values mod q, unchecked
  pke_encrypt(c2.data(), t_hat, m, samples);

  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextBytes; ++i) diff |= c[i] ^ c2[i];
  // 0xFF when the ciphertexts are equal, 0x00 otherwise.
  const std::uint8_t equal = value_barrier(
      static_cast<std::uint8_t>((static_cast<std::uint32_t>(diff) - 1) >> 8));
  SharedSecret out;
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>((k_r[i] & equal) | (k_bar[i] & static_cast<std::uint8_t>(~equal)));
  kelo::secure_wipe(m, sizeof m);
  kelo::secure_wipe(k_r, sizeof k_r);
  kelo::secure_wipe(k_bar, sizeof k_bar);
  kelo::secure_wipe(c2.data(), c2.size());
  return out;
}

}  // namespace protocol::pq::ml_kem768
