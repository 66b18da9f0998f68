#include "plugins/sync/cycle/cycle_attempt.hpp"

#include <algorithm>
#include <set>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/device_binding.hpp"
#include "plugins/sync/account/authority.hpp"
#include "plugins/sync/cycle/head_push.hpp"
#include "plugins/sync/cycle/identity_resolver.hpp"
#include "plugins/sync/cycle/meta_phase.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "vault_meta_incoming.hpp"
#include "protocol/identity/device_binding_blob.hpp"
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

// Sends nothing once the cycle's stop fired (a lock or the loop's end): the
// cycle then ends at its next request, as after a lost connection, and a
// request already under way finishes first.
class StoppingTransport final : public transport::SyncTransport {
 public:
  StoppingTransport(const transport::SyncTransport& inner, std::stop_token stop)
      : inner_(inner), stop_(std::move(stop)) {}
  kelo::Result<transport::TransportResponse, transport::TransportError> request(
      transport::HttpMethod method, std::string_view path, std::span<const std::uint8_t> body,
      std::optional<std::string_view> bearer) const override {
    if (stop_.stop_requested()) return err(transport::TransportError::Network);
    return inner_.request(method, path, body, bearer);
  }
  kelo::Result<transport::TransportResponseExt, transport::TransportError> request_ext(
      transport::HttpMethod method, std::string_view path, const transport::HeaderList& headers,
      std::span<const std::uint8_t> body, std::optional<std::string_view> bearer) const override {
    if (stop_.stop_requested()) return err(transport::TransportError::Network);
    return inner_.request_ext(method, path, headers, body, bearer);
  }
  kelo::Result<transport::SseStream, transport::SseOpenError> open_sse(
      std::string_view path, std::optional<std::string_view> bearer,
      std::optional<std::chrono::milliseconds> read_timeout) const override {
    if (stop_.stop_requested()) return err(transport::SseOpenError::of(transport::TransportError::Network));
    return inner_.open_sse(path, bearer, read_timeout);
  }
  kelo::Result<transport::TransportResponse, transport::TransportError> request_bound_to_exporter(
      transport::HttpMethod method, std::string_view path, std::optional<std::string_view> bearer,
      std::string_view label, std::size_t length, const transport::ExporterBodyBuilder& build_body) const override {
    if (stop_.stop_requested()) return err(transport::TransportError::Network);
    return inner_.request_bound_to_exporter(method, path, bearer, label, length, build_body);
  }

 private:
  const transport::SyncTransport& inner_;
  std::stop_token stop_;
};

kelo::Result<void, SyncCycleError> save(AttemptContext& ctx) {
  if (!ctx.checkpoint()) return err(local());
  return {};
}

// True when the local content is still sealed under a retired items key.
bool content_epoch_lags(const AttemptContext& ctx) {
  auto epoch = state::read_content_epoch(ctx.io, ctx.plan.vault_root);
  if (!epoch || !*epoch) return false;
  auto meta = ctx.io.read(ctx.plan.vault_root / "vault.meta");
  if (!meta) return false;
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*meta);
  if (!tail || **epoch >= tail->group_key_epoch) return false;
  kelo::log::warn(kTarget, "local content is still sealed under a retired itemsKey; standing down until the next "
                           "unlock re-keys it",
                  {{"stage", "sync_cycle"},
                   {"event", "content_epoch_lagging"},
                   {"content_epoch", **epoch},
                   {"key_epoch", tail->group_key_epoch}});
  return true;
}

struct Singleton {
  BlobId id;
  std::optional<fs::path> file;  // none: never read for a nonce
  orchestrator::NonceReader reader = nullptr;
};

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
  if (auto id = o::member_names_sync_id(key))
    out.push_back({*id, o::member_names_file_path(root), o::read_member_names_nonce});
  if (auto id = o::device_bindings_sync_id(key)) out.push_back({*id, std::nullopt, nullptr});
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
    if (!ctx.io.read_prefix(p, 1)) continue;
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
  for (const auto& e : *entries)
    if (auto id = orchestrator::from_hex16(e.name)) out.insert(*id);
}

// A head that does not verify may be explained by a newer vault.meta
// generation on the server: staged for the next unlock.
bool stage_newer_generation(const AttemptContext& ctx) {
  auto served = orchestrator::server_meta_of_newer_generation(ctx.transport, ctx.bearer, ctx.io, ctx.plan.vault_root);
  if (!served) return false;
  vault_migrate::adopt::stage_incoming_meta(ctx.io, ctx.plan.vault_root, *served);
  return true;
}

SyncCycleError pull_failure(PullErrorKind kind) { return SyncCycleError::of(engine::PullError::of(kind)); }

// The server's vault.meta when it is a copy at this device's group-key epoch
// whose roster opens and verifies under the vault's owner: a member who
// joined since this device last took the metadata is in it, and the
// metadata phase, later in this cycle, adopts it. None otherwise.
std::optional<identity_resolver::AttributionVerifiers> served_roster(
    AttemptContext& ctx, std::span<const std::uint8_t, 32> group_key, const protocol::vault_meta_v0_2::B2bVaultMeta& local,
    const protocol::person_key::PersonKeyPair* person) {
  auto got = ctx.transport.request(kelo_core::http::HttpMethod::Get, "/vault.meta", {}, ctx.bearer);
  if (!got || got->status != 200) return std::nullopt;
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(got->body);
  if (!tail || tail->group_key_epoch != local.group_key_epoch ||
      tail->meta.account_number_hash.bytes != local.meta.account_number_hash.bytes)
    return std::nullopt;
  return identity_resolver::load_verifiers(ctx.io, ctx.plan.vault_root, person, group_key, *tail);
}

// A device-signed head whose signer the local binding store does not know:
// the served store may know it. Its rows count only as far as they verify
// under the roster's live members, only for this attempt, and where the two
// stores disagree the local one stands alone. The served store is never
// written here; the device-binding phase merges it under its own lock.
kelo::Result<void, SyncCycleError> refresh_head_signers(AttemptContext& ctx) {
  constexpr std::string_view kStage = "sync_head_signers";
  namespace bb = protocol::device_binding_blob;
  const auto* signed_ctx = ctx.authority.signed_ctx();
  const auto& key = ctx.plan.shared_singleton_key;
  const bool group = key && key->tier() == SingletonTier::Group;
  const auto sync_id = group ? orchestrator::device_bindings_sync_id(*key) : std::nullopt;
  if (signed_ctx == nullptr || !signed_ctx->may_sign() || signed_ctx->readers().empty() || !sync_id)
    return err(pull_failure(PullErrorKind::HeadInvalid));
  const auto group_key = key->key();

  // 1. The keyspace and the roster's verdict on who vouches for a row.
  auto space = device_binding::resolve_bindings_and_meta_from_group_key(ctx.io, ctx.plan.vault_root, group_key);
  if (!space) return err(pull_failure(PullErrorKind::HeadInvalid));
  const auto& tier = space->tier;

  // 2. The served store.
  auto served = orchestrator::download_blob_backoff(ctx.waits, ctx.transport, ctx.bearer, *sync_id);
  if (!served) {
    kelo::log::warn(kTarget, "the device-binding store could not be fetched to verify a peer's head; the refusal stands",
                    {{"stage", kStage}, {"event", "binding_store_fetch_failed"}});
    return err(SyncCycleError::of(served.error()));
  }

  // 3. Its rows.
  auto incoming = bb::decode_device_binding_blob(tier.key.span(), tier.vault_id, tier.key_epoch, *served);
  if (!incoming) {
    kelo::log::warn(kTarget, "the served device-binding blob did not decode; no signer is added",
                    {{"stage", kStage}, {"event", "binding_store_refused"}});
    return err(pull_failure(PullErrorKind::HeadInvalid));
  }

  // 4. Merged into the local store, in memory. A local store that does not
  // read is no truth to merge into: nothing is added from either.
  // The roster weighs the rows: the server's copy when it verifies (a
  // member who joined since this device took the metadata signs its own
  // row), else this device's.
  const auto person = ctx.plan.state != nullptr ? ctx.plan.state->clone_person_identity() : nullptr;
  auto verifiers = served_roster(ctx, group_key, space->meta, person.get());
  const bool served_verifies = verifiers.has_value();
  if (!verifiers)
    verifiers = identity_resolver::load_verifiers(ctx.io, ctx.plan.vault_root, person.get(), group_key, space->meta);
  auto local = device_binding::read_device_bindings_in_dir(ctx.io, ctx.plan.vault_root, tier);
  bb::DeviceBindingsMap store = local ? *local : bb::DeviceBindingsMap{};
  if (local) {
    std::optional<bb::DeviceBindingsMap> merged;
    if (verifiers) {
      const auto signers = verifiers->binding_signers();
      if (bb::conflicting_device_ids(*local, *incoming, signers).empty())
        if (auto m = bb::merge_device_bindings(*local, *incoming, signers)) merged = std::move(*m);
    }
    if (merged) {
      store = std::move(*merged);
    } else {
      // Without a verified roster no row can be weighed against another.
      kelo::log::warn(kTarget, "the served device-binding store conflicts with the local one; the retry uses local "
                               "truth only",
                      {{"stage", kStage},
                       {"event", "binding_store_merge_conflict"},
                       {"reason", verifiers ? "conflict" : "roster_unverified"}});
    }
  }

  // 5. The signers the context does not yet accept.
  std::vector<protocol::person_key::PersonPublicHalf> readers(signed_ctx->readers().begin(),
                                                              signed_ctx->readers().end());
  if (served_verifies) {
    for (auto& half : cycle::public_halves_of_live_members(verifiers->roster.members)) {
      const auto fp = half.fingerprint();
      if (std::none_of(readers.begin(), readers.end(), [&](const auto& r) { return r.fingerprint() == fp; }))
        readers.push_back(std::move(half));
    }
  }
  std::vector<vh::BoundDevice> extra;
  for (auto& s : authority::verified_signers(store, readers))
    if (!authority::is_bound_signer(signed_ctx->signers(), s.device_id, s.public_half)) extra.push_back(std::move(s));
  if (extra.empty()) {
    kelo::log::warn(kTarget, "the fetched device-binding store knows no new signer for this head",
                    {{"stage", kStage}, {"event", "binding_store_silent"}});
    return err(pull_failure(PullErrorKind::HeadSignerUnknown));
  }
  kelo::log::info(kTarget, "fetched the device-binding store to verify a peer's device-signed head",
                  {{"stage", kStage}, {"event", "binding_store_refreshed"}, {"extra", extra.size()}});
  ctx.extra_signers = std::move(extra);
  return {};
}

// Only the owner, the vault's root of trust, reads past a head that no live
// member's device vouches for, and only when the server answered: the
// binding store held no such signer, or holds no store at this epoch (a
// rotation retires the old one). A member waits for the owner's next head;
// a failed request leaves the refusal to the next cycle.
bool may_set_aside_head(const AttemptContext& ctx, const SyncCycleError& refused) {
  if (!ctx.plan.owner_root_key || refused.kind != SyncCycleErrorKind::Pull) return false;
  const auto k = refused.pull.kind;
  return k == PullErrorKind::HeadSignerUnknown || k == PullErrorKind::BlobNotFound || k == PullErrorKind::BlobReclaimed;
}

kelo::Result<void, SyncCycleError> pull_verified(AttemptContext& ctx, const std::map<BlobId, engine::Nonce>& known) {
  std::vector<vh::VersionVectorEntry> vv;
  if (ctx.baseline) vv = ctx.baseline->head.version_vector;
  for (;;) {
    engine::PullRequest req{ctx.transport,
                            ctx.authority,
                            ctx.bearer,
                            vv,
                            ctx.working.cursor,
                            known,
                            ctx.full_resync,
                            ctx.working.rekey_rebase_pending || ctx.head_set_aside,
                            ctx.extra_signers};
    auto page = engine::pull_to_stable(req);
    if (page) {
      ctx.page = std::move(*page);
      return {};
    }
    const auto e = page.error();
    if (e.kind == PullErrorKind::CursorExpired && !ctx.full_resync) {
      ctx.full_resync = true;
      ctx.working.cursor = 0;
      ctx.extra_signers.clear();
      if (auto s = save(ctx); !s) return s;
      continue;
    }
    if (e.kind == PullErrorKind::HeadSignerUnknown && !ctx.signers_refreshed) {
      ctx.signers_refreshed = true;
      if (auto r = refresh_head_signers(ctx); !r) {
        if (!may_set_aside_head(ctx, r.error())) return r;
        ctx.head_set_aside = true;
        ctx.summary.head_set_aside = true;
        kelo::log::warn(kTarget,
                        "the served head is signed by a device no live member of this vault vouches for (a member "
                        "removed since it signed leaves such a head); it is set aside and this device's own head "
                        "follows the last one it verified",
                        {{"stage", "sync_head_signers"}, {"event", "head_set_aside"}});
      }
      continue;
    }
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
    if (local == known.end() || local->second != m.content_nonce) continue;
    const std::string hex = kelo::hex::encode_lower(m.blob_id);
    if (ctx.working.blobs.contains(hex)) continue;
    orchestrator::record_blob_baseline(ctx.working, hex, m);
  }
}

// A re-key seals a note again under the same content nonce, so a listing
// that only matches the local nonce may still be a newer copy: one past the
// baseline's version is taken as changed, or a copy pulled under a retired
// key would never be replaced by its re-keyed one.
void take_resealed(AttemptContext& ctx, const std::map<BlobId, engine::Nonce>& known) {
  std::set<BlobId> listed;
  for (const auto& m : ctx.page.changed) listed.insert(m.blob_id);
  bool added = false;
  for (const auto& m : ctx.page.all) {
    if (listed.contains(m.blob_id) || !ctx.notes.contains(m.blob_id)) continue;
    const auto local = known.find(m.blob_id);
    if (local == known.end() || local->second != m.content_nonce) continue;
    const auto base = ctx.working.blobs.find(kelo::hex::encode_lower(m.blob_id));
    if (base == ctx.working.blobs.end() || base->second.version >= m.version) continue;
    ctx.page.changed.push_back(m);
    added = true;
  }
  if (added)
    std::sort(ctx.page.changed.begin(), ctx.page.changed.end(),
              [](const engine::SyncMeta& a, const engine::SyncMeta& b) { return a.blob_id < b.blob_id; });
}

kelo::Result<void, SyncCycleError> observe_head(AttemptContext& ctx) {
  if (!ctx.page.head) return {};
  const auto& head = *ctx.page.head;
  const std::string id_hex = kelo::hex::encode_lower(head.head_id);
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

std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> vv_pairs(
    const std::vector<vh::VersionVectorEntry>& vv) {
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> out;
  out.reserve(vv.size());
  for (const auto& e : vv) out.emplace_back(e.device_id, e.counter);
  return out;
}

std::optional<engine::Id32> local_manifest_hash(const AttemptContext& ctx) {
  std::vector<protocol::manifest::ManifestEntry> entries;
  entries.reserve(ctx.notes.size() + ctx.attachments.size());
  for (const auto& [id, nonce] : ctx.notes) entries.push_back({id, nonce});
  const auto notes_end = static_cast<std::ptrdiff_t>(entries.size());
  for (const auto& [id, att] : ctx.attachments) entries.push_back({id, att.second});
  // Two maps, each in id order: merged rather than sorted whole.
  std::inplace_merge(entries.begin(), entries.begin() + notes_end, entries.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
  if (ctx.manifest_memo && ctx.manifest_memo->first == entries) return ctx.manifest_memo->second;
  auto hash = protocol::manifest::compute_manifest_hash(entries);
  if (!hash) return std::nullopt;
  ctx.manifest_memo.emplace(std::move(entries), *hash);
  return *hash;
}

bool AttemptContext::checkpoint() const {
  return static_cast<bool>(state::persist_cycle_state(io, plan.vault_root, snapshot, working));
}

kelo::Result<void, SyncCycleError> PushStep::run(AttemptContext& ctx) const {
  ctx.held += ctx.deferred.size();
  if (ctx.page.head) {
    if (!state::write_head_baseline(ctx.io, ctx.plan.vault_root, ctx.page.head->record, ctx.authority.baseline_byte()))
      return err(local());
  }
  return {};
}

bool manifest_matches_served_head(const AttemptContext& ctx) {
  if (!ctx.page.head) {
    // A vault the server holds nothing of: the first head is this device's.
    return !ctx.page.unverified_head_id && ctx.page.all.empty() && ctx.pulled_from == 0;
  }
  const auto hash = local_manifest_hash(ctx);
  return hash && *hash == ctx.page.head->head.manifest_hash;
}

bool recompute_corpus_complete(const AttemptContext& ctx) {
  if (!ctx.manifest_matched || ctx.held != 0 || ctx.summary.skipped != 0) return false;
  return ctx.page.head.has_value() || ctx.summary.head_advanced;
}

std::uint64_t cursor_past_own_push(std::uint64_t pulled, std::vector<std::uint64_t> versions,
                                   bool head_accepted) noexcept {
  if (!head_accepted || versions.empty()) return pulled;
  std::sort(versions.begin(), versions.end());
  std::uint64_t at = pulled;
  for (const auto v : versions) {
    if (at == UINT64_MAX || v != at + 1) return pulled;
    at = v;
  }
  return at;
}

kelo::Result<SyncSummary, SyncCycleError> sync_cycle_attempt(AttemptContext& ctx, const PushStep& push) {
  // 1. Content epoch.
  if (content_epoch_lags(ctx)) return SyncSummary{};

  // 2. Inventory.
  const auto ids = singletons(ctx.plan);
  for (const auto& s : ids) ctx.non_note_ids.insert(s.id);
  add_directory_ids(ctx, orchestrator::chats_dir(ctx.plan.vault_root), ctx.non_note_ids);
  add_directory_ids(ctx, orchestrator::memories_dir(ctx.plan.vault_root), ctx.non_note_ids);
  remove_stray_singleton_notes(ctx, ids);
  ctx.notes = note_pull::scan_note_manifest(ctx.io, ctx.plan.notes_dir, ctx.plan.note_scan);
  ctx.attachments = note_pull::scan_attachments_manifest(ctx.io, ctx.plan.vault_root);
  std::map<BlobId, engine::Nonce> known(ctx.notes.begin(), ctx.notes.end());
  for (const auto& [id, att] : ctx.attachments) known.emplace(id, att.second);
  for (const auto& s : ids) {
    if (!s.file || s.reader == nullptr) continue;
    auto bytes = ctx.io.read(*s.file);
    if (!bytes) continue;
    if (auto n = s.reader(*bytes)) known.emplace(s.id, *n);
  }

  // 3. Pull to a verified head, seeding and the observation.
  if (auto p = pull_verified(ctx, known); !p) return err(p.error());
  ctx.pulled_from = ctx.working.cursor;  // 0 after a restart
  seed_baselines(ctx, known);
  take_resealed(ctx, known);
  if (auto o = observe_head(ctx); !o) return err(o.error());

  // 4. Singleton files.
  if (ctx.plan.state != nullptr && ctx.plan.shared_singleton_key) {
    const singletons::SingletonInputs in{ctx.io,        ctx.waits,           ctx.transport, ctx.bearer,
                                         ctx.plan.vault_root, ctx.page.all, *ctx.plan.state,
                                         *ctx.plan.shared_singleton_key, ctx.working};
    auto phases = singletons::run_singleton_phases(in);
    if (!phases) return err(phases.error());
    singletons::summarise(*phases, ctx.summary);
    ctx.singletons = std::move(*phases);
  }

  // 5. The assistant and attachment planes, then the notes.
  if (auto p = planes::run_planes(ctx); !p) return err(p.error());
  const retired_keys::HeldKeys held{ctx.plan.key_id, ctx.plan.items_key.span(), ctx.plan.retired_items_keys};
  note_pull::NotePullInput in{ctx.transport,     ctx.bearer,       ctx.waits,       ctx.io,
                              ctx.plan.vault_root, ctx.plan.notes_dir, ctx.page.changed, ctx.non_note_ids,
                              ctx.plan.live_note_blob_ids, &held};
  auto pulled = note_pull::pull_notes(in, ctx.notes, ctx.working, [&ctx] { return ctx.checkpoint(); });
  if (!pulled) return err(of_note_pull(pulled.error()));
  ctx.summary.pulled += pulled->pulled;
  ctx.summary.skipped += pulled->skipped;
  ctx.summary.written_note_ids = std::move(pulled->written_note_ids);
  ctx.summary.deleted_note_ids = std::move(pulled->deleted_note_ids);
  ctx.held += pulled->held;
  ctx.deferred = std::move(pulled->deferred);
  ctx.summary.deferred_live_notes = std::move(pulled->live_notes);
  if (ctx.full_resync) {
    auto rec = note_pull::full_reconcile(in, ctx.page.all, ctx.notes, ctx.working);
    if (!rec) return err(of_note_pull(rec.error()));
    ctx.summary.quarantined += rec->quarantined;
    ctx.summary.pulled += rec->pulled;
    ctx.held += rec->held;
    for (auto& id : rec->written_note_ids) ctx.summary.written_note_ids.push_back(std::move(id));
    for (auto& id : rec->deleted_note_ids) ctx.summary.deleted_note_ids.push_back(std::move(id));
    ctx.summary.reconciled = true;
    // A deletion still queued for a quarantined note has nothing to delete.
    if (!rec->quarantined_hex.empty()) push.clear_note_tombstones(ctx, rec->quarantined_hex);
  }

  // 6. Push, after the corpus is compared with the head it started from.
  ctx.manifest_matched = manifest_matches_served_head(ctx);
  if (auto p = push.run(ctx); !p) return err(p.error());

  // 7. Corpus and cursor, stored by the final save.
  ctx.working.corpus_complete = recompute_corpus_complete(ctx);
  if (ctx.held == 0) {
    ctx.working.cursor = cursor_past_own_push(ctx.page.next_cursor, ctx.pushed_versions, ctx.head_accepted);
  } else {
    kelo::log::info(kTarget, "some pulled records were not applied; the cursor stays so they are listed again",
                    {{"stage", "sync_cycle"}, {"event", "cursor_held"}, {"held", ctx.held}});
  }
  ctx.summary.cursor = ctx.working.cursor;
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
  std::optional<transport::NamespacedTransport> scoped;
  if (plan.namespace_hex) scoped.emplace(**built, *plan.namespace_hex);
  const StoppingTransport t(scoped ? static_cast<const transport::SyncTransport&>(*scoped) : **built, stop);

  // 2. Sync state.
  auto read = state::read_sync_state(io, plan.vault_root);
  if (!read) return err(local());
  state::SyncState snapshot = *read;
  state::SyncState working = std::move(*read);

  // 3. The corpus is not known complete while a cycle runs.
  if (working.corpus_complete) {
    working.corpus_complete = false;
    if (!state::persist_cycle_state(io, plan.vault_root, snapshot, working)) return err(local());
  }

  // 4. Head authority: a group vault's heads are signed through its
  // signed-head context, any other vault's sealed under the owner key.
  std::optional<head_authority::Unsigned> unsigned_authority;
  std::optional<head_authority::Signed> signed_authority;
  if (plan.head_authority.context) {
    if (!plan.head_authority.signed_ctx) return err(SyncCycleError::of(SyncCycleErrorKind::NoHeadAuthority));
    signed_authority.emplace(*plan.head_authority.signed_ctx);
  } else {
    if (!plan.owner_root_key) return err(SyncCycleError::of(SyncCycleErrorKind::NoHeadAuthority));
    unsigned_authority.emplace(plan.owner_root_key->span());
  }
  const head_authority::CycleAuthority& authority =
      signed_authority ? static_cast<const head_authority::CycleAuthority&>(*signed_authority) : *unsigned_authority;

  // 5. Head baseline; any failure is no baseline.
  std::optional<state::HeadBaseline> baseline;
  if (auto b = state::read_head_baseline(io, plan.vault_root, authority); b && *b) baseline = std::move(**b);

  kelo::runtime::SteadyWaitClock steady;
  const orchestrator::Waits waits{clock_ != nullptr ? *clock_ : steady, stop};
  static const head_push::EnginePushStep engine_push;
  const PushStep& push = push_ != nullptr ? *push_ : engine_push;

  // 6. Attempts: a stale push is tried again, three attempts in all. The
  // notes an attempt wrote or deleted before its push went stale are on disk
  // already: the next attempt lists them again and finds nothing to do, so
  // they are reported with the attempt that succeeds, or nothing would read
  // them for the indices or tell the page.
  kelo::Result<SyncSummary, SyncCycleError> result = err(local());
  std::vector<std::string> written_before;
  std::vector<std::string> deleted_before;
  for (int n = 0; n < 3; ++n) {
    AttemptContext ctx(plan, t, engine::Bearer(plan.token_hex.view()), waits, io, authority, baseline, working,
                       snapshot, gate);
    result = sync_cycle_attempt(ctx, push);
    if (result) break;
    const auto& e = result.error();
    const bool stale = e.kind == SyncCycleErrorKind::Push &&
                       (e.push.kind == engine::PushErrorKind::HeadStale || e.push.kind == engine::PushErrorKind::BlobStale);
    if (!stale) break;
    for (auto& id : ctx.summary.written_note_ids) written_before.push_back(std::move(id));
    for (auto& id : ctx.summary.deleted_note_ids) deleted_before.push_back(std::move(id));
  }
  if (!result) {
    // What a failed cycle wrote is not vouched for: the next one walks.
    if (plan.note_scan != nullptr) plan.note_scan->forget();
    return result;
  }
  // A first sync's attempts may each list thousands of notes: one set, not
  // a search of the list per id.
  const auto carry = [](std::vector<std::string>& before, std::vector<std::string>& into) -> std::size_t {
    if (before.empty()) return 0;
    std::set<std::string> held(into.begin(), into.end());
    std::size_t added = 0;
    for (auto& id : before) {
      if (!held.insert(id).second) continue;
      into.push_back(std::move(id));
      ++added;
    }
    return added;
  };
  result->pulled += carry(written_before, result->written_note_ids);
  (void)carry(deleted_before, result->deleted_note_ids);

  // 7. vault.meta; only a credential ambiguity reaches the summary.
  std::optional<KeySpan32> group_key;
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
  if (orchestrator::sync_meta_phase(meta_in) == orchestrator::MetaPhaseOutcome::CredentialAmbiguous)
    result->credential_ambiguous = true;

  // 8. Final save.
  if (!state::persist_cycle_state(io, plan.vault_root, snapshot, working)) return err(local());
  return result;
}

}  // namespace kelo_core::plugins::sync::attempt
