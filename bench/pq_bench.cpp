// ML-KEM-768 and ML-DSA-65: our six operations side by side, in one process,
// with the pq-crystals code of the algorithms' own teams on the same inputs
// (their `ref` beside our scalar path, their AVX2 code beside our AVX2 and
// AVX-512 paths), when the shared reference tree was there at configure time;
// otherwise with @noble/post-quantum (tests/oracles/pq_vectors.mjs serve).
// Both sides derive the same keys and sign the same message with the same
// sequence of signing randomness (signing time depends on it through the
// rejection loop), and must produce the same bytes. See side_by_side.hpp for
// how the two are alternated.
//
//   pq_bench [--rounds=N] [--warm=SECONDS] [--batch-ms=MS] [--cold-runs=N] [--no-cold]
//            [--reference=noble]
//   pq_bench --benchmark_filter=...   our side alone, under Google Benchmark
// Without KELO_CPU_PATH the program runs itself once per CPU path this host
// takes (scalar, avx2, avx512); with it, that path only.
// Pin it for steadier figures:
//   taskset -c 2,3 pq_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "protocol/pq/ml_dsa65.hpp"
#include "protocol/pq/ml_kem768.hpp"
#include "min_median.hpp"
#include "side_by_side.hpp"

namespace kem = protocol::pq::ml_kem768;
namespace dsa = protocol::pq::ml_dsa65;
namespace sbs = side_by_side;

namespace {

// n bytes of a fixed pattern, different for every tag.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(int tag) {
  std::array<std::uint8_t, N> out{};
  // The tag only changes the start value of a linear congruential generator. The bytes are taken
  // from the top of x because the low bits of such a generator repeat after a short period.
  std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(tag);
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Both the size of the signing randomness table and the number of signatures in a batch. Keeping
// the two equal makes every batch use each entry once.
constexpr std::size_t kRnds = 64;

// The one table of inputs both sides use.
struct Inputs {
  // The tags must stay distinct, or two inputs would start with the same bytes. The table below
  // takes 700 to 763, clear of the four single tags.
  std::array<std::uint8_t, 64> kem_seed = pattern<64>(100);
  std::array<std::uint8_t, 32> kem_m = pattern<32>(200);
  std::array<std::uint8_t, 32> dsa_xi = pattern<32>(400);
  std::array<std::uint8_t, 100> msg = pattern<100>(500);
  std::vector<std::array<std::uint8_t, 32>> rnds;
  Inputs() {
    for (std::size_t i = 0; i < kRnds; ++i) rnds.push_back(pattern<32>(700 + static_cast<int>(i)));
  }
};

// Built on the first call and kept until the program ends, so the closures below can hold
// references into it without owning anything.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Two lower-case digits per byte, high half first: 0x3f becomes "3f". Digests from both sides are
// compared as such strings, so the case matters.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The values are all hex digits, so they can be put between quotes without any escaping.
std::string inputs_json() {
  const auto& in = inputs();
  std::string rnds;
  for (const auto& r : in.rnds) rnds += (rnds.empty() ? "\"" : ",\"") + hex(r) + "\"";
  return "{\"kem_seed\":\"" + hex(in.kem_seed) + "\",\"kem_m\":\"" + hex(in.kem_m) +
         "\",\"dsa_xi\":\"" + hex(in.dsa_xi) + "\",\"msg\":\"" + hex(in.msg) + "\",\"rnds\":[" +
         rnds + "]}";
}

// The state every operation starts from.
struct State {
  // These initialisers run in declaration order and depend on it: the encapsulation needs the key
  // pair above it, and the signature needs the signing key. Each dereference takes for granted
  // that the operation succeeded on these fixed inputs.
  kem::KeyPair kem_kp = kem::keygen_internal(inputs().kem_seed);
  kem::Encapsulation enc = *kem::encaps_internal(kem_kp.ek, inputs().kem_m);
  dsa::KeyPair dsa_kp = dsa::keygen_internal(inputs().dsa_xi);
  dsa::Signature sig = *dsa::sign(dsa_kp.sk, inputs().msg, inputs().rnds[0]);
  std::size_t next_rnd = 0;
};

// SHA-256 of ek || ct || ss || pk || sig, as node reports it, so a run
// shows that both sides did the same work.
std::string outputs_digest(const State& s) {
  // The order of the parts is a contract with the other side: CrystalsState::digest appends them
  // in the same order, and a change in one alone would make equal results compare as different.
  std::vector<std::uint8_t> all;
  auto add = [&](std::span<const std::uint8_t> b) { all.insert(all.end(), b.begin(), b.end()); };
  add(s.kem_kp.ek);
  add(s.enc.ciphertext);
  add(std::span<const std::uint8_t>(s.enc.shared_secret.data(), s.enc.shared_secret.size()));
  add(s.dsa_kp.pk);
  add(s.sig);
  std::array<std::uint8_t, 32> md{};
  unsigned len = 0;
  EVP_Digest(all.data(), all.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hex(md);
}

// Hands a result to DoNotOptimize, so that the compiler cannot drop the computation as unused.
template <class T>
void keep(const T& v) {
  benchmark::DoNotOptimize(v);
}

// The closures keep a reference to s, so the State must outlive the returned list. The names are
// keys as well: BM_pq, CrystalsState::op and the node reference look operations up by them.
std::vector<sbs::Op> make_ops(State& s) {
  const auto& in = inputs();
  std::vector<sbs::Op> ops;
  ops.push_back({"kem_keygen", [&in] { keep(kem::keygen_internal(in.kem_seed)); }});
  ops.push_back({"kem_encaps", [&s, &in] { keep(kem::encaps_internal(s.kem_kp.ek, in.kem_m)); }});
  ops.push_back({"kem_decaps", [&s] { keep(kem::decaps(s.kem_kp.dk, s.enc.ciphertext)); }});
  ops.push_back({"dsa_keygen", [&in] { keep(dsa::keygen_internal(in.dsa_xi)); }});
  // A batch signs once with each rnd of the table, in order, on both sides.
  sbs::Op sign{"dsa_sign", [&s, &in] { keep(dsa::sign(s.dsa_kp.sk, in.msg, in.rnds[s.next_rnd++ % kRnds])); }};
  // Rewinds to the first entry, so each batch signs with rnds[0] to rnds[63] in order. Signing
  // time varies with the randomness, and batches that began elsewhere in the table would not be
  // doing the same work.
  sign.before_batch = [&s] { s.next_rnd = 0; };
  sign.calls = static_cast<long>(kRnds);
  ops.push_back(std::move(sign));
  ops.push_back({"dsa_verify", [&s, &in] { keep(dsa::verify(s.dsa_kp.pk, in.msg, s.sig)); }});
  return ops;
}

// Our side alone under Google Benchmark, on the same inputs.
void BM_pq(benchmark::State& state, const char* name) {
  // Static, so all registered benchmarks share one set of keys, made when the first of them runs.
  // The list after it refers to s and must come second.
  static State s;
  static const auto ops = make_ops(s);
  for (const auto& op : ops)
    if (op.name == name) {
      for (auto _ : state) op.ours();
      return;
    }
}
// The macro argument serves as the benchmark's name and, as a string, as the key BM_pq searches
// for, so it has to match a name in make_ops exactly.
#define PQ_BENCH(name) BENCHMARK_CAPTURE(BM_pq, name, #name)->Unit(benchmark::kMicrosecond)->Apply(min_and_median)
PQ_BENCH(kem_keygen);
PQ_BENCH(kem_encaps);
PQ_BENCH(kem_decaps);
PQ_BENCH(dsa_keygen);
PQ_BENCH(dsa_sign);
PQ_BENCH(dsa_verify);

#ifdef KELO_HAVE_PQ_CRYSTALS
}  // namespace
extern "C" {
// Supplies the random bytes for the next call of the other library. Its Dilithium key generation
// and signing take no seed argument, so the inputs shared by both sides reach them through this
// function.
void kelo_bench_set_randombytes(const std::uint8_t* bytes, std::size_t len);
// Declares the six entry points for one build, with p pasted into each name. The anonymous
// namespace is closed around these declarations because the functions are defined in another
// library and need external linkage.
#define KELO_PQC_DECLARE(p)                                                                          \
  int pqcrystals_kyber768_##p##_keypair_derand(std::uint8_t* pk, std::uint8_t* sk, const std::uint8_t* coins); \
  int pqcrystals_kyber768_##p##_enc_derand(std::uint8_t* ct, std::uint8_t* ss, const std::uint8_t* pk,         \
                                           const std::uint8_t* coins);                               \
  int pqcrystals_kyber768_##p##_dec(std::uint8_t* ss, const std::uint8_t* ct, const std::uint8_t* sk);          \
  int pqcrystals_dilithium3_##p##_keypair(std::uint8_t* pk, std::uint8_t* sk);                        \
  int pqcrystals_dilithium3_##p##_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,     \
                                            std::size_t mlen, const std::uint8_t* ctx, std::size_t ctxlen,    \
                                            const std::uint8_t* sk);                                 \
  int pqcrystals_dilithium3_##p##_verify(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,   \
                                         std::size_t mlen, const std::uint8_t* ctx, std::size_t ctxlen,       \
                                         const std::uint8_t* pk);
KELO_PQC_DECLARE(ref)
KELO_PQC_DECLARE(avx2)
#undef KELO_PQC_DECLARE
}
namespace {

// One pq-crystals build: its six entry points.
struct Crystals {
  const char* name;
  int (*kem_keypair)(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
  int (*kem_enc)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*kem_dec)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*dsa_keypair)(std::uint8_t*, std::uint8_t*);
  int (*dsa_sign)(std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                  const std::uint8_t*);
  int (*dsa_verify)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, const std::uint8_t*,
                    std::size_t, const std::uint8_t*);
};
// The initialisers are positional and must follow the field order of Crystals.
#define KELO_PQC_ENTRY(p)                                                                                   \
  Crystals {                                                                                               \
    "pq-crystals " #p, pqcrystals_kyber768_##p##_keypair_derand, pqcrystals_kyber768_##p##_enc_derand,       \
        pqcrystals_kyber768_##p##_dec, pqcrystals_dilithium3_##p##_keypair, pqcrystals_dilithium3_##p##_signature, \
        pqcrystals_dilithium3_##p##_verify                                                                 \
  }
const Crystals kCrystalsRef = KELO_PQC_ENTRY(ref);
const Crystals kCrystalsAvx2 = KELO_PQC_ENTRY(avx2);
#undef KELO_PQC_ENTRY

// Their side's keys, ciphertext and signature, made as ours are.
struct CrystalsState {
  // A reference, not a copy, so the table must outlive this object; the two tables used here are
  // constants that last as long as the program.
  const Crystals& c;
  std::array<std::uint8_t, 1184> ek{};
  std::array<std::uint8_t, 2400> dk{};
  std::array<std::uint8_t, 1088> ct{};
  std::array<std::uint8_t, 32> ss{};
  std::array<std::uint8_t, 1952> pk{};
  std::array<std::uint8_t, 4032> sk{};
  std::array<std::uint8_t, 3309> sig{};
  std::size_t next_rnd = 0;

  // The order matters: encapsulation reads the ek just made, and the randomness has to be set
  // right before dsa_keypair. The closing signature uses rnds[0], as State's does, and leaves
  // next_rnd at 1.
  explicit CrystalsState(const Crystals& crystals) : c(crystals) {
    const auto& in = inputs();
    c.kem_keypair(ek.data(), dk.data(), in.kem_seed.data());
    c.kem_enc(ct.data(), ss.data(), ek.data(), in.kem_m.data());
    kelo_bench_set_randombytes(in.dsa_xi.data(), in.dsa_xi.size());
    c.dsa_keypair(pk.data(), sk.data());
    sign_once(sig.data());
  }
  // Takes the next table entry, wrapping from 63 back to 0, and installs it before signing. The
  // null context of length 0 means an empty context string.
  void sign_once(std::uint8_t* out) {
    const auto& in = inputs();
    const auto& rnd = in.rnds[next_rnd++ % kRnds];
    kelo_bench_set_randombytes(rnd.data(), rnd.size());
    std::size_t len = 0;
    c.dsa_sign(out, &len, in.msg.data(), in.msg.size(), nullptr, 0, sk.data());
  }
  std::string digest() {
    std::vector<std::uint8_t> all;
    auto add = [&](std::span<const std::uint8_t> b) { all.insert(all.end(), b.begin(), b.end()); };
    add(ek);
    add(ct);
    add(ss);
    add(pk);
    // Signing may have moved the index on, so it is put back to 0 and the signature made again.
    // That gives the one made with rnds[0], which is what outputs_digest hashes for our side.
    next_rnd = 0;
    sign_once(sig.data());
    add(sig);
    std::array<std::uint8_t, 32> md{};
    unsigned len = 0;
    EVP_Digest(all.data(), all.size(), md.data(), &len, EVP_sha256(), nullptr);
    return hex(md);
  }
  // The operation named as ours is.
  std::function<void()> op(const std::string& name) {
    // The returned closures capture this object, so they must not outlive it. The outputs of key
    // generation, encapsulation and signing go to local arrays, which leaves the stored keys,
    // ciphertext and signature unchanged for the other operations.
    const auto& in = inputs();
    if (name == "kem_keygen")
      return [this, &in] {
        std::array<std::uint8_t, 1184> e;
        std::array<std::uint8_t, 2400> d;
        c.kem_keypair(e.data(), d.data(), in.kem_seed.data());
        keep(e);
      };
    if (name == "kem_encaps")
      return [this, &in] {
        std::array<std::uint8_t, 1088> t;
        std::array<std::uint8_t, 32> k;
        c.kem_enc(t.data(), k.data(), ek.data(), in.kem_m.data());
        keep(k);
      };
    if (name == "kem_decaps")
      return [this] {
        std::array<std::uint8_t, 32> k;
        c.kem_dec(k.data(), ct.data(), dk.data());
        keep(k);
      };
    if (name == "dsa_keygen")
      return [this, &in] {
        std::array<std::uint8_t, 1952> p;
        std::array<std::uint8_t, 4032> s;
        // Set again on every call and so part of the measured time, because dsa_keypair has no
        // other way to receive the seed.
        kelo_bench_set_randombytes(in.dsa_xi.data(), in.dsa_xi.size());
        c.dsa_keypair(p.data(), s.data());
        keep(p);
      };
    if (name == "dsa_sign")
      return [this] {
        std::array<std::uint8_t, 3309> out;
        sign_once(out.data());
        keep(out);
      };
    // Reached by every name not matched above, so a new operation needs its own branch or it would
    // be measured as a verification.
    return [this, &in] { keep(c.dsa_verify(sig.data(), sig.size(), in.msg.data(), in.msg.size(), nullptr, 0, pk.data())); };
  }
};

sbs::Reference crystals_reference(CrystalsState& st, const std::string& name) {
  auto f = st.op(name);
  // Only signing walks through the randomness table. Rewinding it before the warm-up and before
  // each timed run matches before_batch on our side, so both sides sign with the same entries in
  // the same order.
  const bool cycles = name == "dsa_sign";
  return {[f, &st, cycles](double seconds) {
            if (cycles) st.next_rnd = 0;
            return std::optional<sbs::Sample>(sbs::warm_ours(f, seconds));
          },
          [f, &st, cycles](long calls) {
            if (cycles) st.next_rnd = 0;
            sbs::settle();
            return std::optional<sbs::Sample>(sbs::time_calls(f, calls));
          }};
}
#endif

// Runs this program once per CPU path the host takes, each with
// KELO_CPU_PATH set; true when it did.
bool run_each_path(char** argv) {
  // Ends the recursion: the children started below have the variable set, return false here and go
  // on to measure.
  if (std::getenv("KELO_CPU_PATH") != nullptr) return false;
  const auto host = kelo::cpu::host_path();
  for (auto p : {kelo::cpu::Path::Scalar, kelo::cpu::Path::Avx2, kelo::cpu::Path::Avx512}) {
    // Relies on the paths being ordered from scalar upwards. On an AVX2 host the loop runs scalar
    // and avx2, then stops at avx512.
    if (p > host) break;
    // Writes out what the parent has buffered, so that it appears before the child's output when
    // stdout is a file or a pipe.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("KELO_CPU_PATH", std::string(kelo::cpu::path_name(p)).c_str(), 1);
      // Runs the same executable with the same arguments, so options given to the parent apply to
      // every path. The wait below keeps the children one after the other, and they do not compete
      // for the CPU.
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  return true;
}

#ifdef KELO_HAVE_PQ_CRYSTALS
bool wants_noble(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--reference=noble") return true;
  return false;
}
#endif

}  // namespace

// The order of the early exits counts. Google Benchmark and cold runs are dealt with before
// run_each_path, so neither starts a child per CPU path. When run_each_path returns true the
// children have done the measuring, and the parent only leaves.
int main(int argc, char** argv) {
  if (sbs::wants_google_benchmark(argc, argv)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  State state;
  const auto ops = make_ops(state);
  if (sbs::cold_main(argc, argv, ops)) return 0;
  if (run_each_path(argv)) return 0;
  // Stops with exit code 2, so that figures from some other path are not printed under the
  // requested one.
  if (kelo::cpu::requested_path_unavailable()) {
    std::fprintf(stderr, "this CPU does not run the path KELO_CPU_PATH asks for\n");
    return 2;
  }

  const auto opt = sbs::parse_options(argc, argv);
  const auto path = kelo::cpu::path();
  std::printf("\n=== CPU path %s (host: %s) ===\n", std::string(kelo::cpu::path_name(path)).c_str(),
              std::string(kelo::cpu::path_name(kelo::cpu::host_path())).c_str());
  // Taken once before any measuring, then compared with the digest of whichever reference is used.
  const std::string ours_digest = outputs_digest(state);
  std::vector<sbs::Row> rows, cold;
#ifdef KELO_HAVE_PQ_CRYSTALS
  if (!wants_noble(argc, argv)) {
    CrystalsState theirs(path == kelo::cpu::Path::Scalar ? kCrystalsRef : kCrystalsAvx2);
    const std::string title = std::string("ML-KEM-768 / ML-DSA-65 against ") + theirs.c.name +
                              ", in this process (ratio > 1: ours is faster)";
    sbs::print_header(title.c_str(), opt);
    std::printf("outputs (SHA-256 of ek, ct, ss, pk, sig): %s\n",
                theirs.digest() == ours_digest ? "identical on both sides" : "DIFFER between the sides");
    for (const auto& op : ops) rows.push_back(sbs::measure(op, crystals_reference(theirs, op.name), opt));
    sbs::print_table("warm", rows, "us", false);
    sbs::print_table("warm", rows, "us", true);
    std::printf("\nload average after: %s\n", sbs::load_average().c_str());
    return 0;
  }
#endif
  sbs::print_header("ML-KEM-768 / ML-DSA-65 against @noble/post-quantum (ratio > 1: ours is faster)", opt);
  sbs::NodeReference node(std::string(KELO_SOURCE_DIR) + "/tests/oracles/pq_vectors.mjs", {});
  // Passes our inputs to the node process. The result is its digest, or empty when it could not
  // start, in which case the comparison and the cold runs are left out.
  const auto info = node.start(inputs_json());
  if (!info) std::fprintf(stderr, "reference unavailable (node or tests/oracles/node_modules missing)\n");
  if (info)
    std::printf("outputs (SHA-256 of ek, ct, ss, pk, sig): %s\n", *info == ours_digest
                                                                    ? "identical on both sides"
                                                                    : "DIFFER between the sides");
  for (const auto& op : ops) {
    // Without node, both functions return an empty sample, so the loop can call sbs::measure in
    // the same way with or without a reference.
    const sbs::Reference ref =
        info ? sbs::node_reference(node, op.name)
             : sbs::Reference{[](double) { return std::optional<sbs::Sample>(); },
                              [](long) { return std::optional<sbs::Sample>(); }};
    rows.push_back(sbs::measure(op, ref, opt));
  }
  if (opt.cold && info)
    for (const auto& op : ops)
      cold.push_back(sbs::measure_cold(op.name, [&] { return node.cold(op.name); }, opt));
  sbs::print_table("warm", rows, "us", false);
  sbs::print_table("warm", rows, "us", true);
  if (opt.cold && info) {
    sbs::print_table("cold: first call in a fresh process", cold, "us", false);
    sbs::print_table("cold: first call in a fresh process", cold, "us", true);
  }
  std::printf("\nload average after: %s\n", sbs::load_average().c_str());
  return 0;
}
