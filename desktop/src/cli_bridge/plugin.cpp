/*
 * Answers the cli_access_state command with one JSON object: when the command line access was last
 * used, and how a shell would reach the programs. The environment and the file system are looked
 * at anew on each call, so the answer follows changes made while the application runs.
 */
#include "desktop/cli_bridge/plugin.hpp"

#include <nlohmann/json.hpp>

#include "desktop/cli_bridge/activity.hpp"
#include "desktop/cli_bridge/path_shim.hpp"

namespace desktop::plugins {

namespace {

bool handle_cli_bridge(Invocation& inv) {
  if (inv.command() != "cli_access_state") return false;
  // Without the managed value there is nothing to report, yet the command still counts as handled.
  const auto last_access = managed_or_fail<cli_bridge::LastAccess>(inv, "lastAccess");
  if (!last_access) return true;
  const auto now = last_access->now();
  const bool on_path = cli_bridge::path_shim::command_on_path();
  const auto shim_dir = cli_bridge::path_shim::shim_dir_for_display();
  const auto elapsed = last_access->elapsed_secs(now);
  nlohmann::ordered_json out;
  // An absent value is sent as null, not left out, so the object has the same keys in each answer.
  out["last_used_secs_ago"] = elapsed ? nlohmann::ordered_json(*elapsed) : nlohmann::ordered_json(nullptr);
  out["command_on_path"] = on_path;
  out["shim_dir"] = shim_dir ? nlohmann::ordered_json(*shim_dir) : nlohmann::ordered_json(nullptr);
  out["shim_dir_on_path"] = cli_bridge::path_shim::shim_dir_on_path();
  auto programs = nlohmann::ordered_json::array();
  for (const auto& reach : cli_bridge::path_shim::program_reach()) {
    nlohmann::ordered_json row;
    row["name"] = reach.command;
    row["installed"] = reach.installed;
    row["on_path"] = reach.on_path;
    programs.push_back(std::move(row));
  }
  out["programs"] = std::move(programs);
  inv.resolve_text(out.dump());
  return true;
}

}  // namespace

Plugin cli_bridge_plugin() {
  Plugin p;
  p.name = kCliBridgePluginName;
  p.handler = handle_cli_bridge;
  return p;
}

}  // namespace desktop::plugins
