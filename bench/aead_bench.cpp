// The key-committing cipher against libsodium's plain XChaCha20-Poly1305 on
// the same key, nonce, associated data and message, side by side (see
// side_by_side.hpp). Both sides allocate a fresh output per call, so the
// comparison measures the ciphers and not the allocator.
//
//   aead_bench [--rounds=N] [--warm=SECONDS] [--batch-ms=MS] [--cold-runs=N] [--no-cold]
// Pin it for steadier figures: taskset -c 2 aead_bench
#include <cpuid.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/crypto/aead.hpp"
#include "side_by_side.hpp"

namespace sbs = side_by_side;

namespace {

// The inputs for one message size, with the sealed forms both open operations read. The operations
// hold raw pointers to an instance, so it must not move while they are in use.
struct Inputs {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  // The parentheses matter: with braces this would be a list of two bytes, 45 and 0x5a, instead of
  // 45 bytes of 0x5a.
  std::vector<std::uint8_t> aad = std::vector<std::uint8_t>(45, 0x5a);
  std::vector<std::uint8_t> plaintext;
  std::vector<std::uint8_t> sealed_ours;    // ciphertext || commitment
  std::vector<std::uint8_t> sealed_sodium;  // ciphertext || tag

  explicit Inputs(std::size_t n) : plaintext(n) {
    // Fixed bytes, so a cold run in a fresh process sees the same inputs.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // The low byte of i * 31 repeats every 256 bytes; adding i >> 8 shifts each block by one, so
    // byte 0 is 0 but byte 256 is 1.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    // Sealed through libsodium, so that a cold run has not yet called ours.
    sealed_sodium.resize(n + 16);
    unsigned long long len = 0;
    // The tag is written straight behind the n ciphertext bytes, which is the layout the combined
    // decrypt call in ref:open expects. len receives the tag's length and is not used further.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(sealed_sodium.data(), sealed_sodium.data() + n,
                                                        &len, plaintext.data(), n, aad.data(),
                                                        aad.size(), nullptr, nonce.data(), key.data());
    const std::span<const std::uint8_t, 16> tag(sealed_sodium.data() + n, 16);
    // The hash is given the tag but not the ciphertext, which therefore reaches the commitment
    // only through the tag.
    const auto commitment = protocol::aead::ctx_canonical_hash(key, nonce, aad, tag);
    // Only the first n bytes are copied: the commitment takes the place of the tag. For n = 64 it
    // starts at offset 64, where sealed_sodium has its tag.
    sealed_ours.assign(sealed_sodium.begin(), sealed_sodium.begin() + static_cast<long>(n));
    sealed_ours.insert(sealed_ours.end(), commitment.begin(), commitment.end());
  }
};

// An empty asm that takes the pointer and clobbers memory: the compiler must assume the output is
// read, so it cannot drop the work being timed. It adds no instruction of its own.
void sink(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct Pair {
  sbs::Op ours, ref;
};

// The operations point into inputs, so the vector must outlive them and must not grow afterwards.
// The part of each name after the slash is the message size, which main parses back to work out
// throughput.
std::vector<Pair> make_ops(const std::vector<Inputs>& inputs) {
  std::vector<Pair> pairs;
  for (const auto& in : inputs) {
    const std::string size = std::to_string(in.plaintext.size());
    const Inputs* p = &in;
    pairs.push_back({{"seal/" + size,
                      [p] {
                        auto s = protocol::aead::aead_seal_ctx(p->key, p->nonce, p->plaintext, p->aad);
                        sink(s->data());
                      }},
                     {"ref:seal/" + size, [p] {
                        // The 16 extra bytes hold the tag, which the combined call appends. The
                        // vector is also zero-filled here, inside the timed call.
                        std::vector<std::uint8_t> out(p->plaintext.size() + 16);
                        unsigned long long len = 0;
                        crypto_aead_xchacha20poly1305_ietf_encrypt(
                            out.data(), &len, p->plaintext.data(), p->plaintext.size(), p->aad.data(),
                            p->aad.size(), nullptr, p->nonce.data(), p->key.data());
                        sink(out.data());
                      }}});
    pairs.push_back({{"open/" + size,
                      [p] {
                        auto o = protocol::aead::aead_open_ctx(p->key, p->nonce, p->sealed_ours, p->aad);
                        // A rejected message would make a failed open look like a fast one, so the
                        // program stops instead of timing it. The reference does the same on a
                        // nonzero return.
                        if (!o) std::abort();
                        sink(o->data());
                      }},
                     {"ref:open/" + size, [p] {
                        std::vector<std::uint8_t> out(p->plaintext.size());
                        unsigned long long len = 0;
                        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                                out.data(), &len, nullptr, p->sealed_sodium.data(), p->sealed_sodium.size(),
                                p->aad.data(), p->aad.size(), p->nonce.data(), p->key.data()) != 0)
                          std::abort();
                        sink(out.data());
                      }}});
  }
  return pairs;
}

// ChaCha20 and Poly1305 are OpenSSL's: it picks its code from CPUID (and
// the OPENSSL_ia32cap mask), never from KELO_CPU_PATH, so the path it takes
// is worked out here the way its x86-64 code chooses and printed beside the
// figures. libsodium chooses its own the same way.
void print_openssl_path() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  bool avx2 = false, avx512f = false, avx512vl = false, ssse3 = false, avx = false;
  // If the CPU lacks the leaf, the call returns 0 and the flags stay false, so the choice below
  // falls through to a lesser path.
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    ssse3 = (c >> 9) & 1;
    avx = (c >> 28) & 1;
  }
  // Leaf 7 needs its subleaf given, here 0; its feature bits used below are in EBX, while those of
  // leaf 1 are in ECX.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    avx2 = (b >> 5) & 1;
    avx512f = (b >> 16) & 1;
    avx512vl = (b >> 31) & 1;
  }
  // The mask changes only what is printed: the flags above are the raw CPUID bits, without it
  // applied.
  const char* mask = std::getenv("OPENSSL_ia32cap");
  const char* chacha = avx512vl ? "ChaCha20 AVX-512VL/AVX-512F" : avx512f ? "ChaCha20 AVX-512F" : avx2 ? "ChaCha20 AVX2 (8 blocks)"
                       : ssse3 ? "ChaCha20 SSSE3" : "ChaCha20 scalar";
  // The two ladders differ below AVX2: a CPU with SSSE3 and AVX but no AVX2 prints ChaCha20 SSSE3
  // and Poly1305 AVX.
  const char* poly = avx512f ? "Poly1305 AVX-512F" : avx2 ? "Poly1305 AVX2" : avx ? "Poly1305 AVX" : "Poly1305 scalar";
  std::printf("OpenSSL's path (its own choice from CPUID; KELO_CPU_PATH does not choose it%s): %s, %s\n",
              mask ? ", OPENSSL_ia32cap masks it and may lower it" : "", chacha, poly);
  if (mask) std::printf("OPENSSL_ia32cap=%s\n", mask);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the inputs, whose constructor already encrypts. A return of 1 means the
  // library was initialised before, so only a negative value is a failure.
  if (sodium_init() < 0) return 1;
  std::vector<Inputs> inputs;
  for (std::size_t n : {std::size_t{64}, std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20})
    inputs.emplace_back(n);
  // Built only once all sizes are in place, since a later emplace_back could move the elements and
  // leave the operations with dangling pointers.
  const auto pairs = make_ops(inputs);
  std::vector<sbs::Op> all;
  for (const auto& p : pairs) {
    all.push_back(p.ours);
    all.push_back(p.ref);
  }
  if (sbs::cold_main(argc, argv, all)) return 0;

  auto opt = sbs::parse_options(argc, argv);
  sbs::print_header("aead_seal_ctx / aead_open_ctx against libsodium 1.0.18 XChaCha20-Poly1305 "
                    "(ratio > 1: ours is faster)",
                    opt);
  print_openssl_path();
  std::vector<sbs::Row> rows, cold;
  for (const auto& p : pairs) {
    const sbs::Op& ref = p.ref;
    // An Op keeps its callable in the member ours, even when it is the reference. The lambdas
    // refer to an element of pairs, which outlives the loop.
    sbs::Reference r{[&ref](double s) -> std::optional<sbs::Sample> { return sbs::warm_ours(ref.ours, s); },
                     [&ref](long calls) -> std::optional<sbs::Sample> { return sbs::time_calls(ref.ours, calls); }};
    rows.push_back(sbs::measure(p.ours, r, opt));
  }
  if (opt.cold)
    for (const auto& p : pairs)
      cold.push_back(sbs::measure_cold(p.ours.name, [&p] { return sbs::cold_ours(p.ref.name); }, opt));
  sbs::print_table("warm", rows, "us", false);
  sbs::print_table("warm", rows, "us", true);
  std::printf("\nthroughput from the medians of process CPU time (MB/s):\n");
  for (const auto& row : rows) {
    const auto slash = row.name.find('/');
    const double bytes = std::stod(row.name.substr(slash + 1));
    std::vector<double> o, r;
    for (const auto& s : row.ours) o.push_back(s.cpu_us);
    for (const auto& s : row.ref) r.push_back(s.cpu_us);
    // Bytes per microsecond equal MB/s with a megabyte of 10^6 bytes: 65536 bytes in 32 us print
    // as 2048.
    std::printf("  %-14s ours %8.0f   libsodium %8.0f\n", row.name.c_str(), bytes / sbs::median(o),
                bytes / sbs::median(r));
  }
  if (opt.cold) {
    sbs::print_table("cold: first call in a fresh process", cold, "us", false);
    sbs::print_table("cold: first call in a fresh process", cold, "us", true);
  }
  std::printf("\nload average after: %s\n", sbs::load_average().c_str());
  return 0;
}
