// A member vault reopened on this device without its password: the
// credential commands (set a PIN or a password, clear, status), the two
// unlocks that open the credential and install its keys, the catch-up with a
// group key the owner rotated since the credential was sealed (the signed
// package fetched from the server, the local content re-keyed, the
// credential sealed again), and the tail every member unlock ends with.
//
// The PIN method is bound to this device: setting a PIN stores a fresh
// 32-byte secret in the Secret Service, and the wrap key is HMAC-SHA256
// under that secret over the PIN's Argon2id key. A copy of the vault
// directory alone therefore does not fall to guessing the PIN offline,
// whatever the five-try counter beside it says.
//
// The attempt counter fails closed: a counter that cannot be parsed counts
// as exhausted and wipes the credential untried. A counter the disk will
// not give up (an I/O failure other than not-found) is Internal with
// nothing wiped and nothing counted, so a failing disk never strands the
// member's unsynced edits. Two PIN unlocks of this process read and write
// the counter one after the other.
//
// Lock order: the PIN counter mutex is a leaf, held from the counter's read
// to its write (file I/O and the PIN's derivation inside, no other lock).
// The re-key takes the note-write mutex inside; the install takes the slot
// map and the person session inside VaultRuntimeState.
//
// Log events: WARN "member_pin_keychain_unavailable" (a PIN cannot be set
// without a Secret Service) and "member_device_secret" (a device secret
// that outlived its credential); target kelo_core::plugins::sync::member_unlock.
//
// Thread safety: run on a worker; Argon2id goes to the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/people/member_unlock_store.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_account {

inline constexpr std::string_view kMemberUnlockLogTarget = "kelo_core::plugins::sync::member_unlock";

using member_unlock_store::OpenedMemberUnlock;

// ---- the group rotation package ------------------------------------------------

struct RotationKeys {
  Key32 group_key;
  Key32 items_key;
};

// The new group key (and the items key it opens from `meta`) from the
// owner's signed package for this person at `expected_epoch`. None when the
// server holds no package or one for another epoch. BadRequest: the owner
// code does not decode, the person id of person-auth.json is not 32 hex
// digits, the package does not decode, verify (signed by that owner,
// addressed to this person and this account) or open, or the items key
// does not open. Internal / NotEnrolled: person-auth.json as the person
// token reader says; the request's own errors (Unauthenticated for 401 and
// 403, Transport) as they come. Writes and logs nothing.
kelo::Result<std::optional<RotationKeys>, SyncDeviceError> fetch_and_open_rotation_package(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io,
    std::string_view owner_identity_code, std::uint64_t expected_epoch,
    const protocol::vault_meta_v0_2::B2bVaultMeta& meta, const PersonKeyPair& person_keypair);

// The cycle's finish on a member device that stays unlocked: when the
// server's vault.meta carries a newer group-key epoch than this device
// holds, the owner's package for that epoch is fetched and opened, the
// served vault.meta written, the local content moved to the new items key
// and the open vault's keys replaced, so the next cycle reads what the
// owner now writes. The credential stays sealed at its own epoch; the next
// unlock catches it up from the same package. Nothing is adopted (and no
// error) when the vault is not a shared one, no device token is stored, the
// server holds nothing newer, or no package for the served epoch is there
// yet. A served epoch below the local one is refused (WARN
// "ntv6_epoch_rollback_refused"). Behind when the server serves a newer
// epoch whose package is not there yet. The error describes the failure;
// the open vault then keeps the keys its content is sealed under.
kelo::Result<cycle::RotationStanding, std::string> member_adopt_rotation_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                 const kelo_format::VaultIo& io,
                                                                 VaultRuntimeState& state);

// ---- the tail of every member unlock ---------------------------------------------

// Transport unless `id` is the active vault now; then the post-unlock
// pipeline with the caller's neighbours (each step logs its own failure).
kelo::Result<void, SyncDeviceError> run_member_post_unlock(const CommandEnv& env, const VaultId& id,
                                                           const vault_unlock::PipelineServices& services);

// ---- the credential's files ---------------------------------------------------

// The counter, 0xA7 and the count capped at 5, as a private atomic
// replacement; the outcome is not reported.
void write_member_attempts(const kelo_format::VaultIo& io, const std::filesystem::path& path, std::uint32_t count);
// The device secret of the vault in `dir` (named by its vault.meta's account
// hash and the directory's vault id) removed from `keychain`; success when
// vault.meta is missing or does not parse, else the store's answer.
kelo::Result<void, quick_unlock::ProviderError> erase_member_device_secret_with(
    const kelo_format::VaultIo& io, const std::filesystem::path& dir, const quick_unlock::DeviceSecretKeychain& keychain);
// The same that never fails its caller; a store failure is logged (WARN
// "member_device_secret").
void erase_member_device_secret(const kelo_format::VaultIo& io, const std::filesystem::path& dir,
                                const quick_unlock::DeviceSecretKeychain& keychain);
// The credential, its counter, then its device secret; outcomes ignored.
void wipe_member_unlock(const kelo_format::VaultIo& io, const std::filesystem::path& dir,
                        const quick_unlock::DeviceSecretKeychain& keychain);

// ---- what a credential seals -------------------------------------------------

struct MemberSealMaterial {
  std::filesystem::path dir;
  VaultId vault_id;
  Id16 account_hash{};
  std::uint64_t epoch = 0;
  Key32 group_key;
  Key32 items_key;
  Id16 binding_id{};
  Id16 person_id{};
  std::unique_ptr<PersonKeyPair> person_keypair;  // never null
  protocol::types::KdfParams kdf_params{};

  member_unlock_store::MemberSealKeys keys() const;
};

// From the unlocked member vault and the signed-in person: NotEnrolled
// without an active vault; BadRequest when it is not held with member keys,
// no person is signed in, or its vault.meta cannot be read or has no group
// tail; Internal when its directory cannot be resolved.
kelo::Result<MemberSealMaterial, SyncDeviceError> member_seal_material(const VaultRuntimeState& state,
                                                                       const HostCtx& host,
                                                                       const kelo_format::VaultIo& io);

// ---- installing an opened credential ------------------------------------------------

// What opened the credential, to seal it again after a rotation: a
// provider's method, salt and wrap key (the PIN), or the password itself.
struct ProviderCredential {
  std::string method;
  std::array<std::uint8_t, 16> salt{};
  Key32 wrap_key;
};
using CredentialSource = std::variant<ProviderCredential, kelo::SecretString>;

struct MemberInstallRequest {
  std::filesystem::path dir;
  VaultId vault_id;
  std::span<const std::uint8_t> meta_bytes;  // the vault.meta the unlock read
  const protocol::vault_meta_v0_2::B2bVaultMeta& meta;
  CredentialSource source;
};

// Catches up with a group key rotated since the credential was sealed (the
// owner's package for the vault.meta's epoch, the local content re-keyed
// under the note-write mutex when its content epoch is behind, the
// credential sealed again), then installs the vault as the one unlocked
// vault with the person session in one write. The open vault it displaces
// has its live sessions written first and is torn down after.
// NotEnrolled without the pinned owner code; Transport when no package for
// the epoch is on the server, when the pending key transition cannot be
// read, or when a lock or another person session came in since the
// session generation was read; Internal for a sync state, content epoch,
// re-key or re-seal that fails; the package fetch's own errors. A failed
// catch-up leaves the credential as it was.
kelo::Result<void, SyncDeviceError> install_member_unlock_credential(const CommandEnv& env,
                                                                     MemberInstallRequest request,
                                                                     OpenedMemberUnlock opened);

// ---- the commands' cores ---------------------------------------------------------

// What the commands use. A null device store is this build's (the Secret
// Service); a null pipeline runs the post-unlock pipeline with no services
// (the commands give this build's neighbours).
struct MemberUnlockServices {
  const quick_unlock::DeviceSecretKeychain* device_secrets = nullptr;
  const vault_unlock::PipelineServices* pipeline = nullptr;
};

// The PIN rule, the seal material, the PIN's key on the blocking pool, a
// fresh device secret stored in place of the vault's old one, the
// credential written. BadRequest for the rule, the material's refusals and
// a device store that cannot be used (WARN "member_pin_keychain_unavailable");
// Internal when the derivation or the write fails (the old device secret is
// put back).
kelo::Result<void, SyncDeviceError> set_member_pin_from_host(const CommandEnv& env,
                                                             const MemberUnlockServices& services,
                                                             kelo::SecretString pin);
// At least 12 characters; the credential written, then the PIN's device
// secret removed.
kelo::Result<void, SyncDeviceError> set_member_password_from_host(const CommandEnv& env,
                                                                  const MemberUnlockServices& services,
                                                                  kelo::SecretString password);
// The active vault's credential files and device secret removed;
// NotEnrolled without an active vault.
kelo::Result<void, SyncDeviceError> clear_member_unlock_from_host(const CommandEnv& env,
                                                                  const MemberUnlockServices& services);
// The stored method of the vault; nothing is created for an id this device
// does not hold. Internal without a data directory.
kelo::Result<std::optional<std::string>, SyncDeviceError> member_unlock_method_from_host(const HostCtx& host,
                                                                                          const kelo_format::VaultIo& io,
                                                                                          const VaultId& id);
kelo::Result<bool, SyncDeviceError> member_vault_status_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                                  const VaultId& id);

// The unlocks: BadRequest for a vault.meta that cannot be read or has no
// group tail, no usable credential of the method, a wrong secret and (PIN)
// a missing device secret or the lock-out; Internal without a data
// directory, for a PIN counter the disk will not give up and for a
// derivation that did not complete; then the install's errors and the
// post-unlock tail's.
kelo::Result<void, SyncDeviceError> unlock_member_vault_with_pin_from_host(const CommandEnv& env,
                                                                           const MemberUnlockServices& services,
                                                                           kelo::SecretString pin, const VaultId& id);
kelo::Result<void, SyncDeviceError> unlock_member_vault_with_password_from_host(
    const CommandEnv& env, const MemberUnlockServices& services, kelo::SecretString password, const VaultId& id);

}  // namespace kelo_core::plugins::sync::person_account
