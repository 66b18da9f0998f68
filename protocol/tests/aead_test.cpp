#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelo/hex.hpp"
#include "protocol/crypto/aead.hpp"

namespace aead_test {

namespace aead = protocol::aead;
using protocol::ProtocolError;

namespace {

std::vector<std::uint8_t> unhex(std::string_view s) { return *kelo::hex::decode_lower_vec(s); }

template <std::size_t N>
std::array<std::uint8_t, N> unhex_n(std::string_view s) {
  return *kelo::hex::decode_lower<N>(s);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The commitment computed independently of our code (libsodium's SHA-256,
// which also works where OpenSSL is set up without its algorithms).
std::vector<std::uint8_t> expected_commitment(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> tag) {
  std::vector<std::uint8_t> in(key.begin(), key.end());
  in.insert(in.end(), nonce.begin(), nonce.end());
  const auto n = static_cast<std::uint32_t>(aad.size());
  for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<std::uint8_t>(n >> s));
  in.insert(in.end(), aad.begin(), aad.end());
  in.insert(in.end(), tag.begin(), tag.end());
  std::vector<std::uint8_t> out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), in.data(), in.size());
  return out;
}

// ciphertext || commitment as libsodium's XChaCha20-Poly1305 and an
// independent SHA-256 make it.
std::vector<std::uint8_t> reference_seal(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, 24> nonce,
                                         std::span<const std::uint8_t> pt,
                                         std::span<const std::uint8_t> aad) {
  // libsodium wants a non-null output even for an empty message.
  std::vector<std::uint8_t> out(std::max<std::size_t>(pt.size(), 1));
  std::array<std::uint8_t, 16> tag{};
  unsigned long long maclen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), tag.data(), &maclen, pt.data(),
                                                      pt.size(), aad.data(), aad.size(), nullptr,
                                                      nonce.data(), key.data());
  out.resize(pt.size());
  const auto commitment = expected_commitment(key, nonce, aad, tag);
  out.insert(out.end(), commitment.begin(), commitment.end());
  return out;
}

struct Fixture {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 24> nonce;
};

Fixture fixed_inputs() {
  Fixture f;
  for (std::size_t i = 0; i < 32; ++i) f.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < 24; ++i) f.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  return f;
}

}  // namespace

// XChaCha20-Poly1305 test vector of the IETF XChaCha draft, appendix A.3.
TEST(Aead, IetfXChaChaDraftVector) {
  const auto key = unhex_n<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex_n<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plaintext = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const auto ciphertext = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e");
  const auto tag = unhex("c0875924c1c7987947deafd8780acf49");

  auto sealed = aead::aead_seal_ctx(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), plaintext.size() + 32);
  EXPECT_EQ(std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + plaintext.size()),
            ciphertext);
  EXPECT_EQ(std::vector<std::uint8_t>(sealed->end() - 32, sealed->end()),
            expected_commitment(key, nonce, aad, tag));
  EXPECT_EQ(aead::poly1305_aead_mac(
                [&] {
                  // The one-time key is keystream block 0: HChaCha20 subkey,
                  // 4 zero bytes + last 8 nonce bytes.
                  std::array<std::uint8_t, 32> sub{}, otk{};
                  crypto_core_hchacha20(sub.data(), nonce.data(), key.data(), nullptr);
                  std::uint8_t n12[12] = {};
                  std::copy(nonce.begin() + 16, nonce.end(), n12 + 4);
                  crypto_stream_chacha20_ietf(otk.data(), otk.size(), n12, sub.data());
                  return otk;
                }(),
                aad, ciphertext),
            (unhex_n<16>("c0875924c1c7987947deafd8780acf49")));

  auto opened = aead::aead_open_ctx(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));
}

// Randomized table against libsodium's XChaCha20-Poly1305: lengths around the
// 16-byte Poly1305 padding, the 64-byte keystream blocks, the size from which
// the bulk runs through OpenSSL, and long messages.
TEST(Aead, MatchesLibsodiumXChaCha20Poly1305) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(20261216);
  const std::size_t pt_lens[] = {0,   1,   15,   16,   17,   31,   32,    33,   63,        64,      65,
                                 127, 128, 191,  192,  193,  255,  256,   257,  511,       512,     513,
                                 1000, 1024, 4097, 65536 + 7, 1 << 20};
  const std::size_t aad_lens[] = {0, 1, 15, 16, 17, 100};
  for (std::size_t n : pt_lens) {
    for (std::size_t a : aad_lens) {
      std::array<std::uint8_t, 32> key;
      std::array<std::uint8_t, 24> nonce;
      std::vector<std::uint8_t> pt(n), aad(a);
      for (auto* v : {&pt, &aad})
        for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
      for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());

      std::vector<std::uint8_t> ct(std::max<std::size_t>(n, 1));  // non-null for libsodium
      std::array<std::uint8_t, 16> tag{};
      unsigned long long maclen = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(ct.data(), tag.data(), &maclen,
                                                          pt.data(), n, aad.data(), a, nullptr,
                                                          nonce.data(), key.data());
      ct.resize(n);
      auto sealed = aead::aead_seal_ctx(key, nonce, pt, aad);
      ASSERT_TRUE(sealed.has_value());
      ASSERT_EQ(sealed->size(), n + 32);
      EXPECT_TRUE(std::equal(ct.begin(), ct.end(), sealed->begin())) << n << "/" << a;
      EXPECT_EQ(std::vector<std::uint8_t>(sealed->begin() + n, sealed->end()),
                expected_commitment(key, nonce, aad, tag))
          << n << "/" << a;
      const auto commitment = aead::ctx_canonical_hash(key, nonce, aad, tag);
      EXPECT_TRUE(std::equal(commitment.begin(), commitment.end(), sealed->begin() + n));

      auto opened = aead::aead_open_ctx(key, nonce, *sealed, aad);
      ASSERT_TRUE(opened.has_value()) << n << "/" << a;
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), pt.begin(), pt.end()));

      auto tampered = *sealed;
      tampered[rng() % tampered.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      EXPECT_FALSE(aead::aead_open_ctx(key, nonce, tampered, aad).has_value()) << n << "/" << a;
    }
  }
}

// The cipher keeps per-thread state between messages. Several threads run
// messages of changing sizes and keys, each followed by a refused open of a
// tampered copy, and every result must still match the reference.
TEST(Aead, KeptStateStaysRightAcrossThreadsSizesAndFailures) {
  ASSERT_GE(sodium_init(), 0);
  const std::size_t sizes[] = {1000, 64, 65, 4097, 255, 256, 0, 1024, 193, 70000};
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  auto run = [&](int t) {
    std::mt19937_64 rng(7000 + static_cast<std::uint64_t>(t));
    for (int round = 0; round < 3; ++round) {
      for (std::size_t n : sizes) {
        std::array<std::uint8_t, 32> key;
        std::array<std::uint8_t, 24> nonce;
        std::vector<std::uint8_t> pt(n), aad(static_cast<std::size_t>(rng() % 40));
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
        for (auto* v : {&pt, &aad})
          for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
        const std::string at = std::to_string(t) + "/" + std::to_string(n);

        auto sealed = aead::aead_seal_ctx(key, nonce, pt, aad);
        if (!sealed || *sealed != reference_seal(key, nonce, pt, aad)) {
          failures[t] += "seal " + at + "; ";
          continue;
        }
        auto tampered = *sealed;
        tampered[rng() % tampered.size()] ^= 0x01;
        if (aead::aead_open_ctx(key, nonce, tampered, aad)) failures[t] += "tampered " + at + "; ";
        auto opened = aead::aead_open_ctx(key, nonce, *sealed, aad);
        if (!opened || !std::equal(opened->begin(), opened->end(), pt.begin(), pt.end()))
          failures[t] += "open " + at + "; ";
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// What the cipher keeps between messages must not keep their secrets: after
// a seal, an open and a refused open, none of the HChaCha20 subkey, the
// one-time Poly1305 key or the last keystream block is left on the heap.
// A Poly1305 context holds its r clamped and split into limbs, but its s (the
// one-time key's second half) as it is, so that half is looked for alone.
TEST(Aead, NoKeyMaterialLeftOnTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its blocks off the heap mapping";
#endif
  ASSERT_GE(sodium_init(), 0);
  // Static, so that the needles themselves are not on the heap.
  static std::uint8_t needles[3][32];
  struct Needle {
    const char* name;
    const std::uint8_t* bytes;
    std::size_t len;
  };
  const Needle wanted[] = {{"subkey", needles[0], 32},
                           {"one-time key", needles[1], 32},
                           {"one-time key's s half", needles[1] + 16, 16},
                           {"last keystream block", needles[2], 32}};
  for (std::size_t n : {std::size_t{65}, std::size_t{300}, std::size_t{1000}, std::size_t{70001}}) {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 24> nonce;
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    crypto_core_hchacha20(needles[0], nonce.data(), key.data(), nullptr);
    {
      std::uint8_t nonce12[12] = {};
      std::copy(nonce.begin() + 16, nonce.end(), nonce12 + 4);
      std::vector<std::uint8_t> ks((n + 64 + 63) / 64 * 64);
      crypto_stream_chacha20_ietf(ks.data(), ks.size(), nonce12, needles[0]);
      std::copy_n(ks.begin(), 32, needles[1]);
      std::copy_n(ks.end() - 32, 32, needles[2]);
      sodium_memzero(ks.data(), ks.size());
    }
    {
      const std::vector<std::uint8_t> pt(n, 0x41), aad(7, 0x01);
      auto sealed = aead::aead_seal_ctx(key, nonce, pt, aad);
      ASSERT_TRUE(sealed.has_value());
      ASSERT_TRUE(aead::aead_open_ctx(key, nonce, *sealed, aad).has_value());
      sealed->back() ^= 1;
      ASSERT_FALSE(aead::aead_open_ctx(key, nonce, *sealed, aad).has_value());
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool seen_heap = false;
    while (std::getline(maps, line)) {
      if (!line.ends_with("[heap]")) continue;
      seen_heap = true;
      unsigned long lo = 0, hi = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi), 2);
      const auto* heap = reinterpret_cast<const std::uint8_t*>(lo);
      for (const auto& w : wanted)
        EXPECT_EQ(memmem(heap, hi - lo, w.bytes, w.len), nullptr) << w.name << " after " << n << " bytes";
    }
    EXPECT_TRUE(seen_heap);
  }
}

namespace {

// A 300-byte message, long enough for the OpenSSL contexts, sealed and
// opened; true when both match the reference.
bool seal_and_open_match_reference(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 24> nonce;
  key.fill(seed);
  nonce.fill(static_cast<std::uint8_t>(seed + 1));
  const std::vector<std::uint8_t> pt(300, static_cast<std::uint8_t>(seed + 2)), aad(5, seed);
  auto sealed = aead::aead_seal_ctx(key, nonce, pt, aad);
  if (!sealed || *sealed != reference_seal(key, nonce, pt, aad)) return false;
  auto opened = aead::aead_open_ctx(key, nonce, *sealed, aad);
  return opened && std::equal(opened->begin(), opened->end(), pt.begin(), pt.end());
}

// Something torn down late that still seals, such as a journal flushing what
// it holds; a wrong result ends the process with a code of its own.
struct SealsWhenDestroyed {
  ~SealsWhenDestroyed() {
    for (std::uint8_t seed : {11, 12})
      if (!seal_and_open_match_reference(seed)) std::_Exit(3);
  }
};

}  // namespace

// Seals and opens from destructors that run after the thread's kept contexts
// are gone: a worker thread's thread-local object made before its first
// seal, and a function-local static destroyed at exit on the main thread.
// Each runs in a child process, so a crash fails the test, not the program.
TEST(AeadDeathTest, SealsAndOpensFromLateDestructors) {
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EXIT(
      {
        std::thread([] {
          thread_local SealsWhenDestroyed late;  // made first, so destroyed last
          (void)&late;
          if (!seal_and_open_match_reference(1)) std::_Exit(2);
        }).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        if (!seal_and_open_match_reference(2)) std::_Exit(2);
        static SealsWhenDestroyed late;  // destroyed after this thread's thread-locals
        (void)&late;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

// Every word a short (all scalar) seal works with that must not stay in dead
// stack: the subkey, and for keystream blocks 0 (the one-time key) to 2 each
// value the rounds give a state word, and the output words. Sorted, for
// lookup; on the heap, so that the needles are not on the stack themselves.
std::vector<std::uint32_t> stack_needles;

void add_block_words(std::span<const std::uint8_t, 32> subkey, const std::uint8_t nonce12[12],
                     std::uint32_t counter) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::memcpy(x + 4, subkey.data(), 32);
  x[12] = counter;
  std::memcpy(x + 13, nonce12, 12);
  std::uint32_t in[16];
  std::memcpy(in, x, sizeof x);
  auto quarter = [](std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    for (int r : {16, 12, 8, 7}) {
      std::uint32_t& sum = (r == 16 || r == 8) ? a : c;
      std::uint32_t& add = (r == 16 || r == 8) ? b : d;
      std::uint32_t& rot = (r == 16 || r == 8) ? d : b;
      sum += add;
      rot = std::rotl(rot ^ sum, r);
      stack_needles.insert(stack_needles.end(), {sum, rot});
    }
  };
  for (int round = 0; round < 10; ++round) {
    quarter(x[0], x[4], x[8], x[12]), quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]), quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]), quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]), quarter(x[3], x[4], x[9], x[14]);
  }
  for (int w = 0; w < 16; ++w) stack_needles.push_back(x[w] + in[w]);
  sodium_memzero(x, sizeof x);
  sodium_memzero(in, sizeof in);
}

// An open decrypts last, so its blocks are what its frames end with.
[[gnu::noinline]] bool seal_and_open_short_message(const Fixture& f) {
  const std::vector<std::uint8_t> pt(100, 0x41);
  auto sealed = aead::aead_seal_ctx(f.key, f.nonce, pt, {});
  return sealed && aead::aead_open_ctx(f.key, f.nonce, *sealed, {}).has_value();
}

// Aligned words of the needles found in the 8 KiB below this frame, which
// the seal and open just used.
[[gnu::noinline]] std::string needles_in_dead_stack() {
  volatile std::uint32_t here = 0;
  const auto top = reinterpret_cast<std::uintptr_t>(&here) & ~std::uintptr_t{3};
  std::string found;
  for (std::uintptr_t at = top - 8192; at < top; at += 4) {
    const std::uint32_t word = *reinterpret_cast<const volatile std::uint32_t*>(at);
    if (std::binary_search(stack_needles.begin(), stack_needles.end(), word))
      found += "-" + std::to_string(top - at) + " ";
  }
  return found;
}

}  // namespace

// The scalar ChaCha20 block works on the key and keystream in registers that
// spill to the stack; nothing of them may stay there once a seal or an open
// returns.
TEST(Aead, NoKeyMaterialLeftOnTheStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer moves frames and adds red zones";
#endif
  ASSERT_GE(sodium_init(), 0);
  const auto f = fixed_inputs();
  {
    std::array<std::uint8_t, 32> sub{};
    crypto_core_hchacha20(sub.data(), f.nonce.data(), f.key.data(), nullptr);
    std::uint8_t nonce12[12] = {};
    std::copy(f.nonce.begin() + 16, f.nonce.end(), nonce12 + 4);
    stack_needles.resize(8);
    std::memcpy(stack_needles.data(), sub.data(), sub.size());
    for (std::uint32_t block = 0; block < 3; ++block) add_block_words(sub, nonce12, block);
    sodium_memzero(sub.data(), sub.size());
    std::sort(stack_needles.begin(), stack_needles.end());
  }
  // Once before, so that the dynamic linker has bound every call of the path:
  // its first-call trampoline saves vector registers to the stack.
  ASSERT_TRUE(seal_and_open_short_message(f));
  // On a fresh thread, whose whole stack is mapped.
  std::string found;
  bool opened = false;
  std::thread([&] {
    opened = seal_and_open_short_message(f);
    found = needles_in_dead_stack();
  }).join();
  EXPECT_TRUE(opened);
  EXPECT_EQ(found, "") << "offsets below the frame that sealed and opened";
  sodium_memzero(stack_needles.data(), stack_needles.size() * sizeof(std::uint32_t));
  stack_needles.clear();
}

TEST(Aead, EmptyPlaintextAndDeterminism) {
  const auto f = fixed_inputs();
  auto sealed = aead::aead_seal_ctx(f.key, f.nonce, {}, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 32u);
  auto opened = aead::aead_open_ctx(f.key, f.nonce, *sealed, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // A wrong tag on an empty plaintext is still refused.
  (*sealed)[0] ^= 1;
  EXPECT_FALSE(aead::aead_open_ctx(f.key, f.nonce, *sealed, {}).has_value());

  const auto pt = bytes("same input, same bytes");
  const auto aad = bytes("ad");
  EXPECT_EQ(*aead::aead_seal_ctx(f.key, f.nonce, pt, aad), *aead::aead_seal_ctx(f.key, f.nonce, pt, aad));
  // A 32-byte key seals to 64 bytes.
  EXPECT_EQ(aead::aead_seal_ctx(f.key, f.nonce, f.key, aad)->size(), 64u);
}

TEST(Aead, EveryTamperingFailsAlike) {
  const auto f = fixed_inputs();
  const auto pt = bytes("seventeen bytes!!");
  const auto aad = bytes("associated");
  const auto sealed = *aead::aead_seal_ctx(f.key, f.nonce, pt, aad);

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto t = sealed;
      t[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = aead::aead_open_ctx(f.key, f.nonce, t, aad);
      ASSERT_FALSE(r.has_value()) << i << ":" << bit;
      EXPECT_EQ(r.error(), ProtocolError::AeadFailure);
    }
  }

  auto other_key = f.key;
  other_key[31] ^= 0x80;
  auto other_nonce = f.nonce;
  other_nonce[0] ^= 1;  // a byte that only HChaCha20 sees
  auto other_nonce_tail = f.nonce;
  other_nonce_tail[23] ^= 1;
  auto longer = sealed;
  longer.push_back(0);
  const std::vector<std::uint8_t> shorter(sealed.begin(), sealed.end() - 1);
  const std::vector<std::uint8_t> head(sealed.begin() + 1, sealed.end());
  const auto other_aad = bytes("associatee");

  struct Case {
    const char* what;
    std::span<const std::uint8_t, 32> key;
    std::span<const std::uint8_t, 24> nonce;
    std::span<const std::uint8_t> sealed;
    std::span<const std::uint8_t> aad;
  };
  const Case cases[] = {
      {"other key", other_key, f.nonce, sealed, aad},
      {"nonce head", f.key, other_nonce, sealed, aad},
      {"nonce tail", f.key, other_nonce_tail, sealed, aad},
      {"other aad", f.key, f.nonce, sealed, other_aad},
      {"empty aad", f.key, f.nonce, sealed, {}},
      {"extended", f.key, f.nonce, longer, aad},
      {"truncated", f.key, f.nonce, shorter, aad},
      {"first byte dropped", f.key, f.nonce, head, aad},
      {"31 bytes", f.key, f.nonce, std::span(sealed).first(31), aad},
      {"empty", f.key, f.nonce, {}, aad},
  };
  for (const auto& c : cases) {
    auto r = aead::aead_open_ctx(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), ProtocolError::AeadFailure) << c.what;
  }
}

// Oversized inputs are refused before a byte of them is read, so a
// reserved-but-never-touched mapping stands in for the real thing.
TEST(Aead, RefusesOversizedAadAndCounterOverflow) {
  const auto f = fixed_inputs();
  auto map = [](std::size_t len) -> std::span<const std::uint8_t> {
    void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return {};
    return {static_cast<const std::uint8_t*>(p), len};
  };
  const std::size_t four_gib = std::size_t{1} << 32;
  auto big_aad = map(four_gib);
  ASSERT_EQ(big_aad.size(), four_gib);
  const auto small = bytes("x");
  EXPECT_EQ(aead::aead_seal_ctx(f.key, f.nonce, small, big_aad).error(), ProtocolError::AeadFailure);
  std::vector<std::uint8_t> sealed(40);
  EXPECT_EQ(aead::aead_open_ctx(f.key, f.nonce, sealed, big_aad).error(), ProtocolError::AeadFailure);
  munmap(const_cast<std::uint8_t*>(big_aad.data()), big_aad.size());

  // Blocks 1 .. 2^32 - 2 hold (2^32 - 2) * 64 bytes; one byte more would
  // wrap the 32-bit counter.
  const std::size_t limit = ((std::size_t{1} << 32) - 2) * 64;
  auto huge = map(limit + 33);
  if (huge.empty()) GTEST_SKIP() << "cannot reserve the address space";
  EXPECT_EQ(aead::aead_seal_ctx(f.key, f.nonce, huge.first(limit + 1), {}).error(),
            ProtocolError::AeadFailure);
  EXPECT_EQ(aead::aead_open_ctx(f.key, f.nonce, huge.first(limit + 33), {}).error(),
            ProtocolError::AeadFailure);
  munmap(const_cast<std::uint8_t*>(huge.data()), huge.size());
}

TEST(Aead, ConstantTimeEquality) {
  const auto a = bytes("abcdef"), b = bytes("abcdeg"), c = bytes("abcde");
  EXPECT_TRUE(aead::ct_equal(a, a));
  EXPECT_FALSE(aead::ct_equal(a, b));
  EXPECT_FALSE(aead::ct_equal(a, c));
  EXPECT_TRUE(aead::ct_equal({}, {}));
}

}  // namespace aead_test
