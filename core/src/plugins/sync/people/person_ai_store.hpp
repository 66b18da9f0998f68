// The person's private assistant record for one vault, as far as the person
// account reads it: the owner identity code pinned in it. The record is the
// plaintext of the person profile blob the server keeps for the person and
// the vault; only "v" and "owner_identity_code" are read, other members are
// skipped.
//
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelo_core::plugins::sync::person_ai_store {

struct PersonAiOwnerPin {
  std::uint32_t v = 1;
  std::optional<std::string> owner_identity_code;  // null reads as absent
};

// The whole record read by memory::person_ai::decode_person_ai_state ("v"
// must be 1, hex values must decode, a member named twice refuses it); only
// the pin is kept.
std::optional<PersonAiOwnerPin> decode_person_ai_owner_pin(std::span<const std::uint8_t> plaintext);

}  // namespace kelo_core::plugins::sync::person_ai_store
