// The machinery both event streams share: what a stream connects with and
// must keep matching, the worker thread that owns the blocking connection
// (connect, read lines, back off, end on a 401 or a teardown), the reader
// that takes the chunked framing off the body, and the per-tick supervision
// that opens, keeps or tears down the worker.
//
// Everything read from the server is bounded: a chunk-size line at 1,024
// bytes, an event line at the stream's own cap; a longer one ends the
// connection, which then backs off like any other failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/stream.hpp"
#include "http/tcp.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/streams.hpp"
#include "kelo_core/vault_id.hpp"
#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::streams {

inline constexpr std::size_t kChunkSizeLineCap = 1024;
inline constexpr std::size_t kPokeLineCap = 64 * 1024;
inline constexpr std::size_t kAwarenessLineCap = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReadTimeout{65'000};

// The bearer token and the endpoint it is bound to, for the vault it was
// read for.
struct ConnSnapshot {
  std::string endpoint;
  kelo::SecretString token;
  std::optional<VaultId> vault;
  ConnSnapshot clone() const { return {endpoint, kelo::SecretString(token.view()), vault}; }
};

struct StreamRoute {
  enum class Kind : std::uint8_t { Direct = 0, Tor = 1 };
  Kind kind = Kind::Direct;
  std::uint16_t socks_port = 0;  // Tor only
  friend bool operator==(const StreamRoute& a, const StreamRoute& b) noexcept {
    return a.kind == b.kind && (a.kind == Kind::Direct || a.socks_port == b.socks_port);
  }
};

struct StreamIdentity {
  std::uint64_t endpoint_fp = 0;
  std::uint64_t rooms_fp = 0;
  StreamRoute route;
  friend bool operator==(const StreamIdentity&, const StreamIdentity&) = default;
};

std::uint64_t fingerprint_of(const ConnSnapshot& snapshot);
std::uint64_t rooms_fingerprint(std::span<const RoomId> rooms);
// None for an endpoint that does not parse, or routing on while the proxy
// is not ready.
std::optional<StreamIdentity> stream_identity_rooms(const ConnSnapshot& snapshot, std::uint64_t rooms_fp);
inline std::optional<StreamIdentity> stream_identity(const ConnSnapshot& snapshot) {
  return stream_identity_rooms(snapshot, 0);
}

// The active vault's bearer token through the origin-bound reader (the
// person account's for a person-born vault without a token of its own),
// with the endpoint it is bound to. None on every failure.
std::optional<ConnSnapshot> gather_snapshot(const HostCtx& host, const kelo_format::VaultIo& io,
                                            const VaultRuntimeState& state);

enum class ReadFault : std::uint8_t { Io, Framing, LineTooLong };
// "sse chunk framing" for Framing.
std::string_view to_string(ReadFault f) noexcept;

// A byte source the line reader pulls from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // 0 at the end of the body.
  virtual kelo::Result<std::size_t, ReadFault> read(std::span<std::uint8_t> out) = 0;
};

// The body as it comes, or with chunked framing removed.
class PlainBody final : public ByteSource {
 public:
  explicit PlainBody(kelo_core::http::BufferedStream& inner) : inner_(inner) {}
  kelo::Result<std::size_t, ReadFault> read(std::span<std::uint8_t> out) override;

 private:
  kelo_core::http::BufferedStream& inner_;
};

class ChunkedFrames final : public ByteSource {
 public:
  explicit ChunkedFrames(kelo_core::http::BufferedStream& inner) : inner_(inner) {}
  kelo::Result<std::size_t, ReadFault> read(std::span<std::uint8_t> out) override;

 private:
  kelo::Result<std::size_t, ReadFault> next_size();
  kelo_core::http::BufferedStream& inner_;
  std::uint64_t remaining_ = 0;
  bool done_ = false;
};

// Parses one chunk-size line (its line break included): the size, or
// Framing.
kelo::Result<std::optional<std::uint64_t>, ReadFault> parse_chunk_size_line(std::span<const std::uint8_t> line);

// Lines up to and including a line feed, each at most `cap` bytes (a final
// line without one is handed over at the end of the body). The buffer is
// reused; memory stays within the cap and one read buffer.
class LineReader {
 public:
  LineReader(ByteSource& source, std::size_t cap) : source_(source), cap_(cap) {}
  // The next line; none at the end of the body.
  kelo::Result<std::optional<std::span<const std::uint8_t>>, ReadFault> next();

 private:
  ByteSource& source_;
  std::size_t cap_;
  std::vector<std::uint8_t> buf_;  // [start_, end_) unread
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> line_;
  bool eof_ = false;
};

// The stream-specific steps of a worker.
class StreamKind {
 public:
  virtual ~StreamKind() = default;
  virtual const char* thread_name() const = 0;
  virtual std::string path() const = 0;
  virtual std::size_t line_cap() const = 0;
  virtual void on_start() = 0;
  virtual void on_line(std::span<const std::uint8_t> line) = 0;
};

// The cells a worker shares with its supervisor.
struct WorkerCells {
  std::stop_source stop;
  std::mutex slot_mu;  // leaf
  std::optional<kelo_core::http::ShutdownHandle> slot;
  std::atomic<bool> ended{false};
};

struct WorkerHandle {
  std::optional<std::thread> thread;
  std::shared_ptr<WorkerCells> cells;
  StreamIdentity identity;
};

// The back-off of one worker: the first wait 750-1,250 ms, doubling to a
// ceiling of 45-75 s.
class Backoff {
 public:
  explicit Backoff(std::uint64_t seed) : x_(seed | 1) {}
  std::uint64_t next_wait_ms();
  void reset() noexcept { base_ = 1000; }
  std::uint64_t base() const noexcept { return base_; }

 private:
  std::uint64_t base_ = 1000;
  std::uint64_t x_;
};

struct WorkerArgs {
  ConnSnapshot snapshot;
  StreamIdentity identity;
  std::shared_ptr<StreamKind> kind;
  std::shared_ptr<kelo::runtime::WaitClock> clock;
  TransportFactory build;
};
// None when the thread cannot be made (a later tick tries again).
std::optional<WorkerHandle> spawn_worker(WorkerArgs args);
// Stops the worker without waiting: the stop flag, then the socket shut down
// and closed under the slot's lock; the thread is joined on the blocking pool,
// or where a shutting-down pool drops that task.
void teardown(WorkerHandle handle, kelo::runtime::Runtime& runtime);
// The same, joining here.
void teardown_and_join(WorkerHandle handle);

// The state of one stream's supervision across ticks.
class StreamSupervisor {
 public:
  explicit StreamSupervisor(StreamEnv env) : env_(std::move(env)) {}
  ~StreamSupervisor() { stop(); }

  struct TickView {
    std::shared_ptr<VaultRuntimeState> state;
    std::optional<VaultId> vault;
    bool regathered = false;
  };
  // Steps 1-6: vault, suspension, regather, ended worker, ended marker.
  TickView begin_tick();
  // Steps 7-8 with the given rooms fingerprint (0 for pokes); true when a
  // held worker was torn down because its identity is no longer wanted.
  bool reconcile(const TickView& view, std::uint64_t rooms_fp, const std::function<std::shared_ptr<StreamKind>()>& kind);
  void stop();
  bool holds_worker() const { return handle_.has_value(); }
  const std::optional<ConnSnapshot>& snapshot() const { return snapshot_; }
  bool ended_marker() const { return ended_; }
  StreamEnv& env() { return env_; }

 private:
  StreamEnv env_;
  std::optional<WorkerHandle> handle_;
  std::optional<ConnSnapshot> snapshot_;
  std::uint32_t countdown_ = 0;
  bool ended_ = false;
  std::uint64_t ended_fp_ = 0;
};

// --- awareness ---------------------------------------------------------------

// {"frames":[{"room_id_hex":..,"frame_b64":..},...]}, no white space.
std::string encode_batch(std::span<const std::pair<RoomId, std::vector<std::uint8_t>>> items);
kelo::Result<std::uint16_t, transport::TransportError> post_batch(const transport::SyncTransport& t, std::string_view bearer,
                                                      std::string_view body);
// The frame of one awareness event line, or none.
std::optional<std::vector<std::uint8_t>> parse_awareness_line(std::span<const std::uint8_t> line);

}  // namespace kelo_core::plugins::sync::streams

namespace kelo_core::plugins::sync::streams {
// The stream-specific steps of each worker.
std::shared_ptr<StreamKind> poke_kind(std::shared_ptr<SsePokeSignal> signal);
std::shared_ptr<StreamKind> awareness_kind(std::shared_ptr<AwarenessSignal> signal);
}  // namespace kelo_core::plugins::sync::streams
