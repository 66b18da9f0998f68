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
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/vault_io.hpp"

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

// Replaces a note file atomically (owner-only). A failure leaves the old
// file as it was: NotesDirNotADirectory when notes/ is no longer a
// directory, else Io with the write's kind. `phase` names the caller's path.
kelo::Result<void, NoteUpdateError> write_note_blob(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& notes_dir,
                                                    const std::filesystem::path& note_path, kelo_format::Bytes blob,
                                                    std::string_view phase);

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

// The markdown of a stored blob of either generation; runs on the blocking
// pool, and a large document's load borrows threads from `executor` when
// given. Any blob that is not "NC05" is judged as "KL01".
kelo::Result<kelo::SecretString, NoteReadError> decode_read_blob(std::span<const std::uint8_t> blob,
                                                                 const NoteId& id, const Key32& items_key,
                                                                 const Id16& binding_id,
                                                                 automerge::Executor* executor = nullptr);

kelo::Result<kelo::SecretString, NoteReadError> note_read_with_dir(kelo::runtime::Runtime& rt,
                                                                   const std::filesystem::path& notes_dir,
                                                                   std::string_view note_id,
                                                                   const VaultRuntimeState& state,
                                                                   const kelo_format::VaultIo& io,
                                                                   const HostCtx& host);

// Resolves the notes directory first, then reads.
kelo::Result<kelo::SecretString, NoteReadError> note_read_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                    const kelo_format::VaultIo& io,
                                                                    const VaultRuntimeState& state,
                                                                    std::string_view note_id);

// ---------------------------------------------------------------------------
// Listing

// The entries named by a strictly parsed NoteId and ".kln", ascending by id;
// everything else (temporaries, journals, other files, other versions,
// upper-case ids) is skipped.
std::vector<NoteId> note_ids_from_entries(const std::vector<kelo_format::DirEntry>& entries);

kelo::Result<std::vector<NoteId>, NoteListError> note_list_with_dir(const std::filesystem::path& notes_dir,
                                                                    const VaultRuntimeState& state,
                                                                    const kelo_format::VaultIo& io,
                                                                    const HostCtx& host);
kelo::Result<std::vector<NoteId>, NoteListError> note_list_from_host(const VaultRuntimeState& state,
                                                                     const HostCtx& host,
                                                                     const kelo_format::VaultIo& io);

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

// Parse, read and decode one note, in place (a blocking-pool task).
TitleItem read_and_decode_title(const std::filesystem::path& notes_dir, const kelo_format::VaultIo& io,
                                const Key32& items_key, const Id16& binding_id, std::string_view id_text);

// At most 100 ids (BatchTooLarge before anything else); one result per id in
// request order, at most 12 notes in flight. Per-note failures never fail
// the call.
kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch_with_dir(
    kelo::runtime::Runtime& rt, const std::filesystem::path& notes_dir, const VaultRuntimeState& state,
    const kelo_format::VaultIo& io, const HostCtx& host, const std::vector<std::string>& ids);
kelo::Result<std::vector<TitleItem>, NoteTitleBatchError> note_titles_batch_from_host(
    kelo::runtime::Runtime& rt, const VaultRuntimeState& state, const HostCtx& host,
    const kelo_format::VaultIo& io, const std::vector<std::string>& ids);

}  // namespace kelo_core::plugins::notes::commands
