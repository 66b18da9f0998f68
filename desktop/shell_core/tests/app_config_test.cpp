// The compiled-in configuration: the policy text, the main window, the bundle
// and plugin entries, and the build values it is made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_context.hpp"
#include "kelo/base64.hpp"

namespace app_config_test {

namespace {

using desktop::BuildValues;
using desktop::ConfigError;

std::string b64(std::string_view text) {
  return kelo::base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A minisign public-key file for a made-up key: "Ed", key id, 32 key bytes.
std::string minisign_key_file() {
  // The key is 2 + 8 + 32 = 42 bytes, which base64 turns into 56 characters without padding. The
  // id bytes 01 to 08 appear in the comment line in reverse order, as a little-endian number.
  std::string key = "Ed";
  key += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  key += std::string(32, '\x2a');
  return "untrusted comment: minisign public key 0807060504030201\n" + b64(key) + "\n";
}

TEST(AppConfig, ContentSecurityPolicyHasTheThirteenDirectives) {
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "img-src 'self' asset: attachment: http://attachment.localhost data: blob:",
      "media-src 'self' attachment: http://attachment.localhost blob:",
      "object-src 'none'",
      "connect-src 'self' ipc: http://ipc.localhost attachment: http://attachment.localhost",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      "frame-src 'self' attachment: http://attachment.localhost blob:",
      "worker-src 'self' blob:",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-ancestors 'none'",
  };
  // Joined with "; " between directives and none at the end. The comparison is on the whole
  // string, so a directive added, dropped or moved in the policy fails the test.
  std::string expected;
  for (const auto& d : directives) expected += (expected.empty() ? "" : "; ") + d;
  EXPECT_EQ(desktop::content_security_policy(), expected);

  auto config = desktop::app_configuration(desktop::build_values());
  // ASSERT rather than EXPECT: it ends the test here, before the lines below read a configuration
  // that does not exist.
  ASSERT_TRUE(config.has_value());
  // The configuration must carry the same text that content_security_policy() returns, not a
  // variant of it.
  EXPECT_EQ(config->security.content_security_policy, expected);
  EXPECT_TRUE(config->security.shell_adds_to_policy);
  EXPECT_FALSE(config->security.freeze_prototype);
  EXPECT_FALSE(config->security.asset_scheme_enabled);
  EXPECT_TRUE(config->security.asset_scheme_scope.empty());
}

TEST(AppConfig, OneHiddenMainWindow) {
  auto config = desktop::app_configuration(desktop::build_values());
  ASSERT_TRUE(config.has_value());
  // Also guards the index below, which would be out of range for an empty list.
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Kelo");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1100u, 720u));
  EXPECT_EQ(w.min_width, 880u);
  EXPECT_EQ(w.min_height, 600u);
  // No upper limit is set, while the minimum of 880 by 600 lies below the starting size of 1100 by
  // 720.
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  // The window starts hidden, so something has to show it after start-up.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.decorations && w.resizable && w.shadow && w.focus && w.javascript);
  EXPECT_FALSE(w.drag_drop_handler || w.content_protected || w.transparent || w.zoom_hotkeys ||
               w.private_browsing || w.browser_extensions);
}

TEST(AppConfig, BundleAndPluginEntries) {
  BuildValues values = desktop::build_values();
  values.updater_pubkey = b64(minisign_key_file());
  ASSERT_EQ(values.updater_pubkey.size(), 152u);
  auto config = desktop::app_configuration(values);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->product_name, "Kelo");
  EXPECT_FALSE(config->main_executable_name.has_value());
  // Compared with the build value rather than a literal, as the identifier is an input of the
  // build.
  EXPECT_EQ(config->identifier, values.identifier);
  EXPECT_EQ(config->build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(config->build.frontend_dist, "../dist");
  EXPECT_EQ(config->bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
  EXPECT_EQ(config->bundle.external_programs,
            (std::vector<std::string>{"binaries/kelo", "binaries/kelo-mcp", "binaries/kelo-tor",
                                      "binaries/kelo-clipper-host"}));
  ASSERT_EQ(config->plugins.size(), 2u);
  // Plugin entries are compared as JSON text, so key order and spacing count, not just the values.
  EXPECT_EQ(config->plugins.at("deep-link"), R"({"desktop":{"schemes":["kelo"]}})");
  // The key can be pasted in unescaped because base64 uses no character that JSON would escape.
  EXPECT_EQ(config->plugins.at("updater"),
            R"({"pubkey":")" + values.updater_pubkey + R"(","requireSignedVersion":true})");
}

// An empty key is accepted, a non-empty one has to be a well-formed key file. The refused versions
// lack a patch number, have a leading zero in a number, end in an empty pre-release or start with
// "v". The refused keys are not base64, have no key line, or hold a key of 2 bytes ("RWQ=" is
// "Ed") instead of 42.
TEST(AppConfig, BuildValuesAreChecked) {
  struct Case {
    std::string version, pubkey;
    std::optional<ConfigError> error;
  } cases[] = {
      {"0.1.0", "", std::nullopt},
      {"1.2.3-nightly.20261217+abc", b64(minisign_key_file()), std::nullopt},
      {"1.2", "", ConfigError::InvalidVersion},
      {"01.2.3", "", ConfigError::InvalidVersion},
      {"1.2.3-", "", ConfigError::InvalidVersion},
      {"1.2.3-01", "", ConfigError::InvalidVersion},
      {"v1.2.3", "", ConfigError::InvalidVersion},
      {"1.2.3", "not base64", ConfigError::InvalidUpdaterKey},
      {"1.2.3", b64("untrusted comment: one line only"), ConfigError::InvalidUpdaterKey},
      {"1.2.3", b64("untrusted comment: x\nRWQ=\n"), ConfigError::InvalidUpdaterKey},
      {"1.2.3", b64("untrusted comment: x\n" + b64("Ed") + "\nthird line\n"), ConfigError::InvalidUpdaterKey},
  };
  for (const auto& c : cases) {
    auto r = desktop::generate_context(BuildValues{c.version, "app.kelo.test", c.pubkey});
    // Checks both directions: a case without an expected error must succeed, and one with an error
    // must fail. The message names the case, as the loop shares one line for all of them.
    EXPECT_EQ(r.has_value(), !c.error.has_value()) << c.version << " " << c.pubkey;
    // Reads the error only when there is one; a mismatch of success and failure has already been
    // reported above.
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.version;
    }
  }
}

TEST(AppConfig, PackageInformationAndIcon) {
  auto ctx = desktop::generate_context(BuildValues{"2.10.0-rc.1+build.7", "app.kelo.test", ""});
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->package.name, "Kelo");
  // The version is split into its parts without the separators: "-rc.1" becomes "rc.1" and
  // "+build.7" becomes "build.7".
  EXPECT_EQ(ctx->package.version, (desktop::SemVer{2, 10, 0, "rc.1", "build.7"}));
  EXPECT_EQ(ctx->package.authors, "");
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them also ends the
  // last hex escape.
  EXPECT_EQ(ctx->package.description, "Kelo \xE2\x80\x94 end-to-end-encrypted markdown notes desktop client");
  EXPECT_EQ(ctx->package.package_name, "kelo-desktop");
  // 32 by 32 pixels at 4 bytes each, 4096 bytes: the icon is held as decoded pixels, not as a
  // compressed image file.
  EXPECT_EQ(ctx->default_window_icon.size(), 32u * 32u * 4u);
  ASSERT_NE(ctx->authority, nullptr);
}

}  // namespace

}  // namespace app_config_test
