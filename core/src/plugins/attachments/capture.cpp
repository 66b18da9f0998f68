/*
 * Records 16-bit audio from an opened source on a thread of its own and packs samples as WAV. The
 * session loop polls the source at a fixed tick, reports levels, and hands over full clips as they
 * fill; a stop returns the unfilled rest, a cancel discards it. Commands and the final result
 * travel over channels, while levels and clips reach the caller through callbacks that run on the
 * capture thread. Helpers check the device's format, convert its samples and work out the clip
 * length.
 */
#include "kelo_core/attachments.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kelo/log/log.hpp"
#include "plugins/attachments/capture_session.hpp"

namespace kelo_core::plugins::attachments::capture {

namespace {

constexpr const char* kCaptureLogTarget = "kelo_core::plugins::attachments::capture";
// The pause between two polls, and so roughly the longest a Stop or Cancel waits beyond the time
// spent in polling and callbacks.
constexpr auto kCaptureTick = std::chrono::milliseconds(10);

void put_u32_le(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16_le(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void deliver_clips(Samples& buffer, std::size_t clip_len, std::uint32_t rate, const OnClip& on_clip) {
  for (auto& clip : drain_full_clips(buffer, clip_len)) on_clip(std::move(clip), rate);
}

void append(Samples& to, const Samples& chunk) { to.insert(to.end(), chunk.begin(), chunk.end()); }

}  // namespace

// Both rate limits are themselves accepted. The rate is checked before the format, so a device
// that fails on both reports UnsupportedSampleRate.
kelo::Result<void, StartFailure> check_device_config(const DeviceConfig& config) {
  if (config.sample_rate < kMinSampleRate || config.sample_rate > kMaxSampleRate) {
    kelo::log::warn(kCaptureLogTarget,
                    "input device reports a sample rate outside the decodable window; refusing to record",
                    {{"sample_rate", config.sample_rate}, {"min", kMinSampleRate}, {"max", kMaxSampleRate}});
    return kelo::err(StartFailure::UnsupportedSampleRate);
  }
  switch (config.format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::F32: return {};
    default: break;
  }
  return kelo::err(StartFailure::CaptureFailed);
}

// Flipping the top bit moves the unsigned midpoint to zero: 0 becomes -32768, 32768 becomes 0 and
// 65535 becomes 32767.
std::int16_t u16_to_i16(std::uint16_t s) noexcept { return static_cast<std::int16_t>(s ^ 0x8000u); }

std::int16_t f32_to_i16(float s) noexcept {
  // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
  // becomes silence here.
  if (std::isnan(s)) return 0;
  const float scaled = std::clamp(s, -1.0f, 1.0f) * kLevelScale;
  // The second clamp keeps full-scale input within int16_t, whose positive side ends one short of
  // its negative side.
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

float level_of(std::span<const std::int16_t> chunk) noexcept {
  std::uint32_t peak = 0;
  // Widened before std::abs because -32768 has no positive counterpart in 16 bits; here it counts
  // as 32768.
  for (const auto s : chunk) peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s))));
  return static_cast<float>(peak) / kLevelScale;
}

std::size_t clip_length(std::uint32_t sample_rate, std::size_t max_clip_samples) noexcept {
  std::size_t cap = kMaxClipSamples;
  // The cap grows with the rate: 16000 gives 33554432 samples and 8000 gives half that, before
  // kMaxClipSamples limits it. The shift needs 64 bits, since 16000 << 25 already overflows 32. A
  // rate of 0 leaves only the fixed limit.
  if (sample_rate != 0)
    cap = std::min<std::size_t>((static_cast<std::uint64_t>(sample_rate) << 25) / 16000, kMaxClipSamples);
  return std::min(cap, max_clip_samples);
}

// Cuts whole clips off the front in order and leaves the rest in the buffer. With 10 samples and a
// length of 4, two clips come out and 2 samples stay. A length of 0 turns clipping off; without
// that check the loop would never end.
std::vector<Samples> drain_full_clips(Samples& buffer, std::size_t clip_len) {
  std::vector<Samples> clips;
  if (clip_len == 0) return clips;
  std::size_t taken = 0;
  while (buffer.size() - taken >= clip_len) {
    const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(taken);
    clips.emplace_back(from, from + static_cast<std::ptrdiff_t>(clip_len));
    taken += clip_len;
  }
  // One erase after the loop, so the remaining samples are shifted once and not for every clip.
  if (taken != 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  return clips;
}

// Expects interleaved samples when there are several channels, and a byte count that, with the
// header, fits the 32-bit size fields. Three mono samples give data_size 6 and a RIFF size of 42,
// which leaves out the first 8 bytes.
kelo::SecretBytes encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                             std::uint16_t channels) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  kelo::SecretBytes out(kWavHeaderSize + data_size);
  std::uint8_t* p = out.data();
  std::memcpy(p, "RIFF", 4);
  put_u32_le(p + 4, data_size + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32_le(p + 16, 16);
  put_u16_le(p + 20, 1);
  put_u16_le(p + 22, channels);
  put_u32_le(p + 24, sample_rate);
  put_u32_le(p + 28, sample_rate * channels * 2u);
  put_u16_le(p + 32, static_cast<std::uint16_t>(channels * 2u));
  put_u16_le(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put_u32_le(p + 40, data_size);
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_u16_le(p + kWavHeaderSize + 2 * i, static_cast<std::uint16_t>(samples[i]));
  return out;
}

std::unique_ptr<AudioSource> build_meeting_mix(std::unique_ptr<AudioSource> microphone) { return microphone; }

SessionResult run_session(bool meeting, Receiver<CaptureCommand>& commands, const OnLevel& on_level,
                          const OnClip& on_clip, std::size_t max_clip_samples, const SourceOpener& open) {
  auto opened = open();
  if (!opened) return Failed{opened.error()};
  std::unique_ptr<AudioSource> source = std::move(*opened);
  if (meeting) source = build_meeting_mix(std::move(source));
  const std::uint32_t rate = source->sample_rate();
  const std::size_t clip_len = clip_length(rate, max_clip_samples);
  Samples session;
  for (;;) {
    auto command = commands.try_recv();
    // A closed command channel counts as Cancel, so a session whose controller has gone does not
    // record on. Clips already delivered are not taken back.
    if (std::holds_alternative<Receiver<CaptureCommand>::Closed>(command) ||
        (std::holds_alternative<CaptureCommand>(command) && std::get<CaptureCommand>(command) == CaptureCommand::Cancel)) {
      Samples().swap(session);
      source.reset();
      return Cancelled{};
    }
    if (std::holds_alternative<CaptureCommand>(command)) {  // Stop
      // One last poll picks up what arrived since the previous tick. Full clips still go to
      // on_clip, so the result holds only the samples no clip has carried, or the whole session
      // when clip_len is 0.
      append(session, source->poll());
      deliver_clips(session, clip_len, rate, on_clip);
      source.reset();
      return Captured{CapturedAudio{std::move(session), rate}};
    }
    const Samples chunk = source->poll();
    on_level(level_of(chunk), source->tap_level());
    append(session, chunk);
    deliver_clips(session, clip_len, rate, on_clip);
    std::this_thread::sleep_for(kCaptureTick);
  }
}

kelo::Result<CaptureThread, std::string> spawn_capture_thread(CaptureRequest request) {
  auto [command_tx, command_rx] = channel<CaptureCommand>();
  auto [result_tx, result_rx] = channel<SessionResult>();
  try {
    std::thread thread([request = std::move(request), commands = std::move(command_rx),
                        result = std::move(result_tx)]() mutable {
      auto outcome = run_session(request.meeting, commands, request.on_level, request.on_clip,
                                 request.max_clip_samples, request.open);
      // Dropped before the result is sent, so whoever receives the result knows no further clip
      // will come.
      request.on_clip = nullptr;  // the clip consumer sees the end of the stream
      // A result nobody takes any more is dropped here, its samples wiped.
      (void)result.send(std::move(outcome));
      { auto gone = std::move(commands); }
      request.on_level = nullptr;
    });
    // The thread is handed over running and joinable; its owner must join or detach it before
    // destroying it, or the program terminates.
    return CaptureThread{std::move(command_tx), std::move(result_rx), std::move(thread)};
  } catch (const std::system_error&) {
    return kelo::err(std::string("failed to spawn thread"));
  }
}

}  // namespace kelo_core::plugins::attachments::capture
