// libFuzzer target for the model server's reply readers (/api/generate and
// /api/chat bodies). Whatever text one accepts is UTF-8 and no longer than
// the body it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelo/utf8.hpp"
#include "kelo_core/local_inference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelo_core::inference;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& text : {ollama_generate_reply(body), ollama_chat_reply(body)}) {
    if (text && (!kelo::utf8::is_valid(*text) || text->size() > body.size())) std::abort();
  }
  return 0;
}
