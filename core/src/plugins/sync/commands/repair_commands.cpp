/*
 * Carries out the manual sync repairs: listing unsynced notes, restoring or deleting quarantined
 * files, resolving staged conflicts, queueing note deletions and resetting the device's sync data.
 * The sync_ commands at the end resolve the active vault's root and hand over to functions that
 * take the root explicitly. What they change lives in files shared with the sync cycle, so each
 * change happens under the mutex for those files, and the reset takes the cycle mutex before the
 * others. Commands that give the cycle something to push finish by bumping the local change
 * signal.
 */
#include "plugins/sync/commands/repair_commands.hpp"

#include <algorithm>
#include <climits>
#include <set>

#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/utf8.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/pending_conflicts.hpp"

namespace kelo_core::plugins::sync::repair {

namespace fs = std::filesystem;
using kelo_format::Bytes;
using kelo_format::sync_state::SyncState;

namespace {

// Drops the reason why no root was found; callers answer Internal instead, except
// sync_unsynced_edits, which reports an empty result.
std::optional<fs::path> active_root(const CommandEnv& env) {
  auto root = paths::active_vault_root_io_from_host(env.host, env.state.active_vault_id());
  if (!root) return std::nullopt;
  return std::move(*root);
}

// The id in the one form the cycle names files and keys by.
std::optional<std::string> lower_id(std::string_view hex) {
  const auto id = devices::hex16(hex);
  if (!id) return std::nullopt;
  return kelo::hex::encode_lower(*id);
}

// The view borrows the bytes, so the buffer must outlive each line cut from it.
std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The line starting at `at` without its line feed (and a carriage return
// before it); `at` moves past the line feed, or to npos after the last line.
std::string_view next_line(std::string_view text, std::size_t& at) {
  // For "7\r\nab" the first call returns "7" and moves `at` to 3; the second returns "ab" and sets
  // `at` to npos. A caller must test for npos before calling again, because substr throws on it.
  const std::size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  at = end == std::string_view::npos ? std::string_view::npos : end + 1;
  return line;
}

}  // namespace

// ---- unsynced edits ----------------------------------------------------------

std::string unsynced_edits_json(const UnsyncedEdits& edits) {
  nlohmann::ordered_json j;
  j["note_ids"] = edits.note_ids;
  j["tracking"] = edits.tracking;
  j["credential_pending"] = edits.credential_pending;
  return j.dump();
}

// Both ids and nonces are compared as text, so the arguments must be spelled like the stored
// values; read_unsynced passes lower-case hex without hyphens.
bool is_unsynced(const SyncState& state, std::string_view blob_id_hex, std::string_view nonce_hex) {
  const auto entry = state.blobs.find(std::string(blob_id_hex));
  return entry == state.blobs.end() || entry->second.content_nonce_hex != nonce_hex;
}

UnsyncedEdits read_unsynced(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  UnsyncedEdits out;
  // Set before anything is read, so a vault with unreadable files still reports tracking. The
  // false value comes from sync_unsynced_edits, when there is no endpoint or no root.
  out.tracking = true;
  auto stored = state::read_sync_state(io, vault_root);
  const SyncState synced = stored ? std::move(*stored) : SyncState{};
  if (const auto manifest = note_nonce::scan_on_disk_manifest_io(io, vault_root / "notes")) {
    for (const auto& [id_text, nonce] : *manifest) {
      // A name that is not a UUID is skipped. The parsed bytes give the key for the lookup, while
      // the list keeps the name as found on disk.
      const auto uuid = kelo::Uuid::parse(id_text);
      if (!uuid) continue;
      if (is_unsynced(synced, kelo::hex::encode_lower(uuid->bytes), kelo::hex::encode_lower(nonce)))
        out.note_ids.push_back(id_text);
    }
  }
  std::stable_sort(out.note_ids.begin(), out.note_ids.end());
  const auto dirty = io.exists(vault_root / state::kMetaDirtyFileName);
  out.credential_pending = !dirty || *dirty;
  return out;
}

// ---- quarantine --------------------------------------------------------------

std::vector<conflict::QuarantineEntry> list_quarantine_entries(const kelo_format::VaultIo& io,
                                                               const fs::path& vault_root) {
  std::vector<conflict::QuarantineEntry> out;
  const fs::path dir = conflict::quarantine_dir(vault_root);
  const auto listed = io.read_dir(dir);
  if (!listed) return out;
  for (const auto& e : *listed) {
    if (!conflict::parse_quarantine_file_name(e.name)) continue;
    // The first 36 characters, the length of a hyphenated UUID, become the entry's id.
    conflict::QuarantineEntry entry{e.name, e.name.substr(0, 36), 0, std::nullopt};
    if (const auto st = io.stat(dir / e.name); st && *st) {
      entry.size = (*st)->len;
      entry.modified_epoch_ms = (*st)->modified_ms;
    }
    out.push_back(std::move(entry));
  }
  // A directory listing has no promised order; sorting keeps the answer the same from call to
  // call.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  return out;
}

// One mutex for the whole process, created on first use, so restores in different vaults also wait
// for each other.
std::mutex& quarantine_restore_lock() {
  static std::mutex mu;
  return mu;
}

kelo::Result<RestoredNote, SyncDeviceError> restore_quarantine_with_dirs(
    kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const fs::path& vault_root, const fs::path& notes_dir,
    std::string_view file_name, const VaultRuntimeState& state, const HostCtx& host) {
  // The read under the lock is the re-check: a file another restore took
  // in the meantime is gone.
  const std::lock_guard hold(quarantine_restore_lock());
  auto text = rt.run_blocking([&] { return conflict::read_quarantine_with_dir(io, vault_root, state, file_name); });
  // Two results are nested here: the outer one fails when the blocking job itself did not
  // complete, the inner one carries the read's own error, which is passed on unchanged.
  if (!text) return kelo::err(SyncDeviceError::Internal);
  if (!*text) return kelo::err(text->error());
  // The note is created before the file is removed, so an interruption between the two leaves the
  // text in both places rather than in neither.
  auto id = notes::commands::note_create_with_dir(rt, notes_dir, (*text)->view(), state, io, host);
  if (!id) return kelo::err(SyncDeviceError::Internal);
  // This moves the text out of the read result, so it has to come after the view of it passed to
  // the note creation.
  RestoredNote restored{std::move(*id), std::move(**text), false};
  // A failed removal is reported through the flag and not as an error, because the caller still
  // has to index the new note.
  restored.file_removed = io.remove_file(conflict::quarantine_dir(vault_root) / file_name).has_value();
  return restored;
}

kelo::Result<void, SyncDeviceError> delete_quarantine_in(const kelo_format::VaultIo& io, const fs::path& vault_root,
                                                         std::string_view file_name, const VaultRuntimeState& state) {
  if (state.slot_kind_active() != SlotKind::Unlocked) return kelo::err(SyncDeviceError::Internal);
  // Checked before the name is joined to a path, so only a name the grammar accepts reaches
  // remove_file.
  if (!conflict::parse_quarantine_file_name(file_name)) return kelo::err(SyncDeviceError::BadRequest);
  // Shared with the restore, so a file cannot be deleted between a restore's read and its note
  // creation.
  const std::lock_guard hold(quarantine_restore_lock());
  if (!io.remove_file(conflict::quarantine_dir(vault_root) / file_name)) return kelo::err(SyncDeviceError::Internal);
  return {};
}

// ---- staged conflicts --------------------------------------------------------

kelo::Result<kelo::SecretString, SyncDeviceError> take_conflict(const kelo_format::VaultIo& io,
                                                                const fs::path& vault_root,
                                                                const VaultRuntimeState& state,
                                                                std::string_view original_id_hex) {
  const auto id = devices::hex16(original_id_hex);
  if (!id) return kelo::err(SyncDeviceError::BadRequest);
  // The name is built from the decoded bytes, so an id sent as "AB.." opens the file "ab...kln".
  const auto blob =
      io.read(pending_conflicts::conflict_staging_dir(vault_root) / (kelo::hex::encode_lower(*id) + ".kln"));
  if (!blob) return kelo::err(SyncDeviceError::BadRequest);
  return conflict::open_kept_note(*blob, *id, state);
}

kelo::Result<void, SyncDeviceError> resolve_conflict(const kelo_format::VaultIo& io, const fs::path& vault_root,
                                                     std::string_view original_id_hex, const ResolveSeam& seam) {
  const auto id = lower_id(original_id_hex);
  if (!id) return kelo::err(SyncDeviceError::BadRequest);
  const fs::path dir = pending_conflicts::conflict_staging_dir(vault_root);
  const fs::path blob = dir / (*id + ".kln");
  const fs::path meta = dir / (*id + ".meta");
  // None stands for a missing, an unreadable and a non-UTF-8 file alike. Two such reads compare
  // equal below, so a pair without a usable ".meta" still gets removed.
  const auto read_meta = [&]() -> std::optional<Bytes> {
    auto bytes = io.read(meta);
    if (!bytes || !kelo::utf8::is_valid(std::span<const std::uint8_t>(*bytes))) return std::nullopt;
    return std::move(*bytes);
  };

  // Held from the first read to the removal. The state is recorded before anything is deleted, so
  // a failed update leaves the pair in place to be resolved again.
  const std::lock_guard hold(pending_conflicts::conflict_staging_mutex());
  const auto seen = read_meta();
  if (seen) {
    const std::string_view text = text_of(*seen);
    std::size_t at = 0;
    const std::string_view first = next_line(text, at);
    // A ".meta" of "7", a line feed and "ab12" gives version 7 and nonce "ab12".
    const auto version = http::parse_unsigned_text(first, 10, UINT64_MAX);
    if (!version) return kelo::err(SyncDeviceError::Internal);
    // With a single line and no line feed `at` is npos, and the nonce stays empty.
    const std::string nonce(at == std::string_view::npos ? std::string_view() : next_line(text, at));
    // The assignment replaces the note's whole entry, so nothing from its earlier baseline
    // remains. Afterwards is_unsynced reports the note for as long as its nonce on disk differs
    // from the one recorded here.
    auto recorded = state::update_sync_state(io, vault_root, [&](SyncState& s) {
      s.blobs[*id] = kelo_format::sync_state::BlobSyncState{*version, nonce, {}};
      return state::Change<bool>{true, true};
    });
    if (!recorded) return kelo::err(SyncDeviceError::Internal);
  }
  if (seam.before_removal) seam.before_removal();
  // A pair staged since the read is another copy, still pending.
  if (read_meta() != seen) return {};
  (void)io.remove_file(blob);
  (void)io.remove_file(meta);
  // A failed removal does not change the answer, since the baseline is recorded by then; a later
  // call with the same id tries again.
  return {};
}

// ---- note deletions ----------------------------------------------------------

kelo::Result<void, SyncDeviceError> mark_tombstone(const kelo_format::VaultIo& io, const fs::path& vault_root,
                                                   std::string_view note_id_hex) {
  const auto id = lower_id(note_id_hex);
  if (!id) return kelo::err(SyncDeviceError::BadRequest);
  // Covers the read, the insert and the write together; otherwise two marks at once could each
  // write a queue lacking the other's id.
  const std::lock_guard hold(note_queue::note_queue_lock());
  // A queue that does not read holds no id the cycle could push: the mark
  // starts a new one rather than fail the user's deletion.
  auto queued = note_queue::read_pending_tombstones(io, vault_root);
  // Being a set, the queue is unchanged by marking the same note twice.
  std::set<std::string> ids = queued ? std::move(*queued) : std::set<std::string>{};
  ids.insert(*id);
  if (!note_queue::write_pending_tombstones(io, vault_root, ids)) return kelo::err(SyncDeviceError::Internal);
  return {};
}

// ---- the commands --------------------------------------------------------------

kelo::Result<void, SyncDeviceError> reset_local_from_host(const CommandEnv& env) {
  // Taken first and kept until the return, so no cycle or vault.meta push that holds this mutex
  // overlaps the reset.
  const auto cycle_held = cycle::lock_cycle_mutex({});
  if (!cycle_held) return kelo::err(SyncDeviceError::Internal);
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  // The token goes first. If clearing the rest then fails, the command answers Internal with the
  // token already gone and emits no event.
  if (!token_store::FileTokenStore::clear(env.io, *root)) return kelo::err(SyncDeviceError::Internal);
  {
    // No staging, resolve or marked deletion writes into what is removed.
    const std::scoped_lock files(pending_conflicts::conflict_staging_mutex(), note_queue::note_queue_lock());
    if (!state::clear_device_local_sync(env.io, *root)) return kelo::err(SyncDeviceError::Internal);
  }
  // The two file locks are released by now, but the cycle mutex is still held while the event goes
  // out.
  env.host.emit("sync://enrollment-changed", EventPayload::empty());
  return {};
}

// Only configuration errors are failures here. No endpoint and no active root both succeed with
// tracking false, which lets the caller tell "not tracked" from "tracked and nothing unsynced".
kelo::Result<std::string, nlohmann::json> sync_unsynced_edits(const CommandEnv& env) {
  auto path = config::config_path_from_host(env.host, env.io);
  if (!path) return kelo::err(nlohmann::json(path.error()));
  auto endpoint = config::read_config(env.io, *path);
  if (!endpoint) return kelo::err(nlohmann::json(endpoint.error()));
  if (!endpoint->endpoint_url) return unsynced_edits_json({});
  const auto root = active_root(env);
  if (!root) return unsynced_edits_json({});
  return unsynced_edits_json(read_unsynced(env.io, *root));
}

// A missing root is an error, while a quarantine directory that cannot be listed gives an empty
// list.
kelo::Result<std::string, SyncDeviceError> sync_list_quarantine(const CommandEnv& env) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  return conflict::quarantine_entries_json(list_quarantine_entries(env.io, *root));
}

kelo::Result<kelo::SecretString, SyncDeviceError> sync_read_quarantine(const CommandEnv& env,
                                                                       std::string_view file_name) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  auto text = env.runtime.run_blocking(
      [&] { return conflict::read_quarantine_with_dir(env.io, *root, env.state, file_name); });
  if (!text) return kelo::err(SyncDeviceError::Internal);
  // Hands on the inner result, so an error of the read itself reaches the caller as it is.
  return std::move(*text);
}

kelo::Result<std::string, SyncDeviceError> sync_restore_quarantine(const CommandEnv& env,
                                                                   std::string_view file_name) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  const auto notes_dir = paths::notes_dir_under_io(env.io, *root);
  if (!notes_dir) return kelo::err(SyncDeviceError::Internal);
  auto restored = restore_quarantine_with_dirs(env.runtime, env.io, *root, *notes_dir, file_name, env.state, env.host);
  if (!restored) return kelo::err(restored.error());
  // The note exists whether or not its file could be removed: it is
  // searchable and goes to the server either way.
  notes::commands::reindex_note(env.hooks, env.state, restored->note_id, restored->text.view(), true);
  env.hooks.bump_local_change();
  // Internal at this point says that the quarantined file is still there, not that the note is
  // missing.
  if (!restored->file_removed) return kelo::err(SyncDeviceError::Internal);
  return std::move(restored->note_id);
}

kelo::Result<void, SyncDeviceError> sync_delete_quarantine(const CommandEnv& env, std::string_view file_name) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  return delete_quarantine_in(env.io, *root, file_name, env.state);
}

kelo::Result<std::vector<std::string>, SyncDeviceError> sync_pending_conflicts(const CommandEnv& env) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  return pending_conflicts::list_pending_conflicts(env.io, *root);
}

kelo::Result<kelo::SecretString, SyncDeviceError> sync_take_conflict(const CommandEnv& env,
                                                                     std::string_view original_id_hex) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  auto text = env.runtime.run_blocking([&] { return take_conflict(env.io, *root, env.state, original_id_hex); });
  // Only a blocking job that did not complete ends here; BadRequest from take_conflict passes
  // through the return below.
  if (!text) return kelo::err(SyncDeviceError::Internal);
  return std::move(*text);
}

kelo::Result<void, SyncDeviceError> sync_resolve_conflict(const CommandEnv& env, std::string_view original_id_hex) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  return resolve_conflict(env.io, *root, original_id_hex);
}

kelo::Result<void, SyncDeviceError> sync_mark_tombstone(const CommandEnv& env, std::string_view note_id_hex) {
  const auto root = active_root(env);
  if (!root) return kelo::err(SyncDeviceError::Internal);
  // The signal comes only after the queue is written, so the cycle it prompts finds the id; a
  // failed mark sends none.
  if (auto marked = mark_tombstone(env.io, *root, note_id_hex); !marked) return marked;
  // The loop pushes only after a local change.
  env.hooks.bump_local_change();
  return {};
}

}  // namespace kelo_core::plugins::sync::repair
