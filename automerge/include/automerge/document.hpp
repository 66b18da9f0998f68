// An Automerge document restricted to what notes use: a root map whose key
// "text" holds one text object. Reads and writes the Automerge binary
// formats byte for byte like the reference implementation, so change hashes
// agree across implementations.
//
// What a newer peer may write loads and saves back unchanged: nested maps
// (and tables), a text object inside a nested map, a map under "text" (then
// there is no text), and values of any type, counters included. Refused as
// Unsupported: lists, counter increments, marks, text elements other than
// strings, and bundle chunks. Refused as Malformed: anything the reference
// implementation refuses, including non-canonical encodings, missing
// required columns and data left over after a chunk's fields.
//
// Editing is transactional: put_text_object() and splice() add operations
// to an open transaction that commit() turns into one change. Reads (text(),
// text_length()) see the open transaction; history and heads see committed
// changes only. save(), merge(), apply_changes() and set_actor() refuse with
// PendingOps while a transaction is open.
//
// Not thread-safe; one document per thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automerge/types.hpp"
#include "kelo/zeroizing.hpp"

namespace automerge {

// The unit in which text positions and lengths are counted.
enum class TextUnit {
  Utf16,      // UTF-16 code units (what JavaScript editors count)
  CodePoint,  // Unicode scalar values
  Utf8,       // bytes of the UTF-8 text
};

class Executor;

// What one load may take on.
struct LoadOptions {
  // Threads a large document's checking may borrow (see load()).
  Executor* executor = nullptr;
  // The ops the document may hold (stored ones, recreated deletes and
  // those of held-back changes); 0, or more than this layer's own bound,
  // is that bound. A document loaded with a smaller bound keeps it: edits,
  // merges and changes that would pass it fail as TooLarge.
  std::size_t max_ops = 0;
  // Called once, on the loading thread, with the ops the input declares,
  // after they were checked against the bound and before anything is
  // built for them: a caller may wait there until memory is free.
  void (*before_build)(void* context, std::size_t ops) = nullptr;
  void* context = nullptr;
};

class Document {
 public:
  // A new empty document with a random 16-byte actor.
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Loads a file: chunks back to back (a document chunk, then any change
  // chunks, which are applied; changes whose dependencies are missing are
  // held back). A file of bare change chunks must hold every dependency.
  // Empty input is an empty document. The actor is random.
  static Result<Document> load(ByteView bytes);
  // The same, with a large document's checking spread over `executor`'s
  // threads besides the caller's (small documents load on the caller
  // alone); the result is the same either way.
  static Result<Document> load(ByteView bytes, Executor& executor);
  static Result<Document> load(ByteView bytes, const LoadOptions& options);
  // The text load(bytes, options) then text() give, with the same errors,
  // without keeping the document: a note of typed text is read as runs of
  // characters rather than an op each, which takes a fraction of the time
  // and memory.
  static Result<kelo::SecretString> load_text(ByteView bytes, const LoadOptions& options = {});
  // Only the fast half of load_text: the text when the file reads as runs
  // of typed characters (load(bytes, options) would then succeed with that
  // text), none otherwise (load() decides: it may still succeed, or refuse).
  static std::optional<kelo::SecretString> load_text_runs(ByteView bytes, const LoadOptions& options = {});

  // An independent copy (same changes in the same order, held-back queue and
  // actor; any open transaction is not copied): it saves to the same bytes.
  Document fork() const;

  // --- actor --------------------------------------------------------------
  const ActorId& actor() const;
  // Affects only later changes. Refused (PendingOps) inside a transaction;
  // an empty actor is refused as Malformed.
  Result<void> set_actor(ActorId actor);

  // --- editing ------------------------------------------------------------
  // Puts a new empty text object under the root key "text" (overwriting any
  // current value there).
  Result<void> put_text_object();
  // Inserts `insert` at `pos` and deletes `del` units after it, in the text
  // under root "text". Inserts are written before deletes; each Unicode
  // scalar value becomes one element. Invalid UTF-8 in `insert` is refused
  // (OutOfRange is not used for that: Malformed).
  Result<void> splice(std::size_t pos, std::size_t del, std::string_view insert,
                      TextUnit unit = TextUnit::Utf16);
  // Commits the open transaction as one change with this time and no
  // message (past the ops one change may hold, 2^21, as several changes
  // in a row, each resting on the one before). Returns the new (last)
  // change's hash, or nullopt when the transaction held no operation
  // (then nothing changes). A document stores each time
  // as its difference from the previous change's: a time too far from that
  // one for the difference to fit 64 bits is clamped to the furthest that
  // does. Held-back changes by this document's actor are dropped (they can
  // no longer apply in sequence).
  std::optional<ChangeHash> commit(std::int64_t time);
  bool has_pending_ops() const;
  // Whether the open transaction can take `ops` more ops (TooLarge when
  // the document's op bound or change bound would be passed; Malformed
  // when the op counter would): an edit
  // made of several splices checks its whole size first, so it is never
  // left half applied.
  Result<void> check_room(std::size_t ops) const;
  // The ops this document may hold (see LoadOptions::max_ops).
  std::size_t max_ops() const;

  // --- reading ------------------------------------------------------------
  // Text of the object under root "text" (UTF-8), or NoText. A note's text
  // is decrypted content, so it comes back in a wiping string.
  Result<kelo::SecretString> text() const;
  Result<std::size_t> text_length(TextUnit unit = TextUnit::Utf16) const;
  // Id of the object under root "text" as "<counter>@<actor hex>" (of any
  // object type), or nullopt when the key is missing or holds a plain value.
  std::optional<std::string> text_object_id() const;
  // Text as of the given heads: only the changes they reach (themselves
  // included). UnknownChange when a hash is not in the document.
  Result<kelo::SecretString> text_at(std::span<const ChangeHash> heads) const;

  // Sorted ascending by bytes.
  std::vector<ChangeHash> heads() const;
  // All committed changes in document order (each after its dependencies).
  std::vector<ChangeInfo> changes() const;
  std::size_t change_count() const;
  bool has_change(const ChangeHash& hash) const;
  // The encoded change chunk of one change.
  Result<Bytes> change_bytes(const ChangeHash& hash) const;
  // The chunk of the last change committed on this document object.
  std::optional<Bytes> last_local_change() const;
  // Chunks of the changes held back for missing dependencies, in arrival order.
  std::vector<Bytes> queued_changes() const;

  // --- persistence --------------------------------------------------------
  // One document chunk (columns of 256 bytes or more deflated when
  // `compress`), followed by the chunks of held-back changes (uncompressed).
  // PendingOps while a transaction is open.
  Result<Bytes> save(bool compress = true) const;

  // --- combining ----------------------------------------------------------
  // Applies change chunks (plain or deflated) in order; known changes are
  // skipped, changes with missing dependencies wait in the queue until they
  // arrive. Chunks declaring more than 2^22 ops in all, or more than the
  // document has room for, are refused (TooLarge) before any is decoded;
  // a load holds the change chunks of its file to the same. Every chunk is decoded and checked on receipt, so a damaged one
  // is refused at once and never queued. Everything whose dependencies are
  // present is applied in this one call, even after a failure; the error
  // returned is that of the first of these chunks that failed. A held-back
  // change from an earlier call that fails once released is dropped without
  // failing this call. A change whose time is too far from the last
  // change's to be stored is refused (Malformed).
  Result<void> apply_changes(std::span<const Bytes> chunks);
  Result<void> apply_change(ByteView chunk);
  // Applies the changes of `other` that this document lacks.
  Result<void> merge(const Document& other);

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  static Result<Document> load_with(ByteView bytes, const LoadOptions& options);
  std::unique_ptr<Impl> impl_;
};

// One replacement in a text: `del` characters (Unicode scalar values)
// after the first `pos` replaced by `insert`.
struct CharSplice {
  std::size_t pos = 0, del = 0;
  std::string_view insert;
};

// A saved note of typed text (a file load_text_runs reads) held as runs of
// characters rather than an op each: an edit of it is saved in a fraction
// of the memory and time a loaded document takes, with the same bytes.
class SavedRuns {
 public:
  // None for a file load_text_runs() does not read (load() decides then).
  // The result reads from `bytes`, which must outlive it.
  static std::optional<SavedRuns> read(ByteView bytes, const LoadOptions& options = {});
  SavedRuns(SavedRuns&&) noexcept;
  SavedRuns& operator=(SavedRuns&&) noexcept;
  ~SavedRuns();

  const kelo::SecretString& text() const;
  // The actors of its changes, in no particular order.
  std::vector<ActorId> authors() const;
  // Sorted ascending by bytes.
  std::vector<ChangeHash> heads() const;
  // What changes() of the loaded document gives, from the rows alone.
  std::vector<ChangeInfo> changes() const;
  // What text_at(heads) of the loaded document gives, from the runs alone.
  Result<kelo::SecretString> text_at(std::span<const ChangeHash> heads) const;

  struct Saved {
    Bytes bytes;
    std::vector<ChangeHash> heads;  // sorted
    Bytes change;                   // the edit's (last) change chunk; empty when it made none
  };
  // What load(bytes, options), set_actor(actor), the splices applied in
  // order (TextUnit::CodePoint), commit(time) and save(compress) give,
  // byte for byte. None where an edit of the runs cannot give that (one
  // that passes a bound, or a position inside an element of several
  // characters, among others): the document then decides.
  std::optional<Saved> save_edited(const ActorId& actor, std::span<const CharSplice> splices, std::int64_t time,
                                   bool compress = true) const;

 private:
  struct Impl;
  explicit SavedRuns(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace automerge
