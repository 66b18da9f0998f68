// The note nonce manifest: which version of every note is on disk, without
// opening any note. Each note blob carries its 24-byte content nonce in the
// clear (bytes 112..135); every write of a note's content draws a fresh one,
// while re-wrapping its item key (a re-key) leaves it, so comparing nonces
// shows which notes were added or changed.
//
// Thread safety: no shared state; the scan takes no lock and reads each
// note's header through the vault I/O.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "kelo_format/vault_io.hpp"

namespace kelo_core::note_nonce {

using ContentNonce = std::array<std::uint8_t, 24>;
// Note id text -> content nonce, in ascending id order.
using NonceManifest = std::map<std::string, ContentNonce>;

// Magic through content nonce: the bytes a nonce read needs.
inline constexpr std::size_t kNoncePrefixLen = 136;

// Bytes 112..135 of a blob (or of its first 136 bytes) with magic "KL01" or
// "NC05"; none for anything shorter or of another magic.
std::optional<ContentNonce> read_kln_content_nonce(std::span<const std::uint8_t> blob) noexcept;

// The manifest of a notes directory: one entry per listed note file whose
// header reads; none only when the directory cannot be listed.
std::optional<NonceManifest> scan_on_disk_manifest_io(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& notes_dir);

}  // namespace kelo_core::note_nonce
