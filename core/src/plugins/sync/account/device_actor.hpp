// The durable device id: the 16-byte id under which this installation is
// known for a vault, the actor of its note edits and its id on the account
// plane. Found in the vault's sync-state.json or, when that records none, in
// person-auth.json; written by enrolment, joining and person registration,
// never created here. A vault with none authors under a lasting writer id,
// drawn once and kept in the same sync-state.json.
//
// Thread safety: stateless; the functions call VaultIo inline and belong on
// the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::sync::device_actor {

using DeviceId16 = std::array<std::uint8_t, 16>;

// sync-state.json's id; person-auth.json's only when the sync state is
// absent or records none. A malformed id, or a sync state that cannot be
// read, gives none without asking person-auth.json.
std::optional<DeviceId16> durable_device_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                            const std::filesystem::path& vault_dir);
// The id recorded in person-auth.json, or none.
std::optional<DeviceId16> from_person_auth(const HostCtx& host, const kelo_format::VaultIo& io);
// The durable id, else the vault's writer id, drawn and stored on first use;
// none when there is neither and none can be kept (an unreadable sync state,
// a failed write or random source).
std::optional<DeviceId16> authoring_id(const HostCtx& host, const kelo_format::VaultIo& io,
                                       const std::filesystem::path& vault_dir);
// authoring_id, else 16 fresh random bytes; none only when the random
// source fails.
std::optional<DeviceId16> actor_for_authoring(const HostCtx& host, const kelo_format::VaultIo& io,
                                              const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::device_actor
