// The page's path functions: POSIX rules, the same answers as Python's
// os.path (normalize, join, resolve) and pathlib (the parts of a path), so
// the page need not carry its own.
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/framework.hpp"

namespace desktop::framework::path {
namespace {

// Cuts at each slash and keeps the empty pieces: "a//b/" gives "a", "", "b" and "", and empty text
// gives one empty piece. The callers drop the empty ones themselves. The views point into p, so
// its text must outlive them.
std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= p.size()) {
    const std::size_t slash = std::min(p.find('/', at), p.size());
    parts.push_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// A path as pathlib sees it: the root and the parts, "" and "." left out.
struct Parsed {
  std::string root;
  // Borrowed from the text given to parse, so a Parsed must not be kept longer than that text.
  std::vector<std::string_view> parts;
};

Parsed parse(std::string_view p) {
  Parsed out;
  // Exactly two leading slashes are a root of their own: "//a" has root "//", while "///a" falls
  // through to "/".
  if (p.starts_with("//") && !p.starts_with("///")) {
    out.root = "//";
  } else if (p.starts_with('/')) {
    out.root = "/";
  }
  for (std::string_view part : split(p))
    if (!part.empty() && part != ".") out.parts.push_back(part);
  return out;
}

// The root is put straight before the first part, so "/" with "a" and "b" gives "/a/b". With no
// root and no parts the answer is ".", never empty text.
std::string text_of(const std::string& root, std::span<const std::string_view> parts) {
  std::string s = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += '/';
    s += parts[i];
  }
  return s.empty() ? "." : s;
}

std::string_view name_of(const Parsed& p) { return p.parts.empty() ? std::string_view{} : p.parts.back(); }

// A relative or empty value counts as unset, so the callers go on to their fallback.
std::optional<std::filesystem::path> env_dir(const char* var) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return std::filesystem::path(v);
  return std::nullopt;
}

std::optional<std::filesystem::path> home() { return env_dir("HOME"); }

std::optional<std::filesystem::path> xdg(const char* var, const char* under_home) {
  if (auto v = env_dir(var)) return v;
  if (auto h = home()) return *h / under_home;
  return std::nullopt;
}

}  // namespace

std::string normalize(std::string_view p) {
  if (p.empty()) return ".";
  // Two leading slashes may mean something of their own; three or more do not.
  const std::string root = p.starts_with("//") && !p.starts_with("///") ? "//" : p.starts_with('/') ? "/" : "";
  std::vector<std::string_view> out;
  for (std::string_view part : split(p)) {
    if (part.empty() || part == ".") continue;
    // Works on the text alone and follows no links. A ".." is kept only where a relative path has
    // nothing left to remove: "a/../../b" drops "a", keeps the second ".." and gives "../b". Under
    // a root it vanishes, so "/../a" gives "/a".
    if (part != ".." || (root.empty() && out.empty()) || (!out.empty() && out.back() == "..")) {
      out.push_back(part);
    } else if (!out.empty()) {
      out.pop_back();
    }
  }
  return text_of(root, out);
}

// Only an empty list has no answer; a list holding one empty text gives ".".
std::optional<std::string> join(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& b = parts[i];
    if (b.starts_with('/')) {
      // An absolute part throws away what came before it: "a", "/b", "c" gives "/b/c".
      joined = b;
    } else if (joined.empty() || joined.ends_with('/')) {
      joined += b;
    } else {
      joined += '/' + b;
    }
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts) {
  std::error_code ec;
  std::vector<std::string> all{std::filesystem::current_path(ec).string()};
  all.insert(all.end(), parts.begin(), parts.end());
  // The list holds at least the current directory, so join always has a value here.
  return *join(all);
}

// The last part is dropped after empty and "." parts are gone, so "/a/b/" gives "/a", "a" gives
// "." and "/" stays "/". A ".." is a part like the others: "a/.." gives "a".
std::string dirname(std::string_view p) {
  const Parsed parsed = parse(p);
  if (parsed.parts.empty()) return text_of(parsed.root, parsed.parts);
  return text_of(parsed.root, std::span(parsed.parts).first(parsed.parts.size() - 1));
}

std::string extname(std::string_view p) {
  const std::string_view name = name_of(parse(p));
  const std::size_t dot = name.rfind('.');
  // A leading dot marks no extension and neither does a trailing one: ".profile" and "a." give
  // empty text, "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

std::string basename(std::string_view p, std::optional<std::string_view> ext) {
  std::string_view name = name_of(parse(p));
  // The suffix is compared as it is given, dot included, and is removed only if some name remains:
  // ".txt" without ".txt" stays ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.remove_suffix(ext->size());
  return std::string(name);
}

bool is_absolute(std::string_view p) { return p.starts_with('/'); }

kelo::Result<std::string, FrameworkError> base_directory(std::string_view name, const AppDirs& dirs) {
  std::optional<std::filesystem::path> dir;
  // The last part of the data directory also names the application's folder under the cache
  // directory.
  const auto app_id = [&]() -> std::optional<std::filesystem::path> {
    if (!dirs.data) return std::nullopt;
    return dirs.data->filename();
  };
  struct UserDir {
    std::string_view name;
    GUserDirectory which;
  };
  static constexpr UserDir kUserDirs[] = {
      {"Desktop", G_USER_DIRECTORY_DESKTOP},   {"Document", G_USER_DIRECTORY_DOCUMENTS},
      {"Download", G_USER_DIRECTORY_DOWNLOAD}, {"Picture", G_USER_DIRECTORY_PICTURES},
      {"Audio", G_USER_DIRECTORY_MUSIC},       {"Video", G_USER_DIRECTORY_VIDEOS},
      {"Public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"Template", G_USER_DIRECTORY_TEMPLATES},
  };
  if (name == "AppData" || name == "AppLocalData") {
    dir = dirs.data;
  } else if (name == "AppConfig") {
    dir = dirs.config;
  } else if (name == "AppLog") {
    dir = dirs.log;
  } else if (name == "AppCache") {
    // Without a cache base or a data directory, dir stays empty and the check at the end refuses
    // the name.
    if (auto cache = xdg("XDG_CACHE_HOME", ".cache"); cache && app_id()) dir = *cache / *app_id();
  } else if (name == "Home") {
    dir = home();
  } else if (name == "Data" || name == "LocalData") {
    dir = xdg("XDG_DATA_HOME", ".local/share");
  } else if (name == "Config") {
    dir = xdg("XDG_CONFIG_HOME", ".config");
  } else if (name == "Cache") {
    dir = xdg("XDG_CACHE_HOME", ".cache");
  } else if (name == "Temp") {
    dir = env_dir("TMPDIR").value_or("/tmp");
  } else {
    const auto row = std::find_if(std::begin(kUserDirs), std::end(kUserDirs),
                                  [&](const UserDir& u) { return u.name == name; });
    if (row == std::end(kUserDirs)) return kelo::err(FrameworkError::UnknownDirectory);
    // GLib reads user-dirs.dirs, and answers HOME for a folder set to it.
    if (const gchar* d = g_get_user_special_dir(row->which); d != nullptr && d[0] == '/') dir = d;
  }
  // A known name with no directory behind it, such as Home without a usable HOME, gets the same
  // error as an unknown name.
  if (!dir) return kelo::err(FrameworkError::UnknownDirectory);
  return dir->string();
}

}  // namespace desktop::framework::path
