// libFuzzer target for the WAV decoder of speech transcription: any bytes as
// an audio attachment. What decodes is within the length limit, and each
// sample is a finite value in [-1, 1].
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/plugins/local_inference/audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace li = desktop::local_inference;
  const auto mono = li::wav_to_mono_16k(std::span<const std::uint8_t>(data, size));
  if (!mono) return 0;
  if (mono->size() > li::kMaxMonoSamples) std::abort();
  for (const float s : *mono)
    if (!std::isfinite(s) || s < -1.0f || s > 1.0f) std::abort();
  return 0;
}
