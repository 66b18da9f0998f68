// The part of opening an event stream that every transport shares, once it
// holds a connected stream and a second handle of its socket.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "plugins/sync/net/transport.hpp"

namespace kelo_core::plugins::sync::transport {

kelo::Result<SseStream, SseOpenError> open_sse_on(std::unique_ptr<kelo_core::http::Stream> stream,
                                                  kelo_core::http::ShutdownHandle shutdown, std::string_view host,
                                                  std::string_view path, std::optional<std::string_view> bearer);

}  // namespace kelo_core::plugins::sync::transport
