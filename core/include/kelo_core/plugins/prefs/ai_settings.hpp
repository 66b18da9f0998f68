// The AI settings' rules other features apply: which provider ids exist,
// and the provider key kept off a record that leaves the device.
#pragma once

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::prefs::ai_settings {

// Exactly one of "ollama-cloud", "openrouter", "opencode-zen", "opencode-go".
bool is_provider_id(std::string_view id) noexcept;

// Wipes and removes the provider key: for every copy of the record that
// leaves this device or is adopted from another one.
void withhold_provider_key(PrefsView& record) noexcept;

}  // namespace kelo_core::plugins::prefs::ai_settings
