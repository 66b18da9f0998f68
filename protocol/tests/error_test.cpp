/*
 * Fixes the number, the name and the one-field JSON object of the listed ProtocolError kinds, both
 * through the explicit function and through the implicit conversion to nlohmann::json.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/error.hpp"

namespace error_test {

using protocol::ProtocolError;

TEST(ProtocolError, SerializesAsKindOnly) {
  const std::pair<ProtocolError, const char*> cases[] = {
      {ProtocolError::InvalidPassword, "InvalidPassword"},
      {ProtocolError::PasswordTooShort, "PasswordTooShort"},
      {ProtocolError::KdfFailure, "KdfFailure"},
      {ProtocolError::AeadFailure, "AeadFailure"},
      {ProtocolError::InvalidVaultMeta, "InvalidVaultMeta"},
      {ProtocolError::AccountNumberInvalid, "AccountNumberInvalid"},
      {ProtocolError::Csprng, "Csprng"},
      {ProtocolError::PlaintextTooLarge, "PlaintextTooLarge"},
  };
  // The table must stay in enum order, because the counter expects the values 0 to 7 in turn.
  // Inserting a kind in the middle would shift the later numbers and fail here.
  std::uint8_t code = 0;
  for (auto [e, name] : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(e), code++) << name;
    EXPECT_EQ(protocol::error::to_string(e), name);
    const nlohmann::json j = protocol::error::to_json_value(e);
    EXPECT_EQ(j.dump(), std::string(R"({"kind":")") + name + "\"}");
    // This conversion is found by argument-dependent lookup, and it is the one used when an error
    // is nested below.
    nlohmann::json via_adl = e;
    EXPECT_EQ(via_adl, j);
  }
  // Nested as another error's detail, it stays the same one-field object.
  nlohmann::json outer = {{"kind", "Protocol"}, {"detail", ProtocolError::KdfFailure}};
  EXPECT_EQ(outer["detail"].dump(), R"({"kind":"KdfFailure"})");
}

}  // namespace error_test
