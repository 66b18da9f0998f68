// libFuzzer target for the tokenizer.json loader and encoder. The input is a
// tokenizer.json, a NUL byte and a text (no NUL: the whole input is the file
// and the text is fixed). Whatever loads encodes UTF-8 text with the special
// tokens matched and split, and every id it gives is in the vocabulary.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelo_infer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelo::infer::Tokenizer;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string_view json = in.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? "Hello <|im_start|>world 12 ü" : in.substr(nul + 1);
  auto tok = Tokenizer::from_json(json);
  if (!tok) return 0;
  for (const bool add : {false, true}) {
    for (const bool split : {false, true}) {
      const auto ids = tok->encode(text, add, split);
      if (!ids) continue;
      for (const auto id : *ids)
        if (id >= tok->vocab_size()) std::abort();
      (void)tok->decode(*ids, !add);
    }
  }
  return 0;
}
