// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/plugins/attachments/catalog.hpp"

namespace kelo_core::plugins::attachments {

// The first candidate copy that opens (its magic picks the generation), else
// an empty catalog: content never fails this read, only the candidate read.
kelo_format::IoResult<AttachmentsCatalog> read_catalog(const kelo_format::VaultIo& io, const fs::path& path,
                                                       KeySpan32 key,
                                                       const protocol::types::AccountNumberHash& account_number_hash,
                                                       protocol::aead::AadVersion generation);

// Takes a shared quiesce permit (unless `held_permit` brings one taken
// earlier in the lock order), then the catalog lock, derives the catalog key
// and reads vault.attachments of `vault_dir` strictly. On failure both are
// released at once.
kelo::Result<CatalogWrite, CatalogReadError> begin_catalog_write(
    const kelo_format::VaultIo& io, const fs::path& vault_dir, const SharedSingletonKey& key,
    protocol::aead::AadVersion generation, const protocol::types::AccountNumberHash& account_number_hash,
    std::optional<singleton_quiesce::SharedGuard> held_permit = std::nullopt);

// Seals and writes the catalog atomically (owner-only). Encode refusals are
// Other.
kelo_format::IoResult<void> write_catalog(const kelo_format::VaultIo& io, const fs::path& vault_dir,
                                          KeySpan32 catalog_key, protocol::aead::AadVersion generation,
                                          const protocol::types::AccountNumberHash& account_number_hash,
                                          const AttachmentsCatalog& catalog);

}  // namespace kelo_core::plugins::attachments
