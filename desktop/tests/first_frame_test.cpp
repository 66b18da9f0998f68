/*
 * Reads both `--bg` colours from the app's stylesheet and checks that `first_frame_background`
 * returns the matching one for several mixes of dark preference, theme name and environment
 * string. A colour changed on one side alone fails the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "desktop/gtk_shell.hpp"

namespace first_frame_test {

// The page's body is `--bg`, given as light-dark(LIGHT, DARK) in its stylesheet.
std::pair<std::string, std::string> page_backgrounds() {
  std::ifstream in(KELO_UI_APP_CSS);
  std::stringstream css;
  css << in.rdbuf();
  std::smatch m;
  // The match keeps iterators into this string, so it needs a name and must live until the return
  // has copied both groups.
  const std::string text = css.str();
  if (!std::regex_search(text, m, std::regex(R"(--bg:\s*light-dark\((#[0-9a-fA-F]{6}),\s*(#[0-9a-fA-F]{6})\))")))
    return {};
  return {m[1], m[2]};
}

TEST(FirstFrame, IsThePagesBackgroundInTheLightOrDarkTheViewChooses) {
  const auto [light, dark] = page_backgrounds();
  // An unreadable file and a reworded declaration both end here, as two empty strings.
  ASSERT_FALSE(light.empty()) << "no --bg in " << KELO_UI_APP_CSS;
  struct Case {
    bool prefer_dark;
    std::string_view theme, env;
    bool dark;
  };
  const Case cases[] = {
      {false, "Adwaita", "", false},
      {true, "Adwaita", "", true},
      {false, "Adwaita-dark", "", true},
      {false, "Arc-Darker", "", false},
      {false, "Adwaita", "Adwaita:dark", true},
      {false, "Adwaita", "Adwaita:light", false},
      {false, "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::first_frame_background(c.prefer_dark, c.theme, c.env), c.dark ? dark : light)
        << c.prefer_dark << " " << c.theme << " " << c.env;
}

}  // namespace first_frame_test
