/*
 * Connects the diagnostics commands to the app shell. The handler matches the command name, checks
 * managed state and arguments straight away, then spawns a job whose result settles the responder.
 * Jobs share one immutable context, so they can run on after the handler has returned. A false
 * return means the name is not handled here; true means the invocation was taken, even if it was
 * failed.
 */
#include "desktop/plugins/diagnostics/plugin.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/plugins/diagnostics/measures.hpp"
#include "desktop/plugins/diagnostics/report.hpp"
#include "kelo/log/sink.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop::diagnostics {

namespace {

using nlohmann::json;

// Errors reject with their JSON form, a void success resolves to null, and other values are
// converted by json.
template <class T>
void answer(Responder& r, const CommandResult<T>& result) {
  if (!result) {
    r.reject(to_json(result.error()));
  } else if constexpr (std::is_void_v<T>) {
    r.resolve(nullptr);
  } else {
    r.resolve(json(*result));
  }
}

// A member of the argument object of the given JSON type, else nothing.
template <class T>
std::optional<T> arg(const Invocation& inv, const char* name) {
  const auto it = inv.args().find(name);
  if (it == inv.args().end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_string()) return std::nullopt;
  }
  return it->get<T>();
}

// Shared as a pointer to const: each job that needs it copies the pointer, which keeps both
// members alive until that job ends.
struct Context {
  AppDirs dirs;
  RevealItem reveal;
};

bool handle(const std::shared_ptr<const Context>& ctx, Invocation& inv) {
  const std::string_view c = inv.command();
  using kelo::log::LogSink;

  if (c == "diagnostic_log_enabled_get") {
    inv.spawn([ctx](Responder& r) { answer(r, diagnostic_log_enabled_get(ctx->dirs)); });
  } else if (c == "build_digest") {
    inv.spawn([&rt = inv.app().runtime()](Responder& r) { answer(r, build_digest(rt)); });
  } else if (c == "vault_usage") {
    auto session = managed_or_fail<kelo_core::VaultRuntimeState>(inv, "VaultRuntimeState");
    // True, because the command was recognised even though no job is spawned.
    if (!session) return true;
    inv.spawn([ctx, session, &rt = inv.app().runtime()](Responder& r) {
      // The vault id is read inside the job, so it is the vault active when the job runs, not when
      // the command came in.
      auto usage = vault_usage(ctx->dirs, session->active_vault_id(), rt);
      // Settled by hand rather than through answer, because a success without a footprint has to
      // resolve to null.
      if (!usage) return r.reject(to_json(usage.error()));
      r.resolve(*usage ? to_json(**usage) : json(nullptr));
    });
  } else if (c == "diagnostic_log_enabled_set" || c == "crash_record_state" || c == "crash_record_clear" ||
             c == "reveal_logs_folder" || c == "report_manifest" || c == "save_report") {
    // The condition above and the chain below must list the same names. The last else takes
    // whatever is left, so a name added only above would run as save_report.
    auto sink = managed_or_fail<LogSink>(inv, "LogSink");
    if (!sink) return true;
    if (c == "diagnostic_log_enabled_set") {
      const auto enabled = arg<bool>(inv, "enabled");
      // A value of the wrong JSON type, such as the string "true", counts as missing.
      if (!enabled) return inv.fail(ShellError::InvalidArgs, "enabled"), true;
      inv.spawn([ctx, sink, on = *enabled](Responder& r) {
        answer(r, diagnostic_log_enabled_set(ctx->dirs, *sink, on));
      });
    } else if (c == "crash_record_state") {
      inv.spawn([sink](Responder& r) {
        const auto state = crash_record_state(*sink);
        r.resolve(state ? to_json(*state) : json(nullptr));
      });
    } else if (c == "crash_record_clear") {
      inv.spawn([sink](Responder& r) { answer(r, crash_record_clear(*sink)); });
    } else if (c == "reveal_logs_folder") {
      inv.spawn([ctx, sink](Responder& r) { answer(r, reveal_logs_folder(*sink, ctx->reveal)); });
    } else if (c == "report_manifest") {
      inv.spawn([sink](Responder& r) { r.resolve(report::to_json(report_manifest(*sink))); });
    } else {
      const auto block = arg<std::string>(inv, "block");
      const auto destination = arg<std::string>(inv, "destination");
      // Names one argument only: "block" when both are missing, "destination" when just that one
      // is.
      if (!block || !destination) return inv.fail(ShellError::InvalidArgs, block ? "destination" : "block"), true;
      inv.spawn([ctx, sink, block = *block, destination = *destination](Responder& r) {
        answer(r, save_report(ctx->dirs, *sink, block, destination));
      });
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

Plugin init(AppDirs dirs, RevealItem reveal) {
  auto ctx = std::make_shared<const Context>(Context{std::move(dirs), std::move(reveal)});
  Plugin p;
  p.name = kPluginName;
  p.handler = [ctx](Invocation& inv) { return handle(ctx, inv); };
  return p;
}

}  // namespace desktop::diagnostics
