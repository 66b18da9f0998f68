// The graph layout's file on a resolved vault directory, below the "graph-layout" commands.
#pragma once

#include "kelo_core/graph_layout.hpp"

namespace kelo_core::plugins::graph_layout::commands {

paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id);

// The process-wide write lock of vault.graph.
std::mutex& write_mutex();

kelo::Result<std::optional<std::string>, GraphLayoutReadError> graph_layout_read_with_dir(
    const std::filesystem::path& root, const kelo_format::VaultIo& io, const VaultRuntimeState& state);

kelo::Result<void, GraphLayoutWriteError> graph_layout_write_with_dir(const std::filesystem::path& root,
                                                                      const kelo_format::VaultIo& io,
                                                                      const VaultRuntimeState& state,
                                                                      std::string payload);

}  // namespace kelo_core::plugins::graph_layout::commands
