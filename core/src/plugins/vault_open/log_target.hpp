// The one log target of the vault-unlock plugin's events.
#pragma once

#include <string_view>

namespace kelo_core::plugins::vault_unlock {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_unlock::commands";

}  // namespace kelo_core::plugins::vault_unlock
