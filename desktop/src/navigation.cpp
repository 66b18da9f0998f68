#include "desktop/navigation.hpp"

#include <optional>
#include <string>

#include "desktop/page_scheme.hpp"
#include "kelo/log/log.hpp"

namespace desktop::navigation {
namespace {

constexpr std::string_view kAttachmentScheme = "attachment";

// The parts of a URL the policy looks at, after the normalisation a
// standard URL parser applies: the scheme lower-cased, and for http and
// https the host lower-cased and a default port dropped.
struct ParsedUrl {
  std::string scheme;
  bool has_authority = false;
  std::string host;
  std::optional<unsigned> port;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The lower-cased scheme; none when the text before the first ":" is not one.
std::optional<std::string> scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return lowered(url.substr(0, colon));
}

// None when the URL has no valid scheme or a port that is not a number.
std::optional<ParsedUrl> parse(std::string_view url) {
  auto scheme = scheme_of(url);
  if (!scheme) return std::nullopt;
  ParsedUrl p;
  p.scheme = std::move(*scheme);
  std::string_view rest = url.substr(p.scheme.size() + 1);
  if (!rest.starts_with("//")) return p;
  p.has_authority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  const std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  if (close == std::string_view::npos) return std::nullopt;
  if (const std::size_t pc = authority.find(':', close); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    p.port = n;
  }
  const bool special = p.scheme == "http" || p.scheme == "https";
  p.host = special ? lowered(host) : std::string(host);
  if (special && p.port == (p.scheme == "http" ? 80u : 443u)) p.port.reset();
  return p;
}

}  // namespace

bool is_allowed_navigation(std::string_view url) noexcept {
  try {
    const auto p = parse(url);
    if (!p) return false;
    if (p->scheme == kAttachmentScheme) return true;
    if (p->scheme == kPageScheme) return p->has_authority && p->host == kPageHost && !p->port;
    // No http(s) origin: WebKitGTK serves both schemes itself, so their
    // http fallback origins would only reach whatever listens on loopback.
    return false;
  } catch (...) {
    return false;
  }
}

std::string_view denied_scheme_label(std::string_view url) noexcept {
  static constexpr std::string_view kNamed[] = {"http",     "https",    "javascript", "about", kPageScheme,
                                                "attachment", "file",   "data",       "blob",  "kelo"};
  try {
    if (const auto scheme = scheme_of(url))
      for (std::string_view name : kNamed)
        if (*scheme == name) return name;
  } catch (...) {
  }
  return "other";
}

void log_refusal(std::string_view scheme_label, std::string_view webview_label) {
  kelo::log::warn("kelo_desktop_lib::navigation", "webview navigation refused by policy",
                  {{"event", "navigation_denied"}, {"scheme", scheme_label}, {"webview", webview_label}});
}

bool decide(std::string_view url, std::string_view webview_label, RefusalLog log) {
  const bool allowed = is_allowed_navigation(url);
  if (!allowed && log) log(denied_scheme_label(url), webview_label);
  return allowed;
}

}  // namespace desktop::navigation
