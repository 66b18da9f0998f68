// Which generation of vault.meta a file is, read from its magic.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace kelo_core::plugins::sync::meta_kind {

// A vault.meta of the generations a person account owns: "NTV7" or "NTV8".
bool is_person_born(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace kelo_core::plugins::sync::meta_kind
