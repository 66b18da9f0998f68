#include "kelo_core/note_nonce.hpp"

#include <algorithm>
#include <cstring>

#include "kelo_core/notes.hpp"
#include "protocol/vault/blob.hpp"

namespace kelo_core::note_nonce {

std::optional<ContentNonce> read_kln_content_nonce(std::span<const std::uint8_t> blob) noexcept {
  if (blob.size() < kNoncePrefixLen) return std::nullopt;
  if (std::memcmp(blob.data(), "KL01", 4) != 0 && std::memcmp(blob.data(), "NC05", 4) != 0) return std::nullopt;
  ContentNonce nonce{};
  std::copy_n(blob.begin() + protocol::blob::kOffContentNonce, nonce.size(), nonce.begin());
  return nonce;
}

std::optional<NonceManifest> scan_on_disk_manifest_io(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& notes_dir) {
  const auto entries = io.read_dir(notes_dir);
  if (!entries) return std::nullopt;
  NonceManifest manifest;
  const auto ids = plugins::notes::commands::note_ids_from_entries(*entries);
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const auto& id : ids) names.push_back(id.file_name());
  // In runs rather than one hop onto the blocking pool per note.
  const auto heads = io.read_prefixes(notes_dir, names, kNoncePrefixLen);
  for (std::size_t i = 0; i < ids.size() && i < heads.size(); ++i) {
    if (!heads[i]) continue;
    if (auto nonce = read_kln_content_nonce(*heads[i])) manifest.emplace(ids[i].to_string(), *nonce);
  }
  return manifest;
}

}  // namespace kelo_core::note_nonce
