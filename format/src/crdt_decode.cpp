#include "kelo_format/crdt_decode.hpp"

#include "automerge/document.hpp"

namespace kelo_format::crdt_decode {

std::optional<kelo::SecretBytes> decode_note(std::span<const std::uint8_t> document,
                                             automerge::Executor* executor) {
  auto doc = executor ? automerge::Document::load(document, *executor) : automerge::Document::load(document);
  if (!doc) return std::nullopt;
  auto text = doc->text();
  if (!text) return std::nullopt;
  const auto bytes = text->bytes();
  return kelo::SecretBytes(bytes.begin(), bytes.end());
}

}  // namespace kelo_format::crdt_decode
