// What the attachment store needs of the sync engine, of the assistant's
// conversations and of live editing: the durable queue of attachment
// deletions to push, the proof that every blob of a synchronised vault is on
// this device, the attachments saved conversations mention, and those the
// unsaved text of open notes embeds.
//
// Thread safety: implementations may be called from any worker.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::attachments {

enum class CorpusState : std::uint8_t { Proven = 0, NotProven = 1 };

class AttachmentSyncQueue {
 public:
  virtual ~AttachmentSyncQueue() = default;
  // Queues the deletion of `id` for the next push; an id already queued
  // stays queued once.
  virtual kelo_format::IoResult<void> add_pending_attachment_tombstone(const kelo_format::VaultIo& io,
                                                                       const std::filesystem::path& vault_root,
                                                                       const AttachmentId& id) = 0;
  // Proven for a vault never bound to a sync device, or one whose local
  // blobs match the server's; NotProven otherwise and when the sync state
  // cannot be read.
  virtual CorpusState corpus_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root) = 0;
};

class ConversationReferences {
 public:
  virtual ~ConversationReferences() = default;
  // The attachment ids the vault's saved conversations mention; an error is
  // the scan's error kind.
  virtual kelo::Result<std::set<std::string>, std::string> referenced_attachment_ids_with_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const AttachmentMaterial& keys) = 0;
};

// The notes open in live editing sessions: what is typed there reaches the
// note file only at the session's next flush.
class OpenSessionEmbeds {
 public:
  virtual ~OpenSessionEmbeds() = default;
  // The attachment ids the current text of every open session of the vault
  // embeds; none when a session's text cannot be read.
  virtual std::optional<std::set<std::string>> open_session_attachment_ids(std::string_view vault_id) const = 0;
};

}  // namespace kelo_core::plugins::attachments
