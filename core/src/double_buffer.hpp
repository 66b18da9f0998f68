// Double-buffered singleton files: two slot files, the base path with ".a"
// (slot 0) and ".b" (slot 1) appended, each led by an 8-byte big-endian
// generation (never 0) before the payload. The newest generation wins; equal
// generations order ".a" first. A slot shorter than 8 bytes or with an
// all-zero header holds no generation and is never swept.
//
// Thread safety: no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::double_buffer {

using Generations = std::array<std::optional<std::uint64_t>, 2>;

// base + ".a" for an even index, base + ".b" for an odd one.
std::filesystem::path slot_file(const std::filesystem::path& base, std::size_t slot);

struct SplitSlot {
  std::uint64_t generation;
  std::span<const std::uint8_t> payload;  // points into the given bytes
};
// Nothing when the bytes hold no generation.
std::optional<SplitSlot> split(std::span<const std::uint8_t> bytes);

// The generation of each slot (reads 8 bytes of each); a missing slot has
// none; any other read failure fails the call.
kelo_format::IoResult<Generations> slot_generations(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& base);
// Slot indices holding a generation, newest first, ties to slot 0.
std::vector<std::size_t> read_order(const Generations& generations);
// Removes every slot with a generation except the newest; removal failures
// are ignored, a header read failure is returned (and nothing is removed).
kelo_format::IoResult<void> sweep_orphans(const kelo_format::VaultIo& io,
                                          const std::filesystem::path& base);

}  // namespace kelo_core::double_buffer
