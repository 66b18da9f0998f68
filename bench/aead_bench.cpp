#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "protocol/crypto/aead.hpp"

// The key-committing cipher against plain XChaCha20-Poly1305 on the same
// inputs. The commitment hashes only key, nonce, associated data and tag, so
// beyond small messages the two should run at nearly the same speed.

namespace {

struct Inputs {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  std::vector<std::uint8_t> aad = std::vector<std::uint8_t>(45, 0x5a);
  std::vector<std::uint8_t> plaintext;

  explicit Inputs(std::size_t n) : plaintext(n) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    randombytes_buf(plaintext.data(), plaintext.size());
  }
};

void BM_aead_seal_ctx(benchmark::State& state) {
  Inputs in(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = protocol::aead::aead_seal_ctx(in.key, in.nonce, in.plaintext, in.aad);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_aead_open_ctx(benchmark::State& state) {
  Inputs in(static_cast<std::size_t>(state.range(0)));
  const auto sealed = *protocol::aead::aead_seal_ctx(in.key, in.nonce, in.plaintext, in.aad);
  for (auto _ : state) {
    auto opened = protocol::aead::aead_open_ctx(in.key, in.nonce, sealed, in.aad);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same allocation pattern as ours (a fresh output vector per call), so
// the comparison measures the cipher and not the allocator.
void BM_sodium_xchacha_seal(benchmark::State& state) {
  Inputs in(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> out(in.plaintext.size() + 16);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, in.plaintext.data(),
                                               in.plaintext.size(), in.aad.data(), in.aad.size(),
                                               nullptr, in.nonce.data(), in.key.data());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sodium_xchacha_open(benchmark::State& state) {
  Inputs in(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sealed(in.plaintext.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, in.plaintext.data(),
                                             in.plaintext.size(), in.aad.data(), in.aad.size(),
                                             nullptr, in.nonce.data(), in.key.data());
  for (auto _ : state) {
    std::vector<std::uint8_t> out(in.plaintext.size());
    unsigned long long out_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.data(), &out_len, nullptr, sealed.data(), sealed.size(), in.aad.data(), in.aad.size(),
        in.nonce.data(), in.key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_aead_seal_ctx)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_sodium_xchacha_seal)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_aead_open_ctx)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_sodium_xchacha_open)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
