#include "kelo/bounded_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace kelo::bounded_json {

using nlohmann::json;

namespace {

// Nesting is counted on the text before any tree is built, so a line of
// brackets alone is refused at the first one past the limit rather than
// after it was built. Brackets inside strings do not count; text that is no
// JSON at all fails in the parser whatever this says.
bool nests_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\')
        ++at;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<json> parse(std::string_view text, std::size_t max_depth) {
  if (!nests_within(text, max_depth)) return std::nullopt;
  // One set of keys per open container (none for an array): the parser keeps
  // the last of two equal keys, and a message meaning two things is refused.
  std::vector<std::optional<std::set<std::string>>> open;
  bool refused = false;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    if (refused) return true;
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        break;
      case json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second) refused = true;
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  json value = json::parse(text, check, false);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kelo::bounded_json
