/*
 * Runs one long-lived event-stream connection per supervisor on a worker thread and replaces it
 * when its identity changes. A tick gathers the credential, derives from it the identity that is
 * wanted (endpoint and token, rooms, route) and starts or tears down the worker to match. The
 * worker opens the stream, strips chunked framing if there is any, cuts the body into lines,
 * passes them to its StreamKind and reconnects with a growing wait. Supervisor and worker share a
 * WorkerCells object: a stop request, a flag for a refused token, and a mutex-guarded shutdown
 * handle through which a blocked read can be interrupted.
 */
#include "plugins/sync/account/streams_core.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "http/codec.hpp"
#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/net/proxy_gate.hpp"
#include "siphash.hpp"

namespace kelo_core::plugins::sync::streams {

namespace {

constexpr std::array<unsigned char, 16> kZeroKey{};

// Writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by six
// zero bytes.
void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// ---- identity -------------------------------------------------------------------

std::uint64_t fingerprint_of(const ConnSnapshot& snapshot) {
  // The byte 0xFF does not occur in UTF-8 text, so it keeps the fields apart: endpoint "ab" with
  // token "c" hashes other bytes than "a" with "bc". The joined text contains the token and is
  // therefore built in a SecretString.
  kelo::SecretString text(snapshot.endpoint);
  text.append("\xFF");
  text.append(snapshot.token.view());
  text.append("\xFF");
  return search::detail::siphash13(kZeroKey, text.view());
}

// Prefixes the count and each room's length, so different lists cannot run together into the same
// bytes. The order counts: the same rooms listed differently give another input and may restart
// the stream.
std::uint64_t rooms_fingerprint(std::span<const RoomId> rooms) {
  std::string text;
  text.reserve(8 + rooms.size() * 24);
  put_le64(text, rooms.size());
  for (const auto& room : rooms) {
    put_le64(text, room.size());
    text.append(reinterpret_cast<const char*>(room.data()), room.size());
  }
  return search::detail::siphash13(kZeroKey, text);
}

// An empty result means that no stream may run now, because the endpoint does not parse or the
// proxy gate refuses the route. The supervisor then tears down a running worker.
std::optional<StreamIdentity> stream_identity_rooms(const ConnSnapshot& snapshot, std::uint64_t rooms_fp) {
  const auto parsed = http_transport::parse_endpoint(snapshot.endpoint);
  if (!parsed) return std::nullopt;
  // Flag and state are read together, so no Ready is paired with another
  // state's port.
  const auto route = proxy_gate::installed_for(parsed->host).route();
  StreamRoute r;
  switch (route.kind) {
    case proxy_gate::Route::Kind::Direct: break;
    case proxy_gate::Route::Kind::Socks: r = {StreamRoute::Kind::Tor, route.socks_port}; break;
    // A refused route gives no identity at all, so the stream does not fall back to a direct
    // connection.
    case proxy_gate::Route::Kind::Refused: return std::nullopt;
  }
  return StreamIdentity{fingerprint_of(snapshot), rooms_fp, r};
}

// Tries the vault's own bound token first and then, for person-born vaults, the person credential.
// The snapshot records the vault it was read for, which callers compare with the vault active at
// the time of use.
std::optional<ConnSnapshot> gather_snapshot(const HostCtx& host, const kelo_format::VaultIo& io,
                                            const VaultRuntimeState& state) {
  const auto active = state.active_vault_id();
  if (!active) return std::nullopt;
  const auto root = paths::active_vault_root_io_from_host(host, active);
  if (!root) return std::nullopt;
  // Both readers answer a token only while the configured endpoint is the
  // server that issued it.
  auto bound = token_store::read_bound_token(host, io, *root, token_store::VaultBearer::SyncToken);
  if (bound) return ConnSnapshot{std::move(bound->endpoint_url), std::move(bound->token_hex), active};
  // Only "not enrolled" leads on to the second credential. Another error, such as a failed read,
  // yields no snapshot, so it cannot switch the stream to a different credential.
  if (bound.error() != SyncDeviceError::NotEnrolled) return std::nullopt;
  const auto meta = io.read(*root / "vault.meta");
  if (!meta || !meta_kind::is_person_born(*meta)) return std::nullopt;
  auto person = devices::person_plane_credential_from_host(host, io);
  if (!person || person->token.size() == 0) return std::nullopt;
  return ConnSnapshot{std::move(person->endpoint_url), std::move(person->token), active};
}

// ---- reading ----------------------------------------------------------------------

std::string_view to_string(ReadFault f) noexcept {
  switch (f) {
    case ReadFault::Io: return "sse read";
    case ReadFault::Framing: return "sse chunk framing";
    case ReadFault::LineTooLong: return "sse line too long";
  }
  return "sse read";
}

kelo::Result<std::size_t, ReadFault> PlainBody::read(std::span<std::uint8_t> out) {
  auto n = inner_.read_some(out);
  if (!n) return kelo::err(ReadFault::Io);
  return *n;
}

namespace {

// One line of at most `cap` bytes, its line feed included, straight from
// the buffered stream; empty at the end of input.
kelo::Result<std::vector<std::uint8_t>, ReadFault> read_capped_line(kelo_core::http::BufferedStream& in,
                                                                    std::size_t cap) {
  std::vector<std::uint8_t> line;
  for (;;) {
    auto buf = in.fill_buf();
    if (!buf) return kelo::err(ReadFault::Io);
    if (buf->empty()) return line;
    const auto lf = std::find(buf->begin(), buf->end(), std::uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - buf->begin()) + (lf == buf->end() ? 0 : 1);
    // Tested before the insert, so the line cannot grow beyond the cap however much the peer sends
    // without a line feed.
    if (line.size() + take > cap) return kelo::err(ReadFault::LineTooLong);
    line.insert(line.end(), buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(take));
    // Consumes just the line's bytes; what follows in the buffer is chunk data and must stay for
    // the next read.
    in.consume(take);
    if (lf != buf->end()) return line;
  }
}

}  // namespace

// Has three outcomes: a blank line gives an empty optional, a hex number gives its value, and
// anything else is a framing error. For "1a;x=1" the extension is cut at the semicolon and the
// result is 26.
kelo::Result<std::optional<std::uint64_t>, ReadFault> parse_chunk_size_line(std::span<const std::uint8_t> line) {
  if (!kelo::utf8::is_valid(line)) return kelo::err(ReadFault::Framing);
  std::string_view text =
      kelo_core::http::trim_unicode_ws(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
  if (text.empty()) return std::optional<std::uint64_t>{};
  text = text.substr(0, text.find(';'));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kelo::err(ReadFault::Framing);
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = kelo::hex::nibble_ci(c);
    // Checked before the shift, so the top four bits are known to be clear and no digit is lost.
    // Sixteen digits of f still pass; a seventeenth is refused.
    if (d < 0 || v > (UINT64_MAX >> 4)) return kelo::err(ReadFault::Framing);
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return std::optional<std::uint64_t>{v};
}

// The number returned is only a marker, not a size: the size goes to remaining_, and the end of
// the body is told by done_, which read() checks afterwards.
kelo::Result<std::size_t, ReadFault> ChunkedFrames::next_size() {
  for (;;) {
    auto line = read_capped_line(inner_, kChunkSizeLineCap);
    if (!line) return kelo::err(line.error());
    if (line->empty()) {
      done_ = true;
      return std::size_t{0};
    }
    auto size = parse_chunk_size_line(*line);
    if (!size) return kelo::err(size.error());
    if (!*size) continue;  // the line break after a chunk's data
    if (**size == 0) done_ = true;
    remaining_ = **size;
    return std::size_t{1};
  }
}

// Reads within one chunk at a time. With 5 bytes remaining and room for 8,192 it asks for 5; if 3
// arrive, 2 remain for the next call. A new size line is read only once remaining_ is 0.
kelo::Result<std::size_t, ReadFault> ChunkedFrames::read(std::span<std::uint8_t> out) {
  if (out.empty() || done_) return std::size_t{0};
  if (remaining_ == 0) {
    auto got = next_size();
    if (!got) return kelo::err(got.error());
    if (done_) return std::size_t{0};
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
  auto n = inner_.read_some(out.first(want));
  if (!n) return kelo::err(ReadFault::Io);
  if (*n == 0) {
    // The body ended inside a chunk.
    done_ = true;
    return kelo::err(ReadFault::Io);
  }
  remaining_ -= *n;
  return *n;
}

// Returns one line with its line feed, an empty optional at the end, or a fault. The span points
// into line_, so it is valid only until the next call. A line may be pieced together from several
// reads, and bytes after its line feed stay in buf_ for the next call.
kelo::Result<std::optional<std::span<const std::uint8_t>>, ReadFault> LineReader::next() {
  using Line = std::optional<std::span<const std::uint8_t>>;
  constexpr std::size_t kReadBuf = 8192;
  line_.clear();
  if (buf_.size() != kReadBuf) buf_.resize(kReadBuf);
  for (;;) {
    if (start_ == end_) {
      // A last line without a line feed is still delivered; the call after that starts with a
      // cleared line_ and reports the end.
      if (eof_) return line_.empty() ? Line{} : Line{std::span<const std::uint8_t>(line_)};
      auto n = source_.read(std::span<std::uint8_t>(buf_));
      if (!n) return kelo::err(n.error());
      start_ = 0;
      end_ = *n;
      if (*n == 0) {
        eof_ = true;
        continue;
      }
    }
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
    const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto lf = std::find(first, last, std::uint8_t{'\n'});
    const auto stop = lf == last ? last : lf + 1;
    const auto take = static_cast<std::size_t>(stop - first);
    if (line_.size() + take > cap_) return kelo::err(ReadFault::LineTooLong);
    line_.insert(line_.end(), first, stop);
    start_ += take;
    if (lf != last) return Line{std::span<const std::uint8_t>(line_)};
  }
}

// ---- the worker -------------------------------------------------------------------

std::uint64_t Backoff::next_wait_ms() {
  // Doubles the base up to a minute and spreads the wait around the current one. A base of 1,000
  // gives 750 plus a jitter of 0 to 500, so 750 to 1,250 ms, and the next base is 2,000.
  const std::uint64_t next = std::min<std::uint64_t>(2 * base_, 60'000);
  // An xorshift step. A state of zero would stay zero and end the jitter, which is why wall_seed
  // sets the lowest bit.
  x_ ^= x_ << 13;
  x_ ^= x_ >> 7;
  x_ ^= x_ << 17;
  const std::uint64_t jitter = base_ >= 2 ? x_ % (base_ / 2 + 1) : 0;
  const std::uint64_t wait = base_ - base_ / 4 + jitter;
  base_ = next;
  return wait;
}

namespace {

// Does nothing if the slot is already empty, so worker and supervisor may both call it. Pass true
// when a read may still be blocked on the connection, false once reading is over.
void close_slot(WorkerCells& cells, bool shut_down) {
  std::optional<kelo_core::http::ShutdownHandle> taken;
  {
    std::lock_guard lock(cells.slot_mu);
    taken.swap(cells.slot);
    // Closed under the lock, so the descriptor is closed exactly once and
    // never after its number was reused.
    if (taken && shut_down) taken->shutdown();
    taken.reset();
  }
}

std::uint64_t wall_seed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 1;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return static_cast<std::uint64_t>(nanos) | 1;
}

// One connection: false when the stream was never opened or the worker is
// to end (set in `end`).
bool run_connection(WorkerArgs& a, WorkerCells& cells, bool& end) {
  const auto st = cells.stop.get_token();
  std::unique_ptr<transport::SyncTransport> t;
  if (a.build) {
    t = a.build(a.snapshot.endpoint);
  } else if (auto built = http_transport::build_transport(a.snapshot.endpoint)) {
    t = std::move(*built);
  }
  if (!t) return false;
  const std::string path = a.kind->path();
  auto opened = t->open_sse(path, a.snapshot.token.view(), kReadTimeout);
  if (!opened) {
    // A refused token ends the worker instead of leading to retries. The flag tells the
    // supervisor, which starts no new worker until the credential changes.
    if (opened.error().kind == transport::SseOpenErrorKind::Unauthorized) {
      cells.ended.store(true);
      end = true;
    }
    return false;
  }
  {
    std::lock_guard lock(cells.slot_mu);
    cells.slot.reset();
    cells.slot.emplace(std::move(opened->shutdown));
  }
  // A stop requested before the slot was filled found nothing to shut down. Without this second
  // look the worker would go on to block in a read that nobody interrupts.
  if (st.stop_requested()) {
    close_slot(cells, true);
    end = true;
    return false;
  }
  a.kind->on_start();
  // Set by a received line, not by the opening, so a server that accepts and closes at once still
  // meets growing waits.
  bool delivered = false;
  {
    PlainBody plain(*opened->reader);
    ChunkedFrames chunked(*opened->reader);
    ByteSource& body = opened->chunked ? static_cast<ByteSource&>(chunked) : plain;
    LineReader lines(body, a.kind->line_cap());
    for (;;) {
      auto line = lines.next();
      // A fault and a plain end are treated alike: the connection is over and the worker decides
      // whether to reconnect.
      if (!line || !*line) break;
      delivered = true;
      a.kind->on_line(**line);
      if (st.stop_requested()) break;
    }
  }
  opened->reader.reset();
  t.reset();
  close_slot(cells, false);
  if (st.stop_requested()) end = true;
  return delivered;
}

// Takes its arguments by value and shares the cells, so it needs nothing from the supervisor's
// handle while it runs.
void worker_main(WorkerArgs a, std::shared_ptr<WorkerCells> cells) {
  pthread_setname_np(pthread_self(), a.kind->thread_name());
  Backoff backoff(wall_seed());
  const auto st = cells->stop.get_token();
  while (!st.stop_requested()) {
    bool end = false;
    const bool delivered = run_connection(a, *cells, end);
    if (end) return;
    // Only the base is affected; a wait still follows, so a stream that keeps closing is not
    // reopened in a tight loop.
    if (delivered) backoff.reset();
    const auto wait = std::chrono::milliseconds(backoff.next_wait_ms());
    if (st.stop_requested()) return;
    if (!a.clock->sleep_until(a.clock->now() + wait, st)) return;
  }
}

}  // namespace

std::optional<WorkerHandle> spawn_worker(WorkerArgs args) {
  WorkerHandle h;
  h.cells = std::make_shared<WorkerCells>();
  // Copied before args is moved into the thread below.
  h.identity = args.identity;
  try {
    h.thread.emplace(worker_main, std::move(args), h.cells);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return h;
}

// Asks for the stop before closing the connection; in the other order a worker woken from its read
// could see no stop and reconnect. The join goes to the runtime, so the tick does not wait for the
// worker to finish.
void teardown(WorkerHandle handle, kelo::runtime::Runtime& runtime) {
  handle.cells->stop.request_stop();
  close_slot(*handle.cells, true);
  if (handle.thread) {
    // A pool that shuts down drops its queued tasks unrun; the join must still
    // happen then, or the joinable thread's destructor ends the process.
    struct JoinOnDrop {
      std::thread t;
      ~JoinOnDrop() {
        if (t.joinable()) t.join();
      }
    };
    auto j = std::make_shared<JoinOnDrop>();
    j->t = std::move(*handle.thread);
    auto joined = runtime.spawn_blocking([j] {
      if (j->t.joinable()) j->t.join();
    });
    (void)joined;
  }
}

// The same order as teardown, but the caller waits here until the thread has ended.
void teardown_and_join(WorkerHandle handle) {
  handle.cells->stop.request_stop();
  close_slot(*handle.cells, true);
  if (handle.thread && handle.thread->joinable()) handle.thread->join();
}

// ---- supervision --------------------------------------------------------------------

StreamSupervisor::TickView StreamSupervisor::begin_tick() {
  TickView v;
  v.state = env_.vault_state ? env_.vault_state() : nullptr;
  if (v.state) v.vault = v.state->active_vault_id();
  // Reads the credential on one tick in five: the counter is set to 5 and drops to 4 at once, so
  // after a refresh on tick 1 the next comes on tick 6. The vault id above is read on each tick.
  if (countdown_ == 0) {
    snapshot_ = v.vault ? gather_snapshot(env_.host, env_.io, *v.state) : std::nullopt;
    countdown_ = 5;
    v.regathered = true;
  }
  --countdown_;
  // The worker has given up on a refused token. Its fingerprint is kept before the handle goes, so
  // the same credential is not tried again.
  if (handle_ && handle_->cells->ended.load()) {
    ended_ = true;
    ended_fp_ = handle_->identity.endpoint_fp;
    teardown(std::move(*handle_), env_.runtime);
    handle_.reset();
  }
  // Lifts the block when the credential is gone or differs from the refused one. A new token is
  // noticed only after the snapshot has been refreshed.
  if (ended_ && (!snapshot_ || fingerprint_of(*snapshot_) != ended_fp_)) ended_ = false;
  return v;
}

// Returns true only when a running worker was dropped. Its successor is not started in the same
// call but on the next tick, provided a stream is still wanted then.
bool StreamSupervisor::reconcile(const TickView& view, std::uint64_t rooms_fp,
                                 const std::function<std::shared_ptr<StreamKind>()>& kind) {
  const bool suspended = env_.suspended && env_.suspended();
  std::optional<StreamIdentity> wanted;
  // A snapshot read for another vault is not this vault's credential.
  if (view.vault && !suspended && !ended_ && snapshot_ && snapshot_->vault == view.vault)
    wanted = stream_identity_rooms(*snapshot_, rooms_fp);
  if (handle_ && (!wanted || !(handle_->identity == *wanted))) {
    teardown(std::move(*handle_), env_.runtime);
    handle_.reset();
    return true;
  }
  if (!handle_ && wanted) {
    auto k = kind();
    if (!k) return false;
    // The worker gets its own copy of the credential, so a later refresh of snapshot_ does not
    // touch a running connection.
    handle_ = spawn_worker(WorkerArgs{snapshot_->clone(), *wanted, std::move(k), env_.clock, env_.build_transport});
  }
  return false;
}

// Returns only after the worker thread has been joined; without a worker it does nothing, so it
// can be called again.
void StreamSupervisor::stop() {
  if (handle_) teardown_and_join(std::move(*handle_));
  handle_.reset();
}

}  // namespace kelo_core::plugins::sync::streams
