// The planes of a cycle attempt that run between the opening and the note
// pull, each deciding alone whether the local copy or the server's wins:
// the chats catalog and its conversations (turns merged), the assistant
// memory catalog and its entries (the catalog version decides), the
// personality (the newest directive wins, a tie goes to the server), the
// attachment catalog (merged) and the attachment pass (downloads of changed
// contents, removal of tombstoned ones); and their rows of the push list.
//
// A local copy changed since its baseline is pushed only over the server
// version this device merged with: when the server moved too, the plane
// merges first. A plane whose local file exists but does not open stands
// down with a WARN for the cycle; it never reads such a file as empty.
// Records the planes could not take (a served blob without the listed
// nonce, a download that did not open) count as held, so the cursor stays.
//
// Lock order: inside the cycle mutex, one at a time and never two together:
// the chats write mutex (chats plane), the memory write mutex (memory
// plane, then again the personality plane), the singleton quiesce permit
// and the catalog write mutex (catalog plane; not while blobs download).
//
// Thread safety: blocking functions for the cycle's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/plugins/chats/conversation_entry.hpp"
#include "kelo_core/plugins/memory/memory_entry_row.hpp"
#include "plugins/sync/cycle/cycle_result.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/push_list.hpp"
#include "protocol/vault/attachments_catalog.hpp"

namespace kelo_core::plugins::sync::attempt {
struct AttemptContext;
}

namespace kelo_core::plugins::sync::planes {

using cycle::SyncCycleError;
using engine::BlobId;
using engine::Nonce;

struct ChatsPhase {
  std::optional<std::vector<std::uint8_t>> upload;
  chats::ChatsCatalog catalog;
  bool push_needed = false;
  bool local_changed = false;
  bool skipped = false;
};

struct MemoryPhase {
  std::optional<std::vector<std::uint8_t>> upload;
  memory::MemoryCatalog catalog;
  std::map<std::string, std::uint64_t> local_versions;
  bool push_needed = false;
  bool local_changed = false;
  bool skipped = false;
};

struct PersonalityPhase {
  std::optional<std::vector<std::uint8_t>> current_blob;
  // Empty: deleted here since the last sync, pushed as a tombstone.
  std::optional<std::vector<std::uint8_t>> upload_blob;
  bool needs_push = false;
  bool adopted_remote = false;
  bool skipped = false;
};

struct CatalogOutcome {
  protocol::attachments_catalog::AttachmentsCatalog catalog;
  bool needs_push = false;
};

// What the planes hand to the push list and to the push.
struct PlaneState {
  std::optional<ChatsPhase> chats;    // none: the plane did not run
  std::optional<MemoryPhase> memory;  // none: memory is off
  std::optional<PersonalityPhase> personality;
  std::optional<CatalogOutcome> catalog;  // none: no attachment keys
  std::map<BlobId, Nonce> conversations;  // local conversation nonces
  std::map<BlobId, Nonce> memories;       // local memory-entry nonces
  // Baseline versions of deleted conversations and entries the loops
  // dropped this attempt: their queued deletions still go as tombstones.
  std::map<std::string, std::uint64_t> deleted_versions;
  std::uint64_t conversations_adopted = 0;
  std::uint64_t memory_adopted = 0;
  std::uint64_t attachments_downloaded = 0;
  std::uint64_t attachments_removed = 0;
};

// The chats, memory, personality and attachment planes, in that order.
kelo::Result<void, SyncCycleError> run_planes(attempt::AttemptContext& ctx);
kelo::Result<void, SyncCycleError> run_assistant_planes(attempt::AttemptContext& ctx);
kelo::Result<void, SyncCycleError> run_attachment_planes(attempt::AttemptContext& ctx);

// The planes' rows of ctx.push_list, nothing unless uploads are open: the
// attachment uploads (made here, resumably), the pending attachment
// deletions and the attachment catalog; the chats catalog, conversations
// and their deletions; and, only when the memory plane ran and was not
// skipped, the memory catalog, the personality, memory entries and their
// deletions. Deletions that no longer apply leave their queues at once;
// the pushed ones once the server accepted them.
kelo::Result<void, SyncCycleError> add_attachment_rows(attempt::AttemptContext& ctx);
kelo::Result<void, SyncCycleError> add_assistant_rows(attempt::AttemptContext& ctx);

}  // namespace kelo_core::plugins::sync::planes
