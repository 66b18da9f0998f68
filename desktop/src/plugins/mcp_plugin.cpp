// The "mcp" plugin: the settings' two read-only views of MCP access.
#include "kelo_core/mcp.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace mcp = kelo_core::plugins::mcp;

// The view's JSON text as it is, so its keys keep their declared order.
void answer_view(Responder& r, const kelo::Result<std::string, mcp::McpViewError>& view) {
  answer(r, view, [&](const std::string& text) { r.resolve_text(text); });
}

constexpr CommandRow kMcpViewRows[] = {
    {"mcp_grant_preview", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [excluded = args.text_list("excluded")](const CallEnv& e, Responder& r) {
         answer_view(r, mcp::grant_preview_from_host(e.env(), excluded));
       };
     }},
    {"mcp_external_access", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_view(r, mcp::external_access_from_host(e.env())); };
     }},
};

}  // namespace

Plugin mcp_plugin(Options o) { return table_plugin("mcp", std::move(o), kMcpViewRows); }

}  // namespace desktop::plugins
