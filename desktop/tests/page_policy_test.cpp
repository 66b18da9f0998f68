// The policy each page-scheme response carries, and the command-line
// switches of a start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_config.hpp"
#include "desktop/launch_options.hpp"
#include "desktop/page_policy.hpp"

namespace page_policy_test {

namespace {

// The first list goes into script-src whatever the path, and the map adds the hashes of one page:
// /index.html ends up with A, B and I, while /pdf.html is listed with none of its own and gets A
// and B.
const desktop::ScriptHashes kHashes{{"'sha256-A'", "'sha256-B'"}, {{"/index.html", {"'sha256-I'"}}, {"/pdf.html", {}}}};

TEST(PagePolicy, AddsScriptHashesAndTheWindowsStyleNonce) {
  struct Case {
    const char* name;
    std::string configured;
    std::string path;
    std::optional<std::string> nonce;
    std::string expected;
  } cases[] = {
      {"page with inline-script hashes", "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
       "/index.html", "N0n+ce==",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-I'; style-src 'self' 'nonce-N0n+ce=='"},
      {"script response: every page's hashes only", "script-src 'self'; style-src 'self' 'unsafe-inline'",
       "/assets/a.js", "n", "script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'nonce-n'"},
      {"no nonce: inline styles are refused all the same", "style-src 'self' 'UNSAFE-INLINE'", "/pdf.html",
       std::nullopt, "style-src 'self'; script-src 'sha256-A' 'sha256-B'"},
      {"missing directives start from default-src", "default-src 'self' data:;  ;object-src 'none'", "/x.html", "n",
       "default-src 'self' data:; object-src 'none'; script-src 'self' data: 'sha256-A' 'sha256-B'; "
       "style-src 'self' data: 'nonce-n'"},
      {"names and spacing as given", " Script-Src\t'self' ;style-src 'self'", "/a.html", "n",
       "Script-Src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'nonce-n'"},
  };
  // The whole string is compared, so order counts too: added sources follow the configured ones,
  // and a missing directive is appended at the end, script-src before style-src. With default-src
  // 'self' data: both new directives begin with 'self' data:, the empty directive between the
  // semicolons vanishes, and default-src itself stays as it was.
  for (const auto& c : cases)
    EXPECT_EQ(desktop::page_policy(c.configured, kHashes, c.path, c.nonce), c.expected) << c.name;

  // Without hashes script-src passes through unchanged; the nonce still goes into style-src.
  EXPECT_EQ(desktop::page_policy("script-src 'self'; style-src 'self'", {}, "/index.html", "n"),
            "script-src 'self'; style-src 'self' 'nonce-n'");
}

TEST(PagePolicy, TheApplicationsPolicyKeepsScriptsStrict) {
  const std::string policy =
      desktop::page_policy(desktop::content_security_policy(), kHashes, "/index.html", "bm9uY2U=");
  // The closing semicolon belongs to the search text, so a further source after the last hash
  // fails the test as well.
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B' 'sha256-I';"), std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'self' 'nonce-bm9uY2U=';"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("'unsafe-inline'"), std::string::npos) << policy;
  // The search text includes the opening quote, so the permitted 'wasm-unsafe-eval' does not match
  // it.
  EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos) << policy;
  // Fetches, images and frames cannot reach a loopback server through the
  // framework's fallback origins.
  EXPECT_EQ(policy.find(".localhost"), std::string::npos) << policy;
  EXPECT_NE(policy.find("img-src 'self' asset: attachment: data: blob:;"), std::string::npos) << policy;
}

TEST(PagePolicy, FallbackOriginsAreLeftOut) {
  struct Case {
    const char* configured;
    const char* expected;
  } cases[] = {
      {"img-src 'self' http://attachment.localhost data:", "img-src 'self' data:; style-src"},
      {"connect-src HTTPS://IPC.LOCALHOST:8080/x ipc:", "connect-src ipc:; style-src"},
      {"connect-src http://ipc.localhost", "connect-src; style-src"},
      {"img-src http://localhost http://example.com http://a.localhost.example.com",
       "img-src http://localhost http://example.com http://a.localhost.example.com; style-src"},
  };
  // With no hashes nothing is added for script-src, and style-src is appended bare because there
  // is no default-src to start from. A directive that loses its last source keeps its name: a bare
  // connect-src matches nothing, while leaving it out would fall back to default-src. Plain
  // localhost and a.localhost.example.com stay, as neither host ends in .localhost.
  for (const auto& c : cases)
    EXPECT_EQ(desktop::page_policy(c.configured, {}, "/x.png", std::nullopt), c.expected) << c.configured;
}

TEST(PagePolicy, NoncesAreFreshBase64) {
  const auto a = desktop::new_style_nonce(), b = desktop::new_style_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 24 characters are six base64 groups of four, which hold 16 to 18 bytes depending on the
  // padding.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

TEST(LaunchOptions, AutomationOnlyByTheWholeSwitchAfterTheProgram) {
  struct Case {
    std::vector<const char*> argv;
    bool automation;
  } cases[] = {
      {{"kelo-desktop"}, false},
      {{"kelo-desktop", "--automation"}, true},
      {{"kelo-desktop", "notes.md", "--automation"}, true},
      {{"--automation"}, false},  // the program path itself
      {{"kelo-desktop", "--automation=1"}, false},
      {{"kelo-desktop", "--Automation"}, false},
      {{"kelo-desktop", "-automation"}, false},
      {{"kelo-desktop", "--automation "}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    // The parser takes mutable pointers, as main does, but these point at string literals. Writing
    // through them would be undefined, so the cast holds as long as the parser just reads.
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(desktop::parse_launch_options(argv).automation, c.automation) << ::testing::PrintToString(c.argv);
  }
}

}  // namespace

}  // namespace page_policy_test
