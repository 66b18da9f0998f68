// The page scheme: the application's own pages and their assets, served to
// its webviews from the bytes carried inside the program, by exact path,
// from the host "localhost" only. Every HTML page and every script goes out
// with the content security policy as a response header (a worker takes its
// policy from its script's response).
//
// Thread safety: pure functions over immutable asset tables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui_assets.hpp"

namespace desktop {

// The scheme the pages load from; the page origin is
// "kelo-app://localhost".
inline constexpr std::string_view kPageScheme = "kelo-app";
inline constexpr std::string_view kPageHost = "localhost";

// The asset at an exact absolute path ("/index.html"), or null.
using AssetLookup = std::function<const UiAsset*(std::string_view path)>;

// The URL of a page asset, for example "kelo-app://localhost/index.html".
std::string page_url(std::string_view asset_path);

// Whether `url` is a page of this application (the page scheme and host):
// only such pages reach the bridge as local assets and receive events.
bool is_page_url(std::string_view url) noexcept;

struct PageResponse {
  const UiAsset* asset;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // set on HTML and scripts
};

// What to answer for a request of `host` and `path` (as the request carries
// it, with its leading "/"); none when there is no such asset or the host is
// not "localhost".
std::optional<PageResponse> page_response(std::string_view host, std::string_view path, const AssetLookup& assets,
                                          std::string_view content_security_policy);

}  // namespace desktop
