/*
 * Carries out the commands for the log switch, the crash record, the logs folder and the vault's
 * disk usage, and turns their errors into JSON or log text. The base directories and the sink come
 * from the caller, and a command that needs an unset base directory answers with an Io error of
 * kind Other before it touches anything. Only the switch setter takes the lock, because it changes
 * a file and the live sink together.
 */
#include "desktop/plugins/diagnostics/commands.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/plugins/diagnostics/flag.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/crash.hpp"
#include "kelo_core/vault_paths.hpp"

namespace desktop::diagnostics {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

namespace {

DiagnosticLogError io_from(const std::error_code& ec) {
  return DiagnosticLogError::io(kelo_format::from_io_error_kind(ec));
}

// So that the switch file and the sink always end in the same state.
std::mutex g_switch_mu;

}  // namespace

// InvalidDestination has no further detail, so only an Io error carries io_error_kind in its JSON.
nlohmann::json to_json(const DiagnosticLogError& e) {
  const auto kind = KELO_ENUM_NAMES(DiagnosticLogError::Kind, KELO_DIAGNOSTIC_LOG_ERROR_KINDS).name(e.kind, "Io");
  if (e.kind == DiagnosticLogError::Kind::InvalidDestination) return kelo::command_error_json(kind);
  return kelo::command_error_json(kind, nlohmann::json{{"io_error_kind", e.io_error_kind}});
}

std::string debug_form(const DiagnosticLogError& e) {
  if (e.kind == DiagnosticLogError::Kind::InvalidDestination) return "InvalidDestination";
  return "Io { io_error_kind: " + std::string(kelo_format::to_string(e.io_error_kind)) + " }";
}

// An unset directory passes through as nullopt. The final return covers values outside the
// enumerators.
std::optional<fs::path> resolve(GuardedStore store, const AppDirs& dirs) {
  switch (store) {
    case GuardedStore::AppData: return dirs.data;
    case GuardedStore::AppLog: return dirs.log;
    case GuardedStore::AppConfig: return dirs.config;
  }
  return std::nullopt;
}

nlohmann::json to_json(const CrashRecordState& s) { return {{"at_epoch_seconds", s.at_epoch_seconds}}; }

nlohmann::json to_json(const kelo_core::vault_sweep::Footprint& f) {
  return {{"entries", f.entries}, {"bytes", f.bytes}};
}

// Only an unset config directory is an error here: read_flag turns a missing or malformed switch
// file into false.
CommandResult<bool> diagnostic_log_enabled_get(const AppDirs& dirs) {
  if (!dirs.config) return kelo::err(DiagnosticLogError::io(IoFailureKind::Other));
  return flag::read_flag(*dirs.config / flag::kFlagFileName);
}

// The file is written first, so a failed write leaves the sink as it was. Erasing comes last, once
// the sink is off. If it fails, the caller gets an error although file and sink both already say
// off.
CommandResult<void> diagnostic_log_enabled_set(const AppDirs& dirs, kelo::log::LogSink& sink,
                                               bool enabled) {
  if (!dirs.config) return kelo::err(DiagnosticLogError::io(IoFailureKind::Other));
  std::lock_guard lock(g_switch_mu);
  if (auto written = flag::write_flag(*dirs.config / flag::kFlagFileName, enabled); !written)
    return kelo::err(DiagnosticLogError::io(written.error()));
  sink.set_enabled(enabled);
  if (!enabled) {
    if (auto erased = sink.erase_log_files(); !erased) return kelo::err(io_from(erased.error()));
  }
  return {};
}

std::optional<CrashRecordState> crash_record_state(const kelo::log::LogSink& sink) {
  const auto state = kelo::log::crash::read_state(sink.directory());
  if (!state.present) return std::nullopt;
  return CrashRecordState{state.at_epoch_seconds};
}

CommandResult<void> crash_record_clear(const kelo::log::LogSink& sink) {
  if (auto cleared = kelo::log::crash::clear(sink.directory()); !cleared)
    return kelo::err(io_from(cleared.error()));
  return {};
}

CommandResult<void> reveal_logs_folder(const kelo::log::LogSink& sink, const RevealItem& reveal) {
  // Created first because canonical fails on a path that does not exist, as when nothing has been
  // logged yet.
  if (auto ec = kelo::log::create_private_dir(sink.directory())) return kelo::err(io_from(ec));
  std::error_code ec;
  const fs::path canonical = fs::canonical(sink.directory(), ec);
  if (ec || !reveal || !reveal(canonical)) return kelo::err(DiagnosticLogError::io(IoFailureKind::Other));
  return {};
}

CommandResult<std::optional<kelo_core::vault_sweep::Footprint>> vault_usage(
    const AppDirs& dirs, const std::optional<kelo_core::VaultId>& unlocked,
    kelo::runtime::Runtime& runtime) {
  if (!dirs.data) return kelo::err(DiagnosticLogError::io(IoFailureKind::Other));
  // The lambda borrows dirs and unlocked by reference, so both must stay alive until run_blocking
  // returns.
  auto measured = runtime.run_blocking([&] {
    const fs::path root = kelo_core::paths::active_vault_root_from_base(*dirs.data, unlocked);
    return kelo_core::vault_sweep::footprint(root);
  });
  if (!measured) return kelo::err(DiagnosticLogError::io(IoFailureKind::Other));
  return *measured;
}

}  // namespace desktop::diagnostics
