// The reader of a call's argument text. The page's arguments may carry a
// password, a phrase or a secret text, so the reader leaves no copy of a
// string behind: each string is decoded once into a buffer sized up front
// (never outgrown, so never freed with the text in it), moved into the
// parsed value, and what is left of it is wiped; on a refusal the partial
// text is wiped too. Linear in the text; nesting is bounded by the caller.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktop::args_json {

enum class Refusal {
  NotAnObject,    // not JSON, not an object at the top, or nested too deep
  LoneSurrogate,  // an escaped half of a surrogate pair
  RepeatedKey,    // a key given twice in one object
};

struct Read {
  std::optional<nlohmann::json> object;
  Refusal refusal = Refusal::NotAnObject;
};

// The object `text` holds; containers nest at most `max_depth` deep.
Read read_object(std::string_view text, std::size_t max_depth);

}  // namespace desktop::args_json
