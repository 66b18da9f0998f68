// The common error of the protocol layer: the cipher, the key derivations,
// the vault metadata and note encoders, and the phrase, account-number and
// password checks. No variant carries data, so nothing secret can ride along.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "kelo/enum_names.hpp"

namespace protocol::error {

// Codes are part of the contract; keep the order.
// The values are the list order, from 0.
#define KELO_PROTOCOL_ERROR_KINDS(X) \
  X(InvalidPassword)                 \
  X(PasswordTooShort)                \
  X(KdfFailure)                      \
  X(AeadFailure)                     \
  X(InvalidVaultMeta)                \
  X(AccountNumberInvalid)            \
  X(Csprng)                          \
  X(PlaintextTooLarge)
enum class ProtocolError : std::uint8_t { KELO_PROTOCOL_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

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
