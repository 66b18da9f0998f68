// The relay's decisions on one decoded request, and the three interfaces
// through which it reaches the application. A caller that fails a check (a
// badly sized extension id, a token the live registry does not hold, a
// pair-begin over the limit) gets no reply at all and leaves no log event.
// Clips and is-unlocked-status need a live pairing; pair-begin is limited,
// pair-await is not.
//
// Thread safety: the handlers hold no state; the interfaces' implementations
// are called from several connection threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/clipper/envelope.hpp"
#include "desktop/clipper/rate_limit.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop::clipper_pairing {
class PairingState;
}

namespace desktop::clipper::ingest {

using envelope::HandoffEnvelope;
using envelope::RelayReply;

// Hands a clip to the application; a failure is a snake_case reason word.
class ClipAssembler {
 public:
  virtual ~ClipAssembler() = default;
  virtual kelo::Result<void, std::string> assemble(const HandoffEnvelope& envelope) = 0;
};

namespace pair_begin {
struct Challenge {
  std::string code;
};
struct Locked {};
struct Failed {
  std::string reason;
};
}  // namespace pair_begin
using PairBeginOutcome = std::variant<pair_begin::Challenge, pair_begin::Locked, pair_begin::Failed>;

namespace pair_await {
struct Paired {
  kelo::SecretString token;
};
struct Rejected {};
struct Failed {
  std::string reason;
};
}  // namespace pair_await
using PairAwaitOutcome = std::variant<pair_await::Paired, pair_await::Rejected, pair_await::Failed>;

// Both may block while the user decides.
class PairingDispatcher {
 public:
  virtual ~PairingDispatcher() = default;
  virtual PairBeginOutcome begin_pair(std::string_view extension_id) = 0;
  virtual PairAwaitOutcome await_pair(std::string_view extension_id) = 0;
};

class VaultStatusSource {
 public:
  virtual ~VaultStatusSource() = default;
  // True when no vault is unlocked.
  virtual bool vault_status() = 0;
};

// What the handlers decide with. `pairing` may be null: nobody is paired.
struct IngestContext {
  const clipper_pairing::PairingState* pairing = nullptr;
  VaultStatusSource& status;
  SharedRateLimiter& limiter;
  ClipAssembler& clips;
  PairingDispatcher& pairings;
};

inline constexpr std::size_t kMaxExtensionIdLen = 256;
inline constexpr std::size_t kMaxNoteBodyLen = std::size_t{16} << 20;

using Arrival = std::chrono::steady_clock::time_point;

// "create-clip" and "is-unlocked-status".
std::optional<RelayReply> ingest_relayed_frame(const HandoffEnvelope& request, const IngestContext& ctx,
                                               Arrival arrival);
std::optional<RelayReply> ingest_pair_begin(const HandoffEnvelope& request, const IngestContext& ctx,
                                            Arrival arrival);
std::optional<RelayReply> ingest_pair_await(const HandoffEnvelope& request, const IngestContext& ctx);

// By the envelope's kind.
std::optional<RelayReply> ingest(const HandoffEnvelope& request, const IngestContext& ctx, Arrival arrival);

}  // namespace desktop::clipper::ingest
