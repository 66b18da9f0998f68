/*
 * Encodes note records and the nonces of their files into a compact payload, seals that into a
 * blob, and reverses both steps. One field walk per record type drives the writer and the reader,
 * so the two cannot drift apart in order. A save scans the note files, copies the records, seals
 * them off the calling thread and writes the blob. A restore opens the blob, compares its nonces
 * with the files on disk, and turns the difference into a plan that is then applied to the live
 * state. Plaintext records are wiped on the paths that give them up.
 */
#include "plugins/vault_indices/persistence.hpp"

#include <algorithm>
#include <type_traits>

#include "kelo/log/log.hpp"
#include "kelo_core/notes.hpp"
#include "compact.hpp"
#include "singleton.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/records/vault_indices_blob.hpp"

namespace kelo_core::plugins::vault_indices::persistence {
namespace {

namespace fs = std::filesystem;
using kelo_core::search::compact::Reader;
using kelo_core::search::compact::Writer;

constexpr std::string_view kTarget = "kelo_core::plugins::vault_indices::persistence";

// The stored field order of each record, named once for the writer and the
// reader: `f` is called on every field in order and the walk stops at the
// first false.
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, WikilinkEdge>
bool fields(T& e, F&& f) {
  // The payload carries no field names or tags, so adding, removing or moving a field in any of
  // these walks changes how payloads already saved are read.
  return f(e.target) && f(e.target_kind) && f(e.title_key) && f(e.anchor) && f(e.block_id) && f(e.alias) &&
         f(e.embed) && f(e.byte_start) && f(e.byte_end);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, TagEntry>
bool fields(T& t, F&& f) {
  return f(t.folded) && f(t.display);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, PropertyScalar>
bool fields(T& p, F&& f) {
  return f(p.type) && f(p.value);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, PropertyEntry>
bool fields(T& p, F&& f) {
  return f(p.key) && f(p.type) && f(p.value) && f(p.elements);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, BlockAnchor>
bool fields(T& b, F&& f) {
  return f(b.block_id) && f(b.preview);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, TaskRecord>
bool fields(T& t, F&& f) {
  return f(t.line_index) && f(t.raw_line) && f(t.completed) && f(t.oversized) && f(t.due) && f(t.repeat) &&
         f(t.done) && f(t.priority) && f(t.remind);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, HeadingEntry>
bool fields(T& h, F&& f) {
  return f(h.text) && f(h.level);
}
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, NoteRecord>
bool fields(T& n, F&& f) {
  // The partial flag is not part of the walk. A partial record is saved like the others, but
  // covered_manifest leaves its id out, and that is what makes the next restore list it as stale.
  return f(n.title) && f(n.folder) && f(n.title_key) && f(n.wikilinks) && f(n.tags) && f(n.properties) &&
         f(n.block_anchors) && f(n.tasks) && f(n.headings) && f(n.live) && f(n.grantable) && f(n.trashed) &&
         f(n.deleted) && f(n.archived) && f(n.template_) && f(n.folder_index) && f(n.conflict) && f(n.conflict_of) &&
         f(n.has_source) && f(n.kind) && f(n.done) && f(n.updated);
}

// Writing, each value by its type.
struct Put {
  // Every overload returns true, so a walk always runs to its end. Failures stay in the writer,
  // and encode_payload asks for them once through ok().
  Writer& w;
  bool operator()(const std::string& s) const { return w.text(s), true; }
  bool operator()(bool b) const { return w.boolean(b), true; }
  bool operator()(std::uint32_t v) const { return w.uleb(v), true; }
  bool operator()(std::uint8_t v) const { return w.u8(v), true; }
  bool operator()(std::int64_t v) const { return w.i64(v), true; }
  template <class T>
  bool operator()(const std::optional<T>& v) const {
    w.present(v.has_value());
    return !v || (*this)(*v);
  }
  template <class T>
  bool operator()(const std::vector<T>& v) const {
    w.uleb(v.size());
    for (const T& e : v) (*this)(e);
    return true;
  }
  // Types without an overload of their own land here and need a fields walk. A field of an
  // unlisted integer type therefore fails to compile instead of being silently converted to one of
  // the widths above.
  template <class T>
  bool operator()(const T& record) const {
    return fields(record, *this);
  }
};

// The fewest bytes a value of type T takes: the encoding of its default
// value (empty texts and lists, absent options, zeros), at least one byte.
template <class T>
std::size_t smallest_encoding() {
  static const std::size_t bytes = [] {
    Writer w;
    Put{w}(T{});
    // The lower limit of one also keeps the division in Get's list reader away from zero.
    return std::max<std::size_t>(w.size(), 1);
  }();
  return bytes;
}

// Reading, the mirror image; fails once the reader has failed.
struct Get {
  Reader& r;
  // Leaves the target untouched when the reader had no value, so a failed walk keeps what it had
  // read up to there.
  template <class V, class T>
  static bool take(std::optional<V> v, T& out) {
    if (!v) return false;
    out = std::move(*v);
    return true;
  }
  bool operator()(std::string& s) const { return take(r.text(), s); }
  bool operator()(bool& b) const { return take(r.boolean(), b); }
  bool operator()(std::uint32_t& v) const { return take(r.u32(), v); }
  bool operator()(std::uint8_t& v) const { return take(r.u8(), v); }
  bool operator()(std::int64_t& v) const { return take(r.i64(), v); }
  template <class T>
  bool operator()(std::optional<T>& out) const {
    const auto present = r.present();
    if (!present) return false;
    // Absence is a successful read that does not touch the field, so the caller must pass a
    // freshly made record whose options are empty.
    if (!*present) return true;
    return (*this)(out.emplace());
  }
  template <class T>
  bool operator()(std::vector<T>& out) const {
    // With 100 bytes left and elements of at least 2 bytes each, a count of 50 is accepted and 51
    // is refused before anything is allocated.
    const auto n = r.count();
    if (!n) return false;
    // The count is the payload's claim: no more elements than the bytes
    // left could hold at their smallest, so the vector is never sized by
    // more than the payload carries.
    if (*n > r.remaining() / smallest_encoding<T>()) return false;
    out.resize(*n);
    return std::all_of(out.begin(), out.end(), [this](T& e) { return (*this)(e); });
  }
  template <class T>
  bool operator()(T& record) const {
    return fields(record, *this);
  }
};

// Reads in the order encode_payload writes: the covered manifest, then the records. On false, the
// output still holds the entries read so far and the caller has to wipe them. Nothing is reserved
// from the two counts; entries go in one at a time, so an inflated count ends at the first read
// that fails.
bool decode_into(Reader& r, SnapshotOwned& out) {
  const auto covered = r.count();
  if (!covered) return false;
  for (std::size_t i = 0; i < *covered; ++i) {
    std::string id;
    ContentNonce nonce{};
    if (!Get{r}(id) || !r.fixed(nonce)) return false;
    // An id that occurs twice keeps its last nonce, the same rule as for the records below.
    out.covered.insert_or_assign(std::move(id), nonce);
  }
  const auto records = r.count();
  if (!records) return false;
  for (std::size_t i = 0; i < *records; ++i) {
    std::string id;
    NoteRecord record;
    if (!Get{r}(id) || !Get{r}(record)) {
      // The half-read record is still a local here and not yet in the output, so the caller's wipe
      // would not reach it.
      record.zeroize_in_place();
      return false;
    }
    auto [it, inserted] = out.records.try_emplace(std::move(id));
    // For a repeated id the last record wins. The earlier one is wiped first, because moving over
    // it could release its texts with their contents intact.
    if (!inserted) it->second.zeroize_in_place();
    it->second = std::move(record);
  }
  return true;
}

fs::path notes_dir_of(const fs::path& root) { return root / "notes"; }

}  // namespace

IndicesResult<MetaBinding> read_account_number_hash(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  const auto b = read_meta_identity(io, vault_root / "vault.meta");
  if (!b) return kelo::err(VaultIndicesError::InvalidVaultMeta);
  // Save and restore both derive the blob key from this version and pass the hash along with it,
  // so both must take the pair from here.
  return MetaBinding{b->v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1,
                     b->account_number_hash};
}

// Keeps the ids that are on disk and also have a complete record. With files a, b and c, a full
// record for a and a partial one for b, only a is covered; the next restore finds b and c
// uncovered and lists them as stale.
CoveredManifest covered_manifest(const NonceManifest& on_disk, const RecordMap& records) {
  CoveredManifest out;
  for (const auto& [id, nonce] : on_disk) {
    const auto record = records.find(id);
    if (record != records.end() && !record->second.partial) out.emplace(id, nonce);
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
    Put{w}(record);
  }
  // The only check for the whole payload: a text the writer refused anywhere above shows up here,
  // and the bytes are then not handed out.
  if (!w.ok()) return std::nullopt;
  return std::move(w).take();
}

std::optional<SnapshotOwned> decode_payload(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  SnapshotOwned out;
  if (!decode_into(r, out)) {
    // A failed decode may leave complete records in the output, and these are plaintext from the
    // vault.
    wipe_records(out.records);
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_snapshot(std::span<const std::uint8_t, 32> key,
                                                         const protocol::types::AccountNumberHash& hash,
                                                         const CoveredManifest& covered, const RecordMap& records) {
  // The plaintext stays in its secret buffer for the length of this call; only the sealed blob
  // leaves.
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

// Example: covered holds a:1, b:2 and c:3, the disk holds a:1, b:9 and d:4, and a and b have
// records. Then b (changed) and d (new) are stale, c is dropped, and a needs nothing.
ReconcileDelta reconcile_delta(const CoveredManifest& covered, const NonceManifest& on_disk, const RecordMap& records) {
  ReconcileDelta out;
  for (const auto& [id, nonce] : on_disk) {
    const auto c = covered.find(id);
    // The last test catches an id whose nonce still matches but whose record is not among the
    // saved ones; without it that note would stay without facts.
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
  // Without a listing of the files nothing can be called gone or changed, so the plan stays empty,
  // the live state is left alone and the unused snapshot is wiped.
  if (!on_disk) {
    if (snapshot) wipe_records(snapshot->records);
    return plan;
  }
  if (snapshot) {
    ReconcileDelta delta = reconcile_delta(snapshot->covered, *on_disk, snapshot->records);
    for (const std::string& id : delta.dropped) {
      const auto it = snapshot->records.find(id);
      if (it == snapshot->records.end()) continue;
      // Erasing alone would free the texts unwiped.
      it->second.zeroize_in_place();
      snapshot->records.erase(it);
    }
    // Stale records stay in the replacement, so their earlier facts remain usable until the notes
    // are extracted again.
    plan.replacement = std::move(snapshot->records);
    // The dropped ids are handed on as well, because the live state may hold records for them. The
    // loop above still reads this list, so it must not be moved out earlier.
    plan.remove = std::move(delta.dropped);
    plan.stale = std::move(delta.stale);
    return plan;
  }
  // No usable snapshot: the live records are kept except where the file is gone, and every note on
  // disk is extracted. With a and b in the state and b and c on disk, a is removed and b and c are
  // stale.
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
  // Made before the scan, so that the scan has a directory to list even in a vault without notes.
  if (!io.create_dir_all(notes_dir_of(*root))) return kelo::err(VaultIndicesError::PersistIo);
  const Key32 key = hold->key.derive(meta->version, protocol::subkey::VaultPurpose::VaultIndicesKey);
  const auto on_disk = kelo_core::note_nonce::scan_on_disk_manifest_io(io, notes_dir_of(*root));
  // A save cannot go on without the listing, since it could not say which files its records
  // reflect. The restore, in contrast, carries on with an empty plan.
  if (!on_disk) return kelo::err(VaultIndicesError::PersistIo);

  // Copied after the scan on purpose. A note rewritten between the two steps is then listed with
  // its older nonce, so the next restore sees a difference and extracts it again. In the other
  // order an old record could be paired with the new nonce and pass as current.
  RecordMap records = indices.snapshot();
  const CoveredManifest covered = covered_manifest(*on_disk, records);
  // The lambda borrows the key, the manifest and the records, so all of them must stay alive and
  // unchanged until the call returns.
  auto blob = rt.run_blocking(
      [&] { return encode_snapshot(key.span(), meta->account_number_hash, covered, records); });
  // Comes before the result is checked, so the copy is wiped on failure too.
  wipe_records(records);
  // Two layers can fail: the blocking call itself and the encoding inside it.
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
  // Must use the same version source and purpose as the save, or the blob will not open.
  const Key32 key = hold->key.derive(meta->version, protocol::subkey::VaultPurpose::VaultIndicesKey);
  // Deliberately not checked here: plan_hydrate takes a missing listing and answers with an empty
  // plan.
  const auto on_disk = kelo_core::note_nonce::scan_on_disk_manifest_io(io, notes_dir_of(*root));

  struct Undecodable {};
  auto loaded = kelo_core::singleton::open_newest_and_sweep(
      io, *root / kFileName, [&](const kelo_format::Bytes& blob) -> kelo::Result<SnapshotOwned, Undecodable> {
        auto s = decode_snapshot(key.span(), meta->account_number_hash, blob);
        if (!s) return kelo::err(Undecodable{});
        return std::move(*s);
      });
  std::optional<SnapshotOwned> snapshot;
  // A snapshot that could not be loaded is not an error. The plan then falls back to extracting
  // every note on disk, which rebuilds the same facts.
  if (loaded) snapshot = std::move(*loaded);

  HydratePlan plan = plan_hydrate(std::move(snapshot), on_disk, indices.note_ids());
  // Removal goes before the restore, so that records of vanished notes are out of the state when
  // the saved ones arrive.
  for (const std::string& id : plan.remove) indices.remove(id);
  // A note pulled since the unlock already has the facts read here from its
  // text; handing it to the page to read again would put a note nobody
  // opened through the web view, whose copies no lock can wipe. The next
  // unlock reads it again, as it does every partial record.
  const std::vector<std::string> pulled = indices.restore_keeping_pulled(std::move(plan.replacement));
  // The binary search needs the pulled ids in ascending order. With a, b and c stale and b pulled,
  // the caller gets a and c.
  std::erase_if(plan.stale, [&](const std::string& id) { return std::binary_search(pulled.begin(), pulled.end(), id); });
  // Logged after the pulled ids are taken out, so "stale" is the number of ids really handed back.
  // Only counts are logged, no note ids; "total" is 0 when the listing failed.
  kelo::log::info(kTarget, "",
                  {{"event", "vault_indices_hydrated"},
                   {"stale", plan.stale.size()},
                   {"total", on_disk ? on_disk->size() : 0}});
  return std::move(plan.stale);
}

}  // namespace kelo_core::plugins::vault_indices::persistence
