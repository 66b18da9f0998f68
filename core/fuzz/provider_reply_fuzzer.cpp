// libFuzzer target for the remote providers' reply readers: any body is read
// as each provider's chat reply and model list. A reply's text and every
// model id read are UTF-8, and an id is never empty.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kelo/utf8.hpp"
#include "kelo_core/remote_provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelo_core::inference;
  const std::span<const std::uint8_t> body(data, size);
  for (const auto p : kRemoteProviders) {
    if (const auto text = provider_registry::parse_chat_reply(p, body); text && !kelo::utf8::is_valid(*text))
      std::abort();
    (void)provider_registry::reply_was_truncated(p, body);
    if (const auto models = provider_registry::parse_models_reply(p, body)) {
      for (const auto& m : *models)
        if (m.id.empty() || !kelo::utf8::is_valid(m.id)) std::abort();
    }
  }
  return 0;
}
