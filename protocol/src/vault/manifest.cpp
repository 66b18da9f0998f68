/*
 * Turns a set of id and nonce entries into one fixed byte sequence and hashes it with SHA-256.
 * Entries are put in ascending id order first, so the same set gives the same hash however the
 * caller lists it, and a repeated id is refused.
 */
#include "protocol/vault/manifest.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "protocol/crypto/labels.hpp"

namespace protocol::manifest {

namespace {

// Equal neighbours count as out of order too, so a list with ids 1, 2, 2 takes the sorting path
// and meets the duplicate check there. An empty list passes.
bool strictly_ascending(std::span<const ManifestEntry> entries) {
  return std::adjacent_find(entries.begin(), entries.end(),
                            [](const ManifestEntry& a, const ManifestEntry& b) { return !(a.id < b.id); }) ==
         entries.end();
}

}  // namespace

kelo::Result<std::vector<std::uint8_t>, ManifestError> encode_manifest(std::span<const ManifestEntry> entries) {
  // A caller's list is mostly in order already (it comes from sorted
  // maps): then it is neither copied nor sorted again.
  std::vector<ManifestEntry> copy;
  std::span<const ManifestEntry> sorted = entries;
  if (!strictly_ascending(entries)) {
    copy.assign(entries.begin(), entries.end());
    // std::array compares its bytes as unsigned values, first byte first.
    std::sort(copy.begin(), copy.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < copy.size(); ++i)
      if (copy[i - 1].id == copy[i].id) return kelo::err(ManifestError::DuplicateId);
    // `copy` is declared outside this branch because the span points into its storage until the
    // entries are written out below.
    sorted = copy;
  }

  std::vector<std::uint8_t> out;
  out.reserve(kManifestPrefixBytes + kManifestEntryBytes * sorted.size());
  const auto label = labels::bytes_of(labels::MANIFEST_DIGEST);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0x01);
  out.push_back(0x01);
  const auto n = static_cast<std::uint32_t>(sorted.size());
  // Big-endian count: 258 entries give 00 00 01 02.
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
  SHA256(enc->data(), enc->size(), out.data());
  return out;
}

std::string_view to_string(ManifestError e) noexcept {
  return KELO_ENUM_NAMES(ManifestError, KELO_MANIFEST_ERROR_KINDS).name(e, "DuplicateId");
}

}  // namespace protocol::manifest
