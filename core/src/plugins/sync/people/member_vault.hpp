// A shared vault the person holds as a member, made on this device from
// what the server handed over: the owner's signed group package checked
// and opened, the vault directory created under a fresh local id with the
// served vault.meta, a "password" credential, its sync state and member
// token, and the vault opened with the person session in one install. A
// copy of the same account already here is found first: one whose
// credential was wiped is credentialed afresh in place, so its unsynced
// edits are not stranded beside a second copy.
//
// Every log line is a warning of the person account with "message" and
// "stage". Secrets stay in wiping containers.
//
// Lock order: the sync-state write lock around each sync-state change only;
// the slot install is the one step against the rest of the process (the
// person-session generation and the lock ticket the caller read before its
// requests must both be unchanged).
//
// Thread safety: blocking (derivations and files inline): call it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_account {

using protocol::person_invite::SignedGroupPackage;
using protocol::vault_meta_v0_2::B2bVaultMeta;

struct AcceptedGroupPackage {
  kelo::SecretArray<32> group_key;
  std::uint64_t epoch = 0;
  std::string owner_fingerprint_hex;  // lower case
};

// Which check refused the package, and what it reported.
struct GroupPackageRefusal {
  bool at_open = false;  // false: the owner's signatures or the payload
  protocol::person_key::PersonKeyError error{};
};
std::string group_package_refusal_text(const GroupPackageRefusal& refusal);

// Both owner signatures and the payload, then the wrap to this person for
// this account at the payload's epoch.
kelo::Result<AcceptedGroupPackage, GroupPackageRefusal> accept_group_package(
    const protocol::person_key::PersonPublicHalf& owner, const PersonKeyPair& own, const SignedGroupPackage& package,
    const Id16& account_hash);

// Everything the server handed over and the caller checked: the meta's
// account is the claimed one, the package opened, the items key opened
// from the meta with the group key.
struct MemberVaultMaterial {
  std::span<const std::uint8_t> member_token;
  std::optional<std::string> pending_transition;
  std::string_view account_hash_text;  // stored as given
  std::span<const std::uint8_t> meta_bytes;
  const B2bVaultMeta& meta;
  std::string_view owner_identity_code;  // stored as given
  std::string_view normalized_phrase;
  std::string_view password;
  std::uint64_t session_generation = 0;
  LockTicket lock_ticket{};
  Id16 account_hash{};
  std::uint64_t epoch = 0;
  std::span<const std::uint8_t, 32> group_key;
  std::span<const std::uint8_t, 32> items_key;
  Id16 person_id{};
  const PersonKeyPair& pair;
  std::string_view token_origin;  // the server that issued the member token
};

// `account` (nullable) claims this device's binding row once the vault is
// open. Internal without a data directory, for a directory that cannot be
// made, a credential, sync state or token not written; the kind of the meta
// write; Transport when the slot install is refused (a lock or another
// person session since the caller's reads). The directory is removed when
// the meta, the credential or the install fails, kept (not open) when the
// sync state or the token does.
kelo::Result<VaultId, SyncDeviceError> materialize_member_vault(const CommandEnv& env,
                                                                const MemberVaultMaterial& material,
                                                                vault_unlock::AccountServices* account);

// Records the package's owner-device attestation in the vault's
// sync-state.json when it verifies against the owner; never fails.
void pin_owner_device_attestation(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                  const protocol::person_key::PersonPublicHalf& owner,
                                  const SignedGroupPackage& package);

// A vault directory of this device whose sync state names the account.
struct HeldVault {
  VaultId id;
  std::filesystem::path root;
  bool member_copy = false;  // the sync state pins an owner: made by an accept or a join
};
// The first such vault by id; Internal when any vault's sync-state.json
// cannot be read (a missing one reads as no account). Only real directories
// under "vaults" are looked at, never links.
kelo::Result<std::optional<HeldVault>, SyncDeviceError> local_vault_holds_account(
    const std::filesystem::path& data_dir, const kelo_format::VaultIo& io, const Id16& account_hash);

// What to do about a held copy: refuse (VaultAlreadyHeld), or credential it
// afresh. A copy with a credential that reads is held; so is a vault that is
// no member copy. A wiped copy is credentialed afresh only when its content
// is of `epoch` and the items key opens from its own vault.meta; otherwise
// it is stranded (WARN "member_vault_stranded").
enum class HeldCopy : std::uint8_t { Refuse, Recredential };
HeldCopy judge_held_copy(const kelo_format::VaultIo& io, const HeldVault& held);
// The stranded test once the keys are known.
bool copy_opens_at(const kelo_format::VaultIo& io, const HeldVault& held, std::uint64_t epoch,
                   std::span<const std::uint8_t, 32> group_key);

// The wiped copy's new "password" credential and the install, its sync
// state and token kept. The same failures as materialisation, but nothing
// is removed.
kelo::Result<VaultId, SyncDeviceError> recredential_member_vault(const CommandEnv& env, const HeldVault& held,
                                                                 const MemberVaultMaterial& material,
                                                                 vault_unlock::AccountServices* account);

}  // namespace kelo_core::plugins::sync::person_account
