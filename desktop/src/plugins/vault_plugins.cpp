// The adapters of the vault plugins: creation, unlock and status, recovery,
// password change, deletion, device bindings, labels, the account record
// and quick unlock.
#include <nlohmann/json.hpp>

#include "desktop/auto_lock.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/account.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_change_password.hpp"
#include "kelo_core/vault_creation.hpp"
#include "kelo_core/vault_delete.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace vu = kelo_core::plugins::vault_unlock;
namespace creation = kelo_core::plugins::vault_creation;
namespace recover = kelo_core::plugins::vault_recover;
namespace qu = kelo_core::plugins::quick_unlock;
namespace vl = kelo_core::vault_label;

// An optional vault id as its canonical text, or null.
void answer_vault_id(Responder& r, const std::optional<kelo_core::VaultId>& id) {
  r.resolve(id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr));
}

// ---- vault-creation ---------------------------------------------------------

// The expiry sweep of pending creations; stopped before the states it uses
// go away.
struct CreationSweep {
  // The sweep task is started from these two states and the clock below, so this struct holds a
  // share in both. They then stay alive for as long as the task does, whatever else lets go of
  // them.
  std::shared_ptr<creation::VaultCreationState> sessions;
  std::shared_ptr<DesktopHost> host;
  kelo::runtime::SteadyWaitClock clock;
  // Members are destroyed in reverse order of declaration, so the task ends while the sessions,
  // host and clock still exist. A new field that the task uses must be declared above this one.
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
};

// The pending creations, or none when they are not managed: the call was
// then answered StateNotManaged, and the refusal only stops the row.
std::shared_ptr<creation::VaultCreationState> creation_sessions(Invocation& inv, ArgReader& args) {
  // The state is looked up while the arguments are read, and the row's body captures the shared
  // pointer. The pending creations therefore outlive the wait until the body runs.
  auto sessions = managed_or_fail<creation::VaultCreationState>(inv, "VaultCreationState");
  // The bodies dereference `sessions` without a check of their own; they rely on this refusal to
  // keep the row from running.
  if (!sessions) args.refuse("");
  return sessions;
}

// The cost of new vaults: this build's, unless the options lower it.
struct CreationCost {
  // Managed by the setup below only when the options carry a cost, so finding none is the ordinary
  // case.
  protocol::types::KdfParams kdf = creation::NEW_VAULT_KDF_PARAMS;
};

// Looked up on each "begin" and not once at start, with the built-in constant as the fallback when
// no CreationCost is managed.
protocol::types::KdfParams creation_kdf(const CallEnv& e) {
  const auto cost = e.app->states().get<CreationCost>();
  return cost ? cost->kdf : creation::NEW_VAULT_KDF_PARAMS;
}

// In this table and the ones after it, a row's outer lambda reads the arguments and returns a
// body, which does the work later from what it captured and the call's environment. Anything taken
// from `args` has to be read in the outer lambda. A creation spans several calls: "begin" opens
// it, and "commit" or "cancel" names it by `sessionToken`.
constexpr CommandRow kCreationRows[] = {
    {"begin", Needs::State,
     [](Invocation& inv, ArgReader& args) -> Body {
       auto sessions = creation_sessions(inv, args);
       auto password = args.secret("password");
       // `mutable` lets the body move the password on instead of copying it. A body like this is
       // good for one run: a second would pass on a moved-from secret. The same holds for every
       // row below that captures a secret.
       return [sessions, password = std::move(password)](const CallEnv& e, Responder& r) mutable {
         auto begun = creation::begin(e.env(), {*sessions, std::move(password), creation_kdf(e)});
         if (!begun) return r.reject(error_value(begun.error()));
         const kelo::SecretString text = creation::to_json_text(*begun);
         r.resolve_text(std::string(text.view()));
       };
     }},
    {"commit", Needs::State,
     [](Invocation& inv, ArgReader& args) -> Body {
       auto sessions = creation_sessions(inv, args);
       auto token = args.text("sessionToken");
       auto vault_id = args.optional_text("vaultId");
       return [sessions, token, vault_id](const CallEnv& e, Responder& r) {
         // A commit can succeed without giving an id, which is why the result is optional; the
         // page then gets null and not a rejection.
         answer(r, creation::commit(e.env(), {*sessions, token, vault_id}),
                [&](const std::optional<kelo_core::VaultId>& id) { answer_vault_id(r, id); });
       };
     }},
    {"cancel", Needs::Host,
     [](Invocation& inv, ArgReader& args) -> Body {
       auto sessions = creation_sessions(inv, args);
       auto token = args.text("sessionToken");
       return [sessions, token](const CallEnv&, Responder& r) {
         // No outcome of the cancel is passed on: the page gets null whatever the token was, so it
         // cannot tell an unknown token from a cancelled creation.
         creation::cancel(*sessions, token);
         r.resolve(nullptr);
       };
     }},
};

// ---- vault-unlock -----------------------------------------------------------

using UnlockCommand = vu::UnlockResult<void> (*)(const kelo_core::CommandEnv&, vu::UnlockRequest);

// The two unlock rows differ only in the argument that holds the credential and the function that
// takes it: "unlock" reads "password" and calls vu::unlock, while the other reads "phrase" and
// calls vu::unlock_with_person_phrase. Another way to unlock fits here if its function has the
// UnlockCommand signature.
Body unlock_with(ArgReader& args, std::string_view credential_key, UnlockCommand unlock) {
  auto vault_id = args.optional_text("vaultId");
  auto credential = args.secret(credential_key);
  return [unlock, vault_id, credential = std::move(credential)](const CallEnv& e, Responder& r) mutable {
    answer_null(r, unlock(e.env(), {vault_id, std::move(credential)}));
  };
}

// A command of the optional "vaultId" alone.
template <class F>
Body with_vault_id(ArgReader& args, F f) {
  // The id is read in the capture list, so it is taken from `args` now and not when the body runs.
  // `f` gets a view into the string this closure owns; it must not keep that view after it
  // returns.
  return [vault_id = args.optional_text("vaultId"), f](const CallEnv& e, Responder& r) { f(e, r, view_of(vault_id)); };
}

constexpr CommandRow kUnlockRows[] = {
    {"unlock", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) { return unlock_with(args, "password", &vu::unlock); }},
    {"unlock_with_person_phrase", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) { return unlock_with(args, "phrase", &vu::unlock_with_person_phrase); }},
    {"lock", Needs::StateAndHooks,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // The lock comes before the new page is loaded, so that page starts against a vault that
         // is already locked.
         vu::lock_from_host(*e.state, *e.hooks);
         // The page that showed the vault goes with its web process, and
         // the unlock screen loads in a fresh one, before the answer: the
         // old page never draws again.
         auto_lock::renew_main_window(*e.app);
         r.resolve(nullptr);
       };
     }},
    // Answered at once: it only stamps the idle clock.
    {"report_user_activity", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         e.state->report_user_activity(*e.host);
         r.resolve(nullptr);
       };
     },
     Runs::Inline},
    {"vault_slot_kind", Needs::State,
     [](Invocation&, ArgReader& args) {
       return with_vault_id(args, [](const CallEnv& e, Responder& r, std::optional<std::string_view> id) {
         // Answered from the runtime state alone and without a way to fail, unlike the next row,
         // which also needs the host and file access.
         r.resolve(nlohmann::json(vu::vault_slot_kind_from_host(*e.state, id)));
       });
     }},
    {"vault_is_person_wrapped", Needs::State,
     [](Invocation&, ArgReader& args) {
       return with_vault_id(args, [](const CallEnv& e, Responder& r, std::optional<std::string_view> id) {
         answer_json(r, vu::vault_is_person_wrapped_from_host(*e.host, *e.io, *e.state, id));
       });
     }},
    {"vault_status", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_json(r, vu::vault_status_from_host(*e.host, *e.io)); };
     }},
    {"vault_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // One publication serves every call: it is made on the first one, and the language
         // guarantees that this happens once even if two calls arrive together. vault_list is
         // handed its address, which stays valid until the program ends.
         static const kelo_core::plugins::sync::published::SyncPublication publication;
         answer(r, vu::vault_list(e.env(), &publication),
                [&](const std::vector<vu::VaultSummary>& rows) { r.resolve_text(vu::to_json_text(rows)); });
       };
     }},
    {"vault_active_id", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // Having no active vault is a normal answer, null, and not an error.
         const auto id = vu::vault_active_id(*e.state);
         r.resolve(id ? nlohmann::json(*id) : nlohmann::json(nullptr));
       };
     }},
    {"vault_is_unlocked", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { r.resolve(vu::vault_is_unlocked(*e.state)); };
     }},
    {"vault_storage_health", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // The probe's findings are themselves the answer; this row has no path that rejects.
         r.resolve_text(vu::to_json_text(vu::probe_storage_health(*e.host, *e.io, *e.state)));
       };
     }},
};

// ---- vault-recover, vault-change-password, vault-delete ---------------------

constexpr CommandRow kRecoverRows[] = {
    {"resolve_vault_by_account_number", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       return [number = args.text("accountNumber")](const CallEnv& e, Responder& r) {
         // Two outcomes are kept apart here: a lookup that ends without an id resolves to null,
         // while a lookup that fails goes out as an error.
         answer(r, recover::resolve_vault_by_account_number_from_host(*e.host, number),
                [&](const std::optional<kelo_core::VaultId>& id) { answer_vault_id(r, id); });
       };
     }},
    // Opening a recovery session does not need the hooks; it is served by
    // them when they are there.
    {"recover_with_phrase", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto vault_id = args.optional_text("vaultId");
       auto phrase = args.secret("phrase");
       return [vault_id, phrase = std::move(phrase)](const CallEnv& e, Responder& r) mutable {
         answer_null(r, recover::recover_with_phrase_from_host(e.env(), view_of(vault_id), std::move(phrase)));
       };
     }},
    {"check_recovery_sheet", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto vault_id = args.text("vaultId");
       auto number = args.text("accountNumber");
       auto phrase = args.secret("phrase");
       return [vault_id, number, phrase = std::move(phrase)](const CallEnv& e, Responder& r) mutable {
         answer(r, recover::check_recovery_sheet(e.env(), vault_id, number, std::move(phrase)),
                [&](const std::optional<recover::RecoverySheetFault>& fault) {
                  // A fault found on the sheet is a successful check and resolves as a JSON value;
                  // null means no fault was found. Only a check that could not be made is an
                  // error, so the page must look at the value and not just at success.
                  r.resolve(fault ? recover::to_json_value(*fault) : nlohmann::json(nullptr));
                });
       };
     }},
    {"complete_recovery", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto vault_id = args.optional_text("vaultId");
       auto password = args.secret("newPassword");
       return [vault_id, password = std::move(password)](const CallEnv& e, Responder& r) mutable {
         // Looked up when the body runs, and null if no pusher is managed. The callee gets the
         // plain pointer, and this local share keeps the object alive until the call has returned.
         // "change_password" below does the same.
         const auto pusher = e.app->states().get<kelo_core::plugins::sync::VaultMetaPusher>();
         answer_null(r, recover::complete_recovery(e.env(), {vault_id, std::move(password), pusher.get()}));
       };
     }},
};

constexpr CommandRow kChangePasswordRows[] = {
    {"change_password", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto current = args.secret("currentPassword");
       auto next = args.secret("newPassword");
       return [current = std::move(current), next = std::move(next)](const CallEnv& e, Responder& r) mutable {
         const auto pusher = e.app->states().get<kelo_core::plugins::sync::VaultMetaPusher>();
         // Both secrets have the same type, so the compiler would not notice a swap: the current
         // password goes first, the new one second.
         answer_null(r, kelo_core::plugins::vault_change_password::change_password_from_host(
                            e.env(), pusher.get(), std::move(current), std::move(next)));
       };
     }},
};

constexpr CommandRow kDeleteRows[] = {
    {"vault_delete", Needs::StateAndHooks,
     [](Invocation& inv, ArgReader& args) -> Body {
       // This command reads the raw arguments with its own parser and not through `args`. A parse
       // error is handed to `args.refuse`, so the row stops just as it does for a bad argument
       // elsewhere.
       auto vault_id = kelo_core::plugins::vault_delete::read_vault_delete_args(inv.args());
       if (!vault_id) args.refuse(vault_id.error());
       // A Body must be returned even after a refusal, so the capture needs some string when there
       // is no id. It is only a filler, since the refused row does not go on to delete.
       return [vault_id = vault_id ? std::move(*vault_id) : std::string()](const CallEnv& e, Responder& r) {
         answer_null(r, kelo_core::plugins::vault_delete::vault_delete(e.env(), vault_id));
       };
     }},
};

// ---- device-binding, vault-label, account -----------------------------------

constexpr CommandRow kDeviceBindingRows[] = {
    {"device_bindings_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         namespace db = kelo_core::plugins::device_binding;
         answer(r, db::device_bindings_list(e.env()),
                [&](const db::DeviceAttributionView& view) { r.resolve_text(db::to_json_text(view)); });
       };
     }},
};

// Reading the flag and setting it answer with the same view, so the page can take the state after
// a change from the reply without asking again.
void answer_hide_flag(Responder& r, const kelo::Result<vl::HideVaultNamesView, vl::HideVaultNamesError>& view) {
  answer(r, view, [&](const vl::HideVaultNamesView& v) { r.resolve(to_json_value(v)); });
}

constexpr CommandRow kVaultLabelRows[] = {
    {"vault_label_keychain_status", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv&, Responder& r) { r.resolve(to_json_value(vl::vault_label_keychain_status())); };
     }},
    {"hide_vault_names", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_hide_flag(r, vl::hide_vault_names_from_host(*e.host, *e.io)); };
     }},
    {"set_hide_vault_names", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       return [hidden = args.boolean("hidden")](const CallEnv& e, Responder& r) {
         answer_hide_flag(r, vl::set_hide_vault_names_from_host(*e.host, *e.io, hidden));
       };
     }},
};

constexpr CommandRow kAccountRows[] = {
    {"account_list", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         answer(r, kelo_core::account::account_list(*e.host, *e.io),
                [&](const std::vector<kelo_core::account::AccountView>& rows) {
                  // Made an array explicitly, because a default json value is null: with no
                  // accounts the page gets `[]`, and with two it gets an array of two objects.
                  nlohmann::json out = nlohmann::json::array();
                  for (const auto& row : rows) out.push_back(to_json_value(row));
                  r.resolve(out);
                });
       };
     }},
};

// ---- quick-unlock -----------------------------------------------------------

constexpr CommandRow kQuickUnlockRows[] = {
    {"quick_unlock_status", Needs::State,
     [](Invocation&, ArgReader& args) {
       return with_vault_id(args, [](const CallEnv& e, Responder& r, std::optional<std::string_view> id) {
         answer(r, qu::quick_unlock_status_from_host(*e.state, *e.host, *e.io, id),
                [&](const qu::QuickUnlockStatus& s) { r.resolve_text(qu::to_json_text(s)); });
       });
     }},
    {"quick_unlock_setup_pin", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [pin = args.secret("pin")](const CallEnv& e, Responder& r) mutable {
         answer_null(r, qu::quick_unlock_setup_pin_from_host(e.env(), std::move(pin)));
       };
     }},
    {"quick_unlock_disable", Needs::StateAndHooks,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_null(r, qu::quick_unlock_disable_from_host(e.env())); };
     }},
    {"quick_unlock_setup_biometric", Needs::StateAndHooks,
     [](Invocation&, ArgReader&) -> Body {
       // Nothing from the call is passed on, neither an argument nor the environment; the page
       // only learns whether the setup succeeded.
       return [](const CallEnv&, Responder& r) { answer_null(r, qu::quick_unlock_setup_biometric()); };
     }},
    {"quick_unlock_with_biometric", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       return with_vault_id(args, [](const CallEnv& e, Responder& r, std::optional<std::string_view> id) {
         answer_null(r, qu::quick_unlock_with_biometric_from_host(e.env(), id));
       });
     }},
    {"quick_unlock_with_pin", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // with_vault_id carries the id alone, so a row that also takes a secret reads both
       // arguments itself.
       auto pin = args.secret("pin");
       auto vault_id = args.optional_text("vaultId");
       return [vault_id, pin = std::move(pin)](const CallEnv& e, Responder& r) mutable {
         answer_null(r, qu::quick_unlock_with_pin(e.env(), {vault_id, std::move(pin)}));
       };
     }},
};

}  // namespace

Plugin vault_creation_plugin(Options options) {
  // The options are copied here and not moved, as in the plugins below, because the setup step
  // still needs them.
  Plugin p = table_plugin("vault-creation", options, kCreationRows);
  p.setup = [options](App& app) -> kelo::Result<void, std::string> {
    // This keeps a state that is already managed, so pending creations survive a second setup on
    // the same app.
    app.states().manage_new<creation::VaultCreationState>();
    if (options->creation_kdf) app.states().manage(std::make_shared<CreationCost>(CreationCost{*options->creation_kdf}));
    // A sweep that is already managed works on those same sessions; a second setup stops here and
    // does not start another task beside it.
    if (app.states().get<CreationSweep>()) return {};
    auto sweep = std::make_shared<CreationSweep>();
    // Fetched back from the registry and not made here, so the sweep works on the very state the
    // rows use, even if that one was there before this setup.
    sweep->sessions = app.states().get<creation::VaultCreationState>();
    sweep->host = desktop_host(app, options->dirs);
    // Started last, once the sessions and host are in place. The clock handed over is the one
    // inside the heap object, whose address does not change when the shared pointer is moved on
    // the next line.
    sweep->task = creation::spawn_creation_sweep(*sweep->sessions, *sweep->host, sweep->clock);
    // The registry now owns the sweep. Without this the last share would go when setup returns,
    // and the task would end with it.
    app.states().manage(std::move(sweep));
    return {};
  };
  return p;
}

Plugin vault_unlock_plugin(Options options) {
  Plugin p = table_plugin("vault-unlock", std::move(options), kUnlockRows);
  // This is the one plugin in this file that creates the VaultRuntimeState; the others do not make
  // one for themselves.
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<kelo_core::VaultRuntimeState>();  // an earlier one stays
    return {};
  };
  return p;
}

// The plugins from here on have no setup step: they are only their tables, and whatever their rows
// work on is looked up for each call.
Plugin vault_recover_plugin(Options o) { return table_plugin("vault-recover", std::move(o), kRecoverRows); }
Plugin vault_change_password_plugin(Options o) {
  return table_plugin("vault-change-password", std::move(o), kChangePasswordRows);
}
Plugin vault_delete_plugin(Options o) { return table_plugin("vault-delete", std::move(o), kDeleteRows); }
Plugin device_binding_plugin(Options o) {
  return table_plugin("device-binding", std::move(o), kDeviceBindingRows);
}
Plugin vault_label_plugin(Options o) { return table_plugin("vault-label", std::move(o), kVaultLabelRows); }
Plugin account_plugin(Options o) { return table_plugin("account", std::move(o), kAccountRows); }
Plugin quick_unlock_plugin(Options o) { return table_plugin("quick-unlock", std::move(o), kQuickUnlockRows); }

}  // namespace desktop::plugins
