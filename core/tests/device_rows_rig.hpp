// Binding rows that publish a device key, for the shared vault of
// member_names_rig: a row signed by a person for a device, the key the
// test key store holds, and a key no store holds.
#pragma once

#include "kelo_core/testing/fake_device_key_store.hpp"
#include "member_names_rig.hpp"

namespace member_names_rig {

inline bindings_blob::DeviceBindingEntry row_v2(const PersonKeyPair& p, const Id& device,
                                                const protocol::device_key::DevicePublicHalf& half,
                                                bool tombstone = false) {
  kelo_core::rng::OsRng rng;
  return *bindings_blob::sign_device_binding_v2(p, device, p.fingerprint(), 1, tombstone, half, rng);
}

// The key the test store holds in Present mode.
inline protocol::device_key::DevicePublicHalf store_half() {
  return kelo_core::testing::FakeDeviceKeyStore(kelo_core::testing::FakeDeviceKeyStore::Mode::Present)
      .key()
      .public_half();
}
inline protocol::device_key::DevicePublicHalf foreign_half() {
  return protocol::device_key::DeviceKeyPair::generate_raw(seeded<32>(0x71), seeded<32>(0x72)).public_half();
}

}  // namespace member_names_rig
