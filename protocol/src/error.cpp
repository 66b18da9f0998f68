#include "protocol/error.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"

namespace protocol::error {

std::string_view to_string(ProtocolError e) noexcept {
  switch (e) {
    case ProtocolError::InvalidPassword: return "InvalidPassword";
    case ProtocolError::PasswordTooShort: return "PasswordTooShort";
    case ProtocolError::KdfFailure: return "KdfFailure";
    case ProtocolError::AeadFailure: return "AeadFailure";
    case ProtocolError::InvalidVaultMeta: return "InvalidVaultMeta";
    case ProtocolError::AccountNumberInvalid: return "AccountNumberInvalid";
    case ProtocolError::Csprng: return "Csprng";
    case ProtocolError::PlaintextTooLarge: return "PlaintextTooLarge";
  }
  return "Unknown";
}

nlohmann::json to_json_value(ProtocolError e) { return kelo::command_error_json(to_string(e)); }

void to_json(nlohmann::json& j, const ProtocolError& e) { j = to_json_value(e); }

}  // namespace protocol::error
