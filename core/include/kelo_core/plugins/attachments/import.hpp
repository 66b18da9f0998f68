// Importing a file or a byte string as an attachment of the unlocked vault:
// sniffed, possibly recompressed, given its content-derived id, sealed into
// attachments/ and entered in the catalog. The same content twice gives the
// same id and leaves the vault untouched the second time.
//
// The text extractor runs after the catalog is written and every lock is
// released (extraction, OCR included, can take long; catalog writes, sync
// and the vault lock must not wait for it); its cache entry is written then,
// under the slot guard, a quiesce permit and the catalog mutex again, while
// the vault is still the one imported into and the attachment still live.
//
// Lock order: the slot read guard, a shared quiesce permit, the catalog
// mutex (begin_catalog_write); released in reverse. Nothing is locked while
// the content is read, sniffed and recompressed.
//
// Thread safety: run on a worker; recompression, sealing and extraction go
// to the blocking pool. The content is held in wiping buffers throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/vault_unlock/import_source_transfer.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/attachments_catalog.hpp"

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kImportLogTarget = "kelo_core::plugins::attachments::commands::import";
inline constexpr std::uint64_t kImportCap = 67108864;

// The content to import: "bytes" (with an optional file name), "bytes_b64"
// (standard base64, canonical padding; optional file name) or "path".
struct ImportSource {
  enum class Kind : std::uint8_t { Bytes, BytesB64, Path };
  Kind kind = Kind::Bytes;
  kelo::SecretBytes bytes;                // Bytes
  kelo::SecretString bytes_b64;           // BytesB64
  std::string path;                       // Path
  std::optional<std::string> filename;    // Bytes, BytesB64; missing or null is none
};
// The JSON form, tagged by "kind" (or an array: the tag, then the variant's
// fields in order). Error: the reader's message, naming the missing field or
// the unknown variant.
kelo::Result<ImportSource, std::string> read_import_source(const nlohmann::json& j);

// The content "attachment_extract_ephemeral" extracts text from without
// importing it: only "bytes" (required) and "filename" (optional).
struct EphemeralSource {
  kelo::SecretBytes bytes;
  std::optional<std::string> filename;
};
kelo::Result<EphemeralSource, std::string> read_ephemeral_source(const nlohmann::json& j);

struct ImportedAttachment {
  std::string id;
  std::string content_type;
  std::string filename;
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;
  bool deduplicated = false;
  std::optional<std::uint64_t> original_size;
  bool container_changed = false;
  friend bool operator==(const ImportedAttachment&, const ImportedAttachment&) = default;
};
// {"id", "content_type", "filename", "size", "created_at", "deduplicated",
// "original_size", "container_changed"}, the keys in that order.
std::string to_json_text(const ImportedAttachment& a);

enum class AttachmentImportErrorKind : std::uint8_t {
  Locked = 0,
  NotOwner = 1,
  Oversize = 2,
  UnsupportedType = 3,
  Io = 4,
  InvalidVaultMeta = 5,
  EncodeFailed = 6,
  JoinFailure = 7,
  CatalogUndecodable = 8,
};
struct AttachmentImportError {
  AttachmentImportErrorKind kind = AttachmentImportErrorKind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const AttachmentImportError&, const AttachmentImportError&) = default;
};
std::string_view to_string(AttachmentImportErrorKind kind) noexcept;
// {"kind"}; Oversize with "detail": {"cap_bytes": 67108864}; Io with
// "detail": {"io_error_kind": kind}.
nlohmann::json to_json_value(const AttachmentImportError& e);

using text_cache::Extractor;
// Extracts nothing: no cache entry is written.
std::optional<text_cache::ExtractedText> no_op_extract(std::string_view, std::string_view,
                                                       std::span<const std::uint8_t>);

struct ImportOptions {
  std::optional<std::uint64_t> created_at;
  bool skip_compression = false;
  protocol::attachments_catalog::Scope scope = protocol::attachments_catalog::Scope::Note;
  Extractor extract = no_op_extract;
  // The vault `dir` was resolved for; when set, an unlocked vault other than
  // it is refused Locked, checked under the slot guard the import writes
  // with.
  std::optional<VaultId> vault;
};

kelo::Result<ImportedAttachment, AttachmentImportError> attachment_import_with_dir_ext(
    kelo::runtime::Runtime& rt, VaultRuntimeState& state, const kelo_format::VaultIo& io, const HostCtx& host,
    const std::filesystem::path& dir, ImportSource source, const ImportOptions& options);

// The import-source reseal's way into this store: bytes with the source
// entry's name, time and scope, never recompressed, nothing extracted.
class CoreAttachmentImportTarget final : public vault_unlock::import_source::AttachmentImportTarget {
 public:
  CoreAttachmentImportTarget(kelo::runtime::Runtime& rt, VaultRuntimeState& state) : rt_(rt), state_(state) {}
  kelo::Result<vault_unlock::import_source::ImportedAttachment, std::string> attachment_import_with_dir_ext(
      const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& target_root,
      std::string_view filename, std::span<const std::uint8_t> content, std::optional<std::uint64_t> created_at,
      std::optional<protocol::attachments_catalog::Scope> scope) override;

 private:
  kelo::runtime::Runtime& rt_;
  VaultRuntimeState& state_;
};

}  // namespace kelo_core::plugins::attachments
