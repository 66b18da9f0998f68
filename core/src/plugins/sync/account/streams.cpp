/*
 * Keeps two server streams running, one that only signals that something happened and one that
 * carries sealed awareness frames in both directions. A periodic task ticks each supervisor, which
 * leaves the life of the connection to StreamSupervisor: begin_tick first, then reconcile with the
 * result. The stream's worker thread and the tick meet in a mutex-guarded signal, where received
 * frames wait until a tick drains them into the session registry. In the other direction a tick
 * seals local changes and presence, queues them on the signal, gathers them for a short window and
 * posts them as one batch.
 */
#include <algorithm>
#include <chrono>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/live/awareness.hpp"
#include "plugins/sync/account/streams_core.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/identity/awareness_frame.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::streams {

namespace aw = kelo_core::plugins::live::awareness;

// ---- the awareness signal -------------------------------------------------------------

std::string awareness_stats_json(const AwarenessStats& s) {
  // The values are all integers or a boolean, so the text is built by hand and nothing in it needs
  // JSON escaping.
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "{\"batchesPosted\":" + n(s.batches_posted) + ",\"framesPosted\":" + n(s.frames_posted) +
         ",\"lastBatchLen\":" + n(s.last_batch_len) + ",\"generation\":" + n(s.generation) +
         ",\"rooms\":" + n(s.rooms) + ",\"received\":" + n(s.received) +
         ",\"presenceRouted\":" + n(s.presence_routed) + ",\"rxNoRoom\":" + n(s.rx_no_room) +
         ",\"rxSelfEcho\":" + n(s.rx_self_echo) + ",\"rxNoSession\":" + n(s.rx_no_session) +
         ",\"rxNoOpenNote\":" + n(s.rx_no_open_note) + ",\"keypairGroup\":" + (s.keypair_group ? "true" : "false") +
         ",\"rxOutRoomMissed\":" + n(s.rx_out_room_missed) + ",\"rxOpenFailed\":" + n(s.rx_open_failed) +
         ",\"windowMs\":" + n(s.window_ms) + "}";
}

// The tick compares this with the last value it saw; a difference means the stream was opened
// again in between.
std::uint64_t AwarenessSignal::generation() const {
  std::lock_guard lock(mu_);
  return counts_.generation;
}
std::optional<std::string> AwarenessSignal::local_label() const {
  std::lock_guard lock(mu_);
  return label_;
}
void AwarenessSignal::set_local_label(std::optional<std::string> label) {
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}
// Joins the rooms as lower-case hex with commas, ready for the query string. With no rooms the
// result is empty, and the awareness path then carries no query at all.
std::string AwarenessSignal::rooms_query() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& room : rooms_) {
    if (!out.empty()) out.push_back(',');
    out += kelo::hex::encode_lower(room);
  }
  return out;
}
void AwarenessSignal::set_rooms(std::vector<RoomId> rooms) {
  std::lock_guard lock(mu_);
  rooms_ = std::move(rooms);
}
void AwarenessSignal::set_tier(bool group) {
  std::lock_guard lock(mu_);
  counts_.keypair_group = group;
}
// Queues a sealed frame and remembers its nonce, so that receive_frame can recognise the same
// frame if the server sends it back. The nonce is recorded when the frame is queued, before the
// post, so an echo cannot arrive ahead of it.
void AwarenessSignal::push_outgoing(const RoomId& room, std::vector<std::uint8_t> frame) {
  std::lock_guard lock(mu_);
  // A frame too short to hold a nonce is still queued; it just cannot be recognised as an echo
  // later.
  if (frame.size() >= kNonceOffset + kNonceLen) {
    if (posted_nonces_.size() >= kMaxQueued) posted_nonces_.pop_front();
    std::array<std::uint8_t, kNonceLen> nonce{};
    std::copy_n(frame.begin() + kNonceOffset, kNonceLen, nonce.begin());
    posted_nonces_.push_back(nonce);
  }
  // At the bound the oldest frame gives way to the newest, so a signal that nobody drains stops
  // growing.
  if (outgoing_.size() >= kMaxQueued) outgoing_.pop_front();
  outgoing_.emplace_back(room, std::move(frame));
  // Kept after take_outgoing has emptied the queue, because the drain asks for it on a later tick.
  last_out_room_ = room;
}
// Hands over the frames by move and leaves the queue empty, so a second call without a push in
// between returns nothing.
std::vector<std::pair<RoomId, std::vector<std::uint8_t>>> AwarenessSignal::take_outgoing() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<RoomId, std::vector<std::uint8_t>>> out(std::make_move_iterator(outgoing_.begin()),
                                                                std::make_move_iterator(outgoing_.end()));
  outgoing_.clear();
  return out;
}
std::vector<std::vector<std::uint8_t>> AwarenessSignal::take_incoming() {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::uint8_t>> out(std::make_move_iterator(incoming_.begin()),
                                             std::make_move_iterator(incoming_.end()));
  incoming_.clear();
  // The byte total has to fall together with the queue. A stale total would make receive_frame
  // evict frames that still fit.
  incoming_bytes_ = 0;
  return out;
}
std::optional<RoomId> AwarenessSignal::last_out_room() const {
  std::lock_guard lock(mu_);
  return last_out_room_;
}
// After this call a frame posted earlier that comes back is treated like one from another device
// and is queued.
void AwarenessSignal::forget_posted_frames() {
  std::lock_guard lock(mu_);
  posted_nonces_.clear();
}
void AwarenessSignal::record_batch(std::uint64_t frames, std::uint64_t bytes, std::uint64_t at_ms) {
  std::lock_guard lock(mu_);
  ++counts_.batches_posted;
  counts_.frames_posted += frames;
  counts_.last_batch_len = bytes;
  // Set by the first recorded batch and then left alone, while last_post_ moves with each batch;
  // stats() takes the window from the two.
  if (!first_post_) first_post_ = at_ms;
  last_post_ = at_ms;
}
// Five neighbouring arguments of one type: a swapped pair compiles and silently miscounts, so the
// order at the call must match. The self-echo count has a second source, the nonce match in
// receive_frame.
void AwarenessSignal::add_rx_counts(std::uint64_t no_room, std::uint64_t no_open_note, std::uint64_t self_echo,
                                    std::uint64_t no_session, std::uint64_t open_failed) {
  std::lock_guard lock(mu_);
  counts_.rx_no_room += no_room;
  counts_.rx_no_open_note += no_open_note;
  counts_.rx_self_echo += self_echo;
  counts_.rx_no_session += no_session;
  counts_.rx_open_failed += open_failed;
}
void AwarenessSignal::add_out_room_missed(std::uint64_t n) {
  std::lock_guard lock(mu_);
  counts_.rx_out_room_missed += n;
}
void AwarenessSignal::add_presence_routed(std::uint64_t n) {
  std::lock_guard lock(mu_);
  counts_.presence_routed += n;
}
// Copies the counters and works out the room count and the window on the spot. Batches recorded at
// 1,000, 1,400 and 2,500 give a window of 1,500 ms. A single batch, or a clock that went
// backwards, gives 0 instead of an unsigned wrap.
AwarenessStats AwarenessSignal::stats() const {
  std::lock_guard lock(mu_);
  AwarenessStats s = counts_;
  s.rooms = rooms_.size();
  s.window_ms = first_post_ && last_post_ && *last_post_ > *first_post_ ? *last_post_ - *first_post_ : 0;
  return s;
}
void AwarenessSignal::begin_generation() {
  std::lock_guard lock(mu_);
  ++counts_.generation;
}
// Called on the stream's worker thread for each parsed frame. It drops this device's own echoes
// and queues the rest for the next drain.
void AwarenessSignal::receive_frame(std::vector<std::uint8_t> frame) {
  std::lock_guard lock(mu_);
  // Counted before the echo test and before eviction, so the number covers frames that no drain
  // will see.
  ++counts_.received;
  // The length check guards the subspan below; a shorter frame skips the echo test and is queued
  // as it is.
  if (frame.size() >= kNonceOffset + kNonceLen) {
    const auto nonce = std::span<const std::uint8_t>(frame).subspan(kNonceOffset, kNonceLen);
    const bool echo = std::any_of(posted_nonces_.begin(), posted_nonces_.end(),
                                  [&](const auto& n) { return std::equal(n.begin(), n.end(), nonce.begin()); });
    if (echo) {
      ++counts_.rx_self_echo;
      return;
    }
  }
  // Evicts the oldest frames until the new one fits both bounds. If the byte bound were 1,000 with
  // 900 queued, a 200-byte frame would push out old ones until at most 800 remained. The test for
  // an empty queue ends the loop for a frame larger than the whole bound, which is then queued
  // alone.
  while (!incoming_.empty() && (incoming_.size() >= kMaxQueued || incoming_bytes_ + frame.size() > kMaxIncomingBytes)) {
    incoming_bytes_ -= incoming_.front().size();
    incoming_.pop_front();
  }
  incoming_bytes_ += frame.size();
  incoming_.push_back(std::move(frame));
}

AwarenessStats sync_awareness_stats(const AwarenessSignal& signal) { return signal.stats(); }

// ---- batches and lines -----------------------------------------------------------

std::string encode_batch(std::span<const std::pair<RoomId, std::vector<std::uint8_t>>> items) {
  // Hex and base64 text contain no quotes or backslashes, so the values go in unescaped. An empty
  // span gives a valid object with an empty list.
  std::string out = "{\"frames\":[";
  bool first = true;
  for (const auto& [room, frame] : items) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"room_id_hex\":\"" + kelo::hex::encode_lower(room) + "\",\"frame_b64\":\"" +
           kelo::base64::encode(frame) + "\"}";
  }
  out += "]}";
  return out;
}

// An error means the transport gave no answer. A status it does hand back is a success here,
// whatever its value, so the caller has to tell 200 from 429 itself.
kelo::Result<std::uint16_t, transport::TransportError> post_batch(const transport::SyncTransport& t, std::string_view bearer,
                                                      std::string_view body) {
  const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto answer = t.request(transport::HttpMethod::Post, "/sync/awareness", bytes, bearer);
  if (!answer) return kelo::err(answer.error());
  return answer->status;
}

// Finds the frame by text search, not by parsing JSON, so the key must appear exactly as spelled,
// with no space after its colon. The line data: {"frame_b64":"AQI="} yields the two bytes 1 and 2.
// Blank lines and lines of other event-stream fields yield nothing.
std::optional<std::vector<std::uint8_t>> parse_awareness_line(std::span<const std::uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.size() < 5 || !text.starts_with("data:")) return std::nullopt;
  text.remove_prefix(5);
  // The event-stream format allows one space after the colon, which is not part of the value.
  if (text.starts_with(' ')) text.remove_prefix(1);
  // The line feed has to go first; otherwise a line ending in CR LF would keep its carriage
  // return.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  constexpr std::string_view kKey = "\"frame_b64\":\"";
  if (text.size() < kKey.size()) return std::nullopt;
  const auto at = text.find(kKey);
  // The second test asks for at least one character after the key, so the value below is not
  // empty.
  if (at == std::string_view::npos || at + kKey.size() >= text.size()) return std::nullopt;
  const auto value = text.substr(at + kKey.size());
  // Base64 has no quote in its alphabet, so the first quote closes the value and escapes need no
  // handling.
  const auto close = value.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  auto frame = kelo::base64::decode(value.substr(0, close));
  // A frame above the format's bound is never routed; it is not queued.
  if (!frame || frame->size() > protocol::awareness_frame::kMaxFrameBytes) return std::nullopt;
  return frame;
}

// ---- the two kinds of stream ------------------------------------------------------

namespace {

// Turns a stream into bare wake-ups: the content of a line is not read, just the fact that data
// came.
class PokeKind final : public StreamKind {
 public:
  explicit PokeKind(std::shared_ptr<SsePokeSignal> s) : signal_(std::move(s)) {}
  const char* thread_name() const override { return "kelo-sse"; }
  std::string path() const override { return "/sync/poke"; }
  std::size_t line_cap() const override { return kPokeLineCap; }
  // Opening the stream raises the signal too, because a poke sent while no connection was up did
  // not reach this device.
  void on_start() override { signal_->raise(); }
  void on_line(std::span<const std::uint8_t> line) override {
    // Compares the first four bytes alone, so blank lines and other fields raise nothing.
    if (line.size() >= 4 && std::equal(line.begin(), line.begin() + 4, "data")) signal_->raise();
  }

 private:
  std::shared_ptr<SsePokeSignal> signal_;
};

class AwarenessKind final : public StreamKind {
 public:
  explicit AwarenessKind(std::shared_ptr<AwarenessSignal> s) : signal_(std::move(s)) {}
  const char* thread_name() const override { return "kelo-awareness"; }
  // Asked anew for each connection, so a reconnect of the same worker carries the rooms set on the
  // signal at that moment.
  std::string path() const override {
    const auto rooms = signal_->rooms_query();
    return rooms.empty() ? "/sync/awareness" : "/sync/awareness?rooms=" + rooms;
  }
  std::size_t line_cap() const override { return kAwarenessLineCap; }
  void on_start() override { signal_->begin_generation(); }
  // Runs on the worker thread, so the frame is only parsed and queued here; opening and routing it
  // is left to the tick.
  void on_line(std::span<const std::uint8_t> line) override {
    if (auto frame = parse_awareness_line(line)) signal_->receive_frame(std::move(*frame));
  }

 private:
  std::shared_ptr<AwarenessSignal> signal_;
};

}  // namespace

std::shared_ptr<StreamKind> poke_kind(std::shared_ptr<SsePokeSignal> signal) {
  return std::make_shared<PokeKind>(std::move(signal));
}
std::shared_ptr<StreamKind> awareness_kind(std::shared_ptr<AwarenessSignal> signal) {
  return std::make_shared<AwarenessKind>(std::move(signal));
}

// ---- poke supervisor ----------------------------------------------------------------

PokeSupervisor::PokeSupervisor(StreamEnv env, std::function<std::shared_ptr<SsePokeSignal>()> signal)
    : impl_(std::make_unique<StreamSupervisor>(std::move(env))), signal_(std::move(signal)) {}
PokeSupervisor::~PokeSupervisor() = default;
// The rooms fingerprint is a constant 0, because a poke stream has no rooms; its worker is
// replaced only when the endpoint, token or route changes.
void PokeSupervisor::tick() {
  const auto view = impl_->begin_tick();
  impl_->reconcile(view, 0, [this]() -> std::shared_ptr<StreamKind> {
    // The signal is asked for only when a worker is about to start. Without one no worker starts,
    // and the next tick tries again.
    auto s = signal_ ? signal_() : nullptr;
    return s ? std::make_shared<PokeKind>(std::move(s)) : nullptr;
  });
}
void PokeSupervisor::stop() { impl_->stop(); }
bool PokeSupervisor::holds_worker() const { return impl_->holds_worker(); }

// ---- awareness supervisor -------------------------------------------------------------

struct AwarenessSupervisor::State {
  struct Ctx {
    std::optional<VaultId> vault;  // the vault it was read for
    aw::FrameBinding binding;
  };
  std::optional<Ctx> ctx;
  // Each frame carries its vault, because frames may wait here over several ticks and the active
  // vault can change meanwhile.
  struct Item {
    RoomId room;
    std::vector<std::uint8_t> frame;
    std::optional<VaultId> vault;  // sealed for
  };
  // True from the first frame collected until the batch is taken out; window_start means something
  // only while this is set.
  bool started = false;
  std::uint64_t window_start = 0;
  std::deque<Item> items;
  std::uint64_t cooldown_until = 0;
  std::uint64_t last_generation = 0;
};

namespace {

// The age is measured from the tick that collected the first frame. With ticks a second apart,
// frames collected at 5,000 have age 0 there and go out at about 6,000.
constexpr std::uint64_t kWindowMs = 100;
constexpr std::uint64_t kCooldownMs = 60'000;

// Reads what frames are bound to from the active vault's metadata. If the vault, its root, the
// file or the parse is missing, the result is empty, and the tick then neither opens nor seals
// frames. The epoch stays unset unless the metadata has a tail that parses.
std::optional<AwarenessSupervisor::State::Ctx> gather_awareness_ctx(const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state) {
  const auto active = state.active_vault_id();
  if (!active) return std::nullopt;
  const auto root = paths::active_vault_root_io_from_host(host, active);
  if (!root) return std::nullopt;
  const auto bytes = io.read(*root / "vault.meta");
  if (!bytes) return std::nullopt;
  const auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes);
  if (!meta) return std::nullopt;
  AwarenessSupervisor::State::Ctx ctx{active, {meta->account_number_hash, std::nullopt}};
  if (auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes)) ctx.binding.epoch = tail->group_key_epoch;
  return ctx;
}

// Empty while the runtime state offers no unlocked key. The tier of that key decides whether the
// pair counts as a group or a vault pair.
std::optional<aw::AwarenessKeypair> keypair_of(const VaultRuntimeState& state) {
  auto key = state.peek_unlocked_shared_singleton_key();
  if (!key) return std::nullopt;
  aw::AwarenessKeypair kp;
  kp.kind = key->tier() == SingletonTier::Group ? aw::AwarenessKeypair::Kind::Group : aw::AwarenessKeypair::Kind::Vault;
  kp.key = kelo::SecretArray<32>(key->key());
  return kp;
}

}  // namespace

AwarenessSupervisor::AwarenessSupervisor(StreamEnv env, std::function<std::shared_ptr<AwarenessSignal>()> signal)
    : impl_(std::make_unique<StreamSupervisor>(std::move(env))),
      state_(std::make_unique<State>()),
      signal_(std::move(signal)) {}
AwarenessSupervisor::~AwarenessSupervisor() = default;
void AwarenessSupervisor::stop() { impl_->stop(); }
bool AwarenessSupervisor::holds_worker() const { return impl_->holds_worker(); }

// The order matters: rooms are published before the worker is reconciled, incoming frames are
// routed before local ones are sealed, and the post comes last because it blocks. Before the post,
// several early returns leave collected frames waiting for a later tick.
void AwarenessSupervisor::tick() {
  auto& env = impl_->env();
  auto& st = *state_;
  const auto signal = signal_ ? signal_() : nullptr;
  const auto view = impl_->begin_tick();
  // Reread only when begin_tick refreshed the connection snapshot, which keeps file reads off most
  // ticks. Without an active vault the old context is cleared.
  if (view.regathered) st.ctx = view.vault ? gather_awareness_ctx(env.host, env.io, *view.state) : std::nullopt;
  auto keypair = view.vault && view.state ? keypair_of(*view.state) : std::nullopt;
  const auto registry = env.live_sessions ? env.live_sessions() : nullptr;
  std::vector<RoomId> rooms;
  if (keypair && registry) rooms = aw::subscribed_rooms(*registry, *keypair);
  // The fingerprint is part of the stream's identity, so a changed room list makes reconcile drop
  // the worker, and a later tick opens a stream with the new list.
  const std::uint64_t rooms_fp = rooms_fingerprint(rooms);
  // Must come before reconcile: a worker started there reads the rooms from the signal on its own
  // thread to build its path.
  if (signal) {
    signal->set_rooms(rooms);
    signal->set_tier(keypair && keypair->kind == aw::AwarenessKeypair::Kind::Group);
  }
  const bool dropped = impl_->reconcile(view, rooms_fp, [&signal]() -> std::shared_ptr<StreamKind> {
    return signal ? std::make_shared<AwarenessKind>(signal) : nullptr;
  });
  // Sent when reconcile dropped a worker. A reconnect inside the worker does not cause it, nor
  // does a worker that ended on a refused token, since begin_tick has already removed that one.
  if (dropped) env.host.emit("sync://awareness-dropped", EventPayload::empty());
  if (!signal) return;
  // The worker raises the generation on its own thread each time the stream opens. Two openings
  // between ticks, say from 3 to 5, mark the sessions once.
  if (const auto g = signal->generation(); g != st.last_generation) {
    st.last_generation = g;
    if (registry) registry->mark_all_join_pending();
  }
  // A context read for another vault would bind frames to the wrong one.
  const bool ctx_current = st.ctx && view.vault && st.ctx->vault == view.vault;
  if (registry && ctx_current && keypair) {
    const auto frames = signal->take_incoming();
    const auto drained = aw::drain_and_route(*registry, *keypair, st.ctx->binding, frames, signal->last_out_room());
    // The drain's classes as the statistics name them: a frame for no
    // subscribed room; a change that merged into no open note; a presence
    // ignored as this device's own (or no one's); a frame while no session
    // is open; a frame that did not open.
    signal->add_rx_counts(drained.no_room, drained.unmerged_change, drained.ignored_presence, drained.no_sessions,
                          drained.rejected);
    signal->add_out_room_missed(drained.out_room_missed);
    for (const auto& note : drained.changed_notes) env.host.emit("sync://live-remote-merged", EventPayload::text(note));
    for (const auto& p : drained.presences)
      env.host.emit("sync://awareness", EventPayload::json(aw::awareness_presence_json(p)));
    signal->add_presence_routed(drained.presences.size());
    // Goes through the signal, not straight into the items below, because push_outgoing also
    // records the nonce that echoes are matched against.
    for (auto& [room, frame] : aw::seal_local_changes(*registry, *keypair, st.ctx->binding))
      signal->push_outgoing(room, std::move(frame));
    for (auto& [room, frame] : aw::seal_local_presence(*registry, *keypair, st.ctx->binding, signal->local_label()))
      signal->push_outgoing(room, std::move(frame));
  }
  // The key is needed only for opening and sealing, so it is released before the post, which may
  // block.
  keypair.reset();

  const std::uint64_t now = env.host.now_unix_millis();
  for (auto& [room, frame] : signal->take_outgoing()) {
    // The first frame opens the window and later ones do not extend it, so steady traffic cannot
    // put off the post forever.
    if (!st.started) {
      st.started = true;
      st.window_start = now;
    }
    // Frames pile up here during a cooldown or a refused token; beyond the bound the oldest are
    // lost.
    if (st.items.size() >= AwarenessSignal::kMaxQueued) st.items.pop_front();
    st.items.push_back({room, std::move(frame), view.vault});
  }
  // These returns keep the items and the open window. A clock that stepped back behind
  // window_start counts as age 0, not as a huge unsigned difference.
  if (now < st.cooldown_until || !st.started || (now > st.window_start ? now - st.window_start : 0) < kWindowMs) return;
  // Nothing is posted while the server refuses this token.
  if (impl_->ended_marker()) return;
  // From here on the frames are out of the queue for good: a failed check or post drops them and
  // nothing sends them again.
  st.started = false;
  auto items = std::move(st.items);
  st.items.clear();
  const auto& snap = impl_->snapshot();
  // Only frames sealed for the vault whose token is at hand go out.
  std::vector<std::pair<RoomId, std::vector<std::uint8_t>>> batch;
  for (auto& item : items)
    if (view.vault && item.vault == view.vault) batch.emplace_back(item.room, std::move(item.frame));
  // The snapshot is refreshed less often than the vault is read, so right after a switch it can
  // still hold the other vault's token.
  if (batch.empty() || !snap || snap->vault != view.vault) return;
  // A lock or a switch since the tick began leaves the token unused.
  if (!view.state || view.state->active_vault_id() != view.vault) return;
  const std::string body = encode_batch(batch);
  auto conn = snap->clone();
  auto posted = env.runtime.run_blocking([&]() -> std::optional<std::uint16_t> {
    std::unique_ptr<transport::SyncTransport> t;
    if (env.build_transport) {
      t = env.build_transport(conn.endpoint);
    } else if (auto built = http_transport::build_transport(conn.endpoint)) {
      t = std::move(*built);
    }
    if (!t) return std::nullopt;
    auto status = post_batch(*t, conn.token.view(), body);
    if (!status) return std::nullopt;
    return *status;
  });
  // The outer layer belongs to run_blocking; the inner one is empty when no transport could be
  // built or the request failed.
  if (!posted || !*posted) return;
  if (**posted == 200) signal->record_batch(batch.size(), body.size(), now);
  // Reads the clock again, since the post itself took time. A 429 answered at 10,000 holds posting
  // back until 70,000, while frames go on being collected.
  if (**posted == 429) st.cooldown_until = env.host.now_unix_millis() + kCooldownMs;
}

// ---- on their tasks ---------------------------------------------------------------

std::unique_ptr<PokeStream> spawn_poke_supervisor(StreamEnv env, kelo::runtime::WaitClock& tick_clock,
                                                   std::function<std::shared_ptr<SsePokeSignal>()> signal) {
  auto s = std::make_unique<PokeStream>();
  s->supervisor = std::make_unique<PokeSupervisor>(std::move(env), std::move(signal));
  // The task holds a bare pointer to the supervisor, so the supervisor has to outlive the task;
  // both live in the returned object.
  s->task = std::make_unique<kelo::runtime::PeriodicTask>("kelo-sse", tick_clock, std::chrono::seconds(1),
                                                          [sup = s->supervisor.get()] { sup->tick(); });
  return s;
}

std::unique_ptr<AwarenessStream> spawn_awareness_supervisor(
    StreamEnv env, kelo::runtime::WaitClock& tick_clock, std::function<std::shared_ptr<AwarenessSignal>()> signal) {
  auto s = std::make_unique<AwarenessStream>();
  s->supervisor = std::make_unique<AwarenessSupervisor>(std::move(env), std::move(signal));
  // As with the poke stream, the supervisor must outlive its task. The one-second tick also sets
  // the real pace of posts, as it is longer than the batch window.
  s->task = std::make_unique<kelo::runtime::PeriodicTask>("kelo-awareness", tick_clock, std::chrono::seconds(1),
                                                          [sup = s->supervisor.get()] { sup->tick(); });
  return s;
}

}  // namespace kelo_core::plugins::sync::streams
