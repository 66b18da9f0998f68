// The CRDT note document ("NC05" notes): an Automerge document whose root
// map holds one key, "text", whose text object is the whole note. This
// layer creates documents, applies a new full text as one change, reads the
// text, compares and merges two sealed copies of one note and reads the
// note's history. Sealing goes through the NC05 codec with the note's blob
// context, which is passed through unchanged.
//
// Every function is pure and synchronous (no files, locks or global state);
// callers run them on the blocking pool. Opened document bytes are held in
// wiping buffers on every path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automerge/document.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::plugins::notes::crdt_note {

using automerge::ActorId;
using automerge::ByteView;
using Bytes = std::vector<std::uint8_t>;
using DeviceId = std::array<std::uint8_t, 16>;

// In this order.
enum class CrdtNoteError : std::uint8_t {
  CannotDecrypt = 0,     // the blob does not open with the context
  Malformed = 1,         // not a document, no readable root "text", a failed
                         // read/merge/update, or another sealing failure
  PlaintextTooLarge = 2, // the saved document exceeds the NC05 content limit,
                         // its text does, or its history is past the ops a
                         // document may hold (on open, or by this edit)
  Csprng = 3,            // the random source failed while sealing
  RevisionNotFound = 4,  // a hash that does not parse or names no change
};
std::string_view to_string(CrdtNoteError e) noexcept;

// The key material an NC05 blob of one note opens and seals with, and the
// threads a large document's load may borrow (the runtime's blocking pool
// through kelo_format::CrdtExecutor; none: the calling thread alone).
struct BlobContext {
  std::span<const std::uint8_t, 32> items_key;
  std::span<const std::uint8_t, 16> header_id;  // the binding id in the header
  std::span<const std::uint8_t, 16> note_id;
  automerge::Executor* executor = nullptr;
};

struct CrdtRevision {
  std::string hash_hex;
  std::string actor_hex;
  std::int64_t timestamp_ms = 0;
  std::size_t change_size = 0;
  friend bool operator==(const CrdtRevision&, const CrdtRevision&) = default;
};

// In this order.
enum class MergeOutcome : std::uint8_t { Merged = 0, TookRemote = 1, KeptLocal = 2 };
std::string_view to_string(MergeOutcome o) noexcept;

// What a merge chose, with the text and heads of its result.
struct MergeDecision {
  std::vector<std::string> heads;
  kelo::SecretString text;
  MergeOutcome outcome = MergeOutcome::Merged;
  // Changes of the side that lost the deleted-marker rule which the result
  // does not hold (hex hashes, in that side's change order), with their
  // distinct actors. Empty unless both sides had moved on concurrently and
  // one carried a deletion. Non-empty means edits were set aside: the
  // caller keeps the losing copy and must not let this device write with a
  // discarded actor again (see device_note_actor).
  std::vector<std::string> discarded;
  std::vector<ActorId> discarded_actors;
};

// A merge of two sealed copies: the result sealed.
struct CrdtNoteMerge : MergeDecision {
  Bytes blob;
};

// The same merge on opened documents: `doc` is the result (the merged
// local document, or the side taken whole).
struct CrdtDocMerge : MergeDecision {
  automerge::Document doc;
};

struct NoteEdit {
  Bytes blob;
  std::vector<std::string> heads;
};

// --- Actors of this device ------------------------------------------------
//
// A device writes with its durable 16-byte device id. After a merge set
// aside this device's latest changes, the next change under that actor
// would reuse a sequence number of a set-aside change, which every peer
// holding it refuses; the device then moves to a derived actor: the id
// followed by one counter byte (1..255). History attributes both forms to
// the device.

// The id itself for counter 0, else the id and the counter byte.
ActorId device_actor(const DeviceId& device_id, std::uint8_t counter);
// The device an actor belongs to: a 16-byte actor is a device id, a 17-byte
// actor with a non-zero last byte a derived one; anything else none.
std::optional<DeviceId> actor_device_id(ByteView actor);
// The same from the actor's hex text (either case).
std::optional<DeviceId> actor_hex_device_id(std::string_view actor_hex);
// The actor the device writes its next change of `doc` with: its newest
// actor (highest counter) found in the document, moved one past the newest
// of its actors in `retired` when that is not below it. None when the
// counter would pass 255.
std::optional<ActorId> device_note_actor(const DeviceId& device_id, const automerge::Document& doc,
                                         std::span<const ActorId> retired = {});

// --- Documents ------------------------------------------------------------

// The saved bytes (not sealed) of a new document holding `text` as one
// change at `time_ms`, written by `actor`. Malformed for an empty actor or
// a text that is not UTF-8.
kelo::Result<Bytes, CrdtNoteError> encode_note_at_millis(std::string_view text, const ActorId& actor,
                                                         std::int64_t time_ms);

// Applies `new_text` as one change (none when the text is unchanged) and
// seals the result anew. An actor of 16 bytes is a device id and writes
// through device_note_actor (with `retired`); any other given actor is set
// as is; without one the change carries the actor a loaded document gets.
kelo::Result<NoteEdit, CrdtNoteError> encode_note_edit_at_millis(ByteView blob, std::string_view new_text,
                                                                 const std::optional<ActorId>& actor,
                                                                 const BlobContext& ctx, std::int64_t time_ms,
                                                                 std::span<const ActorId> retired = {});

// The same on a document already opened: the change is applied to `doc`,
// which is then sealed. PlaintextTooLarge when the document's history has
// no room for the change (`doc` is then left as it was).
kelo::Result<NoteEdit, CrdtNoteError> edit_note_doc_at_millis(automerge::Document& doc, std::string_view new_text,
                                                              const std::optional<ActorId>& actor,
                                                              const BlobContext& ctx, std::int64_t time_ms,
                                                              std::span<const ActorId> retired = {});

// Opens a sealed note and loads its document (CannotDecrypt, Malformed;
// PlaintextTooLarge past the ops a note may hold, checked before the
// document is built, or for a text past the content limit). The document
// keeps that op bound for its later edits.
kelo::Result<automerge::Document, CrdtNoteError> open_note_doc(ByteView blob, const BlobContext& ctx);
// A sealed note opened without building its document: the saved bytes
// (to load later with load_note_doc, which then gives the same document and
// errors open_note_doc would) and, when they read as runs of typed text, the
// note's text, checked as open_note_doc checks it. Without a text only the
// full load can tell whether the note reads at all.
struct OpenedNote {
  kelo::SecretBytes saved;
  std::optional<kelo::SecretString> text;
};
kelo::Result<OpenedNote, CrdtNoteError> open_note_saved(ByteView blob, const BlobContext& ctx);
kelo::Result<automerge::Document, CrdtNoteError> load_note_doc(const kelo::SecretBytes& saved,
                                                               automerge::Executor* executor);
// Saves the document and seals it anew (fresh item key and nonces).
kelo::Result<Bytes, CrdtNoteError> seal_note_doc(const automerge::Document& doc, const BlobContext& ctx);

kelo::Result<kelo::SecretString, CrdtNoteError> doc_text(const automerge::Document& doc);
// The id of the object under root "text" (any type), or none.
std::optional<std::string> note_text_id(const automerge::Document& doc);
// Heads as 64-digit lower-case hex, ascending.
std::vector<std::string> doc_heads_hex(const automerge::Document& doc);

// (differs, heads): differs unless the blob's heads equal `expected`
// element by element.
kelo::Result<std::pair<bool, std::vector<std::string>>, CrdtNoteError> nc05_convergence(
    ByteView blob, std::span<const std::string> expected, const BlobContext& ctx);

// Merges the remote copy of a note into the local one. Without a deleted
// marker on either side: an ordinary merge, sealed anew (Merged). With one:
// when one side already holds the other's whole history, that side is
// taken byte for byte (a restore or an undelete made after a deletion
// survives); only when both moved on concurrently does the marker rule
// choose (a deleted side over a live one, then the greater marker text,
// the greater text, the greater heads; ties to remote), and what the loser
// had on its own is reported in `discarded`.
kelo::Result<CrdtNoteMerge, CrdtNoteError> merge_crdt_note_blobs(ByteView local, ByteView remote,
                                                                 const BlobContext& ctx);
// The rule above on opened documents, nothing sealed (Malformed only).
kelo::Result<CrdtDocMerge, CrdtNoteError> merge_crdt_note_docs(automerge::Document local, automerge::Document remote);

// Every change, oldest first (each after its dependencies). An edit of
// more ops than one change may hold was committed as several changes in a
// row: it is one revision, named by its last change, its size the sum of
// theirs.
kelo::Result<std::vector<CrdtRevision>, CrdtNoteError> crdt_note_history(ByteView blob, const BlobContext& ctx);

// The text as of one change (that change and everything it depends on).
kelo::Result<kelo::SecretString, CrdtNoteError> crdt_note_text_at(ByteView blob, const BlobContext& ctx,
                                                                  std::string_view hash_hex);

// The strict timestamp under the frontmatter key "deleted", or none.
std::optional<std::string> deleted_marker(std::string_view text);

}  // namespace kelo_core::plugins::notes::crdt_note
