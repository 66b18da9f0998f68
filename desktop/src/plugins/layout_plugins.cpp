// The adapters of the "workspace" and "graph-layout" plugins.
#include "desktop/plugins/layout.hpp"

#include "kelo_core/graph_layout.hpp"
#include "kelo_core/workspace.hpp"
#include "plugins/adapter.hpp"

namespace desktop::plugins {

namespace {

namespace workspace_cmd = kelo_core::plugins::workspace::commands;
namespace graph_cmd = kelo_core::plugins::graph_layout::commands;

// A stored text as a JSON string, or null.
void answer_text(Responder& r, const std::optional<std::string>& text) {
  if (text) return r.resolve(*text);
  r.resolve(nullptr);
}

bool handle_workspace(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "workspace_stage") {
    ArgReader args(inv);
    std::string descriptor = args.text("descriptor");
    if (!args.ok()) return true;
    // Staged with the vault unlocked now, when there is a state to ask.
    inv.spawn([state = inv.app().states().get<kelo_core::VaultRuntimeState>(),
               descriptor = std::move(descriptor)](Responder& r) mutable {
      workspace_cmd::workspace_stage(state.get(), std::move(descriptor));
      r.resolve(nullptr);
    });
    return true;
  }
  if (c == "workspace_read") {
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e](Responder& r) {
      answer(r, workspace_cmd::workspace_read_from_host(*e.host, *e.io, *e.state),
             [&](const std::optional<std::string>& text) { answer_text(r, text); });
    });
    return true;
  }
  if (c == "workspace_write") {
    ArgReader args(inv);
    std::string descriptor = args.text("descriptor");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, descriptor = std::move(descriptor)](Responder& r) mutable {
      answer_null(r, workspace_cmd::workspace_write_from_host(*e.host, *e.io, *e.state, std::move(descriptor)));
    });
    return true;
  }
  return false;
}

bool handle_graph_layout(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "graph_layout_read") {
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e](Responder& r) {
      answer(r, graph_cmd::graph_layout_read_from_host(*e.host, *e.io, *e.state),
             [&](const std::optional<std::string>& text) { answer_text(r, text); });
    });
    return true;
  }
  if (c == "graph_layout_write") {
    ArgReader args(inv);
    std::string payload = args.text("payload");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, payload = std::move(payload)](Responder& r) mutable {
      answer_null(r, graph_cmd::graph_layout_write_from_host(*e.host, *e.io, *e.state, std::move(payload)));
    });
    return true;
  }
  return false;
}

}  // namespace

Plugin workspace_plugin(Options o) { return make_plugin("workspace", std::move(o), handle_workspace); }
Plugin graph_layout_plugin(Options o) { return make_plugin("graph-layout", std::move(o), handle_graph_layout); }

void persist_workspace_on_exit(App& app) {
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  const auto host = app.states().get<DesktopHost>();
  if (!state || !host) return;
  workspace_cmd::persist_workspace_on_exit_from_host(*host, *desktop_vault_io(app), *state);
}

}  // namespace desktop::plugins
