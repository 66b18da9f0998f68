/*
 * Decides whether a URL or path may be opened, by matching it against the glob patterns in a
 * command's scopes. URLs are matched whole against the global scope, paths component by component
 * against the command scopes. In both, a deny match beats any allow, and no match means refusal.
 */
#include "desktop/opener_scope.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace desktop {
namespace {

// The components of an absolute path, or nothing when it is not one in
// plain form.
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  // "/a/b/" gives {a, b} and "/" an empty list; "a/b", "/a//b" and "/a/../b" give nothing. The
  // views point into `path`, which must outlive them.
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out.push_back(part);
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool path_matches(std::string_view pattern, const std::vector<std::string_view>& path, std::string_view app_data_dir) {
  // The data directory is compared literally: a "*" in it is a character.
  constexpr std::string_view kAppData = "$APPDATA";
  std::vector<std::string_view> literal;
  if (pattern.starts_with(kAppData)) {
    auto base = components(app_data_dir);
    if (!base || base->empty()) return false;
    literal = std::move(*base);
    pattern.remove_prefix(kAppData.size());
    if (pattern.empty()) pattern = "/";
  }
  const auto globs = components(pattern);
  if (!globs || literal.size() + globs->size() != path.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i)
    if (literal[i] != path[i]) return false;
  for (std::size_t i = 0; i < globs->size(); ++i)
    if (!glob_match((*globs)[i], path[literal.size() + i])) return false;
  return true;
}

template <class Match>
bool any_entry(const std::vector<ScopeValue>& entries, std::string_view key, Match match) {
  return std::any_of(entries.begin(), entries.end(), [&](const ScopeValue& v) {
    const std::string* pattern = v.text_member(key);
    return pattern != nullptr && match(*pattern);
  });
}

}  // namespace

bool opener_url_allowed(const CommandScopes& scopes, std::string_view url) {
  if (!scopes.global) return false;
  auto match = [&](const std::string& pattern) { return glob_match(pattern, url); };
  return !any_entry(scopes.global->deny, "url", match) && any_entry(scopes.global->allow, "url", match);
}

bool opener_path_allowed(const CommandScopes& scopes, std::string_view path, std::string_view app_data_dir) {
  const auto parts = components(path);
  if (!parts) return false;
  auto match = [&](const std::string& pattern) { return path_matches(pattern, *parts, app_data_dir); };
  bool allowed = false;
  for (const GrantScope& scope : scopes.command) {
    // Returning at once lets a deny in a later scope override an allow already found in an earlier
    // one.
    if (any_entry(scope.deny, "path", match)) return false;
    allowed = allowed || any_entry(scope.allow, "path", match);
  }
  return allowed;
}

}  // namespace desktop
