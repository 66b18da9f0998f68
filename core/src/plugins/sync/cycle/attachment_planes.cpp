// The attachments-catalog plane, the attachment pass, their push rows, and
// what every plane source shares.
#include <algorithm>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "plugins/sync/cycle/attachment_queue.hpp"
#include "plugins/sync/cycle/conflict.hpp"
#include "plugins/sync/cycle/planes_common.hpp"
#include "plugins/sync/cycle/retired_keys.hpp"
#include "protocol/vault/attachment_blob.hpp"

namespace kelo_core::plugins::sync::planes {

namespace fs = std::filesystem;
namespace o = orchestrator;
namespace att = kelo_core::plugins::attachments;
namespace cat = protocol::attachments_catalog;
using attempt::AttemptContext;
using kelo::err;
using kelo_format::IoFailureKind;
using Bytes = std::vector<std::uint8_t>;
using namespace detail;

// ---- shared ------------------------------------------------------------------

namespace detail {

// Every failure to read the metadata file comes back as an empty result, and run_attachment_planes
// then skips the attachment planes for the cycle instead of failing it.
std::optional<Identity> read_identity(const AttemptContext& ctx) {
  auto meta = att::read_account_number_hash(ctx.io, ctx.plan.vault_root / att::kMetaFile);
  if (!meta) return std::nullopt;
  return Identity{att::generation_of(*meta), meta->account_number_hash};
}

// Rows that carry an attachment id are passed over, so a singleton lookup cannot return an
// attachment's row even if the two share a blob id.
std::optional<engine::SyncMeta> record_of(const AttemptContext& ctx, const BlobId& id) {
  for (const auto& m : ctx.page.all)
    if (m.blob_id == id && !m.attachment_id) return m;
  return std::nullopt;
}

std::optional<std::string> baseline_nonce(const AttemptContext& ctx, const std::string& key) {
  return o::state_baseline_nonce(ctx.working, key);
}

// 0 stands for "no baseline yet" and goes out unchanged as the base_version of a push row for a
// blob this state has not recorded.
std::uint64_t baseline_version(const AttemptContext& ctx, const std::string& key) {
  const auto it = ctx.working.blobs.find(key);
  return it == ctx.working.blobs.end() ? 0 : it->second.version;
}

// With one side missing the two differ, with both missing they are equal. The baseline is stored
// as hex text, so the nonce is converted before comparing.
bool differs(const std::optional<Nonce>& nonce, const std::optional<std::string>& baseline) {
  if (!nonce || !baseline) return nonce.has_value() != baseline.has_value();
  return hex(*nonce) != *baseline;
}

void hold(AttemptContext& ctx) { ++ctx.held; }

}  // namespace detail

namespace {

constexpr std::string_view kCatalogStage = "attachments-catalog";
constexpr std::string_view kPassStage = "attachment-pass";

// An attachment row counts only when its blob id equals the leading bytes of its attachment id.
// adopt_served relies on the same relation to derive the blob id from the attachment id.
std::optional<att::AttachmentId> id_of(const engine::SyncMeta& m) {
  if (!m.attachment_id) return std::nullopt;
  if (!std::equal(m.blob_id.begin(), m.blob_id.end(), m.attachment_id->begin())) return std::nullopt;
  return *m.attachment_id;
}

fs::path attachment_file(const AttemptContext& ctx, const att::AttachmentId& id) {
  return o::attachments_dir(ctx.plan.vault_root) / hex(id);
}

// Whether `bytes` are the sealed attachment `id` of `content_type` under
// this vault's items key.
bool opens(const AttemptContext& ctx, std::span<const std::uint8_t> bytes, const att::AttachmentId& id,
           const std::string& content_type) {
  const std::span<const std::uint8_t> type(reinterpret_cast<const std::uint8_t*>(content_type.data()),
                                           content_type.size());
  // Only success matters here, the decoded content is dropped. The catalog entry's content type
  // takes part in the decode, so callers need that entry first.
  return static_cast<bool>(
      protocol::attachment_blob::decode_attachment_blob(bytes, id, type, ctx.plan.items_key.span(), ctx.plan.key_id));
}

// Whether a downloaded copy opens here. The server keeps an attachment's
// bytes under its id for good, so after a re-key it serves the copy sealed
// under the retired key: one this session still holds moves the copy to
// the current key first.
bool opens_here(const AttemptContext& ctx, std::vector<std::uint8_t>& bytes, const att::AttachmentId& id,
                const std::string& content_type) {
  // The current key is tried first, so a copy already sealed under it stays untouched. After a
  // move `bytes` holds the rewritten copy, which is what callers then store; the second opens()
  // confirms it before they do.
  if (opens(ctx, bytes, id, content_type)) return true;
  const retired_keys::HeldKeys held{ctx.plan.key_id, ctx.plan.items_key.span(), ctx.plan.retired_items_keys};
  return retired_keys::move_attachment_to_current_key(bytes, id, held) && opens(ctx, bytes, id, content_type);
}

// ---- the catalog plane ------------------------------------------------------

kelo::Result<std::optional<CatalogOutcome>, SyncCycleError> catalog_plane(AttemptContext& ctx, const Identity& ident) {
  // Dereferenced unchecked: run_attachment_planes returns before this call when the key is absent.
  const auto& key = *ctx.plan.shared_singleton_key;
  auto write = att::begin_catalog_write(ctx.io, ctx.plan.vault_root, key, ident.version, ident.vault_id);
  if (!write) {
    if (write.error().kind == att::CatalogReadErrorKind::Undecodable) {
      kelo::log::warn(kTarget, "local attachments catalog does not open; skipping the attachments planes this cycle",
                      {{"stage", kCatalogStage}});
    } else {
      kelo::log::warn(kTarget, "local attachments catalog read failed; skipping the attachments planes this cycle",
                      {{"stage", kCatalogStage}, {"io_failure_kind", kelo_format::to_string(write.error().io)}});
    }
    return std::optional<CatalogOutcome>();
  }
  const fs::path path = o::catalog_file_path(ctx.plan.vault_root);
  std::optional<Nonce> local_nonce;
  if (auto bytes = ctx.io.read(path)) {
    // The nonce comes from the file itself, since it identifies the sealed bytes and not the
    // entries. A missing file just leaves it empty, while any other read failure skips the planes.
    local_nonce = o::read_catalog_nonce(*bytes);
  } else if (bytes.error() != IoFailureKind::NotFound) {
    kelo::log::warn(kTarget, "local attachments catalog read failed; skipping the attachments planes this cycle",
                    {{"stage", kCatalogStage}, {"io_failure_kind", kelo_format::to_string(bytes.error())}});
    return std::optional<CatalogOutcome>();
  }
  const bool exists = local_nonce.has_value() || !write->catalog.empty();
  const BlobId sync_id = o::shared_sync_id(key, protocol::subkey::VaultPurpose::CatalogSyncId);
  const std::string id_hex = hex(sync_id);
  const auto baseline = baseline_nonce(ctx, id_hex);
  const auto record = record_of(ctx, sync_id);
  // Download only when the server lists a catalog whose nonce is not the one on disk. With no
  // local file, any listed catalog is wanted.
  const bool want = record && (!local_nonce || *local_nonce != record->content_nonce);
  auto dl = o::verified_singleton_download(ctx.waits, ctx.transport, ctx.bearer, record, want, o::read_catalog_nonce,
                                           "catalog");
  if (dl.kind == o::SingletonDownload::Kind::Failed) return err(SyncCycleError::of(dl.error));
  // A refused download is not fatal: it is counted as held, and the branch below carries on with
  // the local catalog.
  if (dl.kind == o::SingletonDownload::Kind::Refused) hold(ctx);

  CatalogOutcome out;
  if (dl.kind != o::SingletonDownload::Kind::Verified) {
    // An empty catalog that was never synced is not pushed. With local nonce N and no baseline,
    // differs() is true, but the last term turns the result false. Once a baseline exists, an
    // empty catalog with a new nonce is pushed like any other.
    out.needs_push = exists && differs(local_nonce, baseline) && !(write->catalog.empty() && !baseline);
    out.catalog = std::move(write->catalog);
    return std::optional<CatalogOutcome>(std::move(out));
  }
  auto remote = cat::decode_attachments_catalog_versioned(ident.version, write->catalog_key.span(), ident.vault_id,
                                                          dl.bytes);
  if (!remote) {
    kelo::log::warn(kTarget, "verified remote attachments catalog does not decrypt; skipping the attachments planes "
                             "this cycle",
                    {{"stage", kCatalogStage}});
    return std::optional<CatalogOutcome>();
  }
  auto merged = conflict::merge_attachments_catalog(write->catalog, *remote);
  // When the merge adds nothing to the server's copy, the downloaded bytes are written verbatim.
  // The file then keeps the server's nonce, so the next cycle neither downloads nor pushes. Any
  // other merge result is sealed anew and has to be pushed.
  if (merged == *remote) {
    if (!ctx.io.write(path, std::move(dl.bytes), kelo_format::WriteOptions::vault_file())) return err(local_failure());
  } else {
    if (!att::write_catalog(ctx.io, ctx.plan.vault_root, write->catalog_key.span(), ident.version, ident.vault_id,
                            merged))
      return err(local_failure());
    out.needs_push = true;
  }
  // Recorded only after the write succeeded, so the baseline does not claim a catalog that is not
  // on disk. It also gives the push its base: after merging with server version 7, the catalog row
  // goes out with base_version 7.
  o::record_blob_baseline(ctx.working, id_hex, *dl.entry);
  out.catalog = std::move(merged);
  return std::optional<CatalogOutcome>(std::move(out));
}

// ---- the attachment pass ----------------------------------------------------

kelo::Result<void, SyncCycleError> attachment_pass(AttemptContext& ctx, const CatalogOutcome& outcome) {
  auto& st = ctx.planes;
  for (const auto& m : ctx.page.changed) {
    const auto id = id_of(m);
    if (!id) continue;
    const std::string id_hex = hex(*id);
    const auto entry = outcome.catalog.find(id_hex);
    // Without a catalog entry there is neither a deletion mark nor a content type to open the
    // bytes with, so the row is passed over and gets no baseline.
    if (entry == outcome.catalog.end()) continue;
    const std::string key = hex(m.blob_id);
    if (entry->second.deleted_at) {
      if (ctx.io.remove_file(attachment_file(ctx, *id))) ++st.attachments_removed;
      // The manifest entry has to go too: add_uploads walks the manifest for files to upload, and
      // add_deletions drops a queued deletion while the manifest still lists its blob.
      ctx.attachments.erase(m.blob_id);
      (void)att::text_cache::remove_extracted(ctx.io, ctx.plan.vault_root, *id);
      o::record_blob_baseline(ctx.working, key, m);
      continue;
    }
    const auto held = ctx.attachments.find(m.blob_id);
    // The manifest already has this nonce, so only the baseline needs to catch up and nothing is
    // downloaded.
    if (held != ctx.attachments.end() && held->second.second == m.content_nonce) {
      o::record_blob_baseline(ctx.working, key, m);
      continue;
    }
    auto bytes = o::download_attachment_backoff(ctx.waits, ctx.transport, ctx.bearer, *id);
    if (!bytes) return err(SyncCycleError::of(bytes.error()));
    if (!*bytes) continue;
    const auto nonce = attachment_nonce::read_attachment_content_nonce(**bytes);
    // The nonce is compared before opens_here runs, because that call may rewrite the bytes while
    // moving them to the current key.
    if (!nonce || *nonce != m.content_nonce || !opens_here(ctx, **bytes, *id, entry->second.content_type)) {
      kelo::log::warn(kTarget, "a downloaded attachment does not carry the listed nonce or does not open; fetching it "
                               "again next cycle",
                      {{"stage", kPassStage}, {"attachment_id", id_hex}});
      hold(ctx);
      continue;
    }
    if (!ctx.io.create_dir_all(o::attachments_dir(ctx.plan.vault_root))) return err(local_failure());
    if (!ctx.io.write(attachment_file(ctx, *id), std::move(**bytes), kelo_format::WriteOptions::vault_file()))
      return err(local_failure());
    // File first, then manifest, then baseline: a failed write returns before either record names
    // the attachment. The manifest takes the listed nonce, even for a copy moved to the current
    // key, so the check for a held copy matches next time.
    ctx.attachments[m.blob_id] = {*id, m.content_nonce};
    o::record_blob_baseline(ctx.working, key, m);
    ++st.attachments_downloaded;
  }
  return {};
}

// ---- push rows ---------------------------------------------------------------

using push_list::Section;

// Bytes 112..135 of the server's copy, where a sealed attachment carries its
// content nonce.
kelo::Result<std::optional<Nonce>, engine::PushError> served_nonce(const AttemptContext& ctx,
                                                                   const att::AttachmentId& id) {
  // Both ends of an HTTP range are inclusive, so 112-135 asks for 24 bytes.
  const transport::HeaderList range{{"Range", "bytes=112-135"}};
  auto resp = ctx.transport.request_ext(transport::HttpMethod::Get, engine::attachment_path(id), range, {}, ctx.bearer);
  if (!resp) return err(engine::PushError::of(resp.error()));
  std::span<const std::uint8_t> body(resp->body);
  // A server may ignore the range and answer 200 with the whole body. A 5000-byte body is cut to
  // its 24 nonce bytes; a 100-byte one is too short, stays uncut, and fails the size check below.
  if (resp->status == 200 && body.size() >= 136) body = body.subspan(112, 24);
  if ((resp->status == 206 || resp->status == 200) && body.size() == 24) {
    Nonce n{};
    std::copy(body.begin(), body.end(), n.begin());
    return std::optional<Nonce>(n);
  }
  if (resp->status == 429) return err(engine::PushError::of(engine::PushErrorKind::RateLimited));
  if (resp->status == 401) return err(engine::PushError::of(engine::PushErrorKind::Unauthenticated));
  // Any other answer gives an empty result, which add_uploads reports as a bad response.
  return std::optional<Nonce>();
}

// The nonce to register for an attachment the server holds whole: its own.
// A server copy sealed elsewhere (the same file imported on two devices, a
// re-seal) replaces the local one once it opens; one that does not open
// registers nothing.
kelo::Result<std::optional<Nonce>, SyncCycleError> adopt_served(AttemptContext& ctx, const att::AttachmentId& id,
                                                                const Nonce& local, const Nonce& served) {
  // Equal nonces mean the server has this very seal, so there is nothing to download.
  if (served == local) return std::optional<Nonce>(local);
  const auto entry = ctx.planes.catalog->catalog.find(hex(id));
  auto bytes = o::download_attachment_backoff(ctx.waits, ctx.transport, ctx.bearer, id);
  if (!bytes) return err(SyncCycleError::of(bytes.error()));
  if (!*bytes || entry == ctx.planes.catalog->catalog.end() ||
      attachment_nonce::read_attachment_content_nonce(**bytes) != served ||
      !opens_here(ctx, **bytes, id, entry->second.content_type)) {
    kelo::log::warn(kTarget, "the server holds another seal of an attachment that does not open here; registering "
                             "nothing for it",
                    {{"stage", kPassStage}, {"attachment_id", hex(id)}});
    return std::optional<Nonce>();
  }
  if (!ctx.io.write(attachment_file(ctx, id), std::move(**bytes), kelo_format::WriteOptions::vault_file()))
    return err(local_failure());
  BlobId blob{};
  std::copy_n(id.begin(), blob.size(), blob.begin());
  // The manifest now names the served nonce, matching both the replaced file and the row
  // add_uploads is about to push.
  ctx.attachments[blob] = {id, served};
  return std::optional<Nonce>(served);
}

// Makes sure the server holds the bytes of each manifest entry that differs from its baseline,
// then queues the row that registers them. The bytes come first, so no row is queued for content
// the server lacks.
kelo::Result<void, SyncCycleError> add_uploads(AttemptContext& ctx) {
  std::map<BlobId, std::uint64_t> remote;
  for (const auto& m : ctx.page.all) remote[m.blob_id] = m.version;
  const auto manifest = ctx.attachments;  // adopt_served updates the live one
  for (const auto& [blob, entry] : manifest) {
    const auto& [id, nonce] = entry;
    const std::string key = hex(blob);
    const auto baseline = ctx.working.blobs.find(key);
    if (baseline != ctx.working.blobs.end()) {
      if (baseline->second.content_nonce_hex == hex(nonce)) continue;
      const auto r = remote.find(blob);
      // The server has moved past the baseline, so a row built on it would be stale: baseline
      // version 3 against listed version 5 is skipped, while 5 against 5 goes on.
      if (r != remote.end() && baseline->second.version < r->second) continue;
    }
    auto probe = engine::probe_attachment(ctx.transport, ctx.bearer, id);
    if (!probe) return err(SyncCycleError::of(probe.error()));
    std::optional<Nonce> registered;
    // A complete server copy is never uploaded over; its own nonce decides what gets registered.
    // An absent or partial one gets the local file.
    if (*probe && (*probe)->complete) {
      auto served = served_nonce(ctx, id);
      if (!served) return err(SyncCycleError::of(served.error()));
      if (!*served) return err(SyncCycleError::of(engine::PushError::of(engine::PushErrorKind::BadResponse)));
      auto adopted = adopt_served(ctx, id, nonce, **served);
      if (!adopted) return err(adopted.error());
      registered = *adopted;
    } else {
      auto bytes = ctx.io.read(attachment_file(ctx, id));
      if (!bytes) return err(local_failure());
      auto up = o::upload_attachment_backoff(ctx.waits, ctx.transport, ctx.bearer, id, *bytes);
      if (!up) return err(SyncCycleError::of(up.error()));
      registered = nonce;
    }
    // adopt_served found a server copy that does not open here, so no row is queued and nothing is
    // counted.
    if (!registered) continue;
    // Counts rows queued for registration, including those whose bytes were already on the server.
    ++ctx.summary.attachments_uploaded;
    engine::PushBlob b;
    b.blob_id = blob;
    b.base_version = baseline == ctx.working.blobs.end() ? 0 : baseline->second.version;
    b.content_nonce = *registered;
    b.attachment_id = id;
    ctx.push_list.add(Section::AttachmentUploads, std::move(b));
  }
  return {};
}

// Turns the queue of pending deletions into tombstone rows. An entry leaves the queue either
// because the attachment is in use again or because its row was accepted.
void add_deletions(AttemptContext& ctx) {
  const auto& io = ctx.io;
  const fs::path root = ctx.plan.vault_root;
  auto queued = attachment_queue::read_pending_attachment_tombstones(io, root);
  // An unreadable queue only means no deletion rows this time; the rest of the push goes on.
  if (!queued) return;
  std::set<att::AttachmentId> drop;
  auto pushed = std::make_shared<std::map<BlobId, att::AttachmentId>>();
  for (const auto& e : *queued) {
    const auto live = ctx.planes.catalog->catalog.find(hex(e.attachment_id));
    // A live catalog entry or a manifest entry outweighs the queued deletion, which is dropped
    // without a push. An attachment missing from both, or marked deleted in the catalog and gone
    // from the manifest, is pushed as a tombstone.
    if ((live != ctx.planes.catalog->catalog.end() && !live->second.deleted_at) || ctx.attachments.contains(e.blob_id)) {
      drop.insert(e.attachment_id);
      continue;
    }
    engine::PushBlob b;
    b.blob_id = e.blob_id;
    b.base_version = baseline_version(ctx, hex(e.blob_id));
    b.content_nonce = e.content_nonce;
    b.tombstone = true;
    b.attachment_id = e.attachment_id;
    ctx.push_list.add(Section::AttachmentDeletions, std::move(b));
    pushed->emplace(e.blob_id, e.attachment_id);
  }
  (void)attachment_queue::clear_pending_attachment_tombstones(io, root, drop);
  if (pushed->empty()) return;
  // Runs after this function has returned, hence the shared map and the copied root; `io` is
  // captured by reference and must outlive the push list. Accepted rows arrive as blob ids while
  // the queue is cleared by attachment id, so the map translates. Rows not accepted stay queued
  // for a later cycle.
  ctx.push_list.after_push([&io, root, pushed](const std::set<BlobId>& accepted) {
    std::set<att::AttachmentId> done;
    for (const auto& [blob, id] : *pushed)
      if (accepted.contains(blob)) done.insert(id);
    (void)attachment_queue::clear_pending_attachment_tombstones(io, root, done);
  });
}

}  // namespace

kelo::Result<void, SyncCycleError> run_attachment_planes(AttemptContext& ctx) {
  // Reset before any early return, so a skipped run reports zero instead of counts from an earlier
  // one.
  ctx.planes.attachments_downloaded = 0;
  ctx.planes.attachments_removed = 0;
  if (!ctx.plan.shared_singleton_key) return {};
  const auto ident = read_identity(ctx);
  if (!ident) {
    kelo::log::warn(kTarget, "vault.meta does not read; skipping the attachments planes this cycle",
                    {{"stage", kCatalogStage}});
    return {};
  }
  auto outcome = catalog_plane(ctx, *ident);
  if (!outcome) return err(outcome.error());
  // Kept in the context because add_attachment_rows needs it later, both as the sign that the
  // planes ran and for its needs_push flag.
  ctx.planes.catalog = std::move(*outcome);
  if (!ctx.planes.catalog) {
    // The pass did not look at the changed attachments: list them again.
    for (const auto& m : ctx.page.changed)
      if (m.attachment_id) hold(ctx);
    return {};
  }
  return attachment_pass(ctx, *ctx.planes.catalog);
}

// An error in the assistant planes ends the run before any attachment work starts.
kelo::Result<void, SyncCycleError> run_planes(AttemptContext& ctx) {
  if (auto a = run_assistant_planes(ctx); !a) return a;
  return run_attachment_planes(ctx);
}

// Must follow run_attachment_planes, which sets the catalog and, through it, guarantees the shared
// key used below. With the gate not open or no catalog, no rows are added and the call still
// succeeds.
kelo::Result<void, SyncCycleError> add_attachment_rows(AttemptContext& ctx) {
  if (ctx.gate != cycle::UploadGate::Open || !ctx.planes.catalog) return {};
  if (auto u = add_uploads(ctx); !u) return u;
  add_deletions(ctx);
  if (!ctx.planes.catalog->needs_push) return {};
  // Read back from disk because catalog_plane may have rewritten the file. Nonce and ciphertext
  // then come from the same bytes. If the file or its nonce cannot be read, only the catalog row
  // is left out.
  auto bytes = ctx.io.read(o::catalog_file_path(ctx.plan.vault_root));
  if (!bytes) return {};
  const auto nonce = o::read_catalog_nonce(*bytes);
  if (!nonce) return {};
  engine::PushBlob b;
  const BlobId id = o::shared_sync_id(*ctx.plan.shared_singleton_key, protocol::subkey::VaultPurpose::CatalogSyncId);
  b.ciphertext = std::move(*bytes);
  b.blob_id = id;
  b.base_version = baseline_version(ctx, hex(id));
  b.content_nonce = *nonce;
  ctx.push_list.add(Section::AttachmentsCatalog, std::move(b));
  return {};
}

}  // namespace kelo_core::plugins::sync::planes
