// The text cache's entries by file, their removal, the memo of one pass
// and the back-fill of a note's attachments.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments::text_cache {

std::filesystem::path cache_path(const std::filesystem::path& vault_dir, std::span<const std::uint8_t, 32> id);

// The cached record; nothing for a missing, unreadable, unopenable or
// undecodable file.
std::optional<ExtractedText> read_extracted(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                            KeySpan32 key, const protocol::types::AccountNumberHash& account_number_hash,
                                            std::span<const std::uint8_t, 32> id);
// A transcript as stored: not normalised, source Audio, the model hash kept;
// blank is Empty with no counts.
kelo::Result<ExtractedText, std::error_code> write_transcript(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, KeySpan32 key, const protocol::types::AccountNumberHash& account_number_hash,
    std::span<const std::uint8_t, 32> id, std::string_view transcript,
    std::optional<std::array<std::uint8_t, 32>> model_hash);
// A missing entry counts as removed.
kelo_format::IoResult<void> remove_extracted(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                             std::span<const std::uint8_t, 32> id);

// Attachment id -> its cached Ok text, or nothing; filled once per id.
using TextMemo = std::map<std::array<std::uint8_t, 32>, std::optional<std::string>>;
// The cached texts of the attachments a note embeds, ascending by id text.
std::vector<std::pair<std::string, std::string>> collect_attachment_texts(
    const kelo_format::VaultIo& io, std::string_view note_text, const std::filesystem::path& vault_dir, KeySpan32 key,
    const protocol::types::AccountNumberHash& account_number_hash, TextMemo& memo);

// Fills the cache for the attachments a note embeds that have no entry yet,
// so that collect_attachment_texts with the same memo finds their text. An
// entry already there is never extracted again, whatever its status; an id
// missing from `catalog` or a blob that does not open records no text and
// writes nothing. `extract` is the caller's (one that leaves OCR to the
// backlog): an Unsupported result is not cached. Blocking; no lock taken.
void backfill_note_attachment_text(const kelo_format::VaultIo& io, std::string_view note_text,
                                   const std::filesystem::path& vault_dir,
                                   KeySpan32 text_key, const protocol::types::AccountNumberHash& account_number_hash,
                                   const AttachmentMaterial& blob_keys,
                                   const protocol::attachments_catalog::AttachmentsCatalog& catalog, TextMemo& memo,
                                   const Extractor& extract);

}  // namespace kelo_core::plugins::attachments::text_cache

namespace kelo_core::plugins::attachments::text_cache {

// Seals and atomically replaces the entry. A sealing failure is reported as
// an error of its own category, "KLE1 encode failed: " and the codec's text;
// a failure of the VaultIo as the generic error of its kind.
kelo::Result<void, std::error_code> write_extracted(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& vault_dir, KeySpan32 key,
                                                    const protocol::types::AccountNumberHash& account_number_hash,
                                                    std::span<const std::uint8_t, 32> id, const ExtractedText& text);

}  // namespace kelo_core::plugins::attachments::text_cache
