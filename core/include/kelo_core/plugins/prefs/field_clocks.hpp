// The field clocks of the preference record's own writes: the clock a local
// change gets, the stamps a write leaves on the shared fields it changed and
// the digest of the record's shared subset. The preference writers stamp with
// them; the sync merge reads the same clocks and digest.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "kelo_core/field_clock.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::sync::prefs_merge {

using protocol::prefs::PrefsView;

// Lower-case hex SHA-256 of the compact, key-sorted JSON object holding every
// shared field's value, "ai_provider_key" as null, and "field_clocks". Equal
// digests mean equal synchronised state.
std::string shared_subset_hash(const PrefsView& view);

// Stamps `updated.field_clocks` for every shared item that differs from `old`
// (whole fields, per-key map keys, propagating set identities), each with
// stamp_time(now, its current clock). Nothing is removed.
void stamp_changed_shared_fields(const PrefsView& old, PrefsView& updated, std::uint64_t now);

}  // namespace kelo_core::plugins::sync::prefs_merge
