#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/zeroizing.hpp"

namespace zeroizing_test {

TEST(Zeroizing, SecretStringMovesLeaveNothingBehind) {
  kelo::SecretString a("short pin 1234");  // fits the short-string buffer
  const char* inline_buf = a.data();
  kelo::SecretString b(std::move(a));
  EXPECT_EQ(b.view(), "short pin 1234");
  EXPECT_TRUE(a.empty());
  for (int i = 0; i < 14; ++i) EXPECT_EQ(inline_buf[i], 0) << i;

  kelo::SecretString c;
  c = b.clone();
  EXPECT_EQ(c, b);
  c.wipe();
  EXPECT_TRUE(c.empty());
}

// A document's text sent as a JSON tree: every string, at every depth and
// of either size class, is zeroed in place, numbers and keys stay.
TEST(Zeroizing, JsonStringsAreWipedAtEveryDepth) {
  nlohmann::ordered_json tree = {{"kind", "grid"},
                                 {"rows", {{"a1", std::string(100, 'x')}, {7, nullptr, {{"deep", "salary 9000"}}}}}};
  std::vector<const std::string*> strings = {&tree["kind"].get_ref<const std::string&>(),
                                             &tree["rows"][0][0].get_ref<const std::string&>(),
                                             &tree["rows"][0][1].get_ref<const std::string&>(),
                                             &tree["rows"][1][2]["deep"].get_ref<const std::string&>()};
  kelo::wipe_json_strings(tree);
  for (const auto* s : strings) {
    EXPECT_TRUE(s->empty());
    EXPECT_TRUE(std::all_of(s->data(), s->data() + s->capacity(), [](char c) { return c == 0; }));
  }
  EXPECT_EQ(tree["rows"][1][0], 7);
  EXPECT_TRUE(tree["rows"][1][2].contains("deep"));
}

TEST(Zeroizing, SecretArrayCopiesAndWipes) {
  std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  kelo::SecretArray<4> k(raw);
  kelo::SecretArray<4> copy = k.clone();
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), raw.begin()));
  kelo::SecretArray<4> moved(std::move(k));
  EXPECT_TRUE(std::equal(moved.begin(), moved.end(), raw.begin()));
  EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; }));
}

// The whole buffer goes, spare capacity and the short-string buffer too.
TEST(Zeroizing, WipeStringClearsEveryByteOfItsBuffer) {
  for (const std::size_t len : {std::size_t{5}, std::size_t{200}}) {
    std::string s(len, 'x');
    s.reserve(len * 2);
    s.resize(len / 2);  // the tail lives on in spare capacity
    const char* buf = s.data();
    const std::size_t capacity = s.capacity();
    kelo::wipe_string(s);
    EXPECT_TRUE(s.empty()) << len;
    EXPECT_EQ(s.data(), buf) << len;
    EXPECT_TRUE(std::all_of(buf, buf + capacity, [](char c) { return c == 0; })) << len;
  }
}

// Faulting pages in, over a range that starts and ends inside pages, leaves
// every byte as it was, the range's and its neighbours' alike; an empty
// range is nothing.
TEST(Zeroizing, FaultingPagesInWritesNothing) {
  std::vector<unsigned char> buf(std::size_t{3} << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
  const std::vector<unsigned char> before = buf;
  kelo::fault_in_pages(buf.data() + 4097, buf.size() - 8191);
  kelo::fault_in_pages(buf.data() + 10, 0);
  kelo::fault_in_pages(nullptr, 4096);
  EXPECT_TRUE(buf == before);
}

// A secret is duplicated only by asking for it.
static_assert(!std::is_copy_constructible_v<kelo::SecretBytes> && !std::is_copy_assignable_v<kelo::SecretBytes>);
static_assert(!std::is_copy_constructible_v<kelo::SecretString> && !std::is_copy_assignable_v<kelo::SecretString>);
static_assert(!std::is_copy_constructible_v<kelo::SecretArray<32>> &&
              !std::is_copy_assignable_v<kelo::SecretArray<32>>);
static_assert(std::is_nothrow_move_constructible_v<kelo::SecretBytes> &&
              std::is_nothrow_move_constructible_v<kelo::SecretString> &&
              std::is_nothrow_move_constructible_v<kelo::SecretArray<32>>);

TEST(CommandError, DetailOnlyWhenTheVariantCarriesData) {
  EXPECT_EQ(kelo::command_error_json("VaultLocked").dump(), R"({"kind":"VaultLocked"})");
  EXPECT_EQ(kelo::command_error_json("Io", "NotFound").dump(), R"({"detail":"NotFound","kind":"Io"})");
}

}  // namespace zeroizing_test
