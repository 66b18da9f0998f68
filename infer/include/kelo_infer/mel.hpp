// Whisper's log-mel front end for 16 kHz mono samples: a 400-point FFT of
// periodic-Hann frames every 160 samples, the power spectrum's 201 bins
// weighted by a Slaney mel bank, log10, floored at max − 8, then v/4 + 1.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_infer/whisper.hpp"  // WipingFloats, ModelError

namespace kelo::infer {

inline constexpr std::size_t kMelFftSize = 400;
inline constexpr std::size_t kMelHop = 160;
inline constexpr std::size_t kMelBins = 201;

// bands x 201 weights, band by band, computed in double and stored as float.
std::vector<float> mel_filters(std::size_t bands);

// The log-mel of `samples`: bands rows of frames values, band by band, where
// frames is samples/160 padded to a multiple of 1500 plus 1500 more of
// silence. Each frame is centred on its hop (200 samples of reflection at
// both ends). `bank` is mel_filters(bands). Refused (Kind::Input) when
// bank's size is not bands x 201.
Result<WipingFloats, ModelError> log_mel(std::span<const float> samples, std::span<const float> bank,
                                         std::size_t bands, Pool* pool);

}  // namespace kelo::infer
