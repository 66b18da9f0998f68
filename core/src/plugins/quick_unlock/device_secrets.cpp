// The per-vault device secrets in the Secret Service. Items carry the
// attributes service (the build's label-key service with ".device-secret")
// and username (the entry name), so no label key is ever taken for one.
#include <string>

#include "kelo/log/log.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_label.hpp"
#include "secret_service/client.hpp"

namespace kelo_core::plugins::quick_unlock {

namespace {

namespace ss = kelo_core::secret_service;

constexpr std::string_view kTarget = "kelo_core::plugins::quick_unlock::device_secrets";
constexpr std::string_view kItemLabel = "Kelo member vault device secret";

// The account name is not passed in, so it stays out of the log; only the operation and the reason
// are recorded.
void warn_failed(std::string_view op, std::string_view reason) {
  kelo::log::warn(kTarget, "device secret Secret Service operation failed",
                  {{"stage", "device_secret"}, {"op", op}, {"reason", reason}});
}

// Lookup, storing and removal all build their attributes here; they must agree, or a stored item
// would not be found again.
ss::Attributes attributes_for(std::string_view account) {
  return ss::Attributes{std::string(vault_label::label_key_service()) + ".device-secret", std::string(account)};
}

}  // namespace

// Has three outcomes: the secret, an empty optional when no item matches, and an error when the
// service can't be reached or an operation fails.
kelo::Result<std::optional<kelo::SecretBytes>, DeviceSecretError> SecretServiceDeviceKeychain::get(
    std::string_view account) const {
  ss::Connection c;
  if (!c.open()) return kelo::err(DeviceSecretError::Unavailable);
  auto items = ss::search(c.service(), attributes_for(account));
  if (!items) {
    warn_failed("search", items.error());
    return kelo::err(DeviceSecretError::Backend);
  }
  // Several items may match; an unlocked one is used even if others are locked.
  const auto matches = ss::first_unlocked(*items);
  if (matches.first_unlocked != nullptr) {
    auto secret = ss::read_secret(matches.first_unlocked);
    if (!secret) {
      warn_failed("get_secret", secret.error());
      return kelo::err(DeviceSecretError::Backend);
    }
    return std::optional<kelo::SecretBytes>(std::move(*secret));
  }
  // A locked match is an error and not an empty result, since the caller would otherwise take an
  // existing secret for one that was never stored.
  if (matches.any_locked) {
    warn_failed("get_secret", "locked");
    return kelo::err(DeviceSecretError::Backend);
  }
  return std::optional<kelo::SecretBytes>();
}

kelo::Result<void, DeviceSecretError> SecretServiceDeviceKeychain::store(std::string_view account,
                                                                         std::span<const std::uint8_t> secret) const {
  ss::Connection c;
  if (!c.open()) return kelo::err(DeviceSecretError::Unavailable);
  auto stored = ss::store_item(c.service(), attributes_for(account), kItemLabel, secret);
  if (!stored) {
    // A locked collection is logged under the same word that get uses, in place of the service's
    // own reason.
    warn_failed(stored.error().op, stored.error().locked_collection ? "locked" : stored.error().reason);
    return kelo::err(DeviceSecretError::Backend);
  }
  return {};
}

kelo::Result<void, ProviderError> SecretServiceDeviceKeychain::remove_entry(std::string_view account) const {
  ss::Connection c;
  // Without a connection the removal reports success, unlike get and store, which return
  // Unavailable.
  if (!c.open()) return {};
  auto items = ss::search(c.service(), attributes_for(account));
  if (!items) {
    warn_failed("search", items.error());
    return kelo::err(ProviderError{});
  }
  // Goes through every match and logs each failed deletion; a single failure makes the whole call
  // fail, though other items may be gone by then.
  const auto failures = ss::delete_items(*items);
  for (const auto& reason : failures) warn_failed("delete", reason);
  if (!failures.empty()) return kelo::err(ProviderError{});
  return {};
}

// The keychain is built on the first call, once even with several threads, and the reference stays
// valid until static objects are destroyed at exit.
const DeviceSecretKeychain& platform_device_secrets() noexcept {
  static const SecretServiceDeviceKeychain keychain;
  return keychain;
}

}  // namespace kelo_core::plugins::quick_unlock
