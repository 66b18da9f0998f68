// Release manifests and versions of the self-update.
#include <gtest/gtest.h>

#include <sodium.h>

#include "desktop/update_release.hpp"

namespace update_release_test {

namespace {

namespace du = desktop::update;
using du::UpdateFailureKind;

// Encodes with the standard alphabet and padding. The length macro counts the closing NUL that
// libsodium writes, so three bytes of input ask for five characters.
std::string b64(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise end up inside the JSON text.
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

TEST(UpdateRelease, VersionPrecedence) {
  // Each is strictly older than the next.
  const char* ordered[] = {"0.9.9", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    const auto a = du::parse_semver(ordered[i]);
    const auto b = du::parse_semver(ordered[i + 1]);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_LT(du::compare(*a, *b), 0);
    // Compared in both directions, so that a comparison with the wrong sign one way round is
    // noticed.
    EXPECT_GT(du::compare(*b, *a), 0);
  }
  // Build metadata has no weight in the order, and a leading v is accepted.
  EXPECT_EQ(du::compare(*du::parse_semver("1.2.3+build.5"), *du::parse_semver("v1.2.3")), 0);
  // Refused are a wrong number of parts, leading zeros in the core or in a numeric prerelease
  // part, an empty prerelease or build part, and letters in the core.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "1.2.3-a..b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(du::parse_semver(bad));
  }
}

TEST(UpdateRelease, ManifestClassification) {
  // The signature field carries a whole multi-line signature text as base64; a successful parse
  // hands it back decoded, which the search for the trusted comment below relies on.
  const std::string sig = b64("untrusted comment: x\nRUR...\ntrusted comment: version:1.3.0\nAAAA\n");
  const std::string platform = R"({"version":"1.3.0","notes":"Fixes","platforms":{"linux-x86_64":{"url":"https://r.example/k.tar","signature":")" + sig + R"("}}})";
  const std::string top = R"({"version":"1.3.0","url":"https://r.example/k.tar","signature":")" + sig + R"("})";
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<UpdateFailureKind> failure;
  };
  // Content that can't be read as a manifest counts as Verification: no JSON, a missing or
  // malformed version, broken base64. A well-formed manifest that offers nothing usable, with no
  // entry for this platform or a URL that is not https, counts as Other.
  const Case cases[] = {
      {"per platform", platform, std::nullopt},
      {"top level, no notes", top, std::nullopt},
      {"not JSON", "<html>404</html>", UpdateFailureKind::Verification},
      {"no version", R"({"url":"https://r/k","signature":""})", UpdateFailureKind::Verification},
      {"bad version", R"({"version":"1.3","url":"https://r/k","signature":""})", UpdateFailureKind::Verification},
      {"platform missing", R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://r/k","signature":""}}})",
       UpdateFailureKind::Other},
      {"bad base64", R"({"version":"1.3.0","url":"https://r/k","signature":"%%%"})", UpdateFailureKind::Verification},
      {"plain http", R"({"version":"1.3.0","url":"http://r/k","signature":""})", UpdateFailureKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform key picks the entry under "platforms"; the top-level form has no such table and
    // its url and signature are used directly.
    const auto got = du::parse_manifest(c.manifest, "linux-x86_64");
    if (c.failure) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.failure);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->version, "1.3.0");
      EXPECT_EQ(got->url, "https://r.example/k.tar");
      EXPECT_NE(got->signature.find("trusted comment: version:1.3.0"), std::string::npos);
    }
  }
  EXPECT_EQ(du::parse_manifest(platform, "linux-x86_64")->notes, "Fixes");
  // Missing notes stay absent and don't become an empty string.
  EXPECT_EQ(du::parse_manifest(top, "linux-x86_64")->notes, std::nullopt);

  // Only a strictly newer version is offered.
  EXPECT_TRUE(du::offered_update(top, "1.2.9", "linux-x86_64").value());
  // The running version is the second argument. 1.4.0-rc.1 is a prerelease but still newer than
  // 1.3.0, so nothing is offered, while 1.3.0-rc.1 is older than its own release and gets the
  // update.
  EXPECT_FALSE(du::offered_update(top, "1.3.0", "linux-x86_64").value());
  EXPECT_FALSE(du::offered_update(top, "1.4.0-rc.1", "linux-x86_64").value());
  EXPECT_TRUE(du::offered_update(top, "1.3.0-rc.1", "linux-x86_64").value());

  // The text for a failed check folds Install into "other"; the kind's name below keeps it apart.
  EXPECT_EQ(du::check_error_text(UpdateFailureKind::Install), "other");
  EXPECT_EQ(du::check_error_text(UpdateFailureKind::Unreachable), "unreachable");
  EXPECT_EQ(du::failure_kind_name(UpdateFailureKind::Install), "Install");
}

}  // namespace update_release_test
