// The unlock rig with what vault creation adds: the store of pending
// creations, the creation services, and a stand-in for the person account.
#pragma once

#include <optional>
#include <string>

#include "kelo_core/vault_creation.hpp"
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

  // Test-cost key derivation unless the production cost is asked for.
  vc::CreationEnv creation_env(bool production_cost = false) {
    return {rt, state, host, disk, sessions, services,
            production_cost ? vc::NEW_VAULT_KDF_PARAMS : unlock_fixtures::kTestKdf};
  }
  vc::CreationResult<vc::BeginResult> begin(const std::string& password, bool production_cost = false) {
    return vc::begin(creation_env(production_cost), kelo::SecretString(password));
  }
  vc::CreationResult<std::optional<kelo_core::VaultId>> commit(const std::string& token,
                                                               std::optional<std::string> vault_id = std::nullopt) {
    std::optional<std::string_view> id_text;
    if (vault_id) id_text = *vault_id;
    return vc::commit_from_host(creation_env(), id_text, token);
  }
};

}  // namespace creation_rig
