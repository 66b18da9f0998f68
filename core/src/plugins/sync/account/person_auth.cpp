#include "plugins/sync/account/person_auth.hpp"

#include <string>

#include "kelo_core/host.hpp"
#include "kelo_core/account.hpp"

namespace kelo_core::plugins::sync::person_auth {

std::optional<std::filesystem::path> identity_marker_path(const HostCtx& host) {
  auto dir = host.app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kelo_core::account::kPersonIdentityMarker;
}

void mark_identity_created(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = identity_marker_path(host);
  if (!path) return;
  const std::string digits = std::to_string(host.now_unix_millis());
  // Only the marker's existence counts; a failed write is not reported.
  (void)io.write(*path, kelo_format::Bytes(digits.begin(), digits.end()), kelo_format::WriteOptions::vault_file());
}

std::optional<std::string> CorePersonServices::read_person_auth_person_id_hex(const std::filesystem::path& config_dir) {
  auto record = read_person_auth(io_, config_dir / kPersonAuthFileName);
  if (!record || !*record) return std::nullopt;
  return std::move((*record)->person_id_hex);
}

}  // namespace kelo_core::plugins::sync::person_auth
