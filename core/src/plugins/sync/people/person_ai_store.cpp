#include "plugins/sync/people/person_ai_store.hpp"

#include <limits>

#include "plugins/sync/net/json_document.hpp"

namespace kelo_core::plugins::sync::person_ai_store {

std::optional<PersonAiOwnerPin> decode_person_ai_owner_pin(std::span<const std::uint8_t> plaintext) {
  constexpr std::size_t kDepth = 16;
  auto tree = json_document::parse_whole(plaintext, kDepth);
  if (!tree) return std::nullopt;
  std::optional<PersonAiOwnerPin> out;
  if (auto members = json_document::members_of(*tree)) {
    const auto* v = json_document::member(*members, "v");
    const auto* code = json_document::member(*members, "owner_identity_code");
    const bool v_ok = v != nullptr && v->as_integer() != nullptr && !v->as_integer()->negative &&
                      v->as_integer()->magnitude <= std::numeric_limits<std::uint32_t>::max();
    const bool code_ok = code == nullptr || code->is_null() || code->as_string() != nullptr;
    if (v_ok && code_ok) {
      PersonAiOwnerPin pin;
      pin.v = static_cast<std::uint32_t>(v->as_integer()->magnitude);
      if (code != nullptr && code->as_string() != nullptr) pin.owner_identity_code = *code->as_string();
      out = std::move(pin);
    }
  }
  // The record carries the person's private files; none of it outlives the read.
  json_document::wipe_strings(*tree);
  return out;
}

}  // namespace kelo_core::plugins::sync::person_ai_store
