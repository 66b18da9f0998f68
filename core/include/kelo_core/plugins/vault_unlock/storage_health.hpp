// The storage probe of the active vault (the command vault_storage_health):
// whether its vault.meta is still there and opens, or the directory was
// evicted from under the open session.
//
// Thread safety: run on a worker; files are read through VaultIo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

struct StorageHealth {
  enum class State : std::uint8_t { Healthy = 0, NotUnlocked = 1, Evicted = 2, Unopenable = 3, Unknown = 4 };
  State state = State::NotUnlocked;
  // Unknown only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const StorageHealth&, const StorageHealth&) = default;
};
// {"state":"healthy"} ... {"state":"unknown","io_error_kind":"NotFound"}.
std::string to_json_text(const StorageHealth& health);

// NotUnlocked unless the active vault's slot is still Unlocked when probed;
// Unknown(Other) without an app data directory.
StorageHealth probe_storage_health(const HostCtx& host, const kelo_format::VaultIo& io,
                                   const VaultRuntimeState& state);
// vault.meta under the root: parses: Healthy; does not: Unopenable; missing
// with the root still there: Unopenable; root gone: Evicted; other failures:
// Unknown with their kind.
StorageHealth probe_storage_health_at(const kelo_format::VaultIo& io, const std::filesystem::path& root);

}  // namespace kelo_core::plugins::vault_unlock
