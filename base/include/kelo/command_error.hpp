// The JSON form in which a command error reaches the web UI:
// {"kind": "<VariantName>", "detail": <data>}, with "detail" present only
// when the variant carries data. Built here and nowhere else.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace kelo {

// A variant without data.
nlohmann::json command_error_json(std::string_view kind);
// A variant with data; `detail` is copied in as it is.
nlohmann::json command_error_json(std::string_view kind, const nlohmann::json& detail);

}  // namespace kelo
