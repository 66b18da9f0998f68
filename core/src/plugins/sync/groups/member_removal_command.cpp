// Removing a member: the checks, the rotation, then its delivery.
#include <utility>

#include "kelo/hex.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_groups.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/groups/owner_bearer.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::sync::member_removal {

namespace {

namespace fs = std::filesystem;
namespace pa = person_account;
namespace pi = protocol::person_invite;
using E = MemberRemovalError;

}  // namespace

// Removes a member in two stages: a group-key rotation written to the local vault, then its
// delivery to the server. sync_remove_member moves the work to the blocking pool. remove_member
// checks the slot, looks up the member's person id, rotates, and hands the rotation's output to
// the push. The lookup has to come first because the rotation replaces the roster it reads. A
// delivery that fails does not undo the rotation: the error is returned and the outbox record
// stays on disk. Errors of the lookup and the rotation reach the caller through the mapping below.
SyncDeviceError removal_error_kind(MemberRemovalError e) noexcept {
  switch (e) {
    case E::NotUnlocked:
      return SyncDeviceError::NotEnrolled;
    case E::Reseal:
    case E::Invalid:
      return SyncDeviceError::BadRequest;
    case E::Io:
      return SyncDeviceError::Internal;
    case E::Busy:
      return SyncDeviceError::Busy;
  }
  return SyncDeviceError::Internal;
}

// Finds the person id that the roster holds for a fingerprint. An empty optional covers two cases,
// a row without a person id and no row at all, and remove_member goes on to the rotation in both.
// Rows are read only from a roster that has verified against the owner.
RemovalResult<std::optional<std::string>> member_person_id_from_host(const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     const VaultRuntimeState& state,
                                                                     const PersonPublicHalf& owner,
                                                                     std::string_view member_fingerprint_hex) {
  Key32 group_key;
  {
    // The key is copied out so that the slot guard ends with this block and is not held over the
    // file reads and signature checks that follow.
    const auto guard = state.slot_read_active();
    const UnlockedVault* open = guard->unlocked();
    if (!open) return kelo::err(E::NotUnlocked);
    if (!open->group_key) return kelo::err(E::Invalid);
    group_key = copy_key(*open->group_key);
  }
  fs::path root;
  KELO_TRY(root, active_vault_root(host, state));
  auto meta = io.read(root / "vault.meta");
  if (!meta) return kelo::err(E::Io);
  const auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*meta);
  if (!tail) return kelo::err(E::Invalid);
  const auto& hash = tail->meta.account_number_hash.bytes;
  const auto sealed = pi::open_group_roster(protocol::subkey::GroupKey(group_key.span()), hash, tail->group_key_epoch,
                                            tail->sealed_group_roster);
  if (!sealed) return kelo::err(E::Invalid);

  std::optional<pi::OwnerDeviceAttestation> pinned;
  // Only the pinned owner device is wanted here, so the bearer token read along with it is wiped
  // at once. An unreadable sync state is no error: the roster is then checked without a pin.
  if (auto s = state::read_sync_state(io, root)) {
    if (s->owner_member_token_hex) kelo::wipe_string(*s->owner_member_token_hex);
    pinned = std::move(s->owner_device);
  }
  const auto bindings = device_binding::bindings_key_for_group(group_key.span(), hash, tail->group_key_epoch);
  const auto devices = roster_trust::device_halves_for_owner(io, root, owner, &bindings, pinned ? &*pinned : nullptr);
  const auto roster = pi::verify_group_roster(owner, devices, *sealed, hash);
  if (!roster) return kelo::err(E::Invalid);
  for (const auto& m : roster->members)
    if (m.fingerprint_hex == member_fingerprint_hex) return m.person_id_hex;
  return std::optional<std::string>{};
}

// Sends in a fixed order: the new vault.meta, the packages, the retirement of the old epoch, the
// revocation of the person. A failed meta upload ends it before anything else goes out. A failed
// retirement also returns at once, so the revocation is then not sent.
kelo::Result<void, SyncDeviceError> send_removal_requests(const transport::SyncTransport& t,
                                                          const RemovalRequests& req) {
  const std::string_view token = req.member_token.view();
  if (!enroll::put_vault_meta(t, token, req.meta)) return kelo::err(SyncDeviceError::Transport);
  // A package that fails does not stop the loop: the other members are still tried, and so are the
  // retirement and the revocation. The first error is kept and returned at the end, which makes
  // the whole delivery count as failed.
  std::optional<SyncDeviceError> first_package_failure;
  for (const auto& [person, package] : req.packages) {
    auto sent = pa::post_group_package_request(t, token, req.account_hash_hex, person, req.new_epoch, package);
    if (!sent && !first_package_failure) first_package_failure = sent.error();
  }
  // With new_epoch 5 and retired_epoch 4 the request is sent. With new_epoch 1 the caller passes 0
  // as retired_epoch, and the step is skipped.
  if (req.retired_epoch != 0 && req.new_epoch == req.retired_epoch + 1) {
    if (auto r = pa::retire_namespace_request(t, token, req.account_hash_hex, req.retired_epoch, req.new_epoch,
                                              req.reclaim_ids);
        !r)
      return r;
  }
  if (req.removed_person_id_hex) {
    if (auto r = pa::revoke_member_request(t, token, req.account_hash_hex, *req.removed_person_id_hex); !r) return r;
  }
  if (first_package_failure) return kelo::err(*first_package_failure);
  return {};
}

// Gathers everything the requests need before the first of them is sent, so a missing account hash
// or a package that does not encode ends the call with none of them sent. The rotation must
// already be on disk, because vault.meta is read back from there.
kelo::Result<void, SyncDeviceError> push_and_revoke_removed_member_from_host(
    const CommandEnv& env, const GroupRotationOutput& rotation, const std::optional<std::string>& removed_person_id_hex) {
  const auto person = env.state.clone_person_id();
  if (!person) return kelo::err(SyncDeviceError::NotEnrolled);
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(SyncDeviceError::Internal);
  const fs::path root = paths::active_vault_root_from_base(*data_dir, env.state.active_vault_id());

  RemovalRequests req;
  {
    token_store::BoundToken bearer;
    KELO_TRY(bearer, owner_bearer::owner_member_bearer(env.host, env.io, env.state, root,
                                                       kelo::hex::encode_lower(*person)));
    req.endpoint = std::move(bearer.endpoint_url);
    req.member_token = std::move(bearer.token_hex);
  }
  auto meta = env.io.read(root / "vault.meta");
  if (!meta) return kelo::err(SyncDeviceError::Internal);
  req.meta = std::move(*meta);
  auto sync_state = state::read_sync_state(env.io, root);
  if (!sync_state) return kelo::err(SyncDeviceError::Internal);
  if (sync_state->owner_member_token_hex) kelo::wipe_string(*sync_state->owner_member_token_hex);
  // An empty hash counts as a missing one, since the package, retirement and revocation requests
  // all name the account by it.
  if (!sync_state->account_hash_hex || sync_state->account_hash_hex->empty())
    return kelo::err(SyncDeviceError::NotEnrolled);
  req.account_hash_hex = *sync_state->account_hash_hex;
  for (const auto& d : rotation.deliveries) {
    auto frame = pi::encode_signed_group_package(d.package);
    if (!frame) return kelo::err(SyncDeviceError::Internal);
    req.packages.emplace_back(d.person_id_hex, std::move(*frame));
  }
  req.reclaim_ids = rotation.retired_sync_ids;
  req.removed_person_id_hex = removed_person_id_hex;
  req.new_epoch = rotation.epoch;
  // Epoch 0 has no predecessor and gives 0, which send_removal_requests reads as nothing to
  // retire.
  req.retired_epoch = rotation.epoch == 0 ? 0 : rotation.epoch - 1;

  auto sent = pa::on_blocking_pool(env.runtime, [&] {
    return pa::with_transport(req.endpoint, [&](const transport::SyncTransport& t) { return send_removal_requests(t, req); });
  });
  if (!sent) return sent;

  // A newer rotation's record is not this delivery's to clear.
  if (auto outbox = rotation_outbox::read_rotation_outbox(env.io, root);
      outbox && *outbox && (*outbox)->replacement_epoch == rotation.epoch)
    (void)rotation_outbox::remove_rotation_outbox(env.io, root);
  return {};
}

kelo::Result<void, SyncDeviceError> remove_member(const CommandEnv& env,
                                                  const device_binding::DeviceKeyStore* key_store,
                                                  std::string_view member_fingerprint_hex) {
  {
    // The guard lives only in this block. The rotation changes the slot under its write lock, so a
    // read guard must not still be held when it starts.
    const auto guard = env.state.slot_read_active();
    const UnlockedVault* open = guard->unlocked();
    if (!open) return kelo::err(SyncDeviceError::NotEnrolled);
    // A slot without the root key is taken as a member's. The rotation needs that key to wrap the
    // new group key for the owner.
    if (!open->root_key) return kelo::err(SyncDeviceError::NotOwner);
  }
  const auto person = env.state.clone_person_identity();
  if (!person) return kelo::err(SyncDeviceError::NotEnrolled);
  auto removed_id = member_person_id_from_host(env.host, env.io, env.state, person->public_half(), member_fingerprint_hex);
  if (!removed_id) return kelo::err(removal_error_kind(removed_id.error()));

  auto rotation = rotate_group_from_host(env, {member_fingerprint_hex, *person, key_store});
  if (!rotation) return kelo::err(removal_error_kind(rotation.error()));
  // Every synced file was rewritten: the loop pushes them whatever becomes
  // of the delivery below, which the outbox keeps until it succeeds.
  env.hooks.bump_local_change();
  return push_and_revoke_removed_member_from_host(env, *rotation, *removed_id);
}

}  // namespace kelo_core::plugins::sync::member_removal

namespace kelo_core::plugins::sync::commands {

// The result leaves the pool through the optional. If the job never filled it, that is reported as
// Internal, just as a failed run_blocking is.
kelo::Result<void, SyncDeviceError> sync_remove_member(const CommandEnv& env, std::string_view member_fingerprint_hex) {
  std::optional<kelo::Result<void, SyncDeviceError>> removed;
  if (!env.runtime.run_blocking([&] {
        removed.emplace(member_removal::remove_member(env, &device_binding::secret_service_device_key_store(),
                                                      member_fingerprint_hex));
      }) ||
      !removed)
    return kelo::err(SyncDeviceError::Internal);
  return std::move(*removed);
}

}  // namespace kelo_core::plugins::sync::commands
