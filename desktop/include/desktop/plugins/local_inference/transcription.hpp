// The transcription side of the "local-inference" plugin: the capability report (what works on this
// computer and why not), the transcripts kept in the vault's sealed attachment text cache, and the probes
// a test reads the transcription job's wiping through.
//
// Thread safety: the report reads the selection state's questions only; the cache functions block and
// belong on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo_core/local_inference.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::local_inference {

struct FeatureStatus {
  bool available = false;
  std::optional<kelo_core::inference::EngineError> cause;  // none when available
  friend bool operator==(const FeatureStatus&, const FeatureStatus&) = default;
};

struct AiCapabilityReport {
  std::string backend_id;
  kelo_core::inference::BackendClass backend_class = kelo_core::inference::BackendClass::InProcessLocal;
  FeatureStatus generation;
  FeatureStatus transcription;
  FeatureStatus auto_tag;
};
// {"compiled": true, "backend_id", "backend_class", "generation", "transcription", "auto_tag"}, each
// feature {"available", "cause"} with the cause as its snake_case kind code or null.
std::string to_json_text(const AiCapabilityReport& r);

// No file work: the selection state's and the engines' own answers, with the two model facts the caller
// read from the model store.
AiCapabilityReport capability_report_from(const kelo_core::inference::LocalInferenceState& state,
                                          bool generation_recorded, bool transcription_present);

// Tests: each is called once the job has overwritten what it held, before the memory is freed.
struct TranscriptionProbes {
  std::function<void(std::span<const std::uint8_t> audio)> audio_wiped{};
  std::function<void(std::span<const float> samples)> samples_wiped{};
};

}  // namespace desktop::local_inference
