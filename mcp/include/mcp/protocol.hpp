// JSON-RPC 2.0 over lines, as kelo-mcp speaks it: one bounded parser for
// every JSON text it reads (its input lines and the application's replies),
// the classification of a message and the two reply shapes.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace mcp::protocol {

inline constexpr std::size_t kMaxDepth = 128;

// Exactly one JSON value, JSON white space around it, at most 128 nested
// arrays and objects and no key twice in one object; none otherwise.
std::optional<nlohmann::json> parse(std::string_view text);

struct Request {
  std::string method;
  nlohmann::json id;
  std::optional<nlohmann::json> params;
};
struct Notification {};
struct Invalid {
  int code = -32600;
  std::string message = "Invalid Request";
};
using Incoming = std::variant<Request, Notification, Invalid>;

Incoming classify(const nlohmann::json& message);

nlohmann::json response(const nlohmann::json& id, nlohmann::json result);
nlohmann::json error_response(const nlohmann::json& id, int code, std::string_view message);

// The text with leading and trailing Unicode white space removed; the input
// is valid UTF-8.
std::string_view trim_unicode(std::string_view text);

}  // namespace mcp::protocol
