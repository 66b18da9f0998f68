#include "kelo_core/notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_format/note_id.hpp"
#include "note_txn.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/sync_state.hpp"

namespace kelo_core::plugins::notes::commands {
namespace note_delete_impl {
namespace {

namespace fs = std::filesystem;
using error::NoteDeleteError;
using error::NoteDeleteErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::commands";

NoteDeleteError fail(NoteDeleteErrorKind k) { return NoteDeleteError(k); }

// The best-effort snapshot purge; only a failed join stops the deletion.
bool purge_snapshots(kelo::runtime::Runtime& rt, VaultLifecycleHooks& hooks, const fs::path& notes_dir,
                     const std::string& id_text) {
  auto joined = rt.run_blocking([&] {
    if (!notes_dir.has_parent_path()) return;
    auto purged = hooks.purge_note_snapshots(notes_dir.parent_path(), id_text);
    if (!purged) {
      kelo::log::warn(kTarget, "snapshot purge on delete failed (best-effort)",
                      {{"stage", "snapshot_purge"}, {"io_failure_kind", kelo_format::to_string(purged.error())}});
    } else if (*purged > 0) {
      kelo::log::debug(kTarget, "purged note snapshots on delete", {{"stage", "snapshot_purge"}, {"removed", *purged}});
    }
  });
  return joined.has_value();
}

}  // namespace
}  // namespace note_delete_impl

kelo::Result<void, DirSyncFailure> sync_notes_dir(const std::filesystem::path& notes_dir) {
  const int fd = ::open(notes_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kelo::err(DirSyncFailure{true, kelo_format::from_errno(errno)});
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  if (!synced) return kelo::err(DirSyncFailure{false, kelo_format::from_errno(sync_errno)});
  return {};
}

kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete_with_dir(
    kelo::runtime::Runtime& rt, const std::filesystem::path& notes_dir, std::string_view note_id,
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const HostCtx& host,
    VaultLifecycleHooks& hooks, const LiveSessionCheck* live, const DirSync& dir_sync) {
  using namespace note_delete_impl;
  const auto id = NoteId::parse(note_id);
  if (!id) {
    kelo::log::debug(kTarget, "note_delete note_id strict-parse failed",
                     {{"stage", kelo_format::to_string(id.error())}});
    return kelo::err(fail(NoteDeleteErrorKind::InvalidNoteId));
  }
  kelo::log::debug(kTarget, "", {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  const SlotReadGuard guard = state.slot_read_active();
  if (!unlocked_owner(guard, notes_dir)) {
    kelo::log::debug(kTarget, "note_delete rejected: slot is not Unlocked",
                     {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return kelo::err(fail(NoteDeleteErrorKind::VaultNotUnlocked));
  }
  kelo::log::debug(kTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  std::lock_guard lock(notes_write_mutex());
  const std::string id_text = id->to_string();
  if (live_session_open(live, id_text)) {
    kelo::log::debug(kTarget, "note_delete refused: a live co-editing session owns this note",
                     {{"stage", "live_session"}, {"outcome", "refused"}});
    return kelo::err(fail(NoteDeleteErrorKind::LiveSessionOpen));
  }
  const fs::path path = notes_dir / id->file_name();
  const std::uint64_t started = host.monotonic_millis();

  if (const auto dir = io.is_dir(notes_dir); !dir || !*dir) {
    kelo::log::error(kTarget, "note_delete notes_dir is not a directory",
                     {{"stage", "exists_check"}, {"error_kind", "NotesDirNotADirectory"}});
    return kelo::err(fail(NoteDeleteErrorKind::NotesDirNotADirectory));
  }
  // A transaction's committed copy of this note goes in before the note is
  // removed: published later, it would bring the note back.
  if (auto pending = note_txn::publish_committed(io, notes_dir); !pending) {
    kelo::log::error(kTarget, "note_delete pending transaction could not be finished",
                     {{"stage", "pending_batch"}, {"error_kind", "Io"}});
    return kelo::err(NoteDeleteError::io_failure(pending.error()));
  }
  // The deletion is queued for the next push before anything of the note
  // goes: queued after, a crash between the two would leave the note on the
  // server and on every other device for good. A queue that cannot be
  // written refuses the deletion, since it would never reach them.
  const std::string queued[] = {kelo::hex::encode_lower(id->bytes())};
  if (auto marked = sync::note_queue::add_pending_tombstones(io, notes_dir.parent_path(), queued); !marked) {
    kelo::log::error(kTarget, "note_delete could not queue the deletion for sync",
                     {{"stage", "tombstone_queue"}, {"error_kind", "Io"}});
    return kelo::err(NoteDeleteError::io_failure(marked.error()));
  }
  if (!purge_snapshots(rt, hooks, notes_dir, id_text)) {
    kelo::log::error(kTarget,
                     "note_delete snapshot purge panicked or runtime shutdown — the live note is left in place rather "
                     "than orphaned",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(fail(NoteDeleteErrorKind::JoinFailure));
  }
  // A crash mid-write can leave a whole sealed copy of the note in its
  // temporary; nothing else would ever remove it once the note is gone.
  (void)io.remove_file(notes_dir / (id_text + std::string(note_txn::kKlnTmpSuffix)));
  if (auto removed = io.remove_file(path); !removed) {
    if (removed.error() == IoFailureKind::NotFound) {
      kelo::log::debug(kTarget, "note_delete file already gone",
                       {{"stage", "remove_file"}, {"error_kind", "NoteNotFound"}});
      return kelo::err(fail(NoteDeleteErrorKind::NoteNotFound));
    }
    kelo::log::error(kTarget, "note_delete remove_file failed", {{"stage", "remove_file"}, {"error_kind", "Io"}});
    return kelo::err(NoteDeleteError::io_failure(removed.error()));
  }

  NoteDeleted out;
  auto synced = rt.run_blocking([&] { return dir_sync(notes_dir); });
  if (!synced) {
    kelo::log::error(kTarget, "note_delete remove+sync panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    out.dir_sync_failure = IoFailureKind::Other;
  } else if (!*synced) {
    kelo::log::error(kTarget,
                     synced->error().at_open ? "note_delete parent dir open failed"
                                             : "note_delete parent dir sync_all failed",
                     {{"stage", "parent_dir_sync"}, {"error_kind", "Io"}});
    out.dir_sync_failure = synced->error().kind;
  }
  const std::uint64_t now_mono = host.monotonic_millis();
  if (!out.dir_sync_failure) {
    kelo::log::debug(kTarget, "note_delete remove_file + parent_dir_sync (Unix) succeeded",
                     {{"stage", "remove_file"}, {"duration_ms", now_mono > started ? now_mono - started : 0}});
  }
  kelo::log::debug(kTarget, "", {{"stage", "success"}, {"event", "note_deleted"}});
  return out;
}

kelo::Result<NoteDeleted, error::NoteDeleteError> note_delete_from_host(
    kelo::runtime::Runtime& rt, VaultLifecycleHooks& hooks, const HostCtx& host, const kelo_format::VaultIo& io,
    const VaultRuntimeState& state, const LiveSessionCheck* live, std::string_view note_id,
    const DirSync& dir_sync) {
  auto notes_dir = resolve_notes_dir(host, io, state.active_vault_id());
  if (!notes_dir) return kelo::err(error::map_notes_dir_error<error::NoteDeleteErrorKind>(notes_dir.error()));
  auto deleted = note_delete_with_dir(rt, *notes_dir, note_id, state, io, host, hooks, live, dir_sync);
  if (!deleted) return deleted;
  // The file is gone even when its directory entry was not flushed: the
  // index and the UI must not keep showing it.
  hooks.search_remove(note_id);
  hooks.emit_notes_deleted(note_id);
  // A deletion is pushed by itself, not only with the next edit.
  hooks.bump_local_change();
  return deleted;
}

}  // namespace kelo_core::plugins::notes::commands
