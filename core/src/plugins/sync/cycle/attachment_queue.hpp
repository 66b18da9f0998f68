// The sync engine's pending attachment deletions and corpus proof, as the
// attachment store's neighbour (kelo_core/sync_cycle.hpp) uses them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "kelo/rng.hpp"
#include "kelo_format/vault_io.hpp"

// The sync engine's side of attachment deletion: the queue of deletions
// waiting for the next push, kept in the vault file
// "pending-attachment-tombstones", and whether this device can prove that it
// holds the vault's whole content (so that unused attachments may be listed
// and removed).
//
// The queue file is UTF-8 text, one entry per line, lines joined by "\n"
// with none after the last, sorted in ascending byte order. A line is
// "<blob id> <attachment id> <content nonce>" in lower-case hex (32, 64 and
// 48 digits; the blob id is the attachment id's first 16 bytes); a line whose
// first three words are not of that form is dropped at the next rewrite.
//
// Thread safety: every function may be called from any thread; additions and
// the cycle's clear are serialised by attachment_queue_lock(), so no rewrite
// starts from old content and no queued deletion is lost. They call VaultIo
// inline and belong on the blocking pool.

namespace kelo_core::plugins::sync::attachment_queue {

inline constexpr std::string_view kQueueFileName = "pending-attachment-tombstones";

struct PendingAttachmentTombstone {
  std::array<std::uint8_t, 32> attachment_id{};
  std::array<std::uint8_t, 16> blob_id{};
  std::array<std::uint8_t, 24> content_nonce{};
  friend bool operator==(const PendingAttachmentTombstone&, const PendingAttachmentTombstone&) = default;
};

std::filesystem::path pending_attachment_tombstones_path(const std::filesystem::path& vault_dir);

// The lock of every rewrite of the file. Lock order: after the attachment
// catalog mutex (a deletion adds while it holds that), among the
// single-file locks; never held together with the sync-state write lock or
// the note queue's lock.
std::mutex& attachment_queue_lock();

// The queued entries in file order. A missing file is an empty queue; a file
// that cannot be read, or is not UTF-8, fails (Other for the latter), so
// that no writer replaces entries it could not see.
kelo_format::IoResult<std::vector<PendingAttachmentTombstone>> read_pending_attachment_tombstones(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

// Queues the deletion of `id` with a fresh nonce; an id already queued keeps
// its entry and nothing is written. Fails (Other) when the random source
// fails, and when the queue cannot be read or written.
kelo_format::IoResult<void> add_pending_attachment_tombstone(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_dir,
                                                             const std::array<std::uint8_t, 32>& id,
                                                             kelo_core::rng::RandomSource& rng);

// Drops the entries of the attachments in `delivered` and rewrites the rest
// in the same sorted form (an empty file when none is left, a missing file
// becomes the empty queue); lines that do not read are dropped too. An
// empty set leaves the disk alone. Fails, rewriting nothing, when the queue
// cannot be read or written.
kelo_format::IoResult<void> clear_pending_attachment_tombstones(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& vault_dir,
                                                                const std::set<std::array<std::uint8_t, 32>>& delivered);

enum class CorpusState : std::uint8_t { LocalOnly = 0, Complete = 1, NotProvenComplete = 2 };

// From the vault's sync state: never synced from this device (no device id,
// no sync state at all included) LocalOnly; corpus_complete Complete;
// otherwise, an unreadable sync state included, NotProvenComplete.
CorpusState corpus_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::attachment_queue
