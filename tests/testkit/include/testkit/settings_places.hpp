// The settings places that texts send a person to, checked against the web
// UI: the section titles are read from the settings sections' source, where
// each section is written as <Section id="..." title="...">.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/settings_places.hpp"

namespace testkit {

// The titles of the settings sections under the repository root.
inline std::set<std::string> settings_section_titles(const std::filesystem::path& root) {
  std::set<std::string> titles;
  const std::regex section(R"re(<Section\s+id="[^"]*"\s+title="([^"]+)")re");
  for (const auto& entry : std::filesystem::directory_iterator(root / "ui/src/ui/settings/sections")) {
    std::ifstream in(entry.path());
    const std::string source{std::istreambuf_iterator<char>(in), {}};
    for (std::sregex_iterator it(source.begin(), source.end(), section), end; it != end; ++it)
      titles.insert((*it)[1].str());
  }
  return titles;
}

// Every mention of "Settings, " in the text that does not go on with the
// title of a place of the table.
inline std::vector<std::string> unknown_settings_places(std::string_view text) {
  std::vector<std::string> unknown;
  constexpr std::string_view kSettings = "Settings, ";
  for (auto at = text.find(kSettings); at != std::string_view::npos; at = text.find(kSettings, at + 1)) {
    const std::string_view rest = text.substr(at);
    bool known = false;
    for (const auto place : kelo::settings_places::kAll) known = known || rest.starts_with(place);
    if (!known) unknown.emplace_back(rest.substr(0, 40));
  }
  return unknown;
}

}  // namespace testkit
