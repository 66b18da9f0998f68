// One clipper connection, the application's side: reads request frames,
// decides each, and writes one reply frame per request. What does not
// decode, and what fails the caller checks, is answered with the error
// reason "refused" (only a failed decode is logged), so a browser never
// waits on a request that will not be served. The connection ends at the
// first failed read: the peer's end, a malformed frame, or no complete
// request within the idle limit.
//
// Thread safety: one call per connection; the context's objects guard
// their own state.
#pragma once

#include <chrono>
#include <string_view>

#include "desktop/clipper/ingest.hpp"

namespace desktop::clipper::relay {

inline constexpr std::chrono::seconds kIdleLimit{60};

// The one reason of every request that is not served.
inline constexpr std::string_view kRefusedReason = "refused";

// Requests are read from `read_fd`, replies written to `write_fd` (the
// same socket, duplicated). Every failure is logged here.
void serve_connection(int read_fd, int write_fd, const ingest::IngestContext& ctx,
                      std::chrono::milliseconds idle_limit = kIdleLimit);

}  // namespace desktop::clipper::relay
