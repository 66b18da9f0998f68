#include "plugins/sync/cycle/note_push.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "plugins/sync/cycle/keep_both.hpp"
#include "plugins/sync/cycle/note_pull.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/pending_conflicts.hpp"

namespace kelo_core::plugins::sync::note_push {

namespace fs = std::filesystem;
namespace crdt = kelo_core::plugins::notes::crdt_note;
using attempt::AttemptContext;
using attempt::SyncCycleError;
using cycle::SyncCycleErrorKind;
using engine::BlobId;
using engine::Nonce;
using engine::SyncMeta;
using kelo::err;
using kelo_format::sync_state::BlobSyncState;

namespace {

using Bytes = std::vector<std::uint8_t>;

SyncCycleError local() { return SyncCycleError::of(SyncCycleErrorKind::Local); }
SyncCycleError local_failure() { return local(); }

constexpr std::string_view kTarget = "kelo_core::plugins::sync::note_push";

std::string uuid_text(const BlobId& id) { return kelo::Uuid{id}.to_string(); }

crdt::BlobContext blob_context(const AttemptContext& ctx, const BlobId& id) {
  return {ctx.plan.items_key.span(), ctx.plan.key_id, id};
}

// The notes on disk at the start of the walk, in ascending id order.
using NoteList = std::vector<std::pair<BlobId, Nonce>>;

// What one visit of the walk settled.
enum class Visit : std::uint8_t { Settled, Unsettled };

class Walk {
 public:
  explicit Walk(AttemptContext& ctx) : ctx_(ctx) {
    for (const auto& m : ctx.page.all) remote_[m.blob_id] = m;
    pending_ = note_queue::read_pending_tombstones(ctx.io, ctx.plan.vault_root).value_or(std::set<std::string>{});
    for (auto& name : pending_conflicts::list_pending_conflicts(ctx.io, ctx.plan.vault_root))
      conflicts_.insert(std::move(name));
  }

  kelo::Result<void, SyncCycleError> run() {
    std::set<BlobId> settled;
    // A copy: visits change the manifest (merged nonces, quarantined notes).
    // A list rather than a map: it is only walked in order and searched.
    const NoteList notes(ctx_.notes.begin(), ctx_.notes.end());
    const auto listed = [&notes](const BlobId& id) {
      const auto it = std::lower_bound(notes.begin(), notes.end(), id,
                                       [](const auto& note, const BlobId& key) { return note.first < key; });
      return it != notes.end() && it->first == id;
    };
    // Only a deferred record asks whether its note was settled.
    std::set<BlobId> deferred;
    for (const auto& m : ctx_.deferred) deferred.insert(m.blob_id);
    // A visit touches its own note's baseline and file alone, so what is
    // unchanged at the start is unchanged at its visit.
    const std::vector<char> same = unchanged_notes(notes);
    open_ahead(notes, same);
    std::size_t at = 0;
    for (const auto& [id, nonce] : notes) {
      Visit v = Visit::Settled;
      if (!same[at++]) {
        auto visited = visit(id, nonce);
        if (!visited) return err(visited.error());
        v = *visited;
      }
      if (v == Visit::Settled && deferred.contains(id)) settled.insert(id);
    }
    // Deleted here: no file is left to visit, only the queue names them.
    for (const auto& hex : pending_) {
      const auto id = orchestrator::from_hex16(hex);
      if (!id || listed(*id)) continue;
      auto v = deletion(*id, hex, std::nullopt);
      if (!v) return err(v.error());
      if (*v == Visit::Settled) settled.insert(*id);
    }
    // A note with a baseline but neither a file nor a queue entry was
    // deleted here before deletions were sent; a server change to it would
    // be held back for ever. Queued now, it is settled as any deletion.
    for (const auto& m : ctx_.deferred) {
      if (settled.contains(m.blob_id) || listed(m.blob_id)) continue;
      auto v = earlier_deletion(m.blob_id);
      if (!v) return err(v.error());
      if (*v == Visit::Settled) settled.insert(m.blob_id);
    }
    for (const auto& m : ctx_.deferred)
      if (!settled.contains(m.blob_id)) ++ctx_.held;
    return {};
  }

 private:
  AttemptContext& ctx_;
  std::map<BlobId, SyncMeta> remote_;
  std::set<std::string> pending_;
  std::set<std::string> conflicts_;

  // A note read and opened ahead of its visit: its bytes and, for a CRDT
  // note, its convergence against its baseline's heads (none without one).
  using Convergence = kelo::Result<std::pair<bool, std::vector<std::string>>, crdt::CrdtNoteError>;
  struct Opened {
    Bytes bytes;
    std::optional<Convergence> convergence;
  };
  std::map<BlobId, Opened> opened_;
  std::string scratch_hex_;

  fs::path note_path(const BlobId& id) const { return orchestrator::blob_path(ctx_.plan.notes_dir, id); }

  // The heads of every stored CRDT note without a baseline are read in
  // full, one note after another, and most notes of a first sync are such:
  // they are read and opened on the blocking pool before the walk instead.
  // Only the notes a visit reads are taken (changed since their baseline,
  // neither queued for deletion, nor held by a conflict copy, nor newer on
  // the server). Each visit handles its own note alone, so a note read
  // ahead is what the visit would have read, only earlier: a save made in
  // between is a save made after the visit, sent by the next cycle.
  void open_ahead(const NoteList& notes, const std::vector<char>& same) {
    if (ctx_.plan.runtime == nullptr) return;
    std::vector<BlobId> ids;
    std::vector<std::vector<std::string>> expected;
    std::size_t at = 0;
    for (const auto& [id, nonce] : notes) {
      if (same[at++]) continue;
      const std::string hex = kelo::hex::encode_lower(id);
      if (pending_.contains(hex) || conflicts_.contains(hex)) continue;
      const BlobSyncState* base = baseline(hex);
      if (base != nullptr && base->content_nonce_hex == kelo::hex::encode_lower(nonce)) continue;
      if (const auto listed = remote_.find(id); listed != remote_.end()) {
        const bool newer = base != nullptr ? listed->second.version > base->version : listed->second.content_nonce != nonce;
        if (newer) continue;
      }
      ids.push_back(id);
      expected.push_back(base != nullptr ? base->doc_heads_hex : std::vector<std::string>{});
    }
    // Each run is a few notes: a single one is too small to hand out.
    constexpr std::size_t kRun = 8;
    std::vector<std::optional<Opened>> got(ids.size());
    kelo::runtime::for_each_in_order(
        *ctx_.plan.runtime, (ids.size() + kRun - 1) / kRun,
        [&](std::size_t run) {
          for (std::size_t i = run * kRun; i < std::min(ids.size(), (run + 1) * kRun); ++i) {
            auto read = ctx_.io.read(note_path(ids[i]));
            if (!read) continue;
            Opened o{std::move(*read), std::nullopt};
            if (kelo_format::note_decode::is_nc05_blob(o.bytes))
              o.convergence = crdt::nc05_convergence(o.bytes, expected[i], blob_context(ctx_, ids[i]));
            got[i] = std::move(o);
          }
        },
        [](std::size_t) {});
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (got[i]) opened_.emplace(ids[i], std::move(*got[i]));
  }

  // The note's bytes as read ahead, taken; else read now. A note read ahead
  // that failed is read again, so its failure is the visit's own.
  kelo_format::IoResult<Opened> take_opened(const BlobId& id) {
    if (auto it = opened_.find(id); it != opened_.end()) {
      Opened o = std::move(it->second);
      opened_.erase(it);
      return o;
    }
    auto read = ctx_.io.read(note_path(id));
    if (!read) return kelo::err(read.error());
    return Opened{std::move(*read), std::nullopt};
  }

  BlobSyncState* baseline(const std::string& hex) {
    auto it = ctx_.working.blobs.find(hex);
    return it == ctx_.working.blobs.end() ? nullptr : &it->second;
  }

  // Most notes of a large vault are unchanged since their baseline: told
  // apart in one pass over the notes and the baselines together, both in
  // ascending order (an id's lower-case hex sorts as its bytes do), without
  // a look-up or a string per note. 1 for a note whose baseline carries its
  // nonce and that is not queued for deletion.
  std::vector<char> unchanged_notes(const NoteList& notes) {
    std::vector<char> same;
    same.reserve(notes.size());
    const auto& blobs = ctx_.working.blobs;
    auto base = blobs.begin();
    std::string nonce_hex;
    for (const auto& [id, nonce] : notes) {
      kelo::hex::encode_lower_into(id, scratch_hex_);
      while (base != blobs.end() && base->first < scratch_hex_) ++base;
      bool unchanged = false;
      const bool queued = !pending_.empty() && pending_.contains(scratch_hex_);
      if (base != blobs.end() && base->first == scratch_hex_ && !queued) {
        kelo::hex::encode_lower_into(nonce, nonce_hex);
        unchanged = base->second.content_nonce_hex == nonce_hex;
      }
      same.push_back(unchanged ? 1 : 0);
    }
    return same;
  }

  kelo::Result<Visit, SyncCycleError> visit(const BlobId& id, const Nonce& nonce) {
    const std::string hex = kelo::hex::encode_lower(id);
    const std::string nonce_hex = kelo::hex::encode_lower(nonce);
    BlobSyncState* base = baseline(hex);
    // A note marked for deletion whose file is still here: deleted now,
    // unless the server reclaimed it (set aside then, as any such note).
    if (pending_.contains(hex)) {
      if (base == nullptr) {
        auto set_aside = reclaimed(id, hex);
        if (!set_aside) return err(set_aside.error());
        if (*set_aside) return Visit::Settled;
      }
      return deletion(id, hex, nonce);
    }
    // 1. Unchanged since the last synchronisation.
    if (base != nullptr && base->content_nonce_hex == nonce_hex) return Visit::Settled;
    // 2. Held while its conflict copy waits.
    if (conflicts_.contains(hex)) return Visit::Unsettled;
    const auto listed = remote_.find(id);
    // 4. The server moved on since the baseline; without a baseline, a
    // listing with another nonce is a server copy all the same (a base
    // version of 0 would be refused for ever).
    if (listed != remote_.end()) {
      const SyncMeta& server = listed->second;
      const bool newer = base != nullptr ? server.version > base->version : server.content_nonce != nonce;
      if (newer) return server_newer(id, hex, nonce, server);
    }
    std::optional<Bytes> bytes;
    std::vector<std::string> heads;
    std::optional<Convergence> opened_convergence;
    if (base != nullptr) {
      // 5. Convergence: a re-sealed CRDT note without changes of its own.
      if (auto read = take_opened(id)) {
        bytes = std::move(read->bytes);
        if (kelo_format::note_decode::is_nc05_blob(*bytes)) {
          auto conv = read->convergence ? std::move(*read->convergence)
                                        : crdt::nc05_convergence(*bytes, base->doc_heads_hex, blob_context(ctx_, id));
          if (conv && !conv->first) {
            base->content_nonce_hex = nonce_hex;
            base->doc_heads_hex = std::move(conv->second);
            return Visit::Settled;
          }
          if (conv) heads = std::move(conv->second);
        }
      }
    } else if (base == nullptr) {
      // 6. Reclaimed on the server: the note is set aside, not pushed.
      auto set_aside = reclaimed(id, hex);
      if (!set_aside) return err(set_aside.error());
      if (*set_aside) return Visit::Settled;
    }
    // 7. Push.
    if (!bytes) {
      auto read = take_opened(id);
      if (!read) return err(local());
      bytes = std::move(read->bytes);
      // Opened ahead against no heads, as below.
      opened_convergence = std::move(read->convergence);
    }
    // A CRDT note's first baseline carries its heads too, so that a later
    // re-seal is told from an edit.
    if (heads.empty() && kelo_format::note_decode::is_nc05_blob(*bytes)) {
      auto conv = opened_convergence ? std::move(*opened_convergence)
                                     : crdt::nc05_convergence(*bytes, {}, blob_context(ctx_, id));
      if (conv) heads = std::move(conv->second);
    }
    if (!heads.empty()) ctx_.push_list.set_heads(id, std::move(heads));
    // A note saved since the scan goes with the nonce its bytes carry.
    Nonce sent = nonce;
    if (auto carried = note_nonce::read_kln_content_nonce(*bytes); carried && *carried != nonce) {
      sent = *carried;
      ctx_.notes[id] = sent;
    }
    add(id, std::move(*bytes), base != nullptr ? base->version : 0, sent, false);
    return Visit::Settled;
  }

  // A note without a baseline, asked for once when the server served a
  // head and this device has none or resyncs: reclaimed there, it is moved
  // to quarantine (true).
  kelo::Result<bool, SyncCycleError> reclaimed(const BlobId& id, const std::string& hex) {
    if (!ctx_.page.head || (ctx_.baseline && !ctx_.full_resync)) return false;
    auto probe = engine::download_blob(ctx_.transport, ctx_.bearer, id);
    if (probe || probe.error().kind != engine::PullErrorKind::BlobReclaimed) return false;
    if (!note_pull::quarantine_note(ctx_.io, ctx_.plan.vault_root, ctx_.plan.notes_dir, id)) return err(local());
    ctx_.working.blobs.erase(hex);
    const std::string ids[] = {hex};
    (void)note_queue::clear_pending_tombstones(ctx_.io, ctx_.plan.vault_root, ids);
    ctx_.notes.erase(id);
    ++ctx_.summary.quarantined;
    return true;
  }

  void add(const BlobId& id, Bytes bytes, std::uint64_t base_version, const Nonce& nonce, bool tombstone) {
    engine::PushBlob row;
    row.ciphertext = std::move(bytes);
    row.blob_id = id;
    row.base_version = base_version;
    row.content_nonce = nonce;
    row.tombstone = tombstone;
    ctx_.push_list.add(push_list::Section::Notes, std::move(row));
  }

  // The server's copy becomes the baseline of what this device holds.
  void adopt(const std::string& hex, const Nonce& nonce, std::vector<std::string> heads, std::uint64_t version) {
    ctx_.working.blobs[hex] = BlobSyncState{version, kelo::hex::encode_lower(nonce), std::move(heads)};
  }

  // Writes `blob` over the local copy that still carries `expected`.
  // Nothing when the note was saved meanwhile; Local on a failed write.
  kelo::Result<bool, SyncCycleError> write_over(const BlobId& id, const Bytes& blob, const Nonce& expected,
                                                const Nonce& written) {
    auto w = note_pull::apply_pulled_note_blob(ctx_.io, ctx_.plan.notes_dir, id, blob,
                                               kelo::hex::encode_lower(expected));
    if (!w) return err(local());
    if (*w == note_pull::PulledNoteWrite::NoSpace) return err(SyncCycleError::of(SyncCycleErrorKind::StorageFull));
    if (*w != note_pull::PulledNoteWrite::Written) return false;
    ctx_.notes[id] = written;
    ctx_.summary.written_note_ids.push_back(uuid_text(id));
    return true;
  }

  kelo::Result<Visit, SyncCycleError> server_newer(const BlobId& id, const std::string& hex, const Nonce& nonce,
                                                   const SyncMeta& server) {
    // This device's own push whose answer was lost: the server holds the
    // local copy already.
    if (server.content_nonce == nonce) {
      std::vector<std::string> heads;
      if (auto local = ctx_.io.read(note_path(id)); local && kelo_format::note_decode::is_nc05_blob(*local))
        if (auto conv = crdt::nc05_convergence(*local, {}, blob_context(ctx_, id))) heads = std::move(conv->second);
      adopt(hex, nonce, std::move(heads), server.version);
      return Visit::Settled;
    }
    auto fetched = orchestrator::download_blob_backoff(ctx_.waits, ctx_.transport, ctx_.bearer, id);
    std::optional<Bytes> local;
    if (auto read = ctx_.io.read(note_path(id))) local = std::move(*read);
    if (fetched && local && note_pull::is_deletion(*fetched)) return edit_outlives_deletion(id, nonce, server, *local);
    if (fetched && local) {
      namespace nd = kelo_format::note_decode;
      if (nd::is_nc05_blob(*fetched) && nd::is_nc05_blob(*local)) {
        auto merged = crdt::merge_crdt_note_blobs(*local, *fetched, blob_context(ctx_, id));
        const auto merged_nonce =
            merged ? note_nonce::read_kln_content_nonce(merged->blob) : std::optional<note_nonce::ContentNonce>{};
        if (merged_nonce) return take_merge(id, hex, nonce, server, std::move(*merged), *merged_nonce);
      }
      if (same_text(id, *local, *fetched)) {
        auto w = write_over(id, *fetched, nonce, server.content_nonce);
        if (!w) return err(w.error());
        if (*w) adopt(hex, server.content_nonce, {}, server.version);
        return Visit::Settled;
      }
    }
    // Keep both: the server copy waits in conflicts/, the local note is
    // held from the next cycle on, and so is the cursor until the user
    // settles it.
    if (fetched) (void)stage_conflict(ctx_.io, ctx_.plan.vault_root, hex, *fetched, server.version, server.content_nonce);
    ctx_.summary.conflict_copies.push_back(conflict::plan_note_keep_both(id, server.content_nonce));
    return Visit::Unsettled;
  }

  // Another device deleted a note this one edited since: the edit is kept
  // rather than lost, as every merge here keeps what one side wrote, and
  // goes over the tombstone, so the note lives on, edited, everywhere.
  kelo::Result<Visit, SyncCycleError> edit_outlives_deletion(const BlobId& id, const Nonce& nonce,
                                                             const SyncMeta& server, Bytes local) {
    kelo::log::info(kTarget, "a note deleted on another device was edited here; the edit is kept and sent again",
                    {{"stage", "note_push"},
                     {"event", "edit_outlived_deletion"},
                     {"blob", kelo::hex::encode_lower(id)}});
    if (kelo_format::note_decode::is_nc05_blob(local))
      if (auto conv = crdt::nc05_convergence(local, {}, blob_context(ctx_, id)))
        ctx_.push_list.set_heads(id, std::move(conv->second));
    Nonce sent = nonce;
    if (auto carried = note_nonce::read_kln_content_nonce(local); carried && *carried != nonce) {
      sent = *carried;
      ctx_.notes[id] = sent;
    }
    add(id, std::move(local), server.version, sent, false);
    return Visit::Settled;
  }

  // A note deleted here (`local`: the nonce of its file when one is still
  // there, as after a mark). What the server holds decides: nothing of it,
  // or a deletion already, settles the queue entry; an edit this device
  // never saw is kept and the deletion dropped; otherwise the file goes and
  // a tombstone, which carries no text, is sent over the version last seen.
  kelo::Result<Visit, SyncCycleError> deletion(const BlobId& id, const std::string& hex,
                                               const std::optional<Nonce>& local) {
    const BlobSyncState* base = baseline(hex);
    const auto listed = remote_.find(id);
    const SyncMeta* server = listed != remote_.end() ? &listed->second : nullptr;
    std::optional<std::uint64_t> seen;
    if (base != nullptr) {
      seen = base->version;
    } else if (server != nullptr && local && server->content_nonce == *local) {
      seen = server->version;
    }
    if (server != nullptr && (!seen || server->version > *seen)) {
      auto fetched = orchestrator::download_blob_backoff(ctx_.waits, ctx_.transport, ctx_.bearer, id);
      if (!fetched) {
        const auto k = fetched.error().kind;
        if (k != engine::PullErrorKind::BlobNotFound && k != engine::PullErrorKind::BlobReclaimed)
          return Visit::Unsettled;
        return forget(id, hex, local);
      }
      if (note_pull::is_deletion(*fetched)) return forget(id, hex, local);
      return deletion_outlived(id, hex, *server, std::move(*fetched), local);
    }
    if (!seen) return forget(id, hex, local);
    if (local) {
      auto removed = remove_local(id, *local);
      if (!removed) return err(removed.error());
      if (!*removed) return Visit::Unsettled;
    }
    engine::Nonce fresh{};
    kelo_core::rng::OsRng rng;
    if (!rng.try_fill_bytes(fresh)) return err(local_failure());
    add(id, {}, *seen, fresh, true);
    // Accepted, the note has no copy here to compare with any more: a later
    // copy from another device (a restore) is then taken as a new note.
    ctx_.push_list.on_accepted(id, [&working = ctx_.working, hex] { working.blobs.erase(hex); });
    return Visit::Settled;
  }

  kelo::Result<Visit, SyncCycleError> earlier_deletion(const BlobId& id) {
    const std::string hex = kelo::hex::encode_lower(id);
    if (pending_.contains(hex) || baseline(hex) == nullptr || ctx_.plan.live_note_blob_ids.contains(id))
      return Visit::Unsettled;
    // A file written since the scan is a note, not a deletion.
    if (auto present = ctx_.io.exists(note_path(id)); !present || *present) return Visit::Unsettled;
    const std::string ids[] = {hex};
    if (!note_queue::add_pending_tombstones(ctx_.io, ctx_.plan.vault_root, ids)) return err(local_failure());
    pending_.insert(hex);
    return deletion(id, hex, std::nullopt);
  }

  // Nothing is left to delete on the server: the file (after a mark), the
  // baseline and the queue entry go.
  kelo::Result<Visit, SyncCycleError> forget(const BlobId& id, const std::string& hex,
                                             const std::optional<Nonce>& local) {
    if (local) {
      auto removed = remove_local(id, *local);
      if (!removed) return err(removed.error());
      if (!*removed) return Visit::Unsettled;
    }
    ctx_.working.blobs.erase(hex);
    const std::string ids[] = {hex};
    if (!note_queue::clear_pending_tombstones(ctx_.io, ctx_.plan.vault_root, ids)) return err(local_failure());
    return Visit::Settled;
  }

  // The deletion met an edit made on another device since: the edit is kept
  // and the deletion dropped, as a concurrent edit outlives it on the other
  // side too.
  kelo::Result<Visit, SyncCycleError> deletion_outlived(const BlobId& id, const std::string& hex,
                                                        const SyncMeta& server, Bytes fetched,
                                                        const std::optional<Nonce>& local) {
    kelo::log::info(kTarget, "a note deleted here was edited on another device; the edit is kept",
                    {{"stage", "note_push"}, {"event", "deletion_outlived"}, {"blob", hex}});
    const auto expected = local ? std::optional<std::string>(kelo::hex::encode_lower(*local)) : std::nullopt;
    auto w = note_pull::apply_pulled_note_blob(ctx_.io, ctx_.plan.notes_dir, id, fetched, expected);
    if (!w) return err(local_failure());
    if (*w == note_pull::PulledNoteWrite::NoSpace) return err(SyncCycleError::of(SyncCycleErrorKind::StorageFull));
    if (*w != note_pull::PulledNoteWrite::Written) return Visit::Unsettled;
    std::vector<std::string> heads;
    if (kelo_format::note_decode::is_nc05_blob(fetched))
      if (auto conv = crdt::nc05_convergence(fetched, {}, blob_context(ctx_, id))) heads = std::move(conv->second);
    adopt(hex, server.content_nonce, std::move(heads), server.version);
    ctx_.notes[id] = server.content_nonce;
    // A change taken from the server, as a pulled note is: the window reloads.
    ++ctx_.summary.pulled;
    ctx_.summary.written_note_ids.push_back(uuid_text(id));
    const std::string ids[] = {hex};
    if (!note_queue::clear_pending_tombstones(ctx_.io, ctx_.plan.vault_root, ids)) return err(local_failure());
    return Visit::Settled;
  }

  // The marked file goes while it still holds the copy the mark was made
  // on; false when it was saved meanwhile or a session holds it.
  kelo::Result<bool, SyncCycleError> remove_local(const BlobId& id, const Nonce& expected) {
    if (ctx_.plan.live_note_blob_ids.contains(id)) return false;
    auto removed = note_pull::remove_deleted_note(ctx_.io, ctx_.plan.notes_dir, id, kelo::hex::encode_lower(expected));
    if (!removed) return err(local_failure());
    if (*removed != note_pull::NoteRemoval::Removed) return false;
    if (ctx_.notes.erase(id) != 0) ctx_.summary.deleted_note_ids.push_back(uuid_text(id));
    return true;
  }

  kelo::Result<Visit, SyncCycleError> take_merge(const BlobId& id, const std::string& hex, const Nonce& nonce,
                                                 const SyncMeta& server, crdt::CrdtNoteMerge merged,
                                                 const Nonce& merged_nonce) {
    if (merged.outcome != crdt::MergeOutcome::KeptLocal) {
      auto w = write_over(id, merged.blob, nonce, merged_nonce);
      if (!w) return err(w.error());
      if (!*w) return Visit::Unsettled;  // saved meanwhile: the next cycle decides again
    }
    if (merged.outcome == crdt::MergeOutcome::TookRemote) {
      adopt(hex, merged_nonce, std::move(merged.heads), server.version);
      return Visit::Settled;
    }
    if (merged.outcome == crdt::MergeOutcome::Merged) ctx_.summary.merged_note_ids.push_back(uuid_text(id));
    ctx_.push_list.set_heads(id, std::move(merged.heads));
    add(id, std::move(merged.blob), server.version, merged_nonce, false);
    return Visit::Settled;
  }

  // Both copies open and read the same.
  bool same_text(const BlobId& id, const Bytes& local, const Bytes& fetched) const {
    const kelo_format::note_decode::NoteKeys keys{ctx_.plan.key_id, ctx_.plan.items_key.span()};
    const kelo_format::NoteId note_id{kelo::Uuid{id}};
    auto a = kelo_format::note_decode::decode_note_any(local, keys, note_id);
    if (!a) return false;
    auto b = kelo_format::note_decode::decode_note_any(fetched, keys, note_id);
    return b && std::equal(a->begin(), a->end(), b->begin(), b->end());
  }
};

}  // namespace

bool stage_conflict(const kelo_format::VaultIo& io, const fs::path& vault_root, std::string_view note_id_hex,
                    std::span<const std::uint8_t> blob, std::uint64_t version, const Nonce& nonce) {
  const fs::path dir = pending_conflicts::conflict_staging_dir(vault_root);
  // A resolve reading the pair never sees it half staged.
  const std::lock_guard hold(pending_conflicts::conflict_staging_mutex());
  if (!io.create_dir_all(dir)) return false;
  const std::string stem(note_id_hex);
  if (!io.write(dir / (stem + ".kln"), Bytes(blob.begin(), blob.end()), kelo_format::WriteOptions::vault_file()))
    return false;
  const std::string meta = std::to_string(version) + "\n" + kelo::hex::encode_lower(nonce);
  return static_cast<bool>(
      io.write(dir / (stem + ".meta"), Bytes(meta.begin(), meta.end()), kelo_format::WriteOptions::vault_file()));
}

kelo::Result<void, SyncCycleError> plan_note_push(AttemptContext& ctx) { return Walk(ctx).run(); }

}  // namespace kelo_core::plugins::sync::note_push
