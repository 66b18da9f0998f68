#include "protocol/vault/manifest.hpp"

#include <sodium.h>

#include <algorithm>

#include "protocol/crypto/labels.hpp"

namespace protocol::manifest {

kelo::Result<std::vector<std::uint8_t>, ManifestError> encode_manifest(std::span<const ManifestEntry> entries) {
  std::vector<ManifestEntry> sorted(entries.begin(), entries.end());
  // std::array compares its bytes as unsigned values, first byte first.
  std::sort(sorted.begin(), sorted.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.id < b.id; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1].id == sorted[i].id) return kelo::err(ManifestError::DuplicateId);

  std::vector<std::uint8_t> out;
  out.reserve(kManifestPrefixBytes + kManifestEntryBytes * sorted.size());
  const auto label = labels::bytes_of(labels::MANIFEST_DIGEST);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0x01);
  out.push_back(0x01);
  const auto n = static_cast<std::uint32_t>(sorted.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (const auto& e : sorted) {
    out.insert(out.end(), e.id.begin(), e.id.end());
    out.insert(out.end(), e.nonce.begin(), e.nonce.end());
  }
  return out;
}

kelo::Result<std::array<std::uint8_t, 32>, ManifestError> compute_manifest_hash(
    std::span<const ManifestEntry> entries) {
  auto enc = encode_manifest(entries);
  if (!enc) return kelo::err(enc.error());
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), enc->data(), enc->size());
  return out;
}

std::string_view to_string(ManifestError e) noexcept {
  return KELO_ENUM_NAMES(ManifestError, KELO_MANIFEST_ERROR_KINDS).name(e, "DuplicateId");
}

}  // namespace protocol::manifest
