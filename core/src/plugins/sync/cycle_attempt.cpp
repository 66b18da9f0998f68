/*
 * Runs one sync cycle for a vault: run_orchestrator prepares the transport, sync state and head
 * authority, then makes up to three attempts and finishes with the vault.meta phase and a final
 * save. An attempt inventories the local files, pulls to a verified head, applies the notes, runs
 * the push step and only then settles the cursor and the corpus flag. The steps share one
 * AttemptContext, so their order matters: the scans feed the pull, the pulled page feeds the
 * notes, and the count of held records decides whether the cursor may move. Failures travel back
 * as a SyncCycleError, and only a stale push leads to another attempt.
 */
#include "plugins/sync/cycle_attempt.hpp"

#include <algorithm>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "plugins/sync/http_transport.hpp"
#include "plugins/sync/meta_phase.hpp"
#include "plugins/vault_migrate/adopt.hpp"
#include "protocol/vault/manifest.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::sync::attempt {

namespace fs = std::filesystem;
namespace vh = protocol::vault_head;
using cycle::SyncCycleErrorKind;
using engine::BlobId;
using engine::PullErrorKind;
using kelo::err;

namespace {

constexpr std::string_view kTarget = cycle::kCycleLogTarget;

SyncCycleError local() { return SyncCycleError::of(SyncCycleErrorKind::Local); }

// Turns a failed checkpoint into a Local error, so callers can return it unchanged.
kelo::Result<void, SyncCycleError> save(AttemptContext& ctx) {
  if (!ctx.checkpoint()) return err(local());
  return {};
}

// True when the local content is still sealed under a retired items key.
bool content_epoch_lags(const AttemptContext& ctx) {
  auto epoch = state::read_content_epoch(ctx.io, ctx.plan.vault_root);
  // An epoch that cannot be read, or was never recorded, counts as not lagging and the cycle goes
  // on. The two failed reads of vault.meta below are treated the same way.
  if (!epoch || !*epoch) return false;
  auto meta = ctx.io.read(ctx.plan.vault_root / "vault.meta");
  if (!meta) return false;
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*meta);
  // Only a strictly older content epoch lags: content at 3 under key epoch 4 stands the cycle
  // down, while 4 under 4 goes on.
  if (!tail || **epoch >= tail->group_key_epoch) return false;
  kelo::log::warn(kTarget, "local content is still sealed under a retired itemsKey; standing down until the next "
                           "unlock re-keys it",
                  {{"stage", "sync_cycle"},
                   {"event", "content_epoch_lagging"},
                   {"content_epoch", **epoch},
                   {"key_epoch", tail->group_key_epoch}});
  return true;
}

// One blob with a fixed id derived from a key, as opposed to a note, whose id comes from the notes
// directory. The id always serves to keep the blob out of the notes; file and reader serve only to
// learn the nonce of the local copy.
struct Singleton {
  BlobId id;
  std::optional<fs::path> file;  // none: never read for a nonce
  orchestrator::NonceReader reader = nullptr;
};

// Lists the singletons this plan can derive ids for. Without a shared key the list is empty, even
// when an owner key is present. An entry left out here is neither excluded from the notes nor
// offered to the pull as known.
std::vector<Singleton> singletons(const cycle::CyclePlan& plan) {
  namespace o = orchestrator;
  using P = protocol::subkey::VaultPurpose;
  const fs::path& root = plan.vault_root;
  std::vector<Singleton> out;
  if (!plan.shared_singleton_key) return out;
  const auto& key = *plan.shared_singleton_key;
  out.push_back({o::shared_sync_id(key, P::CatalogSyncId), o::catalog_file_path(root), o::read_catalog_nonce});
  out.push_back({o::shared_sync_id(key, P::PrefsSyncId), std::nullopt, nullptr});
  out.push_back({o::shared_sync_id(key, P::ThemesSyncId), o::themes_file_path(root), o::read_themes_nonce});
  out.push_back({o::shared_sync_id(key, P::PersonalDictionarySyncId), o::dictionary_file_path(root),
                 o::read_dictionary_nonce});
  // This id, like the device-bindings id below, is optional; when none comes back for the key, the
  // entry is simply left out.
  if (auto id = o::member_names_sync_id(key))
    out.push_back({*id, o::member_names_file_path(root), o::read_member_names_nonce});
  if (auto id = o::device_bindings_sync_id(key)) out.push_back({*id, std::nullopt, nullptr});
  // These ids come from the owner's root key instead of the shared key, so a plan without that key
  // does not list them.
  if (plan.owner_root_key) {
    const auto& rk = *plan.owner_root_key;
    out.push_back({o::sync_id_for(rk.span(), P::ChatsCatalogSyncId), o::chats_catalog_file_path(root),
                   o::read_chats_catalog_nonce});
    out.push_back({o::sync_id_for(rk.span(), P::AgentMemoryCatalogSyncId), o::agent_memory_catalog_file_path(root),
                   o::read_agent_memory_catalog_nonce});
    out.push_back({o::sync_id_for(rk.span(), P::AgentPersonalitySyncId), o::personality_file_path(root),
                   o::read_personality_nonce});
  }
  return out;
}

// Singleton blobs an older cycle filed as notes.
void remove_stray_singleton_notes(const AttemptContext& ctx, const std::vector<Singleton>& ids) {
  std::uint64_t removed = 0;
  for (const auto& s : ids) {
    const fs::path p = orchestrator::blob_path(ctx.plan.notes_dir, s.id);
    // Reads a single byte just to learn whether a file is there, without loading the blob.
    if (!ctx.io.read_prefix(p, 1)) continue;
    // A removal that fails is not counted and does not stop the cycle.
    if (ctx.io.remove_file(p)) ++removed;
  }
  if (removed > 0)
    kelo::log::warn(kTarget, "removed singleton blobs that a past cycle filed as notes",
                    {{"stage", "sync_cycle"}, {"event", "sync_stray_singleton_note"}, {"removed", removed}});
}

// Conversation and memory-entry ids: such records are never notes.
void add_directory_ids(const AttemptContext& ctx, const fs::path& dir, std::set<BlobId>& out) {
  auto entries = ctx.io.read_dir(dir);
  if (!entries) return;
  // Names that do not decode as a 16-byte hex id are passed over, so other files in the directory
  // do no harm.
  for (const auto& e : *entries)
    if (auto id = orchestrator::from_hex16(e.name)) out.insert(*id);
}

std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> vv_pairs(
    const std::vector<vh::VersionVectorEntry>& vv) {
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> out;
  out.reserve(vv.size());
  for (const auto& e : vv) out.emplace_back(e.device_id, e.counter);
  return out;
}

// A head that does not verify may be explained by a newer vault.meta
// generation on the server: staged for the next unlock.
bool stage_newer_generation(const AttemptContext& ctx) {
  // Returns true only when a newer meta was served and handed to staging; the caller then ends the
  // attempt with MetaStaged instead of the head error.
  auto served = orchestrator::server_meta_of_newer_generation(ctx.transport, ctx.bearer, ctx.io, ctx.plan.vault_root);
  if (!served) return false;
  vault_migrate::adopt::stage_incoming_meta(ctx.io, ctx.plan.vault_root, *served);
  return true;
}

// Pulls until the engine returns a stable page and leaves it in ctx.page. The loop runs at most
// twice: an expired cursor switches to a full resync once, and a second expiry is returned as an
// error because full_resync is already set.
kelo::Result<void, SyncCycleError> pull_verified(AttemptContext& ctx, const std::map<BlobId, engine::Nonce>& known) {
  std::vector<vh::VersionVectorEntry> vv;
  if (ctx.baseline) vv = ctx.baseline->head.version_vector;
  for (;;) {
    // Built anew on each pass, since the branch for an expired cursor changes both the cursor and
    // full_resync.
    engine::PullRequest req{ctx.transport,
                            ctx.authority,
                            ctx.bearer,
                            vv,
                            ctx.working.cursor,
                            known,
                            ctx.full_resync,
                            ctx.working.rekey_rebase_pending,
                            {}};
    auto page = engine::pull_to_stable(req);
    if (page) {
      ctx.page = std::move(*page);
      return {};
    }
    const auto e = page.error();
    if (e.kind == PullErrorKind::CursorExpired && !ctx.full_resync) {
      ctx.full_resync = true;
      ctx.working.cursor = 0;
      // The reset cursor is saved before the second pull, so a cycle that stops after this point
      // does not come back with the expired one.
      if (auto s = save(ctx); !s) return s;
      continue;
    }
    // Signers are refreshed only from a group vault's binding store, which
    // an unsigned head authority never has.
    if (e.kind == PullErrorKind::HeadInvalid || e.kind == PullErrorKind::HeadSignerUnknown) {
      if (stage_newer_generation(ctx)) return err(SyncCycleError::of(SyncCycleErrorKind::MetaStaged));
    }
    return err(SyncCycleError::of(e));
  }
}

// Seeds a baseline only where the local copy is the served one: a local
// note that differs keeps no baseline, and the push sees it changed on both
// sides.
void seed_baselines(AttemptContext& ctx, const std::map<BlobId, engine::Nonce>& known) {
  for (const auto& m : ctx.page.all) {
    const auto local = known.find(m.blob_id);
    // known also holds attachments and singletons, so these get baselines too. For example, with
    // local nonce A, a served A is recorded, while a served B is skipped.
    if (local == known.end() || local->second != m.content_nonce) continue;
    const std::string hex = kelo::hex::encode_lower(m.blob_id);
    // A baseline that already exists is kept, even if the served record matches the local copy.
    if (ctx.working.blobs.contains(hex)) continue;
    orchestrator::record_blob_baseline(ctx.working, hex, m);
  }
}

// Records the verified head in the observation log. A page without a head leaves the log
// untouched.
kelo::Result<void, SyncCycleError> observe_head(AttemptContext& ctx) {
  if (!ctx.page.head) return {};
  const auto& head = *ctx.page.head;
  const std::string id_hex = kelo::hex::encode_lower(head.head_id);
  // Must be worked out before record_observation, which works on the same log. Only the latest
  // entry is compared, so a head seen earlier but followed by another counts as new and is saved
  // again.
  const bool is_new = ctx.working.vv_log.empty() || ctx.working.vv_log.back().head_id_hex != id_hex;
  const auto vv = vv_pairs(head.head.version_vector);
  ctx.working.record_observation(head.head_id, vv);
  if (is_new) return save(ctx);
  return {};
}

SyncCycleError of_note_pull(const note_pull::NotePullError& e) {
  switch (e.kind) {
    case note_pull::NotePullFailure::Pull: return SyncCycleError::of(e.pull);
    case note_pull::NotePullFailure::StorageFull: return SyncCycleError::of(SyncCycleErrorKind::StorageFull);
    case note_pull::NotePullFailure::Local: break;
  }
  return local();
}

}  // namespace

// Reduces the save to success or failure. It is also the callback pull_notes receives, so progress
// can be stored while notes are still being applied.
bool AttemptContext::checkpoint() const {
  return static_cast<bool>(state::persist_cycle_state(io, plan.vault_root, snapshot, working));
}

// The step used when no other push step is supplied: it uploads nothing. Deferred records are
// counted as held, which keeps the cursor in place so that they are listed again. The pulled head
// is then stored as the baseline for the next cycle.
kelo::Result<void, SyncCycleError> PushStep::run(AttemptContext& ctx) const {
  ctx.held += ctx.deferred.size();
  if (ctx.page.head) {
    if (!state::write_head_baseline(ctx.io, ctx.plan.vault_root, ctx.page.head->record, 1)) return err(local());
  }
  return {};
}

// The corpus is complete only if nothing was held or skipped and the local ids and nonces hash to
// the manifest hash in the pulled head. A missing head or a failed hash gives false. Singletons
// are not part of the entries; only notes and attachments are.
bool recompute_corpus_complete(const AttemptContext& ctx) {
  if (ctx.held != 0 || ctx.summary.skipped != 0 || !ctx.page.head) return false;
  std::vector<protocol::manifest::ManifestEntry> entries;
  for (const auto& [id, nonce] : ctx.notes) entries.push_back({id, nonce});
  for (const auto& [id, att] : ctx.attachments) entries.push_back({id, att.second});
  // Notes and attachments were appended one group after the other, so the joined list has to be
  // put in id order before it is hashed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  auto hash = protocol::manifest::compute_manifest_hash(entries);
  return hash && *hash == ctx.page.head->head.manifest_hash;
}

// Runs one attempt on a fresh context. A lagging content epoch returns an empty summary as a
// success, so the caller still goes on to the vault.meta phase and the final save.
kelo::Result<SyncSummary, SyncCycleError> sync_cycle_attempt(AttemptContext& ctx, const PushStep& push) {
  // 1. Content epoch.
  if (content_epoch_lags(ctx)) return SyncSummary{};

  // 2. Inventory.
  const auto ids = singletons(ctx.plan);
  // The exclusion set must be full before the note pull, which uses it to tell other records from
  // notes. All singleton ids go in, including those without a local file.
  for (const auto& s : ids) ctx.non_note_ids.insert(s.id);
  add_directory_ids(ctx, orchestrator::chats_dir(ctx.plan.vault_root), ctx.non_note_ids);
  add_directory_ids(ctx, orchestrator::memories_dir(ctx.plan.vault_root), ctx.non_note_ids);
  remove_stray_singleton_notes(ctx, ids);
  // Scanned after the stray singletons are gone; otherwise they would enter the note manifest and
  // the corpus hash.
  ctx.notes = note_pull::scan_note_manifest(ctx.io, ctx.plan.notes_dir);
  ctx.attachments = note_pull::scan_attachments_manifest(ctx.io, ctx.plan.vault_root);
  std::map<BlobId, engine::Nonce> known(ctx.notes.begin(), ctx.notes.end());
  // emplace never overwrites, so an id already present from the notes keeps its nonce.
  for (const auto& [id, att] : ctx.attachments) known.emplace(id, att.second);
  for (const auto& s : ids) {
    if (!s.file || s.reader == nullptr) continue;
    auto bytes = ctx.io.read(*s.file);
    if (!bytes) continue;
    // A singleton whose file is missing or whose nonce cannot be read stays out of known, so the
    // pull is not told of a local copy.
    if (auto n = s.reader(*bytes)) known.emplace(s.id, *n);
  }

  // 3. Pull to a verified head, seeding and the observation.
  if (auto p = pull_verified(ctx, known); !p) return err(p.error());
  // Compares against the nonces scanned before the pull, so it has to run before pull_notes
  // changes the local notes.
  seed_baselines(ctx, known);
  if (auto o = observe_head(ctx); !o) return err(o.error());

  // 4. Notes.
  note_pull::NotePullInput in{ctx.transport,     ctx.bearer, ctx.waits,       ctx.io, ctx.plan.vault_root,
                              ctx.plan.notes_dir, ctx.page.changed, ctx.non_note_ids, ctx.plan.live_note_blob_ids};
  auto pulled = note_pull::pull_notes(in, ctx.notes, ctx.working, [&ctx] { return ctx.checkpoint(); });
  if (!pulled) return err(of_note_pull(pulled.error()));
  ctx.summary.pulled += pulled->pulled;
  ctx.summary.skipped += pulled->skipped;
  ctx.summary.written_note_ids = std::move(pulled->written_note_ids);
  ctx.held += pulled->held;
  ctx.deferred = std::move(pulled->deferred);
  for (auto& live : pulled->live_notes) ctx.summary.deferred_live_notes.push_back(std::move(live.note_id));
  if (ctx.full_resync) {
    // Works through every record of the page, not just the changed ones, and adds to the counts
    // pull_notes left. Its held records block the cursor as well.
    auto rec = note_pull::full_reconcile(in, ctx.page.all, ctx.notes, ctx.working);
    if (!rec) return err(of_note_pull(rec.error()));
    ctx.summary.quarantined += rec->quarantined;
    ctx.summary.pulled += rec->pulled;
    ctx.held += rec->held;
    for (auto& id : rec->written_note_ids) ctx.summary.written_note_ids.push_back(std::move(id));
    ctx.summary.reconciled = true;
  }

  // 5. Push.
  if (auto p = push.run(ctx); !p) return err(p.error());

  // 6. Corpus and cursor, stored by the final save.
  ctx.working.corpus_complete = recompute_corpus_complete(ctx);
  // With cursor 40, a next cursor of 55 and one held record, the cursor stays at 40; with none
  // held it becomes 55.
  if (ctx.held == 0) {
    ctx.working.cursor = ctx.page.next_cursor;
  } else {
    kelo::log::info(kTarget, "some pulled records were not applied; the cursor stays so they are listed again",
                    {{"stage", "sync_cycle"}, {"event", "cursor_held"}, {"held", ctx.held}});
  }
  ctx.summary.cursor = ctx.working.cursor;
  // ctx is a reference, so the move has to be explicit. It empties the summary, which is fine
  // because each attempt gets its own context.
  return std::move(ctx.summary);
}

kelo::Result<SyncSummary, SyncCycleError> EngineOrchestrator::run_orchestrator(cycle::CyclePlan plan,
                                                                               const HostCtx& host,
                                                                               const kelo_format::VaultIo& io,
                                                                               std::uint8_t, cycle::UploadGate gate,
                                                                               std::stop_token stop) {
  // 1. Transport.
  auto built = http_transport::build_transport(plan.endpoint_url);
  if (!built) return err(SyncCycleError::of(engine::PullError::of(built.error())));
  // Declared out here because t may refer to it for the rest of the function.
  std::optional<transport::NamespacedTransport> scoped;
  if (plan.namespace_hex) scoped.emplace(**built, *plan.namespace_hex);
  const transport::SyncTransport& t = scoped ? static_cast<const transport::SyncTransport&>(*scoped) : **built;

  // 2. Sync state.
  auto read = state::read_sync_state(io, plan.vault_root);
  if (!read) return err(local());
  // Copied before the move below empties the value read. The snapshot keeps the state as it was on
  // disk, and each save is given both.
  state::SyncState snapshot = *read;
  state::SyncState working = std::move(*read);

  // 3. The corpus is not known complete while a cycle runs.
  if (working.corpus_complete) {
    // Written to disk before any work, so a cycle that is cut short leaves the flag false instead
    // of a stale true.
    working.corpus_complete = false;
    if (!state::persist_cycle_state(io, plan.vault_root, snapshot, working)) return err(local());
  }

  // 4. Head authority: an unsigned vault's heads are sealed under the owner
  // key; a group vault's signed heads are not handled by this engine.
  if (plan.head_authority.context || !plan.owner_root_key)
    return err(SyncCycleError::of(SyncCycleErrorKind::NoHeadAuthority));
  const head_authority::Unsigned authority(plan.owner_root_key->span());

  // 5. Head baseline; any failure is no baseline.
  std::optional<state::HeadBaseline> baseline;
  if (auto b = state::read_head_baseline(io, plan.vault_root, authority); b && *b) baseline = std::move(**b);

  kelo::runtime::SteadyWaitClock steady;
  const orchestrator::Waits waits{clock_ != nullptr ? *clock_ : steady, stop};
  static const PushStep no_push;
  const PushStep& push = push_ != nullptr ? *push_ : no_push;

  // 6. Attempts: a stale push is tried again, three attempts in all.
  kelo::Result<SyncSummary, SyncCycleError> result = err(local());
  for (int n = 0; n < 3; ++n) {
    // Held counts, the summary and full_resync start over with each attempt, so a retry does not
    // count records twice.
    AttemptContext ctx(plan, t, engine::Bearer(plan.token_hex.view()), waits, io, authority, baseline, working,
                       snapshot, gate);
    result = sync_cycle_attempt(ctx, push);
    if (result) break;
    const auto& e = result.error();
    const bool stale = e.kind == SyncCycleErrorKind::Push &&
                       (e.push.kind == engine::PushErrorKind::HeadStale || e.push.kind == engine::PushErrorKind::BlobStale);
    // Any other error, MetaStaged and pull errors included, ends the loop at once.
    if (!stale) break;
  }
  // A failed cycle skips the vault.meta phase and the final save; what remains on disk is what the
  // checkpoints stored.
  if (!result) return result;

  // 7. vault.meta; only a credential ambiguity reaches the summary.
  std::optional<KeySpan32> group_key;
  // A shared key of any other tier is not passed on as a group key.
  if (plan.shared_singleton_key && plan.shared_singleton_key->tier() == SingletonTier::Group)
    group_key = plan.shared_singleton_key->key();
  const orchestrator::MetaPhaseInput meta_in{io,
                                             plan.vault_root,
                                             t,
                                             plan.token_hex.view(),
                                             working,
                                             plan.owner_root_key ? std::optional<KeySpan32>(plan.owner_root_key->span())
                                                                 : std::nullopt,
                                             group_key,
                                             gate == cycle::UploadGate::Open,
                                             host.max_kdf_memory_kib()};
  // Other outcomes of this phase do not fail the cycle or show in its result.
  if (orchestrator::sync_meta_phase(meta_in) == orchestrator::MetaPhaseOutcome::CredentialAmbiguous)
    result->credential_ambiguous = true;

  // 8. Final save.
  if (!state::persist_cycle_state(io, plan.vault_root, snapshot, working)) return err(local());
  return result;
}

}  // namespace kelo_core::plugins::sync::attempt
