/*
 * Turns a credential into an unlocked slot: it finishes interrupted writes, reads the local
 * vault.meta, derives the keys, adopts a staged meta if that one opened, and installs the result.
 * The authentication permit is held from before the journals until after the install, and a lock
 * ticket taken at the start lets a lock that arrives meanwhile defeat the unlock.
 * unlock_from_host_credential wraps this with path resolution, the end of the vault switch and the
 * post-unlock pipeline, which need the permit released and the slot in place.
 */
#include "kelo_core/plugins/vault_open/unlock.hpp"

#include <mutex>
#include <string>

#include "kelo/log/log.hpp"
#include "log_target.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "plugins/vault_open/meta_preparation.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "singleton.hpp"
#include "vault_meta_lock.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

namespace fs = std::filesystem;
using E = VaultUnlockErrorKind;


// Logs the refusal and hands the same error back, so a call site can log and return in one
// expression. Only the stage and the error kind are logged as fields.
VaultUnlockError refuse(std::string_view message, std::string_view stage, VaultUnlockError error) {
  kelo::log::error(kLogTarget, message, {{"stage", stage}, {"error_kind", to_string(error.kind())}});
  return error;
}

// Only an Empty slot may be unlocked; each other kind has its own error, so the caller can tell an
// open vault from a pending reset or an import source.
UnlockResult<void> check_slot(const VaultRuntimeState& state, const VaultId& id) {
  switch (state.slot_kind(id)) {
    case SlotKind::Recovering:
      return kelo::err(refuse("unlock attempt rejected: slot is Recovering (password-reset commit pending)",
                              "slot_check", E::VaultRecoveryInProgress));
    case SlotKind::Unlocked:
      return kelo::err(refuse("unlock attempt rejected: slot already populated with Unlocked", "slot_check",
                              E::VaultAlreadyUnlocked));
    case SlotKind::ImportSource:
      return kelo::err(refuse("unlock attempt rejected: slot is an open vault-import source", "slot_check",
                              E::VaultOpenAsImportSource));
    case SlotKind::Empty:
      break;
  }
  return {};
}

// Sorts the failures into three: no file means that no vault exists yet, an I/O failure keeps its
// kind, and anything else is a parser's refusal, reported as InvalidVaultMeta.
UnlockResult<AcceptedCandidate> read_local_meta(const CommandEnv& env, const fs::path& meta_path) {
  auto opened = singleton::open_newest(env.io, meta_path, open_meta_generation);
  if (opened) return std::move(*opened);
  const auto& outcome = opened.error();
  if (outcome.is_missing())
    return kelo::err(refuse("vault.meta does not exist (first-run UX routes to creation flow)", "read_meta",
                            E::VaultNotFound));
  if (outcome.is_io()) {
    kelo::log::error(kLogTarget, "vault.meta read failed",
                     {{"stage", "read_meta"},
                      {"error_kind", "IoError"},
                      {"io_failure_kind", kelo::log::Debug{std::string(kelo_format::to_string(outcome.io_kind()))}}});
    return kelo::err(VaultUnlockError::io_error(outcome.io_kind()));
  }
  kelo::log::error(kLogTarget, "vault.meta parse rejected",
                   {{"stage", "parse_meta"},
                    {"error_kind", "InvalidVaultMeta"},
                    {"protocol_error_kind", std::string(protocol::error::to_string(outcome.error()))}});
  return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
}

// Installs the slot. A person-phrase unlock installs the person who proved
// the phrase in the same step; should the person session have changed
// since, the slot goes in alone.
std::optional<Slot> install(const CommandEnv& env, const VaultId& id, DerivedKeys keys, std::uint64_t now_ms,
                            LockTicket ticket) {
  // The person's id and key pair are taken out first, because into_unlocked consumes the keys.
  std::optional<Id16> person_id = keys.person_id;
  std::unique_ptr<PersonKeyPair> pair = std::move(keys.person_key_pair);
  UnlockedVault unlocked = std::move(keys).into_unlocked(now_ms);
  // No key pair means that no person was proved, so the slot goes in without touching the person
  // session.
  if (!pair) return env.state.set_unlocked_locking_others(id, std::move(unlocked), ticket);

  // Copied before `unlocked` is moved into the first install; once that has been refused, the
  // original can no longer be used. The root and group keys are copied only where present.
  UnlockedVault fallback{
      .items_key = copy_key(unlocked.items_key),
      .meta_sha256 = unlocked.meta_sha256,
      .binding_id = unlocked.binding_id,
      .unlocked_at_ms = unlocked.unlocked_at_ms,
      .root_key = unlocked.root_key ? std::optional<Key32>(copy_key(*unlocked.root_key)) : std::nullopt,
      .group_key = unlocked.group_key ? std::optional<Key32>(copy_key(*unlocked.group_key)) : std::nullopt,
  };
  const auto generation = env.state.person_session_generation();
  PersonSessionInstall person{.pending_key_transition = std::nullopt,
                              .key_pair = std::move(pair),
                              .person_id = person_id,
                              .profile = std::nullopt};
  auto displaced = env.state.set_unlocked_locking_others_with_person_session(id, std::move(unlocked),
                                                                             std::move(person), generation, ticket);
  // An empty result has two causes. If the ticket has moved, a lock came in and must win, so the
  // refusal is returned; if it has not, the person session changed and the slot is tried again
  // alone.
  if (displaced || env.state.lock_ticket() != ticket) return displaced;
  // The same ticket is passed again, so a lock that arrives between the two attempts is still
  // noticed.
  return env.state.set_unlocked_locking_others(id, std::move(fallback), ticket);
}

}  // namespace

kelo::Result<void, MigrationRecoveryFailure> finish_pending_journals(const kelo_format::VaultIo& io,
                                                                     VaultMetaLifecycle& lifecycle,
                                                                     const fs::path& root) {
  {
    // The block ends the writer lock before the journal recovery below; it covers only the resumed
    // migration.
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    // A migration that cannot be resumed ends the unlock before any other journal is touched.
    if (auto resumed = lifecycle.recover_pending_b2b_migration(io, root); !resumed) return resumed;
  }
  // Interrupted multi-file writes are finished while the vault is not open
  // to any writer, and before its keys are derived: a rotation's published
  // vault.meta is then the one the keys come from.
  recover_journals_before_install(io, root);
  return {};
}

UnlockResult<void> unlock_with_credential(const CommandEnv& env, const UnlockNeighbours& neighbours,
                                          const fs::path& meta_path, std::optional<VaultId> given_id,
                                          UnlockCredential credential) {
  const std::uint64_t t0 = env.host.monotonic_millis();
  const VaultId id = given_id ? *given_id : paths::vault_id_from_root(paths::vault_root_of_meta(meta_path));

  // Checked before the permit, so an occupied slot is reported as such even while another
  // credential operation is running.
  if (auto ok = check_slot(env.state, id); !ok) return ok;
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit)
    return kelo::err(refuse("unlock attempt rejected: another auth op in flight", "permit_acquire",
                            E::UnlockInProgress));
  // A lock from here on wins over this unlock.
  const LockTicket ticket = env.state.lock_ticket();
  const fs::path root = paths::vault_root_of_meta(meta_path);

  // Must come before the local meta is read, since recovery may replace vault.meta and keys
  // derived from the older bytes would belong to a file no longer there.
  if (auto finished = finish_pending_journals(env.io, neighbours.lifecycle, root); !finished)
    return kelo::err(finished.error() == MigrationRecoveryFailure::Io
                         ? VaultUnlockError::io_error(kelo_format::IoFailureKind::Other)
                         : VaultUnlockError(E::InvalidVaultMeta));

  AcceptedCandidate local;
  KELO_TRY(local, read_local_meta(env, meta_path));

  PreparedKeys prepared;
  KELO_TRY(prepared, derive_with_staged_meta(env, neighbours, root, credential, local));
  // Done only after the staged bytes have opened with this password. Promotion reports nothing
  // back, so a failed write does not stop the unlock: the keys are already derived.
  if (prepared.adopted) promote_incoming_meta(env.io, env.hooks, neighbours.lifecycle, root, *prepared.adopted);

  // The vault this one displaces loses its keys at the install: its live
  // edits are written first.
  auto switch_hold = flush_before_switch(env.state, env.hooks, id);
  const std::uint64_t t1 = env.host.monotonic_millis();
  auto displaced = install(env, id, std::move(prepared.keys), t1, ticket);
  // The install was refused because the vault was locked after the ticket was taken. The caller
  // gets UnlockInProgress, and the derived keys are not installed.
  if (!displaced) return kelo::err(VaultUnlockError(E::UnlockInProgress));
  if (displaced->kind() == SlotKind::Unlocked)
    kelo::log::info(kLogTarget, "lock-then-unlock locked the prior active vault before unlocking the new one",
                    {{"event", "vault_locked"}, {"from_slot_kind", "unlocked"}, {"reason", "vault_switch"}});
  env.state.mark_full_unlock_done();
  // The subtraction is unsigned, so a clock that went backwards would give a huge duration; it is
  // reported as 0 instead.
  const std::uint64_t elapsed = t1 >= t0 ? t1 - t0 : 0;
  // The duration is cut down to whole tens of milliseconds: 1234 / 10 * 10 gives 1230.
  kelo::log::info(kLogTarget, "vault unlocked successfully",
                  {{"event", "vault_unlocked"}, {"duration_ms", elapsed / 10 * 10}});
  // The displaced slot, the permit and the credential go here, in that
  // order; each wipes or releases itself.
  displaced.reset();
  permit.reset();
  return {};
}

UnlockResult<void> unlock_from_host_credential(const CommandEnv& env, const UnlockNeighbours& neighbours,
                                               std::optional<std::string_view> vault_id_text,
                                               UnlockCredential credential) {
  const auto id = VaultId::parse_optional(vault_id_text);
  fs::path meta_path;
  KELO_TRY(meta_path, vault_meta_path(env.host, id));
  // Taken before the unlock, because the install makes the target the active vault and the prior
  // one could no longer be found.
  const auto prior = env.state.active_vault_id();
  // Derived in the same way as in unlock_with_credential, so the switch is finished for the very
  // vault that was unlocked.
  const VaultId target = id ? *id : paths::vault_id_from_root(paths::vault_root_of_meta(meta_path));

  // A failure returns before the switch is finished or the pipeline runs, since both assume that
  // the target is open.
  if (auto ok = unlock_with_credential(env, neighbours, meta_path, target, std::move(credential)); !ok) return ok;

  finish_vault_switch(env.state, env.hooks, prior, target);
  run_post_unlock_pipeline(env.host, env.state, env.hooks, env.io, neighbours.services);
  return {};
}

}  // namespace kelo_core::plugins::vault_unlock
