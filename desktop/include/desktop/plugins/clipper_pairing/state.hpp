// The application's browser pairing: the live token registry and at most
// one pending request of an extension waiting for the user to confirm its
// six-digit challenge. One blocking lock, held only for one copy, append,
// flag change or comparison, never across a wait or I/O; random bytes are
// drawn before it is taken. An operation that throws while holding it
// leaves the state broken: every later call throws "pairing state mutex
// poisoned" instead of touching it. Nothing here is persisted.
//
// Lock order: a leaf; nothing else is locked while it is held.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipper/token.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"

namespace desktop::clipper_pairing {

using clipper::token::PairingToken;
using clipper::token::TokenCheck;
using clipper::token::TokenRegistry;

struct PendingPairing {
  std::string extension_id;
  std::optional<std::string> request_id;
  std::uint32_t challenge = 0;  // below 1000000
  friend bool operator==(const PendingPairing&, const PendingPairing&) = default;
};

enum class AcceptError : std::uint8_t { NothingPending, RandomSourceFailed };

struct PairingStatePoisoned : std::logic_error {
  PairingStatePoisoned() : std::logic_error("pairing state mutex poisoned") {}
};

class PairingState {
 public:
  // The current Unix time in whole seconds; none before the epoch.
  using UnixSeconds = std::function<std::optional<std::uint64_t>()>;

  explicit PairingState(std::shared_ptr<kelo_core::rng::RandomSource> rng = nullptr, UnixSeconds clock = {});

  // Opens a pending request (replacing any) and gives its challenge; the
  // random source's failure leaves the state as it was.
  kelo::Result<std::uint32_t, kelo_core::rng::OsRngError> begin_pairing_with_request(
      std::string extension_id, std::optional<std::string> request_id);
  std::optional<PendingPairing> pending() const;
  // Takes the pending request out whatever follows, and turns it into a new
  // live token.
  kelo::Result<PairingToken, AcceptError> accept_pending();
  bool reject_pending();
  // The same for the request the user was shown: NothingPending (and
  // nothing changes) when the pending request has another id.
  kelo::Result<PairingToken, AcceptError> accept_pending_request(std::string_view request_id);
  bool reject_pending_request(std::string_view request_id);
  // Undoes an accept whose store failed: removes the record that accept
  // appended (by its token) and leaves every other change made meanwhile,
  // a revocation above all; `pending` comes back only when none is pending.
  void rollback_accept(PendingPairing pending, const PairingToken& issued);
  // The pending request stays. A token this process revoked stays revoked
  // whatever the new registry says, so a store that failed after a
  // revocation can only keep a token dead, never bring it back.
  void replace_registry(TokenRegistry registry);
  // Revokes every live token of the extension; how many it marked.
  std::size_t revoke_extension(std::string_view extension_id);
  TokenRegistry registry_snapshot() const;
  // The live registry's answer, as of now.
  TokenCheck validate(std::string_view extension_id, std::span<const std::uint8_t> token) const;
  TokenCheck validate(std::string_view extension_id, std::string_view token) const {
    return validate(extension_id, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  }

 private:
  struct Inner {
    TokenRegistry registry;
    std::optional<PendingPairing> pending;
    std::vector<kelo::SecretString> revoked_here;
  };
  template <class F>
  auto locked(F&& f) const;
  std::optional<PendingPairing> take_pending(std::optional<std::string_view> request_id);
  kelo::Result<PairingToken, AcceptError> issue_for(std::optional<PendingPairing> taken);

  std::shared_ptr<kelo_core::rng::RandomSource> rng_;
  UnixSeconds clock_;
  mutable std::mutex mu_;
  mutable bool poisoned_ = false;
  mutable Inner inner_;
};

}  // namespace desktop::clipper_pairing
