// The server copies a cycle kept beside local notes, staged in the vault's
// "conflicts" directory until the user resolves them: every file there
// whose name ends in ".kln" is one, named by its note id.
//
// Thread safety: stateless; reads through VaultIo inline.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::sync::pending_conflicts {

std::filesystem::path conflict_staging_dir(const std::filesystem::path& vault_root);

// Held by every writer and remover of a staged pair (the cycle staging a
// copy, a resolve), so that a resolve never removes a copy staged after it
// read the one it records. Lock order: among the single-file locks, before
// the sync-state write lock, which a resolve takes under it, and before the
// note queue's lock, which a local reset takes with it.
std::mutex& conflict_staging_mutex();

// The identifiers, sorted; nothing when the directory is absent or cannot
// be listed. Never fails.
std::vector<std::string> list_pending_conflicts(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

}  // namespace kelo_core::plugins::sync::pending_conflicts
