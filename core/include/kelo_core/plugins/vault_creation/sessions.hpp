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
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/plugins/vault_creation/error.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/types.hpp"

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
