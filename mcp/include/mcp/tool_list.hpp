// What kelo-mcp tells a client the reading tools answer: the JSON Schema of
// each one's structured result. The schemas describe and never enforce; the
// application's answers are checked against them in its tests.
//
// Thread safety: pure functions; every call builds a new value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::tool_list {

// The schema of the tool's structured answer; none for a tool that writes
// and for a name that is no tool.
std::optional<nlohmann::json> output_schema(std::string_view tool);

// The thirteen entries of "tools/list", in the order clients show them.
nlohmann::json catalog();
// Whether an entry of the catalog has this name, byte for byte.
bool offers(std::string_view tool);

}  // namespace mcp::tool_list
