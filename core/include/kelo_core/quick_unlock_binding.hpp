// What ties a quick-unlock credential to the process that set it up.
//
// A PIN has only a million values, so a credential sealed under the PIN's
// Argon2id key alone could be searched offline by anyone holding a copy of
// the vault directory, skipping the password. Redeeming a PIN already needs a
// full unlock in the same process, so the wrapping key also mixes in a random
// secret that lives only in this object's memory: the credential's file
// format is unchanged, it dies with the process, and a copy of the directory
// opens for nobody. The object also remembers the credentials (by their
// random salt) minted here, so a credential left by an earlier process is
// known to be unusable without a PIN attempt.
//
// Thread safety: every member may be called from any thread; its mutex is
// never held together with another lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "kelo/zeroizing.hpp"

namespace kelo_core {

class QuickUnlockBinding {
 public:
  using Salt = std::array<std::uint8_t, 16>;

  QuickUnlockBinding() = default;
  QuickUnlockBinding(const QuickUnlockBinding&) = delete;
  QuickUnlockBinding& operator=(const QuickUnlockBinding&) = delete;

  // The wrapping key of a credential: HKDF-SHA256 over the PIN-derived key
  // with this process's secret and the credential's salt in its input. The
  // secret is drawn from the OS random source on first use; none when that
  // fails.
  std::optional<kelo::SecretArray<32>> bind(std::span<const std::uint8_t, 32> pin_key, const Salt& salt);

  // Remembers a credential minted in this process.
  void record_minted(const Salt& salt);
  bool minted_here(const Salt& salt) const;

 private:
  mutable std::mutex mu_;
  std::optional<kelo::SecretArray<32>> secret_;
  std::set<Salt> minted_;
};

}  // namespace kelo_core
