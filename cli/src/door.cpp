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

json door_failure(std::string_view kind) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", failure_sentence(kind, "")}}}};
}

json door_failure(kelo::door_client::Failure why) {
  switch (why) {
    case kelo::door_client::Failure::DoorDisabled: return door_failure("door_disabled");
    case kelo::door_client::Failure::VaultLocked: return door_failure("vault_locked");
    case kelo::door_client::Failure::DoorUnreachable: return door_failure("door_unreachable");
    case kelo::door_client::Failure::ClosedUnanswered: return door_failure("door_busy");
    // A socket left by a program that was killed: nothing runs.
    case kelo::door_client::Failure::NoListener:
    case kelo::door_client::Failure::AppNotRunning: break;
  }
  return door_failure("app_not_running");
}

}  // namespace

std::optional<std::filesystem::path> door_directory() { return kelo::door_client::directory(KELO_APP_ID); }

json exchange(const std::optional<std::filesystem::path>& dir, const json& request, Step step) {
  if (!dir) return door_failure("app_not_running");
  std::string body;
  try {
    body = request.dump();
  } catch (const json::exception&) {
    // Arguments and standard input are checked as UTF-8 before; nothing else
    // makes the request unwritable.
    return door_failure("input_not_utf8");
  }
  const auto exchanged = kelo::door_client::exchange(*dir, body);
  if (const auto* why = std::get_if<kelo::door_client::Failure>(&exchanged)) return door_failure(*why);
  const auto& frame = std::get<std::vector<std::uint8_t>>(exchanged);
  return read_reply(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), step);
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
