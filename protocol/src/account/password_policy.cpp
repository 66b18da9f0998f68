#include "protocol/account/password_policy.hpp"

namespace protocol::password_policy {

kelo::Result<void, ProtocolError> validate_min_length(std::string_view password) noexcept {
  // One Unicode scalar value per byte that is not a UTF-8 continuation byte.
  std::size_t chars = 0;
  for (char c : password)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars < MIN_PASSWORD_CHARS) return kelo::err(ProtocolError::PasswordTooShort);
  return {};
}

}  // namespace protocol::password_policy
