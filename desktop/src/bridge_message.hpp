// The bridge's wire form between the page and the shell. The page's script
// builds a call: a header line, the JSON object {"token","plugin","command"},
// then the arguments' JSON text as it wrote them (so the shell's bounded
// parse of arguments is the only deep one, and nothing on the way escapes
// them again). The relay in the bridge's own script world puts its own
// header line before it, {"origin","top"}: the sending frame's security
// origin and whether that frame is the top-level document. Each header ends
// at the first newline of what is left; JSON.stringify never writes a raw
// one. An answer is the JSON text {"ok","value"}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ipc.hpp"

namespace desktop {

struct BridgeRequest {
  std::string plugin;
  std::string command;
  std::string args_json;
};

// None when `text` is not a call of the bridge or carries another token.
std::optional<BridgeRequest> parse_bridge_message(std::string_view text, std::string_view token);

struct FrameMessage {
  std::string origin;  // the sending frame's security origin, serialised
  bool top_level = false;
  std::string_view call;  // the page's call text, unparsed, within the message
};

// None when `text` is not a message of the relay. The call is a view into
// `text`.
std::optional<FrameMessage> parse_frame_message(std::string_view text);

// The longest header line either side writes, in bytes: a longer one is not
// ours, and is not read.
inline constexpr std::size_t kMaxBridgeHeaderBytes = 4096;

// The application's own page origin, "kelo-app://localhost".
std::string page_origin();

// Where a frame's call comes from for the command authority: local for the
// top-level document of the page origin, remote (with the origin) for a
// top-level document of any other; none for a frame inside a document, which
// the bridge never serves.
std::optional<CallOrigin> frame_call_origin(const FrameMessage& message);

// The reply to the page for an answer, `prefix` first, in one buffer sized
// once (the answer may carry note text).
std::string bridge_reply(const IpcAnswer& answer, std::string_view prefix = {});

// The most one message of the relay may hold, in bytes. The arguments are
// written as JSON once: a note at the 16 MiB content limit takes at most
// twice that (each newline, tab, quote or backslash escaped) with its two
// header lines. The larger request is a file the page hands over for an
// attachment, as base64: this bound lets one of 48 MiB through, as before.
// The relay refuses a longer message before it reaches the shell; the shell
// checks again.
inline constexpr std::size_t kMaxBridgeMessageBytes = 64u << 20;

// What one message of the relay asks of the shell: a call for App::invoke,
// or the answer of a call refused here (over the size bound). Neither: not
// a call of this page's bridge. Parses the whole message, so it runs off the
// GTK thread.
struct BridgeIntake {
  std::optional<IpcCall> call;
  std::optional<IpcAnswer> answer;
};
BridgeIntake take_bridge_message(std::string_view text, std::string_view token, std::string_view label);

}  // namespace desktop
