// The adapter of the "vault-repair" plugin.
#include "desktop/plugins/vault_repair.hpp"

#include "kelo_core/vault_repair.hpp"
#include "plugins/adapter.hpp"

namespace desktop::plugins {

namespace {

namespace repair = kelo_core::plugins::vault_repair;

bool handle_vault_repair(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "vault_residue_scan") {
    auto e = call_env(inv, *o, Needs::Host);
    if (!e) return true;
    inv.spawn([e = *e](Responder& r) { answer_json(r, repair::vault_residue_scan(*e.host)); });
    return true;
  }
  if (c == "vault_repair") {
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    hooks_or_noop(inv, *e);
    inv.spawn([e = *e](Responder& r) { answer_json(r, repair::vault_repair(e.env())); });
    return true;
  }
  return false;
}

}  // namespace

Plugin vault_repair_plugin(Options o) { return make_plugin("vault-repair", std::move(o), handle_vault_repair); }

}  // namespace desktop::plugins
