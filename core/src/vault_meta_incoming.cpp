/*
 * Staging and discarding take their path from the same function, so they act on one file, and both
 * cast the result away, leaving callers unaware of a failure.
 */
#include "vault_meta_incoming.hpp"

#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::vault_migrate::adopt {

std::filesystem::path incoming_meta_path(const std::filesystem::path& root) {
  return root / "vault.meta.incoming";
}

// The span is copied into an owned buffer, so it need only stay valid during the call.
void stage_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                         std::span<const std::uint8_t> bytes) {
  (void)io.write(incoming_meta_path(root), kelo_format::Bytes(bytes.begin(), bytes.end()),
                 kelo_format::WriteOptions::vault_file());
}

void discard_incoming_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root) {
  (void)io.remove_file(incoming_meta_path(root));
}

}  // namespace kelo_core::plugins::vault_migrate::adopt
