// The web UI carried inside kelo-desktop, served to its webview.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace desktop {

struct UiAsset {
  const char* path;  // relative to ui/, for example "index.html"
  const unsigned char* data;
  std::size_t size;
};

std::span<const UiAsset> ui_assets();

// The asset at `path`, or nullptr.
const UiAsset* find_ui_asset(std::string_view path);

// The MIME type served for an asset path, by its extension.
std::string_view ui_mime_type(std::string_view path);

}  // namespace desktop
