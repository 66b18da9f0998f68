// The line form the assistant stores' deletion queues share: "<32 hex id>
// <48 hex nonce>" per line, lower case, lines sorted and each ended by a
// line feed (a carriage return before it is dropped on reading).
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::pending_pairs {

using Id = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 24>;
using Pair = std::pair<Id, Nonce>;

// None when the bytes are not UTF-8, or, when `strict`, when any line has
// fewer than two words or a word that does not decode; a lenient read
// passes such lines over. Words after the second are ignored.
std::optional<std::vector<Pair>> parse(std::span<const std::uint8_t> bytes, bool strict);
std::string format(std::span<const Pair> pairs);

// Reads `path` (missing: empty), drops the pairs whose id is in `ids` and
// writes the rest (atomic, owner-only). An empty `ids` touches nothing; a
// file that cannot be read or parsed (Other) is left as it is.
kelo_format::IoResult<void> remove_ids(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                       std::span<const Id> ids, bool strict);

}  // namespace kelo_core::pending_pairs
