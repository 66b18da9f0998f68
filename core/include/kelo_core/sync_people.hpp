// The front door of sync's people room: persons. The person's identity on
// this device, the person session, the person's account on the server and
// its setup, registration and joining, invitations and their acceptance,
// the member vaults this device holds and their credentials. It builds on
// the cycle, account and network rooms.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

// Where the person account of this device stands, as the UI shows it: the
// person identity, its registration on the server, whether its keys are
// unlocked in this process, the person's id, identity code and account
// number. Reads person-auth.json, the person session and the sealed person
// key pair; writes nothing.
//
// Thread safety: any worker; the files are read inline through VaultIo and
// the person session under its read lock only.

namespace kelo_core::plugins::sync::person_account {

// "reserved": an identity exists here but no account on the server yet;
// "pending": registered, no token yet; "enrolled": the device holds a token.
enum class PersonAccountState : std::uint8_t { Reserved = 0, Pending = 1, Enrolled = 2 };
std::string_view to_string(PersonAccountState s) noexcept;

// Member order is the order written to the UI.
struct PersonStatusView {
  bool enrolled = false;
  std::optional<PersonAccountState> state;
  bool identity_unlocked = false;
  std::optional<std::string> person_id_hex;  // lower case
  std::optional<std::string> identity_code;
  bool sealed_keypair_present = false;
  friend bool operator==(const PersonStatusView&, const PersonStatusView&) = default;
};
std::string person_status_json_text(const PersonStatusView& view);

// Internal only when person-auth.json has no directory or cannot be read or
// parsed; everything else degrades to a field.
kelo::Result<PersonStatusView, SyncDeviceError> sync_person_status(const CommandEnv& env);
// The person's account number (20 characters); none on any failure.
std::optional<std::string> sync_person_account_number(const CommandEnv& env);

// The person account's view of this device, as far as creation looks at it.
struct PersonStatus {
  // "reserved", "pending" or "enrolled"; none when neither a person account
  // nor a sealed person identity is known.
  std::optional<std::string> state;
  bool identity_unlocked = false;
  std::optional<std::string> person_id_hex;
};

class PersonStatusSource {
 public:
  virtual ~PersonStatusSource() = default;
  // None when the status cannot be read.
  virtual std::optional<PersonStatus> person_status_from_host(const HostCtx& host,
                                                              const VaultRuntimeState& state) = 0;
};

// Vault creation's view of the person account; none when the status fails.
class CorePersonStatusSource final : public PersonStatusSource {
 public:
  explicit CorePersonStatusSource(const kelo_format::VaultIo& io) : io_(io) {}
  std::optional<PersonStatus> person_status_from_host(const HostCtx& host, const VaultRuntimeState& state) override;

 private:
  const kelo_format::VaultIo& io_;
};

}  // namespace kelo_core::plugins::sync::person_account

// The person session: "sync_person_unlock" signs the person in with the
// recovery phrase (the key pair installed, the open vault's person-vault
// carrier, sync-state.json, device binding and person-auth.json brought in
// line); "sync_person_lock" signs the person out, with `forget` also
// forgetting the identity on this device (carriers, the sealed pair zeroed,
// the pending transition, person-auth.json, the device signing key and its
// PIN files, the identity marker).
//
// Thread safety: any worker; the work runs on the blocking pool.

namespace kelo_core::plugins::sync::person_account {

struct PersonUnlockView {
  std::string fingerprint_hex;  // 64 lower-case hex digits
  std::string person_id_hex;    // 32 lower-case hex digits
  std::string identity_code;
  friend bool operator==(const PersonUnlockView&, const PersonUnlockView&) = default;
};
// {"fingerprint_hex","person_id_hex","identity_code"}, in this order.
std::string person_unlock_json_text(const PersonUnlockView& view);

// BadRequest, Transport or Internal (the blocking task failed). The
// binding claim and the key store are the caller's ("sync_person_unlock"
// gives this build's).
kelo::Result<PersonUnlockView, SyncDeviceError> sync_person_unlock_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const device_binding::DeviceKeyStore* key_store,
    const kelo::SecretString& phrase);
// With `forget`: Internal when the carriers stay, BadRequest when the
// sealed pair, the pending transition or person-auth.json does.
kelo::Result<void, SyncDeviceError> sync_person_lock(const CommandEnv& env, bool forget);

}  // namespace kelo_core::plugins::sync::person_account

// A person comes to exist on this device and on the server:
// "sync_person_setup" creates a new person (a phrase shown once) or, given
// a phrase, recovers that person here; "sync_person_register" makes the
// person an account holder on the sync server and enrols this device with
// its own device credential; "sync_person_join_device" makes this device
// one of an existing person's devices, and "sync_person_claim_device"
// finishes that join once the server approved the device.
//
// A person token is stored only with the origin of the server that issued
// it. Thread safety: any worker; the work runs on the blocking pool.

namespace kelo_core::plugins::sync::person_account {

struct PersonSetupView {
  std::optional<kelo::SecretString> phrase;  // only for a newly created person
  std::string fingerprint_hex;
  std::string person_id_hex;
  std::string identity_code;
  bool approved = false;
  friend bool operator==(const PersonSetupView&, const PersonSetupView&) = default;
};
// {"phrase","fingerprint_hex","person_id_hex","identity_code","approved"}.
std::string person_setup_json_text(const PersonSetupView& view);

struct PersonJoinView {
  std::string person_id_hex;
  bool approved = false;
  friend bool operator==(const PersonJoinView&, const PersonJoinView&) = default;
};
// {"person_id_hex","approved"}.
std::string person_join_json_text(const PersonJoinView& view);

struct PersonJoinRequest {
  std::string person_id_hex;
  std::string endpoint_url;
  kelo::SecretString phrase;
  std::optional<std::string> invite_code;
};

// Offers a vault to the server once a person exists; the setup calls it
// through CommandEnv::publish_if_due when the host provides one.
class PublishIfDue {
 public:
  virtual ~PublishIfDue() = default;
  virtual kelo::Result<void, SyncDeviceError> publish_if_due(const HostCtx& host, const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_root) const = 0;
};

// The program's: publishes a person-born vault the server does not hold yet,
// as a pushing cycle would (nothing to do is no error), inline on the
// caller's thread.
const PublishIfDue& core_person_publisher();

kelo::Result<PersonSetupView, SyncDeviceError> sync_person_setup(const CommandEnv& env,
                                                                 const std::optional<kelo::SecretString>& phrase);
// The binding claim is the caller's ("sync_person_register" and
// "sync_person_join_device" give this build's).
kelo::Result<PersonSetupView, SyncDeviceError> sync_person_register_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const kelo::SecretString& phrase);
kelo::Result<PersonJoinView, SyncDeviceError> sync_person_join_device_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const PersonJoinRequest& request);
kelo::Result<PersonJoinView, SyncDeviceError> sync_person_claim_device(const CommandEnv& env);

}  // namespace kelo_core::plugins::sync::person_account

// Invitations into shared vaults. The owner invites a person by identity
// code: the person joins the open vault's group roster (a live member is
// only re-issued a fresh package, so a failed post can be made again) and
// the sealed package is posted to the server addressed to the person. The
// person lists the invitations addressed to them and declines one; the
// owner lists those of the open vault. The answers are the JSON texts the
// UI reads:
//   create: {"owner_fingerprint_hex","member_fingerprint_hex",
//            "owner_ed25519_pk_hex","owner_mldsa_vk_hex","payload_hex"}
//   person's list: [{"invite_id_hex","vault_account_hash_hex","claimed"}]
//   vault's list:  [{"invite_id_hex","recipient_person_id_hex","claimed",
//                    "declined"}]
// A vault without a person session, of the personal "NTV5" generation or
// without a server selector lists as [] without a request.
//
// Thread safety: any worker; files and requests run on the blocking pool.

namespace kelo_core::plugins::sync::person_account {

struct CreateInviteRequest {
  std::string recipient_code;
  std::string vault_label;
  std::uint64_t created_at_secs = 0;
};

// `pusher` (nullable) sends the rewritten vault.meta at once.
kelo::Result<std::string, SyncDeviceError> sync_person_create_invite(const CommandEnv& env,
                                                                     const CreateInviteRequest& request,
                                                                     VaultMetaPusher* pusher);
kelo::Result<std::string, SyncDeviceError> sync_person_list_invites(const CommandEnv& env);
kelo::Result<std::string, SyncDeviceError> sync_list_vault_invites(const CommandEnv& env);
kelo::Result<void, SyncDeviceError> sync_person_decline_invite(const CommandEnv& env, std::string_view invite_id_hex);

}  // namespace kelo_core::plugins::sync::person_account

// Becoming a member of a shared vault on this device: accepting an
// invitation (the owner's code as the user typed it) or joining a vault the
// person is already a member of (the owner's code as pinned in the person's
// own profile on the server, never the server's word alone). Both claim the
// invitation, check the owner's signed group package and the served
// vault.meta against that code and the person's own identity, create the
// member vault under a new local id with a "password" credential and open
// it in place of the open vault. A local copy of the same account whose
// credential was wiped is credentialed afresh instead, when its content is
// of the package's epoch.
//
// Thread safety: any worker; the derivations, files and requests run on the
// blocking pool.

namespace kelo_core::plugins::sync::person_account {

struct AcceptedInviteView {
  std::string vault_id;                // the local id
  std::string vault_account_hash_hex;  // as the claim (accept) or the caller (join) gave it
  std::string owner_fingerprint_hex;
  std::uint64_t group_key_epoch = 0;
  friend bool operator==(const AcceptedInviteView&, const AcceptedInviteView&) = default;
};
// {"vault_id","vault_account_hash_hex","owner_fingerprint_hex","group_key_epoch"}.
std::string accepted_invite_json_text(const AcceptedInviteView& view);

struct AcceptInviteRequest {
  std::string invite_id_hex;
  std::string owner_code;
  kelo::SecretString phrase;
  kelo::SecretString password;
};
struct JoinMemberVaultRequest {
  std::string invite_id_hex;
  std::string vault_account_hash_hex;
  kelo::SecretString phrase;
  kelo::SecretString password;
};

// The binding claim and the member post-unlock pipeline are the caller's
// ("sync_person_accept_invite" and "sync_member_join_vault" give this
// build's).
kelo::Result<AcceptedInviteView, SyncDeviceError> sync_person_accept_invite_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const vault_unlock::PipelineServices& pipeline,
    const AcceptInviteRequest& request);
kelo::Result<AcceptedInviteView, SyncDeviceError> sync_member_join_vault_with_neighbours(
    const CommandEnv& env, vault_unlock::AccountServices* account, const vault_unlock::PipelineServices& pipeline,
    const JoinMemberVaultRequest& request);

}  // namespace kelo_core::plugins::sync::person_account

// A member vault's local credential: a PIN (bound to this device through a
// secret kept in the Secret Service) or a password that opens the vault
// without the vault's own password. The set and clear commands act on the
// unlocked member vault; the status commands and the unlocks name a vault
// by its id ("vaultIdHex", the canonical text) and create nothing for an id
// this device does not hold. An unlock first catches up with a group key
// the owner rotated meanwhile, then installs the vault with the person
// session and runs the post-unlock pipeline. Five wrong PINs in a row wipe
// the credential. There is no biometric unlock on this platform.
//
// Errors are SyncDeviceError kinds without detail.
//
// Thread safety: run on a worker; the Argon2id work goes to the blocking
// pool.

namespace kelo_core::plugins::sync::person_account {

kelo::Result<void, SyncDeviceError> sync_person_set_member_pin(const CommandEnv& env, kelo::SecretString pin);
kelo::Result<void, SyncDeviceError> sync_person_set_member_password(const CommandEnv& env,
                                                                    kelo::SecretString password);
// Always BadRequest; nothing is touched.
kelo::Result<void, SyncDeviceError> sync_person_set_member_biometric();
kelo::Result<void, SyncDeviceError> sync_person_clear_member_unlock(const CommandEnv& env);
// "pin", "password", "biometric" or none.
kelo::Result<std::optional<std::string>, SyncDeviceError> sync_member_unlock_status(const CommandEnv& env,
                                                                                     std::string_view vault_id_hex);
kelo::Result<bool, SyncDeviceError> sync_member_vault_status(const CommandEnv& env, std::string_view vault_id_hex);
// The post-unlock pipeline is the caller's ("sync_person_unlock_member_vault_with_pin"
// and "..._with_password" give this build's).
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_pin_with_neighbours(
    const CommandEnv& env, const vault_unlock::PipelineServices& pipeline, std::string_view vault_id_hex,
    kelo::SecretString pin);
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_password_with_neighbours(
    const CommandEnv& env, const vault_unlock::PipelineServices& pipeline, std::string_view vault_id_hex,
    kelo::SecretString password);
// Always BadRequest; nothing is read or written.
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_biometric(std::string_view vault_id_hex);

}  // namespace kelo_core::plugins::sync::person_account

// The writer of the person-vault carrier that the owner-to-group migration
// refreshes for the vault it migrated (one process-wide object), and the
// removal of a deleted vault's carrier.

namespace kelo_core::plugins::vault_migrate::b2b {

// The person-account writer of the active vault's person-vault carrier.
class CarrierRefresher {
 public:
  virtual ~CarrierRefresher() = default;
  // Best effort: logs its own outcome, never fails its caller.
  virtual void refresh_carrier_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                           VaultRuntimeState& state, const Id16& person_id,
                                           const PersonKeyPair& key_pair) = 0;
};

}  // namespace kelo_core::plugins::vault_migrate::b2b

namespace kelo_core::plugins::sync::person_vault_carrier {

vault_migrate::b2b::CarrierRefresher& migration_carrier_refresher();

// Removes the vault's carrier file; the outcome is not reported.
void delete_person_vault_carrier(const HostCtx& host, const kelo_format::VaultIo& io, const VaultId& id);

}  // namespace kelo_core::plugins::sync::person_vault_carrier

// The vaults the person holds on the sync server, one row per server entry
// in the server's order, each with the local vault that holds it: found
// here, or made here for a person-born vault that was missing (its served
// vault.meta checked first). Needs no unlocked vault: person-auth.json, the
// endpoint and the vault directories.
//
// Thread safety: any worker; the requests run on the runtime's blocking
// pool.


namespace kelo_core::plugins::sync::person_discovery {

// Member order is the order written to the UI.
struct PersonVaultRow {
  std::string account_hash_hex;         // the server's text, unchanged
  std::string role;                     // the server's text, unchanged
  std::optional<std::string> vault_id;  // the local vault's canonical id
  friend bool operator==(const PersonVaultRow&, const PersonVaultRow&) = default;
};
std::string person_vaults_json_text(const std::vector<PersonVaultRow>& rows);

// PersonSessionRequired without a person token for the configured server;
// the discovery request's error; after that always the rows.
kelo::Result<std::vector<PersonVaultRow>, SyncDeviceError> list_person_vaults(kelo::runtime::Runtime& rt,
                                                                              const HostCtx& host,
                                                                              const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::person_discovery
