// The web UI the build embedded: every asset decompresses to its recorded
// bytes, the script hashes are those of the carried scripts, and the lookup
// is by exact absolute path.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui_assets.hpp"
#include "kelo/base64.hpp"

namespace ui_assets_test {

namespace {

// Checks the embedded web UI from both ends: the table as built, with its recorded sizes, order
// and script hashes, and the bytes that lookups hand out after decompression. Script hashes are
// computed afresh from the served bytes and compared with the carried list, so a stale hash or a
// damaged asset shows up. Small hand-made tables and altered streams cover the lookup and size
// edge cases.
std::string_view text_of(const desktop::UiAsset& a) { return {reinterpret_cast<const char*>(a.data), a.size}; }

// Builds a quoted hash source as a Content-Security-Policy spells it. The buffer has room for the
// largest digest and is cut to the length EVP_Digest reports, or the encoding would include unused
// bytes.
std::string hash_source(std::string_view bytes) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  digest.resize(len);
  return "'sha256-" + kelo::base64::encode(digest) + "'";
}

TEST(UiAssets, TheBuiltPagesAreCarriedAndServedByExactPath) {
  const auto* index = desktop::find_ui_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->path, "/index.html");
  std::string page(text_of(*index));
  // HTML allows the doctype in either case, so the copy is lowered first. Taking unsigned char
  // keeps bytes above 127 within the range tolower accepts.
  std::transform(page.begin(), page.end(), page.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(page.starts_with("<!doctype html>")) << page.substr(0, 40);
  // The same bytes every time: decompressed once.
  EXPECT_EQ(desktop::find_ui_asset("/index.html"), index);
  EXPECT_NE(desktop::find_ui_asset("/pdf-export.html"), nullptr);
  // Near misses: no leading slash, a shortened name, another case, a doubled slash, and a bare "/"
  // that must not fall back to the index page.
  for (std::string_view missing : {"index.html", "/index.htm", "/Index.html", "//index.html", "/", ""})
    EXPECT_EQ(desktop::find_ui_asset(missing), nullptr) << missing;
}

TEST(UiAssets, EveryAssetDecompressesAndEveryScriptIsHashed) {
  const desktop::EmbeddedUi& ui = desktop::embedded_ui();
  ASSERT_FALSE(ui.assets.empty());
  std::vector<std::string> script_hashes;
  for (std::size_t i = 0; i < ui.assets.size(); ++i) {
    const auto& a = ui.assets[i];
    SCOPED_TRACE(a.path);
    EXPECT_TRUE(a.path.starts_with('/'));
    if (i > 0) {
      // Strictly less, so a duplicate path fails too.
      EXPECT_LT(ui.assets[i - 1].path, a.path);  // the lookup searches a sorted table
    }
    const desktop::UiAsset* served = desktop::find_ui_asset(a.path);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->size, a.size);
    if (a.path.ends_with(".js") || a.path.ends_with(".mjs")) script_hashes.push_back(hash_source(text_of(*served)));
  }
  // Compared as whole lists, so the hashes must also follow the order of the assets.
  EXPECT_EQ(std::vector<std::string>(ui.script_hashes.begin(), ui.script_hashes.end()), script_hashes);
  // A 32-byte digest gives 44 base64 characters; with the 8 of 'sha256- and the closing quote that
  // makes 53.
  for (const auto& h : ui.script_hashes) EXPECT_EQ(h.size(), 53u) << h;

  std::vector<std::string_view> pages;
  for (const auto& p : ui.pages) pages.push_back(p.page);
  EXPECT_NE(std::find(pages.begin(), pages.end(), "/index.html"), pages.end());
  EXPECT_NE(std::find(pages.begin(), pages.end(), "/pdf-export.html"), pages.end());
}

TEST(UiAssets, DecompressionIsBoundByTheRecordedSize) {
  const desktop::EmbeddedUi& ui = desktop::embedded_ui();
  const auto largest = std::max_element(ui.assets.begin(), ui.assets.end(),
                                        [](const auto& a, const auto& b) { return a.size < b.size; });
  ASSERT_NE(largest, ui.assets.end());
  ASSERT_GT(largest->size, 1u);
  const std::string_view brotli = largest->brotli;
  // One byte of spare room lets the size + 1 case offer a real buffer, so it fails for producing
  // too little and not for overrunning.
  std::vector<unsigned char> out(largest->size + 1);
  auto with = [&](std::string_view bytes, std::size_t size) {
    return desktop::decompress_asset({largest->path, bytes, size}, {out.data(), size});
  };
  EXPECT_TRUE(with(brotli, largest->size));
  EXPECT_FALSE(with(brotli, largest->size - 1));            // more output than room
  EXPECT_FALSE(with(brotli, largest->size + 1));            // less than recorded
  EXPECT_FALSE(with(brotli.substr(0, brotli.size() - 1), largest->size));  // cut short
  EXPECT_FALSE(with(std::string(brotli) + "x", largest->size));            // bytes after the stream
  EXPECT_FALSE(with("not brotli at all", largest->size));
}

TEST(UiAssets, FindsByExactPathInASortedTable) {
  // "/index.html" is a prefix of its neighbour, which catches a lookup that compares only
  // beginnings. The misses below fall before, between and after the entries.
  const desktop::EmbeddedAsset table[] = {
      {"/a.js", "", 0}, {"/assets/b.css", "", 0}, {"/index.html", "", 0}, {"/index.html.map", "", 0}};
  for (const auto& a : table) EXPECT_EQ(desktop::find_embedded_asset(table, a.path), &a);
  for (std::string_view missing : {"", "/", "/a", "/a.jsx", "/index.htm", "/z", "a.js"})
    EXPECT_EQ(desktop::find_embedded_asset(table, missing), nullptr) << missing;
  EXPECT_EQ(desktop::find_embedded_asset({}, "/a.js"), nullptr);
}

TEST(UiAssets, MimeTypesByExtension) {
  struct Case {
    std::string_view path, mime;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/app/main.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::ui_mime_type(c.path), c.mime) << c.path;
}

}  // namespace

}  // namespace ui_assets_test
