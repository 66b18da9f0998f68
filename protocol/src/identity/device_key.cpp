/*
 * Creates, stores and uses a device's key pair, which joins an Ed25519 key with an ML-DSA-65 key.
 * Two 32-byte seeds determine the whole pair: generate draws them at random, from_plaintext_bytes
 * reads them back, and both go through generate_raw to derive the public keys. Signing works from
 * the seeds and yields two signatures over the same message. The public half carries no secrets
 * and accepts a message only if both signatures hold.
 */
#include "protocol/identity/device_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "identity/identity_primitives.hpp"
#include "kelo/hex.hpp"
#include "protocol/pq/ml_dsa65.hpp"

namespace protocol::device_key {

namespace idd = identity_detail;

std::string_view to_string(DeviceKeyError e) noexcept {
  return KELO_ENUM_NAMES(DeviceKeyError, KELO_DEVICE_KEY_ERROR_KINDS).name(e, "BadSignature");
}

// Checks length and lower-case hex only. Whether the Ed25519 bytes decode to a curve point is
// tested later, in verify.
kelo::Result<DevicePublicHalf, DeviceKeyError> DevicePublicHalf::from_parts_hex(std::string_view ed_pk_hex,
                                                                                std::string_view mldsa_vk_hex) {
  auto ed = kelo::hex::decode_lower<kEdPkBytes>(ed_pk_hex);
  if (!ed) return kelo::err(DeviceKeyError::MalformedKey);
  auto vk = kelo::hex::decode_lower<kMldsaVkBytes>(mldsa_vk_hex);
  if (!vk) return kelo::err(DeviceKeyError::MalformedKey);
  return from_parts(*ed, *vk);
}

DevicePublicHalf DevicePublicHalf::from_parts(const EdPk& ed_pk, const MldsaVk& mldsa_vk) {
  DevicePublicHalf h;
  h.ed_pk_ = ed_pk;
  h.mldsa_vk_ = mldsa_vk;
  return h;
}

std::string DevicePublicHalf::ed_pk_hex() const { return kelo::hex::encode_lower(ed_pk_); }
std::string DevicePublicHalf::mldsa_vk_hex() const { return kelo::hex::encode_lower(mldsa_vk_); }

kelo::Result<void, DeviceKeyError> DevicePublicHalf::verify(std::span<const std::uint8_t> message,
                                                            const DeviceSigned& sig) const {
  // The point check and the signature check both run before the result is decided, and either
  // failure gives the same error.
  const bool decodes = idd::decode_edwards(ed_pk_).has_value();
  const bool both = idd::dual_verify(ed_pk_, mldsa_vk_, message, sig.ed_sig, sig.mldsa_sig);
  if (!decodes || !both) return kelo::err(DeviceKeyError::BadSignature);
  return {};
}

// Each seed gets its own random draw, so neither key can be derived from the other. If a draw
// fails, no pair is returned.
kelo::Result<DeviceKeyPair, ProtocolError> DeviceKeyPair::generate() {
  kelo_core::rng::OsRng os;
  kelo::SecretArray<32> ed_seed, mldsa_seed;
  if (!os.try_fill_bytes(ed_seed.span())) return kelo::err(ProtocolError::Csprng);
  if (!os.try_fill_bytes(mldsa_seed.span())) return kelo::err(ProtocolError::Csprng);
  return generate_raw(ed_seed.span(), mldsa_seed.span());
}

// Deterministic: the same seeds give the same pair, which is what lets from_plaintext_bytes
// restore one.
DeviceKeyPair DeviceKeyPair::generate_raw(std::span<const std::uint8_t, 32> ed_seed,
                                          std::span<const std::uint8_t, 32> mldsa_seed) {
  DeviceKeyPair p;
  p.ed_seed_ = kelo::SecretArray<32>(ed_seed);
  p.mldsa_seed_ = kelo::SecretArray<32>(mldsa_seed);
  p.ed_pk_ = idd::ed25519_public_key(ed_seed);
  auto kp = pq::ml_dsa65::keygen_internal(mldsa_seed);
  // Only the public key is kept from the generated ML-DSA pair; sign starts again from the seed.
  p.mldsa_vk_ = kp.pk;
  return p;
}

// Layout: Ed25519 seed at 0, Ed25519 public key at 32, ML-DSA seed at 64. The ML-DSA public key is
// left out because it can be derived again.
kelo::SecretArray<kSecretFormBytes> DeviceKeyPair::to_plaintext_bytes() const {
  kelo::SecretArray<kSecretFormBytes> out;
  std::copy(ed_seed_.begin(), ed_seed_.end(), out.begin());
  std::copy(ed_pk_.begin(), ed_pk_.end(), out.begin() + 32);
  std::copy(mldsa_seed_.begin(), mldsa_seed_.end(), out.begin() + 64);
  return out;
}

kelo::Result<DeviceKeyPair, DeviceKeyError> DeviceKeyPair::from_plaintext_bytes(
    std::span<const std::uint8_t, kSecretFormBytes> bytes) {
  auto p = generate_raw(bytes.subspan<0, 32>(), bytes.subspan<64, 32>());
  // The stored public key acts as a check on the Ed25519 seed: if either was altered, the derived
  // key differs and loading fails.
  if (!std::equal(p.ed_pk_.begin(), p.ed_pk_.end(), bytes.begin() + 32))
    return kelo::err(DeviceKeyError::KeyMismatch);
  return p;
}

kelo::Result<DeviceSigned, DeviceKeyError> DeviceKeyPair::sign(std::span<const std::uint8_t> message,
                                                               kelo_core::rng::RandomSource& rng) const {
  auto sig = idd::dual_sign(ed_seed_.span(), mldsa_seed_.span(), message, rng);
  if (!sig) return kelo::err(DeviceKeyError::SigningFailed);
  DeviceSigned out;
  out.ed_sig = sig->ed_sig;
  out.mldsa_sig.assign(sig->mldsa_sig.begin(), sig->mldsa_sig.end());
  return out;
}

DevicePublicHalf DeviceKeyPair::public_half() const { return DevicePublicHalf::from_parts(ed_pk_, mldsa_vk_); }

bool DeviceKeyPair::operator==(const DeviceKeyPair& o) const noexcept {
  // The seeds are secret, so they are compared with sodium_memcmp, whose running time does not
  // depend on where they differ. Plain comparison is enough for the public keys.
  return sodium_memcmp(ed_seed_.data(), o.ed_seed_.data(), 32) == 0 &&
         sodium_memcmp(mldsa_seed_.data(), o.mldsa_seed_.data(), 32) == 0 && ed_pk_ == o.ed_pk_ &&
         mldsa_vk_ == o.mldsa_vk_;
}

}  // namespace protocol::device_key
