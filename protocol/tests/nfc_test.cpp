// NFC normalisation of the texts the canonical writers store.
#include <gtest/gtest.h>

#include "protocol/text/nfc.hpp"

namespace nfc_test {

namespace {

TEST(Nfc, ComposesAndLeavesOthersAlone) {
  // The texts are std::string rather than C strings so that the case with an embedded NUL keeps
  // its full length of three bytes.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ASCII unchanged", "Inbox/2024", "Inbox/2024"},
      {"e + combining acute composes", "Cafe\xCC\x81", "Caf\xC3\xA9"},
      {"already composed", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"Kelvin-like angstrom sign to A-ring", "\xE2\x84\xAB", "\xC3\x85"},
      {"emoji unchanged", "\xF0\x9F\x93\x81", "\xF0\x9F\x93\x81"},
      {"invalid UTF-8 returned as it is", "a\xC3", "a\xC3"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::nfc(c.in), c.out) << c.name;
    // Each output must itself count as normalised, except the malformed one, for which only the
    // unchanged return is checked.
    EXPECT_TRUE(protocol::is_nfc(c.out) || c.name == std::string("invalid UTF-8 returned as it is"))
        << c.name;
  }
  EXPECT_FALSE(protocol::is_nfc("e\xCC\x81"));
}

}  // namespace

}  // namespace nfc_test
