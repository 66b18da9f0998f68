// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include <string>
#include <vector>

#include "kelo_core/search.hpp"

namespace kelo_core::search {

// The postings array sized to `size`, at least doubling when it moves, a
// new buffer backed by huge pages before its first touch.
void resize_postings(std::vector<Posting>& arena, std::size_t size);
// Room for `size` postings as resize_postings makes it, none of it touched.
void reserve_postings(std::vector<Posting>& arena, std::size_t size);

// As document_terms with a memo, the stems looked up in (and added to) one
// table, which only the calling thread may be using.
DocumentTerms document_terms_with(const Document& doc, StemTable& stems);

// Drops notes no longer on disk (not their attachments) and indexes the
// fresh documents of notes whose nonce changed or that the index lacks;
// consumes the fresh documents it uses.
void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh);

// As above, a fresh document taking its terms from `terms` when they are
// there; every term text of `terms` is wiped and `terms` emptied.
void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh, FreshTerms& terms);

// One note's terms from a log, worked out ahead of the index.
struct PreparedDeltaNote {
  DocumentTerms note;
  std::vector<std::string> attachment_ids;
  std::vector<DocumentTerms> attachments;
};

// A log's records with each note's last upsert tokenised, before the index
// they go into is there (while its snapshot is still being decoded, say).
// It points into the records, which outlive it; its terms are wiped when it
// goes or is applied.
struct PreparedDelta {
  PreparedDelta() = default;
  PreparedDelta(PreparedDelta&&) = default;
  PreparedDelta& operator=(PreparedDelta&&) = default;
  ~PreparedDelta();
  std::vector<const DeltaOp*> applied;  // each note's last operation, in order
  std::vector<PreparedDeltaNote> prepared;
};

// The upserts tokenised on the runtime's pool.
PreparedDelta prepare_delta_records(const std::vector<std::vector<DeltaOp>>& records, kelo::runtime::Runtime& rt);
// Leaves the index and the covered list as apply_delta_records(records)
// does.
void apply_prepared_delta(InvertedIndex& index, CoveredManifest& covered, PreparedDelta& delta);

}  // namespace kelo_core::search
