// A newer vault.meta generation that sync received but could not adopt
// itself waits beside the live file as `vault.meta.incoming`, exactly the
// received bytes, until the next full-credential unlock adopts or discards
// it (meanwhile PIN quick unlock is refused). Nothing here reads, parses or
// judges the bytes, and neither operation ever touches vault.meta.
//
// Thread safety: free functions, no lock of their own. Stagers are
// serialised by the sync cycle mutex; the unlock that adopts or discards
// holds the authentication permit.
#pragma once

#include <filesystem>
#include <span>
#include <cstdint>

namespace kelo_format {
class VaultIo;
}

namespace kelo_core::plugins::vault_migrate::adopt {

// The root joined with "vault.meta.incoming".
std::filesystem::path incoming_meta_path(const std::filesystem::path& root);

// Replaces the staged file with `bytes` in one atomic, private (0600)
// write. A failed write is dropped: the atomic writer leaves either the
// earlier staged bytes or nothing, never a torn file, and the next sync
// cycle stages again.
void stage_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                         std::span<const std::uint8_t> bytes);

// Removes the staged file; a missing file or a failed removal is dropped
// (a surviving file is judged again at the next full-credential unlock).
void discard_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root);

}  // namespace kelo_core::plugins::vault_migrate::adopt
