// The text extracted from an attachment (a PDF, a document, an image after
// OCR, a voice note after transcription), its byte form, and the sealed
// per-attachment cache in attachments-text/ that search, the agent and the
// UI read instead of decrypting and extracting the attachment again.
//
// The cache directory is created owner-only and every entry is written
// owner-only under a temporary name of its own, so two writers of one entry
// (the import, a back-fill, OCR) never share a temporary file.
//
// Thread safety: no shared state; every file goes through the VaultIo.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::attachments::text_cache {

inline constexpr std::size_t kTextCap = 1048576;
inline constexpr std::string_view kTextDir = "attachments-text";

enum class ExtractStatus : std::uint8_t { Ok = 0, Empty = 1, Unsupported = 2, Failed = 3 };
enum class SourceFormat : std::uint8_t { Pdf = 0, Docx = 1, Text = 2, Other = 3, Audio = 4, Image = 5 };
// "ok", "empty", "unsupported", "failed" / "pdf", "docx", "text", "other",
// "audio", "image".
std::string_view to_string(ExtractStatus s) noexcept;
std::string_view to_string(SourceFormat f) noexcept;

struct ExtractedText {
  ExtractStatus status = ExtractStatus::Unsupported;
  SourceFormat source_format = SourceFormat::Other;
  std::string text;  // at most kTextCap bytes
  std::uint32_t char_count = 0;
  bool truncated = false;
  std::optional<std::array<std::uint8_t, 32>> model_hash;

  // NFC, characters counted, cut at the last character boundary within
  // kTextCap; blank text gives Empty with the counts kept.
  static ExtractedText finalize(std::string_view raw, SourceFormat format);
  // The byte form read back; nothing for input that ends early or breaks a
  // rule. Bytes after the last field are ignored.
  static std::optional<ExtractedText> from_blob_plaintext(std::span<const std::uint8_t> bytes);
  // The byte form: LEB128 status, format, text length, the text, LEB128
  // char_count, the truncated byte, the model-hash tag (and hash).
  kelo::SecretBytes encode() const;
  friend bool operator==(const ExtractedText&, const ExtractedText&) = default;
};

// The text of an Ok record with non-empty text.
std::optional<std::string_view> ok_text(const ExtractedText& e) noexcept;

std::filesystem::path cache_path(const std::filesystem::path& vault_dir, std::span<const std::uint8_t, 32> id);

// The cached record; nothing for a missing, unreadable, unopenable or
// undecodable file.
std::optional<ExtractedText> read_extracted(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                            KeySpan32 key, const protocol::types::AccountNumberHash& account_number_hash,
                                            std::span<const std::uint8_t, 32> id);
// Seals and atomically replaces the entry. A sealing failure is reported as
// an error of its own category, "KLE1 encode failed: " and the codec's text;
// a failure of the VaultIo as the generic error of its kind.
kelo::Result<void, std::error_code> write_extracted(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& vault_dir, KeySpan32 key,
                                                    const protocol::types::AccountNumberHash& account_number_hash,
                                                    std::span<const std::uint8_t, 32> id, const ExtractedText& text);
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

// Text extraction for the cache: (content type, file name, content).
using Extractor = std::function<std::optional<ExtractedText>(std::string_view, std::string_view,
                                                             std::span<const std::uint8_t>)>;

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
