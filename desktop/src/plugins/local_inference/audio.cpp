// The RIFF walk, then one pass that reads, mixes and resamples. A frame's mono value is computed where the
// resampler needs it, so a long 48 kHz stereo file never costs a second copy of itself in floats.
#include "desktop/plugins/local_inference/audio.hpp"

#include <cmath>
#include <cstring>
#include <optional>

namespace desktop::local_inference {

namespace {

// The fields of the "fmt " chunk that decide whether the samples can be read.
struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

// RIFF numbers are little-endian: the bytes 80 3E give 0x3E80, which is 16000. Reading byte by
// byte needs no alignment.
std::uint16_t u16_at(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// The same two bytes as two's complement: 00 80 gives -32768.
std::int16_t i16_at(const std::uint8_t* p) noexcept { return static_cast<std::int16_t>(u16_at(p)); }
bool id_is(const std::uint8_t* p, const char (&id)[5]) noexcept { return std::memcmp(p, id, 4) == 0; }

struct Chunks {
  Format format;
  // A view into the caller's bytes, valid only as long as they are.
  std::span<const std::uint8_t> data;
};

constexpr std::size_t kChunkHeader = 8;
// Enough for the last field read, the two bytes at offset 14.
constexpr std::size_t kFmtBody = 16;

// Visits the chunks in file order and skips those it does not know. When a kind occurs twice, the
// later one wins.
kelo::Result<Chunks, WavError> walk(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || !id_is(b.data(), "RIFF") || !id_is(b.data() + 8, "WAVE")) return kelo::err(WavError::NotRiffWave);
  if (b.size() < 20) return kelo::err(WavError::MissingFormat);
  std::optional<Format> format;
  std::optional<std::span<const std::uint8_t>> data;
  std::size_t at = 12;
  // at never exceeds the size here, because a step past the end breaks out below; otherwise this
  // subtraction would wrap.
  while (b.size() - at >= kChunkHeader) {
    const std::uint8_t* head = b.data() + at;
    const std::size_t size = u32_at(head + 4);
    const std::size_t body = at + kChunkHeader;
    // size is at most 2^32 - 1 and body at most the file's length: no overflow on a 64-bit size_t.
    if (b.size() - body >= size) {
      if (id_is(head, "data")) {
        data = b.subspan(body, size);
      } else if (id_is(head, "fmt ")) {
        if (size < kFmtBody) return kelo::err(WavError::MissingFormat);
        const std::uint8_t* f = b.data() + body;
        format = Format{u16_at(f), u16_at(f + 2), u32_at(f + 4), u16_at(f + 14)};
      }
      // Chunks are padded to an even length, so one of 5 bytes takes up 6.
      at = body + size + (size & 1);
      // An odd last chunk without its padding byte puts at one past the end. The chunk itself is
      // whole and has been kept.
      if (at > b.size()) break;
      continue;
    }
    // A data chunk that claims more than the file holds, as in a recording cut short, gives the
    // bytes that are there, provided the format came first.
    if (id_is(head, "data") && format) {
      data = b.subspan(body);
      break;
    }
    if (id_is(head, "data") || id_is(head, "fmt ")) return kelo::err(WavError::MissingFormat);
    break;
  }
  if (!format) return kelo::err(WavError::MissingFormat);
  if (!data) return kelo::err(WavError::MissingData);
  return Chunks{*format, *data};
}

// Maps -32768 to exactly -1 and 32767 to just below 1.
constexpr float kScale = 1.0f / 32768.0f;

}  // namespace

std::string_view to_string(WavError e) noexcept {
  switch (e) {
    case WavError::NotRiffWave: return "NotRiffWave";
    case WavError::MissingFormat: return "MissingFormat";
    case WavError::MissingData: return "MissingData";
    case WavError::NotPcm: return "NotPcm";
    case WavError::Not16Bit: return "Not16Bit";
    case WavError::BadLayout: return "BadLayout";
    case WavError::TooLong: return "TooLong";
    // Shares the final return, which also gives values outside the enum a name.
    case WavError::Empty: break;
  }
  return "Empty";
}

kelo::Result<kelo::infer::WipingFloats, WavError> wav_to_mono_16k(std::span<const std::uint8_t> bytes) {
  auto chunks = walk(bytes);
  if (!chunks) return kelo::err(chunks.error());
  const Format& f = chunks->format;
  // Format tag 1 is plain integer PCM; other encodings are turned away.
  if (f.tag != 1) return kelo::err(WavError::NotPcm);
  if (f.bits != 16) return kelo::err(WavError::Not16Bit);
  if (f.channels < 1 || f.rate < kMinWavRate || f.rate > kMaxWavRate) return kelo::err(WavError::BadLayout);
  // An odd last byte is dropped: 5 bytes hold 2 samples.
  const std::size_t samples = chunks->data.size() / 2;
  const std::size_t channels = f.channels;
  if (samples % channels != 0) return kelo::err(WavError::BadLayout);
  const std::size_t frames = samples / channels;
  // frames < 2^31 and 16000 < 2^14: the product fits in 64 bits.
  const std::uint64_t ceil_out = (static_cast<std::uint64_t>(frames) * 16000 + f.rate - 1) / f.rate;
  // The rounded-up length is checked before any output is allocated.
  if (ceil_out > kMaxMonoSamples) return kelo::err(WavError::TooLong);
  // From here on frames is at least 1, which the index of the last frame below depends on.
  if (samples == 0) return kelo::err(WavError::Empty);

  const std::uint8_t* pcm = chunks->data.data();
  // The mean of two is an exact halving; other counts divide as stated.
  const auto mono = [&](std::size_t frame) -> float {
    const std::uint8_t* p = pcm + frame * channels * 2;
    if (channels == 1) return static_cast<float>(i16_at(p)) * kScale;
    if (channels == 2) return (static_cast<float>(i16_at(p)) + static_cast<float>(i16_at(p + 2))) * 0.5f * kScale;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += static_cast<float>(i16_at(p + 2 * c));
    return (sum / static_cast<float>(channels)) * kScale;
  };

  kelo::infer::WipingFloats out;
  // No resampling is needed at the target rate, so each frame gives one output sample.
  if (f.rate == 16000) {
    out.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) out.push_back(mono(i));
    return out;
  }
  const double n = static_cast<double>(frames);
  const double length = std::round(n * (16000.0 / static_cast<double>(f.rate)));
  if (length > static_cast<double>(kMaxMonoSamples)) return kelo::err(WavError::TooLong);
  // A very short clip can round to nothing: one frame at 48000 Hz is a third of a sample.
  if (length < 1.0) return kelo::err(WavError::Empty);
  const auto count = static_cast<std::size_t>(length);
  out.reserve(count);
  // Input frames per output sample: 3 at 48000 Hz, 1.5 at 24000 Hz.
  const double step = static_cast<double>(f.rate) / 16000.0;
  const std::size_t last = frames - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const double p = static_cast<double>(i) * step;
    // p is never negative: truncation is its floor.
    const auto j = static_cast<std::size_t>(p);
    const float a = mono(std::min(j, last));
    // The last frame stands in for the one after it. With 4 frames at 24000 Hz, output 2 falls on
    // frame 3, and frame 4 does not exist.
    const float b = mono(std::min(j + 1, last));
    // Linear interpolation: at 24000 Hz output 1 has p = 1.5 and lies halfway between frames 1 and
    // 2.
    out.push_back(a + static_cast<float>(p - static_cast<double>(j)) * (b - a));
  }
  return out;
}

}  // namespace desktop::local_inference
