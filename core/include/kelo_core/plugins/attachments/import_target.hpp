// What a vault import asks of the active vault's attachment store: one
// attachment of the source taken in, re-sealed under the active vault's keys.
//
// Thread safety: implementations may be called from any worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/attachments_catalog.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock::import_source {

struct ImportedAttachment {
  std::string target_id;  // 64 lower-case hex digits
  bool deduplicated = false;
  friend bool operator==(const ImportedAttachment&, const ImportedAttachment&) = default;
};

// The active vault's attachment store.
// One attachment of the source as the target takes it: its plaintext, with
// the source entry's name, time and scope.
struct ResealedAttachment {
  std::string_view filename{};
  std::span<const std::uint8_t> content{};
  std::optional<std::uint64_t> created_at{};
  std::optional<protocol::attachments_catalog::Scope> scope{};
};

class AttachmentImportTarget {
 public:
  virtual ~AttachmentImportTarget() = default;
  // Imports one attachment's plaintext into the unlocked vault at
  // `target_root` (content type found from the bytes, id computed with the
  // target's keys, sealed, catalogued; or the same content found present).
  // A refusal is the store's serialised error object as JSON text.
  virtual kelo::Result<ImportedAttachment, std::string> attachment_import_with_dir_ext(
      const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& target_root,
      const ResealedAttachment& attachment) = 0;
};

}  // namespace kelo_core::plugins::vault_unlock::import_source
