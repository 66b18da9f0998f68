// Clips and pairing requests handed to the web UI and answered by it. The
// relay's connection thread emits an event under a fresh request id
// ("clip-N", "pair-N", counted from 0 in each run), keeps the sending end
// of an answer channel in a managed registry under that id and waits for
// the page's answer command, at most the registry's wait (30 s). Whoever
// takes an entry out first (the answer, the timeout, a failed emit, a newer
// pair-begin of the same extension) wins; the other finds nothing and a
// late or repeated answer is logged "no_pending" and dropped. Logs carry no
// extension id and no token.
//
// Lock order: each registry mutex is a leaf, held for one insertion or
// removal; a send happens after it is released and never blocks.
// Thread safety: every member may be called from any thread; assemble,
// begin_pair and await_pair block and are for the relay's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "desktop/app.hpp"
#include "desktop/clipper/ingest.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop::clipper_pairing {

inline constexpr std::chrono::milliseconds kAnswerWait{30'000};

// One answer from the page to one waiting relay thread. The sending end
// closes the channel when it goes; a waiter then stops waiting.
template <class T>
class AnswerChannel {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { close(); }
    // Never blocks; a second value is dropped.
    void send(T value) {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        if (!s_->value) s_->value = std::move(value);
      }
      s_->cv.notify_all();
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // None when nothing came in time or the sender went without a value.
    std::optional<T> wait_for(std::chrono::milliseconds limit) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait_for(lock, limit, [&] { return s_->value.has_value() || s_->closed; });
      if (!s_->value) return std::nullopt;
      return std::exchange(s_->value, std::nullopt);
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> open() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// The senders of one kind of request under their ids.
template <class T>
class PendingSenders {
 public:
  using Sender = typename AnswerChannel<T>::Sender;
  // An earlier sender under the same id is dropped.
  void register_sender(std::string request_id, Sender sender) {
    std::lock_guard lock(mu_);
    pending_.insert_or_assign(std::move(request_id), std::move(sender));
  }
  std::optional<Sender> take(std::string_view request_id) {
    std::lock_guard lock(mu_);
    const auto it = pending_.find(std::string(request_id));
    if (it == pending_.end()) return std::nullopt;
    Sender out = std::move(it->second);
    pending_.erase(it);
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Sender> pending_;
};

// ---- clips ---------------------------------------------------------------

enum class ClipOutcome : std::uint8_t { Accepted, Locked, Failed };

// Exactly "accepted" and "locked"; any other text fails the clip.
ClipOutcome clip_outcome_from(std::string_view outcome) noexcept;

class ClipDispatchRegistry {
 public:
  explicit ClipDispatchRegistry(std::chrono::milliseconds wait = kAnswerWait) : wait_(wait) {}

  // "clip-" and the next counter value.
  std::string next_request_id();
  PendingSenders<ClipOutcome>& pending() { return pending_; }
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  std::atomic<std::uint64_t> next_id_{0};
  PendingSenders<ClipOutcome> pending_;
  std::chrono::milliseconds wait_;
};

// The event's payload: requestId, markdownBody, captureKind, sourceUrl,
// clipDate, imageBytes, in this order, "" and [] for what the clip lacks.
std::string clip_dispatch_payload(std::string_view request_id, const clipper::envelope::HandoffEnvelope& envelope);

class ClipDispatch final : public clipper::ingest::ClipAssembler {
 public:
  explicit ClipDispatch(App& app) : app_(app) {}
  kelo::Result<void, std::string> assemble(const clipper::envelope::HandoffEnvelope& envelope) override;

 private:
  App& app_;
};

// The page's verdict on one clip; a request id nobody waits for is dropped.
void clip_dispatch_complete(App& app, std::string_view request_id, std::string_view outcome);

// ---- pairings ------------------------------------------------------------

namespace pair_result {
struct Accepted {
  kelo::SecretString token;
};
struct Rejected {};
struct Failed {};
}  // namespace pair_result
using PairResult = std::variant<pair_result::Accepted, pair_result::Rejected, pair_result::Failed>;

// "accepted" with a non-empty token, or exactly "rejected"; else Failed.
PairResult pair_result_from(std::string_view outcome, std::optional<kelo::SecretString> token);

class PairingDispatchRegistry {
 public:
  using Receiver = AnswerChannel<PairResult>::Receiver;
  struct Stashed {
    std::string request_id;
    Receiver receiver;
  };

  explicit PairingDispatchRegistry(std::chrono::milliseconds wait = kAnswerWait) : wait_(wait) {}

  std::string next_request_id();
  PendingSenders<PairResult>& pending() { return pending_; }
  // The waiting end from pair-begin to the same extension's pair-await;
  // gives the pair it replaced.
  std::optional<Stashed> stash_outcome(std::string extension_id, Stashed stashed);
  std::optional<Stashed> take_outcome(std::string_view extension_id);
  std::chrono::milliseconds wait() const { return wait_; }

  // Whether a pair-begin while locked may raise the window now: once per
  // answer wait, so that a local program cannot keep pulling it forward.
  bool may_raise_while_locked(std::chrono::steady_clock::time_point now);

 private:
  std::atomic<std::uint64_t> next_id_{0};
  PendingSenders<PairResult> pending_;
  std::mutex outcomes_mu_;
  std::unordered_map<std::string, Stashed> outcomes_;
  std::chrono::milliseconds wait_;
  std::mutex raise_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_locked_raise_;
};

// Six digits, zero-padded.
std::string challenge_code(std::uint32_t challenge);

class PairingDispatch final : public clipper::ingest::PairingDispatcher {
 public:
  explicit PairingDispatch(App& app) : app_(app) {}
  clipper::ingest::PairBeginOutcome begin_pair(std::string_view extension_id) override;
  clipper::ingest::PairAwaitOutcome await_pair(std::string_view extension_id) override;

 private:
  App& app_;
};

void pairing_dispatch_complete(App& app, std::string_view request_id, std::string_view outcome,
                               std::optional<kelo::SecretString> token);

}  // namespace desktop::clipper_pairing
