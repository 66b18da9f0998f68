// The shared layer of the attachment store: reading the sealed catalog
// vault.attachments (leniently for display, strictly before a rewrite), the
// vault's protocol generation and account-number hash, the text form of
// attachment ids, and the start of every catalog rewrite.
//
// Lock order of a rewrite (the process-wide one): the slot read guard (the
// caller's), a shared singleton quiesce permit, the note-write mutex where the
// caller holds it, then catalog_write_mutex(); released in reverse.
//
// Thread safety: every function may be called from any worker; rewrites are
// serialised by catalog_write_mutex().
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/attachment_nonce.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/attachments_catalog.hpp"

namespace kelo_core::plugins::attachments {

namespace fs = std::filesystem;
using protocol::attachments_catalog::AttachmentMeta;
using protocol::attachments_catalog::AttachmentsCatalog;
using AttachmentId = std::array<std::uint8_t, 32>;
using kelo_format::IoFailureKind;

inline constexpr std::string_view kCatalogLogTarget = "kelo_core::plugins::attachments::commands";
inline constexpr std::string_view kCatalogFile = "vault.attachments";
inline constexpr std::string_view kAttachmentsDir = "attachments";
inline constexpr std::string_view kMetaFile = "vault.meta";

// Lower-case hex, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The id of a text of exactly 64 lower-case hex characters; nothing else.
inline std::optional<AttachmentId> hex_decode_id(std::string_view text) noexcept {
  return attachment_nonce::parse_canonical_id(text);
}

// The generation and account-number hash recorded in vault.meta: the first
// candidate copy that parses (see import_source::read_account_number_hash).
using vault_unlock::import_source::MetaIdentity;
using vault_unlock::import_source::MetaIdentityError;
using vault_unlock::import_source::MetaIdentityFailure;
using vault_unlock::import_source::read_account_number_hash;
inline protocol::aead::AadVersion generation_of(const MetaIdentity& meta) noexcept {
  return meta.v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
}

enum class CatalogReadErrorKind : std::uint8_t { Io = 0, Undecodable = 1 };
struct CatalogReadError {
  CatalogReadErrorKind kind = CatalogReadErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  friend bool operator==(const CatalogReadError&, const CatalogReadError&) = default;
};

// No file: an empty catalog. Copies of which none opens: Undecodable, with
// one ERROR line, so a damaged catalog is never replaced by a partial one.
kelo::Result<AttachmentsCatalog, CatalogReadError> read_catalog_for_write(
    const kelo_format::VaultIo& io, const fs::path& path, KeySpan32 key,
    const protocol::types::AccountNumberHash& account_number_hash);

// The process-wide catalog rewrite lock; created on first use, never
// destroyed, not tied to a vault. Taken after the quiesce permit and the
// note-write mutex, before the single-file locks.
std::mutex& catalog_write_mutex();

// A rewrite in progress: the quiesce permit, the catalog lock, the catalog
// key and the catalog as strictly read. The lock goes before the permit.
struct CatalogWrite {
  singleton_quiesce::SharedGuard permit;
  std::unique_lock<std::mutex> lock;
  Key32 catalog_key;
  AttachmentsCatalog catalog;
};

// The catalog key of the vault in `generation`.
Key32 catalog_key_for(const SharedSingletonKey& key, protocol::aead::AadVersion generation);
// The key of the vault's extracted-text cache (attachments-text/) in
// `generation`; every reader and writer of the cache takes it from here.
Key32 text_cache_key_for(const SharedSingletonKey& key, protocol::aead::AadVersion generation);

}  // namespace kelo_core::plugins::attachments
