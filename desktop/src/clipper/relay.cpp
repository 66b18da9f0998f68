#include "desktop/clipper/relay.hpp"

#include <sodium.h>

#include "desktop/clipper/framing.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"

namespace desktop::clipper::relay {

namespace {

constexpr std::string_view kRelayTarget = "kelo_desktop_lib::clipper::relay";

void relay_event(std::initializer_list<kelo::log::Field> fields) { kelo::log::debug(kRelayTarget, "", fields); }

void answer(int write_fd, const envelope::RelayReply& reply) {
  relay_event({{"stage", "clip_relay"}, {"outcome", envelope::status_word(reply)}});
  const auto encoded = envelope::encode_reply(reply);
  if (!encoded) {
    relay_event({{"stage", "clip_relay_reply"}, {"validation_error", "reply_oversized"}});
    return;
  }
  if (auto wrote = framing::write_frame_capped(write_fd, encoded->bytes(), framing::kReplyCap); !wrote)
    relay_event({{"stage", "clip_relay_reply"}, {"frame_error", framing::word(wrote.error())}});
}

}  // namespace

void serve_connection(int read_fd, int write_fd, const ingest::IngestContext& ctx,
                      std::chrono::milliseconds idle_limit) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    auto frame = framing::read_frame(read_fd, {Clock::now(), idle_limit});
    if (!frame) {
      if (frame.error() != framing::FrameError::Eof)
        relay_event({{"stage", "clip_relay_frame"}, {"frame_error", framing::word(frame.error())}});
      return;
    }
    const auto arrival = Clock::now();
    if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*frame))) continue;
    auto request = envelope::decode_envelope(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    // The frame may hold the token, and may be large: neither is kept past
    // the decode.
    sodium_memzero(frame->data(), frame->size());
    std::vector<std::uint8_t>().swap(*frame);
    if (!request) {
      relay_event({{"stage", "clip_ingest"}, {"envelope_error", envelope::word(request.error())}});
      continue;
    }
    if (const auto reply = ingest::ingest(*request, ctx, arrival)) answer(write_fd, *reply);
  }
}

}  // namespace desktop::clipper::relay
