// The neighbours of an unlock and its post-unlock pipeline in this build:
// the environment's preference store, the account record with labels and
// bindings (the platform's label keychain), the person account's record,
// device enrolment and the vault.meta lifecycle; no group trust or
// publication yet.
// Also what a creation and a recovery borrow of them.
//
// Thread safety: made for one command on its worker.
#pragma once

#include <memory>

#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "plugins/sync/person_auth.hpp"
#include "plugins/vault_unlock/account_services.hpp"

namespace kelo_core::plugins::vault_unlock {

struct CoreNeighbours {
  explicit CoreNeighbours(const CommandEnv& env);
  CoreNeighbours(const CoreNeighbours&) = delete;
  CoreNeighbours& operator=(const CoreNeighbours&) = delete;

  PipelineServices pipeline() { return {prefs.get(), &account, &person, nullptr, &enrolment}; }
  UnlockNeighbours unlock() { return {lifecycle, pipeline()}; }

  std::shared_ptr<PrefsSource> prefs;
  device_binding::ClaimServices claims;
  CoreAccountServices account;  // after `claims`, which it borrows
  sync::person_auth::CorePersonServices person;
  CoreEnrolmentServices enrolment;
  vault_migrate::CoreVaultMetaLifecycle lifecycle;
};

}  // namespace kelo_core::plugins::vault_unlock
