// What a server's URL may be: the parts of an "http" or "https" endpoint, the
// loopback rule and the origin a credential is bound to. The sync transports
// and the AI providers' endpoints apply the same rules.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_core::plugins::sync::http_transport {

struct ParsedEndpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 literal without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ParsedEndpoint&, const ParsedEndpoint&) = default;
};

// Nothing for a URL without "://", with an empty authority or user
// information, or a scheme other than exactly "http" or "https". "https"
// without a usable port is 443; "http" without a port, or with an empty
// one, is 80, and with port text that is no number is refused.
std::optional<ParsedEndpoint> parse_endpoint(std::string_view url);

// Exactly "127.0.0.1", "::1" or "localhost", byte for byte.
bool is_loopback_host(std::string_view host) noexcept;

// "scheme://host:port" of a URL that parses: the host lower-cased, an IPv6
// literal in brackets, the port always written. What a credential is bound
// to, so that it follows no URL to another server.
std::optional<std::string> endpoint_origin(std::string_view url);

}  // namespace kelo_core::plugins::sync::http_transport
