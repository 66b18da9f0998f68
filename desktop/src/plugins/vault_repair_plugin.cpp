// The adapter of the "vault-repair" plugin.
#include "desktop/plugins/vault_repair.hpp"

#include "kelo_core/vault_repair.hpp"
#include "plugins/adapter.hpp"

namespace desktop::plugins {

namespace {

namespace repair = kelo_core::plugins::vault_repair;

// The scan is given the host alone, so it asks for nothing more. The repair gets the call's whole
// environment and therefore needs the state too. Neither takes an argument, so the page cannot
// narrow what is scanned or repaired.
constexpr CommandRow kVaultRepairRows[] = {
    {"vault_residue_scan", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_json(r, repair::vault_residue_scan(*e.host)); };
     }},
    {"vault_repair", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_json(r, repair::vault_repair(e.env())); };
     }},
};

}  // namespace

Plugin vault_repair_plugin(Options o) { return table_plugin("vault-repair", std::move(o), kVaultRepairRows); }

}  // namespace desktop::plugins
