// Reading a provider's list of 2,000 models (the OpenAI dialect with its architecture records, and the
// Ollama dialect with details), as the model picker of Settings → AI gets it. Goal: 20 ms per list.
#include <string>

#include "kelo_core/remote_provider.hpp"
#include "min_median.hpp"

namespace {

using kelo_core::inference::RemoteProvider;

// Builds the reply in memory: a comma goes before each entry but the first, so n = 2 gives ids
// vendor/model-0 and vendor/model-1, and n = 0 still closes as an empty array.
std::string openai_list(int n) {
  std::string s = R"({"data":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"id":"vendor/model-)" + std::to_string(i) +
         R"(","name":"A model with a longer display name","created":1700000000,"context_length":131072,)"
         R"("pricing":{"prompt":"0.0000005","completion":"0.0000015"},"description":"Some text about the model )"
         R"(that providers send along with every entry, a few hundred bytes of it in practice.",)"
         R"("architecture":{"input_modalities":["text","image"],"output_modalities":["text"],)"
         R"("modality":"text+image->text","tokenizer":"Other"}})";
  }
  return s + "]}";
}

// Here the index goes into both name and model, so entry 3 reads model-3:latest in each; the other
// fields repeat unchanged.
std::string ollama_list(int n) {
  std::string s = R"({"models":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"name":"model-)" + std::to_string(i) + R"(:latest","model":"model-)" + std::to_string(i) +
         R"(:latest","modified_at":"2025-01-01T00:00:00Z","size":4661224676,"digest":"sha256:0123456789abcdef",)"
         R"("details":{"format":"gguf","family":"qwen2","families":["qwen2"],"parameter_size":"7B",)"
         R"("quantization_level":"Q4_K_M"}})";
  }
  return s + "]}";
}

void parse(benchmark::State& state, RemoteProvider p, const std::string& body) {
  // A view over the body without a copy, so body must outlive the loop; the callers' temporary
  // string lasts until parse returns.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  for (auto _ : state) {
    // The result is local to the loop body, so freeing the parsed list is timed along with reading
    // it.
    auto models = kelo_core::inference::provider_registry::parse_models_reply(p, bytes);
    // The 2000 must match the count both callers build with. An empty result is caught first,
    // before size() is read.
    if (!models || models->size() != 2000) state.SkipWithError("the list did not read");
    benchmark::DoNotOptimize(models);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}

// The list is built as an argument, before the timed loop starts.
void BM_OpenAiModels2000(benchmark::State& state) { parse(state, RemoteProvider::OpenRouter, openai_list(2000)); }
void BM_OllamaModels2000(benchmark::State& state) { parse(state, RemoteProvider::OllamaCloud, ollama_list(2000)); }

}  // namespace

BENCHMARK(BM_OpenAiModels2000)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
BENCHMARK(BM_OllamaModels2000)->Unit(benchmark::kMillisecond)->Apply(min_and_median);
