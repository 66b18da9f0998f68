#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/base64.hpp"
#include "kelo/uuid.hpp"

namespace encoding_test {

namespace {

std::vector<std::uint8_t> byte_vector(std::string_view s) { return {s.begin(), s.end()}; }

class FixedRng : public kelo_core::rng::RandomSource {
 public:
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0xFF;
    return {};
  }
};

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(kelo::base64::encode(byte_vector(plain)), text);
    EXPECT_EQ(kelo::base64::decode(text), byte_vector(plain)) << text;
  }
  EXPECT_EQ(kelo::base64::encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, StrictDecoderRefusals) {
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // trailing bits not zero (Zg== is the one text of "f")
      "Zm9=",      // trailing bits not zero
      "Zg==Zg==",  // padding before the end
      "Z===",      // three padding characters
      "=Zg=",      // padding first
      "Zm 9v",     // whitespace
      "Zm9v\n",    // line break
      "Zm-v",      // url-safe alphabet
      "Zm9vY",     // length not a multiple of four
  };
  for (auto t : refused) EXPECT_FALSE(kelo::base64::decode(t).has_value()) << t;
}

TEST(Uuid, CanonicalTextRoundTripAndRefusals) {
  const std::string_view good = "0190f1a2-3b4c-7d5e-8f60-718293a4b5c6";
  auto u = kelo::Uuid::parse(good);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), good);
  EXPECT_EQ(u->version(), 7);
  EXPECT_TRUE(u->rfc_variant());

  const std::string_view refused[] = {
      "0190F1A2-3B4C-7D5E-8F60-718293A4B5C6",   // upper case
      "0190f1a23b4c7d5e8f60718293a4b5c6",       // no hyphens
      "{0190f1a2-3b4c-7d5e-8f60-718293a4b5c6}", // braces
      "0190f1a2-3b4c-7d5e-8f60-718293a4b5c",    // short
      "0190f1a2-3b4c-7d5e-8f60-718293a4b5c6a",  // long
      "0190f1a2+3b4c-7d5e-8f60-718293a4b5c6",   // wrong separator
      "0190f1a2-3b4c-7d5e-8f60-718293a4b5cg",   // non-hex
      "",
  };
  for (auto t : refused) EXPECT_FALSE(kelo::Uuid::parse(t).has_value()) << t;

  // The lenient form takes either case, with or without the hyphens.
  const struct {
    std::string_view text;
    bool ok;
  } lenient[] = {
      {good, true},
      {"0190F1A2-3B4C-7D5E-8F60-718293A4B5C6", true},
      {"0190f1a23b4c7d5e8f60718293a4b5c6", true},
      {"0190F1A23B4C7D5E8F60718293A4B5C6", true},
      {"{0190f1a2-3b4c-7d5e-8f60-718293a4b5c6}", false},
      {"0190f1a2-3b4c7d5e-8f60-718293a4b5c6-", false},  // hyphen out of place
      {"0190f1a23b4c7d5e8f60718293a4b5c", false},       // 31 digits
      {"0190f1a23b4c7d5e8f60718293a4b5cg", false},      // non-hex
      {"0190f1a2+3b4c-7d5e-8f60-718293a4b5c6", false},
      {"", false},
  };
  for (const auto& c : lenient) {
    const auto parsed = kelo::Uuid::parse_hex_ci(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), good) << c.text;
    }
  }
}

TEST(Uuid, GenerationSetsVersionVariantAndTime) {
  FixedRng rng;
  auto v4 = kelo::Uuid::new_v4(rng).value();
  EXPECT_EQ(v4.version(), 4);
  EXPECT_TRUE(v4.rfc_variant());

  auto v7 = kelo::Uuid::new_v7(0x0190F1A23B4CULL, rng).value();
  EXPECT_EQ(v7.version(), 7);
  EXPECT_TRUE(v7.rfc_variant());
  EXPECT_TRUE(v7.to_string().starts_with("0190f1a2-3b4c-7fff-bfff-"));

  kelo_core::rng::OsRng os;
  auto a = kelo::Uuid::new_v7(1, os).value(), b = kelo::Uuid::new_v7(2, os).value();
  EXPECT_LT(a, b);  // time-ordered
}

}  // namespace encoding_test
