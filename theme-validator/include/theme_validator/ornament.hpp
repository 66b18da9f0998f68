// The ornament vocabulary: keys "--<group>-<slot>" whose value must be one of
// the slot's words, and the design-token keys.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <span>
#include <string_view>

namespace theme_validator::ornament {

struct Slot {
  std::string_view name;
  std::span<const std::string_view> words;
};

enum class KeyKind { Ornament, Token, Other };

struct KeyClass {
  KeyKind kind = KeyKind::Other;
  std::string_view group;  // Ornament only
  const Slot* slot = nullptr;  // Ornament only
};

KeyClass classify_key(std::string_view key) noexcept;

// False only for an ornament key whose trimmed value is not one of its
// slot's words (exact, case included).
bool is_known(std::string_view key, std::string_view value) noexcept;

}  // namespace theme_validator::ornament
