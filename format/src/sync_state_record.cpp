/*
 * Turns the sync state into JSON and back, and works out, narrows, applies and serialises the
 * changes between two states. Decoding parses the bytes with a depth limit and then runs small
 * readers, and a failed read ends in an error result. Encoding checks the texts for valid UTF-8
 * first, so the writing functions have no failure path. For a sync cycle, cycle_changes_between
 * describes how the base state became the current one, fold_changes reduces that to what a given
 * record still lacks, and apply_cycle_changes carries it out. The full record and the change set
 * share their element readers and writers, so a change of shape in one reaches the other.
 */
#include "kelo_format/sync_state_record.hpp"

#include <algorithm>
#include <set>

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/pretty_json.hpp"
#include "plain_json_read.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_format::sync_state {
namespace {

using protocol::json_tree::JsonValue;
using Object = JsonValue::Object;
using DecodeResult = kelo::Unexpected<SyncStateDecodeError>;

// The file nests five levels; the slack admits unlisted members with small
// nested values while keeping the reader's recursion bounded.
constexpr std::size_t kMaxDepth = 64;

// ---- reading ------------------------------------------------------------------

DecodeResult fail(SyncStateDecodeError e) { return kelo::err(e); }

using plain_json::keys_unique;
using protocol::json_tree::find;

// The pointer returned aims into the parsed document, so `v` has to outlive it. Duplicate names
// are refused here, before a lookup could depend on which of them it finds.
kelo::Result<const Object*, SyncStateDecodeError> object_of(const JsonValue& v) {
  const auto* obj = v.as_object();
  if (obj == nullptr) return fail(SyncStateDecodeError::WrongType);
  if (!keys_unique(*obj)) return fail(SyncStateDecodeError::DuplicateKey);
  return obj;
}

// Takes the result of find() directly: a null pointer means the key is not there and gives
// MissingKey, while a value that as_u64 does not accept gives WrongType.
kelo::Result<std::uint64_t, SyncStateDecodeError> u64_of(const JsonValue* v) {
  if (v == nullptr) return fail(SyncStateDecodeError::MissingKey);
  const auto n = plain_json::as_u64(v);
  if (!n) return fail(SyncStateDecodeError::WrongType);
  return *n;
}

// Same contract as u64_of: a null pointer is MissingKey, a value of another kind is WrongType.
kelo::Result<std::string, SyncStateDecodeError> text_of(const JsonValue* v) {
  if (v == nullptr) return fail(SyncStateDecodeError::MissingKey);
  const auto* s = v->as_string();
  if (s == nullptr) return fail(SyncStateDecodeError::WrongType);
  return *s;
}

// Absent key or null: absent.
kelo::Result<void, SyncStateDecodeError> read_opt_u64(const JsonValue* v, std::optional<std::uint64_t>& out) {
  // `out` is left as it was when the value is absent, so callers pass a field that is still empty.
  if (v == nullptr || v->is_null()) return {};
  auto n = u64_of(v);
  if (!n) return fail(n.error());
  out = *n;
  return {};
}

// The null test has to come before text_of, which would report a missing key or a null as an
// error.
kelo::Result<void, SyncStateDecodeError> read_opt_text(const JsonValue* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return {};
  auto s = text_of(v);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

// Absent key: the default; null fails.
kelo::Result<void, SyncStateDecodeError> read_bool(const JsonValue* v, bool& out) {
  // The default is whatever `out` already holds; this function sets none of its own.
  if (v == nullptr) return {};
  const auto* b = v->as_bool();
  if (b == nullptr) return fail(SyncStateDecodeError::WrongType);
  out = *b;
  return {};
}

// `element` turns one array item into a Result holding a T. An absent key leaves the list as
// passed in. The first item that fails ends the read with its error, and `out` may then hold the
// items before it, so callers drop the target on failure.
template <class T, class F>
kelo::Result<void, SyncStateDecodeError> read_list(const JsonValue* v, std::vector<T>& out, F&& element) {
  if (v == nullptr) return {};
  const auto* arr = v->as_array();
  if (arr == nullptr) return fail(SyncStateDecodeError::WrongType);
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto item = element(e);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

// Adapter for read_list, which hands over references while text_of takes a pointer; MissingKey
// cannot arise on this path.
kelo::Result<std::string, SyncStateDecodeError> read_text_element(const JsonValue& v) { return text_of(&v); }

// The version and the nonce are required. The head list may be missing, because write_blob leaves
// it out when it is empty.
kelo::Result<BlobSyncState, SyncStateDecodeError> read_blob(const JsonValue& v) {
  auto obj = object_of(v);
  if (!obj) return fail(obj.error());
  BlobSyncState out;
  auto version = u64_of(find(**obj, "version"));
  if (!version) return fail(version.error());
  auto nonce = text_of(find(**obj, "content_nonce_hex"));
  if (!nonce) return fail(nonce.error());
  out.version = *version;
  out.content_nonce_hex = std::move(*nonce);
  if (auto r = read_list(find(**obj, "doc_heads_hex"), out.doc_heads_hex, read_text_element); !r) return fail(r.error());
  return out;
}

// Both members are required; the id is read first, so its error is the one reported when both are
// bad.
kelo::Result<VvEntryDto, SyncStateDecodeError> read_vv_entry(const JsonValue& v) {
  auto obj = object_of(v);
  if (!obj) return fail(obj.error());
  auto id = text_of(find(**obj, "device_id_hex"));
  if (!id) return fail(id.error());
  auto counter = u64_of(find(**obj, "counter"));
  if (!counter) return fail(counter.error());
  return VvEntryDto{std::move(*id), *counter};
}

kelo::Result<VvObservation, SyncStateDecodeError> read_observation(const JsonValue& v) {
  auto obj = object_of(v);
  if (!obj) return fail(obj.error());
  auto head = text_of(find(**obj, "head_id_hex"));
  if (!head) return fail(head.error());
  const JsonValue* vv = find(**obj, "version_vector");
  // Checked by hand because read_list accepts an absent key as an empty list, while an observation
  // must carry its vector, even if that is [].
  if (vv == nullptr) return fail(SyncStateDecodeError::MissingKey);
  VvObservation out{std::move(*head), {}};
  if (auto r = read_list(vv, out.version_vector, read_vv_entry); !r) return fail(r.error());
  return out;
}

// All three members are required, and the first bad one in reading order decides the error.
kelo::Result<OrphanTombstone, SyncStateDecodeError> read_tombstone(const JsonValue& v) {
  auto obj = object_of(v);
  if (!obj) return fail(obj.error());
  auto id = text_of(find(**obj, "blob_id_hex"));
  if (!id) return fail(id.error());
  auto base = u64_of(find(**obj, "base_version"));
  if (!base) return fail(base.error());
  auto nonce = text_of(find(**obj, "content_nonce_hex"));
  if (!nonce) return fail(nonce.error());
  return OrphanTombstone{std::move(*id), *base, std::move(*nonce)};
}

kelo::Result<void, SyncStateDecodeError> read_blobs(const JsonValue* v, std::map<std::string, BlobSyncState>& out) {
  if (v == nullptr) return {};
  // Uses as_object rather than object_of, whose duplicate check would refuse a repeated id.
  const auto* obj = v->as_object();
  if (obj == nullptr) return fail(SyncStateDecodeError::WrongType);
  // Member names are blob ids, not record keys: a repeated id is no error,
  // the later member wins.
  for (const auto& m : *obj) {
    auto blob = read_blob(m.value);
    if (!blob) return fail(blob.error());
    // With plain insert the earlier member would stay: {"a": X, "a": Y} must end as Y.
    out.insert_or_assign(m.key, std::move(*blob));
  }
  return {};
}

// Every key is optional here, so {} decodes to a default SyncState. Members with other names are
// not looked up and cause no error.
kelo::Result<SyncState, SyncStateDecodeError> read_record(const Object& obj) {
  SyncState s;
  using E = SyncStateDecodeError;
  // The key may be missing, but u64_of would call that MissingKey, hence the test first. A cursor
  // that is present has to be a number; null is not taken as absent, unlike the optional
  // timestamps below.
  if (const auto* v = find(obj, "cursor")) {
    auto n = u64_of(v);
    if (!n) return fail(n.error());
    s.cursor = *n;
  }
  // A braced list is evaluated left to right, so all readers run, each filling its own field,
  // before any result is looked at. If several fail, the error reported is that of the first one
  // in this order. A new optional field needs a line here and its counterparts in write_body and,
  // for text, texts_valid.
  kelo::Result<void, E> steps[] = {
      read_list(find(obj, "vv_log"), s.vv_log, read_observation),
      read_blobs(find(obj, "blobs"), s.blobs),
      read_opt_u64(find(obj, "last_success_at_ms"), s.last_success_at_ms),
      read_opt_u64(find(obj, "last_upload_at_ms"), s.last_upload_at_ms),
      read_opt_text(find(obj, "device_id_hex"), s.device_id_hex),
      read_opt_text(find(obj, "account_hash_hex"), s.account_hash_hex),
      read_opt_text(find(obj, "owner_identity_code"), s.owner_identity_code),
      read_opt_text(find(obj, "own_identity_code"), s.own_identity_code),
      read_opt_text(find(obj, "namespace_hex"), s.namespace_hex),
      read_opt_u64(find(obj, "published_at_ms"), s.published_at_ms),
      read_opt_u64(find(obj, "last_bindings_check_ms"), s.last_bindings_check_ms),
      read_bool(find(obj, "corpus_complete"), s.corpus_complete),
      read_opt_text(find(obj, "meta_baseline_hex"), s.meta_baseline_hex),
      read_bool(find(obj, "rekey_rebase_pending"), s.rekey_rebase_pending),
      read_list(find(obj, "pending_orphan_tombstones"), s.pending_orphan_tombstones, read_tombstone),
      read_opt_text(find(obj, "owner_member_token_hex"), s.owner_member_token_hex),
      read_opt_text(find(obj, "owner_member_person_id_hex"), s.owner_member_person_id_hex),
      read_opt_text(find(obj, "token_origin"), s.token_origin),
      read_opt_text(find(obj, "writer_id_hex"), s.writer_id_hex),
  };
  for (const auto& r : steps)
    if (!r) return fail(r.error());
  // Whatever reason read_attestation has for refusing, the caller sees WrongType.
  if (const auto* v = find(obj, "owner_device"); v != nullptr && !v->is_null()) {
    auto att = protocol::person_invite::read_attestation(*v);
    if (!att) return fail(E::WrongType);
    s.owner_device = std::move(*att);
  }
  return s;
}

// ---- writing ------------------------------------------------------------------

bool texts_valid(const SyncState& s) {
  // Has to cover each string that write_body emits, including map keys and the nested attestation,
  // since nothing later can report a bad one.
  auto ok = [](std::string_view t) { return kelo::utf8::is_valid(t); };
  // An absent text passes: it is written as null or left out.
  auto ok_opt = [&](const std::optional<std::string>& t) { return !t || ok(*t); };
  for (const auto& o : s.vv_log) {
    if (!ok(o.head_id_hex)) return false;
    for (const auto& e : o.version_vector)
      if (!ok(e.device_id_hex)) return false;
  }
  for (const auto& [id, b] : s.blobs) {
    if (!ok(id) || !ok(b.content_nonce_hex)) return false;
    for (const auto& h : b.doc_heads_hex)
      if (!ok(h)) return false;
  }
  for (const auto& t : s.pending_orphan_tombstones)
    if (!ok(t.blob_id_hex) || !ok(t.content_nonce_hex)) return false;
  if (s.owner_device) {
    const auto& a = *s.owner_device;
    if (!ok(a.device_id_hex) || !ok(a.entry.person_fingerprint) || !ok(a.entry.signature_hex) ||
        !ok_opt(a.entry.device_ed_pk) || !ok_opt(a.entry.device_mldsa_vk))
      return false;
  }
  return ok_opt(s.device_id_hex) && ok_opt(s.account_hash_hex) && ok_opt(s.owner_identity_code) &&
         ok_opt(s.own_identity_code) && ok_opt(s.namespace_hex) && ok_opt(s.meta_baseline_hex) &&
         ok_opt(s.owner_member_token_hex) && ok_opt(s.owner_member_person_id_hex) &&
         ok_opt(s.token_origin) && ok_opt(s.writer_id_hex);
}

// Borrowed pointer into the optional, null when it is empty, as the writer's optional_ methods
// take it. It is valid only while the optional stays unchanged.
const std::string* ptr(const std::optional<std::string>& v) { return v ? &*v : nullptr; }
const std::uint64_t* ptr(const std::optional<std::uint64_t>& v) { return v ? &*v : nullptr; }

// Read back by protocol::person_invite::read_attestation, so names and nesting have to match what
// that function accepts. The two device keys are left out when absent, not written as null.
void write_attestation(PrettyJsonWriter& w, const OwnerDeviceAttestation& a) {
  w.begin_object();
  w.key("device_id_hex");
  w.string(a.device_id_hex);
  w.key("entry");
  w.begin_object();
  w.key("person_fingerprint");
  w.string(a.entry.person_fingerprint);
  w.key("version");
  w.uint(a.entry.version);
  w.key("tombstone");
  w.boolean(a.entry.tombstone);
  if (a.entry.device_ed_pk) {
    w.key("device_ed_pk");
    w.string(*a.entry.device_ed_pk);
  }
  if (a.entry.device_mldsa_vk) {
    w.key("device_mldsa_vk");
    w.string(*a.entry.device_mldsa_vk);
  }
  w.key("signature_hex");
  w.string(a.entry.signature_hex);
  w.end_object();
  w.end_object();
}

// Serves both the record's vv_log and the change set's vv_add. An empty version vector is still
// written as [], because read_observation requires the key.
void write_observations(PrettyJsonWriter& w, const std::vector<VvObservation>& log) {
  w.begin_array();
  for (const auto& o : log) {
    w.begin_object();
    w.key("head_id_hex");
    w.string(o.head_id_hex);
    w.key("version_vector");
    w.begin_array();
    for (const auto& e : o.version_vector) {
      w.begin_object();
      w.key("device_id_hex");
      w.string(e.device_id_hex);
      w.key("counter");
      w.uint(e.counter);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// The head list is the only part that may be left out; a missing list reads back as an empty one.
void write_blob(PrettyJsonWriter& w, const BlobSyncState& b) {
  w.begin_object();
  w.key("version");
  w.uint(b.version);
  w.key("content_nonce_hex");
  w.string(b.content_nonce_hex);
  if (!b.doc_heads_hex.empty()) {
    w.key("doc_heads_hex");
    w.begin_array();
    for (const auto& h : b.doc_heads_hex) w.string(h);
    w.end_array();
  }
  w.end_object();
}

// An empty list gives []. write_body avoids that case, but a change set relies on it to say that
// the list became empty.
void write_tombstones(PrettyJsonWriter& w, const std::vector<OrphanTombstone>& list) {
  w.begin_array();
  for (const auto& t : list) {
    w.begin_object();
    w.key("blob_id_hex");
    w.string(t.blob_id_hex);
    w.key("base_version");
    w.uint(t.base_version);
    w.key("content_nonce_hex");
    w.string(t.content_nonce_hex);
    w.end_object();
  }
  w.end_array();
}

// Absent optionals come in two forms: some keys are written as null, others are left out.
// read_record takes both as absent, so either form survives a round trip.
void write_body(PrettyJsonWriter& w, const SyncState& s) {
  w.begin_object();
  w.key("cursor");
  w.uint(s.cursor);
  w.key("vv_log");
  write_observations(w, s.vv_log);
  w.key("blobs");
  w.begin_object();
  // The map iterates in key order, so the order in which blobs were inserted does not show in the
  // text.
  for (const auto& [id, b] : s.blobs) {
    w.key(id);
    write_blob(w, b);
  }
  w.end_object();
  w.key("last_success_at_ms");
  w.optional_uint(ptr(s.last_success_at_ms));
  w.key("last_upload_at_ms");
  w.optional_uint(ptr(s.last_upload_at_ms));
  w.key("device_id_hex");
  w.optional_string(ptr(s.device_id_hex));
  w.key("account_hash_hex");
  w.optional_string(ptr(s.account_hash_hex));
  w.key("owner_identity_code");
  w.optional_string(ptr(s.owner_identity_code));
  if (s.own_identity_code) {
    w.key("own_identity_code");
    w.string(*s.own_identity_code);
  }
  w.key("namespace_hex");
  w.optional_string(ptr(s.namespace_hex));
  if (s.owner_device) {
    w.key("owner_device");
    write_attestation(w, *s.owner_device);
  }
  w.key("published_at_ms");
  w.optional_uint(ptr(s.published_at_ms));
  if (s.last_bindings_check_ms) {
    w.key("last_bindings_check_ms");
    w.uint(*s.last_bindings_check_ms);
  }
  w.key("corpus_complete");
  w.boolean(s.corpus_complete);
  w.key("meta_baseline_hex");
  w.optional_string(ptr(s.meta_baseline_hex));
  w.key("rekey_rebase_pending");
  w.boolean(s.rekey_rebase_pending);
  if (!s.pending_orphan_tombstones.empty()) {
    w.key("pending_orphan_tombstones");
    write_tombstones(w, s.pending_orphan_tombstones);
  }
  if (s.owner_member_token_hex) {
    w.key("owner_member_token_hex");
    w.string(*s.owner_member_token_hex);
  }
  if (s.owner_member_person_id_hex) {
    w.key("owner_member_person_id_hex");
    w.string(*s.owner_member_person_id_hex);
  }
  if (s.token_origin) {
    w.key("token_origin");
    w.string(*s.token_origin);
  }
  if (s.writer_id_hex) {
    w.key("writer_id_hex");
    w.string(*s.writer_id_hex);
  }
  w.end_object();
}

}  // namespace

std::string_view to_string(SyncStateEncodeError e) noexcept {
  return KELO_ENUM_NAMES(SyncStateEncodeError, KELO_SYNC_STATE_ENCODE_ERROR_KINDS).name(e, "InvalidText");
}

std::string_view to_string(SyncStateDecodeError e) noexcept {
  return KELO_ENUM_NAMES(SyncStateDecodeError, KELO_SYNC_STATE_DECODE_ERROR_KINDS).name(e, "Malformed");
}

kelo::Result<std::string, SyncStateEncodeError> encode_sync_state(const SyncState& state) {
  // Checked before the writer exists, so a bad text yields an error and no partial output.
  if (!texts_valid(state)) return kelo::err(SyncStateEncodeError::InvalidText);
  PrettyJsonWriter w;
  write_body(w, state);
  return w.take();
}

// Malformed stands for bytes that do not parse; a root that parses but is not an object gives
// WrongType. `obj` points into `value`, which lives until read_record has returned.
kelo::Result<SyncState, SyncStateDecodeError> decode_sync_state(std::span<const std::uint8_t> bytes) {
  const auto value = plain_json::parse_document(bytes, kMaxDepth);
  if (!value) return fail(SyncStateDecodeError::Malformed);
  auto obj = object_of(*value);
  if (!obj) return fail(obj.error());
  return read_record(**obj);
}

// ---- cycle steps ------------------------------------------------------------------

void SyncState::record_observation(
    std::span<const std::uint8_t, 32> head_id,
    std::span<const std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> version_vector) {
  // Ids are stored as lower-case hex, and the entries keep the caller's order.
  VvObservation obs{kelo::hex::encode_lower(head_id), {}};
  obs.version_vector.reserve(version_vector.size());
  for (const auto& [device, counter] : version_vector)
    obs.version_vector.push_back(VvEntryDto{kelo::hex::encode_lower(device), counter});
  // Only the newest entry is compared: observing A, A stores one entry, while A, B, A stores
  // three.
  if (!vv_log.empty() && vv_log.back() == obs) return;
  vv_log.push_back(std::move(obs));
  // Trims from the front, so the newest kVvLogCap entries remain. The excess can be more than one,
  // since decoding sets no limit: a log of kVvLogCap + 2 entries grows by one here and then loses
  // its three oldest.
  if (vv_log.size() > kVvLogCap)
    vv_log.erase(vv_log.begin(), vv_log.begin() + static_cast<std::ptrdiff_t>(vv_log.size() - kVvLogCap));
}

// Three-way merge into this state: `base` is where the cycle started, `current` is where it ended.
// Only what differs between those two is taken over, so a value that changed here meanwhile
// survives if the cycle left it alone. Fields not named below, such as the timestamps and identity
// codes, stay as they are.
void SyncState::adopt_cycle_changes(const SyncState& base, const SyncState& current) {
  if (current.cursor != base.cursor) cursor = current.cursor;
  // Taken over as a whole, not merged entry by entry.
  if (current.vv_log != base.vv_log) vv_log = current.vv_log;

  // Merged per id. If base and current both hold version 3 of a blob and this state holds 5, the 5
  // stays; if current moved to 4, this state becomes 4.
  for (const auto& [id, entry] : current.blobs) {
    const auto was = base.blobs.find(id);
    if (was == base.blobs.end() || was->second != entry) blobs.insert_or_assign(id, entry);
  }
  // An id that is in neither base nor current was added here and is kept. Erasing an id that is
  // already gone does nothing.
  for (const auto& [id, entry] : base.blobs)
    if (!current.blobs.contains(id)) blobs.erase(id);

  if (current.corpus_complete != base.corpus_complete) corpus_complete = current.corpus_complete;
  if (current.meta_baseline_hex != base.meta_baseline_hex) meta_baseline_hex = current.meta_baseline_hex;

  // Tombstones are identified by blob id; sets keep the fold O(n log n).
  std::set<std::string_view> in_base, in_current, on_disk;
  for (const auto& t : base.pending_orphan_tombstones) in_base.insert(t.blob_id_hex);
  for (const auto& t : current.pending_orphan_tombstones) in_current.insert(t.blob_id_hex);
  // Drops what the cycle removed. This must run before on_disk is filled: erasing moves strings
  // within the list, which would leave views into them invalid.
  std::erase_if(pending_orphan_tombstones, [&](const OrphanTombstone& t) {
    return in_base.contains(t.blob_id_hex) && !in_current.contains(t.blob_id_hex);
  });
  std::vector<OrphanTombstone> added;
  for (const auto& t : pending_orphan_tombstones) on_disk.insert(t.blob_id_hex);
  for (const auto& t : current.pending_orphan_tombstones) {
    // An id known to base but no longer here was removed on this side and must not return. With
    // base {x}, current {x, y} and this list {z}, the result is {z, y}.
    if (in_base.contains(t.blob_id_hex) || on_disk.contains(t.blob_id_hex)) continue;
    // Keeps an id that occurs twice in current from being added twice.
    on_disk.insert(t.blob_id_hex);
    added.push_back(t);
  }
  // Appended after the scan: on_disk holds views into the list's own strings.
  for (auto& t : added) pending_orphan_tombstones.push_back(std::move(t));

  if (current.rekey_rebase_pending != base.rekey_rebase_pending) rekey_rebase_pending = current.rekey_rebase_pending;
}

}  // namespace kelo_format::sync_state

// ---- a fold's changes, as the journal keeps them ----------------------------------

namespace kelo_format::sync_state {
namespace {

bool valid_observations(const std::vector<VvObservation>& log) {
  for (const auto& o : log) {
    if (!kelo::utf8::is_valid(o.head_id_hex)) return false;
    for (const auto& e : o.version_vector)
      if (!kelo::utf8::is_valid(e.device_id_hex)) return false;
  }
  return true;
}

// Covers each string that encode_cycle_changes writes. Parts that are not set have no text to
// check.
bool changes_valid(const CycleChanges& c) {
  auto ok = [](std::string_view t) { return kelo::utf8::is_valid(t); };
  if (!valid_observations(c.vv_add)) return false;
  for (const auto& [id, b] : c.blobs) {
    if (!ok(id)) return false;
    // An entry without a value marks a removal; its id is the only text it has.
    if (!b) continue;
    if (!ok(b->content_nonce_hex)) return false;
    for (const auto& h : b->doc_heads_hex)
      if (!ok(h)) return false;
  }
  // Two levels of optional: the outer one says whether the baseline changed, the inner one is
  // empty when it changed to absent. Only a real text is checked.
  if (c.meta_baseline_hex && *c.meta_baseline_hex && !ok(**c.meta_baseline_hex)) return false;
  if (c.pending_orphan_tombstones)
    for (const auto& t : *c.pending_orphan_tombstones)
      if (!ok(t.blob_id_hex) || !ok(t.content_nonce_hex)) return false;
  return true;
}

// How many of the oldest entries of `from` to drop so that the rest is the
// start of `to`, as record_observation grows a log; all of them when none is.
std::size_t dropped_before_append(const std::vector<VvObservation>& from, const std::vector<VvObservation>& to) {
  // Tries the smallest drop first and so keeps the longest overlap. For from = [1, 2, 3] and to =
  // [2, 3, 4], d = 0 fails on 1 against 2, and d = 1 matches [2, 3], so the result is 1.
  for (std::size_t d = 0; d < from.size(); ++d) {
    const std::size_t kept = from.size() - d;
    // std::equal reads `kept` entries of `to`, so a shorter `to` would be read past its end. A
    // larger d may still fit.
    if (kept > to.size()) continue;
    if (std::equal(from.begin() + static_cast<std::ptrdiff_t>(d), from.end(), to.begin())) return d;
  }
  // No overlap: the whole of `from` goes and log_changes then adds all of `to`. An empty `from`
  // also ends here, with 0.
  return from.size();
}

void log_changes(const std::vector<VvObservation>& from, const std::vector<VvObservation>& to, CycleChanges& c) {
  c.vv_drop = dropped_before_append(from, to);
  // The kept entries equal the start of `to`, so only the rest is new: in the example above 2 are
  // kept and [4] is added. `kept` cannot exceed to.size(), being either a matched length or 0.
  const std::size_t kept = from.size() - c.vv_drop;
  c.vv_add.assign(to.begin() + static_cast<std::ptrdiff_t>(kept), to.end());
}

}  // namespace

// Has to test every field of the change set, or a set with only the untested one would pass for no
// change. A baseline changed to absent and a tombstone list changed to empty both count as
// changes.
bool CycleChanges::empty() const noexcept {
  return !cursor && vv_drop == 0 && vv_add.empty() && blobs.empty() && !corpus_complete &&
         !meta_baseline_hex && !rekey_rebase_pending && !pending_orphan_tombstones;
}

// Applying the result to `from` gives it the cycle fields of `to`. Differences in other fields,
// such as last_success_at_ms, are not recorded.
CycleChanges cycle_changes_between(const SyncState& from, const SyncState& to) {
  CycleChanges c;
  if (from.cursor != to.cursor) c.cursor = to.cursor;
  if (from.vv_log != to.vv_log) log_changes(from.vv_log, to.vv_log, c);
  // Both maps are ordered: one walk side by side, one comparison of the
  // keys per step (a vault's every blob is passed at each fold).
  auto a = from.blobs.begin();
  auto b = to.blobs.begin();
  while (a != from.blobs.end() || b != to.blobs.end()) {
    // A side that has run out counts as the larger one, so the other is drained. For from {a, b}
    // and to {b, c}: a is recorded as removed, b is compared by value, and c is recorded as added.
    const int order = a == from.blobs.end() ? 1 : b == to.blobs.end() ? -1 : a->first.compare(b->first);
    if (order < 0) {
      // Ids come up in ascending order, so the end is the right hint for each insertion. The empty
      // value marks the removal.
      c.blobs.emplace_hint(c.blobs.end(), a->first, std::nullopt);
      ++a;
    } else if (order > 0) {
      c.blobs.emplace_hint(c.blobs.end(), b->first, b->second);
      ++b;
    } else {
      if (a->second != b->second) c.blobs.emplace_hint(c.blobs.end(), b->first, b->second);
      ++a;
      ++b;
    }
  }
  if (from.corpus_complete != to.corpus_complete) c.corpus_complete = to.corpus_complete;
  // If `to` has no baseline, this still sets the outer optional, around an empty inner one:
  // changed to absent, not unchanged.
  if (from.meta_baseline_hex != to.meta_baseline_hex) c.meta_baseline_hex = to.meta_baseline_hex;
  if (from.rekey_rebase_pending != to.rekey_rebase_pending) c.rekey_rebase_pending = to.rekey_rebase_pending;
  if (from.pending_orphan_tombstones != to.pending_orphan_tombstones)
    c.pending_orphan_tombstones = to.pending_orphan_tombstones;
  return c;
}

// For callers that do not already hold the base-to-current changes.
CycleChanges fold_changes(const SyncState& record, const SyncState& base, const SyncState& current) {
  return fold_changes(record, base, current, cycle_changes_between(base, current));
}

// Gives, as a change set, what record.adopt_cycle_changes(base, current) would alter, without
// touching `record`; an empty result means the record already has it all. `made` must be the
// changes from `base` to `current`, because the log and the tombstones are taken from those states
// and not from `made` alone.
CycleChanges fold_changes(const SyncState& record, const SyncState& base, const SyncState& current,
                          const CycleChanges& made) {
  CycleChanges c;
  // As with the other fields below, a value the record already holds is left out.
  if (made.cursor && record.cursor != *made.cursor) c.cursor = made.cursor;
  // The drop count in `made` fits base's log only, so it is worked out again for the record's.
  // With base [1, 2], current [2, 3] and record [2], `made` drops 1 and adds [3], which would
  // leave the record with [3]; the new count drops 0 and gives [2, 3].
  if ((made.vv_drop != 0 || !made.vv_add.empty()) && record.vv_log != current.vv_log)
    log_changes(record.vv_log, current.vv_log, c);
  for (const auto& [id, entry] : made.blobs) {
    const auto there = record.blobs.find(id);
    if (entry) {
      if (there == record.blobs.end() || there->second != *entry) c.blobs.insert_or_assign(id, entry);
    } else if (there != record.blobs.end()) {
      // A removal is recorded only if the record still has the blob.
      c.blobs.insert_or_assign(id, std::nullopt);
    }
  }
  if (made.corpus_complete && record.corpus_complete != *made.corpus_complete) c.corpus_complete = made.corpus_complete;
  if (made.meta_baseline_hex && record.meta_baseline_hex != *made.meta_baseline_hex)
    c.meta_baseline_hex = made.meta_baseline_hex;
  if (made.rekey_rebase_pending && record.rekey_rebase_pending != *made.rekey_rebase_pending)
    c.rekey_rebase_pending = made.rekey_rebase_pending;
  if (made.pending_orphan_tombstones) {
    // The list is short: folded on a copy of the list alone.
    SyncState tombstones, base_list, current_list;
    tombstones.pending_orphan_tombstones = record.pending_orphan_tombstones;
    base_list.pending_orphan_tombstones = base.pending_orphan_tombstones;
    current_list.pending_orphan_tombstones = current.pending_orphan_tombstones;
    // Runs the same tombstone rules as a direct merge. The other fields of the three temporaries
    // are equal defaults, so nothing else is merged.
    tombstones.adopt_cycle_changes(base_list, current_list);
    if (tombstones.pending_orphan_tombstones != record.pending_orphan_tombstones)
      c.pending_orphan_tombstones = std::move(tombstones.pending_orphan_tombstones);
  }
  return c;
}

// Brings `to` level with `from` without copying the blob map or the log. `made` has to be exactly
// what separates the two in the cycle fields, as those are not compared or copied here. A new
// field outside the change set must be added to the copies below.
void catch_up(SyncState& to, const SyncState& from, const CycleChanges& made) {
  apply_cycle_changes(to, made);
  // The fields no fold touches: few and small, copied whole.
  to.last_success_at_ms = from.last_success_at_ms;
  to.last_upload_at_ms = from.last_upload_at_ms;
  to.device_id_hex = from.device_id_hex;
  to.account_hash_hex = from.account_hash_hex;
  to.owner_identity_code = from.owner_identity_code;
  to.own_identity_code = from.own_identity_code;
  to.namespace_hex = from.namespace_hex;
  to.owner_device = from.owner_device;
  to.published_at_ms = from.published_at_ms;
  to.last_bindings_check_ms = from.last_bindings_check_ms;
  to.owner_member_token_hex = from.owner_member_token_hex;
  to.owner_member_person_id_hex = from.owner_member_person_id_hex;
  to.token_origin = from.token_origin;
  to.writer_id_hex = from.writer_id_hex;
}

// Apply a set once, to the state it was computed for, because its log part is relative: dropping 1
// and adding [4] turns [1, 2, 3] into [2, 3, 4], and a second time into [3, 4, 4]. The other parts
// carry final values, so repeating them changes nothing.
void apply_cycle_changes(SyncState& record, const CycleChanges& c) {
  if (c.cursor) record.cursor = *c.cursor;
  // A decoded vv_drop can be any 64-bit number. It is limited to the log's size before the cast,
  // so a drop of 5 on a log of 3 erases 3, and a huge value cannot turn negative.
  const auto drop = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.vv_drop, record.vv_log.size()));
  record.vv_log.erase(record.vv_log.begin(), record.vv_log.begin() + drop);
  record.vv_log.insert(record.vv_log.end(), c.vv_add.begin(), c.vv_add.end());
  for (const auto& [id, entry] : c.blobs) {
    if (entry)
      record.blobs.insert_or_assign(id, *entry);
    else
      record.blobs.erase(id);
  }
  if (c.corpus_complete) record.corpus_complete = *c.corpus_complete;
  if (c.meta_baseline_hex) record.meta_baseline_hex = *c.meta_baseline_hex;
  if (c.rekey_rebase_pending) record.rekey_rebase_pending = *c.rekey_rebase_pending;
  if (c.pending_orphan_tombstones) record.pending_orphan_tombstones = *c.pending_orphan_tombstones;
}

// A key is written only for what changed, so its presence carries meaning and an empty set becomes
// an empty object.
kelo::Result<std::string, SyncStateEncodeError> encode_cycle_changes(const CycleChanges& c) {
  if (!changes_valid(c)) return kelo::err(SyncStateEncodeError::InvalidText);
  PrettyJsonWriter w;
  w.begin_object();
  if (c.cursor) {
    w.key("cursor");
    w.uint(*c.cursor);
  }
  // Both keys are written if either part is in use, so a pure append still states a drop of 0.
  if (c.vv_drop != 0 || !c.vv_add.empty()) {
    w.key("vv_drop");
    w.uint(c.vv_drop);
    w.key("vv_add");
    write_observations(w, c.vv_add);
  }
  if (!c.blobs.empty()) {
    w.key("blobs");
    w.begin_object();
    // A null in place of the blob object says that the id was removed.
    for (const auto& [id, entry] : c.blobs) {
      w.key(id);
      if (entry)
        write_blob(w, *entry);
      else
        w.null();
    }
    w.end_object();
  }
  if (c.corpus_complete) {
    w.key("corpus_complete");
    w.boolean(*c.corpus_complete);
  }
  if (c.meta_baseline_hex) {
    w.key("meta_baseline_hex");
    // Writes null when the baseline changed to absent; without a change the key itself is missing.
    w.optional_string(ptr(*c.meta_baseline_hex));
  }
  if (c.rekey_rebase_pending) {
    w.key("rekey_rebase_pending");
    w.boolean(*c.rekey_rebase_pending);
  }
  // Tests whether the list is set, not whether it has entries: [] must be written, as it tells the
  // reader to empty the list.
  if (c.pending_orphan_tombstones) {
    w.key("pending_orphan_tombstones");
    write_tombstones(w, *c.pending_orphan_tombstones);
  }
  w.end_object();
  return w.take();
}

// Mirrors encode_cycle_changes: a missing key leaves its part unset, meaning unchanged, and {}
// decodes to a set without changes.
kelo::Result<CycleChanges, SyncStateDecodeError> decode_cycle_changes(std::span<const std::uint8_t> bytes) {
  using E = SyncStateDecodeError;
  const auto value = plain_json::parse_document(bytes, kMaxDepth);
  if (!value) return fail(E::Malformed);
  auto obj = object_of(*value);
  if (!obj) return fail(obj.error());
  const Object& o = **obj;
  CycleChanges c;
  if (const auto* v = find(o, "cursor")) {
    auto n = u64_of(v);
    if (!n) return fail(n.error());
    c.cursor = *n;
  }
  if (const auto* v = find(o, "vv_drop")) {
    // No upper bound is checked here; apply_cycle_changes limits the count to the log it meets.
    auto n = u64_of(v);
    if (!n) return fail(n.error());
    c.vv_drop = *n;
  }
  if (const auto* v = find(o, "vv_add"); v != nullptr)
    if (auto r = read_list(v, c.vv_add, read_observation); !r) return fail(r.error());
  if (const auto* v = find(o, "blobs")) {
    // As in read_blobs, a repeated id is accepted and the later member wins, also when one of the
    // two is a removal.
    const auto* members = v->as_object();
    if (members == nullptr) return fail(E::WrongType);
    for (const auto& m : *members) {
      // Must be tested before read_blob, which expects an object and would refuse the null.
      if (m.value.is_null()) {
        c.blobs.insert_or_assign(m.key, std::nullopt);
        continue;
      }
      auto blob = read_blob(m.value);
      if (!blob) return fail(blob.error());
      c.blobs.insert_or_assign(m.key, std::move(*blob));
    }
  }
  if (const auto* v = find(o, "corpus_complete")) {
    // The initial false does not reach the result: the key is present, so read_bool either sets
    // `b` or fails.
    bool b = false;
    if (auto r = read_bool(v, b); !r) return fail(r.error());
    c.corpus_complete = b;
  }
  if (const auto* v = find(o, "meta_baseline_hex")) {
    std::optional<std::string> text;
    if (auto r = read_opt_text(v, text); !r) return fail(r.error());
    // For a JSON null `text` is still empty, and assigning it sets the outer optional around an
    // empty inner one, which apply_cycle_changes takes as clearing the baseline.
    c.meta_baseline_hex = std::move(text);
  }
  if (const auto* v = find(o, "rekey_rebase_pending")) {
    bool b = false;
    if (auto r = read_bool(v, b); !r) return fail(r.error());
    c.rekey_rebase_pending = b;
  }
  if (const auto* v = find(o, "pending_orphan_tombstones")) {
    std::vector<OrphanTombstone> list;
    if (auto r = read_list(v, list, read_tombstone); !r) return fail(r.error());
    // Set even when the list is empty, so that applying it replaces the record's tombstones with
    // none.
    c.pending_orphan_tombstones = std::move(list);
  }
  return c;
}

}  // namespace kelo_format::sync_state
