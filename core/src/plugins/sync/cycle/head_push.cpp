/*
 * Turns the planned rows of a sync attempt into pushes and closes them with a newly sealed vault
 * head. EnginePushStep::run first collects note, attachment, singleton and assistant rows, then
 * push_with_head seals the head and sends the rows in chunks, with the head on the last one. What
 * the server accepts is recorded in ctx.working and checkpointed after each chunk, so a later
 * failure does not lose it. The head baseline is written only after all chunks are in. With the
 * upload gate closed, nothing is sent.
 */
#include "plugins/sync/cycle/head_push.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/cycle/note_push.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/planes.hpp"
#include "plugins/sync/cycle/singleton_phases.hpp"
#include "protocol/crypto/subkey.hpp"

namespace kelo_core::plugins::sync::head_push {

namespace vh = protocol::vault_head;
using attempt::AttemptContext;
using attempt::SyncCycleError;
using cycle::SyncCycleErrorKind;
using engine::BlobId;
using engine::PushBlob;
using kelo::err;

namespace {

constexpr std::string_view kTarget = cycle::kCycleLogTarget;

SyncCycleError local() { return SyncCycleError::of(SyncCycleErrorKind::Local); }

// The parts of a new head needed after sealing: the plain head for its version vector, the stored
// form for the push and the baseline, and the parent named in the push.
struct Sealed {
  vh::VaultHead head;
  vh::StoredHead stored;
  std::optional<engine::Id32> parent;
};

// Derives the new head from the served head if it was opened, otherwise from the stored baseline,
// otherwise from nothing. It sends nothing, so a failure here leaves the server untouched.
kelo::Result<Sealed, SyncCycleError> build_head(const AttemptContext& ctx) {
  Sealed out;
  auto& head = out.head;
  if (ctx.page.head) {
    out.parent = ctx.page.head->head_id;
  } else if (ctx.page.unverified_head_id) {
    // The server's head could not be verified, so only its id is used as the parent. Its contents
    // are not: version vector and sequence then come from the baseline.
    out.parent = *ctx.page.unverified_head_id;
  }
  if (out.parent) head.parents.push_back(*out.parent);
  if (ctx.page.head) {
    head.version_vector = ctx.page.head->head.version_vector;
  } else if (ctx.baseline) {
    head.version_vector = ctx.baseline->head.version_vector;
  }
  // Only this device's counter moves. A vector with A at 3 and no entry for device B becomes A 3,
  // B 1 when B pushes, and B 2 the time after.
  auto own = std::find_if(head.version_vector.begin(), head.version_vector.end(),
                          [&](const auto& e) { return e.device_id == ctx.plan.device_id; });
  if (own != head.version_vector.end()) {
    ++own->counter;
  } else {
    head.version_vector.push_back({ctx.plan.device_id, 1});
  }
  head.account_number_hash = ctx.plan.account_id;
  const auto hash = attempt::local_manifest_hash(ctx);
  if (!hash) return err(SyncCycleError::of(SyncCycleErrorKind::NoHeadAuthority));
  head.manifest_hash = *hash;
  // One above the head built upon: a served head at 7 gives 8, a baseline at 4 gives 5 when no
  // head was opened, and with neither the first head is 1.
  if (ctx.page.head) {
    head.sequence = ctx.page.head->head.sequence + 1;
  } else {
    head.sequence = (ctx.baseline ? ctx.baseline->head.sequence : 0) + 1;
  }
  kelo_core::rng::OsRng rng;
  auto sealed = ctx.authority.seal(head, rng);
  if (!sealed) {
    kelo::log::warn(kTarget, "the new vault head could not be sealed; nothing is pushed",
                    {{"stage", "head_seal"}, {"reason", std::string(vh::to_string(sealed.error()))}});
    return err(SyncCycleError::of(SyncCycleErrorKind::NoHeadAuthority));
  }
  out.stored = std::move(*sealed);
  return out;
}

// Dereferences owner_root_key, so the caller must check that it is set.
void replace_verifier(const AttemptContext& ctx) {
  // Derived as every login of this vault derives it, or the next login
  // would not match the verifier put here.
  const auto version = ctx.plan.generation == 0 ? protocol::aead::AadVersion::V0_1 : protocol::aead::AadVersion::V0_2;
  const auto secret = protocol::subkey::derive_subkey_versioned(ctx.plan.owner_root_key->span(), version,
                                                                protocol::subkey::VaultPurpose::ServerAuthSecret);
  kelo_core::rng::OsRng rng;
  auto r = enroll::replace_verifier(ctx.transport, ctx.plan.token_hex.view(), ctx.plan.account_id, secret.span(), rng);
  if (r) {
    // Cleared only on success. After a failure the flag stays set, and the verifier is tried again
    // when a later head is accepted.
    ctx.working.rekey_rebase_pending = false;
    return;
  }
  kelo::log::warn(kTarget, "the re-based head landed but the SCRAM verifier did not; retrying next cycle",
                  {{"stage", "rekey_rebase"}, {"event", "verifier_replace_failed"}});
}

// The singleton blobs a re-key left on the server, marked for reclaim.
void drain_orphan_tombstones(AttemptContext& ctx) {
  auto& orphans = ctx.working.pending_orphan_tombstones;
  if (orphans.empty()) return;
  std::vector<PushBlob> rows;
  for (const auto& o : orphans) {
    const auto id = kelo::hex::decode_lower<16>(o.blob_id_hex);
    const auto nonce = kelo::hex::decode_lower<24>(o.content_nonce_hex);
    // A row whose id or nonce is not valid hex cannot be sent and is skipped. It leaves the queue
    // together with the others when the list is cleared.
    if (!id || !nonce) continue;
    PushBlob row;
    row.blob_id = *id;
    row.base_version = o.base_version;
    row.content_nonce = *nonce;
    row.tombstone = true;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    orphans.clear();
    return;
  }
  // Sent without a head, after the cycle's own head has gone out. The result is not passed to the
  // caller: failing to mark these blobs does not fail the cycle.
  auto r = engine::push(ctx.transport, ctx.bearer, rows, std::nullopt);
  if (r) {
    for (const auto& accepted : r->accepted) ctx.pushed_versions.push_back(accepted.second);
    orphans.clear();
    if (!r->accepted.empty())
      kelo::log::info(kTarget, "marked the re-key's stranded singleton blobs for horizon-GC",
                      {{"stage", "orphan_tombstones"}, {"event", "reclaimed"}, {"count", r->accepted.size()}});
    return;
  }
  using K = engine::PushErrorKind;
  // These refusals end the attempt for good and the queue is dropped. Other errors, such as a rate
  // limit, keep it for a later cycle.
  const K k = r.error().kind;
  if (k == K::BlobStale || k == K::HeadStale || k == K::QuotaExceeded || k == K::PayloadTooLarge ||
      k == K::BadResponse) {
    kelo::log::info(kTarget,
                    "the re-key's stranded singleton blobs could not be marked for reclaim; they stay on the server "
                    "as accepted storage debt",
                    {{"stage", "orphan_tombstones"}, {"event", "abandoned"}, {"count", rows.size()}});
    orphans.clear();
  }
}

}  // namespace

// Runs in a fixed order: decide, seal, push the chunks, run the after-push work, drain the
// orphans, write the baseline. An error in sealing or pushing returns before the baseline is
// touched, so the old baseline remains the reference.
kelo::Result<void, SyncCycleError> push_with_head(AttemptContext& ctx) {
  ctx.summary.pushed = 0;
  ctx.summary.tombstones_pushed = 0;
  const bool uploads = ctx.gate == cycle::UploadGate::Open;
  // 1. Decide.
  const bool build = uploads && (!ctx.push_list.empty() || ctx.page.unverified_head_id ||
                                 (!ctx.page.head && ctx.notes.empty()));
  // A head is built when there are rows to push, when the served head could not be verified, or
  // when the vault has neither a head nor notes. Otherwise a verified served head simply becomes
  // the new baseline; without one nothing is written.
  if (!build) {
    if (ctx.page.head && !state::write_head_baseline(ctx.io, ctx.plan.vault_root, ctx.page.head->record,
                                                     ctx.authority.baseline_byte()))
      return err(local());
    return {};
  }
  // 2. The head, 3. the chunks.
  auto sealed = build_head(ctx);
  if (!sealed) return err(sealed.error());
  // Read before the loop, because replace_verifier clears the flag in ctx.working.
  const bool rebase_pending = ctx.working.rekey_rebase_pending;
  auto chunks = orchestrator::push_chunks(ctx.push_list.take_rows());
  std::set<BlobId> accepted_tombstones;
  // 4. Chunk by chunk, each saved before the next goes.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto& chunk = chunks[k];
    std::optional<engine::NewHead> head;
    // Only the last chunk carries the head: with three chunks, the one at k = 2. The head's
    // manifest hash covers the whole state, so it must not land before the rows it describes.
    // Without a parent, a default Id32 is sent as the previous hash.
    if (k + 1 == chunks.size()) head = engine::NewHead{sealed->parent.value_or(engine::Id32{}), sealed->stored.bytes};
    auto outcome = engine::push(ctx.transport, ctx.bearer, chunk, head);
    // Chunks accepted before this one are already checkpointed, so returning here loses none of
    // their versions.
    if (!outcome) return err(SyncCycleError::of(outcome.error()));
    std::vector<std::string> cleared;
    for (const auto& accepted : outcome->accepted) ctx.pushed_versions.push_back(accepted.second);
    if (head && outcome->head_id) ctx.head_accepted = true;
    // Each accepted id finds its row by a look-up, not a walk of the chunk:
    // a first sync accepts thousands of rows per chunk. The first row of an
    // id is the one taken, as a walk would.
    std::map<BlobId, const PushBlob*> rows;
    for (const auto& b : chunk) rows.emplace(b.blob_id, &b);
    for (const auto& [id, version] : outcome->accepted) {
      const auto found = rows.find(id);
      // An id that was not in this chunk has no nonce to record, so it makes no entry in the blob
      // table.
      if (found == rows.end()) continue;
      const PushBlob* row = found->second;
      const std::string hex = kelo::hex::encode_lower(id);
      // Records the version the server assigned with the nonce that was sent, under the lowercase
      // hex id.
      ctx.working.blobs[hex] = {version, kelo::hex::encode_lower(row->content_nonce), ctx.push_list.heads(id)};
      ctx.push_list.run_on_accepted(id);
      if (row->tombstone) {
        accepted_tombstones.insert(id);
        cleared.push_back(hex);
      }
    }
    ctx.summary.pushed += outcome->accepted.size();
    ctx.summary.tombstones_pushed += cleared.size();
    if (outcome->head_id) {
      ctx.summary.head_advanced = true;
      // Waits until the server reports the re-based head as accepted. Replaced earlier, the
      // verifier could change on the server while the head push is still refused.
      if (rebase_pending && ctx.plan.owner_root_key) replace_verifier(ctx);
    }
    (void)note_queue::clear_pending_tombstones(ctx.io, ctx.plan.vault_root, cleared);
    // Saves this chunk's versions before the next is sent. If saving fails the push stops, so it
    // does not run further ahead of the local state.
    if (!ctx.checkpoint()) return err(local());
  }
  // 5. The other queues, once every chunk is in.
  ctx.push_list.run_after_push(accepted_tombstones);
  // 6. Stranded singleton blobs.
  drain_orphan_tombstones(ctx);
  // 7. The head baseline.
  if (!state::write_head_baseline(ctx.io, ctx.plan.vault_root, sealed->stored.bytes, ctx.authority.baseline_byte()))
    return err(local());
  // Noted only once the baseline is written.
  ctx.working.record_observation(sealed->stored.head_id, attempt::vv_pairs(sealed->head.version_vector));
  return {};
}

namespace {

// The singleton phases' blobs, each with the gate baseline the server's
// acceptance sets.
void add_singleton_rows(AttemptContext& ctx) {
  // Without singleton changes or the shared key there is nothing to seal, and the section stays
  // empty.
  if (!ctx.singletons || !ctx.plan.shared_singleton_key) return;
  const auto& key = *ctx.plan.shared_singleton_key;
  const auto ids = singletons::singleton_sync_ids(key);
  std::vector<engine::PushBlob> rows;
  singletons::singleton_push_records(ctx.io, ctx.plan.vault_root, key, ids, *ctx.singletons, ctx.working, rows);
  for (auto& row : rows) {
    // Copied before the row is moved into the push list, since the callback needs it afterwards.
    const BlobId id = row.blob_id;
    ctx.push_list.add(push_list::Section::Singletons, std::move(row));
    // The callback runs later, from push_with_head, when this function has returned. It therefore
    // holds ids and id by value, while ctx is borrowed and must stay alive until the push is over.
    ctx.push_list.on_accepted(id, [&ctx, ids, id] {
      singletons::note_singleton_accepted(ctx.plan.vault_root, ids, *ctx.singletons, id);
    });
  }
}

}  // namespace

// The first planning step that fails ends the run before anything in the push list is sent.
kelo::Result<void, SyncCycleError> EnginePushStep::run(AttemptContext& ctx) const {
  if (ctx.gate == cycle::UploadGate::Open) {
    if (auto walk = note_push::plan_note_push(ctx); !walk) return walk;
    // The sections keep their send order whatever order these add in; the
    // chats catalog joins the singleton section after the phases' files.
    if (auto rows = planes::add_attachment_rows(ctx); !rows) return rows;
    add_singleton_rows(ctx);
    if (auto rows = planes::add_assistant_rows(ctx); !rows) return rows;
  } else {
    // With the gate closed, the deferred items are counted as held. push_with_head still runs, but
    // only to take over a verified served head as the baseline.
    ctx.held += ctx.deferred.size();
  }
  return push_with_head(ctx);
}

// Best effort: a failure is logged and not returned, so the caller carries on without knowing.
void EnginePushStep::clear_note_tombstones(const AttemptContext& ctx, std::span<const std::string> ids) const {
  if (auto cleared = note_queue::clear_pending_tombstones(ctx.io, ctx.plan.vault_root, ids); !cleared)
    kelo::log::warn(kTarget, "queued deletions of quarantined notes could not be cleared",
                    {{"stage", "note_queue_clear"}, {"count", std::to_string(ids.size())}});
}

}  // namespace kelo_core::plugins::sync::head_push
