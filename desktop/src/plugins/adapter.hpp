// What the command adapters of the plugin table share: the environment of a
// vault command, taken from the managed states, and the answers.
#pragma once

#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/command_args.hpp"
#include "desktop/desktop_host.hpp"
#include "desktop/plugin_table.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::plugins {

using Options = std::shared_ptr<const PluginTableOptions>;

// The host, the vault I/O and, when asked for, the session state and the
// hooks of one call; the task keeps them alive.
struct CallEnv {
  App* app = nullptr;
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::shared_ptr<kelo_core::VaultRuntimeState> state;
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks;
  // The managed core states (made at set-up; null before it).
  std::shared_ptr<const kelo_core::CoreStates> core_states;

  kelo::runtime::Runtime& runtime() const { return app->runtime(); }
  kelo_core::CommandEnv env() const;
};

// State: the session state, with the managed hooks when there are, else
// hooks that do nothing (so that `env()` is whole).
enum class Needs { Host, State, StateAndHooks };

// For a body whose environment carries hooks it does not need: the managed
// ones when there are, else hooks that do nothing.
inline void hooks_or_noop(Invocation& inv, CallEnv& e) {
  e.hooks = inv.app().states().get<kelo_core::VaultLifecycleHooks>();
  if (!e.hooks) e.hooks = std::make_shared<kelo_core::NoopHooks>();
}
// The same inside a row's body: a copy of the call's environment with hooks.
inline CallEnv hooks_or_noop(CallEnv e) {
  if (!e.hooks) e.hooks = e.app->states().get<kelo_core::VaultLifecycleHooks>();
  if (!e.hooks) e.hooks = std::make_shared<kelo_core::NoopHooks>();
  return e;
}

// None when a managed state is missing: the call was answered
// StateNotManaged.
inline std::optional<CallEnv> call_env(Invocation& inv, const PluginTableOptions& options, Needs needs) {
  CallEnv e;
  e.app = &inv.app();
  e.host = desktop_host(inv.app(), options.dirs);
  e.io = desktop_vault_io(inv.app());
  e.core_states = inv.app().states().get<kelo_core::CoreStates>();
  if (needs != Needs::Host) {
    e.state = managed_or_fail<kelo_core::VaultRuntimeState>(inv, "VaultRuntimeState");
    if (!e.state) return std::nullopt;
  }
  if (needs == Needs::StateAndHooks) {
    e.hooks = managed_or_fail<kelo_core::VaultLifecycleHooks>(inv, "VaultLifecycleHooks");
    if (!e.hooks) return std::nullopt;
  }
  if (needs == Needs::State) hooks_or_noop(inv, e);
  return e;
}

// A command error as its JSON object, through the core's own serialiser.
template <class E>
nlohmann::json error_value(const E& e) {
  if constexpr (requires { to_json_value(e); }) {
    return to_json_value(e);
  } else {
    return nlohmann::json(e);
  }
}

// The error object, or `ok(value)` as the result.
template <class T, class E, class F>
void answer(Responder& r, const kelo::Result<T, E>& result, F&& ok) {
  if (!result) return r.reject(error_value(result.error()));
  if constexpr (std::is_void_v<T>) {
    ok();
  } else {
    ok(*result);
  }
}

// Null on success.
template <class E>
void answer_null(Responder& r, const kelo::Result<void, E>& result) {
  answer(r, result, [&] { r.resolve(nullptr); });
}

// The result as a JSON value of its own.
template <class T, class E>
void answer_json(Responder& r, const kelo::Result<T, E>& result) {
  answer(r, result, [&](const T& v) { r.resolve(nlohmann::json(v)); });
}

// An optional text argument as a view.
inline std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// ---- command tables -----------------------------------------------------------
//
// A plugin is a table of rows, one a command: its name, what it needs of the
// managed states, and a reader that turns the call's arguments into the body
// that runs the core's command and writes the answer. The reader refuses a bad
// argument through the ArgReader; the body then never runs.

// What a row's reader hands back: the command's body, run with the call's
// environment on a worker (or at once for an inline row).
using Body = std::move_only_function<void(const CallEnv&, Responder&)>;

enum class Runs { OnWorker, Inline };

struct CommandRow {
  std::string_view name;
  Needs needs;
  Body (*read)(Invocation& inv, ArgReader& args);
  Runs runs = Runs::OnWorker;
};

// Runs the row named by the call's command; false when no row has that name
// (the next table, or the shell's unknown-command answer, takes the call).
bool dispatch(std::span<const CommandRow> rows, const Options& o, Invocation& inv);

// A plugin named `name` whose handler is `handler(options, invocation)`.
template <class Handler>
Plugin make_plugin(std::string name, Options o, Handler handler) {
  Plugin p;
  p.name = std::move(name);
  p.handler = [o = std::move(o), handler](Invocation& inv) { return handler(o, inv); };
  return p;
}

// A plugin named `name` that dispatches over `rows` (a table with static
// storage duration).
Plugin table_plugin(std::string name, Options o, std::span<const CommandRow> rows);

}  // namespace desktop::plugins
