#include "kelo_infer/mel.hpp"

namespace kelo::infer {

// Placeholder until the speech front end lands.
std::vector<float> mel_filters(std::size_t bands) { return std::vector<float>(bands * kMelBins, 0.0f); }

Result<WipingFloats, ModelError> log_mel(std::span<const float>, std::span<const float>, std::size_t, Pool*) {
  return err(ModelError{ModelError::Kind::Model, "log-mel not built"});
}

}  // namespace kelo::infer
