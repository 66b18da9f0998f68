// The steps of the quick-unlock commands below their front door: set-up on
// a directory whose vault.meta was read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/quick_unlock.hpp"

namespace kelo_core::plugins::quick_unlock {

// The permit, root-key and sealing steps of set-up on a directory whose
// vault.meta was read.
QuickUnlockResult<void> setup_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                       const MetaRead& meta, kelo::SecretString pin);

}  // namespace kelo_core::plugins::quick_unlock
