#include "protocol/crypto/aead.hpp"

// The one-shot SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP,
// whose per-call context set-up costs more than hashing these ~130 bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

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

// OpenSSL's ChaCha20 and Poly1305 have AVX2/AVX-512 code that libsodium
// 1.0.18 lacks: about three times its speed on long messages. Its contexts
// cost more to set up, so short messages stay with libsodium.
constexpr std::size_t kVectorMinBytes = 512;

// OpenSSL's cipher updates take int lengths.
constexpr std::size_t kChunk = std::size_t{1} << 30;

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

// The XChaCha20 keystream both directions share: the HChaCha20 subkey, the
// 12-byte IETF nonce, and block 0, whose first half is the one-time Poly1305
// key. Long messages run through an OpenSSL context, which holds the subkey
// and cleanses it when freed. Wiped on destruction, on every path.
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

class XChaChaStream {
 public:
  XChaChaStream(KeySpan key, NonceSpan nonce, std::size_t message_len) noexcept {
    crypto_core_hchacha20(subkey_, nonce.data(), key.data(), nullptr);
    std::memset(nonce12_, 0, 4);
    std::memcpy(nonce12_ + 4, nonce.data() + 16, 8);
    std::memset(block0_, 0, sizeof block0_);
    if (message_len >= kVectorMinBytes && vector_algs().ok()) {
      // Block 0 comes out of the same context, which then stands at block 1.
      std::uint8_t iv[16] = {};
      std::memcpy(iv + 4, nonce12_, 12);
      ctx_ = EVP_CIPHER_CTX_new();
      if (ctx_ && EVP_EncryptInit_ex2(ctx_, vector_algs().chacha20, subkey_, iv, nullptr) == 1 &&
          update(block0_, block0_, sizeof block0_))
        return;
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
      std::memset(block0_, 0, sizeof block0_);
    }
    crypto_stream_chacha20_ietf_xor_ic(block0_, block0_, sizeof block0_, nonce12_, 0, subkey_);
  }
  ~XChaChaStream() {
    EVP_CIPHER_CTX_free(ctx_);
    sodium_memzero(subkey_, sizeof subkey_);
    sodium_memzero(block0_, sizeof block0_);
  }
  XChaChaStream(const XChaChaStream&) = delete;
  XChaChaStream& operator=(const XChaChaStream&) = delete;

  std::span<const std::uint8_t, 32> one_time_key() const noexcept {
    return std::span<const std::uint8_t, 32>(block0_, 32);
  }

  // Keystream from block 1 on, XORed from `in` into `out` (may be equal).
  // Called once per message.
  bool xor_from_block1(std::uint8_t* out, const std::uint8_t* in, std::size_t len) noexcept {
    if (len == 0) return true;
    if (ctx_) return update(out, in, len);
    crypto_stream_chacha20_ietf_xor_ic(out, in, len, nonce12_, 1, subkey_);
    return true;
  }

  // Poly1305 over the AEAD layout; OpenSSL's where the keystream is.
  bool mac(Bytes aad, Bytes ciphertext, std::array<std::uint8_t, POLY1305_TAG_LEN>& tag) const noexcept {
    if (!ctx_) {
      tag = poly1305_aead_mac(one_time_key(), aad, ciphertext);
      return true;
    }
    EVP_MAC_CTX* m = EVP_MAC_CTX_new(vector_algs().poly1305);
    std::size_t outl = 0;
    const bool ok = m && EVP_MAC_init(m, block0_, 32, nullptr) == 1 &&
                    feed_aead_layout(aad, ciphertext,
                                     [m](const std::uint8_t* p, std::size_t n) {
                                       return EVP_MAC_update(m, p, n) == 1;
                                     }) &&
                    EVP_MAC_final(m, tag.data(), &outl, tag.size()) == 1 && outl == tag.size();
    // The context is freed without being cleared: re-keying it with zeros
    // overwrites the one-time key it holds.
    static const std::uint8_t kZeroKey[32] = {};
    if (m) (void)EVP_MAC_init(m, kZeroKey, sizeof kZeroKey, nullptr);
    EVP_MAC_CTX_free(m);
    return ok;
  }

 private:
  bool update(std::uint8_t* out, const std::uint8_t* in, std::size_t len) noexcept {
    while (len != 0) {
      const std::size_t n = std::min(len, kChunk);
      int outl = 0;
      if (EVP_EncryptUpdate(ctx_, out, &outl, in, static_cast<int>(n)) != 1) return false;
      out += n;
      in += n;
      len -= n;
    }
    return true;
  }

  std::uint8_t subkey_[32];
  std::uint8_t nonce12_[12];
  std::uint8_t block0_[64];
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
