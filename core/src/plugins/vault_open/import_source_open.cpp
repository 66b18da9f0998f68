/*
 * Opens a second vault beside the active one as an import source, and closes or expires it again.
 * import_source_open turns raw strings into a vault id and exactly one credential, open finds the
 * vault's directory, and open_at_root does the work: slot checks, auth permit, reading and parsing
 * vault.meta, key derivation, then the install into VaultRuntimeState. The state's slots are the
 * shared data, tested before the permit and again at the install, because the active vault can be
 * locked while keys are being derived. close and sweep_expired take the material out of the state
 * and destroy it.
 */
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/plugins/vault_open/answered_above.hpp"
#include "kelo_core/vault_paths.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/vault_open/unlock_steps.hpp"

namespace kelo_core::plugins::vault_unlock::import_source {

namespace import_source_open_impl {
namespace {

namespace fs = std::filesystem;
using E = VaultUnlockErrorKind;

// Hands the error back unchanged, so a refusal can be logged and returned in one expression.
VaultUnlockError refuse(std::string_view message, std::string_view stage, VaultUnlockError error) {
  kelo::log::error(kImportSourceTarget, message, {{"stage", stage}, {"error_kind", to_string(error.kind())}});
  return error;
}

// Steps 1-3: refusals that need no permit.
UnlockResult<void> check_slots(const VaultRuntimeState& state, const VaultId& id) {
  // The order decides which error the caller sees: with no active vault any id gets
  // NoActiveVaultToImportInto, and the active vault's own id is refused before its slot is looked
  // at.
  const auto active = state.active_vault_id();
  if (!active)
    return kelo::err(refuse("import source rejected: nothing is unlocked to import into", "slot_check",
                            E::NoActiveVaultToImportInto));
  if (*active == id)
    return kelo::err(refuse("import source rejected: that vault is the one currently unlocked", "slot_check",
                            E::VaultAlreadyUnlocked));
  // Only the requested id's slot is judged here. If another vault is already open as a source,
  // this check can pass, and the refusal comes from set_import_source as AnotherSourceOpen.
  switch (state.slot_kind(id)) {
    case SlotKind::Recovering: return kelo::err(VaultUnlockError(E::VaultRecoveryInProgress));
    case SlotKind::Unlocked: return kelo::err(VaultUnlockError(E::VaultAlreadyUnlocked));
    case SlotKind::ImportSource:
      return kelo::err(refuse("import source rejected: that vault is already open as an import source",
                              "slot_check", E::VaultOpenAsImportSource));
    case SlotKind::Empty: break;
  }
  return {};
}

// Takes the metadata in two forms because the branches differ: the password route consumes the raw
// bytes, the phrase route uses the parsed meta together with its version flag. The credential is
// consumed either way, so a retry needs a new one.
UnlockResult<ImportSourceMaterial> derive_material(const CommandEnv& env, const fs::path& root,
                                                   kelo_format::Bytes meta_bytes,
                                                   const protocol::vault_meta::VaultMeta& meta, bool v0_2,
                                                   std::uint64_t opened_at_ms, SourceCredential credential) {
  if (auto* password = std::get_if<SourcePassword>(&credential.value)) {
    DerivedKeys keys;
    KELO_TRY(keys, derive_keys_from_meta_candidate(env.runtime, env.host, std::move(password->password),
                                                   std::move(meta_bytes)));
    // A group key or person key pair the derivation also yields is not kept.
    return ImportSourceMaterial{root, std::move(keys.root_key), std::move(keys.items_key), keys.binding_id,
                                opened_at_ms};
  }
  // The password case has returned above, so the variant must hold a phrase here; std::get would
  // throw on anything else.
  auto& phrase = std::get<SourceRecoveryPhrase>(credential.value).phrase;
  // The lambda captures locals by reference, so run_blocking must not return while it is still
  // running.
  auto task = env.runtime.run_blocking([&] {
    return derive_from_phrase(meta, v0_2, std::move(phrase), opened_at_ms, root);
  });
  // There are two layers of failure: an empty task means the job delivered no result and becomes
  // JoinFailure, while an error inside the task is the derivation's own and is passed on as it is.
  if (!task) return kelo::err(VaultUnlockError(E::JoinFailure));
  return std::move(*task);
}

}  // namespace
}  // namespace import_source_open_impl

// Accepts exactly one secret. Neither or both gives nullopt, which import_source_open reports as
// InvalidCredentialOrVault. Only presence counts, so an empty string that was supplied still
// selects its branch.
std::optional<SourceCredential> SourceCredential::from_ipc(std::optional<kelo::SecretString> password,
                                                           std::optional<kelo::SecretString> recovery_phrase) {
  if (password && !recovery_phrase) return SourceCredential{SourcePassword{std::move(*password)}};
  if (recovery_phrase && !password) return SourceCredential{SourceRecoveryPhrase{std::move(*recovery_phrase)}};
  return std::nullopt;  // whatever was given is wiped with the arguments
}

// Works in two steps: phrase and meta give the root key, then root key and meta give the items
// key. The v0_2 flag steers both steps, so it must describe the same metadata as meta.
UnlockResult<ImportSourceMaterial> derive_from_phrase(const protocol::vault_meta::VaultMeta& meta, bool v0_2,
                                                      kelo::SecretString phrase, std::uint64_t opened_at_ms,
                                                      std::filesystem::path root) {
  namespace recover = plugins::vault_recover;
  // A phrase that does not open the wrap stays a wrong credential; anything
  // else the recovery side reports says the source's metadata is unusable.
  const auto as_unlock_error = [](const recover::VaultRecoveryError& e) {
    return e.kind == recover::VaultRecoveryErrorKind::InvalidCredentialOrVault
               ? VaultUnlockError(VaultUnlockErrorKind::InvalidCredentialOrVault)
               : VaultUnlockError(VaultUnlockErrorKind::InvalidVaultMeta);
  };
  auto root_key = recover::derive_root_key_from_phrase(v0_2, phrase.view(), meta);
  // Wiped before the result is tested, so the phrase is cleared on the failure path too. Nothing
  // below may use its view.
  phrase.wipe();
  if (!root_key) return kelo::err(as_unlock_error(root_key.error()));
  auto items_key = recover::derive_items_key(v0_2, root_key->span(), meta);
  if (!items_key) return kelo::err(as_unlock_error(items_key.error()));
  // The binding id comes from the metadata's items_key_id and stays paired with the items key; the
  // note and attachment decoders are given both.
  return ImportSourceMaterial{std::move(root), std::move(*root_key), std::move(*items_key), meta.items_key_id,
                              opened_at_ms};
}

// Nothing is stored in the state until the switch at the end, so an earlier return leaves the
// slots as they were. The permit object lives until the function returns and therefore covers the
// derivation and the install.
UnlockResult<void> open_at_root(const CommandEnv& env, const std::filesystem::path& root, const VaultId& id,
                                SourceCredential credential) {
  using namespace import_source_open_impl;  // NOLINT: the file's own helpers
  if (auto ok = check_slots(env.state, id); !ok) return ok;
  // This is a try, not a wait: while another auth operation holds the permit, the call fails at
  // once with UnlockInProgress.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit)
    return kelo::err(
        refuse("import source rejected: another auth op in flight", "permit_acquire", E::UnlockInProgress));
  // A lock from here on wins over this open.
  const LockTicket ticket = env.state.lock_ticket();

  auto bytes = env.io.read(root / "vault.meta");
  if (!bytes) {
    kelo::log::error(kImportSourceTarget, "source vault.meta read failed",
                     {{"stage", "read_meta"},
                      {"error_kind", "IoError"},
                      {"io_failure_kind", std::string(kelo_format::to_string(bytes.error()))}});
    return kelo::err(VaultUnlockError::io_error(bytes.error()));
  }
  // The version is taken from the raw bytes because the parser accepts more than one version and
  // the derivation still needs to know which. It has to happen before the bytes are moved into
  // derive_material.
  const bool v0_2 = protocol::vault_meta_v0_2::meta_version_of(*bytes) == protocol::vault_meta_v0_2::MetaVersion::V0_2;
  const auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes);
  if (!meta) {
    kelo::log::error(kImportSourceTarget, "source vault.meta parse rejected",
                     {{"stage", "parse_meta"},
                      {"error_kind", "InvalidVaultMeta"},
                      {"protocol_error_kind", std::string(protocol::error::to_string(meta.error()))}});
    return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  }
  // Taken before the derivation, so the time spent deriving counts towards the TTL. sweep_expired
  // reads the same monotonic clock, which keeps wall-clock changes out of the comparison.
  const std::uint64_t opened_at_ms = env.host.monotonic_millis();
  ImportSourceMaterial material;
  KELO_TRY(material, derive_material(env, root, std::move(*bytes), *meta, v0_2, opened_at_ms, std::move(credential)));

  // The earlier slot checks may be stale by now, so the install decides again. The ticket dates
  // from before the file read; a lock since then ends in NoActiveVault instead of an installed
  // source.
  switch (env.state.set_import_source(id, std::move(material), ticket)) {
    case ImportSourceInstall::NoActiveVault:
      return kelo::err(refuse(
          "import source refused at the write: the target vault was locked while this source was being opened",
          "slot_write", E::NoActiveVaultToImportInto));
    case ImportSourceInstall::AnotherSourceOpen:
      return kelo::err(refuse("import source refused at the write: another vault is already open as a source",
                              "slot_write", E::VaultOpenAsImportSource));
    case ImportSourceInstall::Installed: break;
  }
  kelo::log::info(kImportSourceTarget, "a source vault was opened for reading; the target vault is unchanged",
                  {{"event", "import_source_opened"}});
  return {};
}

// An unresolvable directory is reported before any slot check or permit, so VaultNotFound wins
// over a missing active vault.
UnlockResult<void> open(const CommandEnv& env, const VaultId& id, SourceCredential credential) {
  const auto root = paths::vault_root_for_id_from_host(env.host, id);
  if (!root) {
    kelo::log::error(kImportSourceTarget, "could not resolve the source vault's root directory",
                     {{"stage", "resolve_root"}, {"error_kind", "VaultNotFound"}});
    return kelo::err(VaultUnlockError(VaultUnlockErrorKind::VaultNotFound));
  }
  return open_at_root(env, *root, id, std::move(credential));
}

UnlockResult<void> import_source_open(const CommandEnv& env, std::string_view source_vault_id,
                                      std::optional<kelo::SecretString> password,
                                      std::optional<kelo::SecretString> recovery_phrase) {
  const auto id = VaultId::parse_optional(source_vault_id);
  // A malformed id ends the call before the credential is examined, so a bad id sent with two
  // secrets yields VaultNotFound, not a credential error.
  if (!id) return kelo::err(VaultUnlockError(VaultUnlockErrorKind::VaultNotFound));
  auto credential = SourceCredential::from_ipc(std::move(password), std::move(recovery_phrase));
  if (!credential) return kelo::err(VaultUnlockError(VaultUnlockErrorKind::InvalidCredentialOrVault));
  return open(env, *id, std::move(*credential));
}

// Can be repeated: when no source is open under this id, it returns without logging.
void close(VaultRuntimeState& state, const VaultId& id) {
  auto removed = state.take_import_source(id);
  if (!removed) return;
  // Destroyed before the log line, so the message is already true when it is written.
  removed.reset();  // keys wiped
  kelo::log::info(kImportSourceTarget, "the source vault's key material was dropped and zeroized",
                  {{"event", "import_source_closed"}});
}

// Does one check per call and schedules nothing itself. The ttl must not be negative, because the
// cast to unsigned would turn -1 into the largest 64-bit value; two minutes becomes 120000.
void sweep_expired(VaultRuntimeState& state, const HostCtx& host, std::chrono::milliseconds ttl) {
  const std::uint64_t now = host.monotonic_millis();
  const auto ttl_ms = static_cast<std::uint64_t>(ttl.count());
  if (!state.has_expired_import_source(now, ttl_ms)) return;
  // The slot may change between the query and this call, so the same limits are applied again
  // while taking; an empty result means there is nothing left to expire.
  auto expired = state.take_import_source_if_expired(now, ttl_ms);
  if (!expired) return;
  // Needs the root stored in the expired material, so it must run before the reset. close does not
  // do this step.
  remove_staging_for(expired->second.root);
  expired.reset();  // keys wiped
  kelo::log::info(kImportSourceTarget, "an import source outlived its TTL; its key material was dropped and zeroized",
                  {{"event", "import_source_expired"}});
}

}  // namespace kelo_core::plugins::vault_unlock::import_source
