/*
 * Recovers a vault with its phrase in two phases, and checks a written recovery sheet against a
 * vault. Phase one opens the root and items keys with the phrase and parks them in the vault's
 * Recovering slot; phase two takes them out, rewrites the password side of vault.meta and installs
 * the Unlocked slot. Both phases hold the auth permit and take a lock ticket before the slow
 * derivation, so that a vault lock during it makes the slot change fail. The sheet check shares
 * the phrase derivation but parks nothing.
 */
#include "plugins/vault_recover/phases.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "password_side.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "kelo_core/plugins/vault_open/unlock.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/password_policy.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::vault_recover {

namespace recover_commands {
namespace {

namespace fs = std::filesystem;
using E = VaultRecoveryErrorKind;
using protocol::ProtocolError;
using protocol::vault_meta::VaultMeta;

constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_recover::commands";

// Any answer other than V0_2 makes the callers use the v0.1 derivation and associated data.
bool is_v0_2(std::span<const std::uint8_t> bytes) {
  return protocol::vault_meta_v0_2::meta_version_of(bytes) == protocol::vault_meta_v0_2::MetaVersion::V0_2;
}

// Logs the error and hands it back, so a failing path can report and return in one expression.
// fail_io and fail_protocol work the same way and add the underlying cause to the event.
VaultRecoveryError fail(kelo::log::Level level, std::string_view message, std::string_view stage,
                        VaultRecoveryError error) {
  kelo::log::event(level, kLogTarget, message, {{"stage", stage}, {"error_kind", to_string(error.kind)}});
  return error;
}

VaultRecoveryError fail_io(std::string_view message, std::string_view stage, kelo_format::IoFailureKind io) {
  kelo::log::error(kLogTarget, message,
                   {{"stage", stage}, {"error_kind", "IoError"}, {"io_failure_kind", kelo_format::to_string(io)}});
  return VaultRecoveryError::io_error(io);
}

// The protocol cause goes to the log only. The caller gets InvalidVaultMeta whatever the cause,
// unlike map_protocol, which tells a failed AEAD open apart.
VaultRecoveryError fail_protocol(std::string_view message, std::string_view stage, ProtocolError cause) {
  kelo::log::error(kLogTarget, message,
                   {{"stage", stage},
                    {"error_kind", "InvalidVaultMeta"},
                    {"protocol_error_kind", protocol::error::to_string(cause)}});
  return E::InvalidVaultMeta;
}

// The phrase derivation's own events carry no error_kind.
void log_phrase_step(std::string_view message, std::string_view stage, ProtocolError cause) {
  kelo::log::error(kLogTarget, message, {{"stage", stage}, {"protocol_error_kind", protocol::error::to_string(cause)}});
}

// A failed AEAD open cannot tell a wrong phrase from a damaged wrap, so both come back as
// InvalidCredentialOrVault. Other causes mean that the file's contents were unusable.
VaultRecoveryError map_protocol(ProtocolError e) {
  return e == ProtocolError::AeadFailure ? E::InvalidCredentialOrVault : E::InvalidVaultMeta;
}

// Rounds down to whole tens of milliseconds: 1237 ms becomes 1230, and anything under 10 becomes
// 0. The comparison comes first because the values are unsigned, and a clock that stepped back
// would otherwise wrap to a huge duration.
std::uint64_t rounded_elapsed(std::uint64_t from, std::uint64_t to) { return (to >= from ? to - from : 0) / 10 * 10; }

// The items key under the root key: through the group key when the file
// has a group tail. Every failure is InvalidVaultMeta.
RecoveryResult<Key32> open_items_key(std::span<const std::uint8_t> bytes, bool v0_2, KeySpan32 root_key,
                                     const VaultMeta& core) {
  const auto version = v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
  auto items = vault_unlock::open_items_key_with_root(bytes, version, root_key, core);
  if (items) return std::move(*items);
  // Only the failed open of the items key is logged here; a failure at another step returns the
  // same error without an event.
  if (items.error().step == vault_unlock::PasswordSideStep::ItemsKeyOpen)
    log_phrase_step("AEAD-open failed", "items_key_unwrap_recovery", items.error().cause);
  return kelo::err(VaultRecoveryError(E::InvalidVaultMeta));
}

// The caller supplies both messages so that the log shows which phase was reading. A missing file
// becomes VaultNotFound, and any other read failure keeps its I/O kind.
RecoveryResult<kelo_format::Bytes> read_meta(const CommandEnv& env, const fs::path& meta_path,
                                             std::string_view not_found_message, std::string_view io_message) {
  auto bytes = env.io.read(meta_path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == kelo_format::IoFailureKind::NotFound)
    return kelo::err(fail(kelo::log::Level::Error, not_found_message, "read_meta", E::VaultNotFound));
  return kelo::err(fail_io(io_message, "read_meta", bytes.error()));
}

// vault.meta read, then the phrase's keys opened on the blocking pool.
RecoveryResult<DerivedKeys> phrase_keys(const CommandEnv& env, const fs::path& meta_path, kelo::SecretString phrase,
                                        std::string_view not_found_message) {
  kelo_format::Bytes bytes;
  KELO_TRY(bytes, read_meta(env, meta_path, not_found_message, "vault.meta read failed"));
  // The bytes and the phrase are moved into the job, so it owns all it works on and no copy of the
  // phrase stays behind in this frame.
  auto joined = env.runtime.run_blocking([b = std::move(bytes), p = std::move(phrase)]() mutable {
    return recover_phrase_job(b, std::move(p));
  });
  // Two results are nested here: the outer one says whether the job ran to its end, the inner one
  // whether the phrase opened the keys. The inner one is passed on as it is.
  if (!joined)
    return kelo::err(fail(kelo::log::Level::Error, "blocking task join failed", "spawn_blocking_join", E::JoinFailure));
  return std::move(*joined);
}

// Finishes what an interrupted migration, note transaction or key rotation
// left, the way the unlock does, before vault.meta is read: a journal left
// behind would publish its vault.meta, sealed for the old password, over
// the recovered one at the next unlock. A rotation that could not be
// finished keeps its journal, and the recovery is refused.
RecoveryResult<void> finish_pending_journals(const CommandEnv& env, const fs::path& root) {
  constexpr std::string_view kStage = "journal_recovery";
  vault_migrate::CoreVaultMetaLifecycle lifecycle;
  // Only an I/O failure is reported as such; any other reason the journals could not be finished
  // counts as InvalidVaultMeta.
  if (auto finished = vault_unlock::finish_pending_journals(env.io, lifecycle, root); !finished) {
    constexpr std::string_view kMessage = "an interrupted vault migration could not be finished; recovery refused";
    if (finished.error() == vault_unlock::MigrationRecoveryFailure::Io)
      return kelo::err(fail_io(kMessage, kStage, kelo_format::IoFailureKind::Other));
    return kelo::err(fail(kelo::log::Level::Error, kMessage, kStage, E::InvalidVaultMeta));
  }
  // The call above can succeed and still leave the rotation journal, so its presence is checked
  // separately. Not being able to tell also refuses the recovery: a failed exists query is treated
  // like a journal that is there, but keeps its own I/O kind.
  const auto rotation_left = env.io.exists(root / vault_unlock::kRekeyJournal);
  if (!rotation_left || *rotation_left)
    return kelo::err(fail_io("an interrupted key rotation could not be finished; recovery refused", kStage,
                             rotation_left ? kelo_format::IoFailureKind::Other : rotation_left.error()));
  return {};
}

}  // namespace
}  // namespace recover_commands

namespace rc = recover_commands;

RecoveryResult<std::filesystem::path> vault_meta_path(const HostCtx& host, const std::optional<VaultId>& id) {
  auto path = vault_unlock::vault_meta_path(host, id);
  if (!path) return kelo::err(VaultRecoveryError::io_error(kelo_format::IoFailureKind::Other));
  return std::move(*path);
}

// Works in two steps: the normalised phrase, together with the account number hash, salt and cost
// from the file, yields a wrap key, and that key opens the stored root key. The v0_2 flag must
// match the file, since it selects both the derivation and the associated data.
RecoveryResult<Key32> derive_root_key_from_phrase(bool v0_2, std::string_view phrase,
                                                  const protocol::vault_meta::VaultMeta& core) {
  const kelo::SecretString normalized = protocol::phrase::normalize_user_phrase(phrase);
  kelo::log::debug(rc::kLogTarget, "phrase normalized for KDF", {{"stage", "phrase_normalize"}});
  // The cost parameters come from the file, so they are checked before the derivation spends
  // memory and time on them.
  if (auto ok = protocol::types::validate_kdf_params(core.kdf_params); !ok) {
    rc::log_phrase_step("kdf params outside accepted range", "kdf_params_range", ok.error());
    return kelo::err(VaultRecoveryError(rc::E::InvalidVaultMeta));
  }
  auto wrap = v0_2 ? protocol::kdf::derive_recovery_wrap_key_from_normalized_v0_2(
                         normalized.bytes(), core.account_number_hash, core.recovery_salt, core.kdf_params)
                   : protocol::kdf::derive_recovery_wrap_key_from_normalized(
                         normalized.bytes(), core.account_number_hash, core.recovery_salt, core.kdf_params);
  if (!wrap) {
    rc::log_phrase_step("recovery wrap-key derivation failed", "phrase_kdf", wrap.error());
    return kelo::err(rc::map_protocol(wrap.error()));
  }
  // The cost parameters are also part of the associated data, so a wrap opens only with the
  // parameters it was sealed under.
  const auto aad = v0_2 ? protocol::aead::aad_recovery_wrap_v0_2(core.kdf_params)
                        : protocol::aead::aad_recovery_wrap(core.kdf_params);
  auto opened = protocol::aead::aead_open_ctx(wrap->span(), core.recovery_nonce, core.recovery_wrapped_root_key, aad);
  if (!opened) {
    rc::log_phrase_step("AEAD-open failed", "root_unwrap_recovery", opened.error());
    return kelo::err(rc::map_protocol(opened.error()));
  }
  // The fixed-size span below takes 32 bytes on trust, and a shorter plaintext would be read past
  // its end without this check.
  if (opened->size() != 32) return kelo::err(VaultRecoveryError(rc::E::InvalidVaultMeta));
  return Key32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

RecoveryResult<Key32> derive_items_key(bool v0_2, KeySpan32 root_key, const protocol::vault_meta::VaultMeta& core) {
  const auto version = v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
  auto key = protocol::vault_meta_v0_2::derive_items_key_versioned(version, root_key, core);
  if (!key) {
    rc::log_phrase_step("AEAD-open failed", "items_key_unwrap_recovery", key.error());
    return kelo::err(VaultRecoveryError(rc::E::InvalidVaultMeta));
  }
  return std::move(*key);
}

// Runs on the blocking pool for both phase one and the sheet check. It reads nothing from disk:
// the version, the parsed core and the group tail all come from the same bytes, so they cannot
// disagree.
RecoveryResult<DerivedKeys> recover_phrase_job(std::span<const std::uint8_t> meta_bytes, kelo::SecretString phrase) {
  const bool v0_2 = rc::is_v0_2(meta_bytes);
  auto core = protocol::vault_meta_v0_2::parse_vault_meta_any(meta_bytes);
  if (!core) return kelo::err(rc::fail_protocol("vault.meta parse rejected", "parse_meta", core.error()));
  DerivedKeys out;
  KELO_TRY(out.root_key, derive_root_key_from_phrase(v0_2, phrase.view(), *core));
  // The items key needs only the root key, so the phrase is wiped before that step instead of at
  // the end of the job.
  phrase.wipe();
  KELO_TRY(out.items_key, rc::open_items_key(meta_bytes, v0_2, out.root_key.span(), *core));
  out.binding_id = core->items_key_id;
  return out;
}

// Builds the new vault.meta in memory and leaves writing to the caller. The root key stays the
// same and is sealed again under the new password, so the items key it opens does not change
// either.
RecoveryResult<kelo_format::Bytes> rewrite_password_side_job(std::span<const std::uint8_t> meta_bytes,
                                                             KeySpan32 root_key, kelo::SecretString new_password) {
  using vault_unlock::PasswordSideStep;
  const bool v0_2 = rc::is_v0_2(meta_bytes);
  auto core = protocol::vault_meta_v0_2::parse_vault_meta_any(meta_bytes);
  if (!core)
    return kelo::err(rc::fail_protocol("vault.meta parse failed during complete_recovery", "parse_meta", core.error()));
  // The file may have changed since phase one (a staged generation adopted,
  // a migration): never seal a root key that no longer opens it.
  if (!rc::open_items_key(meta_bytes, v0_2, root_key, *core))
    return kelo::err(rc::fail(kelo::log::Level::Error,
                              "the recovered root key does not open the current vault.meta; nothing written",
                              "verify_root_key", rc::E::InvalidVaultMeta));
  kelo_core::rng::OsRng rng;
  auto rewritten = vault_unlock::rewrite_password_side(meta_bytes, vault_unlock::password_side_version(meta_bytes),
                                                       *core, root_key, new_password.bytes(), rng);
  if (rewritten) return std::move(*rewritten);
  // Failed random draws are reported as I/O errors, because they say nothing against the file.
  // Only a failed rewrite carries its protocol cause into the log.
  switch (rewritten.error().step) {
    case PasswordSideStep::SaltDraw:
      return kelo::err(rc::fail(kelo::log::Level::Error, "OS CSPRNG failed for fresh password salt",
                                "csprng_salt_nonce", VaultRecoveryError::io_error(kelo_format::IoFailureKind::Other)));
    case PasswordSideStep::NonceDraw:
      return kelo::err(rc::fail(kelo::log::Level::Error, "OS CSPRNG failed for fresh password nonce",
                                "csprng_salt_nonce", VaultRecoveryError::io_error(kelo_format::IoFailureKind::Other)));
    case PasswordSideStep::Rewrite:
      return kelo::err(rc::fail_protocol("vault.meta rewrite failed during complete_recovery", "vault_meta_rewrite",
                                         rewritten.error().cause));
    default:
      return kelo::err(VaultRecoveryError(rc::E::InvalidVaultMeta));
  }
}

// Phase one. It ends with the keys parked in the Recovering slot and leaves the password side
// alone; the vault is not unlocked until complete_recovery has run.
RecoveryResult<void> recover_with_phrase_with_path(const CommandEnv& env, const std::filesystem::path& meta_path,
                                                   std::optional<VaultId> given_id, kelo::SecretString phrase) {
  using kelo::log::Level;
  const std::uint64_t t0 = env.host.monotonic_millis();
  // Without a given id, the vault directory that holds vault.meta decides which slot is meant.
  const VaultId id = given_id ? *given_id : paths::vault_id_from_root(paths::vault_root_of_meta(meta_path));
  // Only an empty slot may start a recovery. Each other state has its own error, and this check
  // runs before the permit is taken, so a caller learns of the occupied slot even while another
  // authentication is running.
  switch (env.state.slot_kind(id)) {
    case SlotKind::Recovering:
      return kelo::err(rc::fail(Level::Error, "recovery attempt rejected: slot is already Recovering (password commit pending)",
                                "slot_check", rc::E::RecoveryAlreadyInProgress));
    case SlotKind::Unlocked:
      return kelo::err(rc::fail(Level::Error, "recovery attempt rejected: slot is Unlocked", "slot_check",
                                rc::E::VaultAlreadyUnlocked));
    case SlotKind::ImportSource:
      return kelo::err(rc::fail(Level::Error, "recovery attempt rejected: slot is an open vault-import source",
                                "slot_check", rc::E::VaultOpenAsImportSource));
    case SlotKind::Empty:
      break;
  }
  // The permit is tried, not waited for, so a second attempt fails at once. It must stay a named
  // local: it is held until this function returns, across the whole derivation.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit)
    return kelo::err(rc::fail(Level::Error, "recovery attempt rejected: another auth op in flight", "permit_acquire",
                              rc::E::RecoveryInProgress));
  // A lock from here on wins over this recovery.
  const LockTicket ticket = env.state.lock_ticket();
  // This has to come before phrase_keys, which reads vault.meta: finishing a journal can replace
  // that file, and keys derived from the older one might not fit it.
  if (auto ok = rc::finish_pending_journals(env, paths::vault_root_of_meta(meta_path)); !ok)
    return kelo::err(ok.error());

  DerivedKeys keys;
  KELO_TRY(keys, rc::phrase_keys(env, meta_path, std::move(phrase),
                                 "vault.meta does not exist (recovery flow unreachable without a vault)"));

  // Read after the derivation, so the logged duration covers it and the parked material is stamped
  // with the moment the keys were ready.
  const std::uint64_t t1 = env.host.monotonic_millis();
  RecoveringMaterial material{std::move(keys.root_key), std::move(keys.items_key), keys.binding_id, t1};
  // The ticket dates from before the derivation. If the vault was locked since then, the install
  // is refused and the freshly opened keys are dropped, so the user has to enter the phrase again.
  if (!env.state.install_recovering(id, std::move(material), ticket))
    return kelo::err(rc::fail(Level::Warn, "vault_lock fired mid-Argon2id during recover_with_phrase; nothing parked",
                              "install_recovering", rc::E::RecoveryAbortedByLock));
  kelo::log::info(rc::kLogTarget, "vault recovered successfully (Slot::Recovering populated, awaiting password commit)",
                  {{"event", "vault_recovered_with_phrase"}, {"duration_ms", rc::rounded_elapsed(t0, t1)}});
  return {};
}

RecoveryResult<void> recover_with_phrase_from_host(const CommandEnv& env, std::optional<std::string_view> vault_id,
                                                   kelo::SecretString phrase) {
  const auto id = VaultId::parse_optional(vault_id);
  std::filesystem::path meta_path;
  KELO_TRY(meta_path, vault_meta_path(env.host, id));
  return recover_with_phrase_with_path(env, meta_path, id, std::move(phrase));
}

// Phase two. The order matters: check, copy the root key, build the new file in memory, take the
// slot, write, then unlock. Failures before take_recovering leave the Recovering slot in place, so
// the user can try again with another password and without the phrase.
RecoveryResult<void> complete_recovery_with_path(const CommandEnv& env, const std::filesystem::path& meta_path,
                                                 std::optional<VaultId> given_id, kelo::SecretString new_password) {
  using kelo::log::Level;
  const std::uint64_t t0 = env.host.monotonic_millis();
  // Checked before the slot, the permit and the disk are touched, so a password that is too short
  // costs nothing but the message.
  if (!protocol::password_policy::validate_min_length(new_password.view()))
    return kelo::err(rc::fail(Level::Error, "complete_recovery rejected: new password below MIN_PASSWORD_LEN",
                              "weak_new_password", rc::E::WeakNewPassword));
  const VaultId id = given_id ? *given_id : paths::vault_id_from_root(paths::vault_root_of_meta(meta_path));
  if (env.state.slot_kind(id) != SlotKind::Recovering)
    return kelo::err(rc::fail(Level::Error, "complete_recovery rejected: slot is not Recovering", "slot_check",
                              rc::E::VaultRecoveryRequiresActiveSession));
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit)
    return kelo::err(rc::fail(Level::Error, "complete_recovery rejected: another auth op in flight", "permit_acquire",
                              rc::E::RecoveryInProgress));
  const LockTicket ticket = env.state.lock_ticket();
  // A copy is enough for the derivation, and the original stays parked meanwhile. The slot is
  // looked at again because it may have been emptied between the check above and the permit.
  auto root_copy = env.state.peek_recovering_root_key_clone(id);
  if (!root_copy)
    return kelo::err(rc::fail(Level::Error, "complete_recovery race: slot was Recovering at peek but not now",
                              "snapshot_recovering", rc::E::VaultRecoveryRequiresActiveSession));

  kelo_format::Bytes old_bytes;
  KELO_TRY(old_bytes, rc::read_meta(env, meta_path, "vault.meta vanished mid-recovery",
                                    "vault.meta read failed during complete_recovery"));
  // The job borrows old_bytes and root_copy by reference, so neither may change or go away until
  // run_blocking has returned. The password is moved in, as nothing after this needs it.
  auto joined = env.runtime.run_blocking([&old_bytes, &root_copy, pw = std::move(new_password)]() mutable {
    return rewrite_password_side_job(old_bytes, root_copy->span(), std::move(pw));
  });
  if (!joined)
    return kelo::err(rc::fail(Level::Error, "blocking derivation task join failed during complete_recovery",
                              "spawn_blocking_join", rc::E::JoinFailure));
  if (!*joined) return kelo::err(joined->error());
  kelo_format::Bytes new_bytes = std::move(**joined);

  // Takes the keys out of the slot, and fails if a lock came after the ticket, while the disk is
  // still untouched. Any failure after this line ends the recovery session: another
  // complete_recovery would be refused at the slot check, and the phrase is needed again.
  auto taken = env.state.take_recovering(id, ticket);
  if (!taken)
    return kelo::err(rc::fail(Level::Warn,
                              "vault_lock fired mid-Argon2id during complete_recovery; bailing without disk write",
                              "post_argon2id_slot_peek", rc::E::RecoveryAbortedByLock));
  // From here the vault has no slot; the permit keeps every other
  // authentication out until the Unlocked slot is in.
  {
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    // The first read was made without the writer lock, and new_bytes was built from it. Writing it
    // over a file that changed during the derivation would undo the other writer's change, so the
    // bytes must still be equal, and the lock is kept from this comparison through the write.
    auto current = env.io.read(meta_path);
    if (!current || *current != old_bytes)
      return kelo::err(rc::fail(Level::Error, "vault.meta changed during complete_recovery; nothing written",
                                "vault_meta_recheck", rc::E::InvalidVaultMeta));
    if (auto written = env.io.write(meta_path, new_bytes, kelo_format::WriteOptions::vault_file()); !written)
      return kelo::err(rc::fail_io("atomic write of new vault.meta failed during complete_recovery", "tempfile_rename",
                                   written.error()));
  }
  // The digest is taken from the bytes just written, not from another read, so it describes this
  // write even if the file changes later.
  const auto digest = vault_meta_hash::vault_meta_sha256(new_bytes);
  const std::uint64_t t1 = env.host.monotonic_millis();
  const std::filesystem::path root = paths::vault_root_of_meta(meta_path);

  // Stays empty for a file without a group tail. It is opened before the slot value is built,
  // because that step moves the root key out of taken.
  std::optional<Key32> group_key;
  if (protocol::vault_meta_v0_2::has_b2b_tail(new_bytes)) {
    auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(new_bytes);
    // A tail that does not parse is turned into an error of the same type, so the one check below
    // covers both a bad tail and a group key that does not open.
    auto group = tail ? protocol::vault_meta_v0_2::unlock_group_key_ntv6(*tail, taken->root_key.span())
                      : kelo::Result<protocol::subkey::GroupKey, protocol::ProtocolError>(
                            kelo::err(protocol::ProtocolError::InvalidVaultMeta));
    if (!group) {
      // The new file is already on disk at this point, so this early return has to withdraw quick
      // unlock as well, just as the normal path does.
      env.hooks.invalidate_quick_unlock(root);
      return kelo::err(VaultRecoveryError(rc::E::InvalidVaultMeta));
    }
    group_key = Key32(group->span());
  }

  UnlockedVault unlocked{
      .items_key = std::move(taken->items_key),
      .meta_sha256 = digest,
      .binding_id = taken->binding_id,
      .unlocked_at_ms = t1,
      .root_key = std::move(taken->root_key),
      .group_key = std::move(group_key),
  };
  // The vault this one displaces loses its keys here: its live edits are
  // written first.
  auto switch_hold = vault_unlock::flush_before_switch(env.state, env.hooks, id);
  // Also restarts the idle clock at t1, so auto-lock counts from here.
  auto displaced = env.state.set_unlocked_locking_others(id, std::move(unlocked), ticket);
  // The rewritten file no longer matches what a quick-unlock credential was
  // made against: withdraw it whatever happens to the slot.
  env.hooks.invalidate_quick_unlock(root);
  if (!displaced)
    return kelo::err(rc::fail(Level::Warn,
                              "vault_lock fired after the new vault.meta was written during complete_recovery; the new "
                              "password opens the vault, which stays locked",
                              "install_unlocked", rc::E::RecoveryAbortedByLock));
  // A recovery proves the vault's secret as a password unlock does: a PIN
  // set up afterwards may reopen it in this run.
  env.state.mark_full_unlock_done();
  // The displaced slot can be of another kind, so the switch event is logged only when an unlocked
  // vault really lost its place.
  if (displaced->kind() == SlotKind::Unlocked)
    kelo::log::info(rc::kLogTarget, "lock-then-unlock locked the prior active vault before unlocking the new one",
                    {{"event", "vault_locked"}, {"from_slot_kind", "unlocked"}, {"reason", "vault_switch"}});
  kelo::log::info(rc::kLogTarget, "post-recovery password commit succeeded; slot is Unlocked",
                  {{"event", "vault_recovery_completed"}, {"duration_ms", rc::rounded_elapsed(t0, t1)}});
  return {};
}

// Resolves which vault is meant and wraps phase two in the bookkeeping of a vault switch.
RecoveryResult<void> complete_recovery_from_host(const CommandEnv& env, std::optional<std::string_view> vault_id,
                                                 kelo::SecretString new_password) {
  auto id = VaultId::parse_optional(vault_id);
  // When no id comes out of the argument, the vault already waiting in recovery is chosen; with
  // several waiting, the smallest id decides, so the choice is repeatable. If none is waiting, the
  // path lookup gets no id and the target is read from the path it returns.
  if (!id) id = env.state.smallest_recovering_vault_id();
  std::filesystem::path meta_path;
  KELO_TRY(meta_path, vault_meta_path(env.host, id));
  const VaultId target = id ? *id : paths::vault_id_from_root(paths::vault_root_of_meta(meta_path));
  // Has to be read before the commit, which makes the target the active vault. Afterwards the
  // previous one could no longer be named to finish_vault_switch.
  const auto prior = env.state.active_vault_id();
  if (auto ok = complete_recovery_with_path(env, meta_path, id, std::move(new_password)); !ok) return ok;
  vault_unlock::finish_vault_switch(env.state, env.hooks, prior, target);
  return {};
}

// The whole command: commit under the cycle mutex, then the post-unlock work, then the push. The
// later steps run only after a successful commit.
RecoveryResult<void> complete_recovery(const CommandEnv& env, const vault_unlock::PipelineServices& services,
                                       VaultMetaPusher* pusher, std::optional<std::string_view> vault_id,
                                       kelo::SecretString new_password) {
  {
    // No sync cycle runs while the password side is rewritten; the cycle
    // mutex comes before the permit, and the push takes it again itself.
    std::lock_guard cycle_lock(sync::cycle::sync_cycle_mutex());
    if (auto ok = complete_recovery_from_host(env, vault_id, std::move(new_password)); !ok) return ok;
  }
  vault_unlock::run_post_unlock_pipeline(env.host, env.state, env.hooks, env.io, services);
  // The outcome of the push is not looked at: the new password is already in force locally, so the
  // command succeeds either way. A null pusher skips the step.
  if (pusher != nullptr) pusher->push_vault_meta_now_from_host(env.host, env.state);
  return {};
}

RecoveryResult<void> complete_recovery(const CommandEnv& env, CompleteRecoveryRequest req) {
  // Lives until the overload below has returned, so the services taken from it can be used
  // throughout the call.
  vault_unlock::CoreNeighbours neighbours(env);
  return complete_recovery(env, neighbours.pipeline(), req.pusher, req.vault_id, std::move(req.new_password));
}


std::string_view to_string(RecoverySheetFaultKind kind) noexcept {
  return KELO_ENUM_NAMES(RecoverySheetFaultKind, KELO_RECOVERY_SHEET_FAULTS).name(kind, "PhraseDoesNotOpen");
}

nlohmann::json to_json_value(const RecoverySheetFault& f) {
  nlohmann::json j = {{"fault", to_string(f.kind)}};
  // The number means two things: for a wrong word count it is how many words were found, for an
  // unknown word its position counted from 1. Other faults leave the field out.
  if (f.kind == RecoverySheetFaultKind::PhraseWordCount || f.kind == RecoverySheetFaultKind::PhraseUnknownWord)
    j["words"] = f.words;
  return j;
}

namespace {

// The words as a generated phrase has them: their number, each from the list.
std::optional<RecoverySheetFault> phrase_words_fault(std::string_view normalized) {
  const auto list = protocol::phrase::bip39_english_words();
  std::size_t count = 0;
  // Holds the position of the first unknown word only. In a phrase whose second and fifth words
  // are not in the list, it stays at 2.
  std::optional<std::size_t> unknown;
  while (!normalized.empty()) {
    const auto space = normalized.find(' ');
    const std::string_view word = normalized.substr(0, space);
    ++count;
    // The binary search relies on the word list being sorted, as the BIP39 English list is.
    if (!unknown && !std::binary_search(list.begin(), list.end(), word)) unknown = count;
    // The last word has no space after it, so the whole rest is removed and the loop ends. For
    // "able zoo", the first pass removes five characters and the second the remaining three.
    normalized.remove_prefix(space == std::string_view::npos ? normalized.size() : space + 1);
  }
  // The count is judged before the words, so a phrase that is both too short and misspelt is
  // reported as too short. An empty phrase gives a count of 0.
  if (count != protocol::phrase::PHRASE_WORDS)
    return RecoverySheetFault{RecoverySheetFaultKind::PhraseWordCount, count};
  if (unknown) return RecoverySheetFault{RecoverySheetFaultKind::PhraseUnknownWord, *unknown};
  return std::nullopt;
}

}  // namespace

// A fault in the sheet is a value, not an error; an empty value means the sheet opens the vault,
// and an error means the check could not be carried out. The checks go from cheap to costly, so
// the memory-hard derivation runs only once the number and the words are plausible.
RecoveryResult<std::optional<RecoverySheetFault>> check_recovery_sheet(const CommandEnv& env, std::string_view vault_id,
                                                                       std::string_view account_number,
                                                                       kelo::SecretString phrase) {
  using Fault = RecoverySheetFaultKind;
  const auto id = VaultId::parse_optional(vault_id);
  if (!id) return kelo::err(VaultRecoveryError(rc::E::VaultNotFound));
  // Parsed here as well because the lookup below returns nothing both for a malformed number and
  // for one that matches no vault, and the two are different faults.
  if (!protocol::account_number::parse_account_number(account_number))
    return std::optional(RecoverySheetFault{Fault::AccountNumberInvalid});
  std::optional<VaultId> selected;
  KELO_TRY(selected, resolve_vault_by_account_number_from_host(env.host, account_number));
  // An empty result also differs from id, so a well-formed number that belongs to no local vault
  // is reported with this same fault.
  if (selected != id) return std::optional(RecoverySheetFault{Fault::AccountNumberOfAnotherVault});
  const auto normalized = protocol::phrase::normalize_user_phrase(phrase.view());
  if (auto fault = phrase_words_fault(normalized.view())) return fault;

  std::filesystem::path meta_path;
  KELO_TRY(meta_path, vault_meta_path(env.host, id));
  // The keys it opens are wiped as they go.
  const auto opened = rc::phrase_keys(env, meta_path, std::move(phrase), "vault.meta does not exist (recovery sheet check)");
  if (opened) return std::optional<RecoverySheetFault>();
  // Only this kind speaks against the phrase. A missing or malformed vault.meta, or a job that did
  // not finish, goes back as an error, so the user is not told that a good sheet is wrong.
  if (opened.error().kind == rc::E::InvalidCredentialOrVault)
    return std::optional(RecoverySheetFault{Fault::PhraseDoesNotOpen});
  return kelo::err(opened.error());
}

}  // namespace kelo_core::plugins::vault_recover
