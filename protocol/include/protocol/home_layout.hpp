// Cards of the home page, kept in the preference record.
//
// Still minimal here: the array codec reads and writes only the empty list
// (see home_layout.cpp).
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::home_layout {

struct HomeCardOption {
  std::string key;
  std::string value;
  friend bool operator==(const HomeCardOption&, const HomeCardOption&) = default;
};

struct HomeCard {
  std::string id;
  std::string kind;
  std::uint8_t span = 1;
  std::vector<HomeCardOption> options;
  friend bool operator==(const HomeCard&, const HomeCard&) = default;
};

struct HomeCardsError {
  friend bool operator==(const HomeCardsError&, const HomeCardsError&) = default;
};

struct HomeCardsRead {
  std::vector<HomeCard> cards;
  std::size_t consumed = 0;  // bytes up to and including the closing bracket
};

// Reads the array that begins `text`.
kelo::Result<HomeCardsRead, HomeCardsError> parse_home_cards_array(std::string_view text);

// Appends the canonical array of the cards.
void push_home_cards(prefs::TextBuffer& out, const std::vector<HomeCard>& cards);

// Record form.
void to_json(nlohmann::ordered_json& j, const HomeCard& card);

}  // namespace protocol::home_layout
