// The "diagnostics" command plugin: switch the diagnostic log file on and
// off, see and clear the crash record, reveal the log folder, measure the
// active vault's disk footprint, and the report commands (report.hpp).
// The commands are plain functions over what the shell hands them (the
// shared LogSink, the application's directories, the runtime); the commands
// that take the sink are only called when one is under management.
//
// Every failure is a DiagnosticLogError; no command logs by itself except
// where the report commands say so.
//
// Thread safety: every command may run concurrently with the others; the
// switch is serialised so the file and the sink end in the same state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop/app_dirs.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/log/sink.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_sweep.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::diagnostics {

struct DiagnosticLogError {
#define KELO_DIAGNOSTIC_LOG_ERROR_KINDS(X) X(Io) X(InvalidDestination)
  enum class Kind : std::uint8_t { KELO_DIAGNOSTIC_LOG_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::Io;
  kelo_format::IoFailureKind io_error_kind = kelo_format::IoFailureKind::Other;  // Io only

  static DiagnosticLogError io(kelo_format::IoFailureKind k) { return {Kind::Io, k}; }
  static DiagnosticLogError invalid_destination() { return {Kind::InvalidDestination, {}}; }
  friend bool operator==(const DiagnosticLogError&, const DiagnosticLogError&) = default;
};

// {"detail":{"io_error_kind":"NotFound"},"kind":"Io"} or {"kind":"InvalidDestination"}.
nlohmann::json to_json(const DiagnosticLogError& e);
// The form log events carry: "InvalidDestination" or "Io { io_error_kind: NotFound }".
std::string debug_form(const DiagnosticLogError& e);

template <class T>
using CommandResult = kelo::Result<T, DiagnosticLogError>;

// The application's own directories, in the order the report guard checks.
enum class GuardedStore : std::uint8_t { AppData = 0, AppLog = 1, AppConfig = 2 };
inline constexpr GuardedStore kGuardedStores[] = {GuardedStore::AppData, GuardedStore::AppLog,
                                                  GuardedStore::AppConfig};
std::optional<std::filesystem::path> resolve(GuardedStore store, const AppDirs& dirs);

struct CrashRecordState {
  std::uint64_t at_epoch_seconds = 0;
  friend bool operator==(const CrashRecordState&, const CrashRecordState&) = default;
};
nlohmann::json to_json(const CrashRecordState& s);
nlohmann::json to_json(const kelo_core::vault_sweep::Footprint& f);

// Asks the desktop's file manager to reveal one item; false when it cannot.
using RevealItem = std::function<bool(const std::filesystem::path&)>;

// The persisted switch (not the sink's live state).
CommandResult<bool> diagnostic_log_enabled_get(const AppDirs& dirs);
// Persists the switch, then switches the sink; switching off also erases the
// log files (a failure of that is reported while the switch stays off).
CommandResult<void> diagnostic_log_enabled_set(const AppDirs& dirs, kelo::log::LogSink& sink,
                                               bool enabled);
// Nothing when there is no crash record.
std::optional<CrashRecordState> crash_record_state(const kelo::log::LogSink& sink);
CommandResult<void> crash_record_clear(const kelo::log::LogSink& sink);
// Creates the log directory (0700) and reveals it.
CommandResult<void> reveal_logs_folder(const kelo::log::LogSink& sink, const RevealItem& reveal);
// The footprint of the unlocked vault's directory (the current vault root
// when none is unlocked), measured on the blocking pool; nothing when that
// directory cannot be listed.
CommandResult<std::optional<kelo_core::vault_sweep::Footprint>> vault_usage(
    const AppDirs& dirs, const std::optional<kelo_core::VaultId>& unlocked,
    kelo::runtime::Runtime& runtime);

}  // namespace desktop::diagnostics
