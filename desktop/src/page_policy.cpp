/*
 * Builds the Content-Security-Policy text for one page: it parses a configured policy into
 * directives, edits their source lists and joins them again in the same order. page_policy drops
 * the fallback origins first, then adds script hashes to script-src and trades 'unsafe-inline' for
 * a nonce in style-src. embedded_script_hashes and new_style_nonce produce values for its `hashes`
 * and `style_nonce` parameters. Directive names are compared without regard to ASCII case.
 */
#include "desktop/page_policy.hpp"

#include <array>
#include <cstdint>

#include "desktop/ui_assets.hpp"
#include "kelo/base64.hpp"
#include "kelo/rng.hpp"

namespace desktop {
namespace {

constexpr std::string_view kPolicySpace = " \t\n\f\r";

std::string_view trim_policy_space(std::string_view s) {
  const auto first = s.find_first_not_of(kPolicySpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kPolicySpace) - first + 1);
}

bool same_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Cuts at each semicolon and takes the first token of a piece as the name, the rest as sources.
// "img-src *;; font-src" gives two directives, the second with no sources; the empty piece between
// them is skipped.
std::vector<PolicyDirective> parse_policy(std::string_view policy) {
  std::vector<PolicyDirective> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view text = trim_policy_space(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (text.empty()) continue;
    PolicyDirective d;
    while (!text.empty()) {
      const auto end = text.find_first_of(kPolicySpace);
      const std::string_view token = text.substr(0, end);
      if (d.name.empty())
        d.name = std::string(token);
      else
        d.sources.emplace_back(token);
      text = end == std::string_view::npos ? std::string_view{} : trim_policy_space(text.substr(end));
    }
    out.push_back(std::move(d));
  }
  return out;
}

PolicyDirective* find_directive(std::vector<PolicyDirective>& policy, std::string_view name) {
  // The first match wins, as it does in a browser when a policy repeats a directive.
  for (auto& d : policy)
    if (same_ascii_ci(d.name, name)) return &d;
  return nullptr;
}

// The directive `name`, added with default-src's sources when missing.
PolicyDirective& directive_or_default(std::vector<PolicyDirective>& policy, std::string_view name) {
  if (PolicyDirective* d = find_directive(policy, name)) return *d;
  // A browser consults default-src only while the specific directive is absent, so adding an empty
  // one would cut off what default-src had allowed. With no default-src either, the new directive
  // starts without sources and allows nothing until some are added.
  PolicyDirective added{std::string(name), {}};
  if (const PolicyDirective* fallback = find_directive(policy, "default-src")) added.sources = fallback->sources;
  // Growing the vector invalidates references handed out earlier, so a caller must be done with
  // one before asking for the next.
  policy.push_back(std::move(added));
  return policy.back();
}

// The framework's http fallback origins of custom schemes
// ("http://attachment.localhost"): this shell serves its schemes directly, so
// they name nothing of ours, only whatever listens on loopback port 80.
bool is_fallback_origin(std::string_view source) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (source.size() <= scheme.size() || !same_ascii_ci(source.substr(0, scheme.size()), scheme)) continue;
    std::string_view host = source.substr(scheme.size());
    // Port and path are cut off, so "attachment.localhost:80" is judged as "attachment.localhost"
    // and matches. Plain "localhost" has 9 characters against the suffix's 10 and does not.
    host = host.substr(0, host.find_first_of(":/"));
    constexpr std::string_view kLocal = ".localhost";
    return host.size() > kLocal.size() && same_ascii_ci(host.substr(host.size() - kLocal.size()), kLocal);
  }
  return false;
}

}  // namespace

ScriptHashes embedded_script_hashes() {
  const EmbeddedUi& ui = embedded_ui();
  ScriptHashes hashes;
  hashes.every_page.assign(ui.script_hashes.begin(), ui.script_hashes.end());
  for (const auto& page : ui.pages)
    hashes.by_page.emplace(std::string(page.page), std::vector<std::string>(page.hashes.begin(), page.hashes.end()));
  return hashes;
}

std::string page_policy(std::string_view configured, const ScriptHashes& hashes, std::string_view path,
                        std::optional<std::string_view> style_nonce) {
  std::vector<PolicyDirective> policy = parse_policy(configured);
  // Comes before any directive is derived from default-src, so a copied source list carries none
  // of these origins either.
  for (auto& d : policy) std::erase_if(d.sources, [](const std::string& src) { return is_fallback_origin(src); });

  const auto page = hashes.by_page.find(path);
  const bool page_hashes = page != hashes.by_page.end() && !page->second.empty();
  if (!hashes.every_page.empty() || page_hashes) {
    PolicyDirective& scripts = directive_or_default(policy, "script-src");
    scripts.sources.insert(scripts.sources.end(), hashes.every_page.begin(), hashes.every_page.end());
    if (page_hashes) scripts.sources.insert(scripts.sources.end(), page->second.begin(), page->second.end());
  }

  // Inline styles only through the window's nonce.
  PolicyDirective& styles = directive_or_default(policy, "style-src");
  std::erase_if(styles.sources, [](const std::string& s) { return same_ascii_ci(s, "'unsafe-inline'"); });
  if (style_nonce) styles.sources.push_back("'nonce-" + std::string(*style_nonce) + "'");

  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::optional<std::string> new_style_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  // A failed draw yields none rather than a guessable nonce; page_policy then still removes
  // 'unsafe-inline' but puts nothing in its place.
  if (!kelo_core::rng::OsRng{}.try_fill_bytes(bytes)) return std::nullopt;
  return kelo::base64::encode(bytes);
}

}  // namespace desktop
