// The adapters of the MCP grant and access-request commands of "prefs".
#include "kelo_core/prefs.hpp"
#include "plugins/prefs_ai.hpp"
#include "protocol/prefs/mcp.hpp"

namespace desktop::plugins {

namespace {

namespace grants = kelo_core::plugins::prefs::mcp_grants;

// An accept of a request for (connection, folder); answers whether it
// changed the grant.
template <auto Accept>
Body accept_request(Invocation&, ArgReader& args) {
  // Both texts are read while the row runs and are moved into the body, so the body uses neither
  // the invocation nor the reader when it runs later.
  auto connection = args.text("connection");
  auto folder = args.text("folder");
  return [connection = std::move(connection), folder = std::move(folder)](const CallEnv& e, Responder& r) {
    // The core's answer goes out as JSON and not as null, since the caller needs to know whether
    // the grant changed.
    answer_json(r, Accept(e.env(), connection, folder));
  };
}

// Rows are matched by name. The two accept rows share one reader and differ only in the core
// function given as the template argument.
constexpr CommandRow kMcpRows[] = {
    {"accept_mcp_write_request", Needs::StateAndHooks, accept_request<&grants::accept_mcp_write_request_from_host>},
    {"accept_mcp_read_request", Needs::StateAndHooks, accept_request<&grants::accept_mcp_read_request_from_host>},
    {"dismiss_mcp_write_request", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto connection = args.text("connection");
       auto folder = args.text("folder");
       const auto& kind_value = args.value("kind");
       // Nothing is parsed once a read has failed: the refusal is already in `args`, and the empty
       // body only ends the row.
       if (!args.ok()) return {};
       const auto kind = protocol::prefs::mcp::request_kind_from_json(kind_value);
       // A "kind" that is present but not a known request kind is refused under its own key; the
       // comma expression refuses first and then yields the empty body.
       if (!kind) return args.refuse("kind"), Body{};
       return [connection = std::move(connection), folder = std::move(folder), kind = *kind](const CallEnv& e,
                                                                                            Responder& r) {
         answer_json(r, grants::dismiss_mcp_write_request_from_host(e.env(), connection, folder, kind));
       };
     }},
    {"set_mcp_connection_grant", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // The four arguments are gathered into one request, so the core gets the name and its three
       // lists in a single call.
       grants::GrantRequest request;
       request.name = args.text("name");
       request.excluded_folders = args.text_list("excludedFolders");
       request.write_folders = args.text_list("writeFolders");
       request.disabled_verbs = args.text_list("disabledVerbs");
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         answer_json(r, grants::set_mcp_connection_grant_from_host(e.env(), request));
       };
     }},
    {"revoke_mcp_connection", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [name = args.text("name")](const CallEnv& e, Responder& r) {
         answer_json(r, grants::revoke_mcp_connection_from_host(e.env(), name));
       };
     }},
    {"rewrite_mcp_folder_paths", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto from = args.text("from");
       auto to = args.text("to");
       // Both captures are texts, so exchanging them would still compile and would rewrite in the
       // wrong direction.
       return [from = std::move(from), to = std::move(to)](const CallEnv& e, Responder& r) {
         answer_json(r, grants::rewrite_mcp_folder_paths_from_host(e.env(), from, to));
       };
     }},
};

}  // namespace

// False lets `handle_prefs` go on to the next table.
bool handle_prefs_mcp(const Options& o, Invocation& inv) { return dispatch(kMcpRows, o, inv); }

}  // namespace desktop::plugins
