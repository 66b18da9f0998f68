/*
 * Gets the account number hash out of a stored vault.meta in three ways. Two parse the bytes
 * through meta_identity_of, which also tells whether the file is v0_2: one reads a single file,
 * the other tries several candidate copies. The third lifts the 16 bytes from their fixed offset
 * without parsing, so a result from it does not show that the file is valid.
 */
#include "kelo_core/vault_meta_identity.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core {

std::optional<MetaIdentity> meta_identity_of(std::span<const std::uint8_t> bytes) {
  const auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(bytes);
  if (!meta) return std::nullopt;
  const bool v0_2 = protocol::vault_meta_v0_2::meta_version_of(bytes) == protocol::vault_meta_v0_2::MetaVersion::V0_2;
  return MetaIdentity{v0_2, meta->account_number_hash};
}

kelo::Result<MetaIdentity, MetaIdentityError> read_meta_identity(const kelo_format::VaultIo& io,
                                                                 const std::filesystem::path& meta_path) {
  const auto bytes = io.read(meta_path);
  if (!bytes) return kelo::err(MetaIdentityError{MetaIdentityFailure::Io, bytes.error()});
  if (auto meta = meta_identity_of(*bytes)) return *meta;
  // The read itself succeeded, so the I/O kind carries no information here; Invalid is what
  // callers should look at.
  return kelo::err(MetaIdentityError{MetaIdentityFailure::Invalid, kelo_format::IoFailureKind::Other});
}

kelo::Result<MetaIdentity, MetaIdentityError> read_account_number_hash(const kelo_format::VaultIo& io,
                                                                       const std::filesystem::path& meta_path) {
  auto copies = io.read_candidates(meta_path);
  if (!copies) return kelo::err(MetaIdentityError{MetaIdentityFailure::Io, copies.error()});
  // With no copies at all the failure is Io with NotFound, which leaves Invalid to mean that
  // copies were read and none parsed.
  if (copies->empty()) return kelo::err(MetaIdentityError{MetaIdentityFailure::Io, kelo_format::IoFailureKind::NotFound});
  // The first copy that parses wins, in the order given by read_candidates, so a damaged copy does
  // not hide a good one behind it.
  for (const auto& bytes : *copies) {
    if (auto meta = meta_identity_of(bytes)) return *meta;
  }
  return kelo::err(MetaIdentityError{MetaIdentityFailure::Invalid, kelo_format::IoFailureKind::Other});
}

std::optional<std::array<std::uint8_t, 16>> read_account_number_hash_from_header(const std::filesystem::path& root) {
  std::ifstream in(root / "vault.meta", std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  constexpr std::size_t at = protocol::vault_meta::kOffAccountNumberHash;
  // The file must hold the whole hash, or the copy below would run past the end. Were the offset
  // 8, at least 24 bytes would be needed.
  if (bytes.size() < at + 16) return std::nullopt;
  std::array<std::uint8_t, 16> hash{};
  std::transform(bytes.begin() + at, bytes.begin() + at + 16, hash.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  return hash;
}

}  // namespace kelo_core
