// The "agent" plugin: its set-up (the run table, the session table, the run-time capability) and its eight
// command rows.
#include "desktop/plugins/agent.hpp"

#include <algorithm>
#include <iterator>

#include "desktop/command_authority.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/plugins/agent/sessions.hpp"
#include "plugins/adapter.hpp"
#include "plugins/agent/commands.hpp"

namespace desktop::agent {

namespace {

using plugins::Body;
using plugins::CallEnv;
using plugins::CommandRow;
using plugins::Needs;

constexpr CommandRow kRows[] = {
    {"agent_start", Needs::StateAndHooks, read_start},
    {"agent_approve_scope", Needs::StateAndHooks, read_approve_scope},
    {"agent_preview_grant", Needs::State, read_preview_grant},
    {"agent_apply", Needs::StateAndHooks, read_apply},
    {"agent_undo", Needs::StateAndHooks, read_undo},
    {"agent_cancel", Needs::Host, read_cancel},
    {"agent_last_run", Needs::State, read_last_run},
    {"agent_capability", Needs::State, read_capability},
};

}  // namespace

Plugin init(PluginOptions options) {
  auto table = std::make_shared<PluginTableOptions>();
  table->dirs = options.dirs;
  Plugin p = plugins::table_plugin("agent", table, kRows);
  // Every command reaches decrypted note text and two of them write: whatever the capability table grants
  // other windows, only the main window is served.
  p.handler = [inner = std::move(p.handler)](Invocation& inv) {
    const bool known = std::any_of(std::begin(kRows), std::end(kRows),
                                   [&](const CommandRow& row) { return row.name == inv.command(); });
    if (!known) return false;
    if (inv.window_label() != "main") {
      inv.fail(ShellError::CommandNotAllowed, command_key("agent", inv.command()));
      return true;
    }
    return inner(inv);
  };
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    // A state already managed stays.
    if (!app.states().get<kelo_core::plugins::agent::AgentRunState>())
      app.states().manage<kelo_core::plugins::agent::AgentRunState>(
          std::make_shared<kelo_core::plugins::agent::AgentRunState>());
    if (!app.states().get<kelo_core::plugins::agent::sessions::AgentSessionState>())
      app.states().manage<kelo_core::plugins::agent::sessions::AgentSessionState>(
          std::make_shared<kelo_core::plugins::agent::sessions::AgentSessionState>());
    if (auto added = app.authority().add_capability(runtime_capability_text("agent")); !added)
      return kelo::err(std::string(to_string(added.error().kind)) + ": " + added.error().detail);
    return {};
  };
  return p;
}

}  // namespace desktop::agent
