// HTTPS downloads of the self-update: the release manifest and the package.
// Only https is spoken, redirects included; every body is bounded, and a
// Content-Length beyond the bound is refused before the body arrives.
//
// Thread safety: each call is independent; libcurl's global set-up runs once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"

namespace desktop::update {

enum class HttpFailure {
  UrlInvalid,  // not an absolute https URL
  Client,      // connection, TLS, time-out, a body beyond the bound
  Status,      // a non-success HTTP status
};

struct HttpError {
  HttpFailure failure = HttpFailure::Client;
  long status = 0;  // with Status
};

struct HttpOptions {
  // Trusted in place of the system's authorities; tests give their own.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than one byte a second for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

// Called per received chunk with its length and the announced total.
using ChunkFn = std::function<void(std::uint64_t len, std::optional<std::uint64_t> total)>;

kelo::Result<std::vector<std::uint8_t>, HttpError> https_get(std::string_view url, std::uint64_t max_bytes,
                                                              const HttpOptions& options,
                                                              const ChunkFn& on_chunk = {});

}  // namespace desktop::update
