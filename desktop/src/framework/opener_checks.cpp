// The opener's checks, made on the value that is launched: the URL as the
// handler gets it, the path with its links resolved.
#include <filesystem>
#include <string>

#include "desktop/framework.hpp"
#include "desktop/opener_scope.hpp"

namespace desktop::framework {

std::optional<std::string> normalized_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string out(url);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // No whitespace, control or non-ASCII byte: what a handler would trim or
    // read otherwise than the scope did.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (i < colon) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!letter && (i == 0 || !other)) return std::nullopt;
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

kelo::Result<std::filesystem::path, FrameworkError> checked_open_path(const CommandScopes& scopes,
                                                                      std::string_view path,
                                                                      const std::filesystem::path& app_data_dir) {
  namespace fs = std::filesystem;
  if (!path::is_absolute(path) || path.find('\0') != std::string_view::npos)
    return kelo::err(FrameworkError::InvalidPath);
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return kelo::err(FrameworkError::NotFound);
  // The data directory may itself lie behind a link (a HOME elsewhere).
  fs::path data = fs::weakly_canonical(app_data_dir, ec);
  if (ec || app_data_dir.empty()) data = app_data_dir;
  if (!opener_path_allowed(scopes, resolved.string(), data.string())) return kelo::err(FrameworkError::ScopeRefused);
  return resolved;
}

}  // namespace desktop::framework
