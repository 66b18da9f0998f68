// The file naming of note writes and the replay of a multi-note transaction.
//
// Three kinds of leftover file can sit beside the notes in notes/:
//   "<id>.kln.tmp"     the temporary of a single-note atomic write; a crash
//                      can leave it torn, so it is never published.
//   "<id>.kln.staged"  a note blob a transaction staged; complete whenever
//                      it exists (it is itself written atomically).
//   "<id>.kln.staged.tmp"  the temporary of that atomic write; a crash can
//                      leave it torn, so the replay removes it.
// The zero-byte journal ".rename-journal" marks the staged set as complete:
// while it exists every staged file is to be published over its note. A
// publish is a rename followed by a flush of the directory, never a rewrite
// of the staged bytes, so the staged copy stays whole until it replaces the
// note.
//
// Thread safety: free functions without shared state; the caller holds the
// note-write lock (and the slot read guard) around a publish or a replay.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::note_txn {

inline constexpr std::string_view kRenameJournal = ".rename-journal";
inline constexpr std::string_view kKlnTmpSuffix = ".kln.tmp";
inline constexpr std::string_view kStagedSuffix = ".kln.staged";
inline constexpr std::string_view kStagedTmpSuffix = ".kln.staged.tmp";

// The last 8 bytes are ".kln.tmp" (byte comparison, case-sensitive).
bool is_kln_tmp(std::string_view file_name) noexcept;
// The path with a UTF-8 file name's trailing ".tmp" dropped; a name without
// it stays; no file name, or one that is not UTF-8, gives an empty name.
std::filesystem::path kln_from_tmp(const std::filesystem::path& path);

// "<final>.staged" for a note file "<id>.kln".
std::filesystem::path staged_path_for(const std::filesystem::path& final_path);
// The name ends in ".kln.staged" (case-sensitive).
bool is_kln_staged(std::string_view file_name) noexcept;
// The note file a staged file publishes to; a name without the suffix stays.
std::filesystem::path kln_from_staged(const std::filesystem::path& path);
// Exactly the temporary a staging write of a note creates:
// "<canonical note id>.kln.staged.tmp".
bool is_staging_tmp(std::string_view file_name) noexcept;

// Renames the staged file over the note (the vault I/O's rename flushes the
// directory). On failure the staged file is as it was, or already in place
// when only the flush failed.
kelo_format::IoResult<void> publish_staged(const kelo_format::VaultIo& io, const std::filesystem::path& staged,
                                           const std::filesystem::path& final_path);

struct RecoverOutcome {
  bool journal = false;        // the journal was found
  std::size_t published = 0;   // staged files published
  std::size_t discarded = 0;   // staged files removed (no journal)
  std::size_t temporaries = 0; // staging temporaries removed
  // The listing or the first publish that failed; the journal then stays.
  std::optional<kelo_format::IoFailureKind> failure;
};

// The replay after unlock. With the journal present every staged file is
// published (stopping at the first failure, the journal kept for the next
// try), then the journal is removed; without it the staged files are
// leftovers of an unfinished staging and are removed. Temporaries of a
// staging write are removed either way (only names of exactly that shape);
// single-note temporaries are left alone.
RecoverOutcome recover_pending_rename(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);

// Removes the temporaries of single-note writes ("<canonical note id>.kln.tmp",
// exactly that shape, never a directory): a write killed before its rename
// leaves one, torn or whole, and it is never published. Only while no note
// writer runs (at unlock, under the note-write lock). Gives the number
// removed.
std::size_t sweep_note_temporaries(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);

// Publishes what an earlier transaction left committed, or drops what it
// left unfinished, before anything new is staged: one journal serves the
// directory, and a new batch removing it would strand the older staged
// files. Fails with the listing's or the first publish's kind (the journal
// then stays).
kelo_format::IoResult<void> finish_pending(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);

// What a single-note writer runs under the note-write lock before it reads
// or replaces a note: a transaction left committed (the journal present) is
// published first, so that no later replay puts its older text over this
// write or brings back a note deleted since. Without the journal nothing is
// touched: unjournalled staged files never reach a note. Fails with the
// journal probe's, the listing's or the first publish's kind.
kelo_format::IoResult<void> publish_committed(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);

// One re-sealed note of a transaction: its final path and new blob.
struct TxnBlob {
  std::filesystem::path path;
  kelo_format::Bytes bytes;
};

// Writes the blob to its staged path, atomically and owner-only.
kelo_format::IoResult<void> stage_write(const kelo_format::VaultIo& io, TxnBlob blob);

struct TxnFailure {
  // The journal may be on disk with staged files: some notes may carry their
  // new text and the rest are published by the next replay. Otherwise no
  // note changed, and none will from this transaction.
  bool committed = false;
  kelo_format::IoFailureKind kind = kelo_format::IoFailureKind::Other;
  friend bool operator==(const TxnFailure&, const TxnFailure&) = default;
};

// Stages every blob (a failure removes the ones staged), writes the journal
// (a failure removes the journal, which may have landed all the same, and
// the staged files), publishes each staged file in order (going on after a
// failure, keeping the first kind) and removes the journal once all are in
// place. The blobs must name distinct notes, and the caller has
// finished pending work (finish_pending) under the same note-write lock.
kelo::Result<void, TxnFailure> write_batch_inner(const kelo_format::VaultIo& io,
                                                 const std::filesystem::path& notes_dir, std::vector<TxnBlob> blobs);

}  // namespace kelo_core::note_txn
