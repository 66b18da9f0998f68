// The errors and list rows of the vault-unlock plugin as the web UI sees
// them: VaultUnlockError (unlock and import-source open), VaultStatusError,
// VaultSummary and VaultSummaryStatus. Every error reaches the UI as
// {"kind": <variant name>, "detail": <data>}, "detail" only for IoError (the
// IoFailureKind name) and KdfMemoryExceedsHostCapability
// ({"required_mib", "available_mib"}).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/vault_id.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::vault_unlock {

// Declaration order is the tag order.
enum class VaultUnlockErrorKind : std::uint8_t {
  VaultNotFound = 0,
  InvalidCredentialOrVault = 1,
  InvalidVaultMeta = 2,
  IoError = 3,
  KdfMemoryExceedsHostCapability = 4,
  VaultUpgradedUnsupported = 5,
  UnlockInProgress = 6,
  VaultOpenAsImportSource = 7,
  NoActiveVaultToImportInto = 8,
  VaultAlreadyUnlocked = 9,
  VaultRecoveryInProgress = 10,
  JoinFailure = 11,
};

// The variant name ("VaultNotFound").
std::string_view to_string(VaultUnlockErrorKind kind) noexcept;

class VaultUnlockError {
 public:
  // A variant without data (not IoError, not KdfMemoryExceedsHostCapability).
  VaultUnlockError(VaultUnlockErrorKind kind) noexcept;  // NOLINT: implicit on purpose
  static VaultUnlockError io_error(kelo_format::IoFailureKind io) noexcept;
  static VaultUnlockError kdf_memory_exceeds_host_capability(std::uint32_t required_mib,
                                                             std::uint32_t available_mib) noexcept;

  VaultUnlockErrorKind kind() const noexcept { return kind_; }
  // Meaningful for IoError only.
  kelo_format::IoFailureKind io_kind() const noexcept { return io_; }
  // Meaningful for KdfMemoryExceedsHostCapability only.
  std::uint32_t required_mib() const noexcept { return required_mib_; }
  std::uint32_t available_mib() const noexcept { return available_mib_; }

  friend bool operator==(const VaultUnlockError&, const VaultUnlockError&) = default;

 private:
  VaultUnlockErrorKind kind_;
  kelo_format::IoFailureKind io_ = kelo_format::IoFailureKind::Other;
  std::uint32_t required_mib_ = 0;
  std::uint32_t available_mib_ = 0;
};

std::string_view to_string(const VaultUnlockError& e) noexcept;
nlohmann::json to_json_value(const VaultUnlockError& e);
void to_json(nlohmann::json& j, const VaultUnlockError& e);

// The one error of the status command: {"kind":"IoError","detail":<kind>}.
struct VaultStatusError {
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
  friend bool operator==(const VaultStatusError&, const VaultStatusError&) = default;
};
std::string_view to_string(const VaultStatusError& e) noexcept;
void to_json(nlohmann::json& j, const VaultStatusError& e);

// {"kind":"Exists"} or {"kind":"Corrupted"}.
enum class VaultSummaryStatus : std::uint8_t { Exists = 0, Corrupted = 1 };
std::string_view to_string(VaultSummaryStatus s) noexcept;
void to_json(nlohmann::json& j, VaultSummaryStatus s);

// One row of the vault list.
struct VaultSummary {
  VaultId id;
  VaultSummaryStatus status = VaultSummaryStatus::Exists;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  std::optional<std::uint64_t> last_unlock;  // Unix milliseconds
  bool published = false;
  friend bool operator==(const VaultSummary&, const VaultSummary&) = default;
};
// The keys in the order "id", "status", "label", "icon", "last_unlock",
// "published" (a nlohmann object sorts its keys, so the text is built here).
std::string to_json_text(const VaultSummary& s);

}  // namespace kelo_core::plugins::vault_unlock
