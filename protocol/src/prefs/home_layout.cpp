/*
 * Reads, checks and writes the cards of the home layout, as canonical text and as nlohmann
 * records. The text reader drops a bad card and keeps the rest, while the record reader fails on
 * the first bad one. Neither applies every limit: home_cards_are_writable holds the full set, and
 * push_home_cards writes without testing it. Option keys are compared and sorted by bytes, in the
 * text form after NFC.
 */
#include "protocol/prefs/home_layout.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"
#include "protocol/prefs/write.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::home_layout {

using prefs::RecordError;
namespace {

using json_tree::JsonValue;

// The size limits count bytes, not characters. The text reader applies only those for id and kind;
// the others are tested in home_cards_are_writable.
constexpr std::size_t kMaxCards = 64;
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxKindBytes = 32;
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxOptionKeyBytes = 32;
constexpr std::size_t kMaxOptionValueBytes = 1024;
// Counts keys and values over all cards together. A single card with eight values of 1024 bytes is
// already over it, since its keys count too.
constexpr std::size_t kMaxOptionBytesTotal = 8192;

// The first "options" member of a card object, if any.
const JsonValue* member(const JsonValue::Object& m, std::string_view key) {
  return json_tree::find(m, key);
}

std::vector<HomeCardOption> options_from_json(const JsonValue::Object& members) {
  std::vector<HomeCardOption> out;
  for (const auto& mem : members) {
    const std::string* value = mem.value.as_string();
    // An option whose value is not a string is skipped without failing the card.
    if (!value) continue;
    std::string key = nfc(mem.key);
    // The last of several keys equal in NFC wins: b=1, a=2, b=3 first loses b=1 and ends as a=2,
    // b=3. This has to run before key is moved from below.
    std::erase_if(out, [&](const HomeCardOption& o) { return o.key == key; });
    out.push_back(HomeCardOption{std::move(key), nfc(*value)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HomeCardOption& a, const HomeCardOption& b) { return a.key < b.key; });
  return out;
}

// An empty result tells the caller to leave this card out. A missing, empty or non-string id or
// kind, or a bad span, costs the whole card.
std::optional<HomeCard> card_from_json(const JsonValue& v) {
  const JsonValue::Object* m = v.as_object();
  if (!m || m->empty()) return std::nullopt;
  const JsonValue* id = json_tree::find(*m, "id");
  if (!id || !id->as_string() || id->as_string()->empty()) return std::nullopt;
  const JsonValue* kind = json_tree::find(*m, "kind");
  if (!kind || !kind->as_string() || kind->as_string()->empty()) return std::nullopt;
  HomeCard card;
  if (const JsonValue* span = json_tree::find(*m, "span")) {
    const json_tree::JsonInteger* n = span->as_integer();
    // Tested before the cast to eight bits, which would turn 257 into 1. Spans 1 to 4 pass; 0, 5,
    // -2 and the string "2" do not. A card without a span keeps the value a new HomeCard starts
    // with.
    if (!n || n->negative || n->magnitude < 1 || n->magnitude > 4) return std::nullopt;
    card.span = static_cast<std::uint8_t>(n->magnitude);
  }
  card.id = nfc(*id->as_string());
  card.kind = nfc(*kind->as_string());
  // Measured after NFC, since normalizing can change the length: e with a combining acute takes 3
  // bytes, its composed form 2.
  if (card.id.size() > kMaxIdBytes || card.kind.size() > kMaxKindBytes) return std::nullopt;
  // Options of another type than object are ignored and the card stays, unlike a bad span.
  if (const JsonValue* opts = member(*m, "options"))
    if (const JsonValue::Object* om = opts->as_object()) card.options = options_from_json(*om);
  return card;
}

// Options in NFC, stably sorted by their NFC key.
std::vector<HomeCardOption> sorted_nfc_options(const std::vector<HomeCardOption>& options) {
  std::vector<HomeCardOption> out;
  out.reserve(options.size());
  // Normalizing must come before the sort because it can change the order: decomposed é begins
  // with the byte of e and sorts before f, composed é sorts after it.
  for (const auto& o : options) out.push_back({nfc(o.key), nfc(o.value)});
  std::stable_sort(out.begin(), out.end(),
                   [](const HomeCardOption& a, const HomeCardOption& b) { return a.key < b.key; });
  return out;
}

}  // namespace

// Fails only when the array itself cannot be parsed.
kelo::Result<HomeCardsRead, HomeCardsError> parse_home_cards_array(std::string_view text) {
  json_tree::JsonParser p(text, 64, false);
  auto elems = p.parse_top_level_array_spanned();
  if (!elems) return kelo::err(HomeCardsError{});
  HomeCardsRead out;
  for (const auto& e : *elems)
    if (auto card = card_from_json(e.value)) out.cards.push_back(std::move(*card));
  // Taken from the parser, not from the kept cards, so the caller also steps over the cards that
  // were dropped.
  out.consumed = p.position();
  return out;
}

// Members go out in key order: id, kind, options, span. Empty options and a span of 1 are left
// out, while an empty card list still writes [].
void push_home_cards(prefs::TextBuffer& out, const std::vector<HomeCard>& cards) {
  out.push_back('[');
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const HomeCard& c = cards[i];
    if (i) out.push_back(',');
    out.append("{\"id\":");
    prefs::push_nfc_string(out, c.id);
    out.append(",\"kind\":");
    prefs::push_nfc_string(out, c.kind);
    if (!c.options.empty()) {
      out.append(",\"options\":{");
      bool first = true;
      for (const auto& o : sorted_nfc_options(c.options)) {
        if (!first) out.push_back(',');
        first = false;
        // Plain push_string is enough here, as sorted_nfc_options has already normalized keys and
        // values.
        prefs::push_string(out, o.key);
        out.push_back(':');
        prefs::push_string(out, o.value);
      }
      out.push_back('}');
    }
    if (c.span > 1) {
      out.append(",\"span\":");
      prefs::push_uint(out, c.span);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// An empty list passes. Lengths are measured on the strings as stored, without NFC.
bool home_cards_are_writable(const std::vector<HomeCard>& cards) {
  if (cards.size() > kMaxCards) return false;
  std::size_t total = 0;
  for (const auto& c : cards) {
    if (c.id.empty() || c.id.size() > kMaxIdBytes) return false;
    if (c.kind.empty() || c.kind.size() > kMaxKindBytes) return false;
    if (c.span < 1 || c.span > 4) return false;
    if (c.options.size() > kMaxOptions) return false;
    std::set<std::string> keys;
    // Two spellings of one key collapse in the set, so its size falls below the option count and
    // the card is refused. Otherwise push_home_cards would write the same key twice.
    for (const auto& o : c.options) keys.insert(nfc(o.key));
    if (keys.size() != c.options.size()) return false;
    for (const auto& o : c.options) {
      // A key must not be empty, but a value may be.
      if (o.key.empty() || o.key.size() > kMaxOptionKeyBytes) return false;
      if (o.value.size() > kMaxOptionValueBytes) return false;
      total += o.key.size() + o.value.size();
    }
  }
  return total <= kMaxOptionBytesTotal;
}

namespace home_card_options {
// Sorts a copy by the keys as stored and does not call nfc, unlike sorted_nfc_options. Equal keys
// are all written, in their given order; no options give {}.
std::string serialize(const std::vector<HomeCardOption>& options) {
  std::vector<HomeCardOption> sorted = options;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const HomeCardOption& a, const HomeCardOption& b) { return a.key < b.key; });
  std::string out = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out.push_back(',');
    canonical_json::push_json_string(out, sorted[i].key);
    out.push_back(':');
    canonical_json::push_json_string(out, sorted[i].value);
  }
  out.push_back('}');
  return out;
}
}  // namespace home_card_options

void to_json(nlohmann::ordered_json& j, const HomeCard& card) {
  j = nlohmann::ordered_json::object();
  j["id"] = card.id;
  j["kind"] = card.kind;
  j["span"] = card.span;
  if (!card.options.empty()) {
    // A tree object holds each key once; the list keeps the first position
    // and the later value of a repeated key.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // The sort must be stable: with a=1 stored before a=2, the loop assigns 2 last and that value
    // stays.
    std::vector<HomeCardOption> sorted = card.options;
    std::stable_sort(sorted.begin(), sorted.end(), [](const HomeCardOption& a,
                                                      const HomeCardOption& b) {
      return a.key < b.key;
    });
    for (const auto& opt : sorted) o[opt.key] = opt.value;
    j["options"] = std::move(o);
  }
}

// Takes strings as they are, with no NFC, no length limits and no test for empty ones. Unknown
// members of an object are ignored.
kelo::Result<HomeCard, RecordError> home_card_from_record(const nlohmann::json& j) {
  // A card may also come as the array [id, kind, span, options], its
  // trailing members left out.
  if (j.is_array()) {
    // Also keeps the index into the four names below in range.
    if (j.size() > 4)
      return kelo::err(RecordError{RecordError::Kind::InvalidValue, "invalid length: expected at most 4 members"});
    nlohmann::json named = nlohmann::json::object();
    const char* const names[] = {"id", "kind", "span", "options"};
    // ["a","b"] becomes {"id":"a","kind":"b"} and takes the object path in one further call. A
    // null in the span place is refused there, not treated as left out.
    for (std::size_t i = 0; i < j.size(); ++i) named[names[i]] = j[i];
    return home_card_from_record(named);
  }
  if (!j.is_object())
    return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected struct HomeCard"});
  HomeCard card;
  for (auto [key, dst] : {std::pair{"id", &card.id}, {"kind", &card.kind}}) {
    auto it = j.find(key);
    if (it == j.end())
      return kelo::err(RecordError{RecordError::Kind::MissingField, "missing field `" + std::string(key) + "`"});
    if (!it->is_string())
      return kelo::err(RecordError{RecordError::Kind::InvalidType,
                                   "invalid type for `" + std::string(key) + "`: expected a string"});
    *dst = it->get<std::string>();
  }
  if (auto s = j.find("span"); s != j.end()) {
    // Checks only that the number fits eight bits: 255 passes and 256 fails. The narrower range 1
    // to 4 is left to home_cards_are_writable.
    if (!s->is_number_unsigned() || s->get<std::uint64_t>() > 255)
      return kelo::err(RecordError{RecordError::Kind::InvalidValue, "invalid value for `span`: expected u8"});
    card.span = static_cast<std::uint8_t>(s->get<std::uint64_t>());
  }
  if (auto o = j.find("options"); o != j.end()) {
    if (!o->is_object())
      return kelo::err(
          RecordError{RecordError::Kind::InvalidType, "invalid type for `options`: expected a map of strings"});
    // A default nlohmann object iterates in key order and holds each key once, so the options
    // arrive sorted and without duplicates.
    for (const auto& [k, v] : o->items()) {
      if (!v.is_string())
        return kelo::err(
            RecordError{RecordError::Kind::InvalidType, "invalid type for `options`: expected a map of strings"});
      card.options.push_back({k, v.get<std::string>()});
    }
  }
  return card;
}

// The first bad card fails the whole list with its own error. Object and array forms may be mixed
// in one list.
kelo::Result<std::vector<HomeCard>, RecordError> home_cards_from_record(const nlohmann::json& j) {
  if (!j.is_array()) return kelo::err(RecordError{RecordError::Kind::InvalidType, "invalid type: expected a sequence"});
  std::vector<HomeCard> out;
  for (const auto& e : j) {
    auto c = home_card_from_record(e);
    if (!c) return kelo::err(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace protocol::home_layout
