#include "plugins/sync/note_push.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "plugins/sync/keep_both.hpp"
#include "plugins/sync/note_pull.hpp"
#include "plugins/sync/note_queue.hpp"
#include "plugins/sync/pending_conflicts.hpp"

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

std::string uuid_text(const BlobId& id) { return kelo::Uuid{id}.to_string(); }

crdt::BlobContext blob_context(const AttemptContext& ctx, const BlobId& id) {
  return {ctx.plan.items_key.span(), ctx.plan.key_id, id};
}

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
    const auto notes = ctx_.notes;
    for (const auto& [id, nonce] : notes) {
      auto v = visit(id, nonce);
      if (!v) return err(v.error());
      if (*v == Visit::Settled) settled.insert(id);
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

  fs::path note_path(const BlobId& id) const { return orchestrator::blob_path(ctx_.plan.notes_dir, id); }

  BlobSyncState* baseline(const std::string& hex) {
    auto it = ctx_.working.blobs.find(hex);
    return it == ctx_.working.blobs.end() ? nullptr : &it->second;
  }

  kelo::Result<Visit, SyncCycleError> visit(const BlobId& id, const Nonce& nonce) {
    const std::string hex = kelo::hex::encode_lower(id);
    const std::string nonce_hex = kelo::hex::encode_lower(nonce);
    BlobSyncState* base = baseline(hex);
    // A queued deletion goes as a tombstone, with no CRDT work, even for a
    // note unchanged since the last synchronisation: the mark leaves the
    // file alone, so the queue would otherwise keep it for ever.
    const bool tombstone = pending_.contains(hex);
    // 1. Unchanged since the last synchronisation.
    if (base != nullptr && base->content_nonce_hex == nonce_hex && !tombstone) return Visit::Settled;
    // 2. Held while its conflict copy waits.
    if (conflicts_.contains(hex)) return Visit::Unsettled;
    const auto listed = remote_.find(id);
    // 4. The server moved on since the baseline; without a baseline, a
    // listing with another nonce is a server copy all the same (a base
    // version of 0 would be refused for ever).
    if (listed != remote_.end()) {
      const SyncMeta& server = listed->second;
      const bool newer = base != nullptr ? server.version > base->version : server.content_nonce != nonce;
      if (newer) return server_newer(id, hex, nonce, server, tombstone);
    }
    std::optional<Bytes> bytes;
    std::vector<std::string> heads;
    if (base != nullptr && !tombstone) {
      // 5. Convergence: a re-sealed CRDT note without changes of its own.
      if (auto read = ctx_.io.read(note_path(id))) {
        bytes = std::move(*read);
        if (kelo_format::note_decode::is_nc05_blob(*bytes)) {
          auto conv = crdt::nc05_convergence(*bytes, base->doc_heads_hex, blob_context(ctx_, id));
          if (conv && !conv->first) {
            base->content_nonce_hex = nonce_hex;
            base->doc_heads_hex = std::move(conv->second);
            return Visit::Settled;
          }
          if (conv) heads = std::move(conv->second);
        }
      }
    } else if (base == nullptr && ctx_.page.head && (!ctx_.baseline || ctx_.full_resync)) {
      // 6. Reclaimed on the server: the note is set aside, not pushed.
      auto probe = engine::download_blob(ctx_.transport, ctx_.bearer, id);
      if (!probe && probe.error().kind == engine::PullErrorKind::BlobReclaimed) {
        if (!note_pull::quarantine_note(ctx_.io, ctx_.plan.vault_root, ctx_.plan.notes_dir, id)) return err(local());
        ctx_.working.blobs.erase(hex);
        const std::string ids[] = {hex};
        (void)note_queue::clear_pending_tombstones(ctx_.io, ctx_.plan.vault_root, ids);
        ctx_.notes.erase(id);
        ++ctx_.summary.quarantined;
        return Visit::Settled;
      }
    }
    // 7. Push.
    if (!bytes) {
      auto read = ctx_.io.read(note_path(id));
      if (!read) return err(local());
      bytes = std::move(*read);
    }
    // A CRDT note's first baseline carries its heads too, so that a later
    // re-seal is told from an edit.
    if (heads.empty() && !tombstone && kelo_format::note_decode::is_nc05_blob(*bytes))
      if (auto conv = crdt::nc05_convergence(*bytes, {}, blob_context(ctx_, id))) heads = std::move(conv->second);
    if (!heads.empty()) ctx_.push_list.set_heads(id, std::move(heads));
    // A note saved since the scan goes with the nonce its bytes carry.
    Nonce sent = nonce;
    if (auto carried = note_nonce::read_kln_content_nonce(*bytes); carried && *carried != nonce) {
      sent = *carried;
      ctx_.notes[id] = sent;
    }
    add(id, std::move(*bytes), base != nullptr ? base->version : 0, sent, tombstone);
    return Visit::Settled;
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
                                                   const SyncMeta& server, bool tombstone) {
    // This device's own push whose answer was lost: the server holds the
    // local copy already.
    if (server.content_nonce == nonce) {
      std::vector<std::string> heads;
      if (auto local = ctx_.io.read(note_path(id)); local && kelo_format::note_decode::is_nc05_blob(*local))
        if (auto conv = crdt::nc05_convergence(*local, {}, blob_context(ctx_, id))) heads = std::move(conv->second);
      adopt(hex, nonce, std::move(heads), server.version);
      // Whether that copy went as the queued tombstone is not known: it
      // goes again, over the server's version.
      if (tombstone) {
        auto bytes = ctx_.io.read(note_path(id));
        if (!bytes) return err(local());
        add(id, std::move(*bytes), server.version, nonce, true);
      }
      return Visit::Settled;
    }
    auto fetched = orchestrator::download_blob_backoff(ctx_.waits, ctx_.transport, ctx_.bearer, id);
    std::optional<Bytes> local;
    if (auto read = ctx_.io.read(note_path(id))) local = std::move(*read);
    if (fetched && local && !tombstone) {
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
