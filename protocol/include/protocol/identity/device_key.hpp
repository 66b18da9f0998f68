// The signing identity of one installation: an Ed25519 key and an ML-DSA-65
// key, separate from the person's. The device signs vault heads and rosters;
// others check those signatures against its public half, which the person
// vouched for in a device binding. No key for receiving sealed data and no
// fingerprint. Signatures have the shape of a person's signature pair.
//
// Pure functions; safe from any thread. Signing expands the ML-DSA key from
// its seed: call it on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/error.hpp"
#include "protocol/identity/person_key.hpp"

namespace protocol::device_key {

using protocol::error::ProtocolError;

inline constexpr std::size_t kEdPkBytes = 32;
inline constexpr std::size_t kMldsaVkBytes = 1952;
inline constexpr std::size_t kSecretFormBytes = 96;

using EdPk = std::array<std::uint8_t, kEdPkBytes>;
using MldsaVk = std::array<std::uint8_t, kMldsaVkBytes>;

// Same fields and byte form as the person's signature pair.
using DeviceSigned = person_key::PersonSigned;

#define KELO_DEVICE_KEY_ERROR_KINDS(X) \
  X(BadSignature)                      \
  X(MalformedKey)                      \
  X(KeyMismatch)                       \
  X(SigningFailed)
enum class DeviceKeyError : std::uint8_t { KELO_DEVICE_KEY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(DeviceKeyError e) noexcept;

// Nothing secret: not wiped.
class DevicePublicHalf {
 public:
  // Lower-case hex of exactly 64 and 3904 characters; else MalformedKey.
  static kelo::Result<DevicePublicHalf, DeviceKeyError> from_parts_hex(std::string_view ed_pk_hex,
                                                                       std::string_view mldsa_vk_hex);
  static DevicePublicHalf from_parts(const EdPk& ed_pk, const MldsaVk& mldsa_vk);

  const EdPk& ed_pk() const noexcept { return ed_pk_; }
  const MldsaVk& mldsa_vk() const noexcept { return mldsa_vk_; }
  std::string ed_pk_hex() const;
  std::string mldsa_vk_hex() const;

  // Both signatures must hold; every failure is BadSignature.
  kelo::Result<void, DeviceKeyError> verify(std::span<const std::uint8_t> message,
                                            const DeviceSigned& sig) const;

  bool operator==(const DevicePublicHalf&) const = default;

 private:
  DevicePublicHalf() = default;
  EdPk ed_pk_{};
  MldsaVk mldsa_vk_{};
};

// Seeds and public keys; the seeds are wiped when dropped.
class DeviceKeyPair {
 public:
  // Two fresh seeds from the system random source, or Csprng.
  static kelo::Result<DeviceKeyPair, ProtocolError> generate();
  static DeviceKeyPair generate_raw(std::span<const std::uint8_t, 32> ed_seed,
                                    std::span<const std::uint8_t, 32> mldsa_seed);

  // ed_seed | ed_pk | mldsa_seed (the stored ed_pk is a check value).
  kelo::SecretArray<kSecretFormBytes> to_plaintext_bytes() const;
  // KeyMismatch when the stored ed_pk is not the seed's.
  static kelo::Result<DeviceKeyPair, DeviceKeyError> from_plaintext_bytes(
      std::span<const std::uint8_t, kSecretFormBytes> bytes);

  // Ed25519 (deterministic) then hedged ML-DSA-65 with 32 bytes of `rng`;
  // a failure of `rng` ends the process.
  kelo::Result<DeviceSigned, DeviceKeyError> sign(std::span<const std::uint8_t> message,
                                                  kelo_core::rng::RandomSource& rng) const;

  DevicePublicHalf public_half() const;
  const EdPk& ed_pk() const noexcept { return ed_pk_; }
  const MldsaVk& mldsa_vk() const noexcept { return mldsa_vk_; }

  bool operator==(const DeviceKeyPair& o) const noexcept;

 private:
  DeviceKeyPair() = default;
  EdPk ed_pk_{};
  MldsaVk mldsa_vk_{};
  kelo::SecretArray<32> ed_seed_;
  kelo::SecretArray<32> mldsa_seed_;
};

}  // namespace protocol::device_key
