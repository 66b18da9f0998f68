/*
 * Carries out the follow-up work once a vault slot has been installed, from the registry stamp and
 * journal recovery through preferences and the vault.meta stamps to the person session and the
 * device-binding check. run_post_unlock_pipeline fixes the order, and the steps share their
 * results through the runtime state and the vault's directory, not through return values. A helper
 * that lacks a key, a path or a service returns early without ending the pipeline, and nothing
 * here can turn a finished unlock into a failed one. The stamps replace vault.meta only while it
 * still holds the bytes they were computed from.
 */
#include "kelo_core/plugins/vault_open/post_unlock.hpp"

#include <mutex>
#include <string>
#include <string_view>

#include "kelo_core/plugins/account/store.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "log_target.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

namespace fs = std::filesystem;
namespace v02 = protocol::vault_meta_v0_2;
namespace carrier = plugins::sync::person_vault_carrier;
using kelo_format::Bytes;

// ---- step 5 ------------------------------------------------------------------

void apply_persisted_preferences(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                 const kelo_format::VaultIo& io, const PipelineServices& services) {
  const auto id = state.active_vault_id();
  auto root = paths::active_vault_root_io_from_host(host, id);
  if (!root) {
    kelo::log::warn(kLogTarget, "",
                    {{"event", "prefs_post_unlock_skipped"}, {"reason", "vault_dir_resolution_failed"}});
    // Without a root the preferences cannot be read, so capture protection goes on as the strict
    // choice. The auto-lock time, label, icon and clipper pairing keep whatever values they had.
    hooks.apply_screen_capture(true, "runtime_apply");
    return;
  }
  // Default-constructed values stand when there is no preferences service or the read fails, so
  // the hooks below still run, with defaults.
  protocol::prefs::PrefsView prefs;
  if (services.prefs) {
    auto read = services.prefs->prefs_read_with_dir(*root, state, io);
    if (read) {
      prefs = std::move(*read);
    } else {
      kelo::log::warn(kLogTarget, "",
                      {{"event", "prefs_post_unlock_skipped"},
                       {"reason", "prefs_read_failed"},
                       {"error_kind", log_name(read.error())}});
    }
  }
  hooks.apply_screen_capture(prefs.screen_capture_protection, "runtime_apply");
  state.set_auto_lock_timeout_secs(hooks.effective_auto_lock_secs(prefs.auto_lock_seconds));
  // Asked for again, because the vault may have been locked while the preferences were read; then
  // no label or icon is cached for it.
  if (const auto active = state.active_vault_id()) {
    if (services.account) services.account->persist_label_from_host(host, io, *root, *active, prefs.label);
    state.set_cached_label(*active, prefs.label);
    state.set_cached_icon(*active, prefs.icon);
  }
  hooks.hydrate_clipper_pairing(prefs.paired_extensions);
}

// ---- steps 10 and 11 ------------------------------------------------------------

struct MetaStampInputs {
  VaultId id;
  fs::path data_dir;
  fs::path config_dir;
  // Held by value, so a stamp keeps its key even if the slot is locked while the stamp is being
  // computed.
  Key32 root_key;
  fs::path meta_path;
};

// The preconditions both stamps share; none ends the step.
std::optional<MetaStampInputs> stamp_inputs(const HostCtx& host, VaultRuntimeState& state) {
  const auto id = state.active_vault_id();
  const auto data = host.app_data_dir();
  const auto config = host.app_config_dir();
  // The id and both directories are needed together: the id and the data directory give the path
  // of vault.meta, and the membership and person lookups read from the config directory.
  if (!id || !data || !config) return std::nullopt;
  auto root_key = state.peek_unlocked_root_key_clone();
  if (!root_key) return std::nullopt;  // member-held
  // Built from the id taken above and not from whichever vault is active later, so a switch in the
  // meantime does not redirect the write.
  auto meta_path = paths::vault_root_for_id_from_base(*data, *id) / "vault.meta";
  return MetaStampInputs{*id, *data, *config, std::move(*root_key), std::move(meta_path)};
}

// Writes `after` only while the file is still `before`, under the vault.meta
// writer lock; then moves the slot's digest along (the slot map comes before
// the writer lock in the lock order, so after it is released).
void compare_and_swap_meta(VaultRuntimeState& state, const kelo_format::VaultIo& io, const MetaStampInputs& in,
                           const Bytes& before, Bytes after) {
  // Computed first, because the write below moves `after` away.
  const auto next = vault_meta_hash::vault_meta_sha256(after);
  {
    // Covers the second read and the write as one step; with the lock taken only for the write,
    // another holder could replace the file between the comparison and the write.
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    const auto now = io.read(in.meta_path);
    // The whole file is compared, and a file that can no longer be read counts as changed. The
    // stamp is then dropped without a retry; the next unlock computes it afresh from the newer
    // bytes.
    if (!now || *now != before) return;  // another writer got there first
    // A failed write returns before the digest is moved, so the slot never records a digest for
    // bytes that did not reach the disk.
    if (!io.write(in.meta_path, std::move(after), kelo_format::WriteOptions::vault_file())) return;
  }
  state.refresh_meta_hash_if(in.id, vault_meta_hash::vault_meta_sha256(before), next);
}

// Adds a membership to a vault.meta that has none. The file is read without the writer lock, and
// those bytes become the `before` of the swap, so the account calls in between do not hold up
// other writers.
void stamp_membership(const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io,
                      AccountServices& account) {
  auto in = stamp_inputs(host, state);
  if (!in) return;
  const auto bytes = io.read(in->meta_path);
  if (!bytes) return;
  const auto parsed = v02::parse_vault_meta_any(*bytes);
  // Only a meta of version V0_2 without a membership goes on; one that already carries a
  // membership is left as it is.
  if (!parsed || parsed->membership || v02::meta_version_of(*bytes) != v02::MetaVersion::V0_2) return;
  // Asked for only after the checks above, so a meta that needs no stamp does not reach the
  // account store.
  const auto holder = account.ensure_vault_membership(in->config_dir, in->data_dir, in->id);
  if (!holder) return;
  auto stamped = account.stamp_membership_field(in->root_key.span(), *holder, *parsed, *bytes);
  // Equal bytes mean there was nothing to add, and returning here spares the lock and a rewrite of
  // the same file.
  if (stamped == *bytes) return;
  compare_and_swap_meta(state, io, *in, *bytes, std::move(stamped));
}

// Must read vault.meta itself and not reuse bytes from the membership stamp: that stamp may just
// have rewritten the file, and a swap against the older bytes would be refused. There is no check
// for an existing binding here; the account service is asked each time, and unchanged bytes end
// the step.
void stamp_person_binding(const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io,
                          AccountServices& account, PersonServices& person) {
  auto in = stamp_inputs(host, state);
  if (!in) return;
  const auto person_hex = person.read_person_auth_person_id_hex(in->config_dir);
  if (!person_hex) return;
  const auto person_id = decode_person_id_hex(*person_hex);
  // A stored id that does not decode ends the step before vault.meta is read.
  if (!person_id) return;
  const auto bytes = io.read(in->meta_path);
  if (!bytes) return;
  const auto parsed = v02::parse_vault_meta_any(*bytes);
  if (!parsed) return;
  auto stamped =
      account.stamp_person_binding_field(in->root_key.span(), *person_id, parsed->account_number_hash.bytes, *bytes);
  if (stamped == *bytes) return;
  compare_and_swap_meta(state, io, *in, *bytes, std::move(stamped));
}

// ---- step 16 ----------------------------------------------------------------------

void check_orphaned_binding(const HostCtx& host, VaultRuntimeState& state, const kelo_format::VaultIo& io,
                            const PipelineServices& services, const VaultId& id, const fs::path& root) {
  if (!services.account || !services.enrolment || !services.group_trust) return;
  const auto key = state.peek_unlocked_shared_singleton_key();
  // Only a group-tier key goes on to open the device bindings, so a vault held at another tier is
  // not checked.
  if (!key || key->tier() != SingletonTier::Group) return;
  const auto bytes = io.read(root / "vault.meta");
  if (!bytes || !protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes)) return;
  const auto device = services.enrolment->durable_device_id(host, io, root);
  if (!device) return;
  // Only a definite Missing counts. Any other answer ends the check, since a key store that could
  // not be asked proves nothing about the key.
  if (services.group_trust->load_key("orphan_check") != SigningKeyPresence::Missing) return;
  const auto bindings = services.account->read_device_bindings_in_dir(io, root, key->key(), id);
  if (!bindings) return;
  // Rows are keyed by the device id in lower-case hex, so a byte 0xAB is looked up as "ab";
  // upper-case text would find no row.
  const auto row = bindings->find(kelo::hex::encode_lower(*device));
  // A tombstoned row, or one without both public keys, does not claim a usable signing key for
  // this device and raises no suspicion.
  if (row == bindings->end() || row->second.tombstone || !row->second.has_device_ed_pk ||
      !row->second.has_device_mldsa_vk)
    return;
  // The check ends in a log line only; the row, the key store and the unlocked vault stay as they
  // are.
  kelo::log::warn(kLogTarget,
                  "a device-binding row names this device with a signing key the key store does not hold; "
                  "suspected, not verified: rows are group-sealed and any member can write one naming any "
                  "device id under their own fingerprint, and the roster that tells them apart is not at "
                  "hand at unlock; the vault's own resolution, which verifies, decides whether sync can author",
                  {{"stage", "vault_unlock"},
                   {"event", "device_binding_orphan_suspected"},
                   {"cause", "key_missing_while_bound"},
                   {"identity_unlock_would_fix", true}});
}

}  // namespace

// Brings back the person session from the copy kept with the vault, opened with the vault's root
// key. It needs an unlocked vault that holds a root key, and each failure ends it quietly, leaving
// the vault open without a person.
void restore_person_session_from_carrier(const HostCtx& host, VaultRuntimeState& state,
                                         const kelo_format::VaultIo& io, const PipelineServices& services) {
  const auto id = state.active_vault_id();
  if (!id) return;
  // A person already present, or one that was locked on purpose, takes precedence over the
  // carrier; otherwise unlocking a vault would undo a person lock.
  if (state.person_identity_status() || state.person_locked()) return;
  const auto data = host.app_data_dir();
  if (!data) return;
  auto root_key = state.peek_unlocked_root_key_clone();
  if (!root_key) return;
  if (!carrier::carrier_applies(io, paths::vault_root_for_id_from_base(*data, *id))) return;
  auto opened = carrier::read_person_vault_carrier(host, io, *id, root_key->span());
  if (!opened) return;

  // The install names this generation, so a session that is set up or changed while the pending
  // transition is being read is not overwritten.
  const auto generation = state.person_session_generation();
  std::optional<std::string> pending;
  if (services.account) pending = services.account->read_pending_person_key_transition(host);
  (void)state.install_person_session_if_generation(
      PersonSessionInstall{.pending_key_transition = std::move(pending),
                           .key_pair = std::move(opened->key_pair),
                           .person_id = opened->person_id,
                           .profile = std::nullopt},
      generation);
}

// Expects the slot to be installed and the unlock's permit released: the steps find the vault
// through the state, and with the permit still held the stamps would be skipped on every unlock.
void run_post_unlock_pipeline(const HostCtx& host, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                              const kelo_format::VaultIo& io, const PipelineServices& services) {
  // 1. Registry stamp, before any recovery. Then a quick-unlock credential
  // sealed by an earlier process, which no PIN can open any more, goes.
  if (const auto id = state.active_vault_id()) {
    if (const auto data = host.app_data_dir()) {
      vault_registry::record_unlock(*data, *id, host.now_unix_millis());
      quick_unlock::remove_stale_credential(io, paths::vault_root_for_id_from_base(*data, *id), state);
      // Backups a killed import left unpacked.
      import_source::sweep_unused_staging(*data);
    }
  }
  // 2, 3. Journals left by activations that did not recover before install.
  recover_pending_rename_on_unlock(host, io, state);
  // Both recoveries run before the preferences, indices and stamps, so those steps read the files
  // as the recovery left them.
  recover_pending_rekey_on_unlock(host, io, state);
  // 4-8.
  hooks.reclaim_stray_attachment_blobs(state);
  apply_persisted_preferences(host, state, hooks, io, services);
  hooks.hydrate_note_indices(state);
  hooks.hydrate_spell(state);
  // 9-11. The stamps run only while no other credential operation does.
  if (auto permit = state.auth_permit().try_acquire()) {
    // The permit is tried, not waited for; when it is taken, both stamps are left to a later
    // unlock. It is released at the end of this block, before the person session is restored.
    if (services.account) stamp_membership(host, state, io, *services.account);
    if (services.account && services.person) stamp_person_binding(host, state, io, *services.account, *services.person);
  }
  // 12.
  restore_person_session_from_carrier(host, state, io, services);
  // 13.
  if (services.group_trust) {
    // A delivery that does not drain is logged, and the remaining steps still run.
    if (const auto error = services.group_trust->drain_rotation_outbox_from_host(host, io, state))
      kelo::log::warn(kLogTarget, "a pending rotation-package delivery did not drain at unlock",
                      {{"stage", "rotation_outbox_drain"},
                       {"error", kelo::log::Debug{std::string(sync::to_string(*error))}}});
  }
  // 14.
  const auto id = state.active_vault_id();
  // Looked up again because the earlier steps may have taken long enough for the vault to be
  // locked; then the steps that need its directory are left out.
  const auto data = host.app_data_dir();
  if (!id || !data) return;
  const auto root = paths::vault_root_for_id_from_base(*data, *id);
  // 15, 16.
  if (services.person) services.person->adopt_person_device_identity_best_effort(host, io, root);
  // Runs before the orphan check, which then reads the device bindings as this claim left them.
  if (services.account) services.account->claim_own_binding_best_effort(host, io, state, root);
  check_orphaned_binding(host, state, io, services, *id, root);
}

}  // namespace kelo_core::plugins::vault_unlock
