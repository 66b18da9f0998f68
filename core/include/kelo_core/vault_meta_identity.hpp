// What identifies the vault a vault.meta belongs to without any key: its
// generation (v0.1 "KLV1" or v0.2 "NTV5".."NTV8") and its account-number
// hash, the associated data every per-vault record is sealed under. Each
// feature that seals a record reads it here and maps a failure to its own
// error.
//
// Thread safety: stateless; the readers call VaultIo (or the file system)
// inline and belong on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core {

struct MetaIdentity {
  bool v0_2 = false;  // "NTV5".."NTV8"
  protocol::types::AccountNumberHash account_number_hash;
};
enum class MetaIdentityFailure : std::uint8_t { Io = 0, Invalid = 1 };
struct MetaIdentityError {
  MetaIdentityFailure failure = MetaIdentityFailure::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
};

// One copy's bytes; none when they are no vault.meta of a known generation.
std::optional<MetaIdentity> meta_identity_of(std::span<const std::uint8_t> bytes);

// One read of the file: Io with the read's kind, Invalid when it does not
// parse.
kelo::Result<MetaIdentity, MetaIdentityError> read_meta_identity(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& meta_path);

// The first candidate copy of the vault.meta that parses: its generation
// flag and account-number hash. No copy at all is Io(NotFound); copies that
// all fail to parse are Invalid.
kelo::Result<MetaIdentity, MetaIdentityError> read_account_number_hash(const kelo_format::VaultIo& io,
                                                                       const std::filesystem::path& meta_path);

// Bytes 6 to 21 of the root's vault.meta; none when it cannot be read or
// holds fewer than 22 bytes. Nothing else of the file is examined.
std::optional<std::array<std::uint8_t, 16>> read_account_number_hash_from_header(const std::filesystem::path& root);

}  // namespace kelo_core
