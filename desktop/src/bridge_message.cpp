#include "bridge_message.hpp"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "desktop/page_scheme.hpp"
#include "protocol/crypto/aead.hpp"

namespace desktop {

namespace {

constexpr std::string_view kBridgeTokenSlot = "@KELO_BRIDGE_TOKEN@";
constexpr std::string_view kBridgeNonceSlot = "@KELO_STYLE_NONCE@";
constexpr std::string_view kBridgeHandedOverSlot = "@KELO_HANDED_OVER@";
constexpr std::string_view kBridgeOriginSlot = "@KELO_PAGE_ORIGIN@";
constexpr std::string_view kBridgeMaxBytesSlot = "@KELO_MAX_MESSAGE_BYTES@";

std::string fill_bridge_slot(std::string_view script, std::string_view slot, std::string_view value) {
  std::string out(script);
  if (const std::size_t at = out.find(slot); at != std::string::npos) out.replace(at, slot.size(), value);
  return out;
}

// One flat object, nothing nested: anything deeper is not ours.
nlohmann::json parse_flat_bridge_object(std::string_view text) {
  return nlohmann::json::parse(
      text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 1; }, false);
}

// The header line and what follows it; none without a newline within the
// header's bound.
std::optional<std::pair<std::string_view, std::string_view>> split_bridge_header(std::string_view text) {
  const std::size_t newline = text.substr(0, kMaxBridgeHeaderBytes + 1).find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, newline), text.substr(newline + 1)};
}

// The token a message carries against the window's, in constant time: what
// may post here learns nothing of ours from how long a wrong one took.
bool is_window_token(std::string_view given, std::string_view ours) {
  const auto bytes = [](std::string_view s) {
    return protocol::aead::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return !ours.empty() && protocol::aead::ct_equal(bytes(given), bytes(ours));
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view style_nonce,
                          const std::optional<std::string>& handed_over) {
  // A JavaScript string literal: JSON's, all in ASCII, so no line separator
  // or quote of the page's text ends it early.
  std::string literal = "null";
  if (handed_over && handed_over->size() <= kMaxHandOverBytes)
    literal = nlohmann::json(*handed_over).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return fill_bridge_slot(
      fill_bridge_slot(fill_bridge_slot(bridge_script_template(), kBridgeTokenSlot, token), kBridgeNonceSlot,
                       style_nonce),
      kBridgeHandedOverSlot, literal);
}

std::string bridge_relay_script() {
  return fill_bridge_slot(fill_bridge_slot(bridge_relay_script_template(), kBridgeOriginSlot, page_origin()),
                          kBridgeMaxBytesSlot, std::to_string(kMaxBridgeMessageBytes));
}

std::optional<BridgeRequest> parse_bridge_message(std::string_view text, std::string_view token) {
  const auto parts = split_bridge_header(text);
  if (!parts) return std::nullopt;
  const auto doc = parse_flat_bridge_object(parts->first);
  if (!doc.is_object() || doc.size() != 3) return std::nullopt;
  for (const char* key : {"token", "plugin", "command"})
    if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  if (!is_window_token(doc["token"].get_ref<const std::string&>(), token)) return std::nullopt;
  return BridgeRequest{doc["plugin"].get<std::string>(), doc["command"].get<std::string>(),
                       std::string(parts->second)};
}

std::optional<FrameMessage> parse_frame_message(std::string_view text) {
  const auto parts = split_bridge_header(text);
  if (!parts) return std::nullopt;
  const auto doc = parse_flat_bridge_object(parts->first);
  if (!doc.is_object() || doc.size() != 2) return std::nullopt;
  if (!doc.contains("origin") || !doc["origin"].is_string() || !doc.contains("top") || !doc["top"].is_boolean())
    return std::nullopt;
  return FrameMessage{doc["origin"].get<std::string>(), doc["top"].get<bool>(), parts->second};
}

std::string page_origin() { return std::string(kPageScheme) + "://" + std::string(kPageHost); }

std::optional<CallOrigin> frame_call_origin(const FrameMessage& message) {
  if (!message.top_level) return std::nullopt;
  if (message.origin == page_origin()) return CallOrigin::local_asset();
  return CallOrigin::remote(message.origin);
}

std::string bridge_reply(const IpcAnswer& answer, std::string_view prefix) {
  // The answer's JSON is already JSON text; it is placed, not re-encoded,
  // into one buffer: it may hold note text, and a buffer outgrown on the way
  // would be freed unwiped.
  const std::string_view head = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  const std::string_view value = answer.json.empty() ? std::string_view("null") : std::string_view(answer.json);
  std::string out;
  out.reserve(prefix.size() + head.size() + value.size() + 1);
  out.append(prefix).append(head).append(value).push_back('}');
  return out;
}

BridgeIntake take_bridge_message(std::string_view text, std::string_view token, std::string_view label) {
  if (text.size() > kMaxBridgeMessageBytes)
    return {std::nullopt,
            IpcAnswer{false, shell_error_json(ShellError::InvalidArgs,
                                              "the request is over " + std::to_string(kMaxBridgeMessageBytes) +
                                                  " bytes")}};
  const std::optional<FrameMessage> message = parse_frame_message(text);
  // The origin is the sending frame's, as the relay read it; what the
  // window shows now may be another document.
  const std::optional<CallOrigin> origin = message ? frame_call_origin(*message) : std::nullopt;
  // The arguments are copied once, into the request; the caller wipes the
  // message they came in.
  std::optional<BridgeRequest> request = origin ? parse_bridge_message(message->call, token) : std::nullopt;
  if (!request) return {};
  return {IpcCall{std::string(label), std::string(label), *origin, std::move(request->plugin),
                  std::move(request->command), std::move(request->args_json)},
          std::nullopt};
}

}  // namespace desktop
