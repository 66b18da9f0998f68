// The person's server identity on this device: the record of
// "person-auth.json" (on the sync_state door) and beside it the identity
// marker "person-identity-created", whose existence says a person identity
// was created or registered on this device, written whole by the private
// atomic write.
//
// Thread safety: plain values; the functions call VaultIo inline and belong
// on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::person_auth {

// The marker in the app config directory, without creating it; none
// without a config directory.
std::optional<std::filesystem::path> identity_marker_path(const HostCtx& host);
// Writes the wall-clock milliseconds as decimal digits to the marker; best
// effort, nothing without a config directory.
void mark_identity_created(const HostCtx& host, const kelo_format::VaultIo& io);

// What the post-unlock pipeline asks of the person account: the person id of
// this file (the person binding of vault.meta) and the adoption of this
// device's identity into the vault's sync-state.json.
class CorePersonServices final : public vault_unlock::PersonServices {
 public:
  explicit CorePersonServices(const kelo_format::VaultIo& io) : io_(io) {}
  std::optional<std::string> read_person_auth_person_id_hex(const std::filesystem::path& config_dir) override;
  void adopt_person_device_identity_best_effort(const HostCtx& host, const kelo_format::VaultIo& io,
                                                const std::filesystem::path& root) override;

 private:
  const kelo_format::VaultIo& io_;
};

}  // namespace kelo_core::plugins::sync::person_auth
