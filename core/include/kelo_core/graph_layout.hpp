// The front door of the core's "graph_layout" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/vault_io.hpp"

// The graph layout of the web UI: one opaque UTF-8 payload per vault, sealed
// in vault.graph. Reads and writes work as the workspace's do (a damaged
// file reads as none with a WARN; a write replaces it whole, only inside the
// unlocked vault's own directory), with a cap of 16 MiB and a write mutex of
// its own, so graph and workspace writes never wait for each other.
//
// Lock order of a write: the unlocked vault's slot read guard, a shared
// singleton quiesce permit, write_mutex() (a single-file lock, last).
//
// Thread safety: every function may be called from any thread.

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::graph_layout {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_GRAPH_LAYOUT_READ_ERROR_KINDS(X) X(SlotNotUnlocked) X(Io) X(InvalidVaultMeta)
enum class GraphLayoutReadErrorKind : std::uint8_t { KELO_GRAPH_LAYOUT_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
// The values are the list order, from 0.
#define KELO_GRAPH_LAYOUT_WRITE_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                           \
  X(Io)                                        \
  X(InvalidVaultMeta)                          \
  X(GraphLayoutEncodeFailed)
enum class GraphLayoutWriteErrorKind : std::uint8_t { KELO_GRAPH_LAYOUT_WRITE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

using GraphLayoutReadError = IoDetailError<GraphLayoutReadErrorKind, GraphLayoutReadErrorKind::Io,
                                           GraphLayoutReadErrorKind::SlotNotUnlocked>;
using GraphLayoutWriteError = IoDetailError<GraphLayoutWriteErrorKind, GraphLayoutWriteErrorKind::Io,
                                            GraphLayoutWriteErrorKind::SlotNotUnlocked>;

std::string_view to_string(GraphLayoutReadErrorKind kind) noexcept;
std::string_view to_string(GraphLayoutWriteErrorKind kind) noexcept;
nlohmann::json to_json_value(const GraphLayoutReadError& e);
nlohmann::json to_json_value(const GraphLayoutWriteError& e);

}  // namespace kelo_core::plugins::graph_layout

namespace kelo_core::plugins::graph_layout::commands {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::graph_layout::commands";

kelo::Result<std::optional<std::string>, GraphLayoutReadError> graph_layout_read_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);

// The payload is wiped whatever the outcome.
kelo::Result<void, GraphLayoutWriteError> graph_layout_write_from_host(const HostCtx& host,
                                                                       const kelo_format::VaultIo& io,
                                                                       const VaultRuntimeState& state,
                                                                       std::string payload);

}  // namespace kelo_core::plugins::graph_layout::commands
