// The front door of the core's "workspace" feature: the commands the layers above call and the types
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
#include "kelo/zeroizing.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/vault_io.hpp"

// The saved workspace of the web UI: one opaque UTF-8 descriptor per vault,
// sealed in vault.workspace, and one staged descriptor per process that the
// lock teardown wipes and the program's exit writes.
//
// A read never fails because of vault.workspace itself: a file that is
// missing, unreadable, does not open or is not UTF-8 reads as none (with a
// WARN for all but the missing one). A write replaces the file whole under
// the workspace's own mutex, and only inside the vault whose key seals it.
// The staged descriptor remembers the vault unlocked when it was staged
// and is written at exit into that vault only.
//
// Lock order of a write: the unlocked vault's slot read guard, a shared
// singleton quiesce permit, write_mutex() (a single-file lock, last).
//
// Thread safety: every function may be called from any thread; the staged
// slot's lock is held only for the swap.

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::workspace {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_WORKSPACE_READ_ERROR_KINDS(X) X(SlotNotUnlocked) X(Io) X(InvalidVaultMeta)
enum class WorkspaceReadErrorKind : std::uint8_t { KELO_WORKSPACE_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
// The values are the list order, from 0.
#define KELO_WORKSPACE_WRITE_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                        \
  X(Io)                                     \
  X(InvalidVaultMeta)                       \
  X(WorkspaceEncodeFailed)
enum class WorkspaceWriteErrorKind : std::uint8_t { KELO_WORKSPACE_WRITE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

using WorkspaceReadError =
    IoDetailError<WorkspaceReadErrorKind, WorkspaceReadErrorKind::Io, WorkspaceReadErrorKind::SlotNotUnlocked>;
using WorkspaceWriteError =
    IoDetailError<WorkspaceWriteErrorKind, WorkspaceWriteErrorKind::Io, WorkspaceWriteErrorKind::SlotNotUnlocked>;

std::string_view to_string(WorkspaceReadErrorKind kind) noexcept;
std::string_view to_string(WorkspaceWriteErrorKind kind) noexcept;
// {"kind": name}, with "detail" the IoFailureKind name for Io.
nlohmann::json to_json_value(const WorkspaceReadError& e);
nlohmann::json to_json_value(const WorkspaceWriteError& e);

}  // namespace kelo_core::plugins::workspace

namespace kelo_core::plugins::workspace::commands {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::workspace::commands";

// The stored descriptor, or none when there is none to show.
kelo::Result<std::optional<std::string>, WorkspaceReadError> workspace_read_from_host(const HostCtx& host,
                                                                                    const kelo_format::VaultIo& io,
                                                                                    const VaultRuntimeState& state);

// Replaces vault.workspace in `root`, which must be the unlocked vault's
// directory (another one is refused as SlotNotUnlocked, WARN reason
// "vault_target_mismatch"). The descriptor is wiped whatever the outcome.
kelo::Result<void, WorkspaceWriteError> workspace_write_from_host(const HostCtx& host,
                                                                  const kelo_format::VaultIo& io,
                                                                  const VaultRuntimeState& state,
                                                                  std::string descriptor);

// ---- the staged descriptor ------------------------------------------------

struct StagedDescriptor {
  kelo::SecretString text;
  // The vault unlocked when it was staged; none when no vault was.
  std::optional<VaultId> vault;
};

std::optional<StagedDescriptor> take_staged_descriptor();
// Wipes and drops the staged descriptor (the lock teardown).
void clear_staged_descriptor();

// The "workspace_stage" command: stages `descriptor` with the vault
// unlocked now (none without a state); never fails. The argument is wiped.
void workspace_stage(const VaultRuntimeState* state, std::string descriptor);

// The workspace step of the exit persist and of every lock: writes the staged descriptor into
// the vault it was staged in when that vault is still the unlocked one;
// otherwise WARN "workspace_persist_on_exit_skipped". Logs its failures and
// never fails.
void persist_workspace_on_exit_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                         const VaultRuntimeState& state);

}  // namespace kelo_core::plugins::workspace::commands
