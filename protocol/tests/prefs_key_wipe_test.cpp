// The provider API key is wiped on every path out of the preference reader,
// the faulty ones included: no block handed back still holds it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "protocol/prefs/ai.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/scan.hpp"
#include "testkit/freed_memory.hpp"

namespace prefs_key_wipe_test {

namespace {

using protocol::prefs::canonical_json_decode;

// Long enough to live on the heap, not in a small-string buffer.
constexpr std::string_view kKey = "sk-live-0123456789abcdefghijklmnopqrstuvwxyz";

// The temporary the key is decoded into is a wiping string from the start.
static_assert(std::is_same_v<decltype(protocol::prefs::parse_json_secret_string({})->value),
                             kelo::SecretString>);
static_assert(std::is_same_v<decltype(protocol::prefs::ai::AiFamily::ai_provider_key),
                             std::optional<kelo::SecretString>>);

TEST(PrefsKeyWipe, KeyIsWipedOnEveryPathOutOfTheReader) {
  const std::string key(kKey);
  const std::string landmark = ",\"screen_capture_protection\":true}";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The texts stay alive (and hold the key) until after the check.
  const std::vector<Case> cases = {
      {"read", "{\"ai_provider_key\":\"" + key + "\"" + landmark, true},
      {"bad escape after the key", "{\"ai_provider_key\":\"" + key + "\\q\"" + landmark, false},
      {"broken UTF-8 after the key", "{\"ai_provider_key\":\"" + key + "\xC3\"" + landmark, false},
      {"surrogate escape after the key", "{\"ai_provider_key\":\"" + key + "\\ud800\"" + landmark,
       false},
      {"no comma after the key", "{\"ai_provider_key\":\"" + key + "\" " + landmark, false},
      {"later member broken", "{\"ai_provider_key\":\"" + key + "\",\"ai_provider_model\":7" + landmark,
       false},
  };
  for (const auto& c : cases) {
    const int leaks = testkit::freed_blocks_holding(kKey, [&] {
      auto r = canonical_json_decode(c.text);
      EXPECT_EQ(r.has_value(), c.reads) << c.name;
      if (r) {
        EXPECT_EQ(r->ai_provider_key->view(), kKey) << c.name;
      } else {
        EXPECT_EQ(r.error(), protocol::prefs::codec::PrefsBlobError::InvalidJson) << c.name;
      }
    });
    EXPECT_EQ(leaks, 0) << c.name;
  }
}

// The check itself: a plain string freed with the key in it is seen.
TEST(PrefsKeyWipe, DetectorSeesAnUnwipedCopy) {
  const int leaks = testkit::freed_blocks_holding(kKey, [] {
    std::string s(kKey);
    asm volatile("" : : "g"(s.data()) : "memory");  // keep the copy
  });
  EXPECT_EQ(leaks, 1);
}

}  // namespace

}  // namespace prefs_key_wipe_test
