// Stand-ins for the sync engine's tombstone queue and corpus state and for
// the scan of saved conversations.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"

namespace attachment_fakes {

// Both fakes answer from public fields that a test sets beforehand and ignore the vault, path and
// key material passed to them.
struct FakeSync final : kelo_core::plugins::attachments::AttachmentSyncQueue {
  std::vector<std::string> queued;
  bool fail_queue = false;
  // Proven is the default, so a test of an unproven corpus has to set this field first.
  kelo_core::plugins::attachments::CorpusState corpus = kelo_core::plugins::attachments::CorpusState::Proven;

  kelo_format::IoResult<void> add_pending_attachment_tombstone(const kelo_format::VaultIo&, const std::filesystem::path&,
                                                               const kelo_core::plugins::attachments::AttachmentId& id) override {
    // The failure comes before any recording, so a failed call leaves the queue as it was.
    if (fail_queue) return kelo::err(kelo_format::IoFailureKind::Other);
    const auto hex = kelo::hex::encode_lower(id);
    // Queueing an id twice succeeds but keeps one entry, in the order of first calls.
    if (std::find(queued.begin(), queued.end(), hex) == queued.end()) queued.push_back(hex);
    return {};
  }
  kelo_core::plugins::attachments::CorpusState corpus_state(const kelo_format::VaultIo&,
                                                            const std::filesystem::path&) override {
    return corpus;
  }
};

struct FakeConversations final : kelo_core::plugins::attachments::ConversationReferences {
  std::set<std::string> ids;
  bool fail = false;
  kelo::Result<std::set<std::string>, std::string> referenced_attachment_ids_with_dir(
      const kelo_format::VaultIo&, const std::filesystem::path&, const kelo_core::AttachmentMaterial&) override {
    // The flag wins over ids: a failed scan never yields a partial set.
    if (fail) return kelo::err(std::string("Io"));
    return ids;
  }
};

}  // namespace attachment_fakes
