#include "desktop/page_scheme.hpp"

namespace desktop {

std::string page_url(std::string_view asset_path) {
  return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + std::string(asset_path);
}

bool is_page_url(std::string_view url) noexcept {
  const std::string_view scheme = kPageScheme;
  if (!url.starts_with(scheme) || !url.substr(scheme.size()).starts_with("://")) return false;
  url.remove_prefix(scheme.size() + 3);
  if (!url.starts_with(kPageHost)) return false;
  url.remove_prefix(kPageHost.size());
  return url.empty() || url.front() == '/';
}

std::optional<PageResponse> page_response(std::string_view host, std::string_view path, const AssetLookup& assets,
                                          std::string_view content_security_policy) {
  // Exact paths only: no index fallback, no "." or ".." folding, no second
  // leading slash; whatever the table does not hold is not served.
  if (host != kPageHost || !path.starts_with('/') || !assets) return std::nullopt;
  const UiAsset* asset = assets(path);
  if (asset == nullptr) return std::nullopt;
  PageResponse r{asset, std::string(ui_mime_type(path)), std::nullopt};
  if (r.mime_type == "text/html" || r.mime_type == "text/javascript")
    r.content_security_policy = std::string(content_security_policy);
  return r;
}

}  // namespace desktop
