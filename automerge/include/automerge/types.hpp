// Value types shared by the Automerge document layer: change hashes, actor
// ids, the error every fallible call returns, and the per-change summary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace automerge {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The ops one change may hold: every reader refuses more, and a commit
// past it makes several changes in a row (see Document::commit).
inline constexpr std::size_t kMaxChangeOps = std::size_t{1} << 21;

// SHA-256 of a change chunk; identifies a change.
using ChangeHash = std::array<std::uint8_t, 32>;

// An actor names a writer; opaque bytes (16 in this product).
using ActorId = Bytes;

#define KELO_AUTOMERGE_ERROR_KINDS(X)                                         \
  X(Malformed) /* bytes are not a valid document/change (bad magic, checksum, \
                  encoding, non-canonical form, inconsistent history) */      \
  X(Unsupported) /* a valid file using something this layer does not model    \
                    (lists, counters' increments, marks, bundles) */          \
  X(NoText) /* the root key "text" is missing or is not a text object */      \
  X(OutOfRange) /* a splice position or length outside the text, or inside    \
                   one character */                                           \
  X(UnknownChange) /* a hash names no change of the document */               \
  X(DuplicateSeq) /* a change reuses an (actor, seq) of a different change */ \
  X(PendingOps) /* the call needs the open transaction committed first */     \
  X(TooLarge) /* more ops or changes than a document may hold (on load,       \
                 or by the edit that would pass the bound) */
enum class ErrorKind { KELO_AUTOMERGE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ErrorKind e) noexcept;

struct Error {
  ErrorKind kind;
  std::string detail;  // short description for logs; never holds document text
};

template <class T>
using Result = kelo::Result<T, Error>;

// One change of a document's history.
struct ChangeInfo {
  ChangeHash hash{};
  ActorId actor;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;  // as stored; milliseconds since the epoch for ours
  std::optional<std::string> message;
  std::vector<ChangeHash> deps;  // sorted ascending
  std::size_t op_count = 0;
  std::size_t size = 0;  // bytes of the encoded (uncompressed) change chunk
};

// Lower-case hex, two digits per byte.
std::string to_hex(ByteView bytes);
inline std::string to_hex(const ChangeHash& h) { return to_hex(ByteView(h.data(), h.size())); }

// Parses 64 hex digits (either case) into a hash; nullopt otherwise.
std::optional<ChangeHash> hash_from_hex(std::string_view hex);
// Parses an even number of hex digits; nullopt otherwise.
std::optional<Bytes> bytes_from_hex(std::string_view hex);

// Decodes one change chunk (plain or deflated) without a document: its hash,
// fields and size. Refuses anything but exactly one valid canonical chunk.
Result<ChangeInfo> decode_change(ByteView chunk);

// Whether one change chunk holds an op on the root map under `key` (a put,
// a new object of any type, a delete); checked as decode_change checks.
Result<bool> change_writes_root_key(ByteView chunk, std::string_view key);

}  // namespace automerge
