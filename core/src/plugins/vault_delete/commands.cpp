/*
 * Deletes a vault's files and then clears what the host keeps about it elsewhere.
 * vault_delete_from_host resolves the id, stops a running backup and reads the account hash while
 * vault.meta still exists. vault_delete_with_dir then takes the auth permit and sweeps the
 * directory, either under the slot map's write lock or, when no keys are loaded, through
 * dispatch_empty_arm. Both routes report through settle. The teardown of labels, device secrets
 * and carrier follows a full or a partial delete, but no other failure.
 */
#include "plugins/vault_delete/teardown.hpp"

#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/plugins/vault_label/writeback.hpp"

namespace fs = std::filesystem;

namespace kelo_core::plugins::vault_delete {

namespace {

using kelo_format::IoFailureKind;
using Joined = kelo::Result<DeleteResult<void>, kelo::runtime::JoinFailure>;

// The same outcome logs on both paths; the no-keys path marks its messages.
struct OutcomeMessages {
  const char* partial;
  const char* pipeline;
  const char* join;
};
constexpr OutcomeMessages kTakeMessages{
    "vault_delete completed with partial-fail",
    "vault_delete unlink pipeline returned non-PartialDelete error",
    "vault_delete spawn_blocking join failure",
};
constexpr OutcomeMessages kNoKeysMessages{
    "vault_delete completed with partial-fail (no-keys path)",
    "vault_delete unlink pipeline returned non-PartialDelete error (no-keys path)",
    "vault_delete spawn_blocking join failure (no-keys path)",
};

// Flattens two layers of failure. The outer one says the blocking job itself did not finish and
// becomes an Io error of kind Other; the inner one is the sweep's own result, which is logged by
// kind and passed on unchanged.
DeleteResult<void> settle(Joined joined, const OutcomeMessages& messages) {
  if (!joined) {
    const auto e = VaultDeleteError::io_failure(IoFailureKind::Other);
    kelo::log::error(kLogTarget, messages.join, {{"stage", "spawn_blocking_join"}, {"error_kind", to_string(e.kind)}});
    return kelo::err(e);
  }
  DeleteResult<void> result = std::move(*joined);
  if (result) {
    kelo::log::info(kLogTarget, "", {{"event", "vault_deleted"}, {"stage", "complete"}});
  } else if (result.error().kind == VaultDeleteErrorKind::PartialDelete) {
    kelo::log::warn(kLogTarget, messages.partial,
                    {{"event", "vault_delete_partial"}, {"remaining_count", result.error().remaining_count}});
  } else {
    kelo::log::warn(kLogTarget, messages.pipeline,
                    {{"stage", "unlink_pipeline"}, {"error_kind", to_string(result.error().kind)}});
  }
  return result;
}

DeleteResult<void> sweep_job(const fs::path& vault_root) {
  return sweep_outcome_to_delete_result(vault_sweep::sweep(vault_root, false));
}

// The job borrows vault_root by reference, which works because run_blocking returns the job's
// result and so has waited for it.
Joined run_sweep_job(kelo::runtime::Runtime& runtime, const fs::path& vault_root) {
  return runtime.run_blocking([&vault_root] { return sweep_job(vault_root); });
}

// Returns nothing when vault.meta cannot be read. Deletion still goes ahead then, but the device
// secret cannot be found afterwards.
std::optional<std::array<std::uint8_t, 16>> account_number_hash_of(const kelo_format::VaultIo& io,
                                                                  const fs::path& vault_root) {
  auto meta = read_meta_identity(io, vault_root / "vault.meta");
  if (!meta) return std::nullopt;
  return meta->account_number_hash.bytes;
}

}  // namespace

// One leftover is enough for PartialDelete, and the error carries the count: two failed entries
// give a remaining_count of 2.
DeleteResult<void> sweep_outcome_to_delete_result(vault_sweep::SweepOutcome outcome) {
  if (outcome.failures.empty()) return {};
  return kelo::err(VaultDeleteError::partial(outcome.failures.size()));
}

DeleteResult<void> delete_vault_files_no_zeroize(kelo::runtime::Runtime& runtime, const fs::path& vault_root) {
  return settle(run_sweep_job(runtime, vault_root), kNoKeysMessages);
}

// With no keys in the slot, vault.meta on disk decides whether there is a vault to delete. If it
// is there, the files can be removed without unlocking, which serves a user who has lost the
// password.
DeleteResult<void> dispatch_empty_arm(kelo::runtime::Runtime& runtime, const fs::path& vault_root) {
  std::error_code ec;
  if (!fs::is_regular_file(vault_root / "vault.meta", ec)) {
    const auto e = VaultDeleteError::not_found();
    kelo::log::debug(kLogTarget, "vault_delete rejected: slot empty and vault.meta absent",
                     {{"stage", "slot_check"}, {"error_kind", to_string(e.kind)}});
    return kelo::err(e);
  }
  kelo::log::debug(kLogTarget, "vault_delete proceeding: slot empty, vault.meta present (no-keys lost-credentials path)",
                   {{"stage", "slot_check"}, {"slot_arm", "empty_meta_exists"}});
  return delete_vault_files_no_zeroize(runtime, vault_root);
}

DeleteResult<void> vault_delete_with_dir(kelo::runtime::Runtime& runtime, VaultRuntimeState& state,
                                         const fs::path& vault_root, const VaultId& id) {
  // Does not wait: if another operation holds the permit, the caller gets Busy at once. The permit
  // is held until this function returns, so it covers the sweep on each path below.
  auto permit = state.auth_permit().try_acquire();
  if (!permit) {
    const auto e = VaultDeleteError::busy();
    kelo::log::debug(kLogTarget, "vault_delete rejected: another auth-pipeline op in flight",
                     {{"stage", "auth_permits"}, {"error_kind", to_string(e.kind)}});
    return kelo::err(e);
  }
  // This look at the slot is only a first sorting, made without holding the slot map. The slot can
  // still empty before the write lock is taken, which the taken check below handles.
  if (state.slot_kind(id) == SlotKind::Empty) return dispatch_empty_arm(runtime, vault_root);
  // A running sync cycle of the vault ends first, as at a lock, and none
  // starts until the files are gone: nothing of it lands in the directory
  // after the sweep. Waited on after the permit, before the slot map.
  const auto ended = state.unguarded_work().end_all_for_lock();

  // The slot map stays held for writing until the files are gone, so no
  // feature holding a slot read guard writes into the directory meanwhile.
  // The lock is taken on the blocking pool, where the sweep then runs in
  // place: queued behind threads parked on that very lock, it would never
  // start.
  std::optional<Joined> joined;
  auto outer = runtime.run_blocking(
      [&] { return state.take_and_run_blocking_for_id(id, [&] { joined = run_sweep_job(runtime, vault_root); }); });
  // Here the outer blocking job failed, so joined may never have been set. The failure goes
  // through settle to get the same log and error as a failed sweep job.
  if (!outer) return settle(kelo::err(outer.error()), kTakeMessages);
  const bool taken = *outer;
  // A lock of the vault in between has already dropped the keys. The files are still there, so the
  // delete goes on along the path without keys, still under the permit.
  if (!taken) {
    kelo::log::debug(kLogTarget,
                     "vault_delete: slot raced to Empty during write-lock acquire (vault_lock?); falling through to "
                     "dispatch_empty_arm",
                     {{"stage", "slot_race"}});
    return dispatch_empty_arm(runtime, vault_root);
  }
  return settle(std::move(*joined), kTakeMessages);
}

// Best effort: nothing here returns an error, so a cleanup step that fails cannot change the
// result of the delete. Failing to erase the device secret is only logged.
void run_post_delete_teardown(const CommandEnv& env, const DeleteKeychains& keychains, const VaultId& id,
                              const std::optional<std::array<std::uint8_t, 16>>& account_number_hash) {
  VaultLifecycleHooks& hooks = env.hooks;
  VaultRuntimeState& state = env.state;
  const HostCtx& host = env.host;
  const kelo_format::VaultIo& io = env.io;
  // Runs the same hooks as any other dropped slot, before the stored traces of this vault are
  // removed one by one.
  hooks.teardown_on_slot_drop(state);
  if (const auto root = paths::vault_root_for_id_optional_from_host(host, id))
    vault_label::forget_label(io, keychains.labels, *root, id);
  // The device secret is addressed by account hash and vault id together. Without the hash it
  // cannot be located, so that step is skipped with a warning.
  if (account_number_hash) {
    if (!quick_unlock::erase_for_vault(*account_number_hash, id, keychains.device_secrets)) {
      kelo::log::warn(kLogTarget, "per-vault device-local secret outlived the vault it belongs to",
                      {{"stage", "vault_delete_device_secret"}, {"failure", kelo::log::Debug{"ProviderError"}}});
    }
  } else {
    kelo::log::warn(kLogTarget,
                    "vault.meta yielded no account_number_hash, so the per-vault device-local secret could not be "
                    "addressed",
                    {{"stage", "vault_delete_device_secret"}, {"reason", "account_number_hash_unavailable"}});
  }
  sync::person_vault_carrier::delete_person_vault_carrier(host, io, id);
}

// An id that does not parse is reported as NotFound, the same as a vault that does not exist,
// while an unresolved vault root is an Io error.
DeleteResult<void> vault_delete_from_host(const CommandEnv& env, const DeleteKeychains& keychains,
                                          std::string_view vault_id) {
  const auto id = VaultId::parse(vault_id);
  if (!id) return kelo::err(VaultDeleteError::not_found());
  const auto root = paths::vault_root_for_id_optional_from_host(env.host, *id);
  if (!root) return kelo::err(VaultDeleteError::io_failure(IoFailureKind::Other));
  env.hooks.preempt_inflight_backup(env.state);
  // Must be read before the delete, because the sweep removes the vault.meta it comes from.
  const auto hash = account_number_hash_of(env.io, *root);

  auto result = vault_delete_with_dir(env.runtime, env.state, *root, *id);
  // A partial delete is torn down too, since the slot is dropped and part of the files are gone.
  // After Busy, NotFound or an Io failure the teardown is skipped, so a vault that was never
  // touched keeps its label and device secret.
  if (result || result.error().kind == VaultDeleteErrorKind::PartialDelete)
    run_post_delete_teardown(env, keychains, *id, hash);
  return result;
}

// The error is the name of the offending field. A missing vaultId, one that is not a string, and
// arguments that are not a JSON object all end in the same error, because find on a non-object
// returns end.
kelo::Result<std::string, std::string_view> read_vault_delete_args(const nlohmann::json& args) {
  const auto it = args.find("vaultId");
  if (it == args.end() || !it->is_string()) return kelo::err(std::string_view("vaultId"));
  return it->get<std::string>();
}

DeleteResult<void> vault_delete(const CommandEnv& env, std::string_view vault_id) {
  // A member vault's PIN leaves its device secret in the Secret Service.
  return vault_delete_from_host(env, {vault_label::platform_keychain(), quick_unlock::platform_device_secrets()},
                                vault_id);
}

}  // namespace kelo_core::plugins::vault_delete
