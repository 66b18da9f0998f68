// This device's signing key pair in the desktop keyring of the user: one
// item in the Secret Service shared by every vault and person on the
// machine, found by its two attributes alone. Reads never create, never
// unlock a collection and never prompt; a damaged or locked item is never
// overwritten, and a freshly made pair is handed out only once it is stored.
//
// No session copy of the key is kept: every read goes to the store.
//
// The PIN files are the remains of a PIN-sealed copy of the key that this
// system never writes; forgetting the person removes them.
//
// Thread safety: any thread; every operation blocks on its own D-Bus
// exchange and holds no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/device_key.hpp"

namespace kelo_core::plugins::sync::device_identity {

using protocol::device_key::DeviceKeyPair;

inline constexpr std::string_view kItemLabel = "Kelo device signing key";
inline constexpr std::string_view kItemUsername = "device-signing-key";
// The fixed "service" attribute of the item.
std::string_view device_key_service() noexcept;

// The Secret Service itself.
namespace imp {
// Whether a Secret Service answers with the encrypted session; the WARN of
// a failure is logged here.
kelo::Result<void, DeviceKeyError> connect();
kelo::Result<std::optional<DeviceKeyPair>, DeviceKeyError> load();
kelo::Result<void, DeviceKeyError> store(const DeviceKeyPair& pair);
void destroy();
}  // namespace imp

// What load_or_create needs of a store.
class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual kelo::Result<std::optional<DeviceKeyPair>, DeviceKeyError> load() const = 0;
  virtual kelo::Result<void, DeviceKeyError> store(const DeviceKeyPair& pair) const = 0;
};

// The stored pair, else a new one stored first. Any read failure is passed
// back without generating; a new pair that fails to store is wiped.
kelo::Result<DeviceKeyPair, DeviceKeyError> load_or_create(const KeyBackend& backend);
kelo::Result<DeviceKeyPair, DeviceKeyError> load_or_create();

}  // namespace kelo_core::plugins::sync::device_identity

namespace kelo_core::plugins::sync::device_key_pin {

std::filesystem::path sealed_path(const std::filesystem::path& dir);
std::filesystem::path attempts_path(const std::filesystem::path& dir);
// True when the file is absent or was removed.
bool remove_if_present(const kelo_format::VaultIo& io, const std::filesystem::path& path);
// Removes both files, always trying both; false when either stays.
bool wipe(const kelo_format::VaultIo& io, const std::filesystem::path& app_config_dir);

}  // namespace kelo_core::plugins::sync::device_key_pin
