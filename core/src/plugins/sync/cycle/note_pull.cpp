#include "plugins/sync/cycle/note_pull.hpp"

#include <algorithm>
#include <mutex>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/attachment_nonce.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_indices.hpp"
#include "plugins/sync/cycle/keep_both.hpp"
#include "plugins/sync/cycle/pending_conflicts.hpp"
#include "plugins/sync/cycle/progress.hpp"

namespace kelo_core::plugins::sync::note_pull {

namespace fs = std::filesystem;
using kelo::err;
using kelo_format::IoFailureKind;

namespace {

constexpr std::string_view kTarget = "kelo_core::plugins::sync::note_pull";

std::string uuid_text(const BlobId& id) { return kelo::Uuid{id}.to_string(); }

std::optional<BlobId> canonical_note_id(std::string_view stem) {
  auto u = kelo::Uuid::parse(stem);
  if (!u || u->to_string() != stem) return std::nullopt;
  return u->bytes;
}

// The expected baseline nonce of a note, when one is recorded.
std::optional<std::string> baseline_of(const kelo_format::sync_state::SyncState& s, const BlobId& id) {
  return orchestrator::state_baseline_nonce(s, kelo::hex::encode_lower(id));
}

// Whether a changed note record is taken now; false leaves it to the push.
bool wanted(const SyncMeta& m, const NoteManifest& notes, const kelo_format::sync_state::SyncState& s,
            const std::set<BlobId>& live) {
  if (live.contains(m.blob_id)) return true;
  const auto baseline = baseline_of(s, m.blob_id);
  const auto local = notes.find(m.blob_id);
  if (local != notes.end()) {
    // A local copy without a baseline may hold an edit never pushed: the
    // push sees it changed on both sides.
    return baseline && *baseline == kelo::hex::encode_lower(local->second);
  }
  return !baseline;
}

struct Applier {
  const NotePullInput& in;
  NoteManifest& notes;
  kelo_format::sync_state::SyncState& working;
  NotePullResult& out;

  // A deletion made on another device. Only a copy that still carries the
  // baseline goes (the pull list took no other); one saved since is left to
  // the push, which keeps the edit.
  kelo::Result<void, NotePullError> take_deletion(const SyncMeta& m) {
    const std::string hex = kelo::hex::encode_lower(m.blob_id);
    const auto local = notes.find(m.blob_id);
    if (local == notes.end()) {
      working.blobs.erase(hex);
      progress::advance();
      return {};
    }
    if (in.live.contains(m.blob_id)) {
      // The open session owns the file; the next cycle lists the deletion again.
      ++out.skipped;
      ++out.held;
      return {};
    }
    auto removed = remove_deleted_note(in.io, in.notes_dir, m.blob_id, kelo::hex::encode_lower(local->second));
    if (!removed) return err(NotePullError{NotePullFailure::Local, {}});
    if (*removed == NoteRemoval::Skipped) {
      out.deferred.push_back(m);
      return {};
    }
    notes.erase(m.blob_id);
    working.blobs.erase(hex);
    ++out.pulled;
    out.deleted_note_ids.push_back(uuid_text(m.blob_id));
    progress::advance();
    return {};
  }

  // A copy sealed under a retired key this device holds, moved to the
  // current key; none for any other.
  std::optional<std::vector<std::uint8_t>> under_current_key(const BlobId& id, std::span<const std::uint8_t> blob) const {
    if (in.held == nullptr) return std::nullopt;
    auto moved = retired_keys::note_under_current_key(blob, id, *in.held);
    if (moved)
      kelo::log::info(kTarget, "a pulled note was sealed under a retired key; it is kept under the current one and "
                               "sent again",
                      {{"stage", "note_pull"}, {"event", "pulled_note_rekeyed"},
                       {"blob", kelo::hex::encode_lower(id)}});
    return moved;
  }
  // Nobody else may send it under the newest key: this device does.
  void owe_again(const BlobId& id) { retired_keys::owe_push_again(working.blobs[kelo::hex::encode_lower(id)]); }

  // The decision table for one downloaded blob.
  kelo::Result<void, NotePullError> take(const SyncMeta& m, std::span<const std::uint8_t> blob) {
    if (is_deletion(blob)) return take_deletion(m);
    const auto nonce = note_nonce::read_kln_content_nonce(blob);
    if (!nonce) {
      // Not a note at all: a record of another device that this one has no
      // key to name (the owner's own assistant files in a shared vault are
      // such). No later listing makes it a note, so it is set aside and the
      // cursor moves past it; a new version of it is listed (and told) again.
      kelo::log::warn(kTarget, "a listed record is not a note this device can read; it is set aside and not asked "
                               "for again",
                      {{"stage", "note_pull"}, {"event", "pulled_record_set_aside"},
                       {"blob", kelo::hex::encode_lower(m.blob_id)}});
      return {};
    }
    if (*nonce != m.content_nonce) {
      ++out.skipped;
      ++out.held;
      kelo::log::warn(kTarget, "a pulled note does not carry the nonce it was listed with; it is asked for again",
                      {{"stage", "note_pull"}, {"event", "pulled_note_nonce_mismatch"},
                       {"blob", kelo::hex::encode_lower(m.blob_id)}});
      return {};
    }
    const auto moved = under_current_key(m.blob_id, blob);
    if (moved) blob = *moved;
    const auto baseline = baseline_of(working, m.blob_id);
    if (in.live.contains(m.blob_id)) {
      out.live_notes.push_back({std::vector<std::uint8_t>(blob.begin(), blob.end()), m.blob_id, baseline, m.version});
      return {};
    }
    auto wrote = apply_pulled_note_blob(in.io, in.notes_dir, m.blob_id, blob, baseline);
    if (!wrote) return err(NotePullError{NotePullFailure::Local, {}});
    switch (*wrote) {
      case PulledNoteWrite::Written:
        notes[m.blob_id] = *nonce;
        orchestrator::record_blob_baseline(working, kelo::hex::encode_lower(m.blob_id), m);
        if (moved) owe_again(m.blob_id);
        ++out.pulled;
        out.written_note_ids.push_back(uuid_text(m.blob_id));
        progress::advance();
        break;
      case PulledNoteWrite::Skipped:
        // Changed locally since the list was made: the push takes it.
        out.deferred.push_back(m);
        break;
      case PulledNoteWrite::NoSpace: return err(NotePullError{NotePullFailure::StorageFull, {}});
    }
    return {};
  }
};

void skipped_record(NotePullResult& out, const SyncMeta& m, bool reclaimed, bool not_found) {
  ++out.skipped;
  // A reclaimed record is gone for good: waiting for it would hold the
  // cursor for ever. So is a record listed empty that the server does not
  // have: a deletion (as an empty record is) or a server that lists no sizes.
  // The listing does not tell the two apart, so the copy here is kept.
  const bool gone = reclaimed || (not_found && m.size == 0);
  if (!gone) ++out.held;
  kelo::log::info(kTarget, "a listed note was not served; it is left for a later cycle",
                  {{"stage", "note_pull"}, {"event", reclaimed ? "pulled_note_reclaimed" : "pulled_note_omitted"},
                   {"blob", kelo::hex::encode_lower(m.blob_id)}});
}

}  // namespace

kelo::Result<PulledNoteWrite, IoFailureKind> apply_pulled_note_blob(const kelo_format::VaultIo& io,
                                                                    const fs::path& notes_dir, const BlobId& id,
                                                                    std::span<const std::uint8_t> blob,
                                                                    const std::optional<std::string>& expected,
                                                                    const notes::LiveSessionCheck* live) {
  std::lock_guard lock(notes::commands::notes_write_mutex());
  // The editor's session owns the note: its own flush writes it.
  if (notes::live_session_open(live, uuid_text(id))) return PulledNoteWrite::Skipped;
  const fs::path target = orchestrator::blob_path(notes_dir, id);
  if (expected) {
    auto local = io.read_prefix(target, note_nonce::kNoncePrefixLen);
    if (!local) return PulledNoteWrite::Skipped;
    const auto nonce = note_nonce::read_kln_content_nonce(*local);
    if (!nonce || kelo::hex::encode_lower(*nonce) != *expected) return PulledNoteWrite::Skipped;
  } else {
    auto present = io.exists(target);
    if (!present || *present) return PulledNoteWrite::Skipped;
  }
  if (auto made = io.create_dir_all(notes_dir); !made)
    return made.error() == IoFailureKind::NoSpace ? kelo::Result<PulledNoteWrite, IoFailureKind>(PulledNoteWrite::NoSpace)
                                                  : err(made.error());
  kelo_format::WriteOptions opts = kelo_format::WriteOptions::vault_file();
  // Without a baseline only a new file may appear: a file that turned up
  // meanwhile is refused by the writer instead of replaced.
  opts.overwrite = expected.has_value();
  // Marked before the file appears: a restore of the indices that lists it
  // meanwhile leaves it to the facts read here when the cycle ends, rather
  // than handing a note nobody opened to the page.
  const std::string note_id = uuid_text(id);
  vault_indices::expect_pulled_facts(note_id);
  auto wrote = io.write(target, kelo_format::Bytes(blob.begin(), blob.end()), opts);
  if (!wrote) {
    vault_indices::unexpect_pulled_facts(note_id);
    if (wrote.error() == IoFailureKind::NoSpace) return PulledNoteWrite::NoSpace;
    if (!expected) {
      auto present = io.exists(target);
      if (present && *present) return PulledNoteWrite::Skipped;
    }
    return err(wrote.error());
  }
  return PulledNoteWrite::Written;
}

kelo::Result<NoteRemoval, IoFailureKind> remove_deleted_note(const kelo_format::VaultIo& io, const fs::path& notes_dir,
                                                             const BlobId& id, std::string_view expected,
                                                             const notes::LiveSessionCheck* live) {
  std::lock_guard lock(notes::commands::notes_write_mutex());
  if (notes::live_session_open(live, uuid_text(id))) return NoteRemoval::Skipped;
  const fs::path target = orchestrator::blob_path(notes_dir, id);
  auto local = io.read_prefix(target, note_nonce::kNoncePrefixLen);
  if (!local) {
    if (local.error() == IoFailureKind::NotFound) return NoteRemoval::Removed;
    return err(local.error());
  }
  const auto nonce = note_nonce::read_kln_content_nonce(*local);
  if (!nonce || kelo::hex::encode_lower(*nonce) != expected) return NoteRemoval::Skipped;
  if (auto r = io.remove_file(target); !r && r.error() != IoFailureKind::NotFound) return err(r.error());
  return NoteRemoval::Removed;
}

NoteManifest scan_note_manifest(const kelo_format::VaultIo& io, const fs::path& notes_dir,
                                note_nonce::StampedNonceScan* scan) {
  NoteManifest out;
  if (scan != nullptr) {
    // Canonical ids already, in ascending order.
    if (auto listed = scan->scan(io, notes_dir))
      for (const auto& [id, nonce] : *listed) out.emplace_hint(out.end(), id.bytes(), nonce);
    return out;
  }
  auto scanned = note_nonce::scan_on_disk_manifest_io(io, notes_dir);
  if (!scanned) return out;
  for (const auto& [name, nonce] : *scanned) {
    std::string_view stem = name;
    if (stem.ends_with(".kln")) stem.remove_suffix(4);
    if (auto id = canonical_note_id(stem)) out[*id] = nonce;
  }
  return out;
}

note_nonce::StampedNonceScan& cycle_note_scan() {
  static note_nonce::StampedNonceScan scan;
  return scan;
}

AttachmentManifest scan_attachments_manifest(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  AttachmentManifest out;
  const fs::path dir = orchestrator::attachments_dir(vault_root);
  auto entries = io.read_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const auto id = attachment_nonce::parse_canonical_id(e.name);
    if (!id) continue;
    auto head = io.read_prefix(dir / e.name, note_nonce::kNoncePrefixLen);
    if (!head) continue;
    const auto nonce = attachment_nonce::read_attachment_content_nonce(*head);
    if (!nonce) continue;
    BlobId blob{};
    std::copy_n(id->begin(), blob.size(), blob.begin());
    out[blob] = {*id, *nonce};
  }
  return out;
}

bool counts_as_note_record(const SyncMeta& m, const std::set<BlobId>& non_note_ids) noexcept {
  return !m.attachment_id && !non_note_ids.contains(m.blob_id);
}

ReconcilePlan reconcile(const NoteManifest& remote, const NoteManifest& local, const std::set<BlobId>& synced) {
  // Both maps iterate in id order, so every list comes out sorted.
  ReconcilePlan plan;
  for (const auto& [id, nonce] : remote) {
    const auto here = local.find(id);
    if (here == local.end() || here->second != nonce) plan.fetch.push_back(id);
  }
  for (const auto& [id, nonce] : local) {
    if (remote.contains(id)) continue;
    (synced.contains(id) ? plan.vanished : plan.local_only).push_back(id);
  }
  return plan;
}

ReconcilePlan plan_full_reconcile(const NoteManifest& remote, const NoteManifest& local,
                                  const std::set<BlobId>& synced) {
  return reconcile(remote, local, synced);
}

kelo::Result<bool, IoFailureKind> quarantine_note(const kelo_format::VaultIo& io, const fs::path& vault_root,
                                                  const fs::path& notes_dir, const BlobId& id) {
  std::lock_guard lock(notes::commands::notes_write_mutex());
  const fs::path source = orchestrator::blob_path(notes_dir, id);
  auto present = io.exists(source);
  if (!present || !*present) return false;
  const fs::path dir = conflict::quarantine_dir(vault_root);
  if (auto made = io.create_dir_all(dir); !made) return err(made.error());
  const std::string stem = uuid_text(id);
  fs::path target = dir / (stem + ".kln");
  // Bounded: a directory holding this many copies of one note is not a
  // place to keep counting in.
  constexpr std::uint64_t kMaxCopies = 100000;
  for (std::uint64_t n = 1;; ++n) {
    auto taken = io.exists(target);
    if (!taken || !*taken) break;
    if (n > kMaxCopies) return err(IoFailureKind::Other);
    target = dir / (stem + "-" + std::to_string(n) + ".kln");
  }
  auto bytes = io.read(source);
  if (!bytes) return err(bytes.error());
  kelo_format::WriteOptions opts = kelo_format::WriteOptions::vault_file();
  opts.overwrite = false;
  if (auto w = io.write(target, std::move(*bytes), opts); !w) return err(w.error());
  if (auto r = io.remove_file(source); !r) return err(r.error());
  return true;
}

kelo::Result<NotePullResult, NotePullError> pull_notes(const NotePullInput& in, NoteManifest& notes,
                                                       kelo_format::sync_state::SyncState& working,
                                                       const Checkpoint& checkpoint) {
  NotePullResult out;
  std::vector<SyncMeta> list;
  std::uint32_t note_records = 0;
  for (const auto& m : in.changed)
    if (counts_as_note_record(m, in.non_note_ids) && note_records < UINT32_MAX) ++note_records;
  progress::begin(note_records);
  // The run ends however the pull does.
  struct Finish {
    ~Finish() { progress::finish(); }
  } finish;
  for (const auto& m : in.changed) {
    if (!counts_as_note_record(m, in.non_note_ids)) continue;
    if (wanted(m, notes, working, in.live)) {
      list.push_back(m);
    } else {
      out.deferred.push_back(m);
    }
  }
  Applier apply{in, notes, working, out};
  std::span<const SyncMeta> remaining(list);
  bool batch = true;
  while (!remaining.empty() && batch) {
    const std::size_t n = orchestrator::fetch_window(remaining);
    std::vector<BlobId> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.push_back(remaining[i].blob_id);
    auto answer = orchestrator::rate_limit_backoff(in.waits, in.transport, in.bearer, ids);
    if (!answer) return err(NotePullError{NotePullFailure::Pull, answer.error()});
    if (!*answer) {
      batch = false;
      break;
    }
    std::size_t consumed = 0;
    for (; consumed < n; ++consumed) {
      const SyncMeta& m = remaining[consumed];
      auto outcome = (*answer)->outcome(m.blob_id);
      if (!outcome) break;
      if (const auto* bytes = std::get_if<engine::BlobBatch::Served>(&*outcome)) {
        if (auto r = apply.take(m, *bytes); !r) return err(r.error());
      } else {
        const auto reason = std::get<engine::OmitReason>(*outcome);
        skipped_record(out, m, reason == engine::OmitReason::Reclaimed, reason == engine::OmitReason::NotFound);
      }
    }
    if (consumed == 0) return err(NotePullError{NotePullFailure::Pull, engine::PullError::of(engine::PullErrorKind::BadResponse)});
    remaining = remaining.subspan(consumed);
    if (!checkpoint()) return err(NotePullError{NotePullFailure::Local, {}});
  }
  for (const SyncMeta& m : remaining) {
    auto blob = orchestrator::download_blob_backoff(in.waits, in.transport, in.bearer, m.blob_id);
    if (!blob) {
      const auto k = blob.error().kind;
      if (k == engine::PullErrorKind::BlobNotFound || k == engine::PullErrorKind::BlobReclaimed) {
        skipped_record(out, m, k == engine::PullErrorKind::BlobReclaimed, k == engine::PullErrorKind::BlobNotFound);
        continue;
      }
      return err(NotePullError{NotePullFailure::Pull, blob.error()});
    }
    if (auto r = apply.take(m, *blob); !r) return err(r.error());
  }
  out.held += out.live_notes.size();
  return out;
}

kelo::Result<ReconcileResult, NotePullError> full_reconcile(const NotePullInput& in, std::span<const SyncMeta> all,
                                                            NoteManifest& notes,
                                                            kelo_format::sync_state::SyncState& working) {
  ReconcileResult out;
  NoteManifest remote;
  for (const auto& m : all)
    if (counts_as_note_record(m, in.non_note_ids)) remote.emplace(m.blob_id, m.content_nonce);
  std::set<BlobId> synced;
  for (const auto& [hex, baseline] : working.blobs)
    if (auto id = orchestrator::from_hex16(hex)) synced.insert(*id);
  const auto conflicts = pending_conflicts::list_pending_conflicts(in.io, in.vault_root);
  const auto plan = plan_full_reconcile(remote, notes, synced);
  for (const BlobId& id : plan.vanished) {
    const std::string hex = kelo::hex::encode_lower(id);
    if (std::binary_search(conflicts.begin(), conflicts.end(), hex)) continue;
    // Absence from one listing is no proof: ask the server for the blob.
    auto blob = orchestrator::download_blob_backoff(in.waits, in.transport, in.bearer, id);
    if (blob && is_deletion(*blob)) {
      if (in.live.contains(id)) {
        ++out.held;
        continue;
      }
      auto removed = remove_deleted_note(in.io, in.notes_dir, id, working.blobs[hex].content_nonce_hex);
      if (!removed) return err(NotePullError{NotePullFailure::Local, {}});
      // A copy saved since is an edit the deletion did not see: the push keeps it.
      if (*removed == NoteRemoval::Skipped) continue;
      notes.erase(id);
      working.blobs.erase(hex);
      ++out.pulled;
      out.deleted_note_ids.push_back(uuid_text(id));
      continue;
    }
    if (blob) {
      const auto nonce = note_nonce::read_kln_content_nonce(*blob);
      if (!nonce || in.live.contains(id)) {
        ++out.held;
        continue;
      }
      SyncMeta m;
      m.blob_id = id;
      m.content_nonce = *nonce;
      m.version = working.blobs[hex].version;
      NotePullResult unused;
      Applier apply{in, notes, working, unused};
      const auto moved = apply.under_current_key(id, *blob);
      if (moved) *blob = *moved;
      auto wrote = apply_pulled_note_blob(in.io, in.notes_dir, id, *blob, working.blobs[hex].content_nonce_hex);
      if (!wrote) return err(NotePullError{NotePullFailure::Local, {}});
      if (*wrote == PulledNoteWrite::NoSpace) return err(NotePullError{NotePullFailure::StorageFull, {}});
      if (*wrote == PulledNoteWrite::Written) {
        notes[id] = *nonce;
        orchestrator::record_blob_baseline(working, hex, m);
        if (moved) apply.owe_again(id);
        ++out.pulled;
        out.written_note_ids.push_back(uuid_text(id));
      }
      continue;
    }
    const auto k = blob.error().kind;
    if (k != engine::PullErrorKind::BlobNotFound && k != engine::PullErrorKind::BlobReclaimed) {
      ++out.held;
      continue;
    }
    auto moved = quarantine_note(in.io, in.vault_root, in.notes_dir, id);
    if (!moved) return err(NotePullError{NotePullFailure::Local, {}});
    notes.erase(id);
    working.blobs.erase(hex);
    out.quarantined_hex.push_back(hex);
    if (*moved) ++out.quarantined;
  }
  return out;
}

}  // namespace kelo_core::plugins::sync::note_pull
