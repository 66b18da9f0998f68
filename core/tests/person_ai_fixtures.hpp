// What the memory, chats and person AI sync tests share: one vault fixture,
// a fixed person key pair, ids of one repeated byte and hooks that count
// local changes.
#pragma once

#include <array>
#include <cstdint>

#include "kelo_core/lifecycle_hooks.hpp"
#include "protocol/identity/person_key.hpp"
#include "unlock_fixtures.hpp"

namespace person_ai_fixtures {

struct CountingHooks : kelo_core::NoopHooks {
  int bumps = 0;
  void bump_local_change() override { ++bumps; }
};

inline const unlock_fixtures::Vault& fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

inline std::array<std::uint8_t, 16> id16(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return a;
}

inline const protocol::person_key::PersonKeyPair& person() {
  static const auto p = [] {
    std::array<std::uint8_t, 64> kem{};
    std::array<std::uint8_t, 32> ed{}, ml{};
    kem.fill(7);
    ed.fill(8);
    ml.fill(9);
    return protocol::person_key::PersonKeyPair::generate_raw(kem, ed, ml);
  }();
  return p;
}

}  // namespace person_ai_fixtures
