#include "kelo_infer/whisper.hpp"

namespace kelo::infer {

// Placeholder until the speech model lands: every entry point refuses.
struct WhisperModel::Impl {};
struct WhisperSession::State {};

namespace {
auto unbuilt() { return err(ModelError{ModelError::Kind::Model, "whisper model not built"}); }
}  // namespace

Result<WhisperConfig, ModelError> parse_whisper_config(std::string_view) { return unbuilt(); }

Result<WhisperModel, ModelError> WhisperModel::build(const WhisperConfig&, const TensorLookup&, cpu::Path) {
  return unbuilt();
}

WhisperSession::WhisperSession(const WhisperModel& model) : model_(&model) {}

Result<WhisperSession, ModelError> WhisperSession::create(const WhisperModel&) { return unbuilt(); }

Result<void, ModelError> WhisperSession::encode(std::span<const float>, Pool*) { return unbuilt(); }

void WhisperSession::clear_decoder_cache() noexcept {}

Result<std::span<const float>, ModelError> WhisperSession::decode(std::span<const std::uint32_t>, Pool*) {
  return unbuilt();
}

}  // namespace kelo::infer
