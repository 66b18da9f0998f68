// The one error of every agent operation: the commands, the run table, the
// model adapter and the host adapters all answer it, and it reaches the page
// as {"kind": name, "detail"?: {...}}. Three variants carry one field each.
//
// Thread safety: values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo_core::plugins::vault_indices::calendar {
enum class EventWriteRefusal : std::uint8_t;
}

namespace kelo_core::plugins::agent {

// The order is fixed: the log-code table is indexed by it.
#define KELO_AGENT_ERRORS(X)                                          \
  X(SlotNotUnlocked, "slot_not_unlocked")                             \
  X(NoSuchRun, "no_such_run")                                         \
  X(AiDisabled, "ai_disabled")                                        \
  X(Cancelled, "cancelled")                                           \
  X(OutOfScope, "out_of_scope")                                       \
  X(ExcludedNow, "excluded_now")                                      \
  X(EmptyGrant, "empty_grant")                                        \
  X(MemoryScanRejected, "memory_scan_rejected")                       \
  X(MemoryAuthorshipRefused, "memory_authorship_refused")             \
  X(MemoryExcludedSource, "memory_excluded_source")                   \
  X(RootGrant, "root_grant")                                          \
  X(RestorePointFailed, "restore_point_failed")                       \
  X(WriteFailed, "write_failed")                                      \
  X(EventWriteRefused, "event_write_refused")                         \
  X(ReadFailed, "read_failed")                                        \
  X(EditFormatUnsupported, "edit_format_unsupported")                 \
  X(IndividualApprovalNotSingle, "individual_approval_not_single")    \
  X(StepAlreadyRunning, "step_already_running")                       \
  X(ProviderRejected, "provider_rejected")                            \
  X(ProviderFailed, "provider_failed")                                \
  X(GateRefused, "gate_refused")

#define KELO_AGENT_ERROR_ENUMERATOR(name, code) name,
enum class AgentErrorKind : std::uint8_t { KELO_AGENT_ERRORS(KELO_AGENT_ERROR_ENUMERATOR) };
#undef KELO_AGENT_ERROR_ENUMERATOR

inline constexpr std::size_t kAgentErrorCount = 21;

struct AgentError {
  AgentErrorKind which = AgentErrorKind::ReadFailed;
  // OutOfScope: the note id; GateRefused: the gate's cause. Empty otherwise.
  std::string text;
  // EventWriteRefused only.
  vault_indices::calendar::EventWriteRefusal reason{};

  static AgentError of(AgentErrorKind k) { return {k, {}, {}}; }
  static AgentError out_of_scope(std::string note_id) { return {AgentErrorKind::OutOfScope, std::move(note_id), {}}; }
  static AgentError gate_refused(std::string cause) { return {AgentErrorKind::GateRefused, std::move(cause), {}}; }
  static AgentError event_write_refused(vault_indices::calendar::EventWriteRefusal why) {
    return {AgentErrorKind::EventWriteRefused, {}, why};
  }

  // The stable snake_case log code ("no_such_run"); never shown to the user.
  std::string_view kind() const noexcept;
  // The variant's name ("NoSuchRun").
  std::string_view name() const noexcept;

  friend bool operator==(const AgentError&, const AgentError&) = default;
};

std::string_view kind(AgentErrorKind k) noexcept;
std::string_view to_string(AgentErrorKind k) noexcept;

// {"kind": "NoSuchRun"}; the three with data add "detail": {"note_id"|"reason"|"cause": ...}.
nlohmann::ordered_json to_json_value(const AgentError& e);

template <class T>
using AgentResult = kelo::Result<T, AgentError>;

inline kelo::Unexpected<AgentError> agent_err(AgentErrorKind k) { return kelo::err(AgentError::of(k)); }

}  // namespace kelo_core::plugins::agent
