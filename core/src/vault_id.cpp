/*
 * Makes vault ids from text, from JSON arrays and from a clock reading with random bytes. The text
 * and JSON entry points all go through parse(), so its checks hold for each of them. Where no id
 * can be produced at all, because minting has no randomness or the legacy constant does not parse,
 * the process aborts instead of going on without one.
 */
#include "kelo_core/vault_id.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <nlohmann/json.hpp>

#include "kelo_core/host.hpp"

namespace kelo_core {

std::string_view to_string(InvalidVaultIdCause cause) noexcept {
  return KELO_ENUM_NAMES(InvalidVaultIdCause, KELO_INVALID_VAULT_ID_CAUSE_KINDS).name(cause, "ParseFailed");
}

kelo::Result<VaultId, InvalidVaultIdCause> VaultId::parse(std::string_view text) {
  if (text.size() != 36) return kelo::err(InvalidVaultIdCause::WrongLength);
  for (char c : text) {
    bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (!ok) return kelo::err(InvalidVaultIdCause::InvalidChar);
  }
  // The length check above keeps these indexes in range. The groups hold 8-4-4-4-12 characters, so
  // the hyphens stand at 8, 8+1+4=13, 18 and 23.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return kelo::err(InvalidVaultIdCause::WrongHyphenPosition);
  auto uuid = kelo::Uuid::parse(text);
  if (!uuid) return kelo::err(InvalidVaultIdCause::ParseFailed);
  if (uuid->version() != 7) return kelo::err(InvalidVaultIdCause::WrongVersion);
  return VaultId(*uuid);
}

// Absent and malformed text both come back as nullopt; call parse() where the cause matters.
std::optional<VaultId> VaultId::parse_optional(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto id = parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

kelo::Result<VaultId, kelo_core::rng::OsRngError> VaultId::mint_at(
    std::uint64_t unix_ms, kelo_core::rng::RandomSource& rng) {
  auto uuid = kelo::Uuid::new_v7(unix_ms, rng);
  if (!uuid) return kelo::err(uuid.error());
  return VaultId(*uuid);
}

VaultId VaultId::mint() {
  kelo_core::rng::OsRng rng;
  auto id = mint_at(system_unix_millis(), rng);
  if (!id) {
    // Without a working system random source no key can be made either.
    std::fputs("kelo: os csprng unavailable while minting a vault id\n", stderr);
    std::abort();
  }
  return *id;
}

std::ostream& operator<<(std::ostream& os, const VaultId& id) { return os << id.to_string(); }

VaultId legacy_vault_id() {
  auto id = VaultId::parse(LEGACY_VAULT_ID_STR);
  if (!id) {
    std::fputs("LEGACY_VAULT_ID_STR is a valid UUIDv7\n", stderr);
    std::abort();
  }
  return *id;
}

std::optional<std::vector<VaultId>> vault_ids_from_json_array(const nlohmann::json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<VaultId> out;
  out.reserve(array.size());
  for (const auto& el : array) {
    // One bad element rejects the whole array: two good ids and a number give nullopt, not two
    // ids. An empty array gives an empty vector.
    if (!el.is_string()) return std::nullopt;
    auto id = VaultId::parse(el.get_ref<const std::string&>());
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

}  // namespace kelo_core

std::size_t std::hash<kelo_core::VaultId>::operator()(const kelo_core::VaultId& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Multiplying the second half makes the mix asymmetric: with a plain XOR, ids with swapped
  // halves would collide and any id with equal halves would hash to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
