// The text of a note stored as a CRDT document ("NC05" notes): the Automerge
// document's root key "text". Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kelo/zeroizing.hpp"

namespace automerge {
class Executor;
}

namespace kelo_format::crdt_decode {

// The note text as UTF-8 in a wiping buffer, or none when the bytes do not
// load as a document or its root key "text" does not hold a text object (a
// plain string value there gives none). A large document's load borrows
// threads from `executor` when given (see CrdtExecutor).
std::optional<kelo::SecretBytes> decode_note(std::span<const std::uint8_t> document,
                                             automerge::Executor* executor = nullptr);

}  // namespace kelo_format::crdt_decode
