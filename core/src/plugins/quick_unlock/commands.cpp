/*
 * Seals the vault's root key in a small file under a key derived from a PIN, and opens it again
 * with that PIN. The derived key is also bound to a secret of the running process, so a PIN
 * credential works only in the process that made it. Setup needs an unlocked vault, records the
 * new salt, writes the blob and sets the attempt count to zero. Redeeming checks blob, salt and
 * count before the derivation, counts each blob that fails to open, and wipes the files once the
 * attempts are used up. The biometric entry points only report missing hardware.
 */
#include "plugins/quick_unlock/steps.hpp"

#include <string>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/quick_unlock_blob.hpp"

namespace kelo_core::plugins::quick_unlock {

namespace {

namespace fs = std::filesystem;
namespace qblob = protocol::quick_unlock_blob;
using QK = QuickUnlockErrorKind;
using kelo_format::IoFailureKind;

constexpr std::string_view kCommandsTarget = "kelo_core::plugins::quick_unlock::commands";

// Turns the PIN's form check into an error. setup_with_dir does not repeat it, so whoever calls
// that directly must have checked the PIN first.
QuickUnlockResult<void> check_pin(std::string_view pin) {
  switch (validate_pin(pin)) {
    case PinCheck::TooShort: return kelo::err(QuickUnlockError(QK::PinTooShort));
    case PinCheck::NotDigits: return kelo::err(QuickUnlockError(QK::PinNotDigits));
    case PinCheck::Accepted: break;
  }
  return {};
}

// The key a credential of this process is sealed under, derived on the
// blocking pool (the provider's PIN is wiped with the provider).
QuickUnlockResult<ProviderSecret> derive_bound_key(const CommandEnv& env, const PinProvider& provider,
                                                   const std::optional<std::array<std::uint8_t, 16>>& salt) {
  auto task = env.runtime.run_blocking([&]() -> QuickUnlockResult<ProviderSecret> {
    ProviderSecret secret;
    // A given salt means redeeming, where the earlier key has to be derived again; none means
    // setup, where the provider creates a key together with a new salt.
    if (salt) {
      auto key = provider.retrieve(*salt);
      // Failures in this function come back as Backend and do not touch the attempt count. A wrong
      // PIN is recognised later, when the blob does not open.
      if (!key) return kelo::err(QuickUnlockError(QK::Backend));
      secret.wrap_key = std::move(*key);
      secret.salt = *salt;
    } else {
      auto created = provider.create();
      if (!created) return kelo::err(QuickUnlockError(QK::Backend));
      secret = std::move(*created);
    }
    auto bound = env.state.quick_unlock_binding().bind(secret.wrap_key.span(), secret.salt);
    if (!bound) return kelo::err(QuickUnlockError(QK::Backend));
    // The bound key replaces the provider's own, so callers receive only the key that depends on
    // this process as well as on the PIN.
    secret.wrap_key = std::move(*bound);
    return secret;
  });
  if (!task) return kelo::err(QuickUnlockError(QK::Backend));
  return std::move(*task);
}

QuickUnlockResult<void> setup_inner(const CommandEnv& env, const fs::path& root, const MetaRead& meta,
                                    kelo::SecretString pin) {
  // Does not wait: if another operation holds the permit, setup gives up at once with
  // VaultBusyAuth. The permit stays in this local through the derivation and both writes.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit) {
    kelo::log::debug(kCommandsTarget, "quick_unlock setup rejected: another auth-pipeline op in flight",
                     {{"stage", "auth_permits"}, {"error_kind", "VaultBusyAuth"}});
    return kelo::err(QuickUnlockError(QK::VaultBusyAuth));
  }
  // A member-held slot has no root key to seal.
  const auto root_key = env.state.peek_unlocked_root_key_clone();
  if (!root_key) return kelo::err(QuickUnlockError(QK::NotUnlocked));

  // Account hash and KDF parameters come from the vault's meta, and redeem_with_dir builds its
  // provider from the same two fields. If either differed between setup and redeem, the right PIN
  // would no longer lead to the same key.
  const PinProvider provider{std::move(pin), meta.meta.account_number_hash.bytes, meta.meta.kdf_params};
  ProviderSecret secret;
  KELO_TRY(secret, derive_bound_key(env, provider, std::nullopt));
  auto blob = qblob::encode_quick_unlock_blob(secret.wrap_key.span(), meta.meta.account_number_hash.bytes,
                                              qblob::kKindPin, secret.salt, root_key->span());
  if (!blob) return kelo::err(QuickUnlockError(QK::Backend));
  // Must come before the write. A redeem that found the blob on disk with its salt not yet
  // recorded would take it for another process's credential and wipe it.
  env.state.quick_unlock_binding().record_minted(secret.salt);
  if (auto w = env.io.write(blob_path(root), std::move(*blob), kelo_format::WriteOptions::vault_file()); !w)
    return kelo::err(QuickUnlockError::io(w.error()));
  // Gives the new credential a fresh count. Without this, failures counted against an earlier PIN
  // would be held against the new one.
  return persist_attempt_state(env.io, root, AttemptState{0});
}

}  // namespace

// Whatever the reason the active vault's directory cannot be found, callers see InvalidVaultMeta.
QuickUnlockResult<fs::path> active_dir(const VaultRuntimeState& state, const HostCtx& host) {
  auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
  return std::move(*root);
}

QuickUnlockResult<QuickUnlockStatus> quick_unlock_status_from_host(const VaultRuntimeState& state,
                                                                   const HostCtx& host,
                                                                   const kelo_format::VaultIo& io,
                                                                   std::optional<std::string_view> vault_id) {
  fs::path root;
  // When no id results from `vault_id`, the question is about the active vault.
  if (const auto id = VaultId::parse_optional(vault_id)) {
    auto named = paths::vault_root_for_id_from_host(host, *id);
    if (!named) return kelo::err(QuickUnlockError(QK::InvalidVaultMeta));
    root = std::move(*named);
  } else {
    KELO_TRY(root, active_dir(state, host));
  }
  const auto header = read_credential_header(io, root);
  // No readable header means no quick unlock is set up. That is an ordinary answer, so a default
  // status is returned and not an error.
  if (!header) return QuickUnlockStatus{};
  const bool pin = header->kind == qblob::kKindPin;
  // A PIN credential is usable only after a full unlock in this session and only if its salt was
  // minted by this process. One left from an earlier run is reported as present, "pin" and not
  // usable; unlike a redeem, asking for the status does not wipe it. Other kinds are reported
  // usable without these tests.
  const bool usable = !pin || (state.has_full_unlock_this_session() &&
                               state.quick_unlock_binding().minted_here(header->salt));
  return QuickUnlockStatus{true, pin ? "pin" : "biometric", usable};
}

QuickUnlockResult<void> setup_with_dir(const CommandEnv& env, const fs::path& root, const MetaRead& meta,
                                       kelo::SecretString pin) {
  // The steps live in setup_inner so that each of its early returns passes through the one warning
  // below.
  auto done = setup_inner(env, root, meta, std::move(pin));
  if (!done)
    kelo::log::warn(kCommandsTarget, "",
                    {{"event", "quick_unlock_setup_failed"}, {"stage", "setup"}, {"kind", debug_form(done.error())}});
  return done;
}

QuickUnlockResult<void> quick_unlock_setup_pin_from_host(const CommandEnv& env, kelo::SecretString pin) {
  // Runs ahead of the PIN check, so an inflight backup is preempted even when the PIN is then
  // refused.
  env.hooks.preempt_inflight_backup(env.state);
  if (auto ok = check_pin(pin.view()); !ok) return ok;
  fs::path root;
  KELO_TRY(root, active_dir(env.state, env.host));
  MetaRead meta;
  KELO_TRY(meta, read_meta(env.io, root));
  return setup_with_dir(env, root, meta, std::move(pin));
}

QuickUnlockResult<void> quick_unlock_disable_from_host(const CommandEnv& env) {
  env.hooks.preempt_inflight_backup(env.state);
  fs::path root;
  KELO_TRY(root, active_dir(env.state, env.host));
  return disable_with_dir(env.io, root, env.state);
}

QuickUnlockResult<void> quick_unlock_setup_biometric() {
  return kelo::err(QuickUnlockError(QK::HardwareUnavailable));
}

QuickUnlockResult<void> quick_unlock_with_biometric_from_host(const CommandEnv&,
                                                              std::optional<std::string_view>) {
  return kelo::err(QuickUnlockError(QK::HardwareUnavailable));
}

// Returns the vault's root key if the PIN opens the blob. The checks that need no key come first,
// so a missing, corrupt, foreign or exhausted credential is turned down without paying for a key
// derivation.
QuickUnlockResult<kelo::SecretArray<32>> redeem_with_dir(const CommandEnv& env, const fs::path& root,
                                                         const protocol::vault_meta::VaultMeta& meta,
                                                         kelo::SecretString pin) {
  auto blob = env.io.read(blob_path(root));
  if (!blob) {
    // Only a missing file counts as not configured. Other read errors are passed on and leave the
    // files in place, since the blob may be readable next time.
    if (blob.error() == IoFailureKind::NotFound) return kelo::err(QuickUnlockError(QK::NotConfigured));
    return kelo::err(QuickUnlockError::io(blob.error()));
  }
  const auto header = qblob::parse_quick_unlock_header(*blob);
  if (!header) {
    // A blob whose header does not parse cannot be opened with any PIN, so it is removed and the
    // user can set up anew.
    wipe_files_best_effort(env.io, root, "corrupt_blob");
    return kelo::err(QuickUnlockError(QK::NotConfigured));
  }
  // Sealed under another process's secret: no PIN can open it again.
  if (!env.state.quick_unlock_binding().minted_here(header->credential_salt)) {
    wipe_files_best_effort(env.io, root, "stale_process_binding");
    return kelo::err(QuickUnlockError(QK::NotConfigured));
  }
  // The count comes from storage, so failed tries add up across calls.
  const auto attempts = read_attempt_state(env.io, root);
  if (attempts.exhausted()) {
    wipe_files_best_effort(env.io, root, "attempts_over_cap");
    return kelo::err(QuickUnlockError(QK::AttemptsExhausted));
  }

  const PinProvider provider{std::move(pin), meta.account_number_hash.bytes, meta.kdf_params};
  ProviderSecret secret;
  // The salt from the header makes the provider derive the setup's key again. An error here
  // returns before the count changes, so a failed derivation costs no attempt.
  KELO_TRY(secret, derive_bound_key(env, provider, header->credential_salt));
  auto opened = qblob::decode_quick_unlock_blob(secret.wrap_key.span(), meta.account_number_hash.bytes, *blob);
  if (!opened) {
    // The failure just seen is added before the limit is tested: with 2 stored, `next` is 3, and
    // if 3 reaches the limit the files go now, not on the following try.
    const auto next = AttemptState::from_count(attempts.count + 1u);
    if (next.exhausted()) {
      wipe_files_best_effort(env.io, root, "attempts_exhausted");
      return kelo::err(QuickUnlockError(QK::AttemptsExhausted));
    }
    kelo::log::info(kCommandsTarget, "",
                    {{"event", "quick_unlock_rejected"},
                     {"stage", "redeem"},
                     {"remaining", static_cast<std::uint64_t>(next.remaining())}});
    if (auto stored = persist_attempt_state(env.io, root, next); !stored) {
      // A count that cannot be kept would let every later guess go free:
      // the credential goes instead, as for an unreadable count.
      wipe_files_best_effort(env.io, root, "attempts_unstorable");
      return kelo::err(stored.error());
    }
    // Carries the tries left after this one, the same number the log entry shows.
    return kelo::err(QuickUnlockError::wrong_credential(next.remaining()));
  }
  // The key is already open, so a failed reset does not spoil the unlock. The old count then stays
  // stored, and the next wrong PIN continues from it.
  if (!persist_attempt_state(env.io, root, AttemptState{0}))
    kelo::log::debug(kCommandsTarget, "quick-unlock succeeded; attempt-reset not persisted",
                     {{"stage", "persist_attempt_reset"}});
  return std::move(*opened);
}

}  // namespace kelo_core::plugins::quick_unlock
