// The adapters of the vault plugins: creation, unlock and status, recovery,
// password change, deletion, device bindings, labels, the account record
// and quick unlock.
#include <nlohmann/json.hpp>

#include "kelo/runtime/periodic.hpp"
#include "kelo_core/account.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_change_password.hpp"
#include "kelo_core/vault_creation.hpp"
#include "kelo_core/vault_delete.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_recover.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/vault_label.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace vu = kelo_core::plugins::vault_unlock;

// The neighbours of an unlock and its post-unlock pipeline in this build:
// the managed preference store when there is one, the account record with
// labels and bindings, device enrolment; no person account, group trust or
// publication yet.
struct UnlockServices {
  explicit UnlockServices(const CallEnv& e)
      : prefs(e.app->states().get<vu::PrefsSource>()),
        account(*e.io, kelo_core::vault_label::platform_keychain(), claims) {}

  vu::PipelineServices pipeline() { return {prefs.get(), &account, nullptr, nullptr, &enrolment}; }

  std::shared_ptr<vu::PrefsSource> prefs;
  kelo_core::plugins::device_binding::ClaimServices claims;
  vu::CoreAccountServices account;
  vu::CoreEnrolmentServices enrolment;
  kelo_core::plugins::vault_migrate::CoreVaultMetaLifecycle lifecycle;
};

// ---- vault-creation ---------------------------------------------------------

namespace creation = kelo_core::plugins::vault_creation;

// The expiry sweep of pending creations; stopped before the states it uses
// go away.
struct CreationSweep {
  std::shared_ptr<creation::VaultCreationState> sessions;
  std::shared_ptr<DesktopHost> host;
  kelo::runtime::SteadyWaitClock clock;
  std::unique_ptr<kelo::runtime::PeriodicTask> task;  // last: stopped first
};

bool handle_creation(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c != "begin" && c != "commit" && c != "cancel") return false;
  ArgReader args(inv);
  auto sessions = managed_or_fail<creation::VaultCreationState>(inv, "VaultCreationState");
  if (!sessions) return true;
  if (c == "cancel") {
    const auto token = args.text("sessionToken");
    if (!args.ok()) return true;
    inv.spawn([sessions, token](Responder& r) {
      creation::cancel(*sessions, token);
      r.resolve(nullptr);
    });
    return true;
  }
  std::optional<kelo::SecretString> password;
  std::string token;
  std::optional<std::string> vault_id;
  if (c == "begin") {
    password = args.secret("password");
  } else {
    token = args.text("sessionToken");
    vault_id = args.optional_text("vaultId");
  }
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  inv.spawn([o, e = *e, sessions, password = std::move(password), token, vault_id](Responder& r) mutable {
    UnlockServices services(e);
    const creation::CreationServices creation_services{nullptr, &services.account, services.claims};
    creation::CreationEnv env{e.runtime(), *e.state, *e.host, *e.io, *sessions, creation_services};
    if (o->creation_kdf) env.kdf = *o->creation_kdf;
    if (password) {
      auto begun = creation::begin(env, std::move(*password));
      if (!begun) return r.reject(error_value(begun.error()));
      const kelo::SecretString text = creation::to_json_text(*begun);
      r.resolve_text(std::string(text.view()));
      return;
    }
    answer(r, creation::commit_from_host(env, view_of(vault_id), token),
           [&](const std::optional<kelo_core::VaultId>& id) {
             r.resolve(id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr));
           });
  });
  return true;
}

// ---- vault-unlock -----------------------------------------------------------

bool handle_unlock(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "unlock" || c == "unlock_with_person_phrase") {
    const auto vault_id = args.optional_text("vaultId");
    auto credential = args.secret(c == "unlock" ? "password" : "phrase");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, vault_id, credential = std::move(credential), phrase = c != "unlock"](Responder& r) mutable {
      UnlockServices services(e);
      const vu::UnlockEnv env{e.runtime(), *e.state, *e.host, *e.io, *e.hooks, services.lifecycle};
      answer_null(r, phrase ? vu::unlock_with_person_phrase(env, services.pipeline(), view_of(vault_id),
                                                            std::move(credential))
                            : vu::unlock(env, services.pipeline(), view_of(vault_id), std::move(credential)));
    });
    return true;
  }
  if (c == "lock") {
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e](Responder& r) {
      vu::lock_from_host(*e.state, *e.hooks);
      r.resolve(nullptr);
    });
    return true;
  }
  if (c == "report_user_activity") {
    // Answered here: it only stamps the idle clock.
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    e->state->report_user_activity(*e->host);
    inv.resolve(nullptr);
    return true;
  }
  if (c == "vault_slot_kind" || c == "vault_is_person_wrapped") {
    const auto vault_id = args.optional_text("vaultId");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    if (c == "vault_slot_kind") {
      inv.spawn([e = *e, vault_id](Responder& r) {
        r.resolve(nlohmann::json(vu::vault_slot_kind_from_host(*e.state, view_of(vault_id))));
      });
    } else {
      inv.spawn([e = *e, vault_id](Responder& r) {
        answer_json(r, vu::vault_is_person_wrapped_from_host(*e.host, *e.io, *e.state, view_of(vault_id)));
      });
    }
    return true;
  }
  if (c == "vault_status") {
    auto e = call_env(inv, *o, Needs::Host);
    inv.spawn([e = *e](Responder& r) { answer_json(r, vu::vault_status_from_host(*e.host, *e.io)); });
    return true;
  }
  if (c != "vault_list" && c != "vault_active_id" && c != "vault_is_unlocked" && c != "vault_storage_health")
    return false;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  if (c == "vault_list") {
    inv.spawn([e = *e](Responder& r) {
      answer(r,
             vu::vault_list_from_host(*e.host, *e.io, *e.state, kelo_core::vault_label::platform_keychain(),
                                      nullptr),
             [&](const std::vector<vu::VaultSummary>& rows) { r.resolve_text(vu::to_json_text(rows)); });
    });
  } else if (c == "vault_active_id") {
    inv.spawn([e = *e](Responder& r) {
      const auto id = vu::vault_active_id(*e.state);
      r.resolve(id ? nlohmann::json(*id) : nlohmann::json(nullptr));
    });
  } else if (c == "vault_is_unlocked") {
    inv.spawn([e = *e](Responder& r) { r.resolve(vu::vault_is_unlocked(*e.state)); });
  } else {
    inv.spawn([e = *e](Responder& r) {
      r.resolve_text(vu::to_json_text(vu::probe_storage_health(*e.host, *e.io, *e.state)));
    });
  }
  return true;
}

// ---- vault-recover, vault-change-password, vault-delete ---------------------

namespace recover = kelo_core::plugins::vault_recover;

bool handle_recover(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "resolve_vault_by_account_number") {
    const auto number = args.text("accountNumber");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::Host);
    inv.spawn([e = *e, number](Responder& r) {
      answer(r, recover::resolve_vault_by_account_number_from_host(*e.host, number),
             [&](const std::optional<kelo_core::VaultId>& id) {
               r.resolve(id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr));
             });
    });
    return true;
  }
  if (c != "recover_with_phrase" && c != "complete_recovery") return false;
  const bool complete = c == "complete_recovery";
  const auto vault_id = args.optional_text("vaultId");
  auto secret = args.secret(complete ? "newPassword" : "phrase");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, complete ? Needs::StateAndHooks : Needs::State);
  if (!e) return true;
  if (!complete) {
    // Opening a recovery session does not need the hooks; they serve it
    // when they are there.
    hooks_or_noop(inv, *e);
  }
  inv.spawn([e = *e, vault_id, secret = std::move(secret), complete](Responder& r) mutable {
    if (!complete) return answer_null(r, recover::recover_with_phrase_from_host(e.env(), view_of(vault_id),
                                                                               std::move(secret)));
    UnlockServices services(e);
    answer_null(r, recover::complete_recovery(e.env(), services.pipeline(), nullptr, view_of(vault_id),
                                              std::move(secret)));
  });
  return true;
}

bool handle_change_password(const Options& o, Invocation& inv) {
  if (inv.command() != "change_password") return false;
  ArgReader args(inv);
  auto current = args.secret("currentPassword");
  auto next = args.secret("newPassword");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, current = std::move(current), next = std::move(next)](Responder& r) mutable {
    answer_null(r, kelo_core::plugins::vault_change_password::change_password_from_host(
                       e.env(), nullptr, std::move(current), std::move(next)));
  });
  return true;
}

bool handle_delete(const Options& o, Invocation& inv) {
  if (inv.command() != "vault_delete") return false;
  auto vault_id = kelo_core::plugins::vault_delete::read_vault_delete_args(inv.args());
  if (!vault_id) return inv.fail(ShellError::InvalidArgs, vault_id.error()), true;
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, vault_id = std::move(*vault_id)](Responder& r) {
    answer_null(r, kelo_core::plugins::vault_delete::vault_delete(e.env(), vault_id));
  });
  return true;
}

// ---- device-binding, vault-label, account -----------------------------------

bool handle_device_binding(const Options& o, Invocation& inv) {
  if (inv.command() != "device_bindings_list") return false;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  inv.spawn([e = *e](Responder& r) {
    namespace db = kelo_core::plugins::device_binding;
    const db::ClaimServices claims;
    answer(r, db::device_bindings_list_with_dir(*e.host, *e.io, *e.state, claims),
           [&](const db::DeviceAttributionView& view) { r.resolve_text(db::to_json_text(view)); });
  });
  return true;
}

bool handle_vault_label(const Options& o, Invocation& inv) {
  namespace vl = kelo_core::vault_label;
  const std::string_view c = inv.command();
  if (c == "vault_label_keychain_status") {
    inv.spawn([](Responder& r) { r.resolve(to_json_value(vl::vault_label_keychain_status())); });
    return true;
  }
  if (c != "hide_vault_names" && c != "set_hide_vault_names") return false;
  ArgReader args(inv);
  const bool set = c == "set_hide_vault_names";
  const bool hidden = set && args.boolean("hidden");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::Host);
  inv.spawn([e = *e, set, hidden](Responder& r) {
    auto view = set ? vl::set_hide_vault_names_from_host(*e.host, *e.io, hidden)
                    : vl::hide_vault_names_from_host(*e.host, *e.io);
    answer(r, view, [&](const vl::HideVaultNamesView& v) { r.resolve(to_json_value(v)); });
  });
  return true;
}

bool handle_account(const Options& o, Invocation& inv) {
  if (inv.command() != "account_list") return false;
  auto e = call_env(inv, *o, Needs::Host);
  inv.spawn([e = *e](Responder& r) {
    answer(r, kelo_core::account::account_list(*e.host, *e.io),
           [&](const std::vector<kelo_core::account::AccountView>& rows) {
             nlohmann::json out = nlohmann::json::array();
             for (const auto& row : rows) out.push_back(to_json_value(row));
             r.resolve(out);
           });
  });
  return true;
}

// ---- quick-unlock -----------------------------------------------------------

bool handle_quick_unlock(const Options& o, Invocation& inv) {
  namespace qu = kelo_core::plugins::quick_unlock;
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "quick_unlock_status") {
    const auto vault_id = args.optional_text("vaultId");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, vault_id](Responder& r) {
      answer(r, qu::quick_unlock_status_from_host(*e.state, *e.host, *e.io, view_of(vault_id)),
             [&](const qu::QuickUnlockStatus& s) { r.resolve_text(qu::to_json_text(s)); });
    });
    return true;
  }
  if (c != "quick_unlock_setup_pin" && c != "quick_unlock_disable" && c != "quick_unlock_setup_biometric" &&
      c != "quick_unlock_with_biometric" && c != "quick_unlock_with_pin")
    return false;
  std::optional<kelo::SecretString> pin;
  std::optional<std::string> vault_id;
  if (c == "quick_unlock_setup_pin" || c == "quick_unlock_with_pin") pin = args.secret("pin");
  if (c == "quick_unlock_with_biometric" || c == "quick_unlock_with_pin") vault_id = args.optional_text("vaultId");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  inv.spawn([e = *e, command = std::string(c), pin = std::move(pin), vault_id](Responder& r) mutable {
    if (command == "quick_unlock_with_pin") {
      UnlockServices services(e);
      return answer_null(r, qu::quick_unlock_with_pin(e.env(), services.pipeline(), view_of(vault_id),
                                                      std::move(*pin)));
    }
    if (pin) return answer_null(r, qu::quick_unlock_setup_pin_from_host(e.env(), std::move(*pin)));
    if (command == "quick_unlock_disable") return answer_null(r, qu::quick_unlock_disable_from_host(e.env()));
    if (command == "quick_unlock_setup_biometric") return answer_null(r, qu::quick_unlock_setup_biometric());
    answer_null(r, qu::quick_unlock_with_biometric_from_host(e.env(), view_of(vault_id)));
  });
  return true;
}

}  // namespace

Plugin vault_creation_plugin(Options options) {
  Plugin p = make_plugin("vault-creation", options, handle_creation);
  p.setup = [options](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<creation::VaultCreationState>();
    if (app.states().get<CreationSweep>()) return {};
    auto sweep = std::make_shared<CreationSweep>();
    sweep->sessions = app.states().get<creation::VaultCreationState>();
    sweep->host = desktop_host(app, options->dirs);
    sweep->task = creation::spawn_creation_sweep(*sweep->sessions, *sweep->host, sweep->clock);
    app.states().manage(std::move(sweep));
    return {};
  };
  return p;
}

Plugin vault_unlock_plugin(Options options) {
  Plugin p = make_plugin("vault-unlock", std::move(options), handle_unlock);
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<kelo_core::VaultRuntimeState>();  // an earlier one stays
    return {};
  };
  return p;
}

Plugin vault_recover_plugin(Options o) { return make_plugin("vault-recover", std::move(o), handle_recover); }
Plugin vault_change_password_plugin(Options o) {
  return make_plugin("vault-change-password", std::move(o), handle_change_password);
}
Plugin vault_delete_plugin(Options o) { return make_plugin("vault-delete", std::move(o), handle_delete); }
Plugin device_binding_plugin(Options o) {
  return make_plugin("device-binding", std::move(o), handle_device_binding);
}
Plugin vault_label_plugin(Options o) { return make_plugin("vault-label", std::move(o), handle_vault_label); }
Plugin account_plugin(Options o) { return make_plugin("account", std::move(o), handle_account); }
Plugin quick_unlock_plugin(Options o) { return make_plugin("quick-unlock", std::move(o), handle_quick_unlock); }

}  // namespace desktop::plugins
