// The edit-format probe: one small note, one asked-for edit, a few times,
// graded with the real action parser and the real anchor placer, against a
// pass bar built into the program.
//
// Thread safety: pure functions apart from run_probe, which calls the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo_core/plugins/agent/engine.hpp"

namespace kelo_core::plugins::agent::probe {

inline constexpr std::string_view kProbeNoteBody = "Shopping list\n\n- apples\n- bread\n- milk\n";

enum class ProbeFailure : std::uint8_t { NoAction = 0, WrongAction = 1, AnchorDoesNotPlace = 2, WrongResult = 3 };
std::string_view to_string(ProbeFailure f) noexcept;  // "noAction", …
std::string_view log_name(ProbeFailure f) noexcept;   // "no_action", …

// None: passed.
using AttemptVerdict = std::optional<ProbeFailure>;
std::string_view log_name(const AttemptVerdict& v) noexcept;  // "passed" or the failure's

struct ProbeThreshold {
  std::uint8_t attempts = 1;
  std::uint8_t required = 255;
  bool provisional = true;
  friend bool operator==(const ProbeThreshold&, const ProbeThreshold&) = default;
};
// Whenever the built-in record cannot be used: one attempt that can never pass.
inline constexpr ProbeThreshold kFallbackThreshold{1, 255, true};

struct ProbeVerdict {
  bool passed = false;
  std::uint8_t passes = 0;
  ProbeThreshold threshold;
  std::vector<AttemptVerdict> attempts;
};
nlohmann::ordered_json to_json_value(const ProbeThreshold& t);
nlohmann::ordered_json to_json_value(const ProbeVerdict& v);

AgentRequest probe_request();
AttemptVerdict grade(std::string_view reply);

// The bar a record's text sets; the fallback with the reason when the record is unusable.
struct ThresholdRead {
  ProbeThreshold threshold;
  std::optional<std::string> unusable;  // why, when the fallback is in use
};
ThresholdRead read_threshold(std::string_view text);
// The built-in "agent-probe-threshold.json".
std::string_view builtin_threshold_text() noexcept;
// Reads the built-in record (or the test substitute) on every call; an unusable one logs ERROR
// "agent_probe_threshold_unreadable" and gives the fallback.
ProbeThreshold probe_threshold();
// Tests only: the text probe_threshold reads instead of the built-in one; none restores it.
void set_threshold_text_for_tests(std::optional<std::string> text);

// Before each attempt: its 1-based number and the number of attempts.
using OnAttempt = std::function<void(std::uint32_t attempt, std::uint32_t of)>;
// Stops once the outcome is decided; an engine error ends it with that error.
AgentResult<ProbeVerdict> run_probe(AgentEngine& engine, const ProbeThreshold& threshold, const OnAttempt& on_attempt);

}  // namespace kelo_core::plugins::agent::probe
