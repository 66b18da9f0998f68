// The on-device engine's failure log: a failed stage of loading or running a model is one ERROR line with
// its stage name (and the I/O kind, or a DEBUG line with the library's text); the caller gets back the code
// it named.
#pragma once

#include <string_view>

#include "kelo/log/log.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::local_inference {

inline constexpr std::string_view kAiLogTarget = "kelo::ai";

inline kelo_core::inference::EngineError io_stage_fail(std::string_view stage, kelo_format::IoFailureKind kind,
                                                       kelo_core::inference::EngineError code) {
  kelo::log::error(kAiLogTarget, "AI engine IO stage failed",
                   {{"stage", stage}, {"io_failure_kind", kelo_format::to_string(kind)}});
  return code;
}

inline kelo_core::inference::EngineError fmt_stage_fail(std::string_view stage, std::string_view detail,
                                                        kelo_core::inference::EngineError code) {
  kelo::log::error(kAiLogTarget, "AI engine stage failed", {{"stage", stage}});
  kelo::log::debug(kAiLogTarget, "AI engine stage failure detail", {{"stage", stage}, {"detail", detail}});
  return code;
}

}  // namespace desktop::local_inference
