// The vault manifest: which version of every note a vault holds, as the
// note id and the content nonce of its stored blob (the nonce changes with
// every write). Entries are sorted by id, so the order they are given in does
// not matter; the digest of the encoding is what vault heads record and what
// the corpus check compares.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace protocol::manifest {

struct ManifestEntry {
  std::array<std::uint8_t, 16> id{};     // note id
  std::array<std::uint8_t, 24> nonce{};  // content nonce of the note blob
  bool operator==(const ManifestEntry&) const = default;
};

#define KELO_MANIFEST_ERROR_KINDS(X) X(DuplicateId)
enum class ManifestError : std::uint8_t { KELO_MANIFEST_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ManifestError e) noexcept;

inline constexpr std::size_t kManifestPrefixBytes = 31;
inline constexpr std::size_t kManifestEntryBytes = 40;

// Label (25) | 0x01 0x01 | be32 n | n x (id || nonce) in ascending id order.
kelo::Result<std::vector<std::uint8_t>, ManifestError> encode_manifest(std::span<const ManifestEntry> entries);

// SHA-256 of the encoding.
kelo::Result<std::array<std::uint8_t, 32>, ManifestError> compute_manifest_hash(
    std::span<const ManifestEntry> entries);

}  // namespace protocol::manifest
