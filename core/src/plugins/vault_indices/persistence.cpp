#include "kelo_core/plugins/vault_indices/persistence.hpp"

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/notes/search_sync_core.hpp"
#include "kelo_core/search/compact.hpp"
#include "kelo_core/singleton.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/records/vault_indices_blob.hpp"

namespace kelo_core::plugins::vault_indices::persistence {
namespace {

namespace fs = std::filesystem;
using kelo_core::search::compact::Reader;
using kelo_core::search::compact::Writer;

constexpr std::string_view kTarget = "kelo_core::plugins::vault_indices::persistence";

// Declared first so the list and optional templates see every overload.
void write_field(Writer& w, const WikilinkEdge& e);
void write_field(Writer& w, const TagEntry& t);
void write_field(Writer& w, const PropertyScalar& p);
void write_field(Writer& w, const PropertyEntry& p);
void write_field(Writer& w, const BlockAnchor& b);
void write_field(Writer& w, const TaskRecord& t);
void write_field(Writer& w, const HeadingEntry& h);
bool read_field(Reader& r, WikilinkEdge& e);
bool read_field(Reader& r, TagEntry& t);
bool read_field(Reader& r, PropertyScalar& p);
bool read_field(Reader& r, PropertyEntry& p);
bool read_field(Reader& r, BlockAnchor& b);
bool read_field(Reader& r, TaskRecord& t);
bool read_field(Reader& r, HeadingEntry& h);
template <class T>
void write_field(Writer& w, const std::vector<T>& v);
template <class T>
bool read_field(Reader& r, std::vector<T>& out);

// ---------------------------------------------------------------------------
// Writing, field by field in the stored order

void write_field(Writer& w, const std::string& s) { w.text(s); }
void write_field(Writer& w, bool b) { w.boolean(b); }
void write_field(Writer& w, std::uint32_t v) { w.uleb(v); }
void write_field(Writer& w, std::uint8_t v) { w.u8(v); }
void write_field(Writer& w, std::int64_t v) { w.i64(v); }
template <class T>
void write_field(Writer& w, const std::optional<T>& v) {
  w.present(v.has_value());
  if (v) write_field(w, *v);
}
template <class T>
void write_field(Writer& w, const std::vector<T>& v) {
  w.uleb(v.size());
  for (const T& e : v) write_field(w, e);
}
void write_field(Writer& w, const WikilinkEdge& e) {
  write_field(w, e.target);
  write_field(w, e.target_kind);
  write_field(w, e.title_key);
  write_field(w, e.anchor);
  write_field(w, e.block_id);
  write_field(w, e.alias);
  write_field(w, e.embed);
  write_field(w, e.byte_start);
  write_field(w, e.byte_end);
}
void write_field(Writer& w, const TagEntry& t) {
  write_field(w, t.folded);
  write_field(w, t.display);
}
void write_field(Writer& w, const PropertyScalar& p) {
  write_field(w, p.type);
  write_field(w, p.value);
}
void write_field(Writer& w, const PropertyEntry& p) {
  write_field(w, p.key);
  write_field(w, p.type);
  write_field(w, p.value);
  write_field(w, p.elements);
}
void write_field(Writer& w, const BlockAnchor& b) {
  write_field(w, b.block_id);
  write_field(w, b.preview);
}
void write_field(Writer& w, const TaskRecord& t) {
  write_field(w, t.line_index);
  write_field(w, t.raw_line);
  write_field(w, t.completed);
  write_field(w, t.oversized);
  write_field(w, t.due);
  write_field(w, t.repeat);
  write_field(w, t.done);
  write_field(w, t.priority);
  write_field(w, t.remind);
}
void write_field(Writer& w, const HeadingEntry& h) {
  write_field(w, h.text);
  write_field(w, h.level);
}
void write_field(Writer& w, const NoteRecord& r) {
  write_field(w, r.title);
  write_field(w, r.folder);
  write_field(w, r.title_key);
  write_field(w, r.wikilinks);
  write_field(w, r.tags);
  write_field(w, r.properties);
  write_field(w, r.block_anchors);
  write_field(w, r.tasks);
  write_field(w, r.headings);
  write_field(w, r.live);
  write_field(w, r.grantable);
  write_field(w, r.trashed);
  write_field(w, r.deleted);
  write_field(w, r.archived);
  write_field(w, r.template_);
  write_field(w, r.folder_index);
  write_field(w, r.conflict);
  write_field(w, r.conflict_of);
  write_field(w, r.has_source);
  write_field(w, r.kind);
  write_field(w, r.done);
  write_field(w, r.updated);
}

// ---------------------------------------------------------------------------
// Reading, the mirror image; every get fails once the reader has failed

bool read_field(Reader& r, std::string& out) {
  auto v = r.text();
  if (!v) return false;
  out = std::move(*v);
  return true;
}
bool read_field(Reader& r, bool& out) {
  const auto v = r.boolean();
  if (!v) return false;
  out = *v;
  return true;
}
bool read_field(Reader& r, std::uint32_t& out) {
  const auto v = r.u32();
  if (!v) return false;
  out = *v;
  return true;
}
bool read_field(Reader& r, std::uint8_t& out) {
  const auto v = r.u8();
  if (!v) return false;
  out = *v;
  return true;
}
bool read_field(Reader& r, std::int64_t& out) {
  const auto v = r.i64();
  if (!v) return false;
  out = *v;
  return true;
}
template <class T>
bool read_field(Reader& r, std::optional<T>& out) {
  const auto present = r.present();
  if (!present) return false;
  if (!*present) return true;
  out.emplace();
  return read_field(r, *out);
}
template <class T>
bool read_field(Reader& r, std::vector<T>& out) {
  const auto n = r.count();
  if (!n) return false;
  out.resize(*n);
  for (T& e : out) {
    if (!read_field(r, e)) return false;
  }
  return true;
}
bool read_field(Reader& r, WikilinkEdge& e) {
  return read_field(r, e.target) && read_field(r, e.target_kind) && read_field(r, e.title_key) && read_field(r, e.anchor) && read_field(r, e.block_id) &&
         read_field(r, e.alias) && read_field(r, e.embed) && read_field(r, e.byte_start) && read_field(r, e.byte_end);
}
bool read_field(Reader& r, TagEntry& t) { return read_field(r, t.folded) && read_field(r, t.display); }
bool read_field(Reader& r, PropertyScalar& p) { return read_field(r, p.type) && read_field(r, p.value); }
bool read_field(Reader& r, PropertyEntry& p) {
  return read_field(r, p.key) && read_field(r, p.type) && read_field(r, p.value) && read_field(r, p.elements);
}
bool read_field(Reader& r, BlockAnchor& b) { return read_field(r, b.block_id) && read_field(r, b.preview); }
bool read_field(Reader& r, TaskRecord& t) {
  return read_field(r, t.line_index) && read_field(r, t.raw_line) && read_field(r, t.completed) && read_field(r, t.oversized) && read_field(r, t.due) &&
         read_field(r, t.repeat) && read_field(r, t.done) && read_field(r, t.priority) && read_field(r, t.remind);
}
bool read_field(Reader& r, HeadingEntry& h) { return read_field(r, h.text) && read_field(r, h.level); }
bool read_field(Reader& r, NoteRecord& n) {
  return read_field(r, n.title) && read_field(r, n.folder) && read_field(r, n.title_key) && read_field(r, n.wikilinks) && read_field(r, n.tags) &&
         read_field(r, n.properties) && read_field(r, n.block_anchors) && read_field(r, n.tasks) && read_field(r, n.headings) &&
         read_field(r, n.live) && read_field(r, n.grantable) && read_field(r, n.trashed) && read_field(r, n.deleted) && read_field(r, n.archived) &&
         read_field(r, n.template_) && read_field(r, n.folder_index) && read_field(r, n.conflict) && read_field(r, n.conflict_of) &&
         read_field(r, n.has_source) && read_field(r, n.kind) && read_field(r, n.done) && read_field(r, n.updated);
}

void wipe_records(RecordMap& records) {
  for (auto& [id, record] : records) record.zeroize_in_place();
  records.clear();
}

bool decode_into(Reader& r, SnapshotOwned& out) {
  const auto covered = r.count();
  if (!covered) return false;
  for (std::size_t i = 0; i < *covered; ++i) {
    std::string id;
    ContentNonce nonce{};
    if (!read_field(r, id) || !r.fixed(nonce)) return false;
    out.covered.insert_or_assign(std::move(id), nonce);
  }
  const auto records = r.count();
  if (!records) return false;
  for (std::size_t i = 0; i < *records; ++i) {
    std::string id;
    NoteRecord record;
    if (!read_field(r, id) || !read_field(r, record)) {
      record.zeroize_in_place();
      return false;
    }
    auto [it, inserted] = out.records.try_emplace(std::move(id));
    if (!inserted) it->second.zeroize_in_place();
    it->second = std::move(record);
  }
  return true;
}

fs::path notes_dir_of(const fs::path& root) { return root / "notes"; }

}  // namespace

IndicesResult<MetaBinding> read_account_number_hash(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  const auto b = notes::search_sync_core::account_number_hash(io, vault_root);
  if (!b) return kelo::err(VaultIndicesError::InvalidVaultMeta);
  return MetaBinding{b->version, b->account_number_hash};
}

CoveredManifest covered_manifest(const NonceManifest& on_disk, const RecordMap& records) {
  CoveredManifest out;
  for (const auto& [id, nonce] : on_disk) {
    if (records.contains(id)) out.emplace(id, nonce);
  }
  return out;
}

std::optional<kelo::SecretBytes> encode_payload(const CoveredManifest& covered, const RecordMap& records) {
  Writer w;
  w.uleb(covered.size());
  for (const auto& [id, nonce] : covered) {
    w.text(id);
    w.fixed(nonce);
  }
  w.uleb(records.size());
  for (const auto& [id, record] : records) {
    w.text(id);
    write_field(w, record);
  }
  if (!w.ok()) return std::nullopt;
  return std::move(w).take();
}

std::optional<SnapshotOwned> decode_payload(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  SnapshotOwned out;
  if (!decode_into(r, out)) {
    wipe_records(out.records);
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_snapshot(std::span<const std::uint8_t, 32> key,
                                                         const protocol::types::AccountNumberHash& hash,
                                                         const CoveredManifest& covered, const RecordMap& records) {
  const auto payload = encode_payload(covered, records);
  if (!payload) return std::nullopt;
  auto blob = protocol::vault_indices_blob::encode_vault_indices_blob(key, hash, *payload);
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

std::optional<SnapshotOwned> decode_snapshot(std::span<const std::uint8_t, 32> key,
                                             const protocol::types::AccountNumberHash& hash,
                                             std::span<const std::uint8_t> blob) {
  // The plaintext lives in a wiping buffer, released (wiped) on return.
  const auto payload = protocol::vault_indices_blob::decode_vault_indices_blob(key, hash, blob);
  if (!payload) return std::nullopt;
  return decode_payload(*payload);
}

ReconcileDelta reconcile_delta(const CoveredManifest& covered, const NonceManifest& on_disk, const RecordMap& records) {
  ReconcileDelta out;
  for (const auto& [id, nonce] : on_disk) {
    const auto c = covered.find(id);
    if (c == covered.end() || c->second != nonce || !records.contains(id)) out.stale.push_back(id);
  }
  for (const auto& [id, nonce] : covered) {
    if (!on_disk.contains(id)) out.dropped.push_back(id);
  }
  return out;
}

HydratePlan plan_hydrate(std::optional<SnapshotOwned> snapshot, const std::optional<NonceManifest>& on_disk,
                         const std::vector<std::string>& ids_in_state) {
  HydratePlan plan;
  if (!on_disk) {
    if (snapshot) wipe_records(snapshot->records);
    return plan;
  }
  if (snapshot) {
    ReconcileDelta delta = reconcile_delta(snapshot->covered, *on_disk, snapshot->records);
    for (const std::string& id : delta.dropped) {
      const auto it = snapshot->records.find(id);
      if (it == snapshot->records.end()) continue;
      it->second.zeroize_in_place();
      snapshot->records.erase(it);
    }
    plan.replacement = std::move(snapshot->records);
    plan.remove = std::move(delta.dropped);
    plan.stale = std::move(delta.stale);
    return plan;
  }
  for (const std::string& id : ids_in_state) {
    if (!on_disk->contains(id)) plan.remove.push_back(id);
  }
  for (const auto& [id, nonce] : *on_disk) plan.stale.push_back(id);
  return plan;
}

IndicesResult<void> vault_indices_persist_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                    const kelo_format::VaultIo& io, const VaultRuntimeState& runtime,
                                                    const VaultIndicesState& indices) {
  // Lock order: the slot read guard, then the quiesce lock shared.
  auto hold = runtime.hold_unlocked_shared_singleton_material();
  if (!hold) return kelo::err(VaultIndicesError::SlotNotUnlocked);
  const auto quiesce = kelo_core::singleton_quiesce::shared();
  // The guard's id is the active vault: asking the slot map again while
  // holding the guard could wait for ever behind a queued lock.
  const auto root = kelo_core::paths::active_vault_root_from_host(host, hold->guard.id());
  if (!root) return kelo::err(VaultIndicesError::PersistIo);
  const auto meta = read_account_number_hash(io, *root);
  if (!meta) return kelo::err(meta.error());
  if (!io.create_dir_all(notes_dir_of(*root))) return kelo::err(VaultIndicesError::PersistIo);
  const Key32 key = hold->key.derive(meta->version, protocol::subkey::VaultPurpose::VaultIndicesKey);
  const auto on_disk = kelo_core::note_nonce::scan_on_disk_manifest_io(io, notes_dir_of(*root));
  if (!on_disk) return kelo::err(VaultIndicesError::PersistIo);

  RecordMap records = indices.snapshot();
  const CoveredManifest covered = covered_manifest(*on_disk, records);
  auto blob = rt.run_blocking(
      [&] { return encode_snapshot(key.span(), meta->account_number_hash, covered, records); });
  wipe_records(records);
  if (!blob || !*blob) return kelo::err(VaultIndicesError::PersistIo);
  if (!io.write(*root / kFileName, std::move(**blob), kelo_format::WriteOptions::vault_file()))
    return kelo::err(VaultIndicesError::PersistIo);
  kelo::log::info(kTarget, "", {{"event", "vault_indices_persisted"}});
  return {};
}

IndicesResult<std::vector<std::string>> vault_indices_hydrate_from_host(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const VaultRuntimeState& runtime,
                                                                        VaultIndicesState& indices) {
  // Held to the end, so a lock waits until the records are in and its wipe
  // then removes them, instead of them outliving the vault.
  auto hold = runtime.hold_unlocked_shared_singleton_material();
  if (!hold) return kelo::err(VaultIndicesError::SlotNotUnlocked);
  const auto root = kelo_core::paths::active_vault_root_from_host(host, hold->guard.id());
  if (!root) return kelo::err(VaultIndicesError::PersistIo);
  const auto meta = read_account_number_hash(io, *root);
  if (!meta) return kelo::err(meta.error());
  if (!io.create_dir_all(notes_dir_of(*root))) return kelo::err(VaultIndicesError::PersistIo);
  const Key32 key = hold->key.derive(meta->version, protocol::subkey::VaultPurpose::VaultIndicesKey);
  const auto on_disk = kelo_core::note_nonce::scan_on_disk_manifest_io(io, notes_dir_of(*root));

  struct Undecodable {};
  auto loaded = kelo_core::singleton::open_newest_and_sweep(
      io, *root / kFileName, [&](const kelo_format::Bytes& blob) -> kelo::Result<SnapshotOwned, Undecodable> {
        auto s = decode_snapshot(key.span(), meta->account_number_hash, blob);
        if (!s) return kelo::err(Undecodable{});
        return std::move(*s);
      });
  std::optional<SnapshotOwned> snapshot;
  if (loaded) snapshot = std::move(*loaded);

  HydratePlan plan = plan_hydrate(std::move(snapshot), on_disk, indices.note_ids());
  for (const std::string& id : plan.remove) indices.remove(id);
  if (plan.replacement) indices.bulk_replace(std::move(*plan.replacement));
  kelo::log::info(kTarget, "",
                  {{"event", "vault_indices_hydrated"},
                   {"stale", plan.stale.size()},
                   {"total", on_disk ? on_disk->size() : 0}});
  return std::move(plan.stale);
}

}  // namespace kelo_core::plugins::vault_indices::persistence
