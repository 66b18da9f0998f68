// The file operations on a vault's "sync-state.json" (the record and its text
// are kelo_format::sync_state): reading through the candidate copies, the
// atomic 0600 write, the read-modify-write under the process-wide write lock,
// the fold of a finished sync cycle into the stored record, and the coarse
// hourly clock stamps.
//
// The file holds the owner member token of a shared vault, a bearer
// credential in the clear: it is written 0600, and backup, export and
// diagnostic code must leave "sync-state.json" out.
//
// A cycle's fold is not a rewrite of the whole file: it appends the fields it
// changed to "sync-state.journal" beside it, an entry per fold, so a cycle
// writes about what it changed and not the whole vault's bookkeeping. The
// journal names the SHA-256 of the "sync-state.json" it extends and is read
// only onto that file; a whole-record write (write_record, and the fold once
// the journal has grown to half the file) folds it back in and removes it.
// A file without a journal is read as it always was. The journal holds only
// the cycle's fields (no token) and is device-local like the file itself:
// backup, export and diagnostic code leave it out too.
//
// The last record this process stored for a vault on the file system is kept
// in memory with the length and time of both files, and a read whose files
// still match it is a copy of it instead of a decode of the file.
//
// Every change of any vault's file is made under sync_state_write_lock(), so
// a change always starts from the latest stored record; a record that does
// not parse fails the read, so a damaged file is never overwritten by an
// update. Plain reads take no lock: every write replaces the file atomically.
//
// Thread safety: every function may be called from any thread; they call
// VaultIo inline and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kelo/result.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/account/config.hpp"

namespace kelo_core::plugins::sync::state {

using config::SyncConfigError;
using config::SyncConfigErrorKind;
using kelo_format::sync_state::SyncState;

template <class T>
using StateResult = kelo::Result<T, SyncConfigError>;

inline constexpr std::string_view kSyncStateFileName = "sync-state.json";
inline constexpr std::string_view kSyncStateJournalFileName = "sync-state.journal";
inline constexpr std::string_view kHeadStateFileName = "vault.head-state";

// A stamp is renewed once this much has passed since it was set.
inline constexpr std::uint64_t kStampIntervalMs = 3'600'000;
// A stamp further ahead of this device's clock than this was set by a clock
// that was wrong; it is renewed instead of being kept until that time comes.
inline constexpr std::uint64_t kStampFutureToleranceMs = 86'400'000;

// The one lock of every read-modify-write of every vault's sync-state.json.
// Lock order: among the single-file locks, last of all; nothing else is
// taken while it is held but the in-memory record's own leaf lock.
std::mutex& sync_state_write_lock();

std::filesystem::path sync_state_path(const std::filesystem::path& vault_dir);

// The stored record; the default record when the vault has none. The first
// candidate copy that parses wins; Parse when none does.
StateResult<SyncState> read_sync_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);
// The same record without its blobs (left empty), for a reader of its other
// fields: a vault's every blob is not copied to read them.
StateResult<SyncState> read_sync_state_fields(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

// Replaces the file (atomic, mode 0600) and removes the journal, which the
// record already holds. Call it only with the write lock held
// (update_sync_state, persist_cycle_state and stamp_clock do).
StateResult<void> write_record(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                               const SyncState& record);

// What a change function of update_sync_state hands back.
template <class R>
struct Change {
  R result;
  bool changed = false;
};

// Read, change, write under the write lock. `change(SyncState&)` returns a
// Change<R>; an unchanged record is not written. A read failure skips the
// change; a write failure drops its result.
template <class F>
auto update_sync_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, F&& change)
    -> StateResult<decltype(change(std::declval<SyncState&>()).result)> {
  std::lock_guard lock(sync_state_write_lock());
  auto record = read_sync_state(io, vault_dir);
  if (!record) return kelo::err(record.error());
  auto outcome = change(*record);
  if (outcome.changed)
    if (auto w = write_record(io, vault_dir, *record); !w) return kelo::err(w.error());
  return std::move(outcome.result);
}

// Folds what the cycle changed since `baseline` into the stored record and
// stores it: an entry appended to the journal, or the whole file when there
// is no journal to extend (no file yet, a journal that does not match the
// file or ends in a torn entry, or one grown to half the file). Nothing is
// written when the fold would change nothing, and nothing read when
// `working` equals `baseline`. Only after the write
// is `baseline` advanced to a copy of `working`, so a failed fold is
// repeated whole by the next call.
StateResult<void> persist_cycle_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                      SyncState& baseline, const SyncState& working);

// Whether a stamp set at `stored` is to be renewed at `now`: never set, an
// hour or more old, or more than a day in the future.
bool stamp_due(std::optional<std::uint64_t> stored, std::uint64_t now) noexcept;

// Stamps one optional millisecond field (last_success_at_ms,
// last_upload_at_ms) with `now` when stamp_due; true when it wrote.
StateResult<bool> stamp_clock(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              std::optional<std::uint64_t> SyncState::*field, std::uint64_t now);

// This run's own record of each vault's last successful cycle, kept beside
// the stored stamp because that one moves at most once an hour: the time
// the status shows is the newer of the two, exact only when it is the
// recorded one.
struct LastSuccess {
  std::optional<std::uint64_t> at_ms;
  bool exact = false;
};
void record_cycle_success(const std::filesystem::path& vault_dir, std::uint64_t now) noexcept;
LastSuccess last_success(const std::filesystem::path& vault_dir, std::optional<std::uint64_t> stored);

// Sets rekey_rebase_pending; false (nothing written) when already set.
StateResult<bool> arm_rekey_rebase(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

// Forgets this device's sync bookkeeping of the vault: removes
// sync-state.json, its journal, vault.head-state, the four pending-deletion
// queues (notes, attachments, chats, memories), the conflicts/ tree and the
// vault.meta-dirty marker, in this order. A missing one counts as removed;
// the first other failure stops it. The queued deletions are lost; the
// content, vault.meta and quarantine/ stay.
StateResult<void> clear_device_local_sync(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::state
