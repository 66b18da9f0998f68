// The owner's invite of a person into the open shared vault: the person
// joins the signed group roster in vault.meta, and gets a signed group
// package that wraps the current group key to them. It talks to no server;
// its caller pushes the new vault.meta and posts the package.
//
// The roster is re-signed (with this device's key when the owner attested
// it, else the person key) and checked to verify as every member checks it
// before anything is written. A person who is already a live member gets a
// fresh package and no roster change, so an invitation whose post failed
// can simply be made again. A code that contradicts a member who never used
// the invitation (a damaged code taken first) replaces that member's row, so
// the right code is never blocked by the wrong one; one that contradicts the
// owner, or a member who has signed in the vault, is refused. The write
// happens under the vault.meta writer lock, and only over the very bytes the
// roster was read from: a meta the sync cycle adopted meanwhile is never
// overwritten (Busy).
//
// Lock order: the authentication permit (tried, never waited for) for the
// whole call; the slot read guard of the vault around the write; the
// vault.meta writer lock inside it; the slot digest is refreshed after both
// are released.
//
// Thread safety: any worker; the work runs on the blocking pool and blocks
// on the device key store.
#pragma once

#include <optional>
#include <string>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core::plugins::sync::commands {

// Fields in this order; every text lower-case hex.
struct InviteCommandView {
  std::string owner_fingerprint_hex;
  std::string member_fingerprint_hex;
  std::string owner_ed25519_pk_hex;
  std::string owner_mldsa_vk_hex;
  std::string payload_hex;  // the encoded signed group package
  // Not part of the view the invitee gets: the person was a live member
  // already, and only the package is new (for the caller's log).
  bool reissued = false;
  // Not part of the view either: the code took the place of a live row it
  // contradicts (its keys under another person id, or its person id under
  // other keys) whose person had never signed anything in the vault.
  bool superseded = false;
  friend bool operator==(const InviteCommandView&, const InviteCommandView&) = default;
};

struct InviteRequest {
  const protocol::person_key::PersonPublicHalf& invitee;
  // 32 lower-case hex digits when given.
  std::optional<std::string> invitee_person_id_hex;
};

// FingerprintMismatch: the code contradicts the owner's row, or a live
// member whose person has signed a name or a device binding in the vault
// (or whose names or bindings store does not open). NotEnrolled: no
// unlocked vault (also when it was locked before the write) or no person
// session. NotOwner: a member-held vault. Busy: the permit is
// taken, or vault.meta changed since it was read. MigrationRequired: a
// vault.meta without a group tail. GroupRosterInviteUnavailable: no group
// key. BadRequest: inviting oneself, a malformed person id, a roster that
// does not open or verify, any signing, sealing or encoding failure.
// Transport: no data directory, vault.meta unreadable or not written, no
// randomness. Nothing is written on any failure.
kelo::Result<InviteCommandView, SyncDeviceError> invite_member_from_host(
    const CommandEnv& env, const device_binding::DeviceKeyStore& key_store, const InviteRequest& request);

}  // namespace kelo_core::plugins::sync::commands
