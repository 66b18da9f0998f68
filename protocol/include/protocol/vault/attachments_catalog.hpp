// The attachments catalog (`vault.attachments`): for every attachment id its
// MIME type, file name, folder, size, times and version, with deleted
// attachments kept as tombstones so deletions travel through sync. Stored as
// canonical JSON (a fixed byte form written by hand, read back by a strict
// reader that accepts only that form) sealed in the singleton framing
// ("KLC1" v0.1, "KLC5" v0.2, format byte 0x00, 16 MiB cap).
//
// Pure functions; safe from any thread. Callers serialise rewrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::attachments_catalog {

inline constexpr std::size_t kPlaintextCap = 16u * 1024 * 1024;  // inclusive
// Nesting bound of values skipped under unrecognised keys (the catalog
// arrives through sync, so the reader must not recurse without limit).
inline constexpr std::size_t kMaxDepth = 64;

enum class Scope : std::uint8_t { Note, Chat };

struct AttachmentMeta {
  std::string content_type;
  std::uint64_t created_at = 0;  // Unix seconds
  std::optional<std::uint64_t> deleted_at;
  std::string filename;
  std::string folder;  // empty: none
  Scope scope = Scope::Note;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> updated_at;
  std::uint64_t version = 0;

  // Empty strings, size 0, note scope, no update time, deleted at `deleted_at`,
  // version + 1; created_at stays.
  AttachmentMeta into_tombstone(std::uint64_t deleted_at) &&;
  bool operator==(const AttachmentMeta&) const = default;
};

// Keyed by attachment id (64 lower-case hex characters by convention; the
// codec does not examine it), iterated in byte order.
using AttachmentsCatalog = std::map<std::string, AttachmentMeta>;
// Overwrites every text of the catalog (ids included) and empties it, for a
// decoded catalog only passed through.
void wipe_attachments_catalog(AttachmentsCatalog& catalog) noexcept;

// The values are the list order, from 0.
#define KELO_ATTACHMENTS_CATALOG_ERROR_KINDS(X) \
  X(TooShort)                                   \
  X(MagicMismatch)                              \
  X(VersionMismatch)                            \
  X(FormatNotAllowed)                           \
  X(TooLarge)                                   \
  X(Truncated)                                  \
  X(AeadFailure)                                \
  X(Malformed)                                  \
  X(Csprng)
enum class AttachmentsCatalogError : std::uint8_t { KELO_ATTACHMENTS_CATALOG_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(AttachmentsCatalogError e) noexcept;

std::vector<std::uint8_t> canonical_json_encode(const AttachmentsCatalog& catalog);
kelo::Result<AttachmentsCatalog, AttachmentsCatalogError> canonical_json_decode(
    std::span<const std::uint8_t> json);

// Refuses with Malformed a catalog whose text the reader would refuse.
kelo::Result<std::vector<std::uint8_t>, AttachmentsCatalogError> encode_attachments_catalog_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const AttachmentsCatalog& catalog);
kelo::Result<AttachmentsCatalog, AttachmentsCatalogError> decode_attachments_catalog_versioned(
    aead::AadVersion version, std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);
// Picks the version by the magic ("KLC5" v0.2, "KLC1" v0.1).
kelo::Result<AttachmentsCatalog, AttachmentsCatalogError> decode_attachments_catalog(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob);
// Every failure (and an absent blob) reads as an empty catalog.
AttachmentsCatalog read_or_empty(std::span<const std::uint8_t, 32> key,
                                 const protocol::types::AccountNumberHash& vault_id,
                                 std::optional<std::span<const std::uint8_t>> blob);
AttachmentsCatalog read_or_empty_versioned(aead::AadVersion version, std::span<const std::uint8_t, 32> key,
                                           const protocol::types::AccountNumberHash& vault_id,
                                           std::optional<std::span<const std::uint8_t>> blob);

}  // namespace protocol::attachments_catalog
