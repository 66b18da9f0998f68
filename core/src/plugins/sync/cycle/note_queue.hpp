// The queue of note deletions waiting for the next push, kept in the vault
// file "pending-tombstones": one note id per line as 32 hex digits, lines
// joined by "\n" with none after the last, sorted in ascending byte order,
// no duplicates; an empty queue is an empty file. Ids are kept in lower
// case: the cycle looks notes up and clears them by their lower-case hex,
// so an id queued in another case would never be pushed nor cleared.
//
// A note deleted here (note_delete) or marked for deletion (the tombstone
// command) is queued; the cycle's walk deletes a marked note's file too and
// sends each as a tombstone without text. The queue is the only record of a
// deletion kept on this device: the baseline goes once the server took it.
//
// Every rewrite (an add from a deletion or the tombstone command, the
// cycle's clear of what the server accepted) is a read-modify-write of the whole file under
// note_queue_lock(), so an entry added while a clear runs is never lost.
//
// Thread safety: every function may be called from any thread; they call
// VaultIo inline and belong on the blocking pool.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::sync::note_queue {

inline constexpr std::string_view kQueueFileName = "pending-tombstones";

std::filesystem::path pending_tombstones_path(const std::filesystem::path& vault_dir);

// The lock of every rewrite of the file. Lock order: after the note-write
// and catalog mutexes, among the single-file locks; never held together
// with the sync-state write lock or the attachment queue's lock.
std::mutex& note_queue_lock();

// The queued ids, in lower case. A missing file is an empty queue; a file
// that cannot be read, or is not UTF-8, fails (Other for the latter), so
// that no writer replaces entries it could not see. Lines are trimmed of
// white space and empty ones dropped; nothing else is checked.
kelo_format::IoResult<std::set<std::string>> read_pending_tombstones(const kelo_format::VaultIo& io,
                                                                     const std::filesystem::path& vault_dir);

// Sorted, joined by "\n", written atomically as a private file.
kelo_format::IoResult<void> write_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     const std::set<std::string>& ids);

// Queues `ids` (lower-cased); ids already queued change nothing, and a
// queue that gains nothing is not rewritten. Fails when the queue cannot be
// read or written.
kelo_format::IoResult<void> add_pending_tombstones(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_dir,
                                                   std::span<const std::string> ids);

// Drops `ids` (lower-cased) from the queue and rewrites it, even when none
// was queued (a missing file becomes the empty queue). An empty list leaves
// the disk alone. Fails when the queue cannot be read or written.
kelo_format::IoResult<void> clear_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     std::span<const std::string> ids);

}  // namespace kelo_core::plugins::sync::note_queue
