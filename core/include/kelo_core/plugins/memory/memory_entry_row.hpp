// One record of the assistant memory catalog `vault.agent-memory`, keyed by
// memory entry id. A deleted entry stays as a tombstone (`deleted_at` set) so
// the deletion travels through sync.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelo_core::plugins::memory {

struct MemoryEntryRow {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool quarantined = false;
  std::optional<std::string> origin;
  friend bool operator==(const MemoryEntryRow&, const MemoryEntryRow&) = default;
};

using MemoryCatalog = std::map<std::string, MemoryEntryRow>;

}  // namespace kelo_core::plugins::memory
