// The front door of the core's "vault_creation" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/account.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/account.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/error.hpp"
#include "protocol/vault/vault_meta.hpp"

// The error of every vault-creation command, as the web UI sees it:
// {"kind": <variant name>} and, for Protocol, "detail" holding the protocol
// error object ({"kind": "Csprng"}), for Io the IoFailureKind name.
//
// Thread safety: plain values.

namespace kelo_core::plugins::vault_creation {

// Declaration order is the tag order.
// The values are the list order, from 0.
#define KELO_APP_ERROR_KINDS(X) \
  X(Protocol)                   \
  X(SessionNotFound)            \
  X(SessionExpired)             \
  X(TooManyConcurrentSessions)  \
  X(JoinFailure)                \
  X(Io)                         \
  X(VaultArtifactsPresent)      \
  X(WeakNewPassword)            \
  X(VaultBusyAuth)              \
  X(PersonLocked)
enum class AppErrorKind : std::uint8_t { KELO_APP_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

// The variant name ("SessionNotFound").
std::string_view to_string(AppErrorKind kind) noexcept;

struct AppError {
  AppErrorKind kind = AppErrorKind::JoinFailure;
  // Meaningful for Protocol only.
  protocol::ProtocolError protocol = protocol::ProtocolError::Csprng;
  // Meaningful for Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  AppError() = default;
  AppError(AppErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static AppError from_protocol(protocol::ProtocolError e) noexcept;
  static AppError io_failure(kelo_format::IoFailureKind k) noexcept;

  friend bool operator==(const AppError& a, const AppError& b) noexcept {
    return a.kind == b.kind && (a.kind != AppErrorKind::Protocol || a.protocol == b.protocol) &&
           (a.kind != AppErrorKind::Io || a.io == b.io);
  }
};

nlohmann::json to_json_value(const AppError& e);
void to_json(nlohmann::json& j, const AppError& e);

template <class T>
using CreationResult = kelo::Result<T, AppError>;

}  // namespace kelo_core::plugins::vault_creation

// Pending vault creations. `begin` generates a new vault's keys, its account
// number and recovery phrase and parks them here under a session token while
// the user writes the phrase down; `commit` takes them out and writes the
// vault; `cancel` drops them. The store lives only in memory: a restart
// forgets every pending creation.
//
// At most four places are taken at once, counting both stored sessions and
// `begin` calls still generating keys (reserved before their slow work), so
// a burst of creations cannot pin unbounded key material. A session lives
// 600000 ms of the host's monotonic clock from the moment it was stored; it
// is evicted only by the sweep, after which its token reads as expired for an
// hour. Every key, the phrase and the person key pair wipe themselves when a
// session is dropped (taken and finished, cancelled, evicted, replaced or
// refused).
//
// Thread safety: all members may be called from any thread. The two maps have
// their own mutexes, held only for the map operation itself; where both are
// held (eviction) the session map comes first. The place counter is changed
// only atomically.

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_creation {

using SessionToken = kelo::Uuid;

inline constexpr std::size_t kCreationPlaces = 4;
inline constexpr std::uint64_t kSessionLifetimeMs = 600000;
inline constexpr std::uint64_t kTombstoneLifetimeMs = 3600000;
inline constexpr std::chrono::seconds kSweepPeriod{60};

// The signed-in person a vault is created for.
struct CreationPerson {
  protocol::account_number::AccountNumber account_number;  // derived from the person id
  std::unique_ptr<PersonKeyPair> key_pair;                 // never null
  protocol::person_key::Fingerprint fingerprint{};
  Id16 person_id{};
};

// One parked creation (see the header comment).
struct VaultCreationSession {
  protocol::account_number::AccountNumber account_number;
  std::optional<protocol::phrase::RecoveryPhrase> recovery_phrase;  // none for a person vault
  std::optional<CreationPerson> person;
  VaultId vault_id;
  Key32 root_key;
  // The hash of `account_number` for an owner vault, 16 random bytes for a
  // person vault: what vault.meta carries in its header and what the
  // password and recovery derivations and the singleton blobs bind.
  protocol::types::AccountNumberHash vault_account_hash;
  Id16 password_salt{};
  Id16 recovery_salt{};  // zero for a person vault
  Key32 password_wrap_key;
  std::optional<Key32> recovery_wrap_key;  // none for a person vault
  protocol::types::KdfParams kdf_params;
  std::uint64_t created_at = 0;  // host monotonic ms, set when stored
};

// What commit seals the membership with, copied out of a parked session.
struct SealInputs {
  Key32 root_key;
  // The hash inside the session's account number (for a person vault the
  // person's, not vault_account_hash).
  protocol::types::AccountNumberHash account_number_hash;
};

class VaultCreationState {
 public:
  VaultCreationState() = default;
  VaultCreationState(const VaultCreationState&) = delete;
  VaultCreationState& operator=(const VaultCreationState&) = delete;

  // A taken place; dropping it uncommitted gives the place back.
  class SessionReservation {
   public:
    SessionReservation(SessionReservation&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
    SessionReservation& operator=(SessionReservation&&) = delete;
    SessionReservation(const SessionReservation&) = delete;
    ~SessionReservation();

   private:
    friend class VaultCreationState;
    explicit SessionReservation(VaultCreationState* state) : state_(state) {}
    VaultCreationState* state_;  // null once committed
  };

  enum class TakeMiss : std::uint8_t { Expired = 0, NotFound = 1 };

  // A place while fewer than four are taken, else TooManyConcurrentSessions.
  CreationResult<SessionReservation> try_reserve();
  // Stores the session under the token (an entry already there is dropped)
  // with `created_at`; the reservation's place now belongs to it.
  void commit_reservation(SessionReservation reservation, const SessionToken& token,
                          VaultCreationSession session, std::uint64_t created_at);
  // Puts a session back after a failed commit, keeping its created_at, while
  // a place is free; otherwise the session is dropped (wiped) and the
  // answer is TooManyConcurrentSessions.
  CreationResult<void> try_insert(const SessionToken& token, VaultCreationSession session);

  std::optional<VaultId> peek_vault_id(const SessionToken& token) const;
  std::optional<SealInputs> peek_seal_inputs(const SessionToken& token) const;

  // Removes and returns the session; Expired when the token was evicted for
  // age within the last hour, else NotFound.
  kelo::Result<VaultCreationSession, TakeMiss> take(const SessionToken& token);
  // Removes the session without looking at tombstones.
  std::optional<VaultCreationSession> take_ignore_status(const SessionToken& token);

  // Sessions stored before now - 600000 (strictly older) are dropped and
  // tombstoned at `now`; tombstones older than an hour go. Gives the count
  // of sessions dropped.
  std::size_t evict_expired(std::uint64_t now_ms);
  std::size_t evict_older_than(std::uint64_t now_ms, std::uint64_t max_age_ms);

  // Places taken (stored sessions plus reservations in flight).
  std::size_t reserved() const noexcept { return reserved_.load(); }

 private:
  void release_places(std::size_t n) noexcept;

  // Lock order: before tombstones_mu_.
  mutable std::mutex sessions_mu_;
  std::map<SessionToken, VaultCreationSession> sessions_;
  std::mutex tombstones_mu_;
  std::map<SessionToken, std::uint64_t> tombstones_;
  std::atomic<std::size_t> reserved_{0};
};

// A token in any of the usual UUID spellings: hyphenated or 32 bare hex
// digits, either case, optionally braced or prefixed "urn:uuid:".
std::optional<SessionToken> parse_session_token(std::string_view text);

// The expiry sweep: evict_expired at once with the host's monotonic time,
// then every 60 s on `clock` until the returned task is stopped or dropped.
std::unique_ptr<kelo::runtime::PeriodicTask> spawn_creation_sweep(
    VaultCreationState& state, const HostCtx& host, kelo::runtime::WaitClock& clock);

// The command "cancel": drops the session of a token that parses; `null`
// whatever happened (an unknown, expired or malformed token included).
void cancel(VaultCreationState& state, std::string_view session_token);

}  // namespace kelo_core::plugins::vault_creation

// The key hierarchy of a new vault: the session `begin` parks (an owner
// vault with account number, recovery phrase and both wrap keys, or a vault
// of the signed-in person wrapped by the password alone), and the vault.meta
// bytes `commit` writes from it: "NTV5" for an owner vault (345 bytes, 417
// with the membership field), "NTV8" for a person vault, whose content keys
// hang off a fresh group key and whose sealed roster lists the person as its
// one live owner. Also the test for a directory that already holds a vault.
//
// Thread safety: pure functions but for the random source and, in
// vault_artifacts_present, the disk. The session builders run Argon2id and
// the person vault's roster signature: run them on the blocking pool.

namespace kelo_core::plugins::vault_creation {

// The Argon2id cost of every new vault; the host's memory cap is not
// consulted here.
inline constexpr protocol::types::KdfParams NEW_VAULT_KDF_PARAMS{262144, 3, 2, 0x13};

inline constexpr std::size_t kOwnerMetaLen = 345;
inline constexpr std::size_t kOwnerMetaWithMembershipLen = 417;

// An owner vault: a new account number and phrase, a root key, both salts,
// the password and recovery wrap keys. Protocol errors as the failing step
// gives them (Csprng, KdfFailure).
CreationResult<VaultCreationSession> build_session(const VaultId& vault_id, std::span<const std::uint8_t> password,
                                                   const protocol::types::KdfParams& kdf);
// Exactly 345 bytes ("NTV5", flags 0).
CreationResult<kelo_format::Bytes> build_and_serialize_vault_meta(const VaultCreationSession& session,
                                                                  std::uint64_t now_unix_ms);

// Whether `dir` already holds anything of a vault: one of the vault.meta,
// vault.prefs and vault.attachments files (or their staged forms) as a
// regular file, a ".kln" entry in "notes" or "snapshots", any regular file
// in "attachments". A directory that cannot be examined is false; an error
// while listing one of the three subdirectories is returned. Blocking.
kelo::Result<bool, kelo_format::IoFailureKind> vault_artifacts_present(const std::filesystem::path& dir);

}  // namespace kelo_core::plugins::vault_creation

// The commands of the "vault-creation" plugin: `begin` (keys, account number
// and recovery phrase parked under a session token), `commit` (the vault
// written to disk from the parked session, not unlocked: the web UI unlocks
// it afterwards with the ordinary unlock) and `cancel` (sessions.hpp).
//
// A new vault is private on disk: its directory is created 0700 and
// vault.meta, vault.prefs and vault.attachments are written 0600, atomically
// and never over an existing file. vault.meta holds the salts and the
// password-wrapped root key; readable by other local users it would let
// them guess the password offline.
//
// What this plugin needs of its neighbours (the person account, the account
// record, this device's binding claim) comes in through CreationServices; a
// missing service behaves as "nothing known" (no person account, no
// membership field, nothing to claim with).
//
// Thread safety: run on a worker; key derivation, sealing and every file
// write go to the blocking pool. `commit` takes the authentication permit by
// try and never waits for it.

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_creation {

using kelo_core::account::kPersonIdentityMarker;
using sync::person_account::PersonStatus;
using sync::person_account::PersonStatusSource;

struct CreationServices {
  PersonStatusSource* person = nullptr;
  // Lists a committed vault in the account record (its membership field).
  vault_unlock::AccountServices* account = nullptr;
  // This device's binding claim in a new person vault.
  device_binding::ClaimServices claim;
};

// The answer of `begin`: keys "phrase" (24 words, or null for a person
// vault), "account_number" (display form), "session_token" (canonical text).
struct BeginResult {
  std::optional<std::vector<kelo::SecretString>> phrase;
  std::string account_number;
  std::string session_token;
};
// The words are plain lower-case ASCII, so the text is written directly
// into a wiping container.
kelo::SecretString to_json_text(const BeginResult& r);

}  // namespace kelo_core::plugins::vault_creation

// The commands as the desktop calls them. Without services of their own,
// this build's: the person status of this device, the account record and
// this device's claim.

namespace kelo_core::plugins::vault_creation {

struct BeginRequest {
  VaultCreationState& sessions;
  // Wiped on every path.
  kelo::SecretString password;
  // The Argon2id cost of new vaults; lowered only by tests.
  protocol::types::KdfParams kdf = NEW_VAULT_KDF_PARAMS;
  const CreationServices* services = nullptr;
};
CreationResult<BeginResult> begin(const CommandEnv& env, BeginRequest req);

// "sessionToken" and optional "vaultId" (malformed is absent). The created
// vault's id, or none when neither a given nor a reserved id was found and
// the current vault root was used.
struct CommitRequest {
  VaultCreationState& sessions;
  std::string session_token;
  std::optional<std::string> vault_id;
  const CreationServices* services = nullptr;
};
CreationResult<std::optional<VaultId>> commit(const CommandEnv& env, const CommitRequest& req);

}  // namespace kelo_core::plugins::vault_creation
