#include "kelo_format/crdt_decode.hpp"

#include "automerge/document.hpp"

namespace kelo_format::crdt_decode {

std::optional<kelo::SecretBytes> decode_note(std::span<const std::uint8_t> document) {
  auto doc = automerge::Document::load(document);
  if (!doc) return std::nullopt;
  auto text = doc->text();
  if (!text) return std::nullopt;
  kelo::SecretBytes out(text->begin(), text->end());
  kelo::secure_wipe(text->data(), text->capacity());
  return out;
}

}  // namespace kelo_format::crdt_decode
