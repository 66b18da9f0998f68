/*
 * Holds vault-creation sessions between begin and commit, keyed by token and limited in number. A
 * place is counted in an atomic before a session is stored, through try_reserve and
 * commit_reservation or in one step by try_insert, and each removal gives its place back. A
 * periodic sweep drops sessions that are too old and leaves tombstones, which let take tell an
 * expired token from an unknown one. Sessions and tombstones have separate mutexes; where both are
 * held, the sessions one is locked first.
 */
#include "kelo_core/vault_creation.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "kelo/uuid.hpp"
#include "kelo_core/host.hpp"

namespace kelo_core::plugins::vault_creation {

namespace sessions_detail {
namespace {

std::optional<SessionToken> parse_bare(std::string_view text) {
  const auto uuid = kelo::Uuid::parse_hex_ci(text);
  if (!uuid) return std::nullopt;
  return SessionToken{uuid->bytes};
}

// Only the text is lowered, so the prefix must be passed in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace
}  // namespace sessions_detail

// A reservation dropped before commit_reservation, for example after a failed build, gives its
// place back here. A moved-out or committed one must hold a null state_.
VaultCreationState::SessionReservation::~SessionReservation() {
  if (state_ != nullptr) state_->release_places(1);
}

void VaultCreationState::release_places(std::size_t n) noexcept { reserved_.fetch_sub(n); }

CreationResult<VaultCreationState::SessionReservation> VaultCreationState::try_reserve() {
  std::size_t seen = reserved_.load();
  while (seen < kCreationPlaces) {
    // A failed exchange reloads seen, so the limit is tested again with the current count and two
    // callers cannot both take the last place.
    if (reserved_.compare_exchange_weak(seen, seen + 1)) return SessionReservation(this);
  }
  return kelo::err(AppError(AppErrorKind::TooManyConcurrentSessions));
}

void VaultCreationState::commit_reservation(SessionReservation reservation, const SessionToken& token,
                                            VaultCreationSession session, std::uint64_t created_at) {
  session.created_at = created_at;
  // Declared outside the lock scope, so a replaced session is destroyed only after the mutex is
  // free.
  std::optional<VaultCreationSession> replaced;
  {
    std::lock_guard lk(sessions_mu_);
    if (auto it = sessions_.find(token); it != sessions_.end()) {
      replaced = std::move(it->second);
      sessions_.erase(it);
      // The replaced session's place passes to the new one.
      release_places(1);
    }
    sessions_.emplace(token, std::move(session));
  }
  reservation.state_ = nullptr;  // the place stays taken
}

// Puts a session back without touching created_at, so a returned session keeps its age and gains
// no new lifetime.
CreationResult<void> VaultCreationState::try_insert(const SessionToken& token, VaultCreationSession session) {
  std::lock_guard lk(sessions_mu_);
  std::size_t seen = reserved_.load();
  while (sessions_.size() < kCreationPlaces && seen < kCreationPlaces) {
    if (reserved_.compare_exchange_weak(seen, seen + 1)) {
      if (auto it = sessions_.find(token); it != sessions_.end()) {
        sessions_.erase(it);
        release_places(1);
      }
      sessions_.emplace(token, std::move(session));
      return {};
    }
  }
  return kelo::err(AppError(AppErrorKind::TooManyConcurrentSessions));  // `session` wipes itself
}

std::optional<VaultId> VaultCreationState::peek_vault_id(const SessionToken& token) const {
  std::lock_guard lk(sessions_mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.vault_id;
}

// Hands out a copy of the root key and leaves the session stored, so a later take still finds it.
std::optional<SealInputs> VaultCreationState::peek_seal_inputs(const SessionToken& token) const {
  std::lock_guard lk(sessions_mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return SealInputs{copy_key(it->second.root_key), it->second.account_number.hash};
}

kelo::Result<VaultCreationSession, VaultCreationState::TakeMiss> VaultCreationState::take(
    const SessionToken& token) {
  {
    std::lock_guard lk(sessions_mu_);
    if (auto it = sessions_.find(token); it != sessions_.end()) {
      VaultCreationSession out = std::move(it->second);
      sessions_.erase(it);
      release_places(1);
      return out;
    }
  }
  // Eviction holds both mutexes while it moves a token into the tombstones. A session missed above
  // because it was evicted therefore already has its tombstone by now.
  std::lock_guard tk(tombstones_mu_);
  return kelo::err(tombstones_.contains(token) ? TakeMiss::Expired : TakeMiss::NotFound);
}

std::optional<VaultCreationSession> VaultCreationState::take_ignore_status(const SessionToken& token) {
  std::lock_guard lk(sessions_mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  VaultCreationSession out = std::move(it->second);
  sessions_.erase(it);
  release_places(1);
  return out;
}

std::size_t VaultCreationState::evict_expired(std::uint64_t now_ms) {
  return evict_older_than(now_ms, kSessionLifetimeMs);
}

std::size_t VaultCreationState::evict_older_than(std::uint64_t now_ms, std::uint64_t max_age_ms) {
  std::lock_guard lk(sessions_mu_);
  std::lock_guard tk(tombstones_mu_);
  // Clamped at zero so the unsigned subtraction cannot wrap. With now 1000 and age 600 the cutoff
  // is 400: a session made at 399 goes, one made at 400 stays.
  const std::uint64_t cutoff = max_age_ms > now_ms ? 0 : now_ms - max_age_ms;
  std::size_t evicted = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.created_at < cutoff) {
      tombstones_.insert_or_assign(it->first, now_ms);
      it = sessions_.erase(it);  // the session's keys wipe themselves
      ++evicted;
    } else {
      ++it;
    }
  }
  if (evicted > 0) release_places(evicted);
  const std::uint64_t stale = now_ms < kTombstoneLifetimeMs ? 0 : now_ms - kTombstoneLifetimeMs;
  // Tombstones are pruned as well, or the map would grow with each expired session. Once one is
  // gone, its token reads as NotFound.
  std::erase_if(tombstones_, [stale](const auto& entry) { return entry.second < stale; });
  return evicted;
}

// Accepts a bare UUID, one in braces, or one after urn:uuid:, whose nine characters are cut off.
// The forms do not combine: braces after the prefix are left in the text for the UUID parser.
std::optional<SessionToken> parse_session_token(std::string_view text) {
  using sessions_detail::starts_with_ci;
  if (starts_with_ci(text, "urn:uuid:")) text.remove_prefix(9);
  else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  return sessions_detail::parse_bare(text);
}

std::unique_ptr<kelo::runtime::PeriodicTask> spawn_creation_sweep(VaultCreationState& state, const HostCtx& host,
                                                                  kelo::runtime::WaitClock& clock) {
  // The tick holds references, so state and host must outlive the returned task.
  auto tick = [&state, &host] { state.evict_expired(host.monotonic_millis()); };
  tick();  // the first tick fires at once
  return std::make_unique<kelo::runtime::PeriodicTask>("vault-creation-sweep", clock, kSweepPeriod, tick);
}

// A malformed or unknown token is silently ignored, so cancelling twice does no harm.
void cancel(VaultCreationState& state, std::string_view session_token) {
  if (auto token = parse_session_token(session_token)) state.take_ignore_status(*token);
}

}  // namespace kelo_core::plugins::vault_creation
