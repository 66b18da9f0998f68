// A device secret store in memory for the member credential tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/quick_unlock.hpp"

namespace memory_keychain {

namespace quick_unlock = kelo_core::plugins::quick_unlock;

// A device store in memory; `available` false answers as a bus without one.
class MemoryKeychain final : public quick_unlock::DeviceSecretKeychain {
 public:
  // Read without the mutex, so set it before any thread uses the store.
  bool available = true;
  // Succeeds for an entry that does not exist, and pays no heed to `available`, unlike get() and
  // store().
  kelo::Result<void, quick_unlock::ProviderError> remove_entry(std::string_view account) const override {
    std::lock_guard lk(mu_);
    entries_.erase(std::string(account));
    return {};
  }
  kelo::Result<std::optional<kelo::SecretBytes>, quick_unlock::DeviceSecretError> get(std::string_view account) const override {
    if (!available) return kelo::err(quick_unlock::DeviceSecretError::Unavailable);
    std::lock_guard lk(mu_);
    auto it = entries_.find(std::string(account));
    // A missing entry is a success with an empty value; the error is kept for a store that cannot
    // be reached.
    if (it == entries_.end()) return std::optional<kelo::SecretBytes>();
    return std::optional(kelo::SecretBytes(it->second.begin(), it->second.end()));
  }
  kelo::Result<void, quick_unlock::DeviceSecretError> store(std::string_view account,
                                                  std::span<const std::uint8_t> secret) const override {
    if (!available) return kelo::err(quick_unlock::DeviceSecretError::Unavailable);
    std::lock_guard lk(mu_);
    // Overwrites an entry of the same name, so setting a PIN twice leaves size() at 1.
    entries_[std::string(account)] = std::vector<std::uint8_t>(secret.begin(), secret.end());
    return {};
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  // The interface's methods are const although they change the map, hence mutable. The lock lets
  // two unlocks on different threads share one store.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::vector<std::uint8_t>> entries_;
};

}  // namespace memory_keychain
