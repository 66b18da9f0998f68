// What the sealed search files hold: "vault.search" is one snapshot of the
// whole index with the covered manifest (which version of each note it
// reflects), "vault.search.delta" a log of records, each the note changes of
// one persist after that snapshot. This module encodes and decodes both
// plaintexts and holds the pure steps around them: planning a record from
// the dirty notes, applying one, and reconciling a loaded index with the
// note files on disk. No file access here (see search_sync_core).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/search/inverted_index.hpp"
#include "kelo_core/search/search_state.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core::search {

using ContentNonce = kelo_core::note_nonce::ContentNonce;
// Note id -> content nonce of the indexed version, ascending by id.
using CoveredManifest = std::map<std::string, ContentNonce>;

struct DeltaUpsert {
  std::string note_id;
  ContentNonce nonce{};
  std::string title;
  std::string body;
  std::vector<AttachmentDoc> attachments;
  friend bool operator==(const DeltaUpsert&, const DeltaUpsert&) = default;
};
struct DeltaRemove {
  std::string note_id;
  friend bool operator==(const DeltaRemove&, const DeltaRemove&) = default;
};
using DeltaOp = std::variant<DeltaUpsert, DeltaRemove>;

enum class SnapshotEncodeError : std::uint8_t {
  // A text of the index is not UTF-8, which the reader would refuse.
  Encode = 0,
  // The sealing failed (payload over 256 MiB, no randomness).
  Seal = 1,
};

struct LoadedSnapshot {
  CoveredManifest covered;
  InvertedIndex index;
};

// The plaintext of "vault.search", in the wiping buffer; none when a text is
// not UTF-8.
std::optional<kelo::SecretBytes> encode_snapshot_payload(const CoveredManifest& covered, const InvertedIndex& index);
// Folded terms are recomputed; none for anything malformed, for version
// bytes other than 0x03 0x02, and for an index whose doc numbers do not
// agree between its maps.
std::optional<LoadedSnapshot> decode_snapshot_payload(std::span<const std::uint8_t> payload);

kelo::Result<std::vector<std::uint8_t>, SnapshotEncodeError> encode_snapshot(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& account_number_hash,
    const CoveredManifest& covered, const InvertedIndex& index);
// The decrypted plaintext is wiped on every path.
std::optional<LoadedSnapshot> decode_snapshot(std::span<const std::uint8_t, 32> key,
                                              const protocol::types::AccountNumberHash& account_number_hash,
                                              std::span<const std::uint8_t> blob);

// None when a text is not UTF-8.
std::optional<kelo::SecretBytes> encode_delta_record(const std::vector<DeltaOp>& ops);
std::optional<std::vector<DeltaOp>> decode_delta_record(std::span<const std::uint8_t> payload);

// The record for the dirty notes; none when a record cannot say it (a note
// with no recorded content, or no recorded attachments while the index
// holds some), and the caller writes a full snapshot.
std::optional<std::vector<DeltaOp>> plan_delta_ops(const std::vector<DirtyInput>& inputs,
                                                   const CoveredManifest& covered, const InvertedIndex& index);
void apply_delta_ops(InvertedIndex& index, CoveredManifest& covered, const std::vector<DeltaOp>& ops);
// The records of a delta log in order, as one batch: the index ends as
// applying each record in turn leaves it, at the cost of one scan.
void apply_delta_records(InvertedIndex& index, CoveredManifest& covered,
                         const std::vector<std::vector<DeltaOp>>& records);
// As above, the upserted notes tokenised on the runtime's blocking pool; the
// index ends the same.
void apply_delta_records(InvertedIndex& index, CoveredManifest& covered,
                         const std::vector<std::vector<DeltaOp>>& records, kelo::runtime::Runtime& rt);
// Zeroes the note and attachment texts the operations carry and empties them.
void wipe_delta_ops(std::vector<DeltaOp>& ops) noexcept;

using FreshDocuments = std::map<std::string, NoteContent>;
// Drops notes no longer on disk (not their attachments) and indexes the
// fresh documents of notes whose nonce changed or that the index lacks;
// consumes the fresh documents it uses.
void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh);
// The terms of fresh documents, worked out beforehand, by note id.
using FreshTerms = std::map<std::string, DocumentTerms>;
// As above, a fresh document taking its terms from `terms` when they are
// there; every term text of `terms` is wiped and `terms` emptied.
void reconcile(InvertedIndex& index, CoveredManifest& covered, const kelo_core::note_nonce::NonceManifest& on_disk,
               FreshDocuments& fresh, FreshTerms& terms);

}  // namespace kelo_core::search
