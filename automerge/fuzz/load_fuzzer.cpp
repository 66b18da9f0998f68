// libFuzzer target: arbitrary bytes as a saved document and as a change.
// Loading must either refuse cleanly or give a document that reads, saves
// and reloads to the same heads and text; reading only the text must give
// what the load gives.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "automerge/automerge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace automerge;
  ByteView in(data, size);
  auto d = Document::load(in);
  // Reading only the text agrees with the full load: the same text, or a
  // refusal of the same kind.
  auto only_text = Document::load_text(in);
  if (d) {
    auto text = d->text();
    if (text.has_value() != only_text.has_value() || (text && *text != *only_text)) std::abort();
    if (!text && text.error().kind != only_text.error().kind) std::abort();
    (void)d->changes();
    auto heads = d->heads();
    if (!heads.empty()) (void)d->text_at(heads);
    for (bool compress : {false, true}) {
      auto saved = d->save(compress);
      if (!saved) std::abort();
      auto again = Document::load(*saved);
      if (!again || again->heads() != heads) std::abort();
      auto t2 = again->text();
      if (text.has_value() != t2.has_value() || (text && *text != *t2)) std::abort();
    }
    if (text && d->splice(0, 0, "x")) (void)d->commit(1);
  } else if (only_text || only_text.error().kind != d.error().kind) {
    std::abort();
  }
  Document empty;
  (void)empty.apply_change(in);
  (void)decode_change(in);
  return 0;
}
