/*
 * Reads the 8-byte headers of both slot files through the caller's VaultIo, ranks the generations
 * found there and deletes the slot that lost. sweep_orphans chains the steps: slot_generations,
 * which lets split judge each header, then read_order, then removal. Nothing is cached, so each
 * sweep reads the headers again.
 */
#include "double_buffer.hpp"

#include <algorithm>

#include "kelo/big_endian.hpp"

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

namespace kelo_core::double_buffer {

fs::path slot_file(const fs::path& base, std::size_t slot) {
  return fs::path(base.native() + ((slot & 1) == 0 ? ".a" : ".b"));
}

std::optional<SplitSlot> split(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint64_t gen = kelo::bytes::be64(bytes, 0);
  if (gen == 0) return std::nullopt;
  return SplitSlot{gen, bytes.subspan(8)};
}

kelo_format::IoResult<Generations> slot_generations(const kelo_format::VaultIo& io,
                                                    const fs::path& base) {
  Generations gens;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    auto head = io.read_prefix(slot_file(base, slot), 8);
    if (head) {
      if (auto s = split(*head)) gens[slot] = s->generation;
    } else if (head.error() != IoFailureKind::NotFound) {
      return kelo::err(head.error());
    }
  }
  return gens;
}

std::vector<std::size_t> read_order(const Generations& generations) {
  std::vector<std::pair<std::size_t, std::uint64_t>> held;
  for (std::size_t slot = 0; slot < 2; ++slot)
    if (generations[slot]) held.emplace_back(slot, *generations[slot]);
  // Entries were pushed in slot order and the sort is stable, so generations 7 and 7 give {0, 1},
  // while 4 and 9 give {1, 0}.
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> order;
  for (const auto& [slot, gen] : held) order.push_back(slot);
  return order;
}

kelo_format::IoResult<void> sweep_orphans(const kelo_format::VaultIo& io, const fs::path& base) {
  auto gens = slot_generations(io, base);
  if (!gens) return kelo::err(gens.error());
  auto order = read_order(*gens);
  // Index 0 is the newest slot and is skipped; with no or one generation the loop does not run.
  for (std::size_t i = 1; i < order.size(); ++i) (void)io.remove_file(slot_file(base, order[i]));
  return {};
}

}  // namespace kelo_core::double_buffer
