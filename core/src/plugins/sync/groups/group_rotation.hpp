// The owner's side of a group-key rotation: the rotation that removes a
// member from the open shared vault, and the removal command that runs it
// and delivers its network half. The re-key they share with a member's
// catch-up sits below, in people/member_removal.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "plugins/sync/people/member_removal.hpp"

namespace kelo_core::plugins::sync::member_removal {

// ---- the owner's rotation ------------------------------------------------------

struct GroupRotationOutput {
  std::vector<GroupPackageDelivery> deliveries;
  std::vector<protocol::person_invite::SignedGroupRetirement> retirements;
  std::vector<std::string> retired_sync_ids;  // under the old group key
  std::uint64_t epoch = 0;                    // the new group key's
};

struct GroupRotationRequest {
  std::string_view removed_fingerprint_hex;
  const PersonKeyPair& person;  // the signed-in owner
  // This device's signing key store; none: the roster is signed with the
  // person key.
  const device_binding::DeviceKeyStore* key_store = nullptr;
};

// Removes a member from the open shared vault: new group and items keys,
// the roster rotated without the member, every content blob re-keyed and
// every group file re-sealed, vault.meta rewritten, the network half kept
// in the rotation outbox, the slot moved to the new keys.
//
// Lock order: the sync cycle mutex (waited for), the authentication permit
// (tried: Busy), then the slot map for writing, the singleton quiesce lock
// exclusively, the note-write mutex, the vault.meta writer lock and the
// sync-state lock inside. Everything that needs no lock (the roster, the
// keys, the packages, the new vault.meta) is prepared before. The
// member-names and device-binding store mutexes are never taken: their
// writers hold them while they wait for the quiesce lock.
//
// Busy also when vault.meta or the slot's digest changed since the
// preparation (nothing written). A failure that leaves the journal closes
// the vault, so the unlock's recovery finishes the change before any
// writer sees a half-rotated vault.
RemovalResult<GroupRotationOutput> rotate_group_from_host(const CommandEnv& env, const GroupRotationRequest& req);

// ---- removing a member -----------------------------------------------------------

// The kind the removal reports for a rotation error: a locked vault is
// NotEnrolled, a roster or content fault BadRequest, a disk fault Internal,
// a held permit Busy.
SyncDeviceError removal_error_kind(MemberRemovalError e) noexcept;

// The person id of the first member of the verified group roster with
// exactly this fingerprint; none when no member has it or the match has no
// id. NotUnlocked for a locked vault, Io for an unreadable vault.meta,
// Invalid without a group key or for a roster that does not open or
// verify against `owner` and the owner's devices.
RemovalResult<std::optional<std::string>> member_person_id_from_host(const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state,
                                                                     const PersonPublicHalf& owner,
                                                                     std::string_view member_fingerprint_hex);

// What the delivery of one removal sends, all with the owner member token.
struct RemovalRequests {
  std::string endpoint;
  kelo::SecretString member_token;
  kelo_format::Bytes meta;  // as the rotation wrote it
  std::vector<std::pair<std::string, kelo_format::Bytes>> packages;  // person id, encoded package
  std::string account_hash_hex;
  std::vector<std::string> reclaim_ids;
  std::optional<std::string> removed_person_id_hex;
  std::uint64_t new_epoch = 0;
  std::uint64_t retired_epoch = 0;
};

// In order: the vault.meta upload (any failure Transport, nothing else
// sent), every package (all tried), the retirement when the epochs are
// consecutive from a non-zero one, the revocation when the person is
// known (either failing ends at once), then the first package failure.
kelo::Result<void, SyncDeviceError> send_removal_requests(const transport::SyncTransport& t,
                                                          const RemovalRequests& req);

// The network half of a rotation the command just made, on the blocking
// pool, with the owner member token sent only to its own server. On
// success the rotation's record leaves the outbox (a newer one stays).
kelo::Result<void, SyncDeviceError> push_and_revoke_removed_member_from_host(
    const CommandEnv& env, const GroupRotationOutput& rotation, const std::optional<std::string>& removed_person_id_hex);

// The removal command's body with this device's signing key store (none:
// the rotated roster is signed with the person key). The local-change
// counter is bumped once as soon as the rotation committed; a failed
// delivery is reported and left to the outbox drain.
kelo::Result<void, SyncDeviceError> remove_member(const CommandEnv& env,
                                                  const device_binding::DeviceKeyStore* key_store,
                                                  std::string_view member_fingerprint_hex);

}  // namespace kelo_core::plugins::sync::member_removal
