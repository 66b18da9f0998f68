// The provider API key is wiped on every path out of the preference reader,
// the faulty ones included: this program replaces the global allocator with
// one that, while armed, looks for the key in every block handed back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "protocol/prefs/ai.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/prefs/scan.hpp"

namespace prefs_key_wipe_test {

namespace {

// Long enough to live on the heap, not in a small-string buffer.
constexpr std::string_view kKey = "sk-live-0123456789abcdefghijklmnopqrstuvwxyz";

std::atomic<bool> g_armed{false};
std::atomic<int> g_leaks{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, kKey.data(), kKey.size()) != nullptr) g_leaks.fetch_add(1);
}

// Counts the freed blocks that still held the key while `f` ran.
template <class F>
int leaks_during(F f) {
  g_leaks = 0;
  g_armed = true;
  f();
  g_armed = false;
  return g_leaks.load();
}

}  // namespace

}  // namespace prefs_key_wipe_test

// The replacement allocator must live in the global namespace.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  prefs_key_wipe_test::inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  prefs_key_wipe_test::inspect(p);
  std::free(p);
}

namespace prefs_key_wipe_test {

namespace {

using protocol::prefs::canonical_json_decode;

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
    const int leaks = leaks_during([&] {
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
  const int leaks = leaks_during([] {
    std::string s(kKey);
    asm volatile("" : : "g"(s.data()) : "memory");  // keep the copy
  });
  EXPECT_EQ(leaks, 1);
}

}  // namespace

}  // namespace prefs_key_wipe_test
