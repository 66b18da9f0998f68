// The canonical preference text: exact bytes of the writer, the reader's
// rules and refusals, and round trips of whole records.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/write.hpp"

namespace {

using protocol::prefs::canonical_json_decode;
using protocol::prefs::canonical_json_encode;
using protocol::prefs::PrefsView;
using protocol::prefs::ThemeChoice;
using protocol::prefs::view_of;

std::string encode(const PrefsView& v) { return std::string(view_of(canonical_json_encode(v))); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kFresh = R"({"screen_capture_protection":true})";

TEST(PrefsCanonical, FreshRecordIsTheLandmarkAlone) {
  EXPECT_EQ(encode(PrefsView{}), kFresh);
  EXPECT_EQ(kFresh.size(), 34u);
  PrefsView off;
  off.screen_capture_protection = false;
  EXPECT_EQ(encode(off), R"({"screen_capture_protection":false})");
  auto back = canonical_json_decode(kFresh);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PrefsView{});
}

}  // namespace
