// The dispatch of a plugin's command table.
#include "plugins/adapter.hpp"

#include "kelo_core/sync_people.hpp"

#include <algorithm>

namespace desktop::plugins {

// Dereferences `state` and `hooks`, so it may be called only for rows that asked for State or
// StateAndHooks; with Needs::Host both are null.
kelo_core::CommandEnv CallEnv::env() const {
  kelo_core::CommandEnv e{app->runtime(), *state, *host, *io, *hooks, core_states.get()};
  // A new person's setup offers the open vault to the server at once.
  e.publish_if_due = &kelo_core::plugins::sync::person_account::core_person_publisher();
  return e;
}

bool dispatch(std::span<const CommandRow> rows, const Options& o, Invocation& inv) {
  const std::string_view command = inv.command();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const CommandRow& r) { return r.name == command; });
  if (row == rows.end()) return false;
  ArgReader args(inv);
  Body body = row->read(inv, args);
  // A refused argument still counts as handled. `body` may be empty here, so it must not be run.
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, row->needs);
  if (!e) return true;
  if (row->runs == Runs::Inline) {
    Responder r = inv.take_responder();
    body(*e, r);
    return true;
  }
  // The environment moves into the task, whose shared pointers keep the states alive after
  // dispatch has returned.
  inv.spawn([e = std::move(*e), body = std::move(body)](Responder& r) mutable { body(e, r); });
  return true;
}

Plugin table_plugin(std::string name, Options o, std::span<const CommandRow> rows) {
  return make_plugin(std::move(name), std::move(o),
                     [rows](const Options& opts, Invocation& inv) { return dispatch(rows, opts, inv); });
}

}  // namespace desktop::plugins
