#include "protocol/crypto/aead.hpp"

// The one-shot SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP,
// whose per-call context set-up costs more than hashing these ~130 bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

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

// The XChaCha20 set-up both directions share: the HChaCha20 subkey, the
// 12-byte IETF nonce and the one-time Poly1305 key from block 0. Wiped on
// destruction, on every path.
struct XChaChaSetup {
  std::uint8_t subkey[32];
  std::uint8_t nonce12[12];
  std::uint8_t block0[64];

  XChaChaSetup(KeySpan key, NonceSpan nonce) noexcept {
    crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
    std::memset(nonce12, 0, 4);
    std::memcpy(nonce12 + 4, nonce.data() + 16, 8);
    std::memset(block0, 0, sizeof block0);
    crypto_stream_chacha20_ietf_xor_ic(block0, block0, sizeof block0, nonce12, 0, subkey);
  }
  ~XChaChaSetup() {
    sodium_memzero(subkey, sizeof subkey);
    sodium_memzero(block0, sizeof block0);
  }
  XChaChaSetup(const XChaChaSetup&) = delete;
  XChaChaSetup& operator=(const XChaChaSetup&) = delete;

  std::span<const std::uint8_t, 32> one_time_key() const noexcept {
    return std::span<const std::uint8_t, 32>(block0, 32);
  }
  // Keystream from block 1 on, XORed from `in` into `out` (may be equal).
  void xor_from_block1(std::uint8_t* out, const std::uint8_t* in, std::size_t len) const noexcept {
    if (len != 0) crypto_stream_chacha20_ietf_xor_ic(out, in, len, nonce12, 1, subkey);
  }
};

}  // namespace

std::array<std::uint8_t, POLY1305_TAG_LEN> poly1305_aead_mac(KeySpan one_time_key, Bytes aad,
                                                             Bytes ciphertext) {
  ensure_sodium();
  static const std::uint8_t kZeros[16] = {};
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, one_time_key.data());
  crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
  crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - aad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, ciphertext.data(), ciphertext.size());
  crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - ciphertext.size() % 16) % 16);
  std::uint8_t lens[16];
  std::uint64_t a = aad.size(), c = ciphertext.size();
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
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
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

kelo::Result<std::vector<std::uint8_t>, ProtocolError> aead_seal_ctx(KeySpan key, NonceSpan nonce,
                                                                     Bytes plaintext, Bytes aad) {
  if (aad.size() > kMaxAadBytes || plaintext.size() > kMaxMessageBytes)
    return kelo::err(ProtocolError::AeadFailure);
  ensure_sodium();
  XChaChaSetup cipher(key, nonce);

  std::vector<std::uint8_t> out;
  out.reserve(plaintext.size() + COMMITMENT_LEN);
  out.resize(plaintext.size());
  // Encrypted straight from the caller's buffer: no plaintext copy is ever
  // made, and the buffer only grows by the tag afterwards.
  cipher.xor_from_block1(out.data(), plaintext.data(), out.size());

  auto tag = poly1305_aead_mac(cipher.one_time_key(), aad, out);
  const auto commitment = ctx_canonical_hash(key, nonce, aad, tag);
  sodium_memzero(tag.data(), tag.size());
  out.insert(out.end(), commitment.begin(), commitment.end());
  return out;
}

kelo::Result<kelo::SecretBytes, ProtocolError> aead_open_ctx(KeySpan key, NonceSpan nonce,
                                                             Bytes sealed, Bytes aad) {
  if (aad.size() > kMaxAadBytes || sealed.size() < COMMITMENT_LEN ||
      sealed.size() - COMMITMENT_LEN > kMaxMessageBytes)
    return kelo::err(ProtocolError::AeadFailure);
  ensure_sodium();
  XChaChaSetup cipher(key, nonce);

  const Bytes body = sealed.first(sealed.size() - COMMITMENT_LEN);
  const Bytes stored = sealed.last(COMMITMENT_LEN);
  auto tag = poly1305_aead_mac(cipher.one_time_key(), aad, body);
  const auto expected = ctx_canonical_hash(key, nonce, aad, tag);
  sodium_memzero(tag.data(), tag.size());
  // Nothing is decrypted before the commitment has matched.
  if (!ct_equal(expected, stored)) return kelo::err(ProtocolError::AeadFailure);

  kelo::SecretBytes plain(body.size());
  cipher.xor_from_block1(plain.data(), body.data(), plain.size());
  return plain;
}

}  // namespace protocol::aead
