// The paired browser extensions: which extension holds which pairing token,
// when it was issued and whether it was revoked. A plain value without lock
// or I/O; the pairing state owns the live copy behind its lock. Records are
// only appended or marked revoked, so one extension may hold several live
// tokens. Tokens are compared in constant time; extension ids, which are
// not secret, byte for byte.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "protocol/prefs/paired_extension.hpp"

namespace desktop::clipper::token {

struct PairingToken {
  kelo::SecretString value;  // 64 lower-case hex characters
  std::string extension_id;

  PairingToken clone() const { return {value.clone(), extension_id}; }
};

struct TokenRecord {
  PairingToken token;
  std::optional<std::uint64_t> paired_at;  // Unix seconds
  bool revoked = false;

  TokenRecord clone() const { return {token.clone(), paired_at, revoked}; }
};

enum class TokenCheck : std::uint8_t { Valid, Revoked, NotPaired };

class TokenRegistry {
 public:
  std::vector<TokenRecord> records;  // in the order they were added

  TokenRegistry clone() const;

  // Valid when a live record of the extension holds the token; else Revoked
  // when a revoked one does; else NotPaired. Allocates nothing.
  TokenCheck validate(std::string_view extension_id, std::span<const std::uint8_t> token) const noexcept;
  TokenCheck validate(std::string_view extension_id, std::string_view token) const noexcept {
    return validate(extension_id, std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  }
  // One row per extension id with a live record, in bytewise order of the
  // ids, each with the time of its earliest live record.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> live_paired() const;
  // The ids alone.
  std::vector<std::string> live_extension_ids() const;
};

// Two characters per byte, "0123456789abcdef", the high four bits first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The same into a wiping string, for token values.
kelo::SecretString secret_hex_lower(std::span<const std::uint8_t> bytes);

// The stored form of the vault's preference record, record for record in
// registry order, and back.
std::vector<protocol::paired_extension::PairedExtension> to_stored(const TokenRegistry& registry);
TokenRegistry from_stored(const std::vector<protocol::paired_extension::PairedExtension>& stored);

}  // namespace desktop::clipper::token
