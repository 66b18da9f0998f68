/*
 * Finds the 16-byte id this device writes under in a vault. The device id in the sync state comes
 * first, then the one in the person auth record; authoring_id alone goes on to a writer id, drawn
 * at random and stored when there is none.
 */
#include "kelo_core/sync_state.hpp"

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"

namespace kelo_core::plugins::sync::devices {

std::optional<DeviceId16> hex16(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  return kelo::hex::decode_ci<16>(text);
}

}  // namespace kelo_core::plugins::sync::devices

namespace kelo_core::plugins::sync::device_actor {

// A missing state file, or one without a device id, leads on to person auth. Another read error,
// or a stored id that is not 32 hex digits, gives no id instead of a different one.
std::optional<DeviceId16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                            const std::filesystem::path& vault_dir) {
  auto record = state::read_sync_state(io, vault_dir);
  if (record) {
    if (record->device_id_hex) return devices::hex16(*record->device_id_hex);
  } else if (record.error() != config::SyncConfigError::from_io(kelo_format::IoFailureKind::NotFound)) {
    return std::nullopt;
  }
  return from_person_auth(host, io);
}

std::optional<DeviceId16> from_person_auth(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return std::nullopt;
  auto record = person_auth::read_person_auth(io, *path);
  if (!record || !*record) return std::nullopt;
  return devices::hex16((*record)->device_id_hex);
}

std::optional<DeviceId16> authoring_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                       const std::filesystem::path& vault_dir) {
  if (auto id = durable_device_id(host, io, vault_dir)) return id;
  // The checks are repeated on the state handed to the update. The flag is true only where that
  // state was changed, on drawing a new id.
  auto kept = state::update_sync_state(io, vault_dir, [](state::SyncState& s) -> state::Change<std::optional<DeviceId16>> {
    // Enrolled since the look above: the device id wins.
    if (s.device_id_hex) return {devices::hex16(*s.device_id_hex), false};
    if (s.writer_id_hex) return {devices::hex16(*s.writer_id_hex), false};
    kelo_core::rng::OsRng os;
    DeviceId16 drawn{};
    if (!os.try_fill_bytes(drawn)) return {std::nullopt, false};
    s.writer_id_hex = kelo::hex::encode_lower(drawn);
    return {drawn, true};
  });
  if (!kept) return std::nullopt;
  return *kept;
}

}  // namespace kelo_core::plugins::sync::device_actor
