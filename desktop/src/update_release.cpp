/*
 * Decides whether a manifest's text offers something newer than the installed version, and for
 * which package. offered_update parses the installed version, has parse_manifest validate the
 * document and pick the entry for the target, then ranks the two versions with compare. Version
 * strings stay text in the Release and go through parse_semver at each use. Failures come back as
 * an UpdateFailureKind instead of an exception, and no state is kept between calls.
 */
#include "desktop/update_release.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace desktop::update {

namespace {

// A manifest is a small document; a larger answer is not one.
constexpr std::size_t kManifestMaxBytes = 1 << 20;

// An empty string is not a number here, but "007" is one: leading zeros are left to the callers
// that must refuse them.
bool release_is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" passes and "01" does not. A run of digits too large for 64 bits makes from_chars report an
// error, so it is refused, not wrapped.
std::optional<std::uint64_t> release_number(std::string_view s) {
  if (!release_is_number(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty input gives one empty
// piece; parse_semver relies on this to notice stray dots. The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> release_split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

// A purely numeric identifier may not start with a zero: "0" and "01a" pass, "01" does not.
// compare depends on this when it ranks numbers by their length.
bool release_identifier_ok(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return !(release_is_number(id) && id.size() > 1 && id[0] == '0');
}

// Decoded bytes never outnumber the base64 characters, so a buffer of the text's size is enough
// and is cut to the real length afterwards. No characters are set to be ignored, so a line break
// inside the text ends the decoding. With an end pointer given, libsodium reports success even
// when it stopped early; comparing that pointer with the end of the text is what refuses trailing
// characters.
std::optional<std::string> release_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string_view failure_kind_name(UpdateFailureKind kind) noexcept {
  return KELO_ENUM_NAMES(UpdateFailureKind, KELO_UPDATE_FAILURE_KINDS).name(kind, "Other");
}

// Install and Other share one text, so the two cannot be told apart from this result.
std::string_view check_error_text(UpdateFailureKind kind) noexcept {
  switch (kind) {
    case UpdateFailureKind::Unreachable:
      return "unreachable";
    case UpdateFailureKind::Verification:
      return "verification";
    case UpdateFailureKind::Unsupported:
      return "unsupported";
    case UpdateFailureKind::Install:
    case UpdateFailureKind::Other:
      break;
  }
  return "other";
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first because it may hold a dash: in "1.2.3+a-b" nothing is a pre-release.
  // It is checked for empty pieces and then dropped, so two versions that differ in it alone
  // compare equal.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto id : release_split(text.substr(plus + 1), '.'))
      if (id.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The first dash ends the core and later ones belong to the pre-release: "1.0.0-a-b" has the
  // single identifier "a-b". A dash with nothing after it is refused.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  const auto core = release_split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  const auto major = release_number(core[0]), minor = release_number(core[1]), patch = release_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (const auto id : release_split(pre, '.')) {
      if (!release_identifier_ok(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1. Both sides are expected to come from parse_semver, since the numeric ranking
// below needs identifiers without leading zeros.
int compare(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release ranks below the plain release with the same numbers: 1.0.0-rc comes before
  // 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = release_is_number(a.pre[i]), bn = release_is_number(b.pre[i]);
    // A numeric identifier ranks below one with letters or dashes.
    if (an != bn) return an ? -1 : 1;
    if (an) {
      // Without leading zeros the longer number is the larger: "9" against "10" is decided by 1 <
      // 2. At equal length the text comparison below gives the numeric order, so no identifier is
      // too long to rank.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    }
    if (const int c = a.pre[i].compare(b.pre[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // The shared identifiers are equal, so the version with more of them is the later one: rc comes
  // before rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string_view platform_target() noexcept {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Verification means the document is malformed; Other means it reads well but has no usable
// package for this target. Updater::check turns that difference into separate failures.
kelo::Result<Release, UpdateFailureKind> parse_manifest(std::string_view text, std::string_view target) {
  using nlohmann::json;
  if (text.size() > kManifestMaxBytes) return kelo::err(UpdateFailureKind::Verification);
  // The last argument turns exceptions off: text that does not parse comes back as a discarded
  // value.
  const auto j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kelo::err(UpdateFailureKind::Verification);
  const auto version = j.find("version");
  if (version == j.end() || !version->is_string() || !parse_semver(version->get_ref<const std::string&>()))
    return kelo::err(UpdateFailureKind::Verification);
  Release r;
  r.version = version->get<std::string>();
  if (const auto notes = j.find("notes"); notes != j.end() && !notes->is_null()) {
    if (!notes->is_string()) return kelo::err(UpdateFailureKind::Verification);
    r.notes = notes->get<std::string>();
  }
  // Without "platforms", the top-level object itself is read as the package entry, whatever the
  // target.
  const json* entry = &j;
  if (const auto platforms = j.find("platforms"); platforms != j.end()) {
    if (!platforms->is_object()) return kelo::err(UpdateFailureKind::Verification);
    const auto mine = platforms->find(std::string(target));
    if (mine == platforms->end()) return kelo::err(UpdateFailureKind::Other);
    entry = &*mine;
  }
  if (!entry->is_object()) return kelo::err(UpdateFailureKind::Verification);
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || signature == entry->end()) return kelo::err(UpdateFailureKind::Other);
  if (!url->is_string() || !signature->is_string()) return kelo::err(UpdateFailureKind::Verification);
  r.url = url->get<std::string>();
  if (!r.url.starts_with("https://")) return kelo::err(UpdateFailureKind::Other);
  auto decoded = release_base64(signature->get_ref<const std::string&>());
  if (!decoded) return kelo::err(UpdateFailureKind::Verification);
  r.signature = std::move(*decoded);
  return r;
}

kelo::Result<std::optional<Release>, UpdateFailureKind> offered_update(std::string_view manifest,
                                                                       std::string_view current,
                                                                       std::string_view target) {
  const auto installed = parse_semver(current);
  if (!installed) return kelo::err(UpdateFailureKind::Verification);
  auto release = parse_manifest(manifest, target);
  if (!release) return kelo::err(release.error());
  // The dereference relies on parse_manifest having accepted this same version string. An equal or
  // older version is a success with nothing in it, not an error.
  if (compare(*parse_semver(release->version), *installed) <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

}  // namespace desktop::update
