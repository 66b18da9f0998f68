/*
 * Turns the agent plugin's calls into core commands in two stages. A `read_` function takes the
 * arguments and returns a body; dispatch runs that body with a CallEnv, and only if no argument
 * was refused. The body fetches the managed states it needs, builds an environment and a run host
 * where the command wants them, calls the core and answers with a result or an error. Runs and
 * sessions live in managed states shared between calls, so a later call can reach a run through
 * its id.
 */
#include "plugins/agent/commands.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/agent_adapter.hpp"
#include "kelo_core/plugins/agent/apply_commands.hpp"
#include "kelo_core/plugins/agent/host_commands.hpp"
#include "kelo_core/plugins/agent/run_commands.hpp"
#include "protocol/json/json_tree.hpp"

namespace desktop::agent {

namespace {

namespace ag = kelo_core::plugins::agent;
namespace hc = kelo_core::plugins::agent::host_commands;
using kelo_core::inference::LocalInferenceState;

constexpr std::string_view kTarget = "kelo::agent";

// Passes the core's JSON through its text form, so that the responder gets a plain nlohmann::json
// whatever JSON type to_json_value returns.
void reject(Responder& r, const ag::AgentError& e) { r.reject(nlohmann::json::parse(to_json_value(e).dump())); }

}  // namespace

plugins::Body read_capability(Invocation&, ArgReader& args) {
  auto channel = args.channel("onAttempt");
  return [channel = std::move(channel)](const plugins::CallEnv& e, Responder& r) {
    const auto started = std::chrono::steady_clock::now();
    const auto inference = e.app->states().get<LocalInferenceState>();
    if (!inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState");
    // Registered nowhere: nothing can cancel the probe.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    kelo_core::inference::agent_adapter::EngineAdapter adapter(inference, std::move(flag), e.runtime());
    // Set from inside the second gate, because a failed verdict alone does not tell a refusing
    // gate from a probe that ran and failed. If the first gate refuses and the second is not
    // asked, it stays false.
    bool gates_passed = false;
    const hc::CapabilityGates gates{[&] { return hc::require_unlocked(*e.state); },
                                    [&] {
                                      // The state is dereferenced without a check: the command's
                                      // row asks for Needs::State, so call_env has already turned
                                      // the call away if it was missing.
                                      auto ok = hc::require_ai_enabled(*e.host, *e.state, *e.io);
                                      gates_passed = ok.has_value();
                                      return ok;
                                    }};
    const auto verdict = hc::agent_capability(
        gates, [&] { inference->refresh(); }, adapter, [&channel](std::uint32_t attempt, std::uint32_t of) {
          channel.send(nlohmann::json({{"attempt", attempt}, {"of", of}}).dump());
        });
    // A refusing gate logs nothing.
    if (gates_passed) {
      // Counted from the start of the body, so the time includes the gates and the refresh as well
      // as the probe.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      // A probe that ended in an error is logged too, as not passed with 0 passes and 0 asked.
      kelo::log::debug(kTarget, "",
                       {{"event", "probe_returned"}, {"elapsed_ms", ms}, {"passed", verdict && verdict->passed},
                        {"passes", verdict ? verdict->passes : 0}, {"asked", verdict ? verdict->attempts.size() : 0}});
    }
    if (!verdict) return reject(r, verdict.error());
    r.resolve_text(to_json_value(*verdict).dump());
  };
}

}  // namespace desktop::agent

// ---- the run commands -----------------------------------------------------------------------------------

namespace desktop::agent {

namespace {

namespace jt = protocol::json_tree;
using kelo_core::plugins::agent::AgentRunState;
using kelo_core::plugins::agent::sessions::AgentSessionState;

// Nesting a grant, a history turn or a document can need, with room to spare.
constexpr std::size_t kArgDepth = 16;

// The member as the core's readers take it; none (and the call refused for
// `key`) when `read` does not accept it.
template <class T, class Read>
std::optional<T> read_record(ArgReader& args, std::string_view key, const nlohmann::json& v, Read&& read) {
  // History turns and documents are the person's text: this copy is wiped.
  std::string text = v.dump();
  std::optional<T> got;
  {
    // The inner scope ends the parser and its tree before the text is wiped. What `read` returns
    // has to own its data, since anything pointing into `text` would be left with wiped
    // characters.
    jt::JsonParser parser(text, kArgDepth);
    auto tree = parser.parse_value();
    // Text the parser turns down, for instance for nesting beyond kArgDepth, and a tree that
    // `read` rejects end the same way: `got` stays empty and the argument is refused.
    if (tree) {
      auto one = read(*tree);
      if (one) got = std::move(*one);
    }
  }
  kelo::wipe_string(text);
  if (!got) args.refuse(key);
  return got;
}

std::optional<ag::ScopeGrant> read_grant(ArgReader& args) {
  const auto& v = args.value("grant");
  // ok() covers the arguments read so far, so an earlier refusal also gives none here.
  if (!args.ok()) return std::nullopt;
  return read_record<ag::ScopeGrant>(args, "grant", v, [](const jt::JsonValue& t) { return ag::read_scope_grant(t); });
}

// An array member, each element read by `read`.
template <class T, class Read>
std::vector<T> read_list(ArgReader& args, std::string_view key, Read&& read) {
  std::vector<T> out;
  const auto& v = args.value(key);
  if (!args.ok()) return out;
  if (!v.is_array()) {
    args.refuse(key);
    return out;
  }
  for (const auto& item : v) {
    auto one = read_record<T>(args, key, item, read);
    // One bad element drops the whole list. With three turns of which the second is bad, the first
    // is discarded, the third is not looked at, and the call is refused under the list's key.
    if (!one) return {};
    out.push_back(std::move(*one));
  }
  return out;
}

// The returned sender owns the channel, so it stays usable for as long as the core holds on to the
// sender.
hc::Send send_on(IpcChannel channel) {
  return [channel = std::move(channel)](std::string_view j) { channel.send(j); };
}

struct RunStates {
  std::shared_ptr<AgentRunState> runs;
  std::shared_ptr<AgentSessionState> sessions;
  std::shared_ptr<LocalInferenceState> inference;
};

// None, and the call answered, when a state the run commands need is not managed.
std::optional<RunStates> run_states(const plugins::CallEnv& e, Responder& r, bool with_model) {
  // All three are looked up, but a missing model state is an error only when `with_model` is set.
  // Otherwise `inference` may be null and is handed on like that.
  RunStates s{e.app->states().get<AgentRunState>(), e.app->states().get<AgentSessionState>(),
              e.app->states().get<LocalInferenceState>()};
  // The comma answers the call first and then yields none, so the caller must return without
  // answering again.
  if (!s.runs) return r.fail(ShellError::StateNotManaged, "AgentRunState"), std::nullopt;
  if (!s.sessions) return r.fail(ShellError::StateNotManaged, "AgentSessionState"), std::nullopt;
  if (with_model && !s.inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState"), std::nullopt;
  return s;
}

void answer_step(Responder& r, const ag::AgentResult<ag::AgentStepResult>& result) {
  if (!result) return reject(r, result.error());
  r.resolve_text(to_json_value(*result).dump());
}

}  // namespace

plugins::Body read_start(Invocation&, ArgReader& args) {
  hc::StartArgs a;
  a.task = args.secret("task");
  auto grant = read_grant(args);
  a.language = args.optional_text("language");
  a.history = read_list<ag::HistoryTurn>(args, "history", [](const jt::JsonValue& t) { return ag::read_history_turn(t); });
  a.settings = args.text_list("settings");
  a.attachments = read_list<ag::Document>(args, "attachments", [](const jt::JsonValue& t) { return ag::read_document(t); });
  auto on_open = args.channel("onOpen");
  auto on_progress = args.channel("onProgress");
  // No grant means that the argument was refused. The body is still built, with a default grant,
  // but dispatch does not run it.
  if (grant) a.grant = std::move(*grant);
  // Mutable because the body moves its arguments and channels into the core; it can run only once.
  return [a = std::move(a), on_open = std::move(on_open), on_progress = std::move(on_progress)](
             const plugins::CallEnv& e, Responder& r) mutable {
    const auto s = run_states(e, r, true);
    if (!s) return;
    // Declared before `host`, so it is destroyed after the host that was built from it.
    const auto env = e.env();
    auto host = hc::env_run_host(env, s->inference);
    answer_step(r, hc::agent_start(std::move(a), *s->runs, *s->sessions, *host, send_on(std::move(on_open)),
                                   send_on(std::move(on_progress))));
  };
}

plugins::Body read_approve_scope(Invocation&, ArgReader& args) {
  auto run_id = args.text("runId");
  auto grant = read_grant(args);
  auto on_progress = args.channel("onProgress");
  // The capture below dereferences the grant, so a refused one has to leave here. The empty body
  // is harmless because dispatch checks the arguments before running it.
  if (!grant) return {};
  return [run_id = std::move(run_id), grant = std::move(*grant), on_progress = std::move(on_progress)](
             const plugins::CallEnv& e, Responder& r) mutable {
    // Needs the model state just as a start does, and answers with the same kind of step result.
    const auto s = run_states(e, r, true);
    if (!s) return;
    const auto env = e.env();
    auto host = hc::env_run_host(env, s->inference);
    answer_step(r, hc::agent_approve_scope(run_id, grant, *s->runs, *s->sessions, *host, send_on(std::move(on_progress))));
  };
}

plugins::Body read_preview_grant(Invocation&, ArgReader& args) {
  auto run_id = args.optional_text("runId");
  auto grant = read_grant(args);
  if (!grant) return {};
  return [run_id = std::move(run_id), grant = std::move(*grant)](const plugins::CallEnv& e, Responder& r) {
    // A preview does without the model state, so the host may be built with a null `inference`.
    const auto s = run_states(e, r, false);
    if (!s) return;
    const auto env = e.env();
    auto host = hc::env_run_host(env, s->inference);
    const auto preview = hc::agent_preview_grant(plugins::view_of(run_id), grant, *s->runs, *host);
    if (!preview) return reject(r, preview.error());
    r.resolve_text(to_json_value(*preview).dump());
  };
}

plugins::Body read_cancel(Invocation&, ArgReader& args) {
  auto run_id = args.text("runId");
  // The row asks only for Needs::Host, so `e.state` is null and e.env() must not be called here.
  // The run table is all that a cancel uses, which lets it work without the vault's session state.
  return [run_id = std::move(run_id)](const plugins::CallEnv& e, Responder& r) {
    const auto runs = e.app->states().get<AgentRunState>();
    if (!runs) return r.fail(ShellError::StateNotManaged, "AgentRunState");
    r.resolve(hc::agent_cancel(*runs, run_id));
  };
}

plugins::Body read_last_run(Invocation&, ArgReader&) {
  return [](const plugins::CallEnv& e, Responder& r) {
    // Refuses when the session table is missing, although only the run table is used below,
    // because run_states checks both.
    const auto s = run_states(e, r, false);
    if (!s) return;
    const auto env = e.env();
    auto host = hc::env_run_host(env, s->inference);
    const auto last = hc::agent_last_run(*s->runs, *host);
    if (!last) return reject(r, last.error());
    r.resolve_text(last->dump());
  };
}

// ---- applying and undoing ------------------------------------------------------------------------------

namespace {

// "approvedNewNotes": whole numbers from 0 up, nothing else.
std::vector<std::uint64_t> read_positions(ArgReader& args, std::string_view key) {
  std::vector<std::uint64_t> out;
  const auto& v = args.value(key);
  if (!args.ok()) return out;
  if (!v.is_array()) {
    args.refuse(key);
    return out;
  }
  for (const auto& item : v) {
    // nlohmann::json stores a parsed 2 as unsigned, -1 as signed and 2.0 as a float, so [0, 2] is
    // accepted while [0, -1] and [2.0] are refused as a whole. Order and duplicates are kept as
    // sent.
    if (!item.is_number_unsigned()) {
      args.refuse(key);
      return {};
    }
    out.push_back(item.get<std::uint64_t>());
  }
  return out;
}

}  // namespace

plugins::Body read_apply(Invocation&, ArgReader& args) {
  hc::ApplyArgs a;
  a.run_id = args.text("runId");
  a.approved = read_list<ag::ProposedEdit>(args, "approved", [](const jt::JsonValue& t) { return ag::read_proposed_edit(t); });
  a.approved_new_notes = read_positions(args, "approvedNewNotes");
  a.approved_settings =
      read_list<ag::ProposedSetting>(args, "approvedSettings", [](const jt::JsonValue& t) { return ag::read_proposed_setting(t); });
  // The approval is read only while everything before it was accepted. After a refusal `a` is left
  // partly filled, which does no harm because its body is not run.
  if (args.ok()) {
    const auto approval = read_record<ag::apply::Approval>(args, "approval", args.value("approval"),
                                                           [](const jt::JsonValue& t) { return ag::apply::read_approval(t); });
    if (approval) a.approval = *approval;
  }
  // Unlike a start, this body only reads its arguments, so it needs no `mutable`.
  return [a = std::move(a)](const plugins::CallEnv& e, Responder& r) {
    const auto s = run_states(e, r, false);
    if (!s) return;
    const auto env = e.env();
    // Works from the environment itself, without a run host. The environment carries the lifecycle
    // hooks, for which the row asks for StateAndHooks.
    const auto out = hc::apply_from_host(env, a, *s->runs, *s->sessions);
    if (!out) return reject(r, out.error());
    r.resolve_text(to_json_value(*out).dump());
  };
}

plugins::Body read_undo(Invocation&, ArgReader& args) {
  auto run_id = args.text("runId");
  return [run_id = std::move(run_id)](const plugins::CallEnv& e, Responder& r) {
    // Fetches the run table directly, since run_states would also insist on the session table,
    // which an undo does not use.
    const auto runs = e.app->states().get<AgentRunState>();
    if (!runs) return r.fail(ShellError::StateNotManaged, "AgentRunState");
    const auto env = e.env();
    const auto out = hc::undo_from_host(env, run_id, *runs);
    if (!out) return reject(r, out.error());
    r.resolve_text(hc::to_json_value(*out).dump());
  };
}

}  // namespace desktop::agent
