// The front door of the core's "sync" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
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

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/plugins/sync/streams.hpp"
#include "kelo_core/plugins/sync/tor.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/vault_io.hpp"

// The attachment store's neighbour over the sync engine's queue of pending
// attachment deletions (kept in the vault file
// "pending-attachment-tombstones") and its proof that this device holds the
// vault's whole content, with the system's random source.
//
// Thread safety: any thread; it calls VaultIo inline and belongs on the
// blocking pool.

namespace kelo_core::plugins::sync::attachment_queue {

class SyncAttachmentQueue final : public kelo_core::plugins::attachments::AttachmentSyncQueue {
 public:
  kelo_format::IoResult<void> add_pending_attachment_tombstone(
      const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
      const kelo_core::plugins::attachments::AttachmentId& id) override;
  kelo_core::plugins::attachments::CorpusState corpus_state(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& vault_root) override;
};

}  // namespace kelo_core::plugins::sync::attachment_queue

// Whether a vault is published on the sync server, as the vault list and
// the published-state command show it: a vault whose sync state names a
// namespace is, otherwise one holding a bearer token is. Unreadable
// vault.meta, sync state or token degrade to false or null; nothing fails.
//
// Thread safety: any thread; it calls VaultIo inline and belongs on the
// blocking pool.

namespace kelo_core::plugins::sync::published {

struct PublishedState {
  bool published = false;
  std::optional<std::string> namespace_hex;
  std::optional<std::uint64_t> published_at_ms;
  bool person_born = false;  // vault.meta is of a person-born generation
  friend bool operator==(const PublishedState&, const PublishedState&) = default;
};
// {"published", "namespace_hex", "published_at_ms", "person_born"}, nulls
// for the absent.
void to_json(nlohmann::json& j, const PublishedState& s);

PublishedState published_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::published

namespace kelo_core {
struct CommandEnv;
}

namespace kelo_core::plugins::sync::published {

// "sync_published_state": the view of the active vault (or, with none
// unlocked, the vault the host resolves) as JSON text; the empty view when no
// vault directory resolves. Never an error.
std::string sync_published_state(const CommandEnv& env);

class SyncPublication final : public kelo_core::plugins::vault_unlock::PublicationSource {
 public:
  bool published(const kelo_format::VaultIo& io, const std::filesystem::path& root) const override;
};

}  // namespace kelo_core::plugins::sync::published

// The immediate push of a rewritten vault.meta to the sync server, which
// the commands that rewrite the file call once it is written. The push runs
// under the sync cycle mutex and only when the device has a sync endpoint
// and the vault a bearer token; a failed push leaves the
// "vault.meta-dirty" marker so the next sync cycle pushes the file, a
// successful one removes it. It reports nothing to its caller.
//
// Thread safety: implementations are called from any worker.

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync {

class VaultMetaPusher {
 public:
  virtual ~VaultMetaPusher() = default;
  virtual void push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) = 0;
};

}  // namespace kelo_core::plugins::sync

// The pusher of this build: waits for the cycle mutex, then PUTs the active
// vault's vault.meta to the configured endpoint with the owner's member
// token when the vault's sync state holds one, else the device token (a
// device token is required either way, and only one the configured server
// issued). The upload runs on the blocking pool; the caller must not hold
// the cycle mutex.

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core::plugins::sync::commands {

class SyncVaultMetaPusher final : public VaultMetaPusher {
 public:
  // `runtime` and `io` must outlive the pusher.
  SyncVaultMetaPusher(kelo::runtime::Runtime& runtime, const kelo_format::VaultIo& io) : runtime_(runtime), io_(io) {}
  void push_vault_meta_now_from_host(const HostCtx& host, VaultRuntimeState& state) override;

 private:
  kelo::runtime::Runtime& runtime_;
  const kelo_format::VaultIo& io_;
};

// The blocking step: a transport for `endpoint_url`, one PUT "/vault.meta";
// true only for status 200.
bool push_vault_meta_now_via_io(std::string_view endpoint_url, std::string_view bearer_hex,
                                std::span<const std::uint8_t> meta);

}  // namespace kelo_core::plugins::sync::commands

// The reader of the old local roster that the owner-to-group migration
// calls: the roster as group trust reads it, every entry handed over,
// deleted ones and the owner's own included (the migration skips those).
//
// Thread safety: stateless; callable from any thread.

namespace kelo_core::plugins::vault_migrate::b2b {
class LocalRosterParser;
}

namespace kelo_core::plugins::sync::roster {

const vault_migrate::b2b::LocalRosterParser& migration_roster_parser();

}  // namespace kelo_core::plugins::sync::roster

// The account plane's commands: the devices of the server account, their
// approval and revocation, the account's usage and the fingerprint of the
// vault head this device last verified. Each resolves its bearer token,
// server and device id afresh (the person account's for a member-held or
// person-born vault, else the vault's own), sends one request on the
// blocking pool and answers a SyncDeviceError on failure. A token is sent
// only to the server that issued it.
//
// Thread safety: any worker; each call blocks on its one request.

namespace kelo_core {
struct CommandEnv;
}

namespace kelo_core::plugins::sync::devices {

// Member order is the order written to the UI.
struct DeviceEntry {
  std::string device_id_hex;
  bool approved = false;
  bool retired = false;
  bool is_current = false;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};
// The UI's array, members in declaration order.
std::string devices_json_text(const std::vector<DeviceEntry>& list);

struct AccountStatusView {
  std::uint64_t stored_bytes = 0;
  std::uint64_t device_count = 0;
  bool frozen = false;
  std::uint64_t quota_bytes = 0;
  std::uint64_t max_devices = 0;
  bool person = false;
  std::uint64_t vault_count = 0;
  friend bool operator==(const AccountStatusView&, const AccountStatusView&) = default;
};
// The view, members in declaration order, or null.
std::string account_status_json_text(const std::optional<AccountStatusView>& view);

// Sorted by id (byte order, a prefix first, equal ids in the server's
// order); is_current is this device's entry, never the server's word.
kelo::Result<std::vector<DeviceEntry>, SyncDeviceError> list_devices_from_host(const CommandEnv& env);
// The active vault must be unlocked; the id is 32 hex digits of either case.
kelo::Result<void, SyncDeviceError> remove_device_from_host(const CommandEnv& env, std::string_view device_id_hex);
// As remove; a successful approval also begins the verification hold.
kelo::Result<void, SyncDeviceError> approve_device_from_host(const CommandEnv& env, std::string_view device_id_hex);
// None on any failure at all.
std::optional<AccountStatusView> account_status_from_host(const CommandEnv& env);
// None when no head was verified yet; Internal when the vault's sync state
// cannot be read.
kelo::Result<std::optional<std::string>, SyncDeviceError> head_fingerprint_from_host(const CommandEnv& env);

}  // namespace kelo_core::plugins::sync::devices

// The accepted beta terms of the sync service, "legal-consent.json" in the
// app config directory: the version string the user last accepted.
//
// Thread safety: any worker; the file calls run inline through VaultIo.

namespace kelo_core::plugins::sync::legal_consent {

enum class LegalConsentErrorKind : std::uint8_t { Io = 0, Parse = 1 };
struct LegalConsentError {
  LegalConsentErrorKind kind = LegalConsentErrorKind::Io;
  kelo_format::IoFailureKind io{};  // Io only
  friend bool operator==(const LegalConsentError&, const LegalConsentError&) = default;
};
// {"kind":"Io","detail":{"io_error_kind":K}} or {"kind":"Parse"}.
void to_json(nlohmann::json& j, const LegalConsentError& e);

// Replaces whatever was stored, an unreadable file included.
kelo::Result<void, LegalConsentError> accept_beta_terms_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                                  std::string_view version);
// True only when exactly this version is stored; an unusable file is false.
kelo::Result<bool, LegalConsentError> beta_terms_accepted_from_host(const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    std::string_view version);

}  // namespace kelo_core::plugins::sync::legal_consent

// Enrolling the open vault with the configured sync server: the vault's
// root key is opened from vault.meta with the password or the recovery
// phrase, the account's SCRAM verifier registered (create-only), a fresh
// device id minted and logged in. The identity, the issuing server's origin
// and, when the server approved the device at once, its bearer token are
// recorded together; an approved enrolment wakes the sync loop through the
// hooks. The credential is wiped on every path out.
//
// Thread safety: any worker; the network part runs on the blocking pool.

namespace kelo_core::plugins::sync::enroll {

enum class EnrollCredential : std::uint8_t { Password = 0, Recovery = 1 };
// "password" or "recovery"; none for anything else.
std::optional<EnrollCredential> parse_enroll_credential(std::string_view text) noexcept;

struct EnrolledDevice {
  bool approved = false;
  std::string device_id_hex;
  friend bool operator==(const EnrolledDevice&, const EnrolledDevice&) = default;
};
// {"approved":..,"device_id_hex":..}
std::string enrolled_device_json_text(const EnrolledDevice& d);

kelo::Result<EnrolledDevice, SyncDeviceError> enroll_device_from_host(const CommandEnv& env,
                                                                      std::string_view account_number,
                                                                      kelo::SecretString credential,
                                                                      EnrollCredential kind);

}  // namespace kelo_core::plugins::sync::enroll

// The configured sync endpoint as the UI sees it ("endpoint_url",
// "cert_pin_hex", "pin_source", "invite_code", in this order), or the
// endpoint configuration's error object.
//
// Thread safety: stateless; reads the file through VaultIo.

namespace kelo_core::plugins::sync::endpoint {

kelo::Result<nlohmann::ordered_json, nlohmann::json> sync_get_endpoint(const HostCtx& host,
                                                                      const kelo_format::VaultIo& io);

}  // namespace kelo_core::plugins::sync::endpoint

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

// BadRequest, Transport or Internal (the blocking task failed).
kelo::Result<PersonUnlockView, SyncDeviceError> sync_person_unlock(const CommandEnv& env,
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
kelo::Result<PersonSetupView, SyncDeviceError> sync_person_register(const CommandEnv& env,
                                                                    const kelo::SecretString& phrase);
kelo::Result<PersonJoinView, SyncDeviceError> sync_person_join_device(const CommandEnv& env,
                                                                      const PersonJoinRequest& request);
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

kelo::Result<AcceptedInviteView, SyncDeviceError> sync_person_accept_invite(const CommandEnv& env,
                                                                           const AcceptInviteRequest& request);
kelo::Result<AcceptedInviteView, SyncDeviceError> sync_member_join_vault(const CommandEnv& env,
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
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_pin(const CommandEnv& env,
                                                                             std::string_view vault_id_hex,
                                                                             kelo::SecretString pin);
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_password(const CommandEnv& env,
                                                                                  std::string_view vault_id_hex,
                                                                                  kelo::SecretString password);
// Always BadRequest; nothing is read or written.
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_biometric(std::string_view vault_id_hex);

}  // namespace kelo_core::plugins::sync::person_account

// The writer of the person-vault carrier that the owner-to-group migration
// refreshes for the vault it migrated; one process-wide object.

namespace kelo_core::plugins::vault_migrate::b2b {
class CarrierRefresher;
}

namespace kelo_core::plugins::sync::person_vault_carrier {

vault_migrate::b2b::CarrierRefresher& migration_carrier_refresher();

}  // namespace kelo_core::plugins::sync::person_vault_carrier

// Join QR codes: the one-line text a second device or person scans to begin
// joining (the magic "KLQR", a version, then "|"-led fields: kind letter,
// server address, id, pin or "-", issue time), its decoding into what the
// UI shows, and the core's part of the three commands that make a code.
// There is no escaping: "|" only ever separates fields.
//
// Thread safety: the codec is pure; the command steps read files inline
// through VaultIo.

namespace kelo_core::plugins::sync::qr_join {

enum class QrJoinKind : std::uint8_t { Account = 0, MemberVault = 1, Person = 2 };

// The id is the canonical account number, or 32 lower-case hex digits.
struct QrJoinTarget {
  QrJoinKind kind = QrJoinKind::Account;
  std::string id;
  friend bool operator==(const QrJoinTarget&, const QrJoinTarget&) = default;
};

// InvalidEndpoint: an address the decoder would refuse (empty, a control
// character, no acceptable sync URL).
enum class QrJoinEncodeError : std::uint8_t {
  InvalidAccountNumber = 0,
  InvalidAccountHash = 1,
  InvalidPersonId = 2,
  EndpointContainsSeparator = 3,
  InvalidCertPin = 4,
  InvalidEndpoint = 5,
};

// The values are the list order, from 0.
#define KELO_QR_JOIN_DECODE_ERROR_KINDS(X) \
  X(NotAQrJoinPayload)                     \
  X(UnsupportedVersion)                    \
  X(Malformed)                             \
  X(InvalidAccountNumber)                  \
  X(InvalidAccountHash)                    \
  X(InvalidCertPin)
enum class QrJoinDecodeErrorKind : std::uint8_t { KELO_QR_JOIN_DECODE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(QrJoinDecodeErrorKind kind) noexcept;

struct QrJoinDecodeError {
  QrJoinDecodeErrorKind kind = QrJoinDecodeErrorKind::Malformed;
  std::uint8_t version = 0;  // UnsupportedVersion only
  friend bool operator==(const QrJoinDecodeError&, const QrJoinDecodeError&) = default;
};
// {"kind": name}; UnsupportedVersion adds "detail": the version number.
void to_json(nlohmann::json& j, const QrJoinDecodeError& e);

// The account number's canonical 20 characters, or none when it does not
// parse.
std::optional<std::string> canonical_account(std::string_view text);
// Exactly 32 characters, each 0-9 or a-f.
bool is_valid_account_hash(std::string_view text) noexcept;
bool is_valid_person_id(std::string_view text) noexcept;

struct QrJoinPayload {
  QrJoinTarget target;
  std::string endpoint_url;
  std::optional<std::string> cert_pin_hex;  // 64 lower-case hex digits
  std::uint64_t issued_at_secs = 0;

  // An account code; the number is stored in its canonical form.
  static kelo::Result<QrJoinPayload, QrJoinEncodeError> account(std::string_view endpoint_url,
                                                                std::string_view account_number,
                                                                std::optional<std::string> cert_pin_hex,
                                                                std::uint64_t issued_at_secs);
  // The id trimmed of surrounding white space; no pin.
  static kelo::Result<QrJoinPayload, QrJoinEncodeError> member_vault(std::string_view endpoint_url,
                                                                     std::string_view account_hash_hex,
                                                                     std::uint64_t issued_at_secs);
  static kelo::Result<QrJoinPayload, QrJoinEncodeError> person(std::string_view endpoint_url,
                                                               std::string_view person_id_hex,
                                                               std::uint64_t issued_at_secs);
  static kelo::Result<QrJoinPayload, QrJoinEncodeError> with_target(std::string_view endpoint_url, QrJoinTarget target,
                                                                    std::optional<std::string> cert_pin_hex,
                                                                    std::uint64_t issued_at_secs);

  // Always the current version.
  kelo::Result<std::string, QrJoinEncodeError> encode() const;
  // The text exactly as given: nothing before the magic, no white space.
  static kelo::Result<QrJoinPayload, QrJoinDecodeError> decode(std::string_view text);

  friend bool operator==(const QrJoinPayload&, const QrJoinPayload&) = default;
};

// What the UI is shown of a scanned code; the pin and the time stay out.
struct JoinQrView {
  QrJoinKind kind = QrJoinKind::Account;
  std::string endpoint_url;
  std::string id;
  bool fresh = false;
  friend bool operator==(const JoinQrView&, const JoinQrView&) = default;
};
// {"kind":"account","endpoint_url":..,"account_number":..,"fresh":..};
// "member_vault" names its id "account_hash_hex", "person" "person_id_hex".
std::string join_qr_view_json_text(const JoinQrView& view);

// The seconds a code counts as fresh before now; ahead of now a clock skew
// of up to a minute is allowed.
inline constexpr std::uint64_t kJoinQrTtlSecs = 180;
inline constexpr std::uint64_t kJoinQrFutureSkewSecs = 60;

// The text trimmed of surrounding white space, then decoded.
kelo::Result<JoinQrView, QrJoinDecodeError> decode_join_qr_view(std::string_view scanned, std::uint64_t now_secs);
// The same at the host's wall-clock time; a stale code is answered, not
// refused.
kelo::Result<JoinQrView, QrJoinDecodeError> sync_decode_join_qr(const HostCtx& host, std::string_view scanned);

// The failures of the commands that make a code, {"kind": name} only.
// The values are the list order, from 0.
#define KELO_DEVICE_JOIN_QR_ERROR_KINDS(X) \
  X(NotConfigured)                         \
  X(InvalidAccountNumber)                  \
  X(EndpointRead)                          \
  X(Render)                                \
  X(NotAMemberVault)                       \
  X(VaultAccountUnknown)                   \
  X(NoIdentity)
enum class DeviceJoinQrError : std::uint8_t { KELO_DEVICE_JOIN_QR_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(DeviceJoinQrError e) noexcept;
void to_json(nlohmann::json& j, DeviceJoinQrError e);

// This device's person id from person-auth.json: NoIdentity without a
// config directory, a readable record or a non-empty id.
kelo::Result<std::string, DeviceJoinQrError> person_join_id_from_host(const HostCtx& host,
                                                                      const kelo_format::VaultIo& io);
// The account hash of the open member vault, lower-cased when it is 32 hex
// digits: NotAMemberVault unless the open vault is held as a member,
// VaultAccountUnknown when its sync state names no account.
kelo::Result<std::string, DeviceJoinQrError> member_join_account_hash_from_host(const CommandEnv& env);

}  // namespace kelo_core::plugins::sync::qr_join

// Joining an account that lives on a sync server from this device, into a
// new local vault: the account's vault.meta is fetched (without a token)
// from the typed server, checked, written into a fresh container, opened
// with the password or the recovery phrase, and the device logged in. The
// typed server becomes the device's endpoint only once the identity and the
// token are recorded, so a mistyped address or a refused credential never
// points the other vaults at another server. A password join then tears the
// displaced vault down and runs the post-unlock steps, as an unlock does; a
// recovery join leaves the vault waiting for its new password.
//
// Thread safety: any worker; the network steps run on the blocking pool.

namespace kelo_core::plugins::sync::join {

struct JoinResult {
  std::string vault_id;
  bool pending = false;
  std::string device_id_hex;
  bool needs_password_reset = false;
  friend bool operator==(const JoinResult&, const JoinResult&) = default;
};
// {"vault_id","pending","fingerprint" (always null),"device_id_hex",
// "needs_password_reset"}, in this order.
std::string join_result_json_text(const JoinResult& r);

struct JoinRequest {
  std::string server_url;
  std::string account_number;
  kelo::SecretString credential;  // wiped on every path out
  bool recovery = false;
};

// Mints the new vault's id under the app data directory (Internal without
// one) and joins with this build's unlock neighbours.
kelo::Result<JoinResult, SyncDeviceError> sync_join_account(const CommandEnv& env, JoinRequest request);

}  // namespace kelo_core::plugins::sync::join

// "resolve_identity": the author of a revision from its CRDT actor (32 hex
// digits of either case, or empty for none), as the snapshot list reports
// it: a verified member's name, else the device's code and label.
//
// Thread safety: any worker; blocking (VaultIo inline); no locks of its own.

namespace kelo_core::plugins::sync::identity_resolver {

// In check order; written {"kind": name}.
#define KELO_RESOLVE_IDENTITY_ERROR_KINDS(X) \
  X(VaultNotUnlocked)                      \
  X(InvalidActor)                          \
  X(Prefs)
enum class ResolveIdentityErrorKind : std::uint8_t { KELO_RESOLVE_IDENTITY_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(ResolveIdentityErrorKind kind) noexcept;
nlohmann::json to_json_value(ResolveIdentityErrorKind kind);

// The JSON text of the resolved author.
kelo::Result<std::string, ResolveIdentityErrorKind> resolve_identity(const CommandEnv& env, std::string_view actor_hex);

}  // namespace kelo_core::plugins::sync::identity_resolver
// The vaults the person holds on the sync server, one row per server entry
// in the server's order, each with the local vault that holds it: found
// here, or made here for a person-born vault that was missing (its served
// vault.meta checked first). Needs no unlocked vault: person-auth.json, the
// endpoint and the vault directories.
//
// Thread safety: any worker; the requests run on the runtime's blocking
// pool.

namespace kelo::runtime {
class Runtime;
}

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

// The sync status the UI shows and the commands around the cycle: the live
// status the loop and sync_now publish (laid over the stored facts only
// when those say idle), sync_now, the progress of the current run and the
// device-verification hold.
//
// Thread safety: the cell under its own mutex, held only to copy or replace
// its value; the commands from any worker (sync_now waits for the cycle
// mutex and runs its cycle on the blocking pool).

namespace kelo::runtime {
class WaitClock;
class Runtime;
}  // namespace kelo::runtime

namespace kelo_core::plugins::live {
class LiveSessionRegistry;
}

namespace kelo_core::plugins::sync::status {

struct LiveStatus {
  enum class Kind : std::uint8_t { Syncing, Error, Blocked };
  LiveStatus() = default;
  LiveStatus(Kind k, std::string t, std::string c = {}) : kind(k), text(std::move(t)), cause(std::move(c)) {}
  Kind kind = Kind::Syncing;
  std::string text;  // a status code (Error) or a blocked detail (Blocked)
  std::string cause;  // Error: why, when the code is shared; else empty
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

class SyncRuntimeStatusCell {
 public:
  void set_syncing();
  void set_error(std::string_view detail, std::string_view cause = {});
  void set_blocked(std::string_view detail);
  void clear();
  std::optional<LiveStatus> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<LiveStatus> live_;
};

// The status as JSON text, or the endpoint configuration's error object.
kelo::Result<std::string, nlohmann::json> sync_status(const CommandEnv& env, const SyncRuntimeStatusCell* cell);
// One cycle with a push requested; every outcome is a status (JSON text).
// Emits "sync://changed" after a cycle that changed something and
// "sync://status-changed" always.
std::string sync_now(const CommandEnv& env, SyncRuntimeStatusCell* cell);
// {"done":..,"total":..,"generation":..,"active":..}
std::string sync_materialisation_progress();
// At the host's wall clock.
void sync_verify_hold_begin(const HostCtx& host);
void sync_verify_hold_end();

}  // namespace kelo_core::plugins::sync::status

// The sync loop, started once at set-up after the states it reads: once a
// second it decides whether the active vault syncs and runs the cycle. It
// looks each state up at every tick; one the host did not register disables
// only what depends on it.
//
// Thread safety: stop() from any thread but the loop's own.

namespace kelo_core::plugins::sync::loop_control {

// The host's suspension of sync; the desktop registers none.
class SyncLifecycleSignal {
 public:
  bool is_suspended() const noexcept { return suspended_.load(std::memory_order_relaxed); }
  void suspend() noexcept { suspended_.store(true, std::memory_order_relaxed); }
  void resume() noexcept {
    suspended_.store(false, std::memory_order_relaxed);
    resume_pending_.store(true, std::memory_order_relaxed);
  }
  // Reads and clears the resume flag.
  bool take_resume() noexcept { return resume_pending_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> suspended_{false};
  std::atomic<bool> resume_pending_{false};
};

// Getters of the application's states; an empty one or a null answer is a
// state not registered. The counters answer none when not registered.
struct SyncLoopStates {
  std::function<std::shared_ptr<VaultRuntimeState>()> vault_state;
  std::function<std::shared_ptr<VaultLifecycleHooks>()> hooks;
  std::function<std::shared_ptr<live::LiveSessionRegistry>()> live_sessions;
  std::function<std::shared_ptr<status::SyncRuntimeStatusCell>()> status_cell;
  std::function<std::optional<std::uint64_t>()> local_changes;
  std::function<std::optional<std::uint64_t>()> focus_gains;
  std::function<std::optional<std::uint64_t>()> pokes;
  std::function<std::shared_ptr<SyncLifecycleSignal>()> lifecycle;
};

class SyncLoopHandle {
 public:
  virtual ~SyncLoopHandle() = default;
  // Ends the waits of a cycle in progress, then joins its tick.
  virtual void stop() = 0;
};

// `host`, `io` and `clock` must outlive the loop.
std::unique_ptr<SyncLoopHandle> spawn_sync_loop(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                const kelo_format::VaultIo& io, SyncLoopStates states,
                                                kelo::runtime::WaitClock& clock);

}  // namespace kelo_core::plugins::sync::loop_control

// The commands with which the user repairs sync by hand: the endpoint, a
// reset of this device's sync bookkeeping, the notes not yet on the server,
// the notes the cycle set aside in quarantine/, the server copies it staged
// in conflicts/, and the queue of note deletions.
//
// Thread safety: any worker; the files are read and written through
// VaultIo, the TLS check and the note decryption run on the blocking pool.

namespace kelo_core::plugins::sync::endpoint {

struct EndpointChange {
  std::optional<std::string> endpoint_url;  // none clears the endpoint
  std::optional<std::string> confirmed_fingerprint;  // accepted, unused
  std::optional<std::string> invite_code;
};

// A new URL must first answer a TLS handshake against the built-in roots
// (plain http to a loopback host is not contacted): Unreachable, or
// TlsFailure when the TLS layer refused, and nothing is written. Then the
// record is stored without a pin, the invite code kept only for the same
// URL. {"fingerprint":null,"pin_source":..}, or the configuration's error
// object.
kelo::Result<std::string, nlohmann::json> sync_set_endpoint(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                            const kelo_format::VaultIo& io,
                                                            const EndpointChange& change);

}  // namespace kelo_core::plugins::sync::endpoint

namespace kelo_core::plugins::sync::repair {

// Under the sync cycle mutex: the bearer token, then the sync state, head
// baseline, pending deletions, conflicts/ and the vault.meta-dirty marker
// of the active vault (else the current root). Internal at the first
// removal that fails; "sync://enrollment-changed" after a whole reset.
kelo::Result<void, SyncDeviceError> reset_local_from_host(const CommandEnv& env);

// {"note_ids","tracking","credential_pending"}; the empty answer without an
// endpoint or a vault directory. The error is the endpoint record's.
kelo::Result<std::string, nlohmann::json> sync_unsynced_edits(const CommandEnv& env);

// Quarantined files by the name the cycle gave them. The list is a JSON
// array; restore answers the new note's id.
kelo::Result<std::string, SyncDeviceError> sync_list_quarantine(const CommandEnv& env);
kelo::Result<kelo::SecretString, SyncDeviceError> sync_read_quarantine(const CommandEnv& env,
                                                                       std::string_view file_name);
// Indexes the new note and counts a local change even when the file could
// not be removed afterwards (Internal then).
kelo::Result<std::string, SyncDeviceError> sync_restore_quarantine(const CommandEnv& env,
                                                                   std::string_view file_name);
kelo::Result<void, SyncDeviceError> sync_delete_quarantine(const CommandEnv& env, std::string_view file_name);

// Staged conflicts by note id (32 hex digits as listed; either case is
// taken).
kelo::Result<std::vector<std::string>, SyncDeviceError> sync_pending_conflicts(const CommandEnv& env);
kelo::Result<kelo::SecretString, SyncDeviceError> sync_take_conflict(const CommandEnv& env,
                                                                     std::string_view original_id_hex);
kelo::Result<void, SyncDeviceError> sync_resolve_conflict(const CommandEnv& env, std::string_view original_id_hex);

// Queues the note's deletion and counts a local change, so the loop pushes
// it.
kelo::Result<void, SyncDeviceError> sync_mark_tombstone(const CommandEnv& env, std::string_view note_id_hex);

}  // namespace kelo_core::plugins::sync::repair

// "sync_list_roster": the members of the open vault as the UI lists them,
// {"members":[..],"authority":..,"group_key_epoch":..}: a shared vault's
// from its verified group roster with the verified member names, any other
// vault's from the local roster in its vault.meta. Reads only.
//
// Thread safety: any worker; the work runs on the blocking pool.

namespace kelo_core::plugins::sync::commands {

kelo::Result<std::string, SyncDeviceError> sync_list_roster(const CommandEnv& env);

// "sync_remove_member": the owner removes the roster member with exactly
// this fingerprint. The vault is rotated to new keys without them, then the
// server is given the new vault.meta, the remaining members' packages, the
// retirement of the old epoch and the member's revocation; what it did not
// take waits in the rotation outbox for the next unlock or cycle. NotEnrolled
// for a locked vault or without a signed-in person, NotOwner for a member's
// vault, Busy while another credential operation runs; a failed delivery
// reports its kind with the vault already rotated. Counts one local change
// once the rotation committed.
//
// Thread safety: any worker; the work runs on the blocking pool.
kelo::Result<void, SyncDeviceError> sync_remove_member(const CommandEnv& env, std::string_view member_fingerprint_hex);

}  // namespace kelo_core::plugins::sync::commands
namespace kelo_core::plugins::sync::doctor {

// The vault doctor's report of the active vault as JSON text; none (null)
// when no vault root resolves. Never an error, no event, no file written.
std::optional<std::string> sync_vault_doctor(const CommandEnv& env);

}  // namespace kelo_core::plugins::sync::doctor
