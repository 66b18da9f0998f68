/*
 * Tests whether a model can carry out the agent's edit protocol, by asking it several times for
 * one small edit to a fixed note. run_probe sends the same request for each attempt, grade parses
 * the reply and places the edit in the note, and the passes are counted against a threshold.
 * probe_threshold reads that threshold from built-in JSON text or from a substitute set for tests,
 * and falls back to a fixed one when the text is unusable. An attempt's verdict is an optional
 * failure, so an empty one means it passed.
 */
#include "kelo_core/plugins/agent/probe.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/agent/prompt.hpp"
#include "kelo_core/plugins/agent/protocol.hpp"
#include "kelo_core/plugins/notes/edit.hpp"

namespace kelo_core::plugins::agent::probe {

namespace detail {
// A const at namespace scope has internal linkage by default; extern lets this name refer to a
// definition in another source file.
extern const std::string_view kThresholdText;
}

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kHostTarget = "kelo_core::plugins::agent::host_commands";
constexpr std::string_view kAgentTarget = "kelo_core::agent";

// Guards the substitute text, which is both set and read through functions that may be called from
// different threads.
std::mutex g_substitute_mu;
std::optional<std::string> g_substitute;

// An integer of 0 to 255, else none.
std::optional<std::uint8_t> small(const json& v) {
  // A number written as 5.0 is a float in JSON terms here and is turned down, even though its
  // value is whole.
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned values are compared in their own type first: one above the int64 range would change
  // its value when read as signed.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < 0 || n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

}  // namespace

// These spellings go into the JSON verdict, while log_name gives the snake_case ones for the log.
// WrongResult leaves the switch by break, so the function has a return on every path.
std::string_view to_string(ProbeFailure f) noexcept {
  switch (f) {
    case ProbeFailure::NoAction:
      return "noAction";
    case ProbeFailure::WrongAction:
      return "wrongAction";
    case ProbeFailure::AnchorDoesNotPlace:
      return "anchorDoesNotPlace";
    case ProbeFailure::WrongResult:
      break;
  }
  return "wrongResult";
}

std::string_view log_name(ProbeFailure f) noexcept {
  switch (f) {
    case ProbeFailure::NoAction:
      return "no_action";
    case ProbeFailure::WrongAction:
      return "wrong_action";
    case ProbeFailure::AnchorDoesNotPlace:
      return "anchor_does_not_place";
    case ProbeFailure::WrongResult:
      break;
  }
  return "wrong_result";
}

std::string_view log_name(const AttemptVerdict& v) noexcept { return v ? log_name(*v) : "passed"; }

json to_json_value(const ProbeThreshold& t) {
  json j = json::object();
  j["attempts"] = t.attempts;
  j["required"] = t.required;
  j["provisional"] = t.provisional;
  return j;
}

json to_json_value(const ProbeVerdict& v) {
  json attempts = json::array();
  for (const auto& a : v.attempts) {
    json one = json::object();
    // A set value is the failure, so the true branch is the failed attempt.
    if (a) {
      one["kind"] = "failed";
      one["detail"] = to_string(*a);
    } else {
      one["kind"] = "passed";
    }
    attempts.push_back(std::move(one));
  }
  json j = json::object();
  j["passed"] = v.passed;
  j["passes"] = v.passes;
  j["threshold"] = to_json_value(v.threshold);
  j["attempts"] = std::move(attempts);
  return j;
}

AgentRequest probe_request() {
  AgentRequest r;
  Message system;
  system.role = Role::System;
  system.content.push_back(Content::make_text(system_instructions(std::nullopt)));
  std::string ask = "This is the whole of note probe-1:\n";
  ask += kProbeNoteBody;
  ask +=
      "\nPropose one edit that changes the line \"- bread\" to \"- rye bread\". Reply with exactly one propose_edit "
      "action and nothing else.";
  Message user;
  user.role = Role::User;
  user.content.push_back(Content::make_text(ask));
  r.messages.push_back(std::move(system));
  r.messages.push_back(std::move(user));
  return r;
}

// Passes only if the reply holds exactly one edit, the edit's anchor places in the note, and the
// resulting text is right. Actions of other kinds are not counted, but a reply made up of them
// alone gives WrongAction, as do two edits.
AttemptVerdict grade(std::string_view reply) {
  const auto actions = parse_actions(reply);
  if (actions.empty()) return ProbeFailure::NoAction;
  const action::ProposeEdit* edit = nullptr;
  std::size_t edits = 0;
  for (const auto& a : actions)
    if (const auto* e = std::get_if<action::ProposeEdit>(&a)) {
      edit = e;
      ++edits;
    }
  if (edits != 1) return ProbeFailure::WrongAction;
  const auto placed = edit::place(kProbeNoteBody, edit->anchor, edit->replacement);
  if (!placed) return ProbeFailure::AnchorDoesNotPlace;
  const std::string_view body = *placed;
  // Both halves are needed: the new line must be there and the old one gone, so an edit that adds
  // rye bread and keeps the old line fails. The new line does not trip the second test, because "-
  // rye bread" does not contain "- bread".
  if (body.find("- rye bread") == std::string_view::npos || body.find("- bread\n") != std::string_view::npos)
    return ProbeFailure::WrongResult;
  return std::nullopt;
}

ThresholdRead read_threshold(std::string_view text) {
  const auto fallback = [](std::string why) { return ThresholdRead{kFallbackThreshold, std::move(why)}; };
  // With exceptions turned off, a parse error gives a discarded value, which is not an object and
  // so ends in the fallback below.
  const json j = json::parse(text, nullptr, false);
  const std::string malformed = "agent-probe-threshold.json is malformed";
  if (!j.is_object()) return fallback(malformed);
  const auto status = j.find("status");
  const auto attempts = j.find("attempts");
  const auto required = j.find("required");
  const auto measurements = j.find("measurements");
  if (status == j.end() || attempts == j.end() || required == j.end() || measurements == j.end())
    return fallback(malformed);
  const auto a = small(*attempts);
  const auto r = small(*required);
  if (!status->is_string() || !a || !r || !measurements->is_array()) return fallback(malformed);
  const bool measured = status->get_ref<const std::string&>() == "measured";
  // True in both contradictory cases: measured with an empty list, and not measured with entries.
  // Any status other than "measured" counts as not measured.
  if (measured == measurements->empty()) {
    return fallback("agent-probe-threshold.json: status is " + status->dump() + " but measurements has " +
                    std::to_string(measurements->size()) +
                    " entries. The two must agree: `measured` with no measurements is a claim nobody made, and "
                    "`unmeasured` with measurements is a record that has stopped describing itself.");
  }
  // A threshold with no measurements behind it is still used, but marked provisional.
  return ThresholdRead{ProbeThreshold{*a, *r, !measured}, std::nullopt};
}

std::string_view builtin_threshold_text() noexcept { return detail::kThresholdText; }

ProbeThreshold probe_threshold() {
  std::optional<std::string> substitute;
  {
    const std::lock_guard lock(g_substitute_mu);
    // Copied under the lock, so the view passed to read_threshold points at this local string and
    // not at one a later call could replace.
    substitute = g_substitute;
  }
  // An unusable text is logged but is not an error for the caller, who gets the fallback
  // threshold.
  const auto read = read_threshold(substitute ? std::string_view(*substitute) : builtin_threshold_text());
  if (read.unusable)
    kelo::log::error(kHostTarget, "", {{"event", "agent_probe_threshold_unreadable"}, {"reason", *read.unusable}});
  return read.threshold;
}

void set_threshold_text_for_tests(std::optional<std::string> text) {
  const std::lock_guard lock(g_substitute_mu);
  g_substitute = std::move(text);
}

// An engine error ends the whole probe and the verdicts so far are lost; a bad reply only counts
// as a failed attempt.
AgentResult<ProbeVerdict> run_probe(AgentEngine& engine, const ProbeThreshold& threshold, const OnAttempt& on_attempt) {
  const AgentRequest request = probe_request();
  ProbeVerdict verdict;
  verdict.threshold = threshold;
  verdict.attempts.reserve(threshold.attempts);
  std::uint32_t passes = 0;
  const std::uint32_t attempts = threshold.attempts;
  const std::uint32_t required = threshold.required;
  for (std::uint32_t k = 1; k <= attempts; ++k) {
    // Called before the model is asked, with k counting from 1.
    if (on_attempt) on_attempt(k, attempts);
    auto done = engine.complete(false, request);
    if (!done) return kelo::err(std::move(done.error()));
    const auto graded = grade(done->reply.text);
    kelo::log::debug(kAgentTarget, "", {{"event", "probe_attempt"}, {"attempt", k}, {"verdict", log_name(graded)}});
    if (!graded) ++passes;
    verdict.attempts.push_back(graded);
    if (passes >= required) break;
    // Stops once the rest cannot make up the difference. With 5 attempts and 4 required, two
    // failures at the start leave 0 + 3 < 4, so the probe ends after the second. The verdict may
    // therefore list fewer attempts than the threshold allows.
    if (passes + (attempts - k) < required) break;
  }
  verdict.passes = static_cast<std::uint8_t>(passes);
  verdict.passed = passes >= required;
  kelo::log::debug(kAgentTarget, "",
                   {{"event", "probe_done"}, {"passes", passes}, {"asked", verdict.attempts.size()},
                    {"attempts", attempts}, {"required", required}, {"passed", verdict.passed}});
  return verdict;
}

}  // namespace kelo_core::plugins::agent::probe
