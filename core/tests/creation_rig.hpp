// The unlock rig with what vault creation adds: the store of pending
// creations, the creation services, and a stand-in for the person account.
#pragma once

#include <optional>
#include <string>

#include "kelo_core/vault_creation.hpp"
#include "plugins/vault_creation/commit.hpp"
#include "unlock_rig.hpp"

namespace creation_rig {

namespace vc = kelo_core::plugins::vault_creation;

// Answers with `status` (none: the status cannot be read).
struct FakePersonStatus : vc::PersonStatusSource {
  std::optional<vc::PersonStatus> status = vc::PersonStatus{};
  std::optional<vc::PersonStatus> person_status_from_host(const kelo_core::HostCtx&,
                                                          const kelo_core::VaultRuntimeState&) override {
    return status;
  }
};

struct CreationRig : unlock_rig::Rig {
  vc::VaultCreationState sessions;
  vc::CreationServices services;
  FakePersonStatus person;

  kelo_core::CommandEnv creation_env() { return {rt, state, host, disk, hooks}; }
  // Test-cost key derivation unless the production cost is asked for.
  vc::CreationResult<vc::BeginResult> begin(const std::string& password, bool production_cost = false) {
    return vc::begin(creation_env(), {sessions, kelo::SecretString(password),
                                      production_cost ? vc::NEW_VAULT_KDF_PARAMS : unlock_fixtures::kTestKdf,
                                      &services});
  }
  vc::CreationResult<std::optional<kelo_core::VaultId>> commit(const std::string& token,
                                                               std::optional<std::string> vault_id = std::nullopt) {
    return vc::commit(creation_env(), {sessions, token, std::move(vault_id), &services});
  }
};

}  // namespace creation_rig
