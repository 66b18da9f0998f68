#include "desktop/ui_assets.hpp"

namespace desktop {

const UiAsset* find_ui_asset(std::string_view path) {
  for (const auto& a : ui_assets())
    if (path == a.path) return &a;
  return nullptr;
}

std::string_view ui_mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},      {".json", "application/json"},
      {".woff2", "font/woff2"},
  };
  for (const auto& e : kTypes)
    if (path.ends_with(e.ext)) return e.mime;
  return "application/octet-stream";
}

}  // namespace desktop
