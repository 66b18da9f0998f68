// Sound capture for voice notes and meeting recordings: the default
// microphone turned into one stream of 16-bit mono samples, a capture thread
// per recording that measures the input level every 10 ms and cuts the
// stream into clips, and the WAV encoder that turns a clip into the bytes of
// an attachment. It knows nothing of vaults or events: it calls back into
// its owner and hands it a result.
//
// The microphone is ALSA's "default" capture device. ALSA has no default
// configuration of its own to ask for, so the device is opened with the
// first sample format of S16_LE, FLOAT_LE and U16_LE it accepts, its
// smallest channel count and the rate nearest 48,000 Hz; every other
// format fails the start as CaptureFailed.
//
// Thread safety: the channels may be used from any thread; an AudioSource is
// opened, polled and dropped on the capture thread alone. The pure
// functions are pure.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::attachments::capture {

inline constexpr std::uint32_t kMinSampleRate = 4000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;
// A mono 16-bit WAV of this many samples plus its header is exactly 64 MiB,
// the attachment store's import limit.
inline constexpr std::size_t kMaxClipSamples = 33554410;
inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr float kLevelScale = 32767.0f;

// Mono 16-bit samples, wiped when freed.
using Samples = std::vector<std::int16_t, kelo::ZeroizingAllocator<std::int16_t>>;

struct CapturedAudio {
  Samples samples;
  std::uint32_t sample_rate = 0;
};

enum class StartFailure : std::uint8_t { NoInputDevice, CaptureFailed, UnsupportedSampleRate };

// What the capture thread reports once, at its end: the tail not yet
// delivered as a clip (possibly empty), nothing, or why it never started.
struct Captured {
  CapturedAudio audio;
};
struct Cancelled {};
struct Failed {
  StartFailure kind;
};
using SessionResult = std::variant<Captured, Cancelled, Failed>;

enum class CaptureCommand : std::uint8_t { Stop, Cancel };

// --- Unbounded many-to-one channels ----------------------------------------

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

// Copies share the channel; it closes when the last one goes.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False, and the value dropped, when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (!core_->receiver) return false;
    core_->items.push_back(std::move(value));
    core_->cv.notify_all();
    return true;
  }

 private:
  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    --core_->senders;
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Whatever is still queued is dropped with it.
  ~Receiver() { close(); }

  struct Empty {};
  struct Closed {};
  // A value, Empty while senders remain, Closed once none does and the
  // queue is drained.
  std::variant<T, Empty, Closed> try_recv() {
    std::lock_guard lock(core_->mu);
    return take_locked();
  }
  // Waits for a value; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    return v;
  }

 private:
  std::variant<T, Empty, Closed> take_locked() {
    if (!core_->items.empty()) {
      T v = std::move(core_->items.front());
      core_->items.pop_front();
      return v;
    }
    if (core_->senders == 0) return Closed{};
    return Empty{};
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// --- Sources ---------------------------------------------------------------

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The rate of what poll returns, in Hz.
  virtual std::uint32_t sample_rate() const = 0;
  // Every sample captured since the previous call; may be empty.
  virtual Samples poll() = 0;
  // The level of a second input mixed in during the last poll; no source
  // of this system has one.
  virtual std::optional<float> tap_level() { return std::nullopt; }
};

// Opens the source a session records from, on the capture thread.
using SourceOpener = std::function<kelo::Result<std::unique_ptr<AudioSource>, StartFailure>()>;

// The default microphone, started.
kelo::Result<std::unique_ptr<AudioSource>, StartFailure> start_microphone();

// A meeting's source: the microphone alone.
std::unique_ptr<AudioSource> build_meeting_mix(std::unique_ptr<AudioSource> microphone);

// --- The device's configuration and its samples ---------------------------

enum class SampleFormat : std::uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

struct DeviceConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
};

// A rate outside 4,000..384,000 Hz is UnsupportedSampleRate (logged); a
// format other than I16, U16 and F32 is CaptureFailed.
kelo::Result<void, StartFailure> check_device_config(const DeviceConfig& config);

// The shared capture buffer between the device's reader and poll.
struct CaptureBuffer {
  std::mutex mu;
  Samples samples;
};

std::int16_t u16_to_i16(std::uint16_t s) noexcept;
std::int16_t f32_to_i16(float s) noexcept;

// Down-mixes interleaved samples frame by frame (the mean of a frame,
// truncated toward zero; a short last frame is its own) and appends them.
template <class S, class Convert>
void push_mono(CaptureBuffer& buffer, std::span<const S> interleaved, std::uint16_t channels, Convert convert) {
  const std::size_t width = channels == 0 ? 1 : channels;
  std::lock_guard lock(buffer.mu);
  buffer.samples.reserve(buffer.samples.size() + (interleaved.size() + width - 1) / width);
  for (std::size_t at = 0; at < interleaved.size(); at += width) {
    const std::size_t n = std::min(width, interleaved.size() - at);
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(convert(interleaved[at + i]));
    buffer.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(n)));
  }
}

// The largest magnitude of a chunk over 32767 (-32768 counts as 32768, so
// the level can slightly pass 1.0); 0 for an empty chunk.
float level_of(std::span<const std::int16_t> chunk) noexcept;

// The clip length at a device rate: the smaller of `max_clip_samples` and of
// 2^25 samples at 16 kHz expressed at that rate (capped at kMaxClipSamples).
std::size_t clip_length(std::uint32_t sample_rate, std::size_t max_clip_samples) noexcept;

// Removes whole clips of `clip_len` from the front of `buffer`, in order;
// none when `clip_len` is 0.
std::vector<Samples> drain_full_clips(Samples& buffer, std::size_t clip_len);

// A canonical 16-bit PCM WAV: the 44-byte header, then the samples.
kelo::SecretBytes encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                             std::uint16_t channels);

// --- The session -------------------------------------------------------------

using OnLevel = std::function<void(float level, std::optional<float> tap)>;
using OnClip = std::function<void(Samples samples, std::uint32_t sample_rate)>;

// The body of a capture thread: polls every 10 ms, reports the level of
// each tick, hands full clips to on_clip, until Stop (the tail is the
// result), Cancel or a closed command channel (nothing is).
SessionResult run_session(bool meeting, Receiver<CaptureCommand>& commands, const OnLevel& on_level,
                          const OnClip& on_clip, std::size_t max_clip_samples, const SourceOpener& open);

// The owner's ends of one capture thread.
struct CaptureThread {
  Sender<CaptureCommand> commands;
  Receiver<SessionResult> result;
  std::thread thread;
};

// Starts the capture thread (unnamed, default stack): run_session, then
// on_clip is dropped (whoever consumes clips sees their end), then the
// result is sent. Error: the thread could not be created.
kelo::Result<CaptureThread, std::string> spawn_capture_thread(bool meeting, OnLevel on_level, OnClip on_clip,
                                                                std::size_t max_clip_samples, SourceOpener open);

}  // namespace kelo_core::plugins::attachments::capture
