/*
 * Stores the workspace descriptor in the sealed file vault.workspace and keeps one staged in
 * memory to be written at exit. Reads and writes go through one LayoutCommands object, set up from
 * a constant LayoutFile. Staging fills a process-wide slot that has its own mutex, separate from
 * the write lock. The exit path empties that slot and writes the text only if the vault it was
 * staged in is still the active one.
 */
#include "kelo_core/workspace.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/workspace/layout_file.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "plugins/workspace/store.hpp"

namespace kelo_core::plugins::workspace {

std::string_view to_string(WorkspaceReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(WorkspaceReadErrorKind, KELO_WORKSPACE_READ_ERROR_KINDS).name(kind, "InvalidVaultMeta");
}

std::string_view to_string(WorkspaceWriteErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(WorkspaceWriteErrorKind, KELO_WORKSPACE_WRITE_ERROR_KINDS).name(kind, "WorkspaceEncodeFailed");
}

nlohmann::json to_json_value(const WorkspaceReadError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }
nlohmann::json to_json_value(const WorkspaceWriteError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

}  // namespace kelo_core::plugins::workspace

namespace kelo_core::plugins::workspace::commands {

namespace fs = std::filesystem;
namespace lf = layout_file;

namespace {

// The initialiser goes by position, so its order must follow the fields of LayoutFile; two
// neighbouring log texts swapped by mistake would still compile. write_mutex is passed as a
// function, so the mutex is first needed when a write runs and not while statics are being set up.
const lf::LayoutFile kWorkspaceFile{
    "vault.workspace",
    protocol::subkey::VaultPurpose::SessionStateKey,
    protocol::workspace_blob::encode_workspace_blob,
    protocol::workspace_blob::decode_workspace_blob,
    kLogTarget,
    "vault.workspace read failed; falling back to default",
    "workspace_io_failed",
    "vault.workspace decode failed; falling back to default",
    "vault.workspace plaintext not UTF-8; falling back to default",
    "workspace_decode_failed",
    "workspace_written",
    "workspace_write_refused",
    write_mutex,
};

// Must stay below kWorkspaceFile: statics of one source file are initialised in order of
// definition, and this one is built from the other.
const lf::LayoutCommands<WorkspaceReadError, WorkspaceWriteError, WorkspaceWriteErrorKind::WorkspaceEncodeFailed>
    kWorkspace{kWorkspaceFile};

// The exit log's reason for a write error.
std::string_view workspace_exit_reason(WorkspaceWriteErrorKind kind) noexcept {
  // There is no default label, so compilers that warn about unhandled enum values will point at a
  // newly added kind. A value outside the enum falls through to the last return.
  switch (kind) {
    case WorkspaceWriteErrorKind::SlotNotUnlocked:
      return "slot_not_unlocked";
    case WorkspaceWriteErrorKind::Io:
      return "io";
    case WorkspaceWriteErrorKind::InvalidVaultMeta:
      return "invalid_vault_meta";
    case WorkspaceWriteErrorKind::WorkspaceEncodeFailed:
      break;
  }
  return "encode_failed";
}

// Logs the reason alone; the descriptor's text must stay out of the log.
void workspace_warn_exit_skipped(std::string_view reason) {
  kelo::log::warn(kLogTarget, "", {{"event", "workspace_persist_on_exit_skipped"}, {"reason", std::string(reason)}});
}

// The mutex guards the optional. An empty optional means nothing is staged, which differs from a
// StagedDescriptor without a vault: that text exists, but the exit path will not write it.
struct StagedSlot {
  std::mutex mu;
  std::optional<StagedDescriptor> staged;
};

StagedSlot& staged_slot() {
  // A local static is initialised once even when threads race on the first call, and the object is
  // never deleted, so it is still usable while other statics are being destroyed.
  static auto* slot = new StagedSlot();  // lives for the process
  return *slot;
}

}  // namespace

paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id) {
  return paths::active_vault_root_io_from_host(host, id);
}

// One mutex serves the whole process, so writers that take it wait for each other even when they
// target different vaults.
std::mutex& write_mutex() {
  static auto* mu = new std::mutex();  // lives for the process
  return *mu;
}

kelo::Result<std::optional<std::string>, WorkspaceReadError> workspace_read_with_dir(const fs::path& root,
                                                                                   const kelo_format::VaultIo& io,
                                                                                   const VaultRuntimeState& state) {
  return kWorkspace.read_with_dir(root, io, state);
}

kelo::Result<std::optional<std::string>, WorkspaceReadError> workspace_read_from_host(const HostCtx& host,
                                                                                    const kelo_format::VaultIo& io,
                                                                                    const VaultRuntimeState& state) {
  return kWorkspace.read_from_host(host, io, state);
}

kelo::Result<void, WorkspaceWriteError> workspace_write_with_dir(const fs::path& root, const kelo_format::VaultIo& io,
                                                                 const VaultRuntimeState& state,
                                                                 std::string descriptor) {
  return kWorkspace.write_with_dir(root, io, state, std::move(descriptor));
}

kelo::Result<void, WorkspaceWriteError> workspace_write_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                                  const VaultRuntimeState& state,
                                                                  std::string descriptor) {
  return kWorkspace.write_from_host(host, io, state, std::move(descriptor));
}

void stage_descriptor(kelo::SecretString text, std::optional<VaultId> vault) {
  auto& slot = staged_slot();
  std::lock_guard lock(slot.mu);
  slot.staged = StagedDescriptor{std::move(text), vault};  // the replaced text wipes itself
}

std::optional<StagedDescriptor> take_staged_descriptor() {
  auto& slot = staged_slot();
  std::lock_guard lock(slot.mu);
  // The exchange disengages the optional under the lock, so only one of two concurrent takers gets
  // the text. Merely moving the value out would leave the slot looking full.
  return std::exchange(slot.staged, std::nullopt);
}

void clear_staged_descriptor() {
  auto& slot = staged_slot();
  std::lock_guard lock(slot.mu);
  slot.staged.reset();
}

void workspace_stage(const VaultRuntimeState* state, std::string descriptor) {
  // The secret copy must be made before the wipe; the other way round, blanked text would be
  // staged.
  kelo::SecretString text(descriptor);
  kelo::wipe_string(descriptor);
  // A null state, or one with no active vault, stages the text without a vault, and the exit path
  // then skips it.
  stage_descriptor(std::move(text), state ? state->active_vault_id() : std::nullopt);
}

void persist_workspace_on_exit_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                         const VaultRuntimeState& state) {
  // Taking the text empties the slot before any check, so each staged descriptor gets one attempt
  // at most, whether it ends up skipped, refused or written.
  auto staged = take_staged_descriptor();
  if (!staged) return;
  // Read once and used for both the comparison and the directory lookup, so both concern the same
  // vault even if the active one changes in between.
  const auto active = state.active_vault_id();
  // A text staged in one vault never lands in another that is unlocked at
  // exit: that vault may be shared with other people.
  if (!staged->vault || active != staged->vault) return workspace_warn_exit_skipped("slot_not_unlocked");
  auto root = vault_dir_from_host(host, active);
  if (!root) return;  // the staged text wipes itself
  auto wrote = workspace_write_with_dir(*root, io, state, std::string(staged->text.view()));
  // There is no caller to hand the error to, so it ends as a log reason. For example, a vault
  // locked since the check gives SlotNotUnlocked, logged as slot_not_unlocked just like a
  // mismatch.
  if (!wrote) workspace_warn_exit_skipped(workspace_exit_reason(wrote.error().kind));
}

}  // namespace kelo_core::plugins::workspace::commands
