// Placeholder codec of the home-card array: reads and writes the empty array
// only. The full reader, writer and write guard replace this file.
#include "protocol/home_layout.hpp"

#include <nlohmann/json.hpp>

namespace protocol::home_layout {

kelo::Result<HomeCardsRead, HomeCardsError> parse_home_cards_array(std::string_view text) {
  if (text.starts_with("[]")) return HomeCardsRead{{}, 2};
  return kelo::err(HomeCardsError{});
}

void push_home_cards(prefs::TextBuffer& out, const std::vector<HomeCard>&) { out.append("[]"); }

void to_json(nlohmann::ordered_json& j, const HomeCard& card) {
  j = nlohmann::ordered_json::object();
  j["id"] = card.id;
  j["kind"] = card.kind;
  j["span"] = card.span;
}

}  // namespace protocol::home_layout
