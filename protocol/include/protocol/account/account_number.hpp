// The account number: 95 bits shown as 19 Crockford base32 characters plus
// a GF(32) check character, as "KL-XXXX-XXXX-XXXX-XXXX-XXXX", and its 16-byte
// hash (first 16 bytes of SHA-256 of the 20 canonical characters), which
// vault metadata records and by which a vault is found again.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/error.hpp"

namespace protocol::account_number {

inline constexpr std::string_view CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct AccountNumber {
  std::string display;              // 27 characters, "KL-" and five groups of four
  types::AccountNumberHash hash;    // SHA-256(canonical)[0..16]
  std::string canonical;            // 19 data characters then the check character
  friend bool operator==(const AccountNumber&, const AccountNumber&) = default;
};

// N = high31 * 2^64 + low64 (bits of high31 above bit 30 are ignored).
AccountNumber from_entropy_95(std::uint32_t high31, std::uint64_t low64);

// 12 random bytes, top bit cleared, read big-endian. Csprng on failure.
kelo::Result<AccountNumber, ProtocolError> generate_account_number();
kelo::Result<AccountNumber, ProtocolError> generate_account_number(kelo_core::rng::RandomSource& rng);

// N = the first 95 bits of the person id (big-endian, shifted right by 33).
AccountNumber account_number_from_person_id(std::span<const std::uint8_t, 16> person_id);

// "KL-" then the 20 characters in groups of four joined by "-".
// Precondition: exactly 20 characters.
std::string format_display(std::string_view canonical);

// What a user typed or scanned: NFKD, whitespace anywhere and dashes are
// dropped, an optional "KL-" prefix in any case, then exactly 20 alphabet
// characters with a valid check character. AccountNumberInvalid otherwise.
kelo::Result<AccountNumber, ProtocolError> parse_account_number(std::string_view text);

}  // namespace protocol::account_number
