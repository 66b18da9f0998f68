#include "plugins/sync/people/person_ai_store.hpp"

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"

namespace kelo_core::plugins::sync::person_ai_store {

std::optional<PersonAiOwnerPin> decode_person_ai_owner_pin(std::span<const std::uint8_t> plaintext) {
  // One decoder of the whole record serves the stores and the person account.
  auto state = memory::person_ai::decode_person_ai_state(plaintext);
  if (!state) return std::nullopt;
  PersonAiOwnerPin pin;
  pin.v = state->v;
  pin.owner_identity_code = std::move(state->owner_identity_code);
  // The record carries the person's private files; none of it outlives the read.
  for (auto& [path, hex] : state->files) kelo::wipe_string(hex);
  if (state->personality_hex) kelo::wipe_string(*state->personality_hex);
  return pin;
}

}  // namespace kelo_core::plugins::sync::person_ai_store
