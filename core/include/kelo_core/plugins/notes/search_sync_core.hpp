// The search index's link to its sealed files and to the search command.
// Hydration (once per unlock) loads "vault.search", replays
// "vault.search.delta", reads the notes whose content nonce the index does
// not cover and installs the result; persistence writes what changed since:
// one appended delta record, or a full snapshot that starts a new log.
// The search pass turns ranked hits into result rows for the web UI and the
// command-line bridge.
//
// Persists of one vault are serialised by that vault's search persist
// mutex (the last lock of the process-wide order, after the slot read guard
// and the shared singleton quiesce lock), so the flush timer and the lock
// path never truncate each other's records or leave the cursor past the end
// of the log: the lock path waits for a running persist, then persists.
//
// Thread safety: every function may be called from any worker thread; they
// call VaultIo inline and run sealing on the runtime's blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "kelo_core/search/inverted_index.hpp"
#include "kelo_core/search/search_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::notes::search_sync_core {

using kelo_core::search::AttachmentDoc;
using kelo_core::search::MatchedIn;
using kelo_core::search::SearchIndexState;

enum class SearchSyncError : std::uint8_t {
  SlotNotUnlocked = 0,
  InvalidVaultMeta = 1,
  Io = 2,
  Encode = 3,
  Join = 4,
};
// The reason text the desktop logs: "slot_not_unlocked", "invalid_vault_meta",
// "io", "encode", "join".
std::string_view to_string(SearchSyncError e) noexcept;

template <class T>
using SyncResult = kelo::Result<T, SearchSyncError>;

// The extracted texts of a note's attachments, supplied by the desktop.
class AttachmentDocs {
 public:
  virtual ~AttachmentDocs() = default;
  virtual std::vector<AttachmentDoc> for_note(std::string_view note_id, std::string_view title,
                                              std::string_view body) const = 0;
};

struct MetaBinding {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_1;
  protocol::types::AccountNumberHash account_number_hash;
};
// Reads "vault.meta" of the root: Io when unreadable, InvalidVaultMeta when
// it does not parse.
SyncResult<MetaBinding> account_number_hash(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

std::filesystem::path delta_log_path(const std::filesystem::path& vault_root);
std::filesystem::path snapshot_path(const std::filesystem::path& vault_root);

// Never fails because of the search files themselves: anything unreadable
// means re-reading the notes.
SyncResult<void> hydrate_search_index_core(kelo::runtime::Runtime& rt, const HostCtx& host,
                                           const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                           const std::filesystem::path& vault_root, SearchIndexState& search,
                                           const AttachmentDocs& attachments);

// On failure the search state (cursor, dirty notes) is left as it was. A
// search state whose index a writer left half-updated is never written:
// Encode.
SyncResult<void> persist_search_index_core(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                           const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
                                           SearchIndexState& search);

// ---------------------------------------------------------------------------
// Search pass and command

inline constexpr std::size_t kMaxResults = 50;

struct SearchResult {
  std::string note_id;
  std::string title;
  float score = 0;
  MatchedIn matched_in;
  std::optional<std::string> attachment_id;
  std::vector<std::string> terms;  // not part of the JSON form
};

// At most 50 rows; empty when no vault is Unlocked.
std::vector<SearchResult> note_search_pass_core(const VaultRuntimeState& state, const SearchIndexState& search,
                                                std::string_view query, bool folded);
// The exact pass, or the folded one when the exact pass finds nothing.
std::vector<SearchResult> note_search_core(const VaultRuntimeState& state, const SearchIndexState& search,
                                           std::string_view query);

// The JSON text of the rows, in rank order, each
// {"note_id","title","score","matched_in":{"title","body"},"attachment_id"}
// with its keys in that order; the score is the shortest decimal that reads
// back as the same float (null when not finite).
std::string search_results_json(const std::vector<SearchResult>& rows);

// The body of "note_search": "exact" and "folded" pick a pass, anything else
// (absent included) the automatic choice.
std::string note_search(const VaultRuntimeState& state, const SearchIndexState& search, std::string_view query,
                           std::optional<std::string_view> pass);

}  // namespace kelo_core::plugins::notes::search_sync_core
