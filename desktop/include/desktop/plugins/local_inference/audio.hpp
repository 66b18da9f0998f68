// The audio attachments speech transcription reads: RIFF/WAVE files of 16-bit integer PCM (what the
// recorder writes, and what most tools export), turned into the 16 kHz mono floats the speech model takes.
// A pure function of its input: no files, no state, no logging.
//
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_infer/whisper.hpp"  // WipingFloats

namespace desktop::local_inference {

// Declaration order is the order in which the conditions are tested.
enum class WavError : std::uint8_t { NotRiffWave, MissingFormat, MissingData, NotPcm, Not16Bit, BadLayout, TooLong, Empty };
std::string_view to_string(WavError e) noexcept;

// About 34 min 57 s at 16 kHz: the longest recording transcribed.
inline constexpr std::size_t kMaxMonoSamples = std::size_t{1} << 25;
inline constexpr std::uint32_t kMinWavRate = 4000;
inline constexpr std::uint32_t kMaxWavRate = 384000;

// The chunks are walked in order and the last complete "fmt " and "data" count; a final "data" cut short
// (after its "fmt ") runs to the end of the file and an odd last byte is dropped. Every channel is mixed
// down to their mean and the result resampled linearly (no low-pass) to 16 kHz. The output's length is
// checked against kMaxMonoSamples before any sample is converted, and no size read from the file makes a
// read leave `bytes`.
kelo::Result<kelo::infer::WipingFloats, WavError> wav_to_mono_16k(std::span<const std::uint8_t> bytes);

}  // namespace desktop::local_inference
