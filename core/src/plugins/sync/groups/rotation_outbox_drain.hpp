// The drain of the rotation outbox (people/rotation_outbox.hpp keeps the
// record): it hands a waiting record to the server with the owner member
// token. Thread safety: its requests run on the runtime's blocking pool and
// it tries the authentication permit without waiting.
#pragma once

#include <span>
#include <string_view>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_groups.hpp"
#include "plugins/sync/people/rotation_outbox.hpp"

namespace kelo_core::plugins::sync::rotation_outbox {

// The network phase over one transport, the token as bearer of every
// request: the publish when `publish_meta` (any failure Transport, nothing
// else sent), each pending package (a text that is not strict base64 ends
// the phase with Internal and changes nothing), then every retirement and
// revocation. The first failure in that order, or success. Only `pending`
// changes: it keeps the packages the server did not take, in order.
OutboxResult<void> drain_rotation_outbox_with_transport(const transport::SyncTransport& t, std::string_view token,
                                                        RotationOutbox& record, std::span<const std::uint8_t> meta,
                                                        bool publish_meta);

}  // namespace kelo_core::plugins::sync::rotation_outbox
