// The way to the application: its socket, and when that does not answer,
// the one-byte status file beside it that tells why.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/cli.hpp"
#include "kelo/door_client.hpp"

#ifndef KELO_APP_ID
#error "KELO_APP_ID must name the application's data directory"
#endif

namespace cli {

using nlohmann::json;

namespace {

json failure(std::string_view kind) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", failure_sentence(kind, "")}}}};
}

json failure(kelo::door_client::Failure why) {
  switch (why) {
    case kelo::door_client::Failure::DoorDisabled: return failure("door_disabled");
    case kelo::door_client::Failure::VaultLocked: return failure("vault_locked");
    case kelo::door_client::Failure::DoorUnreachable: return failure("door_unreachable");
    case kelo::door_client::Failure::AppNotRunning: break;
  }
  return failure("app_not_running");
}

}  // namespace

std::optional<std::filesystem::path> door_directory() { return kelo::door_client::directory(KELO_APP_ID); }

json exchange(const std::optional<std::filesystem::path>& dir, const json& request) {
  if (!dir) return failure("app_not_running");
  std::string body;
  try {
    body = request.dump();
  } catch (const json::exception&) {
    return failure("door_unreachable");
  }
  const auto exchanged = kelo::door_client::exchange(*dir, body);
  if (const auto* why = std::get_if<kelo::door_client::Failure>(&exchanged)) return failure(*why);
  const auto& frame = std::get<std::vector<std::uint8_t>>(exchanged);
  json reply = json::parse(frame.begin(), frame.end(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return failure("door_unreachable");
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return failure("door_unreachable");
  if (!ok->get<bool>()) {
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object() || !error->contains("kind") || !(*error)["kind"].is_string() ||
        !error->contains("message") || !(*error)["message"].is_string())
      return failure("door_unreachable");
  }
  return reply;
}

std::optional<std::string> read_all_stdin(std::size_t cap) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace cli
