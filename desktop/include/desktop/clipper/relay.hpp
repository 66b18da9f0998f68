// One clipper connection, the application's side: reads request frames,
// decides each, and writes at most one reply frame per request. What does
// not decode is logged and not answered; what fails the caller checks is
// neither. The connection ends at the first failed read: the peer's end,
// a malformed frame, or no complete request within the idle limit.
//
// Thread safety: one call per connection; the context's objects guard
// their own state.
#pragma once

#include <chrono>

#include "desktop/clipper/ingest.hpp"

namespace desktop::clipper::relay {

inline constexpr std::chrono::seconds kIdleLimit{60};

// Requests are read from `read_fd`, replies written to `write_fd` (the
// same socket, duplicated). Every failure is logged here.
void serve_connection(int read_fd, int write_fd, const ingest::IngestContext& ctx,
                      std::chrono::milliseconds idle_limit = kIdleLimit);

}  // namespace desktop::clipper::relay
