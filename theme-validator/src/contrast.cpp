/*
 * Turns theme value strings into colours and measures the contrast of a fixed table of foreground
 * and background pairs. Each value is trimmed and read as hex, rgb or hsl into channels and an
 * alpha; luminances follow from these, and every foreground spelling is measured against every
 * background spelling of its pair. check_contrast first refuses unreadable pair values, because
 * contrast_failures passes over them. validate_theme_for_import puts the value grammar and the
 * reserved prefix check ahead of all this.
 */
#include "theme_validator/contrast.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "kelo/utf8.hpp"
#include "theme_validator/value.hpp"

namespace theme_validator::contrast {

namespace {

struct Pair {
  std::string_view foreground, background, role;
  double minimum;
};
// Table order decides which failure check_contrast reports, as it takes the first one.
constexpr std::array<Pair, 5> kPairs = {{
    {"--ink-0", "--paper", "display text on page", 4.5},
    {"--ink-1", "--paper", "primary text on page", 4.5},
    {"--ink-1", "--paper-2", "primary text on surface", 4.5},
    {"--ink-2", "--paper", "secondary text on page", 3.0},
    {"--accent", "--paper", "accent on page", 3.0},
}};

struct Alias {
  std::string_view canonical, alias;
};
constexpr std::array<Alias, 7> kAliases = {{{"--paper", "--bg-1"},
                                            {"--paper-2", "--bg-2"},
                                            {"--paper-3", "--bg-3"},
                                            {"--ink-0", "--fg-display"},
                                            {"--ink-1", "--fg-1"},
                                            {"--ink-2", "--fg-2"},
                                            {"--ink-3", "--fg-3"}}};

int hex_nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A colour with its alpha in 0..1 (1 where the value gives none).
struct Rgba {
  Rgb rgb;
  double alpha = 1.0;
};

// Short forms take one digit per channel, long forms two. Without alpha digits the preset 255
// stays and becomes 1.
std::optional<Rgba> read_hex(std::string_view t) {
  if (!t.starts_with('#')) return std::nullopt;
  const std::string_view d = t.substr(1);
  if (d.size() != 3 && d.size() != 4 && d.size() != 6 && d.size() != 8) return std::nullopt;
  const std::size_t width = d.size() <= 4 ? 1 : 2;
  std::array<int, 4> ch{0, 0, 0, 255};
  for (std::size_t i = 0; i < d.size() / width; ++i) {
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const int n = hex_nibble(d[i * width + k]);
      if (n < 0) return std::nullopt;
      v = v * 16 + n;
    }
    // A single digit stands for itself doubled, which is a factor of 17: "a" is 10, and 10 * 17 =
    // 170 = 0xaa.
    ch[i] = width == 1 ? v * 17 : v;
  }
  return Rgba{{ch[0], ch[1], ch[2]}, ch[3] / 255.0};
}

// The whole text has to be one number: "12px" stops at the "p" and gives none.
std::optional<double> read_decimal(std::string_view s) {
  // from_chars takes no leading plus, so one is dropped here; "+-5" keeps its plus and fails.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The pieces between the function's parentheses: "," and "/" count as
// white space.
std::vector<std::string_view> function_pieces(std::string_view inner) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open. A piece opens only at a non-separator, so a run such as ", "
  // yields no empty piece.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < inner.size();) {
    const auto d = kelo::utf8::decode_one(inner.substr(i));
    const bool sep = inner[i] == ',' || inner[i] == '/' || (d.valid && kelo::utf8::is_white_space(d.cp));
    if (sep && start != std::string_view::npos) {
      pieces.push_back(inner.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!sep && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) pieces.push_back(inner.substr(start));
  return pieces;
}

// A channel from a number: clamped to 0..255, fraction cut off; NaN is 0.
int clamp_channel(double v) noexcept {
  // Converting NaN or a number beyond int to int is undefined, hence this test and the clamp
  // before the cast.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, 0.0, 255.0));
}

// An alpha from a number or a percentage, clamped to 0..1; NaN is 0, so a
// value that cannot say how opaque it is counts as invisible.
double clamp_alpha(double v) noexcept {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

std::optional<std::string_view> function_inner(std::string_view t, std::string_view short_name,
                                               std::string_view long_name) {
  std::string_view prefix;
  if (t.starts_with(long_name)) prefix = long_name;
  else if (t.starts_with(short_name)) prefix = short_name;
  else return std::nullopt;
  if (t.size() <= prefix.size() || !t.ends_with(')')) return std::nullopt;
  return t.substr(prefix.size(), t.size() - prefix.size() - 1);
}

struct Number {
  double value = 0;
  bool percent = false;
};

// The readable numbers among a function's pieces; pieces that are no number
// are passed over.
std::vector<Number> function_numbers(std::string_view inner) {
  std::vector<Number> n;
  for (auto piece : function_pieces(inner)) {
    const bool percent = piece.ends_with('%');
    while (piece.ends_with('%')) piece.remove_suffix(1);
    if (auto v = read_decimal(piece)) n.push_back({*v, percent});
  }
  return n;
}

// The fourth number is the alpha, so three numbers mean opaque; "50%" and "0.5" both give 0.5.
double alpha_of(const std::vector<Number>& n) {
  if (n.size() < 4) return 1.0;
  return clamp_alpha(n[3].percent ? n[3].value / 100.0 : n[3].value);
}

std::optional<Rgba> read_rgb(std::string_view t) {
  const auto inner = function_inner(t, "rgb(", "rgba(");
  if (!inner) return std::nullopt;
  const auto n = function_numbers(*inner);
  if (n.size() < 3) return std::nullopt;
  // 100% is 255, so 50% is 127.5, which clamp_channel cuts to 127.
  auto channel = [](const Number& x) { return clamp_channel(x.percent ? x.value * 255.0 / 100.0 : x.value); };
  return Rgba{{channel(n[0]), channel(n[1]), channel(n[2])}, alpha_of(n)};
}

// Splits the hue circle into six sectors and places c, x and 0 on the channels by sector, then
// lifts all three by m. For hsl(30, 100%, 50%), h is 0.5, c is 1, x is 0.5 and m is 0, so sector 0
// gives 255, 128, 0. The percent flags of s and l are not consulted: 50 and 50% both mean 0.5.
std::optional<Rgba> read_hsl(std::string_view t) {
  const auto inner = function_inner(t, "hsl(", "hsla(");
  if (!inner) return std::nullopt;
  const auto n = function_numbers(*inner);
  if (n.size() < 3) return std::nullopt;
  double h = std::fmod(n[0].value, 360.0);
  // fmod keeps the sign of its first argument, so -120 has to be lifted to 240.
  if (h < 0) h += 360.0;
  h /= 60.0;
  const double s = n[1].value / 100.0, l = n[2].value / 100.0;
  const double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
  const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
  const double m = l - c / 2.0;
  // h lies in 0..6, so the clamp itself changes nothing; the call matters for NaN, which fmod
  // returns for an infinite hue.
  const int sector = clamp_channel(h);
  std::array<double, 3> rgb{};
  switch (sector) {
    case 0: rgb = {c, x, 0}; break;
    case 1: rgb = {x, c, 0}; break;
    case 2: rgb = {0, c, x}; break;
    case 3: rgb = {0, x, c}; break;
    case 4: rgb = {x, 0, c}; break;
    default: rgb = {c, 0, x}; break;
  }
  // Rounded before clamp_channel, which would otherwise cut 127.5 to 127 instead of giving 128.
  auto channel = [m](double v) { return clamp_channel(std::round((v + m) * 255.0)); };
  return Rgba{{channel(rgb[0]), channel(rgb[1]), channel(rgb[2])}, alpha_of(n)};
}

std::optional<Rgba> read_colour_and_alpha(std::string_view v) {
  const std::string_view t = value::trim(v);
  if (auto c = read_hex(t)) return c;
  if (auto c = read_rgb(t)) return c;
  return read_hsl(t);
}

// Undoes the sRGB transfer curve: channels up to 10 take the straight part (10 / 255 = 0.0392),
// larger ones the power. The parameter is a double because blended channels have fractions.
double linear(double channel) noexcept {
  const double c = channel / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(double r, double g, double b) noexcept {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

// The luminance of `fg` drawn over the opaque `bg`: the page blends a
// translucent text colour with what lies beneath it, so a faint ink reads
// as little more than its background.
double luminance_over(const Rgba& fg, const Rgb& bg) noexcept {
  const double a = fg.alpha;
  // Blends the sRGB channels, before linear sees them: black at alpha 0.5 over white gives 127.5.
  auto blend = [a](int f, int b) { return a * f + (1.0 - a) * b; };
  return luminance(blend(fg.rgb.r, bg.r), blend(fg.rgb.g, bg.g), blend(fg.rgb.b, bg.b));
}

// The values of a pair key whose colour reads.
std::vector<Rgba> readable_colours(const std::vector<std::string>& values) {
  std::vector<Rgba> out;
  for (const auto& v : values) {
    if (auto c = read_colour_and_alpha(v)) out.push_back(*c);
  }
  return out;
}

}  // namespace

// A theme may hold both spellings with different values, and then both count in the checks below.
std::vector<std::string> spellings(const ParsedTheme& theme, std::string_view canonical_key) {
  std::vector<std::string> out;
  if (auto it = theme.find(std::string(canonical_key)); it != theme.end()) out.push_back(it->second);
  for (const auto& a : kAliases) {
    if (a.canonical != canonical_key) continue;
    if (auto it = theme.find(std::string(a.alias)); it != theme.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<Rgb> read_colour(std::string_view v) {
  const auto c = read_colour_and_alpha(v);
  if (!c) return std::nullopt;
  return c->rgb;
}

std::optional<double> read_alpha(std::string_view v) {
  const auto c = read_colour_and_alpha(v);
  if (!c) return std::nullopt;
  return c->alpha;
}

std::optional<double> relative_luminance(std::string_view v) {
  const auto c = read_colour(v);
  if (!c) return std::nullopt;
  return luminance(c->r, c->g, c->b);
}

// The arguments may come in either order, and for luminances of 0 or more the 0.05 keeps the
// divisor above zero.
double contrast_ratio(double l1, double l2) noexcept {
  return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

std::vector<ContrastFailure> contrast_failures(const ParsedTheme& theme) {
  std::vector<ContrastFailure> failures;
  for (const auto& p : kPairs) {
    const auto fg = readable_colours(spellings(theme, p.foreground));
    const auto bg = readable_colours(spellings(theme, p.background));
    // A pair with no readable colour on one side is skipped, not reported as failing.
    if (fg.empty() || bg.empty()) continue;
    // 21 is the highest ratio there is, 1.05 / 0.05 for black on white, so it works as the
    // starting point of a minimum.
    double smallest = 21.0;
    for (const auto& f : fg) {
      for (const auto& b : bg) {
        const double under = luminance(b.rgb.r, b.rgb.g, b.rgb.b);
        smallest = std::min(smallest, contrast_ratio(luminance_over(f, b.rgb), under));
      }
    }
    // The unrounded ratio decides: 4.496 fails a minimum of 4.5, although the error text prints it
    // as 4.50.
    if (p.minimum > smallest) {
      failures.push_back({std::string(p.foreground), std::string(p.background), std::string(p.role), smallest,
                          p.minimum});
    }
  }
  return failures;
}

// Readability is settled for all pairs before any ratio is taken. A keyword such as "white" passes
// the value grammar but is no colour to the readers above, so under a pair key it ends as
// InvalidValue.
kelo::Result<void, ThemeError> check_contrast(const ParsedTheme& theme) {
  for (const auto& p : kPairs) {
    for (const auto key : {p.foreground, p.background}) {
      for (const auto& v : spellings(theme, key)) {
        if (!relative_luminance(v)) return kelo::err(ThemeError::with_key(ThemeErrorKind::InvalidValue, std::string(key)));
      }
    }
  }
  const auto failures = contrast_failures(theme);
  if (failures.empty()) return {};
  const auto& f = failures.front();
  return kelo::err(ThemeError::low_contrast(f.foreground, f.background, f.ratio, f.minimum));
}

}  // namespace theme_validator::contrast

namespace theme_validator {

// The order of the steps decides which error wins: a theme with both a reserved key and poor
// contrast reports ReservedKey.
kelo::Result<ParsedTheme, ThemeError> validate_theme_for_import(std::string_view json_text) {
  auto theme = value::validate_theme(json_text);
  if (!theme) return theme;
  // The map iterates in byte order, so the smallest reserved key is the one named.
  for (const auto& [key, v] : *theme) {
    if (schema::is_reserved_key(key)) return kelo::err(ThemeError::with_key(ThemeErrorKind::ReservedKey, key));
  }
  // The check returns a Result<void>, so its error has to be wrapped again for this return type.
  if (auto ok = contrast::check_contrast(*theme); !ok) return kelo::err(ok.error());
  return theme;
}

}  // namespace theme_validator
