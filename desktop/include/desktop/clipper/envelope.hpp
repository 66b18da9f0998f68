// The clipper's messages: the browser extension's request (one JSON object
// per frame) and the application's reply. The request is read by a
// streaming reader that refuses a foreign or repeated key, a wrong type or
// an out-of-range image byte as soon as it meets it and keeps image bytes
// as bytes, so a hostile frame costs little more than its own size. The
// pairing token is a secret: it lives in wiping strings on both ways.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/frame_io.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop::clipper::envelope {

enum class HandoffKind : std::uint8_t { CreateClip, IsUnlockedStatus, PairBegin, PairAwait };
enum class CaptureKind : std::uint8_t { FullArticle, Selection, Bookmark };

// "create-clip", "is-unlocked-status", "pair-begin", "pair-await".
std::string_view wire(HandoffKind kind) noexcept;
// "full-article", "selection", "bookmark".
std::string_view wire(CaptureKind kind) noexcept;

struct HandoffEnvelope {
  std::uint32_t version = 1;
  HandoffKind kind = HandoffKind::IsUnlockedStatus;
  std::string extension_id;
  kelo::SecretString token;
  std::string markdown_body;
  std::optional<CaptureKind> capture_kind;
  std::optional<std::string> destination_folder;
  std::vector<std::string> tags;
  std::optional<std::string> source_url;
  std::optional<std::string> clip_date;
  std::vector<std::vector<std::uint8_t>> image_bytes;
};

enum class EnvelopeDecodeError : std::uint8_t { Malformed, UnsupportedVersion };

// "envelope_malformed", "envelope_unknown_version".
std::string_view word(EnvelopeDecodeError e) noexcept;

// One JSON object and nothing after it but white space. Malformed for
// anything else: a foreign or repeated key, a wrong type, a missing
// "version" or "kind", an unknown kind or capture kind, an image byte
// outside 0..255, invalid UTF-8. UnsupportedVersion for a well-formed
// envelope whose version is not 1.
kelo::Result<HandoffEnvelope, EnvelopeDecodeError> decode_envelope(std::string_view text);

namespace reply {
struct Accepted {
  std::string confirm;
};
struct Error {
  std::string reason;
};
struct Locked {};
struct Paired {
  kelo::SecretString token;
};
struct Challenge {
  std::string code;
};
}  // namespace reply

using RelayReply = std::variant<reply::Accepted, reply::Error, reply::Locked, reply::Paired, reply::Challenge>;

// "accepted", "error", "locked", "paired", "challenge".
std::string_view status_word(const RelayReply& r) noexcept;

inline constexpr std::size_t kReplyCap = kelo::frame_io::kClipperReplyFormat.max_len;

// Refused: longer than 1 MiB, or a text that is not UTF-8.
struct ReplyOversized {
  friend bool operator==(const ReplyOversized&, const ReplyOversized&) = default;
};

// Compact JSON, "status" first, then the one payload key.
kelo::Result<kelo::SecretString, ReplyOversized> encode_reply(const RelayReply& r);

}  // namespace desktop::clipper::envelope
