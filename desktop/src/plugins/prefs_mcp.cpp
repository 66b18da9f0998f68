// The adapters of the MCP grant and access-request commands of "prefs".
#include "kelo_core/prefs.hpp"
#include "plugins/prefs_ai.hpp"
#include "protocol/prefs/mcp.hpp"

namespace desktop::plugins {

namespace {

namespace grants = kelo_core::plugins::prefs::mcp_grants;

}  // namespace

bool handle_prefs_mcp(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  const bool accept_write = c == "accept_mcp_write_request";
  if (accept_write || c == "accept_mcp_read_request") {
    ArgReader args(inv);
    auto connection = args.text("connection");
    auto folder = args.text("folder");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, accept_write, connection = std::move(connection), folder = std::move(folder)](Responder& r) {
      answer_json(r, accept_write ? grants::accept_mcp_write_request_from_host(e.env(), connection, folder)
                                  : grants::accept_mcp_read_request_from_host(e.env(), connection, folder));
    });
    return true;
  }
  if (c == "dismiss_mcp_write_request") {
    ArgReader args(inv);
    auto connection = args.text("connection");
    auto folder = args.text("folder");
    const auto& kind_value = args.value("kind");
    if (!args.ok()) return true;
    const auto kind = protocol::prefs::mcp::request_kind_from_json(kind_value);
    if (!kind) {
      args.refuse("kind");
      return true;
    }
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, connection = std::move(connection), folder = std::move(folder), kind = *kind](Responder& r) {
      answer_json(r, grants::dismiss_mcp_write_request_from_host(e.env(), connection, folder, kind));
    });
    return true;
  }
  if (c == "set_mcp_connection_grant") {
    ArgReader args(inv);
    grants::GrantRequest request;
    request.name = args.text("name");
    request.excluded_folders = args.text_list("excludedFolders");
    request.write_folders = args.text_list("writeFolders");
    request.disabled_verbs = args.text_list("disabledVerbs");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, request = std::move(request)](Responder& r) {
      answer_json(r, grants::set_mcp_connection_grant_from_host(e.env(), request));
    });
    return true;
  }
  if (c == "revoke_mcp_connection") {
    ArgReader args(inv);
    auto name = args.text("name");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, name = std::move(name)](Responder& r) {
      answer_json(r, grants::revoke_mcp_connection_from_host(e.env(), name));
    });
    return true;
  }
  if (c == "rewrite_mcp_folder_paths") {
    ArgReader args(inv);
    auto from = args.text("from");
    auto to = args.text("to");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, from = std::move(from), to = std::move(to)](Responder& r) {
      answer_json(r, grants::rewrite_mcp_folder_paths_from_host(e.env(), from, to));
    });
    return true;
  }
  return false;
}

}  // namespace desktop::plugins
