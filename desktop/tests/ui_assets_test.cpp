#include <gtest/gtest.h>

#include <string_view>

#include "desktop/ui_assets.hpp"

namespace ui_assets_test {

TEST(UiAssets, TheIndexPageIsCarriedInTheBinary) {
  const auto* index = desktop::find_ui_asset("index.html");
  ASSERT_NE(index, nullptr);
  std::string_view page(reinterpret_cast<const char*>(index->data), index->size);
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_EQ(desktop::find_ui_asset("missing.html"), nullptr);
}

TEST(UiAssets, MimeTypesByExtension) {
  struct Case {
    std::string_view path, mime;
  } cases[] = {
      {"index.html", "text/html"},
      {"app/main.js", "text/javascript"},
      {"style.css", "text/css"},
      {"blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::ui_mime_type(c.path), c.mime) << c.path;
}

}  // namespace ui_assets_test
