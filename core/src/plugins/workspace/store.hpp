// The workspace descriptor's file and its staging, below the "workspace" commands.
#pragma once

#include "kelo_core/workspace.hpp"

namespace kelo_core::plugins::workspace::commands {

// The root of `id`, else the host's sole vault, else the current root.
paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id);

// The process-wide write lock of vault.workspace.
std::mutex& write_mutex();

kelo::Result<std::optional<std::string>, WorkspaceReadError> workspace_read_with_dir(
    const std::filesystem::path& root, const kelo_format::VaultIo& io, const VaultRuntimeState& state);

kelo::Result<void, WorkspaceWriteError> workspace_write_with_dir(const std::filesystem::path& root,
                                                                 const kelo_format::VaultIo& io,
                                                                 const VaultRuntimeState& state,
                                                                 std::string descriptor);

// Replaces the staged descriptor; the one it replaces is wiped.
void stage_descriptor(kelo::SecretString text, std::optional<VaultId> vault);

}  // namespace kelo_core::plugins::workspace::commands
