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
      {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},       {".woff", "font/woff"},      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},        {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  for (const auto& e : kTypes)
    if (path.ends_with(e.ext)) return e.mime;
  return "application/octet-stream";
}

}  // namespace desktop
