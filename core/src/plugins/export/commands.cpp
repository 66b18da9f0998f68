/*
 * Runs the markdown export of a vault and lets another command cancel it. The command finds the
 * vault and data directories, takes the auth permit, copies the key material under a read guard,
 * stages the tree and then finalises it, with both long steps on blocking workers. Progress and
 * cancellation go through HostExportHooks, which shares one atomic flag with the cancel command.
 * The guard is held for the staging only, the permit until the export returns.
 */
#include "kelo_core/export.hpp"

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/export/export_walk.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::export_::commands {
namespace fs = std::filesystem;
using Kind = VaultExportError::Kind;

// The hooks of an export started by the command: progress throttled to
// done = 1, multiples of 25 and done = total, emitted through the host; the
// shared cancel flag.
class HostExportHooks final : public export_walk::ExportHooks {
 public:
  // Neither pointer is owned, so host and flag must outlive the hooks. Both may be null: without a
  // host no progress is sent, and without a flag the export cannot be cancelled.
  HostExportHooks(const HostCtx* host, std::atomic<bool>* cancel) : host_(host), cancel_(cancel) {}
  void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) const override;
  kelo::Result<void, VaultExportError> check_cancel() const override;
  void reset_cancel() const;

 private:
  const HostCtx* host_;
  std::atomic<bool>* cancel_;
};

namespace {
constexpr std::string_view kExportTarget = "kelo_core::plugins::export::commands";

// The managed runtime, else the process's own: the cancel command and the
// export always share one flag.
ExportRuntime& export_runtime(const CoreStates* states) {
  static ExportRuntime fallback;
  return states && states->exports ? *states->exports : fallback;
}

kelo::Result<export_walk::VaultExportSummary, VaultExportError> vault_export_core(
    const CommandEnv& env, const fs::path& vault_root, std::vector<std::optional<fs::path>> forbidden_roots,
    const ExportArgs& args);

}  // namespace

void HostExportHooks::tick(std::uint32_t done, std::uint32_t total, std::string_view phase) const {
  if (!host_) return;
  // With a total of 60, ticks at 1, 25, 50 and 60 are sent and the others dropped, so the last
  // step is reported even when it is no multiple of 25.
  if (done != 1 && done != total && done % 25 != 0) return;
  host_->emit(kProgressEvent, EventPayload::progress(done, total, std::string(phase)));
}

// Cancellation is cooperative: the flag is merely read here, and the export stops when the code
// doing the work calls this and passes the error on.
kelo::Result<void, VaultExportError> HostExportHooks::check_cancel() const {
  if (cancel_ && cancel_->load()) return kelo::err(VaultExportError::of(Kind::Cancelled));
  return {};
}

void HostExportHooks::reset_cancel() const {
  if (cancel_) cancel_->store(false);
}

// Sets the flag and returns at once, without waiting for the export to stop. The flag stays set
// until the next export resets it.
void vault_export_cancel(ExportRuntime& exports) {
  exports.cancel.store(true);
  kelo::log::info(kExportTarget, "", {{"event", "vault_export_cancel_requested"}});
}

void vault_export_cancel(const CoreStates* states) { vault_export_cancel(export_runtime(states)); }

// Exports the vault named in the arguments, or the active one when no id results from them, and
// logs the result with its counts or its error kind.
kelo::Result<export_walk::VaultExportSummary, VaultExportError> vault_export_markdown(const CommandEnv& env,
                                                                                     const ExportArgs& args) {
  std::optional<VaultId> id = VaultId::parse_optional(
      args.vault_id ? std::optional<std::string_view>(*args.vault_id) : std::nullopt);
  if (!id) id = env.state.active_vault_id();
  const auto root = paths::vault_root_for_id_optional_from_host(env.host, id);
  const auto data_dir = env.host.app_data_dir();
  if (!root || !data_dir) return kelo::err(VaultExportError::io_error(kelo_format::IoFailureKind::Other));
  // The data directory and the vault root are handed on as forbidden roots for the export.
  auto summary = vault_export_core(env, *root, {*data_dir, *root}, args);
  if (!summary) {
    kelo::log::warn(kExportTarget, "vault markdown export failed",
                    {{"stage", "vault_export_markdown"}, {"error_kind", vault_export_error_kind(summary.error())}});
  } else {
    kelo::log::info(kExportTarget, "vault markdown export published",
                    {{"event", "vault_exported_markdown"}, {"notes", summary->notes},
                     {"attachments", summary->attachments}, {"folders", summary->folders},
                     {"excluded_trashed", summary->excluded_trashed},
                     {"excluded_snapshots", summary->excluded_snapshots}});
  }
  return summary;
}

namespace {

// The export itself, after the vault root and the forbidden roots are known.
kelo::Result<export_walk::VaultExportSummary, VaultExportError> vault_export_core(
    const CommandEnv& env, const fs::path& vault_root, std::vector<std::optional<fs::path>> forbidden_roots,
    const ExportArgs& args) {
  const std::string& destination = args.destination;
  const std::optional<std::string>& scope = args.scope;
  // try_acquire does not wait: if another operation holds the permit, the export is refused at
  // once.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return kelo::err(VaultExportError::of(Kind::AuthOperationInProgress));
  const HostExportHooks hooks(&env.host, &export_runtime(env.states).cancel);
  // Clears a cancel left over from an earlier run, which would otherwise stop this export at its
  // first check. It must come after the permit, or a refused second export would erase a cancel
  // meant for the running one.
  hooks.reset_cancel();

  // A read guard, not the slot map's write lock: it equally keeps the vault
  // from being locked, switched or re-keyed during the walk, without stalling
  // every other command (and auto-lock's reads) until a large export ends.
  auto hold = env.state.hold_unlocked_attachment_material();
  if (!hold) {
    kelo::log::debug(kExportTarget, "vault_export rejected: no unlocked vault",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(VaultExportError::of(Kind::VaultNotUnlocked));
  }

  // Four bytes are enough to tell the version. If they cannot be read, the export goes on with
  // V0_1 instead of failing here.
  auto meta_head = env.io.read_prefix(vault_root / "vault.meta", 4);
  const auto root_key_version = meta_head ? protocol::vault_meta_v0_2::aad_version_of_meta(*meta_head)
                                          : protocol::aead::AadVersion::V0_1;

  // The walk gets its own copies of the keys, and `hold` keeps the originals, which are needed
  // again after staging.
  export_walk::StageParams params{
      .vault_root = vault_root,
      .forbidden_roots = std::move(forbidden_roots),
      .destination = fs::path(destination),
      .scope = export_walk::normalize_scope(scope ? std::optional<std::string_view>(*scope) : std::nullopt),
      .items_key = copy_key(hold->material.items_key),
      .binding_id = hold->material.binding_id,
      .singleton_key = hold->material.key.clone(),
      .root_key_version = root_key_version,
  };
  // There are two layers of result: the outer one says whether the job ran to its end, the inner
  // one whether the staging succeeded. The lambda captures locals by reference, so they must stay
  // alive until the job is done.
  auto staged = env.runtime.run_blocking(
      [&] { return export_walk::stage_export_tree(env.io, std::move(params), hooks); });
  if (!staged) {
    // When the job itself failed there is no result naming the staging directory, so its path is
    // worked out again from the destination before it is removed.
    if (auto sibling = export_walk::staging_sibling(fs::path(destination))) export_walk::remove_staging(*sibling);
    return kelo::err(VaultExportError::of(Kind::JoinFailure));
  }
  if (!*staged) return kelo::err(staged->error());
  // Both values must be copied before the guard is released below. After that, the vault may be
  // locked or switched while finalising goes on with the copies.
  const Key32 items_key = copy_key(hold->material.items_key);
  const Id16 binding_id = hold->material.binding_id;
  hold.reset();

  // Copied now because the staged result is moved into the next job; the cleanup after a failed
  // job still needs the path.
  const fs::path staging = (*staged)->staging_dir;
  auto summary = env.runtime.run_blocking([&] {
    return export_walk::finalize_export(env.io, std::move(**staged), vault_root, items_key, binding_id, hooks);
  });
  if (!summary) {
    export_walk::remove_staging(staging);
    return kelo::err(VaultExportError::of(Kind::JoinFailure));
  }
  return std::move(*summary);
}

}  // namespace

}  // namespace kelo_core::plugins::export_::commands
