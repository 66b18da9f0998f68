#include "kelo_core/search.hpp"

#include "kelo/runtime/in_order.hpp"
#include "kelo/zeroizing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "compact.hpp"
#include "protocol/records/search_blob.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"

namespace kelo_core::search {
namespace {

using compact::Reader;
using compact::Writer;

// The two trailing bytes of a snapshot payload: format 3, layout 2.
constexpr std::uint8_t kSnapshotTrailer[2] = {0x03, 0x02};

enum class OpVariant : std::uint8_t { Upsert = 0, Remove = 1 };

void write_attachments(Writer& w, const std::vector<AttachmentDoc>& docs) {
  w.uleb(docs.size());
  for (const AttachmentDoc& a : docs) {
    w.text(a.attachment_id);
    w.text(a.title);
    w.text(a.text);
  }
}

std::optional<std::vector<AttachmentDoc>> read_attachments(Reader& r) {
  const auto n = r.count();
  if (!n) return std::nullopt;
  std::vector<AttachmentDoc> docs;
  docs.reserve(std::min(*n, r.remaining() / 3));  // three texts of a byte at least
  for (std::size_t i = 0; i < *n; ++i) {
    auto id = r.text();
    auto title = r.text();
    auto text = r.text();
    if (!id || !title || !text) return std::nullopt;
    docs.push_back({std::move(*id), std::move(*title), std::move(*text)});
  }
  return docs;
}

void write_index(Writer& w, const InvertedIndex& index) {
  w.uleb(index.next_doc());
  // Both maps are hashed under a key of their own: written in order, the
  // same index gives the same bytes however and wherever it was filled.
  std::vector<std::pair<std::uint32_t, const DocEntry*>> docs;
  docs.reserve(index.docs().size());
  for (const auto& [n, d] : index.docs()) docs.emplace_back(n, &d);
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.uleb(docs.size());
  for (const auto& [n, dp] : docs) {
    const DocEntry& d = *dp;
    w.uleb(n);
    w.text(d.id);
    w.text(d.title);
    w.uleb(d.len);
    w.present(d.lang.has_value());
    if (d.lang) w.text(*d.lang);
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> numbers;
  numbers.reserve(index.doc_numbers().size());
  for (const auto& [id, n] : index.doc_numbers()) numbers.emplace_back(id, n);
  std::sort(numbers.begin(), numbers.end());
  w.uleb(numbers.size());
  for (const auto& [id, n] : numbers) {
    w.text(id);
    w.uleb(n);
  }
  w.uleb(index.term_count());
  // A term's postings go through a small buffer, whole runs of them at a
  // time: a push per byte was most of writing a snapshot. The buffer holds
  // which documents hold the term and is wiped after.
  constexpr std::size_t kRunBytes = 256 * 15;  // 256 postings of three 32-bit values
  std::array<std::uint8_t, kRunBytes> run{};
  index.for_each_term([&w, &run](std::string_view term, std::span<const Posting> list) {
    w.text(term);
    w.uleb(list.size());
    std::size_t at = 0;
    const auto put = [&](std::uint32_t v) {
      while (v >= 0x80) {
        run[at++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
      }
      run[at++] = static_cast<std::uint8_t>(v);
    };
    for (const auto& [n, f] : list) {
      put(n);
      put(f.title);
      put(f.body);
      if (at > kRunBytes - 15) {
        w.fixed(std::span(run.data(), at));
        at = 0;
      }
    }
    w.fixed(std::span(run.data(), at));
  });
  kelo::secure_wipe(run.data(), run.size());
  w.uleb(index.total_len());
}

// Our own snapshots list each term's documents in ascending order; anything
// else is put in order, a repeated doc number keeping its later entry.
// Gives the new end of the run.
std::vector<Posting>::iterator order_postings(std::vector<Posting>::iterator first,
                                              std::vector<Posting>::iterator last) {
  if (std::is_sorted(first, last, [](const Posting& a, const Posting& b) { return a.first <= b.first; })) return last;
  std::stable_sort(first, last, [](const Posting& a, const Posting& b) { return a.first < b.first; });
  auto out = first;
  for (auto it = first; it != last; ++it) {
    if (out != first && (out - 1)->first == it->first) {
      *(out - 1) = *it;
    } else {
      *out++ = *it;
    }
  }
  return out;
}

std::optional<InvertedIndex> read_index(Reader& r) {
  StoredIndex stored;
  const auto next_doc = r.u32();
  // A counter at its top could hand out no number without wrapping.
  if (!next_doc || *next_doc == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  stored.next_doc = *next_doc;

  auto& docs = stored.docs;
  const auto doc_count = r.count();
  if (!doc_count) return std::nullopt;
  // Reservations follow the counts only as far as the bytes left could hold
  // the entries at their smallest (5 bytes a document, 2 a doc number or a
  // term, 3 a posting), never the claim alone.
  docs.reserve(std::min(*doc_count, r.remaining() / 5));
  for (std::size_t i = 0; i < *doc_count; ++i) {
    const auto n = r.u32();
    auto id = r.text();
    auto title = r.text();
    const auto len = r.u32();
    const auto has_lang = r.present();
    if (!n || !id || !title || !len || !has_lang) return std::nullopt;
    std::optional<std::string> lang;
    if (*has_lang) {
      lang = r.text();
      if (!lang) return std::nullopt;
    }
    docs.insert_or_assign(*n, DocEntry{std::move(*id), std::move(*title), *len, std::move(lang)});
  }

  auto& doc_numbers = stored.doc_numbers;
  const auto number_count = r.count();
  if (!number_count) return std::nullopt;
  doc_numbers.reserve(std::min(*number_count, r.remaining() / 2));
  for (std::size_t i = 0; i < *number_count; ++i) {
    auto id = r.text();
    const auto n = r.u32();
    if (!id || !n) return std::nullopt;
    doc_numbers.insert_or_assign(std::move(*id), *n);
  }

  // Ranking looks up every posted doc number and new documents must get
  // numbers no one holds: refuse a snapshot whose maps disagree.
  std::uint64_t sum = 0;
  std::vector<std::uint32_t> held;
  held.reserve(docs.size());
  for (const auto& [n, d] : docs) {
    if (n >= *next_doc) return std::nullopt;
    const auto it = doc_numbers.find(std::string_view(d.id));
    if (it == doc_numbers.end() || it->second != n) return std::nullopt;
    sum += d.len;
    held.push_back(n);
  }
  if (doc_numbers.size() != docs.size()) return std::nullopt;
  // Whether a posted number is held: a bit per number while the numbers are
  // not spread far beyond the documents, else a search of the sorted list.
  std::sort(held.begin(), held.end());
  const bool use_bits = *next_doc / 64 <= held.size() + 1024;
  std::vector<bool> bits(use_bits ? *next_doc : 0);
  for (const std::uint32_t n : held)
    if (use_bits) bits[n] = true;
  const auto is_held = [&](std::uint32_t n) {
    if (use_bits) return n < bits.size() && bits[n];
    return std::binary_search(held.begin(), held.end(), n);
  };

  const auto term_count = r.count();
  if (!term_count) return std::nullopt;
  stored.term_text.reserve(std::min(*term_count, r.remaining() / 2));
  stored.post_end.reserve(std::min(*term_count, r.remaining() / 2));
  stored.postings.reserve(r.remaining() / 4);
  kelo::advise_huge_pages(stored.postings.data(), stored.postings.capacity() * sizeof(Posting));
  stored.text.reserve(r.remaining() / 4);
  auto& postings = stored.postings;
  for (std::size_t i = 0; i < *term_count; ++i) {
    const auto term = r.text_view();
    const auto entries = r.count();
    if (!term || !entries) return std::nullopt;
    const std::size_t start = postings.size();
    bool ascending = true;
    for (std::size_t k = 0; k < *entries; ++k) {
      std::uint32_t n, title, body;
      if (!r.u32x3(n, title, body) || !is_held(n)) return std::nullopt;
      ascending = ascending && (k == 0 || postings.back().first < n);
      postings.emplace_back(n, FieldFreq{title, body});
    }
    if (!ascending) {
      const auto first = postings.begin() + static_cast<std::ptrdiff_t>(start);
      postings.erase(order_postings(first, postings.end()), postings.end());
    }
    if (postings.size() == start) return std::nullopt;
    // Folded terms are recomputed from the plain ones after decoding.
    if (term->starts_with('~')) {
      postings.resize(start);
      continue;
    }
    if (stored.text.size() + term->size() >= std::numeric_limits<std::uint32_t>::max() ||
        postings.size() >= std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    stored.term_text.emplace_back(static_cast<std::uint32_t>(stored.text.size()),
                                  static_cast<std::uint32_t>(term->size()));
    stored.text.insert(stored.text.end(), term->begin(), term->end());
    stored.post_end.push_back(static_cast<std::uint32_t>(postings.size()));
  }
  const auto total_len = r.u64();
  if (!total_len || sum != *total_len) return std::nullopt;
  stored.total_len = *total_len;

  InvertedIndex index;
  index.restore(std::move(stored));
  return index;
}

}  // namespace

namespace {

// About the bytes of a snapshot (numbers at their longest likely widths),
// worked out from the sizes alone.
std::size_t snapshot_size_hint(const CoveredManifest& covered, const InvertedIndex& index) {
  std::size_t bytes = 64;
  for (const auto& [id, nonce] : covered) bytes += id.size() + nonce.size() + 2;
  for (const auto& [n, d] : index.docs()) bytes += d.id.size() + d.title.size() + 16;
  for (const auto& [id, n] : index.doc_numbers()) bytes += id.size() + 6;
  index.for_each_term(
      [&bytes](std::string_view term, std::span<const Posting> list) { bytes += term.size() + 4 + 5 * list.size(); });
  return bytes;
}

}  // namespace

std::optional<kelo::SecretBytes> encode_snapshot_payload(const CoveredManifest& covered, const InvertedIndex& index) {
  Writer w;
  w.reserve(snapshot_size_hint(covered, index));
  w.uleb(covered.size());
  for (const auto& [id, nonce] : covered) {
    w.text(id);
    w.fixed(nonce);
  }
  write_index(w, index);
  w.fixed(kSnapshotTrailer);
  if (!w.ok()) return std::nullopt;
  return std::move(w).take();
}

std::optional<LoadedSnapshot> decode_snapshot_payload(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  LoadedSnapshot out;
  const auto entries = r.count();
  if (!entries) return std::nullopt;
  for (std::size_t i = 0; i < *entries; ++i) {
    auto id = r.text();
    ContentNonce nonce{};
    if (!id || !r.fixed(nonce)) return std::nullopt;
    // Written in id order: each entry goes at the end.
    out.covered.insert_or_assign(out.covered.end(), std::move(*id), nonce);
  }
  auto index = read_index(r);
  if (!index) return std::nullopt;
  const auto format = r.u8();
  const auto layout = r.u8();
  if (!format || !layout || *format != kSnapshotTrailer[0] || *layout != kSnapshotTrailer[1]) return std::nullopt;
  index->rebuild_folded_postings();
  out.index = std::move(*index);
  return out;
}

kelo::Result<std::vector<std::uint8_t>, SnapshotEncodeError> encode_snapshot(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& account_number_hash,
    const CoveredManifest& covered, const InvertedIndex& index) {
  const auto payload = encode_snapshot_payload(covered, index);
  if (!payload) return kelo::err(SnapshotEncodeError::Encode);
  auto blob = protocol::search_blob::encode_search_index_blob(key, account_number_hash, *payload);
  if (!blob) return kelo::err(SnapshotEncodeError::Seal);
  return std::move(*blob);
}

std::optional<LoadedSnapshot> decode_snapshot(std::span<const std::uint8_t, 32> key,
                                              const protocol::types::AccountNumberHash& account_number_hash,
                                              std::span<const std::uint8_t> blob) {
  // The plaintext lives in a wiping buffer and is dropped before returning.
  const auto plain = protocol::search_blob::decode_search_index_blob(key, account_number_hash, blob);
  if (!plain) return std::nullopt;
  return decode_snapshot_payload(*plain);
}

std::optional<kelo::SecretBytes> encode_delta_record(const std::vector<DeltaOp>& ops) {
  Writer w;
  w.uleb(ops.size());
  for (const DeltaOp& op : ops) {
    if (const auto* up = std::get_if<DeltaUpsert>(&op)) {
      w.uleb(static_cast<std::uint8_t>(OpVariant::Upsert));
      w.text(up->note_id);
      w.fixed(up->nonce);
      w.text(up->title);
      w.text(up->body);
      write_attachments(w, up->attachments);
    } else {
      w.uleb(static_cast<std::uint8_t>(OpVariant::Remove));
      w.text(std::get<DeltaRemove>(op).note_id);
    }
  }
  if (!w.ok()) return std::nullopt;
  return std::move(w).take();
}

std::optional<std::vector<DeltaOp>> decode_delta_record(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  const auto n = r.count();
  if (!n) return std::nullopt;
  std::vector<DeltaOp> ops;
  ops.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    const auto variant = r.u64();
    if (!variant) return std::nullopt;
    if (*variant == static_cast<std::uint8_t>(OpVariant::Upsert)) {
      DeltaUpsert up;
      auto id = r.text();
      if (!id || !r.fixed(up.nonce)) return std::nullopt;
      auto title = r.text();
      auto body = r.text();
      if (!title || !body) return std::nullopt;
      auto atts = read_attachments(r);
      if (!atts) return std::nullopt;
      up.note_id = std::move(*id);
      up.title = std::move(*title);
      up.body = std::move(*body);
      up.attachments = std::move(*atts);
      ops.emplace_back(std::move(up));
    } else if (*variant == static_cast<std::uint8_t>(OpVariant::Remove)) {
      auto id = r.text();
      if (!id) return std::nullopt;
      ops.emplace_back(DeltaRemove{std::move(*id)});
    } else {
      return std::nullopt;
    }
  }
  return ops;
}

std::optional<std::vector<DeltaOp>> plan_delta_ops(const std::vector<DirtyInput>& inputs,
                                                   const CoveredManifest& covered, const InvertedIndex& index) {
  std::vector<DeltaOp> ops;
  // The notes owning attachment docs, gathered on first need: asking the index
  // note by note walks every doc id once per dirty note.
  std::optional<std::unordered_set<std::string_view>> owners;
  const auto owns_attachments = [&](std::string_view note_id) {
    if (!owners) {
      owners.emplace();
      for (const auto& [id, n] : index.doc_numbers())
        if (const auto owner = attachment_note_id(id)) owners->insert(*owner);
    }
    return owners->contains(note_id);
  };
  for (const DirtyInput& in : inputs) {
    if (in.note.removed) {
      ops.emplace_back(DeltaRemove{in.note_id});
      continue;
    }
    const auto nonce = covered.find(in.note_id);
    if (nonce == covered.end()) continue;
    if (!in.note.content) return std::nullopt;
    std::vector<AttachmentDoc> attachments;
    if (in.note.attachments) {
      attachments = *in.note.attachments;
    } else if (owns_attachments(in.note_id)) {
      return std::nullopt;
    }
    ops.emplace_back(DeltaUpsert{in.note_id, nonce->second, in.note.content->title, in.note.content->body,
                                 std::move(attachments)});
  }
  return ops;
}

void wipe_delta_ops(std::vector<DeltaOp>& ops) noexcept {
  const auto wipe = [](std::string& s) { kelo::secure_wipe(s.data(), s.size()); };
  for (auto& op : ops) {
    auto* up = std::get_if<DeltaUpsert>(&op);
    if (!up) continue;
    wipe(up->title);
    wipe(up->body);
    for (auto& a : up->attachments) {
      wipe(a.title);
      wipe(a.text);
    }
  }
  ops.clear();
}

namespace {

const std::string& op_note_id(const DeltaOp& op) {
  if (const auto* up = std::get_if<DeltaUpsert>(&op)) return up->note_id;
  return std::get<DeltaRemove>(op).note_id;
}

}  // namespace

namespace {

// Each note's last operation, in the records' order.
std::vector<const DeltaOp*> last_ops(const std::vector<std::vector<DeltaOp>>& records) {
  // (record, op) of each note's last operation.
  TextMap<std::pair<std::size_t, std::size_t>> last;
  for (std::size_t r = 0; r < records.size(); ++r)
    for (std::size_t i = 0; i < records[r].size(); ++i) last.insert_or_assign(op_note_id(records[r][i]), std::pair{r, i});
  std::vector<const DeltaOp*> applied;
  applied.reserve(last.size());
  for (std::size_t r = 0; r < records.size(); ++r)
    for (std::size_t i = 0; i < records[r].size(); ++i) {
      if (last.find(op_note_id(records[r][i]))->second == std::pair{r, i}) applied.push_back(&records[r][i]);
    }
  return applied;
}

// Every note the operations touch leaves the index, with its attachments.
void remove_touched(InvertedIndex& index, const std::vector<const DeltaOp*>& applied) {
  std::vector<std::string_view> touched;
  touched.reserve(applied.size());
  for (const DeltaOp* op : applied) touched.push_back(op_note_id(*op));
  index.remove_many(touched, true);
}

// Tokenising is the cost of an upsert and needs no index: the notes and
// their attachments are tokenised anywhere (hashed under the index's key
// when it is given), then go into the index as one batch, in order.
void tokenise_op(const DeltaOp* op, PreparedDeltaNote& p, StemMemo& memo, const InvertedIndex* index) {
  const auto* up = std::get_if<DeltaUpsert>(op);
  if (!up) return;
  p.note = document_terms(Document{up->note_id, up->title, up->body}, &memo);
  if (index) index->hash_terms(p.note);
  for (const AttachmentDoc& a : up->attachments) {
    p.attachment_ids.push_back("att:" + a.attachment_id + ":" + up->note_id);
    p.attachments.push_back(document_terms(Document{p.attachment_ids.back(), a.title, a.text}, &memo));
    if (index) index->hash_terms(p.attachments.back());
  }
}

void add_op(InvertedIndex::Batch& batch, CoveredManifest& covered, const DeltaOp* op, PreparedDeltaNote& p) {
  if (const auto* up = std::get_if<DeltaUpsert>(op)) {
    batch.add({up->note_id, up->title, &p.note});
    for (std::size_t i = 0; i < up->attachments.size(); ++i)
      batch.add({p.attachment_ids[i], up->attachments[i].title, &p.attachments[i]});
    covered.insert_or_assign(up->note_id, up->nonce);
  } else {
    covered.erase(std::get<DeltaRemove>(*op).note_id);
  }
}

void wipe_prepared(std::vector<PreparedDeltaNote>& prepared) {
  for (PreparedDeltaNote& p : prepared) {
    p.note.terms.wipe();
    for (DocumentTerms& t : p.attachments) t.terms.wipe();
    for (std::string& id : p.attachment_ids) kelo::wipe_string(id);
  }
  prepared.clear();
}

// `run(n, produce, consume)` calls produce(i) for every i < n, anywhere, and
// consume(i) in order on the calling thread.
template <class Run>
void apply_records_with(InvertedIndex& index, CoveredManifest& covered,
                        const std::vector<std::vector<DeltaOp>>& records, Run&& run) {
  const std::vector<const DeltaOp*> applied = last_ops(records);
  remove_touched(index, applied);
  std::vector<PreparedDeltaNote> prepared(applied.size());
  StemMemo memo;
  // Terms are looked up as each note comes, while later ones are tokenised.
  InvertedIndex::Batch batch(index);
  run(
      applied.size(), [&](std::size_t k) { tokenise_op(applied[k], prepared[k], memo, &index); },
      [&](std::size_t k) { add_op(batch, covered, applied[k], prepared[k]); });
  batch.finish();
  wipe_prepared(prepared);
}

}  // namespace

// Only a note's last operation decides what the index holds of it, so every
// note the operations touch leaves the index in one scan and the last
// upserts come back in their order: the same documents, terms and relative
// numbering as applying the operations one by one, at the cost of one pass
// over the index rather than one per operation.
void apply_delta_records(InvertedIndex& index, CoveredManifest& covered,
                         const std::vector<std::vector<DeltaOp>>& records) {
  apply_records_with(index, covered, records, [](std::size_t n, auto&& produce, auto&& consume) {
    for (std::size_t k = 0; k < n; ++k) {
      produce(k);
      consume(k);
    }
  });
}

void apply_delta_records(InvertedIndex& index, CoveredManifest& covered,
                         const std::vector<std::vector<DeltaOp>>& records, kelo::runtime::Runtime& rt) {
  apply_records_with(index, covered, records, [&rt](std::size_t n, auto&& produce, auto&& consume) {
    kelo::runtime::for_each_in_order(rt, n, produce, consume);
  });
}

PreparedDelta::~PreparedDelta() { wipe_prepared(prepared); }

PreparedDelta prepare_delta_records(const std::vector<std::vector<DeltaOp>>& records, kelo::runtime::Runtime& rt) {
  PreparedDelta out;
  out.applied = last_ops(records);
  out.prepared.resize(out.applied.size());
  StemMemo memo;
  kelo::runtime::for_each_in_order(
      rt, out.applied.size(), [&](std::size_t k) { tokenise_op(out.applied[k], out.prepared[k], memo, nullptr); },
      [](std::size_t) {});
  return out;
}

void apply_prepared_delta(InvertedIndex& index, CoveredManifest& covered, PreparedDelta& delta) {
  remove_touched(index, delta.applied);
  InvertedIndex::Batch batch(index);
  for (std::size_t k = 0; k < delta.applied.size(); ++k) add_op(batch, covered, delta.applied[k], delta.prepared[k]);
  batch.finish();
  wipe_prepared(delta.prepared);
  delta.applied.clear();
}

void apply_delta_ops(InvertedIndex& index, CoveredManifest& covered, const std::vector<DeltaOp>& ops) {
  // A copy as a record of its own, wiped after.
  std::vector<std::vector<DeltaOp>> one(1);
  one[0] = ops;
  apply_delta_records(index, covered, one);
  wipe_delta_ops(one[0]);
}

void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh) {
  FreshTerms none;
  reconcile(index, covered, on_disk, fresh, none);
}

void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh, FreshTerms& terms) {
  // Both lists are sorted by id: one walk down the two side by side finds
  // the vanished notes and those the index does not hold as they are on
  // disk (what follows changes neither answer for the notes on disk).
  std::vector<std::string> vanished;
  std::vector<const std::pair<const std::string, ContentNonce>*> behind;
  auto have = covered.begin();
  for (const auto& entry : on_disk) {
    const std::string& id = entry.first;
    while (have != covered.end() && have->first < id) vanished.push_back((have++)->first);
    const bool same = have != covered.end() && have->first == id;
    const bool current = same && have->second == entry.second;
    if (same) ++have;
    if (current && index.contains_doc(id)) continue;
    behind.push_back(&entry);
  }
  for (; have != covered.end(); ++have) vanished.push_back(have->first);
  // Documents to replace leave with the vanished ones, in one scan.
  std::vector<std::string_view> leaving(vanished.begin(), vanished.end());
  for (const auto* entry : behind) {
    if (fresh.contains(entry->first) && index.contains_doc(entry->first)) leaving.push_back(entry->first);
  }
  index.remove_many(leaving, false);
  for (const std::string& id : vanished) covered.erase(id);
  for (const auto* entry : behind) {
    const auto& [id, nonce] = *entry;
    const auto doc = fresh.find(id);
    if (doc == fresh.end()) continue;
    Document d{id, doc->second.title, doc->second.body};
    if (auto t = terms.find(id); t != terms.end()) {
      index.add_prepared(d, std::move(terms.extract(t).mapped()));
    } else {
      index.add(d);
    }
    covered.insert_or_assign(id, nonce);
    fresh.erase(doc);
  }
  for (auto& [id, t] : terms) t.terms.wipe();
  terms.clear();
}

}  // namespace kelo_core::search
