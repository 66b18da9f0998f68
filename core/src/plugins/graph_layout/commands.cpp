#include "kelo_core/plugins/graph_layout/commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "plugins/workspace/layout_file.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/records/graph_layout_blob.hpp"

namespace kelo_core::plugins::graph_layout {

std::string_view to_string(GraphLayoutReadErrorKind kind) noexcept {
  switch (kind) {
    case GraphLayoutReadErrorKind::SlotNotUnlocked:
      return "SlotNotUnlocked";
    case GraphLayoutReadErrorKind::Io:
      return "Io";
    case GraphLayoutReadErrorKind::InvalidVaultMeta:
      break;
  }
  return "InvalidVaultMeta";
}

std::string_view to_string(GraphLayoutWriteErrorKind kind) noexcept {
  switch (kind) {
    case GraphLayoutWriteErrorKind::SlotNotUnlocked:
      return "SlotNotUnlocked";
    case GraphLayoutWriteErrorKind::Io:
      return "Io";
    case GraphLayoutWriteErrorKind::InvalidVaultMeta:
      return "InvalidVaultMeta";
    case GraphLayoutWriteErrorKind::GraphLayoutEncodeFailed:
      break;
  }
  return "GraphLayoutEncodeFailed";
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

GraphLayoutReadError graph_read_error(const lf::LayoutError& e) {
  switch (e.kind) {
    case lf::Failure::Io:
      return GraphLayoutReadError::io_error(e.io);
    case lf::Failure::InvalidVaultMeta:
      return GraphLayoutReadErrorKind::InvalidVaultMeta;
    case lf::Failure::SlotNotUnlocked:
    case lf::Failure::EncodeFailed:
      break;
  }
  return GraphLayoutReadErrorKind::SlotNotUnlocked;
}

GraphLayoutWriteError graph_write_error(const lf::LayoutError& e) {
  switch (e.kind) {
    case lf::Failure::Io:
      return GraphLayoutWriteError::io_error(e.io);
    case lf::Failure::InvalidVaultMeta:
      return GraphLayoutWriteErrorKind::InvalidVaultMeta;
    case lf::Failure::EncodeFailed:
      return GraphLayoutWriteErrorKind::GraphLayoutEncodeFailed;
    case lf::Failure::SlotNotUnlocked:
      break;
  }
  return GraphLayoutWriteErrorKind::SlotNotUnlocked;
}

}  // namespace

paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id) {
  return paths::active_vault_root_io_from_host(host, id);
}

std::mutex& write_mutex() {
  static auto* mu = new std::mutex();  // lives for the process
  return *mu;
}

kelo::Result<std::optional<std::string>, GraphLayoutReadError> graph_layout_read_with_dir(
    const fs::path& root, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  auto read = lf::read_with_dir(kGraphFile, root, io, state);
  if (!read) return kelo::err(graph_read_error(read.error()));
  return std::move(*read);
}

kelo::Result<std::optional<std::string>, GraphLayoutReadError> graph_layout_read_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  auto root = vault_dir_from_host(host, state.active_vault_id());
  if (!root) return kelo::err(GraphLayoutReadError::io_error(root.error().kind));
  return graph_layout_read_with_dir(*root, io, state);
}

kelo::Result<void, GraphLayoutWriteError> graph_layout_write_with_dir(const fs::path& root,
                                                                      const kelo_format::VaultIo& io,
                                                                      const VaultRuntimeState& state,
                                                                      std::string payload) {
  auto wrote = lf::write_with_dir(kGraphFile, root, io, state, payload);
  if (!wrote) return kelo::err(graph_write_error(wrote.error()));
  return {};
}

kelo::Result<void, GraphLayoutWriteError> graph_layout_write_from_host(const HostCtx& host,
                                                                       const kelo_format::VaultIo& io,
                                                                       const VaultRuntimeState& state,
                                                                       std::string payload) {
  auto root = vault_dir_from_host(host, state.active_vault_id());
  if (!root) {
    kelo::wipe_string(payload);
    return kelo::err(GraphLayoutWriteError::io_error(root.error().kind));
  }
  return graph_layout_write_with_dir(*root, io, state, std::move(payload));
}

}  // namespace kelo_core::plugins::graph_layout::commands
