// An engine for tests that stands in for the on-device one where a test
// needs the backend to exist but never to answer: every generation is
// NotReady.
//
// Thread safety: any thread (it keeps no state).
#pragma once

#include <memory>

#include "kelo_core/local_inference.hpp"

namespace kelo_core::testing {

class UnreadyEngine final : public inference::Engine {
 public:
  using EngineError = inference::EngineError;
  inference::EngineResult<std::string> infer(std::string_view) override {
    return kelo::err(EngineError::NotReady);
  }
  inference::EngineResult<std::string> chat_streaming(
      std::string_view, std::span<const inference::ChatMessage>,
      const inference::TokenCallback&) override {
    return kelo::err(EngineError::NotReady);
  }
};

inline std::shared_ptr<inference::Engine> unready_engine() { return std::make_shared<UnreadyEngine>(); }

}  // namespace kelo_core::testing
