// The theme validator: JSON shape, key syntax, value grammar, ornaments, the
// contrast pairs and the import entry point.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testkit/oracle.hpp"
#include "theme_validator/contrast.hpp"
#include "theme_validator/ornament.hpp"
#include "theme_validator/value.hpp"

namespace theme_validator_test {

namespace {

using theme_validator::ParsedTheme;
using theme_validator::ThemeError;
using theme_validator::ThemeErrorKind;
namespace contrast = theme_validator::contrast;
namespace schema = theme_validator::schema;
namespace value = theme_validator::value;
namespace ornament = theme_validator::ornament;

// A theme that passes every check.
ParsedTheme good_theme() {
  ParsedTheme t;
  // Every required key starts as a mid grey, which passes the value grammar, so a missing key
  // can't be the reason a case fails.
  for (const auto k : schema::kRequiredKeys) t[std::string(k)] = "#888888";
  // These overrides are what make the theme pass the contrast pairs. Left at #888888, a text
  // colour on white would reach only about 3.5, under the 4.5 that --ink-0 and --ink-1 need.
  t["--paper"] = "#ffffff";
  t["--paper-2"] = "#f4f4f4";
  t["--ink-0"] = "#000000";
  t["--ink-1"] = "#111111";
  t["--ink-2"] = "#444444";
  t["--accent"] = "#0050c0";
  return t;
}

// The dump is compact and begins with the opening brace directly followed by the first member,
// which the repeated-key test relies on when it inserts text at index 1.
std::string json_of(const ParsedTheme& t) { return nlohmann::json(t).dump(); }

// Success and failure become one string, so a table can hold the exact error JSON or "ok". The
// parsed theme itself is dropped here.
std::string error_text(const kelo::Result<ParsedTheme, ThemeError>& r) {
  return r ? "ok" : theme_validator::error::to_json_text(r.error());
}

}  // namespace

TEST(ThemeSchema, ShapeAndKeys) {
  // Two required keys are removed, yet the expected error names one. The search isn't
  // alphabetical: an empty object reports --paper, although --accent-on is required too and sorts
  // before it.
  ParsedTheme all_but = good_theme();
  all_but.erase("--warning");
  all_but.erase("--accent-on");
  // At 128 levels the text still parses, so the error is InvalidValue for a value that isn't a
  // string. The other required keys are absent as well, which shows that values are judged before
  // missing keys.
  std::string deep = R"({"--paper": )";
  for (int i = 0; i < 127; ++i) deep += "[";  // the object and 127 arrays: 128 levels
  for (int i = 0; i < 127; ++i) deep += "]";
  deep += "}";
  // One more array makes 129 levels, and the refusal moves to the parser: a ParseError with a line
  // instead of an InvalidValue with a key.
  std::string too_deep = R"({"--paper": )";
  for (int i = 0; i < 128; ++i) too_deep += "[";
  for (int i = 0; i < 128; ++i) too_deep += "]";
  too_deep += "}";
  // The longest accepted key: two dashes and 64 characters. The case that appends one more "a" has
  // 65 after the dashes and is refused.
  const std::string key66 = "--" + std::string(64, 'a');
  // Adds or replaces one entry in a passing theme, so an error can come only from that entry. The
  // key cases use "1", which the grammar accepts, leaving the key as the sole cause.
  auto with = [](std::string key, std::string v) {
    ParsedTheme t = good_theme();
    t[std::move(key)] = std::move(v);
    return json_of(t);
  };
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[1]", R"({"kind":"ParseError"})"},
      {R"("x")", R"({"kind":"ParseError"})"},
      {"3", R"({"kind":"ParseError"})"},
      {"{", R"({"kind":"ParseError","line":1})"},
      {"{\n\"--paper\": \"#fff\",\n oops}", R"({"kind":"ParseError","line":3})"},
      {"{} x", R"({"kind":"ParseError","line":1})"},
      {"{}", R"({"kind":"MissingKey","key":"--paper"})"},
      {json_of(all_but), R"({"kind":"MissingKey","key":"--accent-on"})"},
      {R"({"--zz": 1, "abc": "x"})", R"({"kind":"InvalidValue","key":"--zz"})"},
      {deep, R"({"kind":"InvalidValue","key":"--paper"})"},
      {too_deep, R"({"kind":"ParseError","line":1})"},
      {with(key66, "1"), "ok"},
      {with(key66 + "a", "1"), R"({"kind":"InvalidValue","key":"--)" + std::string(65, 'a') + R"("})"},
      {with("--", "1"), R"({"kind":"InvalidValue","key":"--"})"},
      {with("-a", "1"), R"({"kind":"InvalidValue","key":"-a"})"},
      {with("--a b", "1"), R"({"kind":"InvalidValue","key":"--a b"})"},
      {with("--a.b", "1"), R"({"kind":"InvalidValue","key":"--a.b"})"},
      {with("--Paper", "1"), "ok"},
      {with("--_brand", "1"), "ok"},  // the reserved prefix is the import's rule
      {with("--ink-3", " #fff "), "ok"},
      {with("--ink-3", "url(x)"), R"({"kind":"InvalidValue","key":"--ink-3"})"},
  };
  // The trace is cut to 80 characters because whole themes and the nested arrays would flood the
  // failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(error_text(value::validate_theme(c.text)), c.want);
  }
}

TEST(ThemeSchema, TheLastRepeatedKeyWinsAndValuesStayUntrimmed) {
  ParsedTheme t = good_theme();
  // Without this erase the dump would hold its own --ink-3 after the inserted pair, and that one
  // would win.
  t.erase("--ink-3");
  std::string text = json_of(t);
  // The earlier duplicate is the number 5, which would be refused as a final value. Parsing must
  // therefore succeed by judging only the value that survives.
  text.insert(1, R"("--ink-3": 5, "--ink-3": " #abc ", )");
  auto parsed = schema::parse_theme(text);
  ASSERT_TRUE(parsed) << error_text(parsed);
  EXPECT_EQ(parsed->at("--ink-3"), " #abc ");
}

TEST(ThemeValue, Grammar) {
  // Numbers inside a colour function aren't range checked, so rgb(999,0,0) passes. Trimming covers
  // Unicode spaces such as U+00A0 and U+2003, and a bare word may have up to 24 letters.
  const char* accepted[] = {"#abc", "#ABCD", "#a1b2c3", "#a1b2c3d4", " #fff ", "rgb(1, 2, 3)", "RGBA(1 2 3 / 50%)",
                            "hsla(10,20%,30%,0.5)", "transparent", "bold", "abcdefghijklmnopqrstuvwx", "0", ".5",
                            "5.", "-0.02em", "+3", "12px", "1.25rem", "100%", "\u00a0bold\u2003", "rgb(999,0,0)"};
  // The 25-letter word is one past the limit. A sign is fine on a plain number but not inside a
  // colour function, and a line break within the value is refused even between arguments.
  const char* refused[] = {"", "   ", "#abcde", "#ggg", "rgb()", "rgb(", "rgb(-1,0,0)", "rgb(1,2,3", "rgb(var(--x))",
                           "hwb(0 0% 0%)", "(1)", "sans-serif", "Inter, serif", "1.2.3", "1e3", "10pixel", "--5",
                           ".", "%", "abcdefghijklmnopqrstuvwxy", "calc(1px + 2px)", "url(a.png)", "var(--x)",
                           "rgb(1,2,3)\n"  "x", "rgb(1\n,2,3)"};
  for (const char* v : accepted) EXPECT_TRUE(value::is_allowed_value(v)) << v;
  for (const char* v : refused) EXPECT_FALSE(value::is_allowed_value(v)) << v;
}

TEST(ThemeOrnament, KeysAndWords) {
  struct Case {
    const char* key;
    const char* value;
    bool known;
    ornament::KeyKind kind;
  };
  // The word and the kind are checked separately. Only an Ornament key restricts its words:
  // --surface-fold refuses "12px", while Token and Other keys take it. Words are trimmed but
  // case-sensitive. Near misses such as --space-10 beside --space-9 pin where the Token names end.
  const Case cases[] = {
      {"--box-frame", " thick ", true, ornament::KeyKind::Ornament},
      {"--box-frame", "Thick", false, ornament::KeyKind::Ornament},
      {"--box-ribbon", "band", true, ornament::KeyKind::Ornament},
      {"--surface-ribbon", "band", true, ornament::KeyKind::Other},
      {"--chrome-edge", "12px", true, ornament::KeyKind::Other},
      {"--chrome-texture", "grain", true, ornament::KeyKind::Ornament},
      {"--surface-perforation", "both", true, ornament::KeyKind::Ornament},
      {"--surface-fold", "12px", false, ornament::KeyKind::Ornament},
      {"--tint", "12px", true, ornament::KeyKind::Token},
      {"--space-9", "4px", true, ornament::KeyKind::Token},
      {"--tracking-caps", "1px", true, ornament::KeyKind::Token},
      {"--space-10", "4px", true, ornament::KeyKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ornament::is_known(c.key, c.value), c.known);
    EXPECT_EQ(ornament::classify_key(c.key).kind, c.kind);
  }
}

TEST(ThemeContrast, ReadsColours) {
  struct Case {
    const char* value;
    // Empty means the value can't be read as a colour; read_alpha must then be empty too, and the
    // alpha column is ignored.
    std::optional<contrast::Rgb> rgb;
    double alpha;
  };
  // Short hex digits are doubled, so the alpha digit 8 becomes 0x88, or 136/255. Percent channels
  // truncate while hsl rounds: 50% is 127.5 and reads as 127, but hsl(120, 100%, 25%) also lands
  // on 127.5 and reads as 128. Hues wrap (480 is 120, -120 is 240), channels and alpha clamp, and
  // a malformed number such as 1.2.3 is skipped rather than read as a channel.
  const Case cases[] = {
      {"#abc", contrast::Rgb{0xaa, 0xbb, 0xcc}, 1},
      {"#abc8", contrast::Rgb{0xaa, 0xbb, 0xcc}, 0x88 / 255.0},
      {"#0000", contrast::Rgb{0, 0, 0}, 0},
      {"#ffffff00", contrast::Rgb{255, 255, 255}, 0},
      {"#102030c0", contrast::Rgb{0x10, 0x20, 0x30}, 0xc0 / 255.0},
      {"rgba(0,0,0,0.1)", contrast::Rgb{0, 0, 0}, 0.1},
      {"rgba(0,0,0,0)", contrast::Rgb{0, 0, 0}, 0},
      {"rgb(0 0 0 / 40%)", contrast::Rgb{0, 0, 0}, 0.4},
      {"rgba(0,0,0,7)", contrast::Rgb{0, 0, 0}, 1},
      {"rgba(0,0,0,-1)", contrast::Rgb{0, 0, 0}, 0},
      {"rgb(50%, 50%, 50%)", contrast::Rgb{127, 127, 127}, 1},
      {"rgb(999, 0, 0)", contrast::Rgb{255, 0, 0}, 1},
      {"rgb(1.2.3 10 20 30)", contrast::Rgb{10, 20, 30}, 1},
      {" rgb(1/2/3) ", contrast::Rgb{1, 2, 3}, 1},
      {"hsl(120, 100%, 25%)", contrast::Rgb{0, 128, 0}, 1},
      {"hsl(480, 100%, 50%)", contrast::Rgb{0, 255, 0}, 1},
      {"hsl(0, 0%, 100%)", contrast::Rgb{255, 255, 255}, 1},
      {"hsl(-120, 100%, 50%)", contrast::Rgb{0, 0, 255}, 1},
      {"hsla(240 100 50 / 0.5)", contrast::Rgb{0, 0, 255}, 0.5},
      {"hsla(240 100% 50% / 0%)", contrast::Rgb{0, 0, 255}, 0},
      {"#abcz", std::nullopt, 0},  // a fourth digit is the alpha, and this one is none
      {"rgb(1, 2)", std::nullopt, 0},
      {"RGB(1, 2, 3)", std::nullopt, 0},
      {"teal", std::nullopt, 0},
      {"#abcde", std::nullopt, 0},
      {"rgb(", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(contrast::read_colour(c.value), c.rgb);
    if (c.rgb) EXPECT_NEAR(*contrast::read_alpha(c.value), c.alpha, 1e-12);
    else EXPECT_FALSE(contrast::read_alpha(c.value));
  }
}

TEST(ThemeContrast, PairsAndImport) {
  auto with = [](std::initializer_list<std::pair<const char*, const char*>> changes) {
    ParsedTheme t = good_theme();
    for (const auto& [k, v] : changes) t[k] = v;
    return json_of(t);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The checks run in order: value grammar, reserved prefix, unreadable pair colours, then low
  // contrast. Ratios are compared before rounding, so #959595 at about 2.996 fails a minimum of 3
  // though it prints as 3.00. --paper-2 is set to white for #767676 because on #f4f4f4 it would
  // reach only about 4.13. Blending keeps fractions: half-opaque black on white is 127.5, giving
  // 3.98. An alias takes the place of its key, but the error names the key, as --bg-1 does for
  // --paper.
  const Case cases[] = {
      {"black on white", with({{"--ink-0", "#000"}, {"--paper", "#fff"}}), "ok"},
      {"#767676 passes", with({{"--ink-1", "#767676"}, {"--paper-2", "#fff"}}), "ok"},
      {"#777777 fails", with({{"--ink-1", "#777777"}, {"--paper-2", "#fff"}}),
       R"({"kind":"LowContrast","key":"--ink-1","against":"--paper","ratio":"4.48","min":"4.5"})"},
      {"#959595 fails at 3.00", with({{"--ink-2", "#959595"}}),
       R"({"kind":"LowContrast","key":"--ink-2","against":"--paper","ratio":"3.00","min":"3"})"},
      {"the alias is read too", with({{"--bg-1", "#333333"}}),
       R"({"kind":"LowContrast","key":"--ink-0","against":"--paper","ratio":"1.66","min":"4.5"})"},
      {"an unreadable alias", with({{"--fg-display", "bold"}}), R"({"kind":"InvalidValue","key":"--ink-0"})"},
      {"a keyword accent", with({{"--accent", "teal"}}), R"({"kind":"InvalidValue","key":"--accent"})"},
      {"capital RGB", with({{"--paper-2", "RGB(255,255,255)"}}), R"({"kind":"InvalidValue","key":"--paper-2"})"},
      {"unreadable beats low", with({{"--accent", "teal"}, {"--ink-0", "#fff"}}),
       R"({"kind":"InvalidValue","key":"--accent"})"},
      {"two numbers only", with({{"--ink-2", "rgb(1, 2)"}}), R"({"kind":"InvalidValue","key":"--ink-2"})"},
      {"keys outside the pairs", with({{"--ink-3", "inherit"}, {"--paper-3", "auto"}}), "ok"},
      {"reserved", with({{"--_brand", "#fff"}}), R"({"kind":"ReservedKey","key":"--_brand"})"},
      {"reserved alone", with({{"--_", "1"}}), R"({"kind":"ReservedKey","key":"--_"})"},
      {"reserved, bad value", with({{"--_brand", "url(x)"}}), R"({"kind":"InvalidValue","key":"--_brand"})"},
      {"reserved before contrast", with({{"--_brand", "#fff"}, {"--ink-1", "#fff"}}),
       R"({"kind":"ReservedKey","key":"--_brand"})"},
      // A translucent text colour is measured blended over its background.
      {"invisible short hex", with({{"--ink-0", "#0000"}}),
       R"({"kind":"LowContrast","key":"--ink-0","against":"--paper","ratio":"1.00","min":"4.5"})"},
      {"invisible long hex", with({{"--ink-1", "#00000000"}}),
       R"({"kind":"LowContrast","key":"--ink-1","against":"--paper","ratio":"1.00","min":"4.5"})"},
      {"invisible rgba", with({{"--ink-2", "rgba(0,0,0,0)"}}),
       R"({"kind":"LowContrast","key":"--ink-2","against":"--paper","ratio":"1.00","min":"3"})"},
      {"invisible alias", with({{"--fg-display", "hsla(0, 0%, 0%, 0)"}}),
       R"({"kind":"LowContrast","key":"--ink-0","against":"--paper","ratio":"1.00","min":"4.5"})"},
      {"invisible accent", with({{"--accent", "#0050c000"}}),
       R"({"kind":"LowContrast","key":"--accent","against":"--paper","ratio":"1.00","min":"3"})"},
      {"half-opaque black reads grey", with({{"--ink-1", "rgba(0,0,0,50%)"}}),
       R"({"kind":"LowContrast","key":"--ink-1","against":"--paper","ratio":"3.98","min":"4.5"})"},
      {"nearly opaque black passes", with({{"--ink-1", "#000000e6"}, {"--ink-0", "rgba(0 0 0 / 0.9)"}}), "ok"},
      {"opaque alpha digits pass", with({{"--ink-0", "#000f"}, {"--ink-1", "#111111ff"}}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(theme_validator::validate_theme_for_import(c.text)), c.want);
  }
  // The ratio behind "#767676 passes".
  EXPECT_NEAR(contrast::contrast_ratio(*contrast::relative_luminance("#767676"), 1.0), 4.54, 0.005);
  // The extremes give (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_NEAR(contrast::contrast_ratio(*contrast::relative_luminance("#000"), *contrast::relative_luminance("#fff")),
              21.0, 1e-12);
  // Every failing pair is listed, in table order.
  ParsedTheme low = good_theme();
  // White text fails on both --paper and --paper-2, and a white accent adds one failure, hence
  // three. The import reports just the first of such a list.
  low["--ink-1"] = "#fff";
  low["--accent"] = "#fff";
  const auto failures = contrast::contrast_failures(low);
  // A fatal assertion, since the lines below index into the list.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].role, "primary text on page");
  EXPECT_EQ(failures[1].role, "primary text on surface");
  EXPECT_EQ(failures[2].foreground, "--accent");
}

TEST(ThemeError, MembersInOrder) {
  // The ratio is printed with two decimals, so 4.4849 becomes 4.48, while the minimum drops
  // trailing zeros.
  ThemeError e = ThemeError::low_contrast("--ink-1", "--paper", 4.4849, 4.5);
  e.line = 7;
  EXPECT_EQ(theme_validator::error::to_json_text(e),
            R"({"kind":"LowContrast","key":"--ink-1","line":7,"against":"--paper","ratio":"4.48","min":"4.5"})");
  // The JSON value sorts its members by name; only the text form keeps the fixed order.
  EXPECT_EQ(theme_validator::error::to_json_value(e).dump(),
            R"({"against":"--paper","key":"--ink-1","kind":"LowContrast","line":7,"min":"4.5","ratio":"4.48"})");
  // Members that aren't set are left out, not written as null.
  EXPECT_EQ(theme_validator::error::to_json_text(ThemeError::of(ThemeErrorKind::InvalidName)), R"({"kind":"InvalidName"})");
}

// The ratios against a public WCAG 2 implementation, and JSON acceptance
// against JSON.parse. Left out of the corpus on purpose: escaped lone
// surrogates, numbers beyond the double range and nesting past 128 levels,
// which the validator refuses and JSON.parse takes.
TEST(ThemeOracles, RatiosAndJsonAcceptance) {
  if (!testkit::oracles_available()) return;
  // The fixed seed makes a failing pair repeat from run to run.
  std::mt19937 rng(20260217);
  std::uniform_int_distribution<int> channel(0, 255);
  nlohmann::json pairs = nlohmann::json::array();
  std::vector<std::pair<contrast::Rgb, contrast::Rgb>> ours;
  for (int i = 0; i < 300; ++i) {
    contrast::Rgb a{channel(rng), channel(rng), channel(rng)}, b{channel(rng), channel(rng), channel(rng)};
    // Neither inner list starts with a string, so nlohmann::json builds nested arrays here and not
    // an object.
    pairs.push_back({{a.r, a.g, a.b}, {b.r, b.g, b.b}});
    ours.emplace_back(a, b);
  }
  const std::vector<std::string> texts = {
      "{}", "{,}", R"({"a":1,})", "[1,]", "{'a':1}", R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":.5})",
      R"({"a":1e5})", R"({"a":1E+5})", R"({"a":-0})", R"({"a":-1.5e-3})", R"({"a":1e})", R"({"a":0x10})",
      R"({"a":+1})", R"({"a":"\u0041"})", R"({"a":"\x41"})", "{\"a\":\"tab\there\"}", R"({"a":"\/"})",
      R"({"a":"\u00e"})", R"({"a":"\ud83d\ude00"})", R"({"a":true,"a":null})", " \n\t{ } \r\n", "{} {}", "{}x",
      R"({"a":[1,{"b":[]}]})", R"({"a":NaN})", R"({"a":Infinity})", R"({"a":undefined})", "{/*c*/}", "", " ",
      "null", R"("x")", R"({"a":1 2})", R"({"a" 1})", "{\"a\":\"x\u00e9\"}", R"({"":""})", R"({"a":tru})",
      "\u00a0{}", "\ufeff{}", "{\"a\":\"\n\"}", R"({"a":"\"})", R"({"a":[}})"};
  // The output is read strictly in order: one ratio line for each pair, then one verdict line for
  // each text.
  const auto run = testkit::run_oracle("theme_contrast.mjs", nlohmann::json{{"pairs", pairs}, {"texts", texts}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream out(run.out);
  std::string line;
  for (const auto& [a, b] : ours) {
    ASSERT_TRUE(std::getline(out, line));
    const double theirs = std::stod(line);
    auto lum = [](const contrast::Rgb& c) {
      return *contrast::relative_luminance("rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                                           std::to_string(c.b) + ")");
    };
    const double mine = contrast::contrast_ratio(lum(a), lum(b));
    EXPECT_NEAR(mine, theirs, 1e-9) << line;
    const double cents = mine * 100;
    // The two ratios may differ by up to 1e-9, enough to round apart at a tie such as 4.485. Those
    // within 1e-6 of half a cent are skipped; the allowed difference is only 1e-7 in cents.
    if (std::abs(cents - std::floor(cents) - 0.5) > 1e-6) {
      EXPECT_EQ(ThemeError::low_contrast("a", "b", mine, 1).ratio,
                ThemeError::low_contrast("a", "b", theirs, 1).ratio);
    }
  }
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(out, line));
    const auto parsed = schema::parse_theme(t);
    // Only a ParseError with a line counts as a syntax refusal. Texts like "null" are valid JSON
    // that the validator turns down without a line, and "{}" fails for a missing key, so both must
    // match an "accept".
    const bool refused = !parsed && parsed.error().kind == ThemeErrorKind::ParseError && parsed.error().line;
    EXPECT_EQ(refused ? "reject" : "accept", line) << t;
  }
}

}  // namespace theme_validator_test
