// The text form the vault's deletion queues share: UTF-8 lines joined by
// "\n" with none after the last, sorted in ascending byte order, rewritten
// whole and atomically as a private file.
//
// Thread safety: stateless; callers serialise their rewrites with their
// queue's own lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::sync::queue_file {

// Every line, empty ones included. A missing file has none; a file that
// cannot be read, or is not UTF-8, fails (Other for the latter).
kelo_format::IoResult<std::vector<std::string>> read_lines(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& path);

// Sorts `lines` and writes them joined.
kelo_format::IoResult<void> write_sorted_lines(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                               std::vector<std::string> lines);

}  // namespace kelo_core::plugins::sync::queue_file
