/*
 * Gives agent errors their code, their name and their JSON form. One macro list fills two tables,
 * which the lookups index by the enum's value; AgentError's methods and to_json_value build on
 * those lookups.
 */
#include "kelo_core/plugins/agent/errors.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/vault_indices/calendar_event.hpp"

namespace kelo_core::plugins::agent {

namespace {

#define KELO_AGENT_ERROR_CODE(name, code) std::string_view(code),
#define KELO_AGENT_ERROR_NAME(name, code) std::string_view(#name),
// Both tables expand the same list, so an index means the same error in each; the lookup relies on
// the enum counting from zero in list order.
constexpr std::array<std::string_view, kAgentErrorCount> kCodes{KELO_AGENT_ERRORS(KELO_AGENT_ERROR_CODE)};
constexpr std::array<std::string_view, kAgentErrorCount> kNames{KELO_AGENT_ERRORS(KELO_AGENT_ERROR_NAME)};
#undef KELO_AGENT_ERROR_CODE
#undef KELO_AGENT_ERROR_NAME

}  // namespace

std::string_view kind(AgentErrorKind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  // A value past the table gets the read_failed code instead of an out-of-range read.
  return i < kCodes.size() ? kCodes[i] : std::string_view("read_failed");
}

std::string_view to_string(AgentErrorKind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view("ReadFailed");
}

std::string_view AgentError::kind() const noexcept { return agent::kind(which); }
std::string_view AgentError::name() const noexcept { return to_string(which); }

// The `kind` key carries name(), not the code from kind(). Only the three cases below add a
// `detail`.
nlohmann::ordered_json to_json_value(const AgentError& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = e.name();
  switch (e.which) {
    case AgentErrorKind::OutOfScope:
      j["detail"] = {{"note_id", e.text}};
      break;
    case AgentErrorKind::GateRefused:
      j["detail"] = {{"cause", e.text}};
      break;
    case AgentErrorKind::EventWriteRefused:
      j["detail"] = {{"reason", vault_indices::calendar::to_string(e.reason)}};
      break;
    default:
      break;
  }
  return j;
}

}  // namespace kelo_core::plugins::agent
