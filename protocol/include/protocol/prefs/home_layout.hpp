// Cards of the home page, kept in the preference record. The stored array is
// read leniently (a card that does not read is dropped, never failing the
// record) and written canonically; a list must pass the write guard before it
// is stored.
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
#include "protocol/prefs/record_error.hpp"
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

// Whether the list may be stored: at most 64 cards; id 1..64 bytes, kind
// 1..32 bytes, span 1..4, at most 8 options with keys distinct after NFC,
// keys 1..32 bytes, values at most 1024 bytes, all keys and values together
// at most 8192 bytes. Lengths are those of the stored texts.
bool home_cards_are_writable(const std::vector<HomeCard>& cards);

// Record form: id, kind, span, and options (an object sorted by key) only
// when there are any.
void to_json(nlohmann::ordered_json& j, const HomeCard& card);

namespace home_card_options {
// The options object of the record form; `{}` for none.
std::string serialize(const std::vector<HomeCardOption>& options);
}  // namespace home_card_options

// Reads the record form (the `cards` argument of the web UI): an array of
// card objects; "id" and "kind" strings are required, "span" an integer from
// 0 to 255 (absent means 1), "options" an object of strings. The limits are
// the write guard's business.
kelo::Result<HomeCard, prefs::RecordError> home_card_from_record(const nlohmann::json& j);
kelo::Result<std::vector<HomeCard>, prefs::RecordError> home_cards_from_record(const nlohmann::json& j);

}  // namespace protocol::home_layout
