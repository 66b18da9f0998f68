// The text of a note stored as a CRDT document ("NC05" notes): the Automerge
// document's root key "text". Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace automerge {
class Executor;
}

namespace kelo_format::crdt_decode {

// The ops one note's document may hold: twice those of the largest text
// a note may hold (MAX_PLAINTEXT_LEN) typed once. A few bytes of
// run-length columns can declare millions of ops, and each costs memory
// and time to build, so a document past this is refused before it is
// built, wherever a note is opened, and an edit that would pass it is
// refused as a size error.
inline constexpr std::size_t kMaxNoteOps = std::size_t{1} << 25;

// Loads of large notes share this many ops at a time across the process
// (a load needing more waits for the others to finish; one larger than the
// whole budget waits for all of them): many notes read at once, as a title
// batch does, then cost what two of the largest notes cost.
inline constexpr std::size_t kSharedLoadOps = std::size_t{1} << 23;

// A share of that budget, held for as long as this lives; taking it waits
// until that many ops (at most the whole budget) are free. Every note load
// of decode_note_text holds one from when its ops are counted until its
// text is out.
class SharedLoadOps {
 public:
  SharedLoadOps() = default;
  explicit SharedLoadOps(std::size_t ops) { take(ops); }
  ~SharedLoadOps();
  SharedLoadOps(const SharedLoadOps&) = delete;
  SharedLoadOps& operator=(const SharedLoadOps&) = delete;
  // Takes `ops` unless a share is already held.
  void take(std::size_t ops);

 private:
  std::size_t held_ = 0;
};

enum class DecodeFailure : std::uint8_t {
  NotANote,  // not a document, or no text object under root "text"
  TooLarge,  // past the ops a note may hold, or its text past the content limit
};

// The note text as UTF-8 in a wiping buffer. A large document's load
// borrows threads from `executor` when given (see CrdtExecutor).
kelo::Result<kelo::SecretBytes, DecodeFailure> decode_note_text(std::span<const std::uint8_t> document,
                                                                automerge::Executor* executor = nullptr);

// The same text as a wiping string, as the document load gives it (no copy
// made on the way). Like every string value of a document, it is valid UTF-8.
kelo::Result<kelo::SecretString, DecodeFailure> decode_note_string(std::span<const std::uint8_t> document,
                                                                   automerge::Executor* executor = nullptr);

// The same, any failure as none (a plain string value under "text" gives
// none).
std::optional<kelo::SecretBytes> decode_note(std::span<const std::uint8_t> document,
                                             automerge::Executor* executor = nullptr);

}  // namespace kelo_format::crdt_decode
