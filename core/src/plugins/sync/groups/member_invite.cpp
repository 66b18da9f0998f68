#include "plugins/sync/groups/member_invite.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/authority.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::sync::commands {

namespace {

namespace fs = std::filesystem;
namespace pi = protocol::person_invite;
namespace names_blob = protocol::member_names_blob;
namespace bindings_blob = protocol::device_binding_blob;
using meta_kind::TailFrame;
using protocol::person_key::PersonPublicHalf;
using InviteResult = kelo::Result<InviteCommandView, SyncDeviceError>;

constexpr std::string_view kTarget = "kelo_core::plugins::sync::member_invite";

// What the call copies out of the slot and the person session; wiped when
// dropped.
struct InviteScope {
  VaultId id;
  std::optional<Key32> group_key;
  std::unique_ptr<PersonKeyPair> person;
  std::optional<Id16> person_id;
};

kelo::Result<InviteScope, SyncDeviceError> copy_scope(const VaultRuntimeState& state) {
  InviteScope scope;
  {
    const auto guard = state.slot_read_active();
    const UnlockedVault* open = guard->unlocked();
    if (open == nullptr) return kelo::err(SyncDeviceError::NotEnrolled);
    if (!open->root_key) return kelo::err(SyncDeviceError::NotOwner);
    scope.id = guard.id();
    if (open->group_key) scope.group_key.emplace(copy_key(*open->group_key));
  }
  scope.person = state.clone_person_identity();
  if (!scope.person) return kelo::err(SyncDeviceError::NotEnrolled);
  scope.person_id = state.clone_person_id();
  return scope;
}

// The vault.meta as read, and the group tail in the frame it came in.
struct ReadMeta {
  fs::path root;
  std::vector<std::uint8_t> bytes;
  TailFrame frame = TailFrame::NoTail;
  protocol::vault_meta_v0_2::B2bVaultMeta tail;
  std::optional<protocol::person_key::PersonWrappedKey> person_wrapped;  // "NTV7" only
};

kelo::Result<ReadMeta, SyncDeviceError> read_meta(const CommandEnv& env, const InviteScope& scope) {
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(SyncDeviceError::Transport);
  ReadMeta out;
  out.root = paths::active_vault_root_from_base(*data_dir, scope.id);
  auto bytes = env.io.read(out.root / "vault.meta");
  if (!bytes) return kelo::err(SyncDeviceError::Transport);
  out.bytes.assign(bytes->begin(), bytes->end());
  out.frame = TailFrame::of(out.bytes);
  // A first-generation or personal meta has no group roster to join; its
  // owner migrates it first.
  if (out.frame == TailFrame::NoTail) return kelo::err(SyncDeviceError::MigrationRequired);
  if (out.frame == TailFrame::Ntv7) {
    auto full = protocol::vault_meta_ntv7::parse_vault_meta_ntv7(out.bytes);
    if (!full) return kelo::err(SyncDeviceError::BadRequest);
    out.person_wrapped = full->person_wrapped_root_key;
  }
  if (!scope.group_key) return kelo::err(SyncDeviceError::GroupRosterInviteUnavailable);
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(out.bytes);
  if (!tail) return kelo::err(SyncDeviceError::BadRequest);
  out.tail = std::move(*tail);
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) { return kelo::hex::encode_lower(bytes); }

bool valid_person_id(const std::optional<std::string>& id) {
  return !id || (id->size() == 32 && kelo::hex::is_lower_hex(*id));
}

// Nothing a server publishes ties a person id to keys, and the code carries
// no check of its own, so the roster is the one thing to check a code
// against: a live member with the code's keys under another person id, or
// with its person id under other keys, means one of the two codes is
// damaged or someone else's.
bool contradicts(const pi::GroupRosterMember& m, const std::string& invitee_hex,
                 const std::optional<std::string>& invitee_person_id) {
  if (m.state != pi::GroupMemberState::Live || !m.person_id_hex || !invitee_person_id) return false;
  const bool same_keys = m.fingerprint_hex == invitee_hex;
  const bool same_person = *m.person_id_hex == *invitee_person_id;
  return same_keys != same_person;
}

// Whether the person of a row has shown the vault that they hold its keys:
// a name or a device binding that only those keys could have signed. A
// store that cannot be read counts as shown, so no row is taken away on a
// guess.
bool member_has_signed(const kelo_format::VaultIo& io, const fs::path& root, std::span<const std::uint8_t, 32> group_key,
                       const std::array<std::uint8_t, 16>& hash, std::uint64_t epoch, const pi::GroupRosterMember& m) {
  auto half = PersonPublicHalf::from_parts_hex(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
  if (!half) return false;  // keys that do not decode verify nothing
  auto names = member_names::read_member_names_in_dir(io, root, member_names::names_key_for_group(group_key, hash, epoch));
  if (!names) return true;
  if (m.person_id_hex) {
    // Roster ids, name keys and binding fingerprints are all lower-case hex.
    const std::map<std::string, PersonPublicHalf> signer{{*m.person_id_hex, *half}};
    if (!names_blob::partition_verified(*names, signer, nullptr).verified.empty()) return true;
  }
  auto bindings =
      device_binding::read_device_bindings_in_dir(io, root, device_binding::bindings_key_for_group(group_key, hash, epoch));
  if (!bindings) return true;
  for (const auto& [device, row] : bindings_blob::partition_verified_bindings(*bindings, bindings_blob::fixed_signer(*half),
                                                                             nullptr)
                                       .verified)
    if (row.person_fingerprint == m.fingerprint_hex) return true;
  return false;
}

// The live rows the code contradicts, when none of them was ever used: the
// code takes their place. A row whose person has signed in the vault is the
// right one, and the code is refused.
kelo::Result<std::vector<std::string>, SyncDeviceError> superseded_rows(
    const kelo_format::VaultIo& io, const fs::path& root, std::span<const std::uint8_t, 32> group_key,
    const std::array<std::uint8_t, 16>& hash, std::uint64_t epoch, const pi::GroupRosterPayload& roster,
    const std::string& invitee_hex, const std::optional<std::string>& invitee_person_id) {
  std::vector<std::string> out;
  for (const auto& m : roster.members) {
    if (!contradicts(m, invitee_hex, invitee_person_id)) continue;
    // The owner's own row is never given away, signed in the vault or not.
    if (m.role == pi::GroupRosterRole::Owner) return kelo::err(SyncDeviceError::FingerprintMismatch);
    if (member_has_signed(io, root, group_key, hash, epoch, m)) return kelo::err(SyncDeviceError::FingerprintMismatch);
    out.push_back(m.fingerprint_hex);
  }
  return out;
}

// The new member's row.
pi::GroupRosterMember new_member_row(const InviteRequest& request, std::string wrapped_group_key_hex) {
  pi::GroupRosterMember m;
  m.fingerprint_hex = hex(request.invitee.fingerprint());
  m.person_id_hex = request.invitee_person_id_hex;
  m.role = pi::GroupRosterRole::Member;
  m.state = pi::GroupMemberState::Live;
  m.wrapped_group_key_hex = std::move(wrapped_group_key_hex);
  m.member_kem_ek_hex = hex(request.invitee.kem_ek());
  m.member_ed_pk_hex = hex(request.invitee.ed_pk());
  m.member_mldsa_vk_hex = hex(request.invitee.mldsa_vk());
  m.continuity = pi::GroupKeyContinuity::Current;
  return m;
}

// Everything the write needs, made before anything is written.
struct Prepared {
  ReadMeta read;
  std::optional<std::vector<std::uint8_t>> new_meta;  // none: a re-issue, nothing to write
  std::string payload_hex;
  std::vector<std::string> superseded;  // fingerprints of never-used rows the new row replaces
};

// The roster opened and verified as a member verifies it, then the package,
// then (for a new member) the re-signed, sealed roster in the new file.
kelo::Result<Prepared, SyncDeviceError> prepare(const CommandEnv& env, const device_binding::DeviceKeyStore& key_store,
                                                const InviteScope& scope, const InviteRequest& request) {
  Prepared p;
  KELO_TRY(p.read, read_meta(env, scope));
  const auto& tail = p.read.tail;
  const auto& hash = tail.meta.account_number_hash.bytes;
  const auto epoch = tail.group_key_epoch;
  const auto group_key = scope.group_key->span();
  const PersonPublicHalf owner = scope.person->public_half();

  auto opened = pi::open_group_roster(protocol::subkey::GroupKey(group_key), hash, epoch, tail.sealed_group_roster);
  if (!opened) return kelo::err(SyncDeviceError::BadRequest);
  const auto bindings_key = device_binding::bindings_key_for_group(group_key, hash, epoch);
  const auto devices = roster_trust::device_halves_for_owner(env.io, p.read.root, owner, &bindings_key, nullptr);
  auto roster = pi::verify_group_roster(owner, devices, *opened, hash);
  if (!roster) return kelo::err(SyncDeviceError::BadRequest);

  const auto invitee_hex = hex(request.invitee.fingerprint());
  KELO_TRY(p.superseded, superseded_rows(env.io, p.read.root, group_key, hash, epoch, *roster, invitee_hex,
                                         request.invitee_person_id_hex));
  bool live = false;
  for (const auto& m : roster->members)
    live = live || (m.fingerprint_hex == invitee_hex && m.state == pi::GroupMemberState::Live &&
                    !contradicts(m, invitee_hex, request.invitee_person_id_hex));

  std::optional<pi::OwnerDeviceAttestation> attestation;
  if (auto own = roster_trust::own_device_signing_pair(
          {key_store, env.host, env.io, p.read.root, group_key, owner, hash, epoch}))
    attestation = std::move(own->attestation);  // the pair is wiped here

  kelo_core::rng::OsRng rng;
  auto package =
      pi::create_group_package_with_attestation(*scope.person, request.invitee, group_key, hash, epoch, attestation, rng);
  if (!package) return kelo::err(SyncDeviceError::BadRequest);
  auto checked = pi::verify_group_package(owner, *package);
  if (!checked) return kelo::err(SyncDeviceError::BadRequest);
  // Encoded before any write: a package that cannot be sent must not leave
  // a roster that names the person.
  auto encoded = pi::encode_signed_group_package(*package);
  if (!encoded) return kelo::err(SyncDeviceError::BadRequest);
  p.payload_hex = hex(*encoded);
  if (live) return p;

  pi::GroupRosterPayload next;
  next.owner_fingerprint_hex = roster->owner_fingerprint_hex;
  next.account_number_hash_hex = hex(hash);
  next.group_key_epoch = epoch;
  // Fingerprints are unique in a roster, so a tombstone of the invitee
  // gives its place to the new row; so does a row the code supersedes.
  // Such a row never held the vault: it goes without a tombstone or a new
  // key, and its invitation can no longer be used.
  for (auto& m : roster->members)
    if (m.fingerprint_hex != invitee_hex &&
        std::find(p.superseded.begin(), p.superseded.end(), m.fingerprint_hex) == p.superseded.end())
      next.members.push_back(std::move(m));
  next.members.push_back(new_member_row(request, checked->wrapped_group_key_hex));
  if (scope.person_id)
    roster::backfill_owner_person_id(next, hex(owner.fingerprint()), *scope.person_id);

  std::optional<pi::SignedGroupRoster> signed_roster;
  auto stored = key_store.load();
  if (attestation && stored && *stored && authority::publishes_key(attestation->device_public_half(), **stored)) {
    auto by_device = pi::sign_group_roster_with_device(**stored, next, rng);
    if (by_device) signed_roster = std::move(*by_device);
  } else {
    auto by_person = pi::sign_group_roster(*scope.person, next, rng);
    if (by_person) signed_roster = std::move(*by_person);
  }
  if (!signed_roster) return kelo::err(SyncDeviceError::BadRequest);
  // What the members will check: the owner's key and the owner's devices
  // as the bindings name them.
  if (!pi::verify_group_roster(owner, devices, *signed_roster, hash)) return kelo::err(SyncDeviceError::BadRequest);

  std::array<std::uint8_t, 24> nonce{};
  if (!rng.try_fill_bytes(nonce)) return kelo::err(SyncDeviceError::Transport);
  auto sealed = pi::seal_group_roster(protocol::subkey::GroupKey(group_key), hash, epoch, nonce, *signed_roster);
  if (!sealed) return kelo::err(SyncDeviceError::BadRequest);
  auto new_tail = tail;
  new_tail.sealed_group_roster = std::move(*sealed);
  auto meta = meta_kind::serialize_tail_frame(p.read.frame, new_tail, p.read.person_wrapped);
  if (!meta) return kelo::err(SyncDeviceError::BadRequest);
  p.new_meta = std::move(*meta);
  return p;
}

bool same_key(const Key32& a, const Key32& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// Writes the new file over exactly the bytes it was made from, into the
// vault the scope was read from while that vault is still open with the
// same group key.
kelo::Result<void, SyncDeviceError> write_meta(const CommandEnv& env, const InviteScope& scope, const Prepared& p) {
  const auto& root = p.read.root;
  {
    const auto guard = env.state.slot_read_active();
    const UnlockedVault* open = guard->unlocked();
    if (open == nullptr || guard.id() != scope.id) return kelo::err(SyncDeviceError::NotEnrolled);
    if (!open->group_key || !same_key(*open->group_key, *scope.group_key)) return kelo::err(SyncDeviceError::Busy);
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    auto now = env.io.read(root / "vault.meta");
    if (!now) return kelo::err(SyncDeviceError::Transport);
    if (!std::equal(now->begin(), now->end(), p.read.bytes.begin(), p.read.bytes.end()))
      return kelo::err(SyncDeviceError::Busy);
    if (!env.io.write(root / "vault.meta", *p.new_meta, kelo_format::WriteOptions::vault_file()))
      return kelo::err(SyncDeviceError::Transport);
    // Until the caller's push lands, the next cycle pushes the file.
    (void)state::mark_vault_meta_dirty(env.io, root);
  }
  // The slot's own rewrite is not a foreign change.
  env.state.refresh_meta_hash_if(scope.id, vault_meta_hash::vault_meta_sha256(p.read.bytes),
                                 vault_meta_hash::vault_meta_sha256(*p.new_meta));
  return {};
}

InviteResult invite(const CommandEnv& env, const device_binding::DeviceKeyStore& key_store,
                    const InviteRequest& request) {
  // Another credential operation (unlock, password change, rotation,
  // another invite) is running: busy, not a network failure.
  const auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return kelo::err(SyncDeviceError::Busy);
  InviteScope scope;
  KELO_TRY(scope, copy_scope(env.state));
  if (request.invitee.fingerprint() == scope.person->fingerprint()) return kelo::err(SyncDeviceError::BadRequest);
  if (!valid_person_id(request.invitee_person_id_hex)) return kelo::err(SyncDeviceError::BadRequest);

  Prepared p;
  KELO_TRY(p, prepare(env, key_store, scope, request));
  if (p.new_meta) {
    if (auto written = write_meta(env, scope, p); !written) return kelo::err(written.error());
    if (!p.superseded.empty())
      kelo::log::info(kTarget,
                      "the code replaces an invitation that was never used: the same keys under another person id, "
                      "or the same person id with other keys",
                      {{"stage", "invite"}, {"event", "invite_superseded"}, {"count", p.superseded.size()}});
  } else {
    kelo::log::info(kTarget, "the invitee is a live member already; a fresh group package was issued",
                    {{"stage", "invite"}, {"event", "invite_reissued"}});
  }

  const PersonPublicHalf owner = scope.person->public_half();
  return InviteCommandView{hex(owner.fingerprint()), hex(request.invitee.fingerprint()), hex(owner.ed_pk()),
                           hex(owner.mldsa_vk()), std::move(p.payload_hex), !p.new_meta.has_value(),
                           !p.superseded.empty()};
}

}  // namespace

InviteResult invite_member_from_host(const CommandEnv& env, const device_binding::DeviceKeyStore& key_store,
                                     const InviteRequest& request) {
  std::optional<InviteResult> result;
  if (!env.runtime.run_blocking([&] { result.emplace(invite(env, key_store, request)); }) || !result)
    return kelo::err(SyncDeviceError::Internal);
  return std::move(*result);
}

}  // namespace kelo_core::plugins::sync::commands
