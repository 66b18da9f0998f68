/*
 * Lists, previews, prunes and restores earlier versions of a note, which come from two sources:
 * snapshot files in the vault's "snapshots" directory, and the change history inside a CRDT note
 * file. The shape of a version id decides which source is read. Each command has a body that does
 * the work, an _in form that logs its failure, and a _from_host form that first finds the
 * directory. The bodies take the slot read guard and demand an unlocked vault before touching
 * files. Restore goes further: it keeps a copy where needed, then writes through a live session or
 * the ordinary note update.
 */
#include "kelo_core/snapshots.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "note_txn.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "plugins/snapshots/snapshot_commands.hpp"
#include "kelo_core/plugins/snapshot_store/store_steps.hpp"

namespace kelo_core::plugins::snapshots::commands {
namespace {

namespace fs = std::filesystem;
namespace crdt = notes::crdt_note;
namespace store = snapshot_store;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;
using notes::commands::NoteKeyMaterial;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "kelo_core::plugins::snapshots::commands";

template <class T>
using Res = kelo::Result<T, SnapshotError>;

// Logs a failure of a command body once, then hands it on.
template <class T>
Res<T> logged(std::string_view stage, Res<T> r) {
  if (!r) {
    kelo::log::debug(kTarget, "snapshot command failed",
                     {{"stage", stage}, {"error_kind", std::string(to_string(r.error()))}});
  }
  return r;
}

// Replaces the parser's own error with InvalidNoteId. The bodies call this first, so that file
// names are built only from an id that parsed.
Res<NoteId> parse_note_id(std::string_view text) {
  auto id = NoteId::parse(text);
  if (!id) return kelo::err(SnapshotError(SnapshotErrorKind::InvalidNoteId));
  return *id;
}

// Returns a copy of the items key, with the binding id, or nullopt when the vault is locked. The
// guard must be held during the call, since the unlocked vault is reached through it.
std::optional<NoteKeyMaterial> unlocked_keys(const SlotReadGuard& guard) {
  const UnlockedVault* u = guard->unlocked();
  if (!u) return std::nullopt;
  return NoteKeyMaterial{copy_key(u->items_key), u->binding_id};
}

// A whole snapshot or note file, never through a link; a missing one is
// SnapshotNotFound.
Res<Bytes> read_whole(const kelo_format::VaultIo& io, const fs::path& p) {
  auto read = io.read(p);
  if (read) return std::move(*read);
  if (read.error() == IoFailureKind::NotFound) return kelo::err(SnapshotError(SnapshotErrorKind::SnapshotNotFound));
  return kelo::err(SnapshotError::io_failure(read.error()));
}

kelo::SecretString secret_text(std::span<const std::uint8_t> bytes) {
  return kelo::SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The context holds a view of the key and not a copy, so the key material must outlive it.
crdt::BlobContext context(const NoteKeyMaterial& keys, const NoteId& id) {
  return {keys.items_key.span(), keys.binding_id, id.bytes()};
}

// The text of a file snapshot (either note generation).
Res<kelo::SecretString> read_file_version(const kelo_format::VaultIo& io, const fs::path& snapshots_dir,
                                          const NoteId& id, std::string_view version_id,
                                          const NoteKeyMaterial& keys) {
  // The version id becomes part of a file name here, so callers must have passed it through
  // valid_v7 first.
  auto blob = read_whole(io, snapshots_dir / store::snapshot_filename(id.to_string(), version_id));
  if (!blob) return kelo::err(blob.error());
  const kelo_format::note_decode::NoteKeys nk{keys.binding_id, keys.items_key.span()};
  auto text = kelo_format::note_decode::decode_note_any(*blob, nk, id);
  // Text that decodes but is not valid UTF-8 is reported as CannotDecrypt too, so callers never
  // receive malformed text.
  if (!text || !kelo::utf8::is_valid(std::span<const std::uint8_t>(*text))) {
    return kelo::err(SnapshotError(SnapshotErrorKind::CannotDecrypt));
  }
  return secret_text(*text);
}

// The text of a CRDT note as of one of its changes, read from the note file
// through `read`.
template <class ReadNote>
Res<kelo::SecretString> read_revision(ReadNote&& read, const NoteId& id, std::string_view version_id,
                                      const NoteKeyMaterial& keys) {
  // The reader is passed in, so preview and restore can each supply their own way of loading the
  // note while sharing the rest.
  Res<Bytes> blob = read();
  if (!blob) return kelo::err(blob.error());
  // Only an NC05 note has changes to look up. For any other note the version id can't name
  // anything, so the id is at fault and not the file.
  if (!kelo_format::note_decode::is_nc05_blob(*blob)) return kelo::err(SnapshotError(SnapshotErrorKind::InvalidSnapshotId));
  auto text = crdt::crdt_note_text_at(*blob, context(keys, id), version_id);
  // A revision that does not exist is told apart from a note that can't be read; every other CRDT
  // error becomes CannotDecrypt.
  if (!text) {
    return kelo::err(SnapshotError(text.error() == crdt::CrdtNoteError::RevisionNotFound
                                       ? SnapshotErrorKind::SnapshotNotFound
                                       : SnapshotErrorKind::CannotDecrypt));
  }
  return std::move(*text);
}

// Flattens the two layers of a blocking call: a task that could not be joined becomes JoinFailure,
// otherwise the task's own result is handed on.
template <class T>
Res<T> joined(kelo::Result<Res<T>, kelo::runtime::JoinFailure> outcome) {
  if (!outcome) return kelo::err(SnapshotError(SnapshotErrorKind::JoinFailure));
  return std::move(*outcome);
}

// The keys depend on the kind: a person always has a name string, a device has a code and a name
// that may be null, and an unknown author has the kind alone. The ordered JSON type keeps the keys
// in the order they are set.
nlohmann::ordered_json identity_json(const ResolvedIdentity& who) {
  nlohmann::ordered_json j;
  switch (who.kind) {
    case ResolvedIdentity::Kind::Person:
      j["kind"] = "Person";
      j["name"] = who.name.value_or("");
      break;
    case ResolvedIdentity::Kind::Device:
      j["kind"] = "Device";
      j["name"] = who.name ? nlohmann::ordered_json(*who.name) : nlohmann::ordered_json(nullptr);
      j["code"] = who.code;
      break;
    case ResolvedIdentity::Kind::Unknown:
      j["kind"] = "Unknown";
      break;
  }
  return j;
}

// --- command bodies ---------------------------------------------------------

Res<std::vector<SnapshotMeta>> list_body(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                         const kelo_format::VaultIo& io, const fs::path& snapshots_dir, std::string_view note_id,
                                         const IdentityIndex& index) {
  NoteId id;
  KELO_TRY(id, parse_note_id(note_id));
  // Guard and key copy live until the function returns, so they cover the blocking task, which
  // borrows them by reference.
  const SlotReadGuard guard = state.slot_read_active();
  const auto keys = unlocked_keys(guard);
  if (!keys) return kelo::err(SnapshotError(SnapshotErrorKind::VaultNotUnlocked));
  const auto notes_dir = notes_dir_beside(snapshots_dir);
  return joined<std::vector<SnapshotMeta>>(rt.run_blocking([&]() -> Res<std::vector<SnapshotMeta>> {
    std::vector<SnapshotMeta> rows;
    if (notes_dir) {
      auto blob = read_whole(io, *notes_dir / id.file_name());
      // A note that is missing, unreadable or of another format is no error here; control falls
      // through to the snapshot files, which may exist without the note.
      if (blob && kelo_format::note_decode::is_nc05_blob(*blob)) {
        auto history = crdt::crdt_note_history(*blob, context(*keys, id));
        // Once the note is known to be a CRDT one, a history that can't be read ends the call and
        // does not fall back to files, which would hide the failure.
        if (!history) return kelo::err(SnapshotError(SnapshotErrorKind::CannotDecrypt));
        // Rows come out in the reverse of the order that the history gives.
        for (auto it = history->rbegin(); it != history->rend(); ++it) {
          // A negative timestamp is shown as 0: cast directly, -1 would become the largest 64-bit
          // value.
          rows.push_back({it->hash_hex, it->timestamp_ms < 0 ? 0 : static_cast<std::uint64_t>(it->timestamp_ms),
                          it->change_size, resolve_revision_author(index, crdt::actor_hex_device_id(it->actor_hex))});
        }
        return rows;
      }
    }
    auto files = store::list_note_snapshots(io, snapshots_dir, id.to_string());
    if (!files) return kelo::err(SnapshotError::io_failure(files.error().kind));
    // Snapshot files get a default identity, the same value resolve_revision_author returns when
    // there is no device.
    for (const auto& f : *files) rows.push_back({f.snapshot_uuid, f.captured_at_ms, f.size_bytes, {}});
    return rows;
  }));
}

Res<kelo::SecretString> preview_body(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                     const kelo_format::VaultIo& io, const fs::path& snapshots_dir, std::string_view note_id,
                                     std::string_view snapshot_id) {
  NoteId id;
  KELO_TRY(id, parse_note_id(note_id));
  // The id alone picks the source: a UUID accepted by valid_v7 names a snapshot file, anything
  // else is looked up as a change of the CRDT note.
  const bool file_snapshot = valid_v7(snapshot_id);
  const SlotReadGuard guard = state.slot_read_active();
  const auto keys = unlocked_keys(guard);
  if (!keys) return kelo::err(SnapshotError(SnapshotErrorKind::VaultNotUnlocked));
  if (file_snapshot) {
    return joined<kelo::SecretString>(
        rt.run_blocking([&] { return read_file_version(io, snapshots_dir, id, snapshot_id, *keys); }));
  }
  const auto notes_dir = notes_dir_beside(snapshots_dir);
  // Without a directory beside the snapshots there is no note file to search, so an id that is not
  // a file snapshot can't be resolved.
  if (!notes_dir) return kelo::err(SnapshotError(SnapshotErrorKind::InvalidSnapshotId));
  return joined<kelo::SecretString>(rt.run_blocking([&] {
    return read_revision([&] { return read_whole(io, *notes_dir / id.file_name()); }, id, snapshot_id, *keys);
  }));
}

// Returns the count reported by the store. The caller passes the time in, so the retention policy
// is applied against that moment and not a clock read here.
Res<std::size_t> prune_body(kelo::runtime::Runtime& rt, const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                            const fs::path& snapshots_dir, std::string_view note_id, std::uint64_t now_ms) {
  NoteId id;
  KELO_TRY(id, parse_note_id(note_id));
  const SlotReadGuard guard = state.slot_read_active();
  // No key is copied, as pruning is given none; the vault must still be unlocked, and the guard is
  // held until the task has ended.
  if (!guard->unlocked()) return kelo::err(SnapshotError(SnapshotErrorKind::VaultNotUnlocked));
  return joined<std::size_t>(rt.run_blocking([&]() -> Res<std::size_t> {
    auto pruned =
        store::prune_note_snapshots(io, snapshots_dir, id.to_string(), now_ms, snapshot_policy::kDefaultPolicy);
    if (!pruned) return kelo::err(SnapshotError::io_failure(pruned.error().kind));
    return *pruned;
  }));
}

// Whether the snapshot `snapshot_id` of the note holds exactly `blob`. An id
// that is not a version-7 UUID names no snapshot file (and no other path).
bool safety_copy_on_disk(const kelo_format::VaultIo& io, const fs::path& snapshots_dir, const NoteId& id,
                         std::string_view snapshot_id, const Bytes& blob) {
  if (!valid_v7(snapshot_id)) return false;
  auto copy = read_whole(io, snapshots_dir / store::snapshot_filename(id.to_string(), snapshot_id));
  // Any read failure counts as no copy. The comparison covers the whole content, so a truncated or
  // different file does not pass.
  return copy && *copy == blob;
}

// Translates a failed note update into the errors of this module. A missing note becomes
// SnapshotNotFound, and I/O failures keep their kind.
SnapshotError from_update_error(const notes::error::NoteUpdateError& e) {
  using K = notes::error::NoteUpdateErrorKind;
  switch (e.kind) {
    case K::VaultNotUnlocked: return SnapshotErrorKind::VaultNotUnlocked;
    case K::InvalidNoteId: return SnapshotErrorKind::InvalidNoteId;
    case K::NoteNotFound: return SnapshotErrorKind::SnapshotNotFound;
    case K::CannotDecrypt: return SnapshotErrorKind::CannotDecrypt;
    case K::NotesDirNotADirectory: return SnapshotErrorKind::NotesDirNotADirectory;
    case K::Io: return SnapshotError::io_failure(e.io);
    case K::LiveSessionOpen: return SnapshotErrorKind::LiveSessionOpen;
    // The version is too large to become the note again: nothing failed to
    // join, and the user can act on an I/O refusal.
    case K::PlaintextTooLarge: return SnapshotError::io_failure(kelo_format::IoFailureKind::Other);
    // Kinds not named above end up here, so a newly added one is reported as JoinFailure until it
    // gets its own case.
    default: return SnapshotErrorKind::JoinFailure;
  }
}

// Puts an earlier version back as the note's text in four steps whose order matters: read the
// version, keep the current note, then write through the live session or the file. Nothing is
// restored unless the steps before it succeeded.
Res<void> restore_body(kelo::runtime::Runtime& rt, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                       LiveRestoreRoad* live, const HostCtx& host, const kelo_format::VaultIo& io,
                       const fs::path& notes_dir, std::string_view note_id, std::string_view version_id,
                       const std::optional<DeviceId>& device_id,
                       const std::optional<notes::commands::BaseHash>& expected_current) {
  NoteId id;
  KELO_TRY(id, parse_note_id(note_id));
  const bool file_snapshot = valid_v7(version_id);
  // The vault directory is derived from the notes directory, so a bare name can't be used. For
  // /v/notes the vault is /v and the snapshots are in /v/snapshots.
  if (!notes_dir.has_parent_path()) return kelo::err(SnapshotError(SnapshotErrorKind::NotesDirNotADirectory));
  const fs::path vault_dir = notes_dir.parent_path();
  const fs::path snapshots_dir = vault_dir / "snapshots";
  const fs::path note_path = notes_dir / id.file_name();

  // 1. The version's text, read under the slot guard.
  kelo::SecretString text;
  {
    // The guard and the key copy end with this block; only the decoded text leaves it, and the
    // later steps run without them.
    const SlotReadGuard guard = state.slot_read_active();
    const auto keys = unlocked_keys(guard);
    if (!keys) return kelo::err(SnapshotError(SnapshotErrorKind::VaultNotUnlocked));
    // A transaction's committed text of the note goes in first, so that the
    // revision read and the copy kept below are of the note as it stands.
    {
      // The write mutex is held just while the pending transaction is published, and is released
      // before the version is read. If publishing fails the restore stops, since the note on disk
      // might not be the committed one.
      std::lock_guard lock(notes::commands::notes_write_mutex());
      if (auto pending = note_txn::publish_committed(io, notes_dir); !pending) {
        return kelo::err(SnapshotError::io_failure(pending.error()));
      }
    }
    // Both sources are read in one blocking task, and its borrowed ids, paths and keys stay alive
    // because the call waits for it.
    auto read = joined<kelo::SecretString>(rt.run_blocking([&]() -> Res<kelo::SecretString> {
      if (file_snapshot) return read_file_version(io, snapshots_dir, id, version_id, *keys);
      auto note = [&]() -> Res<Bytes> {
        auto blob = io.read(note_path);
        if (blob) return std::move(*blob);
        if (blob.error() == IoFailureKind::NotFound) return kelo::err(SnapshotError(SnapshotErrorKind::SnapshotNotFound));
        return kelo::err(SnapshotError::io_failure(blob.error()));
      };
      return read_revision(note, id, version_id, *keys);
    }));
    if (!read) return kelo::err(read.error());
    text = std::move(*read);
  }

  // 2. Before a file snapshot replaces the note, the current blob is kept:
  // without that copy on disk the restore must not happen. A capture can
  // report an id and still leave nothing (its own retention pass, or a hook
  // that wrote nothing), so the copy is looked at, not taken on trust.
  if (file_snapshot) {
    // Only a restore from a snapshot file takes this copy; for a change of the CRDT note control
    // goes straight to step 3.
    const std::uint64_t now_ms = host.now_unix_millis();
    auto kept = joined<bool>(rt.run_blocking([&]() -> Res<bool> {
      auto current = io.read(note_path);
      if (!current) {
        // Only a note that is not there has nothing to keep; a read that
        // failed otherwise must not let the restore go ahead uncopied.
        if (current.error() == IoFailureKind::NotFound) return true;
        return kelo::err(SnapshotError::io_failure(current.error()));
      }
      // The raw file bytes are handed over as they stand, not decoded text. The view points into
      // current, which must stay alive until the comparison below.
      const std::string_view blob(reinterpret_cast<const char*>(current->data()), current->size());
      const auto outcome = hooks.capture_snapshot_reporting({.vault_root = vault_dir, .note_id = id.to_string(), .previous_text = blob, .now_ms = now_ms, .force = true});
      const auto* captured = std::get_if<SnapshotCaptured>(&outcome);
      // True only if the hook reports a capture and the file under that id equals the bytes just
      // read. A capture reported but absent on disk gives false.
      return captured && safety_copy_on_disk(io, snapshots_dir, id, captured->snapshot_id, *current);
    }));
    if (!kept) return kelo::err(kept.error());
    // The hook ran but no matching copy was found, so the restore stops with the note still
    // unchanged.
    if (!*kept) return kelo::err(SnapshotError::io_failure(IoFailureKind::Other));
  }

  // 3. A live session owns the note: the text goes through it.
  if (live && live->is_note_open(id.to_string())) {
    // A refusal by the session ends the restore. Falling through to the file rewrite would change
    // the note underneath the open session. On success the expected base hash is not consulted, as
    // only step 4 uses it.
    if (!live->patch_and_flush(id.to_string(), text.view())) {
      return kelo::err(SnapshotError(SnapshotErrorKind::LiveSessionOpen));
    }
    return {};
  }

  // 4. Otherwise the ordinary locked rewrite, then the search upkeep.
  auto updated = notes::commands::note_update_with_dir(rt, io, host, hooks, state, notes_dir, id.to_string(),
                                                       text.view(), device_id, expected_current, live);
  if (!updated) return kelo::err(from_update_error(updated.error()));
  // Reached only after a successful rewrite, so the search index never takes up text that was not
  // stored. The live route returns earlier and does not pass here.
  notes::commands::reindex_note(hooks, state, id.to_string(), text.view(), true);
  return {};
}

}  // namespace

// Makes the error mapping used by restore available outside the unnamed namespace.
SnapshotError restore_error_from_update(const notes::error::NoteUpdateError& e) { return from_update_error(e); }

// Six hex digits cover the first three bytes: a device id starting with ab cd ef gives "abcdef".
// Different devices can share a code, so it is for display and not for lookup.
std::string device_code(const DeviceId& device) { return kelo::hex::encode_lower(device).substr(0, 6); }

// Looks for a person first, then for a device name, and falls back to the bare device code. A
// missing or all-zero device id gives the default identity.
ResolvedIdentity resolve_revision_author(const IdentityIndex& index, const std::optional<DeviceId>& device) {
  if (!device || std::all_of(device->begin(), device->end(), [](std::uint8_t b) { return b == 0; })) return {};
  std::string hex = kelo::hex::encode_lower(*device);
  DeviceId shown = *device;
  // An id the device had earlier is replaced by the one it maps to, so old changes are shown under
  // its present identity. One step is taken; a chain of earlier ids is not followed.
  if (auto e = index.earlier_ids.find(hex); e != index.earlier_ids.end()) {
    // The mapping is used only if it decodes to a full device id. Otherwise both hex and shown
    // keep the original, so that the lookup and the displayed code always speak of the same
    // device.
    if (auto enrolled = kelo::hex::decode_lower<std::tuple_size_v<DeviceId>>(e->second)) {
      shown = *enrolled;
      hex = e->second;
    }
  }
  // Names are keyed by lower-case hex of the device id. A member name wins over a device name, and
  // the result then carries no code.
  if (auto m = index.member_names.find(hex); m != index.member_names.end()) {
    return {ResolvedIdentity::Kind::Person, m->second, {}};
  }
  ResolvedIdentity who{ResolvedIdentity::Kind::Device, std::nullopt, device_code(shown)};
  // An empty device name counts as none, so the name stays null in the JSON and the code
  // identifies the device.
  if (auto n = index.device_names.find(hex); n != index.device_names.end() && !n->second.empty()) who.name = n->second;
  return who;
}

std::string resolved_identity_json_text(const ResolvedIdentity& who) { return identity_json(who).dump(); }

// Keeps the order of the rows and of the keys in each row. An empty list gives "[]", because the
// value is created as an array and not left null.
std::string snapshot_list_json(const std::vector<SnapshotMeta>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json row;
    row["snapshot_uuid"] = r.snapshot_uuid;
    row["captured_at_ms"] = r.captured_at_ms;
    row["size_bytes"] = r.size_bytes;
    row["resolved_author"] = identity_json(r.resolved_author);
    out.push_back(std::move(row));
  }
  return out.dump();
}

// Finds the snapshots directory of the active vault. Failure to find the vault root is returned
// with its I/O kind before the directory is looked at.
kelo::Result<fs::path, SnapshotError> resolve_snapshots_dir(const HostCtx& host, const kelo_format::VaultIo& io,
                                                            const std::optional<VaultId>& active) {
  auto root = paths::active_vault_root_io_from_host(host, active);
  if (!root) return kelo::err(SnapshotError::io_failure(root.error().kind));
  auto dir = paths::snapshots_dir_under_io(io, *root);
  if (dir) return std::move(*dir);
  // Something other than a directory standing in the way is told apart.
  const fs::path in_way = *root / "snapshots";
  // Both checks must themselves succeed before the path is called a non-directory. If either
  // fails, the original error of the directory step is returned instead.
  const auto present = io.exists(in_way);
  const auto is_dir = io.is_dir(in_way);
  if (present && *present && is_dir && !*is_dir) return kelo::err(SnapshotError(SnapshotErrorKind::NotesDirNotADirectory));
  return kelo::err(SnapshotError::io_failure(dir.error().kind));
}

// Works on the path text alone and does not check that the directory exists. /v/snapshots gives
// /v/notes, while a bare "snapshots" has no parent and gives nullopt.
std::optional<fs::path> notes_dir_beside(const fs::path& snapshots_dir) {
  if (!snapshots_dir.has_parent_path()) return std::nullopt;
  return snapshots_dir.parent_path() / "notes";
}

// The version is the upper half of byte 6: 0x7f shifted by 4 gives 7 and passes, 0x4a gives 4 and
// does not. Text that is no UUID is refused, which keeps path fragments out of snapshot file
// names.
bool valid_v7(std::string_view text) {
  const auto uuid = store::parse_uuid_any(text);
  return uuid && ((*uuid)[6] >> 4) >= 7;
}

// Takes a directory that is already resolved, and logs a failure of the body under the command's
// name.
Res<std::vector<SnapshotMeta>> snapshot_list_in(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                                const kelo_format::VaultIo& io, const fs::path& snapshots_dir,
                                                std::string_view note_id, const IdentityIndex& index) {
  return logged("snapshot_list", list_body(rt, state, io, snapshots_dir, note_id, index));
}

Res<std::vector<SnapshotMeta>> snapshot_list_from_host(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                                       const HostCtx& host, const kelo_format::VaultIo& io,
                                                       std::string_view note_id, const IdentityIndex& index) {
  fs::path dir;
  // The active vault is read once, here. If its directory can't be resolved the error returns at
  // once, without passing through the logging of the _in form.
  KELO_TRY(dir, resolve_snapshots_dir(host, io, state.active_vault_id()));
  return snapshot_list_in(rt, state, io, dir, note_id, index);
}

Res<kelo::SecretString> snapshot_preview_in(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                            const kelo_format::VaultIo& io, const fs::path& snapshots_dir,
                                            std::string_view note_id, std::string_view snapshot_id) {
  return logged("snapshot_preview", preview_body(rt, state, io, snapshots_dir, note_id, snapshot_id));
}

Res<kelo::SecretString> snapshot_preview_from_host(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                                   const HostCtx& host, const kelo_format::VaultIo& io,
                                                   std::string_view note_id, std::string_view snapshot_id) {
  fs::path dir;
  KELO_TRY(dir, resolve_snapshots_dir(host, io, state.active_vault_id()));
  return snapshot_preview_in(rt, state, io, dir, note_id, snapshot_id);
}

Res<std::size_t> snapshot_prune_in(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                   const kelo_format::VaultIo& io, const fs::path& snapshots_dir,
                                   std::string_view note_id, std::uint64_t now_ms) {
  return logged("snapshot_prune", prune_body(rt, state, io, snapshots_dir, note_id, now_ms));
}

Res<std::size_t> snapshot_prune_from_host(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                          const HostCtx& host, const kelo_format::VaultIo& io,
                                          std::string_view note_id) {
  fs::path dir;
  KELO_TRY(dir, resolve_snapshots_dir(host, io, state.active_vault_id()));
  // The host's clock supplies the time against which the age of the snapshots is judged.
  return snapshot_prune_in(rt, state, io, dir, note_id, host.now_unix_millis());
}

// Wraps the restore body with its logging and reports a local change afterwards.
Res<void> snapshot_restore_in(kelo::runtime::Runtime& rt, VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                              LiveRestoreRoad* live, const HostCtx& host, const kelo_format::VaultIo& io,
                              const fs::path& notes_dir, std::string_view note_id, std::string_view version_id,
                              const std::optional<DeviceId>& device_id,
                              const std::optional<notes::commands::BaseHash>& expected_current) {
  auto restored = logged("snapshot_restore", restore_body(rt, state, hooks, live, host, io, notes_dir, note_id,
                                                          version_id, device_id, expected_current));
  // Signalled for both the live and the file route, but only after success, since a failed restore
  // has not stored the version's text.
  if (restored) hooks.bump_local_change();
  return restored;
}

Res<void> snapshot_restore_from_host(kelo::runtime::Runtime& rt, VaultRuntimeState& state,
                                     VaultLifecycleHooks& hooks, LiveRestoreRoad* live, const HostCtx& host,
                                     const kelo_format::VaultIo& io, std::string_view note_id,
                                     std::string_view version_id, const std::optional<DeviceId>& device_id) {
  // Restore starts from the notes directory, unlike the other commands, and derives the snapshots
  // directory from it in the body.
  auto dir = notes::commands::resolve_notes_dir(host, io, state.active_vault_id());
  if (!dir) {
    // A path blocked by something that is not a directory keeps its own error; other failures
    // carry their I/O kind.
    if (dir.error().not_a_directory) return kelo::err(SnapshotError(SnapshotErrorKind::NotesDirNotADirectory));
    return kelo::err(SnapshotError::io_failure(dir.error().io));
  }
  // No expected base hash is given, so the parameter's default applies on this route.
  return snapshot_restore_in(rt, state, hooks, live, host, io, *dir, note_id, version_id, device_id);
}

}  // namespace kelo_core::plugins::snapshots::commands
