/*
 * Ties the shared layout-file code to one file, "vault.graph". A constant describes the file (key
 * purpose, codec, log texts, lock), a command object is built from it, and the public functions
 * forward to that object. Callers either pass the vault root themselves or let it be found from
 * the host. The layout stays an opaque string throughout; nothing here looks inside it.
 */
#include "kelo_core/graph_layout.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/workspace/layout_file.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/records/graph_layout_blob.hpp"
#include "plugins/graph_layout/store.hpp"

namespace kelo_core::plugins::graph_layout {

std::string_view to_string(GraphLayoutReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(GraphLayoutReadErrorKind, KELO_GRAPH_LAYOUT_READ_ERROR_KINDS).name(kind, "InvalidVaultMeta");
}

std::string_view to_string(GraphLayoutWriteErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(GraphLayoutWriteErrorKind, KELO_GRAPH_LAYOUT_WRITE_ERROR_KINDS)
      .name(kind, "GraphLayoutEncodeFailed");
}

nlohmann::json to_json_value(const GraphLayoutReadError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }
nlohmann::json to_json_value(const GraphLayoutWriteError& e) {
  return kind_error_json(to_string(e.kind), io_detail(e));
}

}  // namespace kelo_core::plugins::graph_layout

namespace kelo_core::plugins::graph_layout::commands {

namespace fs = std::filesystem;
namespace lf = layout_file;

namespace {

// Filled by position, and many neighbours are plain strings: two of them swapped would still
// compile and only show up as wrong log lines.
const lf::LayoutFile kGraphFile{
    "vault.graph",
    protocol::subkey::VaultPurpose::GraphLayoutKey,
    protocol::graph_layout_blob::encode_graph_layout_blob,
    protocol::graph_layout_blob::decode_graph_layout_blob,
    kLogTarget,
    "vault.graph read failed; recomputing layout",
    "graph_layout_io_failed",
    "vault.graph decode failed; recomputing layout",
    "vault.graph plaintext not UTF-8; recomputing layout",
    "graph_layout_decode_failed",
    "graph_layout_written",
    "graph_layout_write_refused",
    write_mutex,
};

// Must stay below kGraphFile, since objects in one source file are initialised from top to bottom.
// The template arguments fix the error types and the kind used when encoding fails.
const lf::LayoutCommands<GraphLayoutReadError, GraphLayoutWriteError, GraphLayoutWriteErrorKind::GraphLayoutEncodeFailed>
    kGraph{kGraphFile};

}  // namespace

paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id) {
  return paths::active_vault_root_io_from_host(host, id);
}

// Every caller gets the same mutex. It is created on first use, which the language makes
// thread-safe, and never deleted, so a write still running while the process exits doesn't find it
// destroyed. kGraphFile stores the function, not the mutex, so nothing is created at start-up.
std::mutex& write_mutex() {
  static auto* mu = new std::mutex();  // lives for the process
  return *mu;
}

kelo::Result<std::optional<std::string>, GraphLayoutReadError> graph_layout_read_with_dir(
    const fs::path& root, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  // The result has three outcomes: an error, no layout, or the layout text. Test the result first,
  // then the optional inside it.
  return kGraph.read_with_dir(root, io, state);
}

kelo::Result<std::optional<std::string>, GraphLayoutReadError> graph_layout_read_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  return kGraph.read_from_host(host, io, state);
}

kelo::Result<void, GraphLayoutWriteError> graph_layout_write_with_dir(const fs::path& root,
                                                                      const kelo_format::VaultIo& io,
                                                                      const VaultRuntimeState& state,
                                                                      std::string payload) {
  // `payload` is taken by value and moved on, so a large layout isn't copied on the way to the
  // writer.
  return kGraph.write_with_dir(root, io, state, std::move(payload));
}

kelo::Result<void, GraphLayoutWriteError> graph_layout_write_from_host(const HostCtx& host,
                                                                       const kelo_format::VaultIo& io,
                                                                       const VaultRuntimeState& state,
                                                                       std::string payload) {
  return kGraph.write_from_host(host, io, state, std::move(payload));
}

}  // namespace kelo_core::plugins::graph_layout::commands
