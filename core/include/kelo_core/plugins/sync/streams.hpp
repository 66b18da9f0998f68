// The server's two event streams and what they feed: the poke counter the
// sync loop watches ("/sync/poke") and the awareness signal through which
// live co-editing frames go to and come from other devices
// ("/sync/awareness"). Each stream is kept by a supervisor ticked once a
// second; the supervisor works out which stream this device should hold
// (endpoint, bearer token, rooms, route) and opens, keeps or tears down the
// one worker thread ("kelo-sse", "kelo-awareness") that owns the blocking
// connection.
//
// Thread safety: the signals may be used from any thread (the poke counter
// is atomic; the awareness signal has one leaf mutex, never held across I/O
// or another lock). A supervisor's tick and stop belong to one thread at a
// time (its periodic task, then its owner); the worker shares only the
// signal and its own stop, slot and ended cells with it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/live.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::sync::transport {
class SyncTransport;
}

namespace kelo_core::plugins::sync::streams {

using RoomId = std::array<std::uint8_t, 16>;

// Raised by every poke and every (re)connection of the poke stream; only
// ever grows.
class SsePokeSignal {
 public:
  std::uint64_t get() const noexcept { return count_.load(std::memory_order_acquire); }
  void raise() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

struct AwarenessStats {
  std::uint64_t batches_posted = 0;
  std::uint64_t frames_posted = 0;
  std::uint64_t last_batch_len = 0;
  std::uint64_t generation = 0;
  std::uint64_t rooms = 0;
  std::uint64_t received = 0;
  std::uint64_t presence_routed = 0;
  std::uint64_t rx_no_room = 0;
  std::uint64_t rx_self_echo = 0;
  std::uint64_t rx_no_session = 0;
  std::uint64_t rx_no_open_note = 0;
  bool keypair_group = false;
  std::uint64_t rx_out_room_missed = 0;
  std::uint64_t rx_open_failed = 0;
  std::uint64_t window_ms = 0;
};
// {"batchesPosted",...,"windowMs"} in the record's order, no white space.
std::string awareness_stats_json(const AwarenessStats& s);

// The frames between the awareness stream and live co-editing, bounded:
// 256 frames each way and 16 MiB of received frames (oldest dropped first).
class AwarenessSignal final : public live::AwarenessSignal {
 public:
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::size_t kMaxIncomingBytes = std::size_t{16} << 20;
  static constexpr std::size_t kNonceOffset = 16;
  static constexpr std::size_t kNonceLen = 24;

  std::uint64_t generation() const;
  std::optional<std::string> local_label() const;
  void set_local_label(std::optional<std::string> label) override;
  // Room ids in list order as lower-case hex joined by ','.
  std::string rooms_query() const;
  void set_rooms(std::vector<RoomId> rooms);
  void set_tier(bool group);
  void push_outgoing(const RoomId& room, std::vector<std::uint8_t> frame);
  std::vector<std::pair<RoomId, std::vector<std::uint8_t>>> take_outgoing();
  std::vector<std::vector<std::uint8_t>> take_incoming();
  std::optional<RoomId> last_out_room() const;
  void forget_posted_frames() override;
  void record_batch(std::uint64_t frames, std::uint64_t bytes, std::uint64_t at_ms);
  void add_rx_counts(std::uint64_t no_room, std::uint64_t no_open_note, std::uint64_t self_echo,
                     std::uint64_t no_session, std::uint64_t open_failed);
  void add_out_room_missed(std::uint64_t n);
  void add_presence_routed(std::uint64_t n);
  AwarenessStats stats() const;

  // The worker's side: a new connection, and one received frame (counted;
  // an echo of a frame this device posted is counted and dropped).
  void begin_generation();
  void receive_frame(std::vector<std::uint8_t> frame);

 private:
  mutable std::mutex mu_;  // leaf
  std::deque<std::vector<std::uint8_t>> incoming_;
  std::size_t incoming_bytes_ = 0;
  std::deque<std::pair<RoomId, std::vector<std::uint8_t>>> outgoing_;
  std::vector<RoomId> rooms_;
  std::deque<std::array<std::uint8_t, kNonceLen>> posted_nonces_;
  std::optional<std::string> label_;
  AwarenessStats counts_{};
  std::optional<RoomId> last_out_room_;
  std::optional<std::uint64_t> first_post_;
  std::optional<std::uint64_t> last_post_;
};

AwarenessStats sync_awareness_stats(const AwarenessSignal& signal);

using TransportFactory = std::function<std::unique_ptr<transport::SyncTransport>(std::string_view endpoint_url)>;

// What a supervisor works with. The getters are asked at every tick (a state
// managed later is found then); an empty one stands for "not managed".
struct StreamEnv {
  kelo::runtime::Runtime& runtime;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  // The workers' back-off clock; shared with them, as a stopped worker may
  // end after its supervisor.
  std::shared_ptr<kelo::runtime::WaitClock> clock;
  std::function<std::shared_ptr<VaultRuntimeState>()> vault_state;
  std::function<std::shared_ptr<live::LiveSessionRegistry>()> live_sessions;
  std::function<bool()> suspended;
  // Empty: the endpoint's own transport.
  TransportFactory build_transport;
};

class StreamSupervisor;

// tick() is one step of the once-a-second loop; stop() tears the worker
// down and waits for it to end.
class PokeSupervisor {
 public:
  PokeSupervisor(StreamEnv env, std::function<std::shared_ptr<SsePokeSignal>()> signal);
  ~PokeSupervisor();
  void tick();
  void stop();
  bool holds_worker() const;

 private:
  std::unique_ptr<StreamSupervisor> impl_;
  std::function<std::shared_ptr<SsePokeSignal>()> signal_;
};

class AwarenessSupervisor {
 public:
  AwarenessSupervisor(StreamEnv env, std::function<std::shared_ptr<AwarenessSignal>()> signal);
  ~AwarenessSupervisor();
  void tick();
  void stop();
  bool holds_worker() const;

  struct State;

 private:
  std::unique_ptr<StreamSupervisor> impl_;
  std::unique_ptr<State> state_;
  std::function<std::shared_ptr<AwarenessSignal>()> signal_;
};

// A supervisor on its own periodic task, ticking once a second on the
// owner's clock; the task is stopped before the supervisor goes.
template <class Supervisor>
struct SupervisedStream {
  std::unique_ptr<Supervisor> supervisor;
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
  void stop() {
    if (task) task->stop();
    if (supervisor) supervisor->stop();
  }
  ~SupervisedStream() { stop(); }
};
using PokeStream = SupervisedStream<PokeSupervisor>;
using AwarenessStream = SupervisedStream<AwarenessSupervisor>;

std::unique_ptr<PokeStream> spawn_poke_supervisor(StreamEnv env, kelo::runtime::WaitClock& tick_clock,
                                                   std::function<std::shared_ptr<SsePokeSignal>()> signal);
std::unique_ptr<AwarenessStream> spawn_awareness_supervisor(
    StreamEnv env, kelo::runtime::WaitClock& tick_clock, std::function<std::shared_ptr<AwarenessSignal>()> signal);

}  // namespace kelo_core::plugins::sync::streams
