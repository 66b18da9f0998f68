/*
 * Loads and rewrites a vault's encrypted preferences blob, `vault.prefs`. Both directions take key
 * material from VaultRuntimeState, derive the prefs key using the version found in `vault.meta`,
 * and open the blob through read_or_default_reporting_origin. A read falls back to defaults when
 * the blob is missing or unreadable, whereas a write refuses to go on from an unreadable one.
 * Writes run through update_prefs_with_dir_if, which holds its locks across the read, the change,
 * the sealing and the write, and then signals the hooks if shared settings changed.
 * update_prefs_with_dir adds the stamping of changed shared fields on top.
 */
#include "kelo_core/prefs.hpp"

#include <mutex>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/prefs/set_mutation.hpp"
#include "plugins/prefs/store.hpp"
#include "kelo_core/plugins/prefs/field_clocks.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "singleton.hpp"

namespace kelo_core::plugins::prefs::commands {

namespace fs = std::filesystem;

namespace {

using kelo_format::IoFailureKind;
using protocol::prefs::codec::PrefsBlobError;

// Turns a codec error into the fixed reason string used in the log. The return after the switch
// covers a value outside the enumerators and shares its text with InvalidJson.
std::string_view prefs_reason_code(PrefsBlobError e) noexcept {
  switch (e) {
    case PrefsBlobError::TooShort:
      return "header_too_short";
    case PrefsBlobError::MagicMismatch:
      return "magic_mismatch";
    case PrefsBlobError::VersionMismatch:
      return "protocol_version_mismatch";
    case PrefsBlobError::FormatMismatch:
      return "reserved_byte_non_zero";
    case PrefsBlobError::TooLarge:
      return "ciphertext_len_overflow";
    case PrefsBlobError::Truncated:
      return "ciphertext_truncated";
    case PrefsBlobError::AeadFailure:
      return "aead_fail";
    case PrefsBlobError::InvalidJson:
      return "plaintext_parse_failed";
    case PrefsBlobError::CsprngUnavailable:
      return "randomness_unavailable";
  }
  return "plaintext_parse_failed";
}

enum class MetaFailure : std::uint8_t { Io, Invalid };
// `io` carries meaning only when `what` is Io; for Invalid it keeps its default.
struct PrefsMetaFailure {
  MetaFailure what;
  IoFailureKind io = IoFailureKind::Other;
};

// The version flag and account-number hash of the root's vault.meta; the
// bytes and the parsed record go when this returns.
kelo::Result<MetaForWrite, PrefsMetaFailure> prefs_read_meta(const kelo_format::VaultIo& io, const fs::path& meta) {
  auto read = read_meta_identity(io, meta);
  if (!read) {
    if (read.error().failure == MetaIdentityFailure::Io)
      return kelo::err(PrefsMetaFailure{MetaFailure::Io, read.error().io});
    return kelo::err(PrefsMetaFailure{MetaFailure::Invalid});
  }
  // The version chosen here feeds both the key derivation and, on a write, the blob encoding. Both
  // must come from the same read of vault.meta, or the blob would be sealed under a key that does
  // not match its version.
  return MetaForWrite{read->v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1,
                      read->account_number_hash};
}

void prefs_warn_refused(std::string_view message, std::string_view reason) {
  kelo::log::warn(kLogTarget, message, {{"event", "prefs_write_refused"}, {"reason", std::string(reason)}});
}

}  // namespace

// Has no error result: `origin` tells the caller whether the record is the stored one, the
// defaults for an absent file, or defaults standing in for a blob that could not be read. A caller
// that means to write must look at it.
OriginRead read_or_default_reporting_origin(const kelo_format::VaultIo& io, const fs::path& prefs_path,
                                            std::span<const std::uint8_t, 32> prefs_key,
                                            const protocol::types::AccountNumberHash& account_number_hash) {
  // The decoder is handed in as a callback, so one error object can stand for a missing file, an
  // I/O failure or a decode failure. The branches below have to ask which it is before reading
  // io_kind() or error().
  auto opened = singleton::open_newest(io, prefs_path, [&](const kelo_format::Bytes& bytes) {
    return protocol::prefs::codec::decode_prefs_blob(prefs_key, account_number_hash, bytes);
  });
  if (opened) return {std::move(*opened), PrefsOrigin::Stored};
  const auto& outcome = opened.error();
  // An absent file is an ordinary state and is not logged. Keeping it apart from Degraded is what
  // allows the first write to create the blob.
  if (outcome.is_missing()) return {PrefsView{}, PrefsOrigin::Absent};
  if (outcome.is_io()) {
    kelo::log::warn(kLogTarget, "vault.prefs read failed; falling back to defaults",
                    {{"event", "prefs_io_failed"},
                     {"stage", "read"},
                     {"io_kind", std::string(kelo_format::to_string(outcome.io_kind()))}});
  } else {
    kelo::log::warn(kLogTarget, "vault.prefs decode failed; falling back to defaults",
                    {{"event", "prefs_decrypt_failed"}, {"reason", std::string(prefs_reason_code(outcome.error()))}});
  }
  return {PrefsView{}, PrefsOrigin::Degraded};
}

// Fails only for a locked vault or a `vault.meta` that cannot be read or parsed. Trouble with
// `vault.prefs` itself comes back as a successful result with origin Degraded.
kelo::Result<OriginRead, PrefsReadError> prefs_read_with_dir_reporting_origin(const fs::path& root,
                                                                              VaultRuntimeState& state,
                                                                              const kelo_format::VaultIo& io) {
  // Checked first, so a locked vault is reported before any file is opened.
  auto key = state.peek_unlocked_shared_singleton_key();
  if (!key) return kelo::err(PrefsReadError(PrefsReadErrorKind::SlotNotUnlocked));
  auto meta = prefs_read_meta(io, root / "vault.meta");
  if (!meta) {
    if (meta.error().what == MetaFailure::Io) return kelo::err(PrefsReadError::io_error(meta.error().io));
    return kelo::err(PrefsReadError(PrefsReadErrorKind::InvalidVaultMeta));
  }
  const Key32 prefs_key = key->derive(meta->version, protocol::subkey::VaultPurpose::PrefsKey);
  return read_or_default_reporting_origin(io, root / "vault.prefs", prefs_key.span(), meta->account_number_hash);
}

// Drops the origin, so the caller cannot tell stored settings from defaults. That is enough for
// display, but a record obtained here is no basis for a write.
kelo::Result<PrefsView, PrefsReadError> prefs_read_with_dir(const fs::path& root, VaultRuntimeState& state,
                                                            const kelo_format::VaultIo& io) {
  auto read = prefs_read_with_dir_reporting_origin(root, state, io);
  if (!read) return kelo::err(read.error());
  return std::move(read->record);
}

paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id) {
  return paths::active_vault_root_io_from_host(host, id);
}

// A failure to resolve the vault directory is reported as an I/O read error that keeps its kind.
kelo::Result<PrefsView, PrefsReadError> prefs_read_from_host(const HostCtx& host, VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io) {
  auto root = vault_dir_from_host(host, state.active_vault_id());
  if (!root) return kelo::err(PrefsReadError::io_error(root.error().kind));
  return prefs_read_with_dir(*root, state, io);
}

kelo::Result<PrefsView, PrefsReadError> prefs_read(const HostCtx& host, VaultRuntimeState& state,
                                                   const kelo_format::VaultIo& io) {
  return prefs_read_from_host(host, state, io);
}

// Created on the first call and never deleted, so no static destructor can take the lock away from
// a thread still writing at process exit. There is one lock for all vaults, so writes to different
// roots wait for each other too.
kelo::runtime::FairRwLock& write_mutex() {
  static auto* lock = new kelo::runtime::FairRwLock();  // lives for the process
  return *lock;
}

// The same meta read that the read path uses, with its failures expressed as write errors.
kelo::Result<MetaForWrite, PrefsWriteError> read_account_number_hash_for_write(const kelo_format::VaultIo& io,
                                                                               const fs::path& meta_path) {
  auto meta = prefs_read_meta(io, meta_path);
  if (meta) return *meta;
  if (meta.error().what == MetaFailure::Io) return kelo::err(PrefsWriteError::io_error(meta.error().io));
  return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidVaultMeta));
}

// An empty `condition` means the write always proceeds. Success does not prove that a file was
// written: the call also succeeds when the condition declines or the mutation reports
// NothingToWrite. Both callbacks run with the write lock held, so neither should call another
// prefs setter, which would ask for the same lock again.
kelo::Result<void, PrefsWriteError> update_prefs_with_dir_if(const fs::path& root, const kelo_format::VaultIo& io,
                                                             VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                             const WriteCondition& condition,
                                                             const WriteMutation& mutation) {
  const VaultId target = paths::vault_id_from_root(root);
  auto mismatch = [] {
    prefs_warn_refused("prefs write targeted a vault that is not the active one", "vault_target_mismatch");
    return kelo::err(PrefsWriteError(PrefsWriteErrorKind::VaultTargetMismatch));
  };
  // Catches a wrong target early, but only if some vault is active. With vault B active and a root
  // belonging to A the write stops here; with none active it falls through to the
  // unlocked-material checks.
  if (auto active = state.active_vault_id(); active && *active != target) return mismatch();
  // The slot map comes before the quiesce lock: a vault-wide reseal holds
  // the slot map for writing while it waits for the quiesce lock.
  auto material = state.hold_unlocked_shared_singleton_material();
  if (!material) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::SlotNotUnlocked));
  // A vault unlocked after the check above (none was unlocked then) must not
  // get its key sealed into another vault's directory.
  if (material->guard.id() != target) return mismatch();
  // Held in shared mode until the function returns. The locals are released in reverse order: the
  // write lock, then this one, then the key material.
  auto quiesce = singleton_quiesce::shared();
  // From here to the file write is one unit. Without the lock, two setters changing different
  // fields could read the same old record, and the later write would undo the earlier one.
  std::unique_lock writer(write_mutex());

  auto meta = read_account_number_hash_for_write(io, root / "vault.meta");
  if (!meta) return kelo::err(meta.error());
  const Key32 prefs_key = material->key.derive(meta->version, protocol::subkey::VaultPurpose::PrefsKey);
  const fs::path prefs_path = root / "vault.prefs";
  auto read = read_or_default_reporting_origin(io, prefs_path, prefs_key.span(), meta->account_number_hash);
  // Only Degraded is refused. Absent goes on with defaults, as there is no stored blob to lose.
  if (read.origin == PrefsOrigin::Degraded) {
    prefs_warn_refused("prefs write refused: the read degraded to defaults and writing would persist them",
                       "prefs_unreadable");
    return kelo::err(PrefsWriteError(PrefsWriteErrorKind::PrefsUnreadable));
  }
  // Runs after the refusal above, so the condition is only ever asked about Stored or Absent.
  if (condition && !condition(read.origin)) return {};
  PrefsView& record = read.record;
  // The copy has to be taken before the mutation runs, since the stamping and the shared-settings
  // comparison both measure against it.
  const PrefsView before = record.clone();
  if (mutation(record, before) == Mutated::NothingToWrite) return {};

  // Placed after the mutation and before hashing and encoding, so that the record compared is
  // exactly the record sealed. Shedding does not fail the write; it only leaves a warning with the
  // count.
  if (const auto shed = set_mutation::shed_retained_clocks(record); shed > 0) {
    kelo::log::warn(kLogTarget, "the prefs blob was over the plaintext cap; shed the oldest removal clocks to keep it writable",
                    {{"stage", "prefs"}, {"event", "retained_clocks_shed"}, {"count", shed}});
  }
  // Compares only the subset meant for sharing. A change outside it is still written to disk but
  // does not reach bump_local_change().
  const bool shared_changed =
      sync::prefs_merge::shared_subset_hash(record) != sync::prefs_merge::shared_subset_hash(before);
  auto blob = protocol::prefs::codec::encode_prefs_blob_versioned(meta->version, prefs_key.span(),
                                                                  meta->account_number_hash, record);
  if (!blob) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::PrefsEncodeFailed));
  // On failure the error returns from here, and the hook below is not called for a change that was
  // not stored.
  if (auto wrote = io.write(prefs_path, std::move(*blob), kelo_format::WriteOptions::vault_file()); !wrote) {
    return kelo::err(PrefsWriteError::io_error(wrote.error()));
  }
  // The hook runs while the locks above are still held, so it must not wait for work that needs
  // one of them.
  if (shared_changed) hooks.bump_local_change();
  return {};
}

// The stamping comes after `change`, because it works from the difference between the two records.
// It reports Mutated::Write every time, so even a change that alters nothing rewrites the blob.
kelo::Result<void, PrefsWriteError> update_prefs_with_dir(const fs::path& root, const kelo_format::VaultIo& io,
                                                          const HostCtx& host, VaultRuntimeState& state,
                                                          VaultLifecycleHooks& hooks, const PrefsChange& change) {
  return update_prefs_with_dir_if(root, io, state, hooks, nullptr, [&](PrefsView& record, const PrefsView& before) {
    change(record);
    sync::prefs_merge::stamp_changed_shared_fields(before, record, host.now_unix_millis());
    return Mutated::Write;
  });
}

// `member` selects the field that is changed and `field` is only its name in the log; nothing ties
// the two together, so the caller must pass a matching pair. An empty `value` clears the setting.
kelo::Result<void, PrefsWriteError> set_typography_field_with_dir(const fs::path& root, const kelo_format::VaultIo& io,
                                                                  const HostCtx& host, VaultRuntimeState& state,
                                                                  VaultLifecycleHooks& hooks, std::string_view field,
                                                                  std::optional<std::string> value,
                                                                  std::optional<std::string> PrefsView::* member) {
  // `value` is moved out inside the callback, which is sound only because the update runs the
  // callback at most once.
  auto written = update_prefs_with_dir(root, io, host, state, hooks,
                                       [&](PrefsView& record) { record.*member = std::move(value); });
  if (written) kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", std::string(field)}});
  return written;
}

// The stored time is in seconds, unlike the millisecond clock that update_prefs_with_dir uses for
// stamping.
kelo::Result<void, PrefsWriteError> record_last_backup_at_with_dir(const fs::path& root, VaultRuntimeState& state,
                                                                   VaultLifecycleHooks& hooks,
                                                                   const kelo_format::VaultIo& io, const HostCtx& host,
                                                                   std::uint64_t unix_secs) {
  auto written = update_prefs_with_dir(root, io, host, state, hooks,
                                       [&](PrefsView& record) { record.last_backup_at = unix_secs; });
  if (written) kelo::log::info(kLogTarget, "", {{"event", "prefs_written"}, {"field", "last_backup_at"}});
  return written;
}

std::string_view device_platform() noexcept { return "linux"; }

// Adapts the read to the error type of vault_unlock, which has no room for the I/O kind, so that
// detail is dropped.
kelo::Result<PrefsView, vault_unlock::PrefsReadErrorKind> CorePrefsSource::prefs_read_with_dir(
    const fs::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) {
  // The `commands::` qualifier is needed: the bare name would find this member function first and
  // hide the free function.
  auto read = commands::prefs_read_with_dir(root, state, io);
  if (read) return std::move(*read);
  switch (read.error().kind) {
    case PrefsReadErrorKind::SlotNotUnlocked:
      return kelo::err(vault_unlock::PrefsReadErrorKind::SlotNotUnlocked);
    case PrefsReadErrorKind::Io:
      return kelo::err(vault_unlock::PrefsReadErrorKind::IoError);
    // Leaves the switch for the final return, which also serves a value outside the enumerators.
    case PrefsReadErrorKind::InvalidVaultMeta:
      break;
  }
  return kelo::err(vault_unlock::PrefsReadErrorKind::InvalidVaultMeta);
}

}  // namespace kelo_core::plugins::prefs::commands
