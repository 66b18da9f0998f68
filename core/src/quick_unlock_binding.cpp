/*
 * Derives a key from a PIN key, a random secret held in this object and a salt, and remembers
 * which salts were minted here. The secret is drawn on the first bind and then reused, so equal
 * inputs keep giving equal keys. One mutex guards both.
 */
#include "kelo_core/quick_unlock_binding.hpp"

#include <string_view>
#include <vector>

#include "kelo/rng.hpp"
#include "protocol/crypto/subkey.hpp"

namespace kelo_core {

namespace {
constexpr std::string_view kBindingLabel = "kelo quick-unlock process binding v1";
}  // namespace

std::optional<kelo::SecretArray<32>> QuickUnlockBinding::bind(std::span<const std::uint8_t, 32> pin_key,
                                                              const Salt& salt) {
  kelo::SecretBytes info(kBindingLabel.begin(), kBindingLabel.end());
  {
    std::lock_guard lk(mu_);
    if (!secret_) {
      kelo::SecretArray<32> fresh;
      rng::OsRng rng;
      // On failure secret_ stays empty, so a later bind tries again.
      if (!rng.try_fill_bytes(fresh.span())) return std::nullopt;
      secret_.emplace(std::move(fresh));
    }
    info.insert(info.end(), secret_->begin(), secret_->end());
  }
  info.insert(info.end(), salt.begin(), salt.end());
  auto key = protocol::subkey::derive_with_context(pin_key, info);
  return kelo::SecretArray<32>(key.span());
}

void QuickUnlockBinding::record_minted(const Salt& salt) {
  std::lock_guard lk(mu_);
  minted_.insert(salt);
}

bool QuickUnlockBinding::minted_here(const Salt& salt) const {
  std::lock_guard lk(mu_);
  return minted_.contains(salt);
}

}  // namespace kelo_core
