/*
 * Reads and writes the encrypted attachments catalog of a vault and derives the keys for it and
 * for the extracted-text cache. Plain readers use read_catalog; whoever means to change the
 * catalog goes through begin_catalog_write, which takes the quiesce permit, then the process-wide
 * catalog mutex, and only then reads. The returned CatalogWrite carries permit, lock, key and
 * contents together, so the read, the change and the write form one step towards other writers.
 */
#include "kelo_core/plugins/attachments/catalog.hpp"

#include <utility>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace kelo_core::plugins::attachments {

namespace catalog_codec = protocol::attachments_catalog;

std::string hex_encode(std::span<const std::uint8_t> bytes) { return kelo::hex::encode_lower(bytes); }

kelo_format::IoResult<AttachmentsCatalog> read_catalog(const kelo_format::VaultIo& io, const fs::path& path,
                                                       KeySpan32 key,
                                                       const protocol::types::AccountNumberHash& account_number_hash,
                                                       protocol::aead::AadVersion generation) {
  // There may be several copies of the file. The first that decodes wins, so one damaged copy does
  // not hide a good one.
  auto candidates = io.read_candidates(path);
  if (!candidates) return kelo::err(candidates.error());
  for (const auto& copy : *candidates) {
    if (auto opened = catalog_codec::decode_attachments_catalog(key, account_number_hash, copy)) return std::move(*opened);
  }
  // Nothing decoded: the front copy, or nullopt when there is none, goes to the versioned reader,
  // which settles the result for this generation.
  std::optional<std::span<const std::uint8_t>> first;
  if (!candidates->empty()) first = std::span<const std::uint8_t>(candidates->front());
  return catalog_codec::read_or_empty_versioned(generation, key, account_number_hash, first);
}

// Stricter than read_catalog because its result will be written back: no file at all is an empty
// catalog, but a file that exists and does not decode is an error, or the next write would replace
// its entries with an empty list.
kelo::Result<AttachmentsCatalog, CatalogReadError> read_catalog_for_write(
    const kelo_format::VaultIo& io, const fs::path& path, KeySpan32 key,
    const protocol::types::AccountNumberHash& account_number_hash) {
  auto candidates = io.read_candidates(path);
  if (!candidates) return kelo::err(CatalogReadError{CatalogReadErrorKind::Io, candidates.error()});
  if (candidates->empty()) return AttachmentsCatalog{};
  for (const auto& copy : *candidates) {
    if (auto opened = catalog_codec::decode_attachments_catalog(key, account_number_hash, copy)) return std::move(*opened);
  }
  kelo::log::error(kCatalogLogTarget, "refusing to rewrite a catalog that exists and did not decode",
                   {{"stage", "read_catalog_for_write"}, {"outcome", "undecodable"}, {"candidates", candidates->size()}});
  return kelo::err(CatalogReadError{CatalogReadErrorKind::Undecodable});
}

// Allocated once and never freed, so it can still be locked while static objects are being
// destroyed at exit.
std::mutex& catalog_write_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

Key32 catalog_key_for(const SharedSingletonKey& key, protocol::aead::AadVersion generation) {
  return key.derive(generation, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
}

Key32 text_cache_key_for(const SharedSingletonKey& key, protocol::aead::AadVersion generation) {
  return key.derive(generation, protocol::subkey::VaultPurpose::ExtractedTextKey);
}

// A caller that already holds a shared permit passes it in and it is reused. On failure the permit
// and the lock are released on return.
kelo::Result<CatalogWrite, CatalogReadError> begin_catalog_write(
    const kelo_format::VaultIo& io, const fs::path& vault_dir, const SharedSingletonKey& key,
    protocol::aead::AadVersion generation, const protocol::types::AccountNumberHash& account_number_hash,
    std::optional<singleton_quiesce::SharedGuard> held_permit) {
  auto permit = held_permit ? std::move(*held_permit) : singleton_quiesce::shared();
  std::unique_lock lock(catalog_write_mutex());
  auto catalog_key = catalog_key_for(key, generation);
  auto catalog = read_catalog_for_write(io, vault_dir / kCatalogFile, catalog_key.span(), account_number_hash);
  if (!catalog) return kelo::err(catalog.error());
  return CatalogWrite{std::move(permit), std::move(lock), std::move(catalog_key), std::move(*catalog)};
}

// Takes no lock itself: the caller should still hold the CatalogWrite its catalog came from. An
// encoding failure is reported as IoFailureKind::Other.
kelo_format::IoResult<void> write_catalog(const kelo_format::VaultIo& io, const fs::path& vault_dir,
                                          KeySpan32 catalog_key, protocol::aead::AadVersion generation,
                                          const protocol::types::AccountNumberHash& account_number_hash,
                                          const AttachmentsCatalog& catalog) {
  auto sealed = catalog_codec::encode_attachments_catalog_versioned(generation, catalog_key, account_number_hash, catalog);
  if (!sealed) return kelo::err(IoFailureKind::Other);
  return io.write(vault_dir / kCatalogFile, std::move(*sealed), kelo_format::WriteOptions::vault_file());
}

}  // namespace kelo_core::plugins::attachments
