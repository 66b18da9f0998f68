// The common error of the protocol layer: the cipher, the key derivations,
// the vault metadata and note encoders, and the phrase, account-number and
// password checks. No variant carries data, so nothing secret can ride along.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace protocol::error {

// Codes are part of the contract; keep the order.
enum class ProtocolError : std::uint8_t {
  InvalidPassword = 0,
  PasswordTooShort = 1,
  KdfFailure = 2,
  AeadFailure = 3,
  InvalidVaultMeta = 4,
  AccountNumberInvalid = 5,
  Csprng = 6,
  PlaintextTooLarge = 7,
};

// The variant name, as logs and the web UI show it ("AeadFailure").
std::string_view to_string(ProtocolError e) noexcept;

// {"kind":"<VariantName>"} and nothing else (no "detail").
nlohmann::json to_json_value(ProtocolError e);

// For nlohmann's ADL serialisation: same object as to_json_value.
void to_json(nlohmann::json& j, const ProtocolError& e);

}  // namespace protocol::error

namespace protocol {
using error::ProtocolError;
}
