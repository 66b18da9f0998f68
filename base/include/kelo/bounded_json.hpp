// The one reader of JSON texts that come from another process (a client's
// line, the application's reply frame): exactly one value with JSON white
// space around it, nesting bounded before any tree is built, and no key
// twice in one object (a message meaning two things is refused).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelo::bounded_json {

// None for text that is not one JSON value, that nests more than `max_depth`
// arrays and objects, or that gives a key twice in one object.
std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth);

}  // namespace kelo::bounded_json
