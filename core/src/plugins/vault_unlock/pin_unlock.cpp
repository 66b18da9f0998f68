/*
 * Unlocks a vault with a PIN and installs its keys in the runtime state. The PIN is redeemed for
 * the root key, from which the items key, and a shared vault's group key, are opened with the help
 * of vault.meta. This needs the auth permit, an earlier full unlock in the session and no staged
 * newer vault.meta. A lock ticket taken before the PIN check lets a lock that arrives meanwhile
 * cancel the install. Once the keys are in, the holds are released and the post-unlock pipeline
 * runs.
 */
#include "kelo_core/vault_unlock.hpp"

#include <system_error>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "vault_meta_incoming.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "vault_meta_hash.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::quick_unlock {

namespace {

namespace fs = std::filesystem;
using QK = QuickUnlockErrorKind;

constexpr std::string_view kPinUnlockTarget = "kelo_core::plugins::quick_unlock::commands";

QuickUnlockResult<fs::path> pin_target_dir(const CommandEnv& env, std::optional<std::string_view> vault_id) {
  // When no id comes out of the argument, the target is the active vault's directory. An id whose
  // root cannot be resolved is reported as InvalidVaultMeta.
  if (const auto id = VaultId::parse_optional(vault_id)) {
    auto named = paths::vault_root_for_id_from_host(env.host, *id);
    if (!named) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
    return std::move(*named);
  }
  return active_dir(env.state, env.host);
}

// The vault.meta bytes with their parse, for the keys and the slot's digest.
struct MetaBytes {
  kelo_format::Bytes bytes;
  protocol::vault_meta::VaultMeta meta;
};

QuickUnlockResult<MetaBytes> read_meta_bytes(const CommandEnv& env, const fs::path& root) {
  auto bytes = env.io.read(root / "vault.meta");
  if (!bytes) return kelo::err(QuickUnlockError::io(bytes.error()));
  auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes);
  if (!meta) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
  return MetaBytes{std::move(*bytes), std::move(*meta)};
}

// Items key (and group key of a shared vault) under the root key; every
// failure is InvalidVaultMeta.
QuickUnlockResult<UnlockedVault> keys_from_root(const MetaBytes& meta, Key32 root_key) {
  namespace v2 = protocol::vault_meta_v0_2;
  UnlockedVault out;
  out.binding_id = meta.meta.items_key_id;
  // The digest is taken over the same bytes that the keys are opened from, so the slot describes
  // exactly the file its keys belong to.
  out.meta_sha256 = vault_meta_hash::vault_meta_sha256(meta.bytes);
  // With a tail there are two steps: the root key opens the group key, and the group key opens the
  // items key. Without one the items key comes straight from the root key, under the version read
  // from the file's bytes, and `group_key` is left unset.
  if (v2::has_b2b_tail(meta.bytes)) {
    auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(meta.bytes);
    if (!tail) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
    auto group = v2::unlock_group_key_ntv6(*tail, root_key.span());
    if (!group) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
    auto items = v2::unlock_items_key_ntv6(*tail, *group);
    if (!items) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
    out.items_key = std::move(*items);
    out.group_key = Key32(group->span());
  } else {
    auto items = v2::derive_items_key_versioned(v2::aad_version_of_meta(meta.bytes), root_key.span(), meta.meta);
    if (!items) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
    out.items_key = std::move(*items);
  }
  // Moved last, because both branches above read `root_key` through a span.
  out.root_key = std::move(root_key);
  return out;
}

// Looks at the entry itself and does not follow links, so a symbolic link whose target is gone
// still counts as existing.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

QuickUnlockResult<void> quick_unlock_with_pin(const CommandEnv& env,
                                              const vault_unlock::PipelineServices& services,
                                              std::optional<std::string_view> vault_id, kelo::SecretString pin) {
  fs::path root;
  KELO_TRY(root, pin_target_dir(env, vault_id));
  MetaRead first;
  // This first read serves the PIN check. vault.meta is read again afterwards, and the keys and
  // the digest come from that second read.
  KELO_TRY(first, read_meta(env.io, root));
  const VaultId id = paths::vault_id_from_root(root);

  auto permit = env.state.auth_permit().try_acquire();
  if (!permit) {
    kelo::log::debug(kPinUnlockTarget, "quick_unlock rejected: another auth-pipeline op in flight",
                     {{"stage", "auth_permits"}, {"error_kind", "VaultBusyAuth"}});
    return kelo::err(QuickUnlockError(QK::VaultBusyAuth));
  }
  if (!env.state.has_full_unlock_this_session()) return kelo::err(QuickUnlockError(QK::RequiresFullPassword));
  if (entry_exists(vault_migrate::adopt::incoming_meta_path(root))) {
    kelo::log::info(kPinUnlockTarget,
                    "quick-unlock suspended: a newer-generation vault.meta is staged and only a full-credential "
                    "unlock can adopt it",
                    {{"stage", "staged_meta"}, {"event", "quick_unlock_suspended"}});
    return kelo::err(QuickUnlockError(QK::RequiresFullPassword));
  }
  // A lock from here on wins over this unlock.
  const LockTicket ticket = env.state.lock_ticket();
  Key32 root_key;
  KELO_TRY(root_key, redeem_with_dir(env, root, first.meta, std::move(pin)));

  MetaBytes meta;
  KELO_TRY(meta, read_meta_bytes(env, root));
  UnlockedVault unlocked;
  KELO_TRY(unlocked, keys_from_root(meta, std::move(root_key)));
  unlocked.unlocked_at_ms = env.host.monotonic_millis();

  // What a killed sync cycle left goes before the vault opens, as at a
  // password unlock; a vault already open keeps its running cycle's files.
  if (env.state.slot_kind(id) == SlotKind::Empty) vault_unlock::remove_sync_file_temporaries(env.io, root);
  // Has to be taken before the install makes `id` the active vault; finish_vault_switch needs both
  // the old id and the new one.
  const auto prior = env.state.active_vault_id();
  vault_unlock::import_source::close_all(env.state);
  // The vault this one displaces loses its keys at the install: its live
  // edits are written first.
  auto switch_hold = vault_unlock::flush_before_switch(env.state, env.hooks, id);
  // Installs the keys and hands back the slot that was displaced, or nothing if the ticket is out
  // of date. For example, if the session is locked while the PIN is still being checked, the
  // ticket is older than that lock, and the unlock ends as Cancelled.
  auto displaced = env.state.set_unlocked_locking_others(id, std::move(unlocked), ticket);
  if (!displaced) {
    kelo::log::info(kPinUnlockTarget, "quick-unlock abandoned: the session was locked while the PIN was checked",
                    {{"stage", "install_unlocked"}, {"event", "quick_unlock_cancelled_by_lock"}});
    return kelo::err(QuickUnlockError(QK::Cancelled));
  }
  if (displaced->kind() == SlotKind::Unlocked)
    kelo::log::info(kPinUnlockTarget, "quick-unlock replaced the prior active vault",
                    {{"event", "vault_locked"}, {"from_slot_kind", "unlocked"}, {"reason", "vault_switch"}});
  // Released by hand, because at the end of the scope they would still be held during the
  // pipeline, and other operations that need the permit would be turned away as busy. The
  // displaced slot goes first, then the hold on the switch, then the permit.
  displaced.reset();
  switch_hold.reset();
  permit.reset();

  vault_unlock::finish_vault_switch(env.state, env.hooks, prior, id);
  vault_unlock::run_post_unlock_pipeline(env.host, env.state, env.hooks, env.io, services);
  return {};
}

QuickUnlockResult<void> quick_unlock_with_pin(const CommandEnv& env, PinUnlockRequest req) {
  // Must outlive the call below, since pipeline() hands out plain pointers to members of this
  // object.
  vault_unlock::CoreNeighbours neighbours(env);
  return quick_unlock_with_pin(env, neighbours.pipeline(), req.vault_id, std::move(req.pin));
}

}  // namespace kelo_core::plugins::quick_unlock
