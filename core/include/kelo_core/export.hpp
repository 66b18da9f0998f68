// The front door of the core's "export" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/vault_io.hpp"

// The one error of the whole markdown export: the walk, publishing and the
// export commands. JSON {"kind"} and, for Io, {"kind","detail"}.

namespace kelo_core::plugins::export_ {

struct VaultExportError {
  // Declaration order is part of the contract.
#define KELO_VAULT_EXPORT_ERROR_KINDS(X) \
    X(VaultNotUnlocked)                  \
    X(AuthOperationInProgress)           \
    X(VaultNotFound)                     \
    X(InvalidDestination)                \
    X(DestinationNotAllowed)             \
    X(DestinationAlreadyExists)          \
    X(CannotDecrypt)                     \
    X(InvalidPlaintextEncoding)          \
    X(InvalidVaultMeta)                  \
    X(AttachmentMissing)                 \
    X(AttachmentCorrupt)                 \
    X(Cancelled)                         \
    X(Io)                                \
    X(JoinFailure)
  enum class Kind : std::uint8_t { KELO_VAULT_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::Io;
  // Meaningful for Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  static VaultExportError of(Kind k) { return {k, kelo_format::IoFailureKind::Other}; }
  static VaultExportError io_error(kelo_format::IoFailureKind k) { return {Kind::Io, k}; }
  static VaultExportError from_os(const std::error_code& ec) {
    return io_error(kelo_format::from_io_error_kind(ec));
  }
  friend bool operator==(const VaultExportError&, const VaultExportError&) = default;
};

// The kind name, e.g. "Cancelled".
std::string_view vault_export_error_kind(const VaultExportError& e) noexcept;
std::string_view to_string(VaultExportError::Kind k) noexcept;
// {"kind":"Io","detail":"NoSpace"}, {"kind":"Cancelled"}.
std::string vault_export_error_json(const VaultExportError& e);

}  // namespace kelo_core::plugins::export_

// What a markdown export wrote, as the command answers it.

namespace kelo_core::plugins::export_::export_walk {

struct VaultExportSummary {
  std::uint32_t notes = 0;
  std::uint32_t attachments = 0;
  std::uint32_t folders = 0;
  std::uint32_t excluded_trashed = 0;
  std::uint32_t excluded_snapshots = 0;
  std::uint32_t failed = 0;
  std::uint32_t trashed = 0;
  std::uint32_t snapshots = 0;
  friend bool operator==(const VaultExportSummary&, const VaultExportSummary&) = default;
};
// Keys in declared order.
std::string vault_export_summary_json(const VaultExportSummary& s);

}  // namespace kelo_core::plugins::export_::export_walk

// The markdown export commands: export the unlocked vault, or one folder of
// it, to a markdown folder tree, and cancel a running export. One export runs
// at a time (it holds the authentication permit). While the notes are
// decrypted the export holds a slot read guard of the vault, so the vault
// cannot be locked or switched under the walk, while readers of the slot map
// carry on. Progress goes out as "export://progress" through the host.
//
// Thread safety: both commands may be called from any thread; the export
// blocks its caller (a worker) until it ends.

namespace kelo::runtime {
class Runtime;
}
namespace kelo_format {
class VaultIo;
}

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::export_::commands {

inline constexpr std::string_view kProgressEvent = "export://progress";

// One per process: the cancel flag every export and command shares.
struct ExportRuntime {
  std::atomic<bool> cancel{false};
};

struct ExportArgs {
  std::optional<std::string> vault_id;  // a malformed id counts as absent
  std::string destination;
  std::optional<std::string> scope;
};

// The "vault_export_markdown" command: the vault of the id (else the
// unlocked one) into `args.destination`, with the cancel flag of the
// environment's managed export runtime (the process's own when it has none).
kelo::Result<export_walk::VaultExportSummary, VaultExportError> vault_export_markdown(const CommandEnv& env,
                                                                                     const ExportArgs& args);

// Raises the cancel flag; a running export stops at its next check.
void vault_export_cancel(ExportRuntime& exports);
// The "vault_export_cancel" command, on the flag the export above uses.
void vault_export_cancel(const CoreStates* states);

}  // namespace kelo_core::plugins::export_::commands
