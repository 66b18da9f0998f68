// The steps of the creation commands below their front door: the person
// check of `begin`, the membership field and the permit-guarded write of
// `commit`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_creation.hpp"

namespace kelo_core::plugins::vault_creation {

// The person check of `begin`.
struct NoPerson {};
struct PersonLockedOut {};
using CreationPersonRequest = std::variant<NoPerson, PersonLockedOut, CreationPerson>;
CreationPersonRequest creation_person_from_host(const CommandEnv& env, const CreationServices& services);

// This device's claim inputs of a freshly written person vault.
struct CreationClaimInputs {
  Key32 group_key;
  CreationPerson person;
};

// The membership field of a new owner vault: the vault listed in the
// account record, its account id sealed under the root key. None whenever
// any step fails; never an error.
std::optional<protocol::vault_meta::MembershipSection> eager_membership(const CommandEnv& env,
                                                                        const CreationServices& services,
                                                                        const VaultId& id, const SealInputs& inputs);

// Permit, take, artefact check, the write job; a session whose write failed
// before vault.meta was in place goes back into the store.
CreationResult<std::optional<CreationClaimInputs>> commit_with_permit(
    const CommandEnv& env, VaultCreationState& sessions, const SessionToken& token,
    const std::filesystem::path& vault_dir, std::optional<protocol::vault_meta::MembershipSection> membership);

// The write job, owning the session: vault.meta, then vault.prefs and
// vault.attachments best effort. A failure before vault.meta is written
// hands the session back with the error.
struct CommitJobFailure {
  AppError error;
  VaultCreationSession session;
};
kelo::Result<std::optional<CreationClaimInputs>, CommitJobFailure> commit_with_vault_path(
    const kelo_format::VaultIo& io, const std::filesystem::path& meta_path, VaultCreationSession session,
    std::optional<protocol::vault_meta::MembershipSection> membership, std::uint64_t now_unix_ms);

// The commands with the services given.
CreationResult<BeginResult> begin_with(const CommandEnv& env, const CreationServices& services, BeginRequest req);
CreationResult<std::optional<VaultId>> commit_with(const CommandEnv& env, const CreationServices& services,
                                                   const CommitRequest& req);

}  // namespace kelo_core::plugins::vault_creation
