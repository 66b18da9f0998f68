/*
 * Builds the answers of a scripted device key store from two constructor values, a mode and a
 * one-byte seed. Nothing is stored, so calls don't affect each other and the same seed gives the
 * same seed arrays each time. load and load_proven_at_rest map the mode to parallel outcomes in
 * their own result types, so a change to one belongs in the other too.
 */
#include "kelo_core/testing/fake_device_key_store.hpp"

#include <array>

namespace kelo_core::testing {

using plugins::device_binding::DeviceKeyPair;

DeviceKeyPair FakeDeviceKeyStore::pair(std::uint8_t seed) {
  std::array<std::uint8_t, 32> ed{};
  std::array<std::uint8_t, 32> mldsa{};
  ed.fill(seed);
  // Offset by one so the two halves never share seed bytes: 0x61 fills ed with 0x61 and mldsa with
  // 0x62. The cast wraps 0xFF to 0x00.
  mldsa.fill(static_cast<std::uint8_t>(seed + 1));
  return DeviceKeyPair::generate_raw(ed, mldsa);
}

kelo::Result<DeviceKeyPair, std::string> FakeDeviceKeyStore::load_or_create() const {
  // Only CannotCreate fails here; Missing and Unreadable still yield the seed's key.
  if (mode_ == Mode::CannotCreate) return kelo::err(std::string("secret_service_refused"));
  return pair(seed_);
}

plugins::device_binding::ProvenAtRest FakeDeviceKeyStore::load_proven_at_rest(std::string_view) const {
  switch (mode_) {
    case Mode::Present: return plugins::device_binding::KeyAtRest{pair(seed_)};
    // The shifted seed differs from seed_ even when it wraps: 0x61 becomes 0x81, while
    // load_or_create keeps answering from 0x61.
    case Mode::DifferentKey: return plugins::device_binding::KeyAtRest{pair(static_cast<std::uint8_t>(seed_ + 0x20))};
    case Mode::Missing:
    case Mode::CannotCreate: return plugins::device_binding::KeyMissingAtRest{};
    case Mode::Unreadable: return plugins::device_binding::KeyUnreadableAtRest{};
  }
  return plugins::device_binding::KeyUnreadableAtRest{};
}

kelo::Result<std::optional<DeviceKeyPair>, plugins::sync::device_identity::DeviceKeyError> FakeDeviceKeyStore::load()
    const {
  switch (mode_) {
    case Mode::Present: return std::optional<DeviceKeyPair>(pair(seed_));
    case Mode::DifferentKey: return std::optional<DeviceKeyPair>(pair(static_cast<std::uint8_t>(seed_ + 0x20)));
    case Mode::Missing:
    case Mode::CannotCreate: return std::optional<DeviceKeyPair>();
    case Mode::Unreadable: break;
  }
  return kelo::err(plugins::sync::device_identity::DeviceKeyError::Backend);
}

}  // namespace kelo_core::testing
