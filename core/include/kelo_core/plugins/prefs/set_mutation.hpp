// The folder-set rules other features apply to a preference record: a
// deliberate folder registered, the removal clocks a record may shed.
#pragma once

#include "kelo_core/prefs.hpp"

namespace kelo_core::plugins::prefs::set_mutation {

bool ensure_deliberate_folder(PrefsView& record, std::string_view folder);

// Removes the oldest removal clocks while the canonical plaintext is over the
// cap; returns how many it removed. Once none is left, the clocks of map keys
// no longer in their map go the same way, oldest first.
std::uint64_t shed_retained_clocks(PrefsView& record);

}  // namespace kelo_core::plugins::prefs::set_mutation
