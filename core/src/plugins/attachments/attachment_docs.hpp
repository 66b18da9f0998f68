// The attachment-text provider of one hydration (its commands are in
// kelo_core/plugins/attachments/attachment_docs.hpp): the vault's keys and
// catalog copied out of the session and wiped when dropped, and a memo of
// the texts it has read.
//
// Thread safety: one hydration's; for_note may be called from any worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kelo_core/attachments.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/attachments/attachment_docs.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"

namespace kelo_core {
struct CommandEnv;
}
namespace kelo_format {
class VaultIo;
}

namespace kelo_core::plugins::notes::search_sync_core {

// Built for one hydration; keeps nothing after it.
class VaultAttachmentDocs final : public AttachmentDocs {
 public:
  // `io` outlives the hydration.
  VaultAttachmentDocs(const kelo_format::VaultIo& io, std::filesystem::path vault_dir, kelo_core::Key32 text_key,
                        const protocol::types::AccountNumberHash& account_number_hash,
                        kelo_core::AttachmentMaterial blob_keys,
                        protocol::attachments_catalog::AttachmentsCatalog catalog,
                        kelo_core::plugins::attachments::text_cache::Extractor extract);
  ~VaultAttachmentDocs() override;
  VaultAttachmentDocs(const VaultAttachmentDocs&) = delete;
  VaultAttachmentDocs& operator=(const VaultAttachmentDocs&) = delete;

  // Back-fills the note's missing cache entries, then pairs each cached Ok
  // text with the note's title.
  std::vector<kelo_core::search::AttachmentDoc> for_note(std::string_view note_id, std::string_view title,
                                                         std::string_view body) const override;

 private:
  const kelo_format::VaultIo& io_;
  std::filesystem::path vault_dir_;
  kelo_core::Key32 text_key_;
  protocol::types::AccountNumberHash account_number_hash_;
  kelo_core::AttachmentMaterial blob_keys_;
  protocol::attachments_catalog::AttachmentsCatalog catalog_;
  kelo_core::plugins::attachments::text_cache::Extractor extract_;
  mutable std::mutex memo_mutex_;
  mutable kelo_core::plugins::attachments::text_cache::TextMemo memo_;
};

}  // namespace kelo_core::plugins::notes::search_sync_core
