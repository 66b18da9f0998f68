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

// A stored text of the unlocked vault, answered as a string or null.
template <auto Read>
Body stored_text_read(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    answer(r, Read(*e.host, *e.io, *e.state), [&](const std::optional<std::string>& text) { answer_text(r, text); });
  };
}

// The text under `Key` stored in the unlocked vault.
template <const std::string_view& Key, auto Write>
Body stored_text_write(Invocation&, ArgReader& args) {
  return [text = args.text(Key)](const CallEnv& e, Responder& r) mutable {
    answer_null(r, Write(*e.host, *e.io, *e.state, std::move(text)));
  };
}

constexpr std::string_view kDescriptor = "descriptor";
constexpr std::string_view kPayload = "payload";

constexpr CommandRow kWorkspaceRows[] = {
    {"workspace_stage", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       return [descriptor = args.text("descriptor")](const CallEnv& e, Responder& r) mutable {
         // Staged with the vault unlocked now, when there is a state to ask.
         const auto state = e.app->states().get<kelo_core::VaultRuntimeState>();
         workspace_cmd::workspace_stage(state.get(), std::move(descriptor));
         r.resolve(nullptr);
       };
     }},
    {"workspace_read", Needs::State, stored_text_read<&workspace_cmd::workspace_read_from_host>},
    {"workspace_write", Needs::State, stored_text_write<kDescriptor, &workspace_cmd::workspace_write_from_host>},
};

constexpr CommandRow kGraphLayoutRows[] = {
    {"graph_layout_read", Needs::State, stored_text_read<&graph_cmd::graph_layout_read_from_host>},
    {"graph_layout_write", Needs::State, stored_text_write<kPayload, &graph_cmd::graph_layout_write_from_host>},
};

}  // namespace

Plugin workspace_plugin(Options o) { return table_plugin("workspace", std::move(o), kWorkspaceRows); }
Plugin graph_layout_plugin(Options o) { return table_plugin("graph-layout", std::move(o), kGraphLayoutRows); }

void persist_workspace_on_exit(App& app) {
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  const auto host = app.states().get<DesktopHost>();
  if (!state || !host) return;
  workspace_cmd::persist_workspace_on_exit_from_host(*host, *desktop_vault_io(app), *state);
}

}  // namespace desktop::plugins
