// The front door of the core's "notes" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automerge/document.hpp"
#include "kelo/rng.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

// The errors of the note commands as the web UI sees them: one enumeration
// per command, each value {"kind": <variant name>} plus "detail" for the
// variants that carry data: {"io_error_kind": <IoFailureKind name>} for Io
// and CommittedPendingPublish, {"cap": 100} for BatchTooLarge.
//
// Thread safety: plain values.

namespace kelo_core::plugins::notes::error {

// Declaration order is the order of the variants. A writer refuses text that
// is not UTF-8 (InvalidPlaintextEncoding): sealed, every read would refuse it.
enum class NoteUpdateErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, PlaintextTooLarge, CannotDecrypt,
  NotesDirNotADirectory, Io, JoinFailure, BaseMismatch, LiveSessionOpen, InvalidPlaintextEncoding,
};
// PlaintextTooLarge: the note opened but is past the size a note may have
// (its text, or the ops of its history); refused before it is built.
enum class NoteReadErrorKind : std::uint8_t {
  NoteNotFound, InvalidNoteId, VaultNotUnlocked, CannotDecrypt, InvalidPlaintextEncoding,
  NotesDirNotADirectory, Io, JoinFailure, PlaintextTooLarge,
};
// LiveSessionOpen: deleting under an open session would let its next flush
// bring the note back.
enum class NoteDeleteErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, NotesDirNotADirectory, Io, JoinFailure, LiveSessionOpen,
};
enum class NoteListErrorKind : std::uint8_t { VaultNotUnlocked, NotesDirNotADirectory, Io, JoinFailure };
enum class NoteTitleBatchErrorKind : std::uint8_t {
  VaultNotUnlocked, NotesDirNotADirectory, BatchTooLarge, Io, JoinFailure,
};
enum class NoteTitleErrorKind : std::uint8_t { CannotDecrypt, NoteNotFound, Io, JoinFailure, PlaintextTooLarge };
enum class NoteCreateErrorKind : std::uint8_t {
  VaultNotUnlocked, NoteAlreadyExists, PlaintextTooLarge, NotesDirNotADirectory, Io, JoinFailure,
  InvalidPlaintextEncoding,
};
// DuplicateNoteId: two entries for one note would stage one file twice.
enum class NoteBatchErrorKind : std::uint8_t {
  VaultNotUnlocked, InvalidNoteId, NoteNotFound, PlaintextTooLarge, CannotDecrypt,
  NotesDirNotADirectory, Io, CommittedPendingPublish, JoinFailure, LiveSessionOpen, DuplicateNoteId,
  InvalidPlaintextEncoding, BaseChanged,
};
enum class NoteSetFieldErrorKind : std::uint8_t {
  VaultLocked, InvalidNoteId, NoteNotFound, CannotDecrypt, NotApproved, FieldNotDeclared, FieldReserved,
  FieldChanged, InvalidField, ValueHasLineBreak, ValueTooLarge, LiveSessionOpen, PrefsUnreadable, Io, JoinFailure,
};

// The variant names ("NoteNotFound").
std::string_view to_string(NoteUpdateErrorKind k) noexcept;
std::string_view to_string(NoteReadErrorKind k) noexcept;
std::string_view to_string(NoteDeleteErrorKind k) noexcept;
std::string_view to_string(NoteListErrorKind k) noexcept;
std::string_view to_string(NoteTitleBatchErrorKind k) noexcept;
std::string_view to_string(NoteTitleErrorKind k) noexcept;
std::string_view to_string(NoteCreateErrorKind k) noexcept;
std::string_view to_string(NoteBatchErrorKind k) noexcept;
std::string_view to_string(NoteSetFieldErrorKind k) noexcept;

// The per-call cap of a title batch.
inline constexpr std::size_t kTitleBatchCap = 100;

// Whether the variant carries an IoFailureKind.
template <class Kind>
constexpr bool carries_io(Kind k) noexcept {
  const std::string_view name = to_string(k);
  return name == "Io" || name == "CommittedPendingPublish";
}

// One command's error: the variant and, for the variants that carry one, the
// I/O failure kind.
template <class Kind>
struct NoteCommandError {
  Kind kind;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  NoteCommandError(Kind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  NoteCommandError(Kind k, kelo_format::IoFailureKind io_kind) noexcept : kind(k), io(io_kind) {}
  static NoteCommandError io_failure(kelo_format::IoFailureKind io_kind) noexcept {
    return NoteCommandError(Kind::Io, io_kind);
  }

  // Data-less variants compare by kind alone.
  friend bool operator==(const NoteCommandError& a, const NoteCommandError& b) noexcept {
    return a.kind == b.kind && (!carries_io(a.kind) || a.io == b.io);
  }
};

using NoteUpdateError = NoteCommandError<NoteUpdateErrorKind>;
using NoteReadError = NoteCommandError<NoteReadErrorKind>;
using NoteDeleteError = NoteCommandError<NoteDeleteErrorKind>;
using NoteListError = NoteCommandError<NoteListErrorKind>;
using NoteTitleBatchError = NoteCommandError<NoteTitleBatchErrorKind>;
using NoteTitleError = NoteCommandError<NoteTitleErrorKind>;
using NoteCreateError = NoteCommandError<NoteCreateErrorKind>;
using NoteBatchError = NoteCommandError<NoteBatchErrorKind>;
using NoteSetFieldError = NoteCommandError<NoteSetFieldErrorKind>;

template <class Kind>
std::string_view to_string(const NoteCommandError<Kind>& e) noexcept {
  return to_string(e.kind);
}

// {"kind", "detail"} as the web UI receives it.
template <class Kind>
nlohmann::json to_json_value(const NoteCommandError<Kind>& e);
template <class Kind>
void to_json(nlohmann::json& j, const NoteCommandError<Kind>& e);

// Why the notes directory could not be resolved: an entry that is not a
// directory in the way, or another I/O failure.
struct NotesDirFailure {
  bool not_a_directory = false;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const NotesDirFailure&, const NotesDirFailure&) = default;
};

// The calling command's NotesDirNotADirectory or Io.
template <class Kind>
NoteCommandError<Kind> map_notes_dir_error(const NotesDirFailure& f) noexcept {
  if (f.not_a_directory) return NoteCommandError<Kind>(Kind::NotesDirNotADirectory);
  return NoteCommandError<Kind>::io_failure(f.io);
}

// For commands whose error carries only an IoFailureKind: every failure is Io.
inline kelo_format::IoFailureKind map_notes_dir_io(const NotesDirFailure& f) noexcept { return f.io; }

}  // namespace kelo_core::plugins::notes::error

// The note store's shared conventions and its read side: where note files
// live and how they are named (notes/<NoteId>.kln), the note-write lock, the
// write of one note file, the mapping of notes-directory failures, reading
// one note, listing the notes and reading the title material of a batch.
//
// Every command takes the active vault's slot read guard for its whole run,
// so the vault cannot be locked or switched under it; none of the read
// commands takes the note-write lock. Decryption runs on the blocking pool;
// file access goes through VaultIo. Decrypted text only ever sits in wiping
// containers.
//
// Thread safety: free functions; shared state is the VaultRuntimeState and
// the process-wide note-write mutex.

namespace automerge {
class Executor;
}

namespace kelo_core::plugins::notes::commands {

using error::NoteListError;
using error::NoteReadError;
using error::NotesDirFailure;
using error::NoteTitleBatchError;
using error::NoteTitleError;
using error::NoteUpdateError;
using error::NoteUpdateErrorKind;
using kelo_format::NoteId;

// ---------------------------------------------------------------------------
// Shared conventions

// The note-write lock: holding it is the right to replace existing note
// files of the vault (update, set field, transactions, live-session flushes,
// sync pulls, re-keys) and to remove them. It guards no data. Creating a
// note takes it only around its write: every single-note writer publishes
// what a transaction left committed under it first (note_txn).
//
// Lock order: after the authentication permit, the vault slot map (a taker
// holds the slot read guard first) and the singleton quiesce lock; before
// the attachment catalog mutex and the single-file locks (the vault.meta
// writer lock, the sync-state lock, the search persist mutex). Never wait
// for a slot guard while holding it; it is not re-entrant.
std::mutex& notes_write_mutex();

// The notes directory of the active vault (or of the host's fallback vault
// when none is active), created when missing. An entry that is not a
// directory where the root or notes/ should be is told apart from other
// failures.
kelo::Result<std::filesystem::path, NotesDirFailure> resolve_notes_dir(const HostCtx& host,
                                                                       const kelo_format::VaultIo& io,
                                                                       const std::optional<VaultId>& active);

// The result of a blocking note task, or JoinFailure when it threw or the
// runtime shut down under it.
template <class T>
kelo::Result<T, NoteUpdateError> join_note_update(
    kelo::Result<kelo::Result<T, NoteUpdateError>, kelo::runtime::JoinFailure> outcome,
    std::string_view /*phase*/) {
  if (!outcome) return kelo::err(NoteUpdateError(NoteUpdateErrorKind::JoinFailure));
  return std::move(*outcome);
}

// The key material a note is opened with, copied out of the Unlocked slot.
struct NoteKeyMaterial {
  Key32 items_key;
  Id16 binding_id{};
};

// The vault a notes directory belongs to: the one its root is named after
// (the legacy vault for a root that is not named by an id).
VaultId vault_of_notes_dir(const std::filesystem::path& notes_dir);

// The guard's Unlocked vault when it is the vault that owns `notes_dir`;
// none otherwise. A writer asks this under
// the guard it holds while writing: another vault unlocked after the
// directory was resolved must not have its keys sealed into, or its guard
// stand for, the files of the vault it displaced.
const UnlockedVault* unlocked_owner(const SlotReadGuard& guard, const std::filesystem::path& notes_dir);

// ---------------------------------------------------------------------------
// Reading one note

// ---------------------------------------------------------------------------
// Listing

// ---------------------------------------------------------------------------
// Title batches

inline constexpr std::size_t kTitleTasksInFlight = 12;

// The title material of one note. The two texts are decrypted note text:
// invalid UTF-8 replaced by U+FFFD.
struct TitleSlice {
  std::string note_uuid;
  // The frontmatter block's content; none without frontmatter.
  std::optional<kelo::SecretString> frontmatter_bytes;
  // The body's first line beginning "# ", without its LF.
  std::optional<kelo::SecretString> first_h1_line;
};

using TitleItem = kelo::Result<TitleSlice, NoteTitleError>;

// The results as the web UI receives them: [{"Ok": {"note_uuid",
// "frontmatter_bytes", "first_h1_line"}} | {"Err": {"kind", ...}}, ...],
// slice keys in that order.
std::string title_items_json_text(const std::vector<TitleItem>& items);

// A strictly parsed id and its note file; a text that does not parse is
// NoteNotFound.
kelo::Result<std::pair<NoteId, std::filesystem::path>, NoteTitleError> parse_title_target(
    const std::filesystem::path& notes_dir, std::string_view id_text);

kelo::Result<TitleSlice, NoteTitleError> decode_one_title_slice(const NoteId& id,
                                                                std::span<const std::uint8_t> blob,
                                                                const Key32& items_key, const Id16& binding_id);

}  // namespace kelo_core::plugins::notes::commands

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

namespace kelo_core::plugins::notes::crdt_note {

using automerge::ActorId;
using automerge::ByteView;
using Bytes = std::vector<std::uint8_t>;
using DeviceId = std::array<std::uint8_t, 16>;

// In this order.
// The values are the list order, from 0.
#define KELO_CRDT_NOTE_ERROR_KINDS(X)                                        \
  X(CannotDecrypt) /* the blob does not open with the context */             \
  X(Malformed) /* not a document, no readable root "text", a failed          \
                  read/merge/update, or another sealing failure */           \
  X(PlaintextTooLarge) /* the saved document exceeds the NC05 content limit, \
                          its text does, or its history is past the ops a    \
                          document may hold (on open, or by this edit) */    \
  X(Csprng) /* the random source failed while sealing */                     \
  X(RevisionNotFound) /* a hash that does not parse or names no change */
enum class CrdtNoteError : std::uint8_t { KELO_CRDT_NOTE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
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
// The same from the actors of a document's changes.
std::optional<ActorId> device_note_actor(const DeviceId& device_id, std::span<const ActorId> authors,
                                         std::span<const ActorId> retired = {});

// --- Documents ------------------------------------------------------------

// The saved bytes (not sealed) of a new document holding `text` as one
// change at `time_ms`, written by `actor`. Malformed for an empty actor or
// a text that is not UTF-8.
kelo::Result<Bytes, CrdtNoteError> encode_note_at_millis(std::string_view text, const ActorId& actor,
                                                         std::int64_t time_ms);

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
// The same with the runs kept (automerge::SavedRuns, which reads from
// `saved`, whose buffer moves along with it): `runs` is none for a note
// that only load_note_doc reads.
struct OpenedRuns {
  kelo::SecretBytes saved;
  std::optional<automerge::SavedRuns> runs;
};
kelo::Result<OpenedRuns, CrdtNoteError> open_note_runs(ByteView blob, const BlobContext& ctx);
kelo::Result<automerge::Document, CrdtNoteError> load_note_doc(const kelo::SecretBytes& saved,
                                                               automerge::Executor* executor);
// Saves the document and seals it anew (fresh item key and nonces).
kelo::Result<Bytes, CrdtNoteError> seal_note_doc(const automerge::Document& doc, const BlobContext& ctx);
// Seals saved bytes anew.
kelo::Result<Bytes, CrdtNoteError> seal_note_saved(ByteView saved, const BlobContext& ctx);
// A note of typed text edited on its runs of characters (automerge::SavedRuns)
// to `new_text`, with `actor` as an edit of the loaded document takes it (a
// device id writes through device_note_actor): the saved bytes, heads and
// change the loaded document would give, in memory of about the note's
// size. None where the runs cannot take the edit (the document decides).
kelo::Result<std::optional<automerge::SavedRuns::Saved>, CrdtNoteError> edit_runs_at_millis(
    const automerge::SavedRuns& runs, std::string_view new_text, const std::optional<ActorId>& actor,
    std::int64_t time_ms, std::span<const ActorId> retired = {});

kelo::Result<kelo::SecretString, CrdtNoteError> doc_text(const automerge::Document& doc);
// The id of the object under root "text" (any type), or none.
std::optional<std::string> note_text_id(const automerge::Document& doc);
// Heads as 64-digit lower-case hex, ascending.
std::vector<std::string> doc_heads_hex(const automerge::Document& doc);
// The actor a new note document is made with: the durable device id when
// known, else 16 bytes of `rng` (the system's source when null).
kelo::Result<DeviceId, kelo_core::rng::OsRngError> note_actor_bytes(const std::optional<DeviceId>& device_id,
                                                                    kelo_core::rng::RandomSource* rng = nullptr);

// (differs, heads): differs unless the blob's heads equal `expected`
// element by element. The heads come from the saved runs when their reader
// takes the file (its hashes checked, no document built), so a walk over
// many notes costs about their size; otherwise from the loaded document.
// The same heads and errors either way.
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

// What the note writers ask of the live co-editing sessions: whether one
// owns a note. A note with an open session reaches its file only through
// the session's flush, so update, set field, transactions and deletion
// refuse it. Writers take a pointer to this; null means no session can be
// open (no registry, as in tools and tests).
//
// Thread safety: implementations are shared and queried from any worker;
// a query holds whatever lock the sessions keep only for itself.

namespace kelo_core::plugins::notes {

class LiveSessionCheck {
 public:
  virtual ~LiveSessionCheck() = default;
  // True while a session is open for the note id text (canonical form).
  virtual bool is_note_open(std::string_view note_id) const = 0;
};

// False without a registry.
inline bool live_session_open(const LiveSessionCheck* live, std::string_view note_id) {
  return live != nullptr && live->is_note_open(note_id);
}

}  // namespace kelo_core::plugins::notes

// Replacing the text of several existing notes as one transaction: every
// note is read, opened and re-sealed before any file changes; the new blobs
// are staged beside their notes, a journal marks the staged set complete,
// and each staged file is then renamed over its note. What a crash or a
// failed publish leaves is finished by the replay at the next unlock, or
// before the next note write of any kind reads or replaces a note.
//
// Thread safety: free functions; the locked part holds the slot read guard
// and then the note-write lock from the reads to the last publish.

namespace kelo_core::plugins::notes::commands {

// One entry: the note id as the caller sent it and the complete new text.
// With `expected_base` (SHA-256 of the text the caller built on) the stored
// text must still hash to it once the note-write lock is held, or nothing of
// the batch is written (BaseChanged): a save made meanwhile is never
// replaced by text computed from the older version.
struct NoteBatchUpdate {
  std::string note_id;
  kelo::SecretString plaintext;
  std::optional<std::array<std::uint8_t, 32>> expected_base = std::nullopt;
};

struct ParsedBatchEntry {
  kelo_format::NoteId id;
  kelo::SecretString plaintext;
  std::optional<std::array<std::uint8_t, 32>> expected_base = std::nullopt;
};

}  // namespace kelo_core::plugins::notes::commands

// Creating a note: a fresh time-ordered id, the text sealed in the format the
// vault's generation calls for ("NC05" for the CRDT generations, "KL01"
// otherwise), written as a new file that never replaces an existing one,
// then announced to the search index and the sync loop.
//
// A new id names no existing note and the write refuses to replace a file,
// so the note-write lock is taken only around the write, where a
// transaction left committed is published first like before every note
// write. The slot read guard is held until the file is written, and its
// vault must be the one owning the notes directory.
//
// Thread safety: free functions; sealing runs on the blocking pool.

namespace kelo_core::plugins::notes::commands {

// The note format of a new note, from the first bytes of "vault.meta".
bool vault_meta_calls_for_crdt(std::span<const std::uint8_t> meta_prefix) noexcept;

}  // namespace kelo_core::plugins::notes::commands

// Deleting a note for good: its version-history snapshots (best effort),
// then its sealed file, then the directory entry is made durable; the
// search index then forgets the note and the UI is told ("notes://deleted").
//
// Deletion takes the note-write lock after the slot read guard and refuses
// a note a live session owns (LiveSessionOpen), asked under the lock: a
// session flush would otherwise write the note back after it is gone.
// Once the file is removed the note is gone whatever follows, so a failed
// directory flush is reported beside the success, not instead of it.
//
// Thread safety: free functions; the purge and the flush run on the
// blocking pool.

namespace kelo_core::plugins::notes::commands {

// Why flushing the notes directory failed: opening it, or the flush itself.
struct DirSyncFailure {
  bool at_open = false;
  kelo_format::IoFailureKind kind = kelo_format::IoFailureKind::Other;
  friend bool operator==(const DirSyncFailure&, const DirSyncFailure&) = default;
};
using DirSync = std::function<kelo::Result<void, DirSyncFailure>(const std::filesystem::path&)>;

// Opens the directory read-only and flushes it to stable storage.
kelo::Result<void, DirSyncFailure> sync_notes_dir(const std::filesystem::path& notes_dir);

// The note file is removed. `dir_sync_failure`: the removal may not survive
// a crash, although the note is gone now.
struct NoteDeleted {
  std::optional<kelo_format::IoFailureKind> dir_sync_failure;
  friend bool operator==(const NoteDeleted&, const NoteDeleted&) = default;
};

}  // namespace kelo_core::plugins::notes::commands

// Saved-view field writes: one frontmatter field of one note, on behalf of
// a saved view that declares it writable and that this device approved at
// its current version. The write is a compare-and-set against the value
// the caller last saw, made under the note-write lock, and keeps every byte
// outside the field. The markers that hide or remove a note ("archived",
// "conflict", "deleted", "template", "trashed") are never written this way.
//
// Thread safety: free functions; the write holds the slot read guard and
// then the note-write lock; re-sealing runs on the blocking pool.

namespace kelo_core::plugins::notes::commands {

using error::NoteSetFieldError;
using PrefsSource = vault_unlock::PrefsSource;

struct SetFieldRequest {
  std::string note_id;
  std::string view_id;
  std::string field;
  // The value the caller last saw; none: the caller saw no such field.
  std::optional<std::string> expected_value;
  kelo::SecretString new_value;
};

struct NoteSetFieldOutcome {
  kelo::SecretString markdown;
  // The snapshot taken of a "KL01" note just before it was overwritten.
  std::optional<std::string> snapshot_id;
};

// The variant name.
std::string_view note_set_field_error_kind(const NoteSetFieldError& e) noexcept;

// The compare-and-set on the markdown. `expected` is in comparison form.
// FieldChanged when the stored value differs from it, or (without one) when
// a key line of the field exists at all; InvalidField for a key that is not
// plain; ValueHasLineBreak for a value holding CR, LF, NEL, U+2028 or U+2029.
kelo::Result<std::string, NoteSetFieldError> patch_one_field(std::string_view note, std::string_view field,
                                                            std::string_view new_value,
                                                            const std::optional<std::string>& expected);

}  // namespace kelo_core::plugins::notes::commands

// Saving a note. The locked rewrite of one existing note: under the active
// vault's slot read guard (its vault the one owning the notes directory)
// and the note-write lock, a transaction left committed is published, the
// note file is read,
// checked against the caller's base, re-sealed with the new text and
// replaced atomically. A "KL01" note keeps its header and
// item key and offers its previous blob to the snapshot store first; an
// "NC05" note gets the text as one CRDT change by this device's actor, so
// its history is kept in the document. Never creates a note file, and runs
// none of the post-write steps (search index, change counter, events):
// note_update_from_host does, after the lock is released.
//
// Thread safety: free function; serialised with every other note writer by
// the note-write lock.

namespace kelo_core::plugins::notes::commands {

// SHA-256 of a note's text: what a caller declares as the base it edited.
using BaseHash = std::array<std::uint8_t, 32>;
BaseHash text_sha256(std::span<const std::uint8_t> text);
BaseHash text_sha256(std::string_view text);

// Exactly 64 lower-case hex digits; none otherwise.
std::optional<BaseHash> parse_base_hash_hex(std::string_view text);

// BaseMismatch unless SHA-256 of `text` is `expected`. `phase` names the
// caller's path in the log.
kelo::Result<void, error::NoteUpdateError> check_expected_base(std::span<const std::uint8_t> text,
                                                               const BaseHash& expected, std::string_view phase);

// Why a stored note could not be re-sealed with a new text.
enum class ResealFailure : std::uint8_t {
  CannotDecrypt,      // the blob does not open with the vault's keys, or its document is unreadable
  PlaintextTooLarge,  // the new text (or "NC05" document) is over the content limit
  Sealing,            // the random source or the codec failed while sealing
  Refused,            // the text edit declined; its reason is the caller's
};

// The text a re-seal writes: `text`, or, when `edit` is set, what `edit`
// makes of the current text (none refuses: Refused).
struct NewNoteText {
  std::string_view text;
  std::function<std::optional<std::string_view>(std::string_view current)> edit;
};

// This installation's durable device id for the vault that holds
// `notes_dir` (read from its sync state); none when unknown.
std::optional<crdt_note::DeviceId> note_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                                  const std::filesystem::path& notes_dir);

}  // namespace kelo_core::plugins::notes::commands

// The search index's link to its sealed files and to the search command.
// Hydration (once per unlock) loads "vault.search", replays
// "vault.search.delta", reads the notes whose content nonce the index does
// not cover and installs the result; persistence writes what changed since:
// one appended delta record, or a full snapshot that starts a new log.
// The search pass turns ranked hits into result rows for the web UI and the
// command-line bridge.
//
// Persists of one vault are serialised by that vault's search persist
// mutex (the last lock of the process-wide order, after the slot read guard
// and the shared singleton quiesce lock), so the flush timer and the lock
// path never truncate each other's records or leave the cursor past the end
// of the log: the lock path waits for a running persist, then persists.
//
// Thread safety: every function may be called from any worker thread; they
// call VaultIo inline and run sealing on the runtime's blocking pool.

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::notes::search_sync_core {

using kelo_core::search::AttachmentDoc;
using kelo_core::search::MatchedIn;
using kelo_core::search::SearchIndexState;

enum class SearchSyncError : std::uint8_t {
  SlotNotUnlocked = 0,
  InvalidVaultMeta = 1,
  Io = 2,
  Encode = 3,
  Join = 4,
};
// The reason text the desktop logs: "slot_not_unlocked", "invalid_vault_meta",
// "io", "encode", "join".
std::string_view to_string(SearchSyncError e) noexcept;

template <class T>
using SyncResult = kelo::Result<T, SearchSyncError>;

// The extracted texts of a note's attachments, supplied by the desktop.
class AttachmentDocs {
 public:
  virtual ~AttachmentDocs() = default;
  virtual std::vector<AttachmentDoc> for_note(std::string_view note_id, std::string_view title,
                                              std::string_view body) const = 0;
};

struct MetaBinding {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_1;
  protocol::types::AccountNumberHash account_number_hash;
};
// Reads "vault.meta" of the root: Io when unreadable, InvalidVaultMeta when
// it does not parse.
SyncResult<MetaBinding> account_number_hash(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

std::filesystem::path delta_log_path(const std::filesystem::path& vault_root);
std::filesystem::path snapshot_path(const std::filesystem::path& vault_root);

// ---------------------------------------------------------------------------
// Search pass and command

inline constexpr std::size_t kMaxResults = 50;

struct SearchResult {
  std::string note_id;
  std::string title;
  float score = 0;
  MatchedIn matched_in;
  std::optional<std::string> attachment_id;
  std::vector<std::string> terms;  // the matched index terms, best first
};

// At most 50 rows; empty when no vault is Unlocked.
std::vector<SearchResult> note_search_pass_core(const VaultRuntimeState& state, const SearchIndexState& search,
                                                std::string_view query, bool folded);
// The exact pass, or the folded one when the exact pass finds nothing.
std::vector<SearchResult> note_search_core(const VaultRuntimeState& state, const SearchIndexState& search,
                                           std::string_view query);

// The JSON text of the rows, in rank order, each
// {"note_id","title","score","matched_in":{"title","body"},"attachment_id"}
// with its keys in that order; the score is the shortest decimal that reads
// back as the same float (null when not finite).
std::string search_results_json(const std::vector<SearchResult>& rows);

// The body of "note_search": "exact" and "folded" pick a pass, anything else
// (absent included) the automatic choice.
std::string note_search(const VaultRuntimeState& state, const SearchIndexState& search, std::string_view query,
                           std::optional<std::string_view> pass);

}  // namespace kelo_core::plugins::notes::search_sync_core

// The full-text update of a note's CRDT text: the new text is compared with
// the current one as sequences of extended grapheme clusters (Unicode
// UAX #29, from ICU) by a Myers diff, and only the differing stretches are
// spliced. Clusters the diff finds unchanged keep their CRDT identity, so
// edits made elsewhere in the note by other devices still merge cleanly.
//
// Pure functions over the document they are given; any thread, one document
// per thread at a time.

namespace kelo_core::plugins::notes::update_text {

// One replacement, in Unicode code points of the text as it stands when the
// splice is applied (the splices of one diff are applied in order).
struct TextSplice {
  std::size_t pos = 0;
  std::size_t del = 0;
  std::string insert;
  friend bool operator==(const TextSplice&, const TextSplice&) = default;
};

// The byte lengths of the extended grapheme clusters of a UTF-8 text, in
// order. Invalid UTF-8 gives none.
std::vector<std::size_t> grapheme_lengths(std::string_view text);

// The splices that turn `from` into `to`: common leading and trailing
// clusters are kept, the rest is diffed; each stretch of deleted clusters
// next to a stretch of inserted ones becomes one splice. When the diff
// would cost more than a fixed budget (two long texts with little in
// common), the remaining stretch is replaced as one splice instead of
// searching on: the result is still exact, only less fine-grained.
std::vector<TextSplice> diff_splices(std::string_view from, std::string_view to);

// Replaces the text under the root key "text" by `to` inside the document's
// open transaction (nothing is committed here). NoText when there is no
// text object; Malformed when `to` is not UTF-8; TooLarge, with nothing
// applied, when the document has no room for the whole edit.
automerge::Result<void> update_text(automerge::Document& doc, std::string_view to);

}  // namespace kelo_core::plugins::notes::update_text

// The note commands as the desktop calls them: the environment and one
// request. The managed states come from `env.states`: `live_sessions` (every
// writer asks it) and, for a field write, `prefs`; the callers check that the
// ones a command needs are there.
//
// Thread safety: as the bodies they call; each may block on the blocking
// pool.

namespace kelo_core::plugins::notes::commands {

struct NoteUpdateRequest {
  std::string note_id;
  kelo::SecretString plaintext;
  // The hash of the text the caller edited; none: no guard.
  std::optional<std::string> expected_base_hash_hex;
};

kelo::Result<kelo::SecretString, NoteReadError> note_read(const CommandEnv& env, std::string_view note_id);
// Ascending by id.
kelo::Result<std::vector<NoteId>, NoteListError> note_list(const CommandEnv& env);
kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch(const CommandEnv& env,
                                                                            const std::vector<std::string>& ids);
// The new note's id; the note is then indexed and the change counted.
kelo::Result<std::string, error::NoteCreateError> note_create(const CommandEnv& env, std::string_view plaintext);
// Without a live-session registry no session is asked.
kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete(const CommandEnv& env, std::string_view note_id);
// The whole save, post-write steps included; a malformed base hash is
// logged and the guard skipped.
kelo::Result<void, NoteUpdateError> note_update(const CommandEnv& env, const NoteUpdateRequest& request);
// Needs `env.states->prefs` (the saved views' approvals).
kelo::Result<NoteSetFieldOutcome, NoteSetFieldError> note_set_field(const CommandEnv& env,
                                                                   const SetFieldRequest& request);
// All the notes or none; an empty list succeeds at once.
kelo::Result<void, error::NoteBatchError> note_write_batch_transactional(const CommandEnv& env,
                                                                         std::vector<NoteBatchUpdate> notes);

}  // namespace kelo_core::plugins::notes::commands

namespace kelo_core::plugins::notes::search_sync_core {

struct NoteSearchRequest {
  std::string query;
  // "exact", "folded", or anything else (none included): the automatic pass.
  std::optional<std::string> pass;
};

// Over `env.states->search`, which the caller checks is there.
std::string note_search(const CommandEnv& env, const NoteSearchRequest& request);

}  // namespace kelo_core::plugins::notes::search_sync_core
