// The on-device engine: a Qwen2 chat model (and a small one for tags) from a GGUF file with its
// tokenizer.json, run on this machine's CPU by our own inference library. The models are found through the
// model store's marker files, loaded on first use and kept until invalidated.
//
// Thread safety: every operation may be called from any thread; one engine-wide lock admits one model
// operation at a time. Every operation blocks and belongs on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kelo_core/local_inference.hpp"

namespace desktop::local_inference {

// What one finished generation did, for tests.
struct GenerationTrace {
  std::vector<std::uint32_t> prompt;
  std::vector<std::uint32_t> sampled;  // every sampled id, the end token included when it ended the run
  std::optional<std::uint32_t> eos;    // the model's end token, when its tokenizer has one
  std::size_t bound = 0;
};

struct LocalEngineOptions {
  // Where the model store keeps its markers; none: no model can be chosen.
  std::optional<std::filesystem::path> app_data_dir;
  // The application's resource directory; the default tag model lies under it.
  std::optional<std::filesystem::path> resource_dir;
  // Tests: called after every generation that ran, and with each token as it is sampled.
  std::function<void(const GenerationTrace&)> trace{};
  std::function<void(std::uint32_t)> sampled{};
};

std::shared_ptr<kelo_core::inference::Engine> make_local_engine(LocalEngineOptions options);

}  // namespace desktop::local_inference
