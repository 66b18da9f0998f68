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
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/notes/error.hpp"
#include "kelo_core/plugins/notes/live_session_check.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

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

// The deletion proper; runs no search or event hook.
kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete_with_dir(
    kelo::runtime::Runtime& rt, const std::filesystem::path& notes_dir, std::string_view note_id,
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const HostCtx& host,
    VaultLifecycleHooks& hooks, const LiveSessionCheck* live, const DirSync& dir_sync = sync_notes_dir);

// Resolves the notes directory, deletes, then removes the note from the
// search index and emits "notes://deleted" (also when only the flush failed).
kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete_from_host(
    kelo::runtime::Runtime& rt, VaultLifecycleHooks& hooks, const HostCtx& host, const kelo_format::VaultIo& io,
    const VaultRuntimeState& state, const LiveSessionCheck* live, std::string_view note_id,
    const DirSync& dir_sync = sync_notes_dir);

}  // namespace kelo_core::plugins::notes::commands
