#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelo/big_endian.hpp"

namespace big_endian_test {

namespace bytes = kelo::bytes;

TEST(BigEndian, FixedVectorsAndRoundTripPerWidth) {
  struct Case {
    std::size_t width;
    std::uint64_t value;
    std::vector<std::uint8_t> encoded;
  } cases[] = {
      {2, 0x0102, {0x01, 0x02}},
      {4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {5, 0xFF00000001, {0xFF, 0x00, 0x00, 0x00, 0x01}},
      {8, 0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {8, UINT64_MAX, std::vector<std::uint8_t>(8, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::uint8_t> out = {0xAA};  // appends keep what is there
    bytes::append_be(out, c.value, c.width);
    ASSERT_EQ(out.size(), 1 + c.width);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.encoded);
    EXPECT_EQ(bytes::be_uint(out, 1, c.width), c.value);

    std::vector<std::uint8_t> placed(c.width + 2, 0);
    bytes::put_be(placed.data() + 1, c.value, c.width);
    EXPECT_EQ(bytes::be_uint(placed, 1, c.width), c.value);
    EXPECT_EQ(placed.front(), 0);
    EXPECT_EQ(placed.back(), 0);
  }
  // The fixed widths are the same codec.
  std::vector<std::uint8_t> out;
  bytes::append_be16(out, 0xBEEF);
  bytes::append_be32(out, 0xDEADBEEF);
  bytes::append_be64(out, 0x0123456789ABCDEF);
  EXPECT_EQ(bytes::be16(out, 0), 0xBEEF);
  EXPECT_EQ(bytes::be32(out, 2), 0xDEADBEEFu);
  EXPECT_EQ(bytes::be64(out, 6), 0x0123456789ABCDEFu);
}

}  // namespace big_endian_test
