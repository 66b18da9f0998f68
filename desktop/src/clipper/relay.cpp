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

envelope::RelayReply refused() { return envelope::reply::Error{std::string(kRefusedReason)}; }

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
    // A request that fails a check is answered with one word that says
    // nothing of which check, so the browser can go on at once: the host
    // waits for a reply to each request it carries, and one left
    // unanswered would hold every request behind it.
    if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*frame))) {
      answer(write_fd, refused());
      continue;
    }
    auto request = envelope::decode_envelope(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    // The frame may hold the token, and may be large: neither is kept past
    // the decode.
    sodium_memzero(frame->data(), frame->size());
    std::vector<std::uint8_t>().swap(*frame);
    if (!request) {
      relay_event({{"stage", "clip_ingest"}, {"envelope_error", envelope::word(request.error())}});
      answer(write_fd, refused());
      continue;
    }
    if (const auto reply = ingest::ingest(*request, ctx, arrival))
      answer(write_fd, *reply);
    else
      answer(write_fd, refused());
  }
}

}  // namespace desktop::clipper::relay
