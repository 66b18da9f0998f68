#include <gtest/gtest.h>

#include "kelo/hex.hpp"

namespace hex_test {

namespace hex = kelo::hex;

TEST(Hex, EncodeIsLowerCase) {
  const std::uint8_t b[] = {0x00, 0xFF, 0x10};
  EXPECT_EQ(hex::encode_lower(b), "00ff10");
  EXPECT_EQ(hex::encode_lower({}), "");
}

TEST(Hex, FixedSizeDecodersByCase) {
  const std::string lower(64, 'a'), upper(64, 'A');
  EXPECT_TRUE(hex::decode_lower<32>(lower).has_value());
  EXPECT_FALSE(hex::decode_lower<32>(upper).has_value());
  EXPECT_TRUE(hex::decode_ci<32>(upper).has_value());
  for (std::size_t len : {63u, 65u}) {
    EXPECT_FALSE(hex::decode_lower<32>(std::string(len, 'a')).has_value()) << len;
    EXPECT_FALSE(hex::decode_ci<32>(std::string(len, 'a')).has_value()) << len;
  }
  EXPECT_EQ(hex::decode_ci<24>(std::string(46, '0') + "Fe")->back(), 0xFE);
  EXPECT_EQ((hex::decode_pairs<16>(std::string(30, '0') + "0A")[15]), 0x0A);
}

TEST(Hex, VariableLengthAndPredicates) {
  EXPECT_EQ(hex::decode_lower_vec("")->size(), 0u);
  EXPECT_FALSE(hex::decode_lower_vec("abc").has_value());
  EXPECT_FALSE(hex::decode_lower_vec("0G").has_value());
  EXPECT_EQ(*hex::decode_lower_vec("00ff10"), (std::vector<std::uint8_t>{0, 0xFF, 0x10}));
  EXPECT_FALSE(hex::decode_lower_vec("00FF10").has_value());
  EXPECT_EQ(*hex::decode_ci_vec("00Ff10"), (std::vector<std::uint8_t>{0, 0xFF, 0x10}));
  EXPECT_FALSE(hex::decode_ci_vec("0fF").has_value());
  EXPECT_FALSE(hex::decode_ci_vec("zz").has_value());
  EXPECT_TRUE(hex::is_lower_hex(""));
  EXPECT_FALSE(hex::is_lower_hex("aF"));
  EXPECT_TRUE(hex::is_ascii_hex_ci("aF"));
  EXPECT_FALSE(hex::is_ascii_hex_ci(" a"));
  EXPECT_FALSE(hex::is_ascii_hex_ci("0x"));
}

}  // namespace hex_test
