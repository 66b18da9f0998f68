// A device signing key store for tests, in each of the states the binding
// claim must tell apart: the key reads back (present), is gone (missing),
// the store refuses (unreadable), or a different key comes back; and a store
// in which no key can be made at all.
//
// Thread safety: as a const object, any thread.
#pragma once

#include <cstdint>

#include "kelo_core/device_binding.hpp"

namespace kelo_core::testing {

class FakeDeviceKeyStore : public plugins::device_binding::DeviceKeyStore {
 public:
  enum class Mode { Present, Missing, Unreadable, DifferentKey, CannotCreate };

  explicit FakeDeviceKeyStore(Mode mode, std::uint8_t seed = 0x61) : mode_(mode), seed_(seed) {}

  kelo::Result<plugins::device_binding::DeviceKeyPair, std::string> load_or_create() const override;
  plugins::device_binding::ProvenAtRest load_proven_at_rest(std::string_view site) const override;
  // Present and DifferentKey give their key, Unreadable fails with Backend,
  // the others find none.
  kelo::Result<std::optional<plugins::device_binding::DeviceKeyPair>, plugins::sync::device_identity::DeviceKeyError>
  load() const override;
  void destroy() const override {}

  // The key load_or_create gives.
  plugins::device_binding::DeviceKeyPair key() const { return pair(seed_); }

 private:
  static plugins::device_binding::DeviceKeyPair pair(std::uint8_t seed);
  Mode mode_;
  std::uint8_t seed_;
};

}  // namespace kelo_core::testing
