// The one process-wide writer lock of every vault's `vault.meta`. Each writer
// of the file holds it across its whole read-modify-write: the unlock's
// metadata steps (migration resume, staged-meta promotion, rotation journal
// recovery), the post-unlock stamps, password change, recovery, migration
// and sync. A writer that re-reads the file under the lock and finds it
// changed knows another writer got there first; without the lock two
// read-compare-write sequences could interleave and one would overwrite the
// other's file.
//
// Lock order: among the single-file locks, first (before the sync-state lock
// and the search persist mutex), after the authentication permit, the slot
// map, the singleton quiesce lock, the note-write mutex and the attachment
// catalog mutex. Never wait for the slot map (a slot write such as
// refresh_meta_hash_if) while holding it. It is not re-entrant.
//
// Thread safety: a plain mutex, never destroyed.
#pragma once

#include <mutex>

namespace kelo_core::vault_meta_lock {

std::mutex& vault_meta_writer_lock();

}  // namespace kelo_core::vault_meta_lock
