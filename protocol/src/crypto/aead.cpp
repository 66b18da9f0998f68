#include "protocol/crypto/aead.hpp"

// The one-shot SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP,
// whose per-call context set-up costs more than hashing these ~130 bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace protocol::aead {
namespace {

// ChaCha20 has a 32-bit block counter and block 0 is the Poly1305 key, so a
// message may use blocks 1 .. 2^32 - 2; anything longer is refused rather
// than letting the counter wrap into keystream already used.
constexpr std::uint64_t kMaxMessageBytes = (std::uint64_t{1} << 32) * 64 - 2 * 64;
constexpr std::uint64_t kMaxAadBytes = 0xFFFFFFFFull;

// libsodium picks its vectorised backends in sodium_init; it is idempotent
// and thread-safe, and without it the portable code runs.
void ensure_sodium() noexcept {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

constexpr std::size_t kBlock = 64;

// OpenSSL's ChaCha20 and Poly1305 have AVX2/AVX-512 code that libsodium
// 1.0.18 lacks: about three times its speed on long messages. Below this
// size the fixed cost of its contexts is more than the blocks themselves.
constexpr std::size_t kVectorMinBytes = 4 * kBlock;

// OpenSSL's cipher updates take int lengths; a whole number of blocks.
constexpr std::size_t kChunk = std::size_t{1} << 30;

constexpr std::uint8_t kZeroKey[32] = {};

struct VectorAlgs {
  EVP_CIPHER* chacha20 = nullptr;  // 16-byte IV: le32 block counter, then the 12-byte nonce
  EVP_MAC* poly1305 = nullptr;
  bool ok() const noexcept { return chacha20 && poly1305; }
};

// Fetched once; a provider set-up without them leaves libsodium doing all.
const VectorAlgs& vector_algs() noexcept {
  static const VectorAlgs algs = [] {
    VectorAlgs a;
    a.chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    a.poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    return a;
  }();
  return algs;
}

// OpenSSL contexts kept per thread between messages: creating and freeing
// them cost more than the cipher work of a 1 KiB message. A message takes a
// context out of its slot and puts it back re-keyed with zeros, so an idle
// context holds no key; the cipher is only ever given whole blocks, so it
// holds no keystream either. Taking rather than borrowing keeps a nested
// call safe. A forked child inherits idle, keyless copies.
struct KeptContexts {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  KeptContexts() = default;
  KeptContexts(const KeptContexts&) = delete;
  KeptContexts& operator=(const KeptContexts&) = delete;
  ~KeptContexts();
};

// Set once the thread's slots are destroyed. Trivially destructible, so it
// stays readable while the thread's (or, at exit, the process's) remaining
// destructors run; those may still seal and open, with contexts of their own.
thread_local bool kept_contexts_gone = false;

// This thread's slots, or null during its teardown.
KeptContexts* kept() noexcept {
  if (kept_contexts_gone) return nullptr;
  thread_local KeptContexts k;
  return &k;
}

void discard_cipher_ctx(EVP_CIPHER_CTX* c) noexcept {
  EVP_CIPHER_CTX_free(c);  // cleanses the key schedule and keystream
}

// OpenSSL frees a MAC context without cleansing it: the one-time key is
// replaced by zeros first, whatever became of the message.
void discard_mac_ctx(EVP_MAC_CTX* m) noexcept {
  if (!m) return;
  EVP_MAC_init(m, kZeroKey, sizeof kZeroKey, nullptr);
  EVP_MAC_CTX_free(m);
}

KeptContexts::~KeptContexts() {
  kept_contexts_gone = true;
  discard_cipher_ctx(std::exchange(cipher, nullptr));
  discard_mac_ctx(std::exchange(mac, nullptr));
}

EVP_CIPHER_CTX* take_cipher_ctx() noexcept {
  if (KeptContexts* k = kept())
    if (EVP_CIPHER_CTX* c = std::exchange(k->cipher, nullptr)) return c;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c && EVP_EncryptInit_ex2(c, vector_algs().chacha20, nullptr, nullptr, nullptr) == 1) return c;
  discard_cipher_ctx(c);
  return nullptr;
}

// The zero IV also clears the last message's nonce and counter.
void return_cipher_ctx(EVP_CIPHER_CTX* c) noexcept {
  if (!c) return;
  static constexpr std::uint8_t kZeroIv[16] = {};
  KeptContexts* k = kept();
  if (EVP_EncryptInit_ex2(c, nullptr, kZeroKey, kZeroIv, nullptr) == 1 && k && !k->cipher)
    k->cipher = c;
  else
    discard_cipher_ctx(c);
}

EVP_MAC_CTX* take_mac_ctx() noexcept {
  if (KeptContexts* k = kept())
    if (EVP_MAC_CTX* m = std::exchange(k->mac, nullptr)) return m;
  return EVP_MAC_CTX_new(vector_algs().poly1305);
}

// A context whose message failed is not kept: its state is suspect.
void return_mac_ctx(EVP_MAC_CTX* m, bool ok) noexcept {
  if (!m) return;
  KeptContexts* k = kept();
  if (ok && k && !k->mac && EVP_MAC_init(m, kZeroKey, sizeof kZeroKey, nullptr) == 1)
    k->mac = m;
  else
    discard_mac_ctx(m);
}

// out = a ^ b over n bytes; out may be a.
void xor_bytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

// One ChaCha20 block (IETF layout: 32-bit counter, 12-byte nonce). Block 0,
// a message's last partial block and the blocks of a short message are made
// here: a lone block is bound by the latency of its rounds, and plain scalar
// code does it sooner than a pass of the vector code or libsodium's stream
// call with their set-up. Kept out of line so that the words it spills (key
// and keystream) lie in its own frame, below the caller's stack pointer,
// where the caller wipes them with wipe_scalar_block_stack().
[[gnu::noinline]] void chacha20_block(std::uint8_t out[kBlock], const std::uint8_t key[32],
                                      const std::uint8_t nonce12[12], std::uint32_t counter) noexcept {
  static_assert(std::endian::native == std::endian::little, "words are loaded and stored as they lie");
  auto load = [](const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  // Sixteen named words rather than an array, so that they stay in registers.
  std::uint32_t x0 = kSigma[0], x1 = kSigma[1], x2 = kSigma[2], x3 = kSigma[3];
  std::uint32_t x4 = load(key), x5 = load(key + 4), x6 = load(key + 8), x7 = load(key + 12);
  std::uint32_t x8 = load(key + 16), x9 = load(key + 20), x10 = load(key + 24), x11 = load(key + 28);
  std::uint32_t x12 = counter, x13 = load(nonce12), x14 = load(nonce12 + 4), x15 = load(nonce12 + 8);
  auto quarter = [](std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b, d = std::rotl(d ^ a, 16);
    c += d, b = std::rotl(b ^ c, 12);
    a += b, d = std::rotl(d ^ a, 8);
    c += d, b = std::rotl(b ^ c, 7);
  };
  for (int round = 0; round < 10; ++round) {
    quarter(x0, x4, x8, x12), quarter(x1, x5, x9, x13), quarter(x2, x6, x10, x14), quarter(x3, x7, x11, x15);
    quarter(x0, x5, x10, x15), quarter(x1, x6, x11, x12), quarter(x2, x7, x8, x13), quarter(x3, x4, x9, x14);
  }
  std::uint32_t words[16] = {
      x0 + kSigma[0],       x1 + kSigma[1],       x2 + kSigma[2],       x3 + kSigma[3],
      x4 + load(key),       x5 + load(key + 4),   x6 + load(key + 8),   x7 + load(key + 12),
      x8 + load(key + 16),  x9 + load(key + 20),  x10 + load(key + 24), x11 + load(key + 28),
      x12 + counter,        x13 + load(nonce12),  x14 + load(nonce12 + 4), x15 + load(nonce12 + 8)};
  std::memcpy(out, words, sizeof words);
  sodium_memzero(words, sizeof words);  // keystream, and for block 0 the one-time key
}

// The block's frame is 208 bytes with g++ -O2 on x86-64 (six saved
// registers, 152 of locals); sodium_stackzero starts 32 bytes below its
// caller's stack pointer, and the rest is margin.
constexpr std::size_t kScalarBlockStackBytes = 256;

void wipe_scalar_block_stack() noexcept { sodium_stackzero(kScalarBlockStackBytes); }

// Feeds Poly1305 the AEAD layout: the associated data and the ciphertext,
// each padded to 16 bytes, then both lengths as 64-bit little-endian.
template <class Update>
bool feed_aead_layout(Bytes aad, Bytes ciphertext, Update&& update) {
  static const std::uint8_t kZeros[16] = {};
  std::uint8_t lens[16];
  const std::uint64_t a = aad.size(), c = ciphertext.size();
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  return update(aad.data(), aad.size()) && update(kZeros, (16 - aad.size() % 16) % 16) &&
         update(ciphertext.data(), ciphertext.size()) && update(kZeros, (16 - ciphertext.size() % 16) % 16) &&
         update(lens, sizeof lens);
}

// The XChaCha20 keystream both directions share: the HChaCha20 subkey, the
// 12-byte IETF nonce, and block 0, whose first half is the one-time Poly1305
// key. The whole blocks of long messages run through this thread's OpenSSL
// contexts. Wiped on destruction, on every path.
class XChaChaStream {
 public:
  XChaChaStream(KeySpan key, NonceSpan nonce, std::size_t message_len) noexcept {
    crypto_core_hchacha20(subkey_.data(), nonce.data(), key.data(), nullptr);
    std::memcpy(nonce12_ + 4, nonce.data() + 16, 8);
    chacha20_block(block0_.data(), subkey_.data(), nonce12_, 0);
    wipe_scalar_block_stack();
    if (message_len >= kVectorMinBytes && vector_algs().ok()) start_vector();
  }
  ~XChaChaStream() { return_cipher_ctx(ctx_); }
  XChaChaStream(const XChaChaStream&) = delete;
  XChaChaStream& operator=(const XChaChaStream&) = delete;

  std::span<const std::uint8_t, 32> one_time_key() const noexcept {
    return std::span<const std::uint8_t, 32>(block0_.data(), 32);
  }

  // Keystream from block 1 on, XORed from `in` into `out` (may be equal).
  // Called once per message.
  bool xor_from_block1(std::uint8_t* out, const std::uint8_t* in, std::size_t len) noexcept {
    const std::size_t whole = len - len % kBlock;
    bool scalar = whole != len;
    if (ctx_) {
      if (!update(out, in, whole)) return false;
    } else if (whole >= kVectorMinBytes) {
      crypto_stream_chacha20_ietf_xor_ic(out, in, whole, nonce12_, 1, subkey_.data());
    } else {
      for (std::size_t at = 0; at < whole; at += kBlock) xor_block(out + at, in + at, kBlock, at);
      scalar = scalar || whole != 0;
    }
    // The last partial block stays out of the OpenSSL context, which would
    // otherwise keep the rest of its keystream.
    if (whole != len) xor_block(out + whole, in + whole, len - whole, whole);
    // Every block spilled into the same slots; the last one's are still there.
    if (scalar) wipe_scalar_block_stack();
    return true;
  }

  // Poly1305 over the AEAD layout; OpenSSL's where the keystream is.
  bool mac(Bytes aad, Bytes ciphertext, std::array<std::uint8_t, POLY1305_TAG_LEN>& tag) const noexcept {
    if (!ctx_) {
      tag = poly1305_aead_mac(one_time_key(), aad, ciphertext);
      return true;
    }
    EVP_MAC_CTX* m = take_mac_ctx();
    std::size_t outl = 0;
    const bool ok = m && EVP_MAC_init(m, block0_.data(), 32, nullptr) == 1 &&
                    feed_aead_layout(aad, ciphertext,
                                     [m](const std::uint8_t* p, std::size_t n) {
                                       return EVP_MAC_update(m, p, n) == 1;
                                     }) &&
                    EVP_MAC_final(m, tag.data(), &outl, tag.size()) == 1 && outl == tag.size();
    return_mac_ctx(m, ok);
    return ok;
  }

 private:
  // Keys this thread's cipher context at block 1; without one, libsodium
  // and the scalar blocks do all.
  void start_vector() noexcept {
    ctx_ = take_cipher_ctx();
    std::uint8_t iv[16] = {1};  // le32 block counter 1, then the nonce
    std::memcpy(iv + 4, nonce12_, 12);
    if (ctx_ && EVP_EncryptInit_ex2(ctx_, nullptr, subkey_.data(), iv, nullptr) != 1) {
      discard_cipher_ctx(ctx_);
      ctx_ = nullptr;
    }
  }

  // `len` (at most a block) bytes from message offset `at`, a block boundary.
  // Inline, so that the block's frame lies right below the caller's, which
  // wipes it.
  [[gnu::always_inline]] inline void xor_block(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                                               std::size_t at) const noexcept {
    kelo::SecretArray<kBlock> ks;
    chacha20_block(ks.data(), subkey_.data(), nonce12_, static_cast<std::uint32_t>(1 + at / kBlock));
    xor_bytes(out, in, ks.data(), len);
  }

  // `len` is a whole number of blocks. A context that fails is not kept.
  bool update(std::uint8_t* out, const std::uint8_t* in, std::size_t len) noexcept {
    while (len != 0) {
      const std::size_t n = std::min(len, kChunk);
      int outl = 0;
      if (EVP_EncryptUpdate(ctx_, out, &outl, in, static_cast<int>(n)) != 1) {
        discard_cipher_ctx(ctx_);
        ctx_ = nullptr;
        return false;
      }
      out += n;
      in += n;
      len -= n;
    }
    return true;
  }

  kelo::SecretArray<32> subkey_;
  std::uint8_t nonce12_[12] = {};
  kelo::SecretArray<kBlock> block0_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace

std::array<std::uint8_t, POLY1305_TAG_LEN> poly1305_aead_mac(KeySpan one_time_key, Bytes aad,
                                                             Bytes ciphertext) {
  ensure_sodium();
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, one_time_key.data());
  feed_aead_layout(aad, ciphertext, [&st](const std::uint8_t* p, std::size_t n) {
    return crypto_onetimeauth_poly1305_update(&st, p, n) == 0;
  });
  std::array<std::uint8_t, POLY1305_TAG_LEN> tag{};
  crypto_onetimeauth_poly1305_final(&st, tag.data());
  sodium_memzero(&st, sizeof st);
  return tag;
}

std::array<std::uint8_t, COMMITMENT_LEN> ctx_canonical_hash(
    KeySpan key, NonceSpan nonce, Bytes aad, std::span<const std::uint8_t, POLY1305_TAG_LEN> tag) {
  // OpenSSL's SHA-256 uses the processor's SHA extensions where present;
  // this hash is most of the fixed cost of a small seal or open.
  SHA256_CTX st;
  SHA256_Init(&st);
  SHA256_Update(&st, key.data(), key.size());
  SHA256_Update(&st, nonce.data(), nonce.size());
  const auto n = static_cast<std::uint32_t>(aad.size());
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  SHA256_Update(&st, be, sizeof be);
  SHA256_Update(&st, aad.data(), aad.size());
  SHA256_Update(&st, tag.data(), tag.size());
  std::array<std::uint8_t, COMMITMENT_LEN> out{};
  SHA256_Final(out.data(), &st);
  sodium_memzero(&st, sizeof st);  // it has absorbed the key
  return out;
}

bool ct_equal(Bytes a, Bytes b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // OpenSSL's assembly comparison: constant time, and several times faster
  // than libsodium's byte loop on a 32-byte commitment.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> aead_seal_ctx(KeySpan key, NonceSpan nonce,
                                                                     Bytes plaintext, Bytes aad) {
  if (aad.size() > kMaxAadBytes || plaintext.size() > kMaxMessageBytes)
    return kelo::err(ProtocolError::AeadFailure);
  ensure_sodium();
  XChaChaStream cipher(key, nonce, plaintext.size());

  std::vector<std::uint8_t> out;
  out.reserve(plaintext.size() + COMMITMENT_LEN);
  kelo::advise_huge_pages(out.data(), out.capacity());
  out.resize(plaintext.size());
  // Encrypted straight from the caller's buffer: no plaintext copy is ever
  // made, and the buffer only grows by the tag afterwards.
  std::array<std::uint8_t, POLY1305_TAG_LEN> tag{};
  const bool ok = cipher.xor_from_block1(out.data(), plaintext.data(), out.size()) &&
                  cipher.mac(aad, out, tag);
  const auto commitment = ctx_canonical_hash(key, nonce, aad, tag);
  sodium_memzero(tag.data(), tag.size());
  if (!ok) return kelo::err(ProtocolError::AeadFailure);
  out.insert(out.end(), commitment.begin(), commitment.end());
  return out;
}

kelo::Result<kelo::SecretBytes, ProtocolError> aead_open_ctx(KeySpan key, NonceSpan nonce,
                                                             Bytes sealed, Bytes aad) {
  if (aad.size() > kMaxAadBytes || sealed.size() < COMMITMENT_LEN ||
      sealed.size() - COMMITMENT_LEN > kMaxMessageBytes)
    return kelo::err(ProtocolError::AeadFailure);
  ensure_sodium();
  const Bytes body = sealed.first(sealed.size() - COMMITMENT_LEN);
  const Bytes stored = sealed.last(COMMITMENT_LEN);
  XChaChaStream cipher(key, nonce, body.size());

  std::array<std::uint8_t, POLY1305_TAG_LEN> tag{};
  const bool ok = cipher.mac(aad, body, tag);
  const auto expected = ctx_canonical_hash(key, nonce, aad, tag);
  sodium_memzero(tag.data(), tag.size());
  // Nothing is decrypted before the commitment has matched.
  if (!ok || !ct_equal(expected, stored)) return kelo::err(ProtocolError::AeadFailure);

  kelo::SecretBytes plain(body.size());
  // On failure the wiping buffer takes the partial output with it.
  if (!cipher.xor_from_block1(plain.data(), body.data(), plain.size()))
    return kelo::err(ProtocolError::AeadFailure);
  return plain;
}

}  // namespace protocol::aead
