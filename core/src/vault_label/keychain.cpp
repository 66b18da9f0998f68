/*
 * Names the label errors and picks the keychain the feature uses. A keychain registered by the
 * host takes precedence; without one, the Secret Service is used. The choice is made on each
 * platform_keychain() call, so registration belongs before first use.
 */
#include "kelo_core/vault_label.hpp"

#include <atomic>

namespace kelo_core::vault_label {

std::string_view to_string(LabelErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(LabelErrorKind, KELO_VAULT_LABEL_ERROR_KINDS).name(kind, "Backend");
}

std::string_view log_code(LabelErrorKind kind) noexcept {
  switch (kind) {
    case LabelErrorKind::KeychainUnavailable: return "keychain_unavailable";
    case LabelErrorKind::KeyMissing: return "key_missing";
    case LabelErrorKind::EmptyLabel: return "empty_label";
    case LabelErrorKind::LabelTooLong: return "label_too_long";
    case LabelErrorKind::Io: return "io";
    case LabelErrorKind::Backend: return "backend";
  }
  // Reached only by a value outside the enum; the switch has no default.
  return "backend";
}

std::string_view label_key_service() noexcept { return KELO_LABEL_KEY_SERVICE; }

namespace {
std::atomic<const LabelKeychain*> g_host_keychain{nullptr};
}  // namespace

// The first registration wins and later ones return false. Only the address is kept, so the
// keychain must outlive every use.
bool set_host_keychain(const LabelKeychain& keychain) noexcept {
  const LabelKeychain* expected = nullptr;
  return g_host_keychain.compare_exchange_strong(expected, &keychain);
}

const LabelKeychain& platform_keychain() noexcept {
  static const SecretServiceKeychain secret_service;
  if (const auto* host = g_host_keychain.load()) return *host;
  return secret_service;
}

}  // namespace kelo_core::vault_label
