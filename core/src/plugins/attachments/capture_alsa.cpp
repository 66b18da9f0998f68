// The default microphone over ALSA. A reader thread of the source's own
// stands in for a data callback: it waits for the device, reads what it has
// and down-mixes it into the shared capture buffer; poll takes from there.
#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>

#include "kelo/log/log.hpp"
#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments::capture {

namespace {

// Log target that read_frames hands to kelo::log::warn.
constexpr const char* kAlsaLogTarget = "kelo_core::plugins::attachments::capture";
// The longest the reader sleeps in one wait, and so about the longest the destructor waits for it
// to see stop_: 20 ms.
constexpr int kAlsaWaitMs = 20;

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

struct Opened {
  DeviceConfig config;
  snd_pcm_uframes_t period = 0;
};

// The first of the formats we read that the device takes; otherwise what it
// offers, so the refusal names a format.
SampleFormat pick_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, snd_pcm_format_t& chosen) {
  // Tried in this order, so a device that takes both S16 and float is read as S16, which needs no
  // sample conversion.
  constexpr std::pair<snd_pcm_format_t, SampleFormat> kRead[] = {
      {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
      {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
      {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
  };
  for (const auto& [alsa, ours] : kRead) {
    if (snd_pcm_hw_params_test_format(pcm, hw, alsa) == 0) {
      chosen = alsa;
      return ours;
    }
  }
  constexpr std::pair<snd_pcm_format_t, SampleFormat> kOther[] = {
      {SND_PCM_FORMAT_S8, SampleFormat::I8},   {SND_PCM_FORMAT_U8, SampleFormat::U8},
      {SND_PCM_FORMAT_S32_LE, SampleFormat::I32}, {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},
      {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
  };
  for (const auto& [alsa, ours] : kOther) {
    if (snd_pcm_hw_params_test_format(pcm, hw, alsa) == 0) {
      chosen = alsa;
      return ours;
    }
  }
  // No listed format fits, so chosen names none. The I8 returned here goes through
  // check_device_config before configure sets a format on the device.
  chosen = SND_PCM_FORMAT_UNKNOWN;
  return SampleFormat::I8;
}

// Narrows the device's whole configuration space step by step, then installs what is left. The
// Opened it returns holds what the device agreed to, not what was asked, because the reader sizes
// its buffer and sample_rate answers from it.
kelo::Result<Opened, StartFailure> configure(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return kelo::err(StartFailure::CaptureFailed);
  const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
  if (snd_pcm_hw_params_any(pcm, raw) < 0) return kelo::err(StartFailure::CaptureFailed);
  if (snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
    return kelo::err(StartFailure::CaptureFailed);
  Opened out;
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  out.config.format = pick_format(pcm, raw, format);
  unsigned channels = 0;
  // Takes the fewest channels the device offers, as the reader down-mixes to one anyway. The upper
  // bound keeps the cast to 16 bits below from cutting the count.
  if (snd_pcm_hw_params_get_channels_min(raw, &channels) < 0 || channels == 0 || channels > 0xffff)
    return kelo::err(StartFailure::CaptureFailed);
  out.config.channels = static_cast<std::uint16_t>(channels);
  // A wish that goes in and the real rate that comes out: a device that runs only at 44100 leaves
  // 44100 here, and that is what gets stored.
  unsigned rate = 48000;
  int dir = 0;
  if (snd_pcm_hw_params_set_rate_near(pcm, raw, &rate, &dir) < 0) return kelo::err(StartFailure::CaptureFailed);
  out.config.sample_rate = rate;
  // Checked before the format is set, so a refusal keeps its own StartFailure instead of turning
  // into a general CaptureFailed.
  if (auto ok = check_device_config(out.config); !ok) return kelo::err(ok.error());
  if (snd_pcm_hw_params_set_format(pcm, raw, format) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, raw, channels) < 0)
    return kelo::err(StartFailure::CaptureFailed);
  // About 10 ms a period, so the buffer fills at the pace the session polls.
  unsigned period_us = 10000;
  (void)snd_pcm_hw_params_set_period_time_near(pcm, raw, &period_us, &dir);
  if (snd_pcm_hw_params(pcm, raw) < 0) return kelo::err(StartFailure::CaptureFailed);
  // Read back after the install, since the period time was only a request. At 48000 Hz, 10 ms
  // gives 480 frames; zero would leave the reader with an empty buffer.
  if (snd_pcm_hw_params_get_period_size(raw, &out.period, &dir) < 0 || out.period == 0)
    return kelo::err(StartFailure::CaptureFailed);
  return out;
}

// Owns the device, the buffer and the thread. The thread holds a plain this pointer, so the object
// must stay at one address and outlive read_loop.
class AlsaMicrophone final : public AudioSource {
 public:
  AlsaMicrophone(PcmHandle pcm, const Opened& opened) : pcm_(std::move(pcm)), opened_(opened) {}

  // False when the reader could not be started.
  bool start() {
    // The stream runs before the thread exists, so the reader's first wait is on a live device.
    if (snd_pcm_prepare(pcm_.get()) < 0 || snd_pcm_start(pcm_.get()) < 0) return false;
    try {
      reader_ = std::thread([this] { read_loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  ~AlsaMicrophone() override {
    // The order matters: flag, join, then drop. The handle closes only when pcm_ is destroyed
    // after this body, when no thread can still be inside an ALSA call on it.
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    (void)snd_pcm_drop(pcm_.get());
  }

  std::uint32_t sample_rate() const override { return opened_.config.sample_rate; }

  Samples poll() override {
    // Copy and clear happen under one lock; samples pushed between the two would otherwise be
    // lost. With nothing new the result is empty.
    std::lock_guard lock(buffer_.mu);
    Samples out(buffer_.samples.begin(), buffer_.samples.end());
    buffer_.samples.clear();
    return out;
  }

 private:
  template <class S, class Convert>
  void read_frames(Convert convert) {
    const std::size_t width = opened_.config.channels;
    // Room for one period of interleaved samples: 480 frames of 2 channels make 960. The allocator
    // wipes the raw audio on release.
    std::vector<S, kelo::ZeroizingAllocator<S>> raw(opened_.period * width);
    bool failing = false;  // one warning per run of errors, not one per retry
    while (!stop_.load()) {
      const int ready = snd_pcm_wait(pcm_.get(), kAlsaWaitMs);
      if (ready == 0) continue;
      // A failed wait is carried on as a negative got, so wait and read errors share one recovery
      // path.
      const snd_pcm_sframes_t got = ready < 0 ? ready : snd_pcm_readi(pcm_.get(), raw.data(), opened_.period);
      // The device is opened non-blocking, so this means no frames yet and is not an error.
      if (got == -EAGAIN) continue;
      if (got < 0) {
        if (!failing)
          kelo::log::warn(kAlsaLogTarget, "the input stream reported an error", {{"stage", "voice_capture"}});
        failing = true;
        // Recovery leaves the stream prepared but not running, hence the start. The sleep keeps a
        // device that stays down from spinning this loop.
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0 || snd_pcm_start(pcm_.get()) < 0) {
          if (snd_pcm_state(pcm_.get()) != SND_PCM_STATE_RUNNING)
            std::this_thread::sleep_for(std::chrono::milliseconds(kAlsaWaitMs));
        }
        continue;
      }
      failing = false;
      // A read may return less than a period; only the got * width samples just written are passed
      // on, not the stale rest.
      push_mono(buffer_, std::span<const S>(raw.data(), static_cast<std::size_t>(got) * width),
                opened_.config.channels, convert);
    }
  }

  void read_loop() {
    // Chosen once per thread, so each loop is compiled for one sample type. I16 takes the default
    // and passes through unchanged.
    switch (opened_.config.format) {
      case SampleFormat::U16: return read_frames<std::uint16_t>(u16_to_i16);
      case SampleFormat::F32: return read_frames<float>(f32_to_i16);
      default: return read_frames<std::int16_t>([](std::int16_t s) { return s; });
    }
  }

  PcmHandle pcm_;
  Opened opened_;
  CaptureBuffer buffer_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace

// Failing to open counts as no input device; later failures carry the reason from configure, or
// CaptureFailed when the stream or its thread does not start.
kelo::Result<std::unique_ptr<AudioSource>, StartFailure> start_microphone() {
  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0 || raw == nullptr)
    return kelo::err(StartFailure::NoInputDevice);
  PcmHandle pcm(raw);
  auto opened = configure(pcm.get());
  if (!opened) return kelo::err(opened.error());
  auto source = std::make_unique<AlsaMicrophone>(std::move(pcm), *opened);
  if (!source->start()) return kelo::err(StartFailure::CaptureFailed);
  return std::unique_ptr<AudioSource>(std::move(source));
}

}  // namespace kelo_core::plugins::attachments::capture
