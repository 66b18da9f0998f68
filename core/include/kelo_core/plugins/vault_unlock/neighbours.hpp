// What the unlock and its post-unlock pipeline ask of the subsystems around
// them, as small interfaces: the vault lifecycle operations (migration
// resume, staged-meta discard), the preference store, the account record,
// labels and device bindings, the person account, group trust and device
// enrolment. Each owner implements its own interface; the pipeline reaches
// them through one PipelineServices bundle, in which a missing service (null)
// means its steps are skipped, exactly as when the service reports nothing.
//
// Every operation is best effort from the pipeline's side: none of them can
// fail the unlock, and the pipeline logs only what the steps themselves say
// to log.
//
// Thread safety: implementations are shared and called from any worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/prefs/prefs_view.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock {

// ---- Vault lifecycle operations ---------------------------------------------

// Why resuming an interrupted owner-to-group migration failed: the unlock
// reports an I/O failure as IoError(Other), any other as InvalidVaultMeta.
enum class MigrationRecoveryFailure : std::uint8_t { Io = 0, Content = 1 };

class VaultMetaLifecycle {
 public:
  virtual ~VaultMetaLifecycle() = default;
  // With `.b2b-migration-journal` in the root: publishes and verifies the
  // staged files, writes the journal's vault.meta and removes the journal
  // (kept on any failure, so the next unlock repeats it). Without one:
  // removes stray ".b2btmp" staging files. Called with the vault.meta writer
  // lock held (it must not take it again).
  virtual kelo::Result<void, MigrationRecoveryFailure> recover_pending_b2b_migration(
      const kelo_format::VaultIo& io, const std::filesystem::path& root) = 0;
  // Removes the root's vault.meta.incoming; the outcome is not reported.
  virtual void discard_incoming_meta(const kelo_format::VaultIo& io,
                                     const std::filesystem::path& root) = 0;
};

// ---- Preference store -------------------------------------------------------

enum class PrefsReadErrorKind : std::uint8_t { SlotNotUnlocked = 0, IoError = 1, InvalidVaultMeta = 2 };
// "slot_not_unlocked", "io_error", "invalid_vault_meta".
std::string_view log_name(PrefsReadErrorKind kind) noexcept;

class PrefsSource {
 public:
  virtual ~PrefsSource() = default;
  // The vault's sealed preference record.
  virtual kelo::Result<protocol::prefs::PrefsView, PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) = 0;
};

// ---- Account record, labels and device bindings -----------------------------

// One row of a vault's device bindings, as far as the unlock looks at it.
struct DeviceBindingRow {
  bool tombstone = false;
  bool has_device_ed_pk = false;
  bool has_device_mldsa_vk = false;
};

class AccountServices {
 public:
  virtual ~AccountServices() = default;
  // Writes the sealed vault.label (its key from the label keychain the
  // implementation holds) unless vault names are hidden; logs its own
  // failures.
  virtual void persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                       const std::filesystem::path& root, const VaultId& id,
                                       const std::optional<std::string>& label) = 0;
  // Makes the sealed account record list the vault; the id of the account
  // holding it, none when the record cannot be read or written.
  virtual std::optional<Id16> ensure_vault_membership(const std::filesystem::path& config_dir,
                                                      const std::filesystem::path& data_dir,
                                                      const VaultId& id) = 0;
  // The meta bytes with the membership (resp. person-binding) field sealed
  // in, or `bytes` unchanged when the file does not take one.
  virtual kelo_format::Bytes stamp_membership_field(KeySpan32 root_key, const Id16& account,
                                                    const protocol::vault_meta::VaultMeta& parsed,
                                                    const kelo_format::Bytes& bytes) = 0;
  virtual kelo_format::Bytes stamp_person_binding_field(KeySpan32 root_key, const Id16& person_id,
                                                        const Id16& account_number_hash,
                                                        const kelo_format::Bytes& bytes) = 0;
  // A pending person-key transition recorded in the app config directory;
  // none when there is none or it cannot be read.
  virtual std::optional<std::string> read_pending_person_key_transition(const HostCtx& host) = 0;
  // Claims or refreshes this device's binding row; logs its own outcome.
  virtual void claim_own_binding_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                             VaultRuntimeState& state,
                                             const std::filesystem::path& root) = 0;
  // The device bindings under the group key's bindings key, by device id
  // hex; none when the file exists but no copy opens.
  virtual std::optional<std::map<std::string, DeviceBindingRow>> read_device_bindings_in_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& root, KeySpan32 group_key,
      const VaultId& id) = 0;
};

// ---- Person account ---------------------------------------------------------

class PersonServices {
 public:
  virtual ~PersonServices() = default;
  // `person_id_hex` of person-auth.json in the config directory; none when
  // the file is absent, unreadable or does not parse.
  virtual std::optional<std::string> read_person_auth_person_id_hex(
      const std::filesystem::path& config_dir) = 0;
  // Adopts the person's device identity into the vault's sync state; logs
  // its own outcome.
  virtual void adopt_person_device_identity_best_effort(const HostCtx& host,
                                                        const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& root) = 0;
};

// ---- Group trust --------------------------------------------------------------

enum class SigningKeyPresence : std::uint8_t { Present = 0, Missing = 1, Unreadable = 2 };

class GroupTrustServices {
 public:
  virtual ~GroupTrustServices() = default;
  // Drains the active vault's rotation outbox; none on success.
  virtual std::optional<sync::SyncDeviceError> drain_rotation_outbox_from_host(
      const HostCtx& host, const kelo_format::VaultIo& io, VaultRuntimeState& state) = 0;
  // Whether this device's signing key is at hand (the key itself is not
  // handed out here). `context` labels its log.
  virtual SigningKeyPresence load_key(std::string_view context) = 0;
};

// ---- Device enrolment ---------------------------------------------------------

class EnrolmentServices {
 public:
  virtual ~EnrolmentServices() = default;
  // This installation's durable device id for the vault; none without one.
  virtual std::optional<Id16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                const std::filesystem::path& root) = 0;
};

// The neighbours of one pipeline run; a null member is a service not
// present in this build, whose steps are skipped.
struct PipelineServices {
  PrefsSource* prefs = nullptr;
  AccountServices* account = nullptr;
  PersonServices* person = nullptr;
  GroupTrustServices* group_trust = nullptr;
  EnrolmentServices* enrolment = nullptr;
};

}  // namespace kelo_core::plugins::vault_unlock
