// libFuzzer target for a side-loaded chat model: any bytes as model.gguf,
// read, turned into a model as the on-device engine does, and run a few
// tokens forward on one thread. What builds must run: a forward may refuse
// only for the reasons it names (no token, one outside the vocabulary, a
// full cache), never for the weights it was built with. The seeds are tiny
// models (width 32, one layer) from tools/make_test_models.py's writer, tied
// in F32 and F16, untied in Q8_0.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/qwen2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelo::infer;
  const auto file = gguf::File::read(std::span<const std::uint8_t>(data, size));
  if (!file) return 0;
  const auto config = qwen2_config(*file);
  if (!config) return 0;
  const auto model = Qwen2Model::build(*config, file->lookup());
  if (!model) return 0;
  auto session = Qwen2Session::create(*model, std::min<std::size_t>(3, config->context_length));
  if (!session) std::abort();
  const std::uint32_t prompt[] = {0, config->vocab - 1};
  const std::size_t n = std::min<std::size_t>(2, session->capacity());
  if (!session->forward(std::span(prompt, n), nullptr)) std::abort();
  if (session->position() < session->capacity()) {
    const std::uint32_t next = config->vocab / 2;
    const auto logits = session->forward(std::span(&next, 1), nullptr);
    if (!logits || logits->size() != config->vocab) std::abort();
  }
  const std::uint32_t outside = config->vocab;
  session->truncate(0);
  if (session->forward(std::span(&outside, 1), nullptr)) std::abort();
  return 0;
}
