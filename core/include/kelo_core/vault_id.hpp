// A vault's identifier: a version-7 (time-ordered) UUID in canonical
// lower-case hyphenated text, so byte order is creation order. The legacy
// single vault has a fixed id.
//
// Thread safety: a plain value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo/uuid.hpp"

namespace kelo_core {

// Why a text is not a vault id; the first failing check, in this order.
// The values are the list order, from 0.
#define KELO_INVALID_VAULT_ID_CAUSE_KINDS(X) \
  X(WrongLength)                             \
  X(InvalidChar)                             \
  X(WrongHyphenPosition)                     \
  X(ParseFailed)                             \
  X(WrongVersion)
enum class InvalidVaultIdCause : std::uint8_t { KELO_INVALID_VAULT_ID_CAUSE_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(InvalidVaultIdCause cause) noexcept;

inline constexpr std::string_view LEGACY_VAULT_ID_STR = "00000000-0000-7000-8000-777777777777";

class VaultId {
 public:
  VaultId() = default;  // all-zero bytes; only a placeholder, never a valid id
  explicit VaultId(kelo::Uuid uuid) : uuid_(uuid) {}

  static kelo::Result<VaultId, InvalidVaultIdCause> parse(std::string_view text);
  static std::optional<VaultId> parse_optional(const std::optional<std::string_view>& text);
  // A new version-7 id from the system clock and the OS random source.
  // Aborts the process if the OS random source fails.
  static VaultId mint();
  // The same from a given time and random source (tests, callers with a clock).
  static kelo::Result<VaultId, kelo_core::rng::OsRngError> mint_at(
      std::uint64_t unix_ms, kelo_core::rng::RandomSource& rng);

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return uuid_.bytes; }
  const kelo::Uuid& uuid() const noexcept { return uuid_; }
  // Exactly the 36-character canonical text.
  std::string to_string() const { return uuid_.to_string(); }

  friend bool operator==(const VaultId&, const VaultId&) = default;
  friend auto operator<=>(const VaultId&, const VaultId&) = default;

 private:
  kelo::Uuid uuid_{};
};

std::ostream& operator<<(std::ostream& os, const VaultId& id);

// The legacy single vault's id; parsing its constant cannot fail.
VaultId legacy_vault_id();

// All-or-nothing: the first element that is not a string or not a valid id
// rejects the whole list (nothing is returned).
std::optional<std::vector<VaultId>> vault_ids_from_json_array(const nlohmann::json& array);

}  // namespace kelo_core

template <>
struct std::hash<kelo_core::VaultId> {
  std::size_t operator()(const kelo_core::VaultId& id) const noexcept;
};
