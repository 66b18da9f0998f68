// Raw deflate streams as columns and change chunks carry them: every byte
// back across the sizes where the output buffer grows, the size limit to
// the byte, and a stream cut after a sync flush taken only where allowed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../src/change_data.hpp"

namespace deflate_test {

using namespace automerge;
using namespace automerge::detail;

namespace {

// Text that compresses well (a few words over and over) or hardly at all.
Bytes sample(std::size_t n, bool repetitive) {
  Bytes b(n);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = repetitive ? static_cast<std::uint8_t>("note text "[i % 10]) : static_cast<std::uint8_t>(x);
  }
  return b;
}

// A stream with no final block: what a writer leaves after Z_SYNC_FLUSH.
Bytes cut_after_sync_flush(const Bytes& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

TEST(RawDeflate, EveryByteComesBackAcrossTheSizesTheBufferGrowsAt) {
  for (const bool repetitive : {false, true})
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                                std::size_t{16385}, std::size_t{300000}}) {
      SCOPED_TRACE(std::to_string(n) + (repetitive ? " repetitive" : " random"));
      const Bytes in = sample(n, repetitive);
      const Bytes packed = deflate_raw(in);
      ASSERT_FALSE(packed.empty());
      const auto back = inflate_raw(packed, n, /*complete=*/true);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, in);
      if (n > 0) {
        EXPECT_FALSE(inflate_raw(packed, n - 1, true).has_value()) << "one byte over the limit";
      }
    }
}

TEST(RawDeflate, DamagedOrCutStreamsAreRefusedWhereAWholeOneIsNeeded) {
  const Bytes in = sample(50000, true);
  const Bytes cut = cut_after_sync_flush(in);
  const auto as_change = inflate_raw(cut, in.size(), /*complete=*/false);
  ASSERT_TRUE(as_change.has_value());
  EXPECT_EQ(*as_change, in);
  EXPECT_FALSE(inflate_raw(cut, in.size(), /*complete=*/true).has_value());

  Bytes packed = deflate_raw(in);
  const Bytes truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  EXPECT_FALSE(inflate_raw(truncated, in.size(), true).has_value());
  Bytes trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(inflate_raw(trailing, in.size(), true).has_value()) << "bytes after the final block";
  const Bytes garbage(64, 0xff);
  EXPECT_FALSE(inflate_raw(garbage, 1 << 20, false).has_value());
}

}  // namespace deflate_test
