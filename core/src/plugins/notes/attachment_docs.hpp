// The texts of a note's attachments in the search index: the provider the
// unlock-time hydration asks for every note it reads (filling the text cache
// for attachments never extracted, without OCR), the refresh after a note
// was saved, and the refresh of every note embedding one attachment once its
// text has arrived (OCR, a transcript). Each attachment document carries the
// attachment id, the title of the note that embeds it and the text.
//
// Key material is copied out of the vault session and wiped when dropped; no
// session lock is held while files are read.
//
// Thread safety: every function may be called from any worker; they block on
// file reads (run them on the blocking pool or a task of their own).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kelo_core/attachments.hpp"
#include "kelo_core/notes.hpp"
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

// The provider for the unlocked vault at `vault_dir`: nothing when no vault
// is unlocked or its vault.meta cannot be read (the hydration then indexes
// notes only); a catalog that cannot be read counts as empty.
std::unique_ptr<VaultAttachmentDocs> attachment_docs_for(
    const kelo_core::VaultRuntimeState& state, const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
    kelo_core::plugins::attachments::text_cache::Extractor extract);

// After a note was saved: its attachment documents in the environment's
// search index become the cached texts of the attachments `body` embeds
// (never extracting), or none when it embeds none or the vault, its
// directory or its vault.meta is not there. Nothing is written when the
// vault was locked meanwhile or the environment has no search index;
// `collected` runs between the collection and that check.
void index_note_attachments(const CommandEnv& env, std::string_view note_id, std::string_view title,
                            std::string_view body, const std::function<void()>& collected = {});

// Once an attachment's text has arrived: every note that embeds it (from
// the reference map) gets its attachment documents from the cache again. A
// note that does not open is skipped; logs "transcript_search_docs_refreshed"
// after the last one, nothing when no note embeds the attachment or the
// environment lacks the search index or the reference map.
void refresh_attachment_docs_for(const CommandEnv& env, std::string_view attachment_id);

}  // namespace kelo_core::plugins::notes::search_sync_core
