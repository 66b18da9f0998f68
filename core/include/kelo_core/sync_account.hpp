// The front door of sync's account room: this device and its sync account.
// The server endpoint, enrolment with SCRAM login, the devices of the
// account and their approval, joining from a new device (and the join QR
// codes), the accepted beta terms, and the event streams (pokes and
// awareness) opened with the vault's or the person's token. It builds on the
// network room only.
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
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/plugins/sync/proxy_gate.hpp"
#include "kelo_core/plugins/sync/streams.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_key.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct CommandEnv;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo::runtime {
class Runtime;
class WaitClock;
}  // namespace kelo::runtime

// The account plane's commands: the devices of the server account, their
// approval and revocation, the account's usage and the fingerprint of the
// vault head this device last verified. Each resolves its bearer token,
// server and device id afresh (the person account's for a member-held or
// person-born vault, else the vault's own), sends one request on the
// blocking pool and answers a SyncDeviceError on failure. A token is sent
// only to the server that issued it.
//
// Thread safety: any worker; each call blocks on its one request.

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
// one) and joins with the unlock neighbours given ("sync_join_account" gives
// this build's).
kelo::Result<JoinResult, SyncDeviceError> sync_join_account_with_neighbours(
    const CommandEnv& env, const vault_unlock::UnlockNeighbours& neighbours, JoinRequest request);

}  // namespace kelo_core::plugins::sync::join

// The Tor state the window shows, {"enabled", "state", "exempt"} in this
// order: exempt only with routing on and an endpoint configured that is this
// machine.
namespace kelo_core::plugins::sync::tor {

nlohmann::ordered_json tor_state_json(const HostCtx& host, const kelo_format::VaultIo& io,
                                      const proxy_gate::ProxyGate& gate);

}  // namespace kelo_core::plugins::sync::tor

namespace kelo_core::plugins::sync::person_auth {

// What the post-unlock pipeline asks of the person account: the person id of
// this file (the person binding of vault.meta) and the adoption of this
// device's identity into the vault's sync-state.json.
class CorePersonServices final : public vault_unlock::PersonServices {
 public:
  explicit CorePersonServices(const kelo_format::VaultIo& io) : io_(io) {}
  std::optional<std::string> read_person_auth_person_id_hex(const std::filesystem::path& config_dir) override;
  void adopt_person_device_identity_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                                const std::filesystem::path& root) override;

 private:
  const kelo_format::VaultIo& io_;
};

}  // namespace kelo_core::plugins::sync::person_auth

// This device's signing key at rest, as the unlock's orphan check and the
// signed heads read it.
namespace kelo_core::plugins::sync::authority {

// This device's key as the store gave it.
struct KeyPresent {
  std::unique_ptr<protocol::device_key::DeviceKeyPair> pair;  // wiped when dropped
};
struct KeyAbsent {};
struct KeyUnreadable {};
using KeyAtRest = std::variant<KeyPresent, KeyAbsent, KeyUnreadable>;
// "present", "absent", "unreadable".
std::string_view label(const KeyAtRest& key) noexcept;

// For a decision: warns once per change of state at `site` while the key
// cannot be used.
KeyAtRest load_key(const device_binding::DeviceKeyStore& store, std::string_view site);

}  // namespace kelo_core::plugins::sync::authority
