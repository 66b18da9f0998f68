/*
 * Carries one tool call to the application and shapes whatever comes back as a tool result.
 * execute builds the request, Transport::call sends it and sorts the reply into an answer, a
 * refusal or a failure, and execute passes that outcome to the errors functions. The only state is
 * the directory path fixed at construction. A reply of the wrong shape ends as DoorUnreachable, so
 * callers need no separate case for it.
 */
#include "mcp/door.hpp"

#include <string>

#include "kelo/door_client.hpp"
#include "mcp/errors.hpp"
#include "mcp/protocol.hpp"

#ifndef KELO_APP_ID
#error "KELO_APP_ID must name the application's data directory"
#endif

namespace mcp::door {

using nlohmann::json;

std::optional<std::filesystem::path> door_directory() { return kelo::door_client::directory(KELO_APP_ID); }

DoorFailure read_status(const std::filesystem::path& dir) { return kelo::door_client::read_status(dir); }

DoorOutcome Transport::call(const json& request) const {
  if (!dir_) return DoorFailure::AppNotRunning;
  std::string body;
  try {
    // dump throws on a string that is not valid UTF-8; the call then fails before the socket is
    // used.
    body = request.dump();
  } catch (const json::exception&) {
    return DoorFailure::DoorUnreachable;
  }
  const auto exchanged = kelo::door_client::exchange(*dir_, body);
  if (const auto* failure = std::get_if<DoorFailure>(&exchanged)) {
    // A tool call words every silent socket alike.
    if (*failure == DoorFailure::NoListener || *failure == DoorFailure::ClosedUnanswered)
      return DoorFailure::DoorUnreachable;
    return *failure;
  }
  // The string view below borrows these bytes, so exchanged must stay alive until the parse is
  // done.
  const auto& frame = std::get<std::vector<std::uint8_t>>(exchanged);
  const auto reply = protocol::parse(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!reply || !reply->is_object()) return DoorFailure::DoorUnreachable;
  const auto ok = reply->find("ok");
  if (ok == reply->end() || !ok->is_boolean()) return DoorFailure::DoorUnreachable;
  if (ok->get<bool>()) {
    const auto result = reply->find("result");
    // An "ok" reply without a result still counts as answered; errors::tool_success turns the
    // empty optional into a host_result_invalid tool error.
    if (result == reply->end()) return Answered{std::nullopt};
    return Answered{*result};
  }
  const auto error = reply->find("error");
  if (error == reply->end() || !error->is_object()) return DoorFailure::DoorUnreachable;
  const auto kind = error->find("kind");
  const auto message = error->find("message");
  // Both strings are required: an error object with a kind but no message counts as an unreadable
  // reply, not as a refusal.
  if (kind == error->end() || !kind->is_string() || message == error->end() || !message->is_string())
    return DoorFailure::DoorUnreachable;
  return Refused{kind->get<std::string>(), message->get<std::string>()};
}

json door_request(std::string_view tool, const json& arguments, std::string_view connection) {
  return {{"cmd", "mcp_call"}, {"tool", tool}, {"arguments", arguments}, {"connection", connection}};
}

// Both views point at string literals, so they stay valid however long the caller keeps them.
std::pair<std::string_view, std::string_view> failure_text(DoorFailure failure) {
  switch (failure) {
    case DoorFailure::VaultLocked:
      return {"vault_locked",
              "The Kelo vault is locked: unlock it in the Kelo app and call this tool again, since this connection "
              "stays open and nothing needs restarting."};
    case DoorFailure::DoorDisabled:
      return {"door_disabled",
              "Command-line access is turned off in Kelo: open Kelo and, under Settings, Command line, switch on "
              "\u201cLet the kelo command reach this vault\u201d, then call this tool again."};
    case DoorFailure::AppNotRunning:
      return {"app_not_running", "The Kelo app is not running: start Kelo, unlock the vault, and call this tool again."};
    case DoorFailure::DoorUnreachable:
    // Transport::call already folds this value and the next into DoorUnreachable; the cases give
    // the same text to a caller that passes a failure from elsewhere, such as read_status.
    case DoorFailure::NoListener:
    case DoorFailure::ClosedUnanswered:
      break;
  }
  return {"door_unreachable",
          "Kelo did not answer on its local connection even though it is marked open: open Kelo and, under "
          "Settings, Command line, switch \u201cLet the kelo command reach this vault\u201d off and on again, then "
          "call this tool again."};
}

json execute(const Transport& transport, std::string_view tool, const json& arguments, std::string_view connection) {
  const DoorOutcome outcome = transport.call(door_request(tool, arguments, connection));
  if (const auto* answered = std::get_if<Answered>(&outcome)) return errors::tool_success(answered->result);
  if (const auto* refused = std::get_if<Refused>(&outcome)) return errors::door_refusal(refused->kind, refused->message);
  // The two other alternatives have returned above, so the variant holds a DoorFailure here.
  const auto [code, text] = failure_text(std::get<DoorFailure>(outcome));
  return errors::tool_error(code, text);
}

}  // namespace mcp::door
