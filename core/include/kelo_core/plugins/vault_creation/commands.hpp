// The commands of the "vault-creation" plugin: `begin` (keys, account number
// and recovery phrase parked under a session token), `commit` (the vault
// written to disk from the parked session, not unlocked: the web UI unlocks
// it afterwards with the ordinary unlock) and `cancel` (sessions.hpp).
//
// A new vault is private on disk: its directory is created 0700 and
// vault.meta, vault.prefs and vault.attachments are written 0600, atomically
// and never over an existing file. vault.meta holds the salts and the
// password-wrapped root key; readable by other local users it would let
// them guess the password offline.
//
// What this plugin needs of its neighbours (the person account, the account
// record, this device's binding claim) comes in through CreationServices; a
// missing service behaves as "nothing known" (no person account, no
// membership field, nothing to claim with).
//
// Thread safety: run on a worker; key derivation, sealing and every file
// write go to the blocking pool. `commit` takes the authentication permit by
// try and never waits for it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/device_binding/commands.hpp"
#include "kelo_core/plugins/vault_creation/new_vault.hpp"
#include "kelo_core/plugins/vault_creation/sessions.hpp"
#include "kelo_core/plugins/vault_unlock/neighbours.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_creation {

// The marker the person account leaves in the app config directory once a
// person identity has been sealed on this device.
inline constexpr const char* kPersonIdentityMarker = "person-identity-created";

// The person account's view of this device, as far as creation looks at it.
struct PersonStatus {
  // "reserved", "pending" or "enrolled"; none when neither a person account
  // nor a sealed person identity is known.
  std::optional<std::string> state;
  bool identity_unlocked = false;
  std::optional<std::string> person_id_hex;
};

class PersonStatusSource {
 public:
  virtual ~PersonStatusSource() = default;
  // None when the status cannot be read.
  virtual std::optional<PersonStatus> person_status_from_host(const HostCtx& host,
                                                              const VaultRuntimeState& state) = 0;
};

struct CreationServices {
  PersonStatusSource* person = nullptr;
  // Lists a committed vault in the account record (its membership field).
  vault_unlock::AccountServices* account = nullptr;
  // This device's binding claim in a new person vault.
  device_binding::ClaimServices claim;
};

// What one command runs with, all borrowed.
struct CreationEnv {
  kelo::runtime::Runtime& runtime;
  VaultRuntimeState& state;
  const HostCtx& host;
  // The file-system vault I/O: the person marker, and every file of the new
  // vault.
  const kelo_format::VaultIo& io;
  VaultCreationState& sessions;
  const CreationServices& services;
  // The Argon2id cost of new vaults; lowered only by tests.
  protocol::types::KdfParams kdf = NEW_VAULT_KDF_PARAMS;
};

// The person check of `begin`.
struct NoPerson {};
struct PersonLockedOut {};
using CreationPersonRequest = std::variant<NoPerson, PersonLockedOut, CreationPerson>;
CreationPersonRequest creation_person_from_host(const CreationEnv& env);

// The answer of `begin`: keys "phrase" (24 words, or null for a person
// vault), "account_number" (display form), "session_token" (canonical text).
struct BeginResult {
  std::optional<std::vector<kelo::SecretString>> phrase;
  std::string account_number;
  std::string session_token;
};
// The words are plain lower-case ASCII, so the text is written directly
// into a wiping container.
kelo::SecretString to_json_text(const BeginResult& r);

CreationResult<BeginResult> begin(const CreationEnv& env, kelo::SecretString password);

// This device's claim inputs of a freshly written person vault.
struct CreationClaimInputs {
  Key32 group_key;
  CreationPerson person;
};

// The membership field of a new owner vault: the vault listed in the
// account record, its account id sealed under the root key. None whenever
// any step fails; never an error.
std::optional<protocol::vault_meta::MembershipSection> eager_membership(const CreationEnv& env, const VaultId& id,
                                                                        const SealInputs& inputs);

// Permit, take, artefact check, the write job; a session whose write failed
// before vault.meta was in place goes back into the store.
CreationResult<std::optional<CreationClaimInputs>> commit_with_permit(
    const CreationEnv& env, const SessionToken& token, const std::filesystem::path& vault_dir,
    std::optional<protocol::vault_meta::MembershipSection> membership);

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

// The command: "sessionToken" and optional "vaultId" (malformed is absent).
// The created vault's id, or none when neither a given nor a reserved id
// was found and the current vault root was used.
CreationResult<std::optional<VaultId>> commit_from_host(const CreationEnv& env,
                                                        std::optional<std::string_view> vault_id_text,
                                                        std::string_view session_token);

}  // namespace kelo_core::plugins::vault_creation
