/*
 * Keeps at most one pending pairing together with the registry of issued tokens, both behind one
 * mutex that is reached through locked. Beginning a pairing sets the pending slot, accepting
 * empties it and adds a token record, and rejecting just empties it. Random bytes and the time are
 * fetched outside the lock. Revocations made here are also remembered by token value, so that
 * loading another registry cannot undo them.
 */
#include "desktop/plugins/clipper_pairing/state.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace desktop::clipper_pairing {

namespace {

std::optional<std::uint64_t> system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 has no unsigned value and gives none.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// A null random source or an empty clock is replaced by the operating system's.
PairingState::PairingState(std::shared_ptr<kelo_core::rng::RandomSource> rng, UnixSeconds clock)
    : rng_(rng ? std::move(rng) : std::make_shared<kelo_core::rng::OsRng>()),
      clock_(clock ? std::move(clock) : UnixSeconds(system_unix_seconds)) {}

// Runs f on the state under the lock. The plain auto return type hands results out by value, so no
// reference to guarded data leaves through it.
template <class F>
auto PairingState::locked(F&& f) const {
  std::lock_guard lock(mu_);
  if (poisoned_) throw PairingStatePoisoned();
  try {
    return f(inner_);
  } catch (...) {
    // An exception may have left the state half changed, so it is marked and each later call
    // throws PairingStatePoisoned.
    poisoned_ = true;
    throw;
  }
}

kelo::Result<std::uint32_t, kelo_core::rng::OsRngError> PairingState::begin_pairing_with_request(
    std::string extension_id, std::optional<std::string> request_id) {
  std::array<std::uint8_t, 4> bytes{};
  // A failed draw returns before the state is touched, so an earlier pending pairing stays.
  if (auto drawn = rng_->try_fill_bytes(bytes); !drawn) return kelo::err(drawn.error());
  // The bytes are joined lowest first: 0x40, 0xE2, 0x01, 0x00 give 123456. The remainder keeps the
  // result below 1000000, which fits six digits.
  const std::uint32_t challenge = (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24) %
                                  1000000u;
  locked([&](Inner& s) { s.pending = PendingPairing{std::move(extension_id), std::move(request_id), challenge}; });
  return challenge;
}

std::optional<PendingPairing> PairingState::pending() const {
  return locked([](Inner& s) { return s.pending; });
}

std::optional<PendingPairing> PairingState::take_pending(std::optional<std::string_view> request_id) {
  return locked([&](Inner& s) -> std::optional<PendingPairing> {
    // With an id, only the pairing begun under that id is taken; one stored without an id does not
    // match. Without an id, whatever is pending goes.
    if (request_id && !(s.pending && s.pending->request_id == *request_id)) return std::nullopt;
    return std::exchange(s.pending, std::nullopt);
  });
}

kelo::Result<PairingToken, AcceptError> PairingState::issue_for(std::optional<PendingPairing> taken) {
  if (!taken) return kelo::err(AcceptError::NothingPending);
  kelo::SecretBytes bytes(32);
  if (!rng_->try_fill_bytes(bytes)) return kelo::err(AcceptError::RandomSourceFailed);
  // The 32 random bytes become 64 hex characters.
  PairingToken issued{clipper::token::secret_hex_lower(bytes), std::move(taken->extension_id)};
  const auto at = clock_();
  // The record keeps a clone, because the token itself goes back to the caller.
  locked([&](Inner& s) { s.registry.records.push_back({issued.clone(), at, false}); });
  return issued;
}

kelo::Result<PairingToken, AcceptError> PairingState::accept_pending() { return issue_for(take_pending(std::nullopt)); }

kelo::Result<PairingToken, AcceptError> PairingState::accept_pending_request(std::string_view request_id) {
  return issue_for(take_pending(request_id));
}

bool PairingState::reject_pending() { return take_pending(std::nullopt).has_value(); }

bool PairingState::reject_pending_request(std::string_view request_id) { return take_pending(request_id).has_value(); }

// Undoes an accept. Matching both extension and value spares other tokens of the same extension,
// and the pairing is restored only if no newer one has begun.
void PairingState::rollback_accept(PendingPairing pending, const PairingToken& issued) {
  locked([&](Inner& s) {
    auto& records = s.registry.records;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const auto& r) {
                                   return r.token.extension_id == issued.extension_id &&
                                          r.token.value == issued.value;
                                 }),
                  records.end());
    if (!s.pending) s.pending = std::move(pending);
  });
}

// A token revoked here stays revoked even if the incoming registry still lists it as valid.
void PairingState::replace_registry(TokenRegistry registry) {
  locked([&](Inner& s) {
    for (auto& r : registry.records)
      if (!r.revoked && std::find(s.revoked_here.begin(), s.revoked_here.end(), r.token.value) != s.revoked_here.end())
        r.revoked = true;
    s.registry = std::move(registry);
  });
}

// Records are marked, not erased. The result counts new marks: two live tokens give 2, and a
// repeated call gives 0.
std::size_t PairingState::revoke_extension(std::string_view extension_id) {
  return locked([&](Inner& s) {
    std::size_t marked = 0;
    for (auto& r : s.registry.records)
      if (!r.revoked && r.token.extension_id == extension_id) {
        r.revoked = true;
        s.revoked_here.push_back(r.token.value.clone());
        ++marked;
      }
    return marked;
  });
}

TokenRegistry PairingState::registry_snapshot() const {
  return locked([](Inner& s) { return s.registry.clone(); });
}

TokenCheck PairingState::validate(std::string_view extension_id, std::span<const std::uint8_t> token) const {
  return locked([&](Inner& s) { return s.registry.validate(extension_id, token); });
}

}  // namespace desktop::clipper_pairing
