// The owner's group-key rotation: prepared in memory, then one held change
// of the slot writes it under the journal.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <sodium.h>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "kelo_core/singleton_reseal.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/identity/roster_rotation.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::sync::member_removal {

namespace {

namespace fs = std::filesystem;
namespace pi = protocol::person_invite;
namespace v02 = protocol::vault_meta_v0_2;
namespace b2b = vault_migrate::b2b;
using E = MemberRemovalError;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using protocol::subkey::GroupKey;
using protocol::subkey::GroupPurpose;

constexpr std::string_view kNamesFile = "vault.member-names";
// The two group stores hold at most their plaintext cap and a small frame.
constexpr std::uint64_t kMaxGroupStoreBytes = protocol::member_names_blob::kPlaintextCap + 65536;

// Copies of the open vault's keys, wiped when dropped.
struct SlotKeys {
  VaultId id;
  Key32 root_key;
  Key32 group_key;
  Key32 items_key;
  Digest32 meta_sha256{};
  // Older items keys that the slot still holds. The content rekey is given them beside the current
  // one.
  std::vector<Key32> retired_items_keys;
};

// Takes the id and the keys under one guard, so they belong to the same vault. A slot without a
// root key is reported as NotUnlocked here; remove_member has already answered NotOwner for that
// case before it calls the rotation.
RemovalResult<SlotKeys> copy_slot_keys(const VaultRuntimeState& state) {
  const auto guard = state.slot_read_active();
  const UnlockedVault* open = guard->unlocked();
  if (!open || !open->root_key) return kelo::err(E::NotUnlocked);
  if (!open->group_key) return kelo::err(E::Invalid);
  // The values are matched to the fields by position. Root, group and items key share one type, so
  // swapping two of them would still compile.
  SlotKeys keys{guard.id(), copy_key(*open->root_key), copy_key(*open->group_key), copy_key(open->items_key),
                open->meta_sha256, {}};
  for (const auto& k : open->retired_items_keys) keys.retired_items_keys.push_back(copy_key(k));
  return keys;
}

// Compares with sodium_memcmp, whose running time does not depend on where the keys differ. It
// returns 0 for equal keys.
bool same_key(KeySpan32 a, KeySpan32 b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// Fills N bytes from the system's random source. On failure the caller gets Io and never the
// zeroed buffer, which would otherwise end up as a nonce.
template <std::size_t N>
RemovalResult<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> out{};
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(out)) return kelo::err(E::Io);
  return out;
}

// Seals one 32-byte key into the fixed 64-byte field of vault.meta. The size is checked before the
// copy, because the array has room for exactly 64 bytes. The same aad has to be given again when
// the field is opened.
RemovalResult<std::array<std::uint8_t, 64>> seal_key_field(KeySpan32 wrapping_key,
                                                           std::span<const std::uint8_t, 24> nonce, KeySpan32 secret,
                                                           std::span<const std::uint8_t> aad) {
  auto sealed = protocol::aead::aead_seal_ctx(wrapping_key, nonce, secret, aad);
  if (!sealed || sealed->size() != 64) return kelo::err(E::Invalid);
  std::array<std::uint8_t, 64> out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

// Everything the rotation writes, built before any lock is taken.
struct Prepared {
  // The exact bytes the preparation worked from. write_rotation compares the file with them and
  // gives way if a single byte differs.
  Bytes old_meta;
  Bytes new_meta;
  // Compared with the digest kept in the slot, which shows whether the open vault and the file
  // read here are the same state.
  Digest32 old_digest{};
  std::array<std::uint8_t, 16> hash{};
  std::array<std::uint8_t, 16> items_key_id{};
  // Still needed after the new epoch is known: the names and bindings stores on disk open only
  // with the old key together with this epoch.
  std::uint64_t old_epoch = 0;
  Key32 new_group_key;
  Key32 new_items_key;
  // Empty when the fingerprint has no row in the old roster, or its row carries no person id.
  std::optional<std::string> removed_person_id_hex;
  GroupRotationOutput output;
};

// The current roster, verified against the owner and the owner's devices.
RemovalResult<pi::GroupRosterPayload> current_roster(const kelo_format::VaultIo& io, const fs::path& root,
                                                     const SlotKeys& keys, const v02::B2bVaultMeta& tail,
                                                     const PersonPublicHalf& owner) {
  const GroupKey group(keys.group_key.span());
  auto signed_roster = pi::open_group_roster(group, tail.meta.account_number_hash.bytes, tail.group_key_epoch,
                                             tail.sealed_group_roster);
  if (!signed_roster) return kelo::err(E::Invalid);
  const auto bindings = device_binding::bindings_key_for_group(keys.group_key.span(),
                                                               tail.meta.account_number_hash.bytes,
                                                               tail.group_key_epoch);
  // The roster may be signed by one of the owner's devices instead of the person key, so the check
  // needs the owner's device keys. Their bindings are read with the old group key and epoch, the
  // ones the store on disk is still sealed under.
  const auto devices = roster_trust::device_halves_for_owner(io, root, owner, &bindings, nullptr);
  auto payload = pi::verify_group_roster(owner, devices, *signed_roster, tail.meta.account_number_hash.bytes);
  if (!payload) return kelo::err(E::Invalid);
  return std::move(*payload);
}

// Builds the whole new state from one reading of vault.meta. It takes no slot lock, so its result
// is good only as long as that file and the slot's keys stay the same; the caller checks both
// before writing.
RemovalResult<Prepared> prepare(const CommandEnv& env, const GroupRotationRequest& req, const fs::path& root,
                                const SlotKeys& keys) {
  Prepared p;
  auto old_meta = env.io.read(root / "vault.meta");
  if (!old_meta) return kelo::err(E::Io);
  p.old_meta = std::move(*old_meta);
  p.old_digest = vault_meta_hash::vault_meta_sha256(p.old_meta);
  // The frame kind is remembered because the new meta is serialized in the same one.
  const auto frame = meta_kind::TailFrame::of(p.old_meta);
  if (frame == meta_kind::TailFrame::NoTail) return kelo::err(E::Invalid);
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(p.old_meta);
  if (!tail) return kelo::err(E::Invalid);
  std::optional<protocol::person_key::PersonWrappedKey> person_part;
  if (frame == meta_kind::TailFrame::Ntv7) {
    auto ntv7 = protocol::vault_meta_ntv7::parse_vault_meta_ntv7(p.old_meta);
    if (!ntv7) return kelo::err(E::Invalid);
    // This part wraps the root key, which the rotation does not change, so it is carried over as
    // it is.
    person_part = ntv7->person_wrapped_root_key;
  }
  p.hash = tail->meta.account_number_hash.bytes;
  p.items_key_id = tail->meta.items_key_id;
  p.old_epoch = tail->group_key_epoch;

  const PersonPublicHalf owner = req.person.public_half();
  pi::GroupRosterPayload roster;
  KELO_TRY(roster, current_roster(env.io, root, keys, *tail, owner));
  const std::string owner_fingerprint = kelo::hex::encode_lower(req.person.fingerprint());
  // This touches only the copy in memory, which reaches the disk as part of the newly signed
  // roster. Without a person id in the session the step is skipped, and its outcome does not
  // decide the rotation.
  if (const auto person_id = env.state.clone_person_id())
    (void)roster::backfill_owner_person_id(roster, owner_fingerprint, *person_id);
  // Looked up in the old roster, before the member is taken out. Finding no row does not end the
  // call here: the fingerprint also goes to the roster rotation below, and an error there becomes
  // Invalid.
  if (const auto it = std::find_if(roster.members.begin(), roster.members.end(),
                                   [&](const auto& m) { return m.fingerprint_hex == req.removed_fingerprint_hex; });
      it != roster.members.end())
    p.removed_person_id_hex = it->person_id_hex;

  // The items key is replaced along with the group key because it is wrapped under a subkey of it.
  // The removed member held the old group key and could open the old items key with it, so
  // changing the group key alone would not shut them out of new content.
  KELO_TRY(p.new_group_key, random_key());
  KELO_TRY(p.new_items_key, random_key());
  std::array<std::uint8_t, 24> group_nonce{};
  std::array<std::uint8_t, 24> items_nonce{};
  KELO_TRY(group_nonce, random_bytes<24>());
  KELO_TRY(items_nonce, random_bytes<24>());

  // Stays empty without a key store or when no pair is found for this device. Both device
  // arguments below are then null, and the person key is the only signer handed in.
  std::optional<roster_trust::OwnSigningPair> device;
  if (req.key_store)
    device = roster_trust::own_device_signing_pair(
        {*req.key_store, env.host, env.io, root, keys.group_key.span(), owner, p.hash, p.old_epoch});
  kelo_core::rng::OsRng rng;
  auto rotated = pi::rotate_group_roster_signed_by(
      req.person, device ? &device->pair : nullptr, device ? &device->attestation : nullptr, roster,
      req.removed_fingerprint_hex, pi::Key32(p.new_group_key.span()), p.hash, p.items_key_id, rng);
  if (!rotated) return kelo::err(E::Invalid);
  // The rows are read back from the text that was signed, so each package is addressed by the
  // roster the members will receive.
  auto new_roster = pi::parse_group_roster(rotated->signed_roster.roster_text);
  if (!new_roster) return kelo::err(E::Invalid);
  KELO_TRY(p.output.deliveries, address_packages(std::move(rotated->packages), *new_roster));
  p.output.retirements = std::move(rotated->retirements);
  p.output.epoch = rotated->new_epoch;

  // The new vault.meta: the old tail with the new wraps, roster and epoch.
  v02::B2bVaultMeta next = *tail;
  const GroupKey new_group(p.new_group_key.span());
  // The items key is wrapped under the new group key, so a member who opens their package can get
  // to it. The id in the associated data is the old one, because the rotation keeps items_key_id.
  const auto items_wrap = protocol::subkey::derive_group_subkey_v0_2(new_group, GroupPurpose::ItemsKeyWrap);
  next.meta.items_key_nonce = items_nonce;
  KELO_TRY(next.meta.wrapped_items_key,
           seal_key_field(items_wrap.span(), items_nonce, p.new_items_key.span(),
                          protocol::aead::aad_vault_items_key_wrap_v0_2(p.items_key_id)));
  // The new group key is wrapped under a subkey of the unchanged root key, which is how the owner
  // gets to it without a package. The associated data names the new epoch, and group_key_epoch
  // below must be that same number, or the wrap would not open.
  const auto owner_wrap =
      protocol::subkey::derive_owner_subkey_v0_2(keys.root_key.span(), protocol::subkey::OwnerPurpose::GroupKeyWrap);
  next.group_key_nonce = group_nonce;
  KELO_TRY(next.wrapped_group_key,
           seal_key_field(owner_wrap.span(), group_nonce, p.new_group_key.span(),
                          protocol::aead::aad_vault_group_key_wrap_v0_2(tail->meta.account_number_hash,
                                                                        p.output.epoch)));
  // The roster gets a nonce of its own and is sealed under the new group key and the new epoch, as
  // the next reader will open it.
  std::array<std::uint8_t, 24> roster_nonce{};
  KELO_TRY(roster_nonce, random_bytes<24>());
  auto sealed = pi::seal_group_roster(new_group, p.hash, p.output.epoch, roster_nonce, rotated->signed_roster);
  if (!sealed) return kelo::err(E::Invalid);
  next.sealed_group_roster = std::move(*sealed);
  next.group_key_epoch = p.output.epoch;
  auto bytes = meta_kind::serialize_tail_frame(frame, next, person_part);
  if (!bytes) return kelo::err(E::Invalid);
  p.new_meta = std::move(*bytes);
  // Derived from the old group key, since they name what was synced under the epoch now being
  // retired. They travel in the outbox record and in the retirement request.
  p.output.retired_sync_ids = group_rotation_reclaim_sync_ids(keys.group_key.span());
  return p;
}

// Reads one file of the vault root: none when absent, Io otherwise.
RemovalResult<std::optional<Bytes>> read_optional(const kelo_format::VaultIo& io, const fs::path& path,
                                                  std::uint64_t max_len) {
  // The size is checked before the read so that an oversized file is not loaded at all. A failed
  // stat is passed over and the read decides. The second check covers that case and a file that
  // grew in between; a file of exactly max_len passes.
  if (auto st = io.stat(path); st && *st && (*st)->len > max_len) return kelo::err(E::Reseal);
  auto bytes = io.read(path);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) return std::optional<Bytes>{};
    return kelo::err(E::Io);
  }
  if (bytes->size() > max_len) return kelo::err(E::Reseal);
  return std::optional<Bytes>(std::move(*bytes));
}

// Re-encrypts each shared singleton from the old group key to the new one and stages the result.
// An absent file is skipped, so none is created. One blob that does not reseal stops the whole
// rotation, because it would be unreadable once the old key is gone.
RemovalResult<void> stage_singletons(const kelo_format::VaultIo& io, const fs::path& root, const SlotKeys& keys,
                                     const Prepared& p, StagedWrites& staged) {
  const protocol::types::AccountNumberHash hash{p.hash};
  for (const auto& s : b2b::RESEALABLE_SINGLETONS) {
    std::optional<Bytes> blob;
    KELO_TRY(blob, read_optional(io, root / s.name, b2b::max_singleton_blob_len(s.name)));
    if (!blob) continue;
    auto next = b2b::reseal_shared_singleton(s.name, *blob, b2b::SourceTier::Group, keys.group_key.span(),
                                             p.new_group_key.span(), hash);
    if (!next) return kelo::err(E::Reseal);
    if (auto ok = stage_one(io, staged, root / s.name, std::move(*next)); !ok) return ok;
  }
  return {};
}

// Opens the names with the old key and old epoch and seals them with the new pair, for example 4
// and then 5. An absent store gives an empty map, so the file exists after the rotation in any
// case. A store that does not open is an error and not an empty map, which would silently drop
// every name.
RemovalResult<Bytes> resealed_names(const kelo_format::VaultIo& io, const fs::path& root, const SlotKeys& keys,
                                    const Prepared& p) {
  namespace mn = protocol::member_names_blob;
  std::optional<Bytes> blob;
  KELO_TRY(blob, read_optional(io, root / kNamesFile, kMaxGroupStoreBytes));
  mn::MemberNamesMap names;
  if (blob) {
    const auto old_key = protocol::subkey::derive_group_subkey_v0_2(GroupKey(keys.group_key.span()),
                                                                   GroupPurpose::MemberNamesKey);
    auto opened = mn::decode_member_names_blob(old_key.span(), p.hash, p.old_epoch, *blob);
    if (!opened) return kelo::err(E::Reseal);
    names = std::move(*opened);
  }
  const auto new_key = protocol::subkey::derive_group_subkey_v0_2(GroupKey(p.new_group_key.span()),
                                                                 GroupPurpose::MemberNamesKey);
  auto sealed = mn::encode_member_names_blob(new_key.span(), p.hash, p.output.epoch, names);
  if (!sealed) return kelo::err(E::Reseal);
  return std::move(*sealed);
}

// Handles the bindings as resealed_names does the names, with one step more: the removed person's
// devices are tombstoned, signed by the owner's person key, before the map is sealed again. With
// no store on disk there is nothing to tombstone, and an empty map is written.
RemovalResult<Bytes> resealed_bindings(const kelo_format::VaultIo& io, const fs::path& root, const SlotKeys& keys,
                                       const Prepared& p, const GroupRotationRequest& req) {
  namespace db = protocol::device_binding_blob;
  std::optional<Bytes> blob;
  KELO_TRY(blob, read_optional(io, root / device_binding::kBindingsFileName, kMaxGroupStoreBytes));
  db::DeviceBindingsMap bindings;
  if (blob) {
    const auto old_key = protocol::subkey::derive_group_subkey_v0_2(GroupKey(keys.group_key.span()),
                                                                   GroupPurpose::DeviceBindingKey);
    auto opened = db::decode_device_binding_blob(old_key.span(), p.hash, p.old_epoch, *blob);
    if (!opened) return kelo::err(E::Reseal);
    kelo_core::rng::OsRng rng;
    auto tombstoned =
        device_binding::tombstone_devices_for_person(std::move(*opened), req.person, req.removed_fingerprint_hex, rng);
    if (!tombstoned) return kelo::err(E::Invalid);
    bindings = std::move(tombstoned->first);
  }
  const auto new_key = protocol::subkey::derive_group_subkey_v0_2(GroupKey(p.new_group_key.span()),
                                                                 GroupPurpose::DeviceBindingKey);
  auto sealed = db::encode_device_binding_blob(new_key.span(), p.hash, p.output.epoch, bindings);
  if (!sealed) return kelo::err(E::Reseal);
  return std::move(*sealed);
}

// Tries the marker a second time before giving up. It returns nothing because the rotation is
// already on disk by then and must not be reported as failed for a missing marker, so a double
// failure is only logged.
void mark_dirty_twice(const kelo_format::VaultIo& io, const fs::path& root) {
  auto first = state::mark_vault_meta_dirty(io, root);
  if (first) return;
  auto second = state::mark_vault_meta_dirty(io, root);
  if (second) return;
  kelo::log::warn(kLogTarget, "meta-dirty marker write failed twice",
                  {{"stage", "group_rotation"},
                   {"first_error", std::string(config::to_string(first.error()))},
                   {"error", std::string(config::to_string(second.error()))}});
}

// What the held change ended with.
struct Written {
  // Read it together with committed. An error without a commit leaves the old keys in force and
  // the vault open; an error after the commit means the disk is between two states, and the vault
  // is closed.
  RemovalResult<void> result;
  bool committed = false;  // the journal was written: the vault must follow it
};

// Under the slot map (write), the quiesce lock (exclusive) and the
// note-write mutex: everything that touches the disk.
Written write_rotation(const CommandEnv& env, const fs::path& root, const SlotKeys& keys, const Prepared& p,
                       const GroupRotationRequest& req) {
  const auto& io = env.io;
  // A writer that got in since the preparation (vault.meta is read again
  // under the locks) would be overwritten: give way instead.
  if (auto now = io.read(root / "vault.meta"); !now || *now != p.old_meta) return {kelo::err(E::Busy)};

  // The list of content files is made here and not in prepare, because the locks now held keep a
  // note from being written between the listing and the staging.
  std::vector<ContentEntry> plan;
  if (auto planned = plan_content_rekey(io, root); !planned) return {kelo::err(planned.error())};
  else plan = std::move(*planned);

  // Recorded before the journal, so a committed rotation never lacks the packages its members
  // need. If the record cannot be written, the rotation stops while nothing has been staged.
  if (p.removed_person_id_hex || !p.output.deliveries.empty()) {
    const rotation_outbox::RotationRecordRequest record{p.output.deliveries, p.hash, p.output.retired_sync_ids,
                                                        p.output.epoch, p.removed_person_id_hex};
    if (!rotation_outbox::record_rotation_outbox_for_delivery(io, root, record)) return {kelo::err(E::Io)};
  }

  StagedWrites staged;
  // Ends the attempt before the commit: the staged files are dropped, the published ones have not
  // been touched, and committed stays false.
  const auto fail = [&](E e) {
    discard_staged(io, staged);
    return Written{kelo::err(e)};
  };
  if (auto ok = stage_content_rekey(io, plan,
                                    {p.items_key_id, keys.items_key.span(), p.new_items_key.span(), false,
                                     keys.retired_items_keys},
                                    staged);
      !ok)
    return {kelo::err(ok.error())};
  if (auto ok = stage_singletons(io, root, keys, p, staged); !ok) return fail(ok.error());
  auto names = resealed_names(io, root, keys, p);
  if (!names) return fail(names.error());
  if (auto ok = stage_one(io, staged, root / kNamesFile, std::move(*names)); !ok) return {kelo::err(ok.error())};
  auto bindings = resealed_bindings(io, root, keys, p, req);
  if (!bindings) return fail(bindings.error());
  if (auto ok = stage_one(io, staged, root / device_binding::kBindingsFileName, std::move(*bindings)); !ok)
    return {kelo::err(ok.error())};

  // The journal carries the complete new vault.meta, the one piece that is not among the staged
  // files.
  const fs::path journal = root / kRekeyJournalName;
  // A failed write may still have left the file behind. Only a clear answer that it is absent
  // allows the staged files to be discarded; if the existence check itself fails, value_or(true)
  // treats the change as committed.
  if (auto ok = write_journal(io, journal, p.new_meta); !ok) {
    // A journal that may be on disk after all commits the change.
    if (io.exists(journal).value_or(true)) return {kelo::err(ok.error()), true};
    return fail(ok.error());
  }
  // From here on an error may not discard staged files, because some may already have replaced
  // their originals, which can no longer be read with the old keys alone.
  if (auto ok = publish_all(io, staged); !ok) return {kelo::err(ok.error()), true};
  {
    // Taken only around this write, which keeps other holders of the writer lock from writing
    // vault.meta at the same moment.
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    if (!io.write(root / "vault.meta", p.new_meta, kelo_format::WriteOptions::vault_file()))
      return {kelo::err(E::Io), true};
  }
  (void)state::write_content_epoch(io, root, p.output.epoch);
  // The journal is removed after this step, when vault.meta already holds the bytes it carries. A
  // stop before that leaves it for the next unlock, and a failure to remove it does not turn the
  // rotation into an error.
  resend_rekeyed_notes(io, root, staged.targets);
  (void)io.remove_file(journal);
  return {{}, true};
}

}  // namespace

// Waits for the sync cycle's mutex but only tries the authentication permit, so a password change
// in progress gives Busy at once. Both are held until the function returns. The caller must hold
// no slot guard, since the change below takes the slot for writing.
RemovalResult<GroupRotationOutput> rotate_group_from_host(const CommandEnv& env, const GroupRotationRequest& req) {
  // As the password change: a running cycle finishes first, and none
  // starts over a half-written vault.
  std::lock_guard cycle_lock(cycle::sync_cycle_mutex());
  const auto permit = env.state.auth_permit().try_acquire();
  if (!permit) return kelo::err(E::Busy);
  SlotKeys keys;
  KELO_TRY(keys, copy_slot_keys(env.state));
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(E::Io);
  const fs::path root = paths::active_vault_root_from_base(*data_dir, keys.id);

  Prepared prepared;
  KELO_TRY(prepared, prepare(env, req, root, keys));
  // Hashed before the slot is locked, to keep the time under the lock short.
  const Digest32 new_digest = vault_meta_hash::vault_meta_sha256(prepared.new_meta);

  std::optional<Written> written;
  const auto change = env.state.change_unlocked_or_take(keys.id, [&](UnlockedVault& open) {
    // The slot may have been locked, reopened or rekeyed while the preparation ran. Any difference
    // in digest, items key or group key gives Busy, and nothing has been written at that point.
    if (open.meta_sha256 != prepared.old_digest || !open.root_key || !open.group_key ||
        !same_key(open.items_key.span(), keys.items_key.span()) ||
        !same_key(open.group_key->span(), keys.group_key.span())) {
      written.emplace(Written{kelo::err(E::Busy)});
      // True keeps the vault open. The refusal itself reaches the caller through written.
      return true;
    }
    {
      // Lock order: slot map, quiesce, note-write mutex.
      const auto quiesce = singleton_quiesce::exclusive();
      std::lock_guard notes_lock(notes::commands::notes_write_mutex());
      written.emplace(write_rotation(env, root, keys, prepared, req));
      // The open vault switches over only when the disk is complete. Switching earlier would leave
      // it with keys that do not match its files if a later write failed.
      if (written->committed && written->result) {
        // The argument is the new items key, not the one being retired.
        open.retire_items_key(prepared.new_items_key.span());
        open.set_group_key(prepared.new_group_key.span());
        // Without this the next rotation would compare the new file with the old digest and answer
        // Busy.
        open.meta_sha256 = new_digest;
        // Uses the copy of the old group key in keys, as the slot already holds the new one.
        rebase_sync_plane_for_group_rotation(env.io, root, keys.group_key.span());
        mark_dirty_twice(env.io, root);
      }
    }
    // A committed change that did not finish closes the vault: the unlock's
    // recovery completes it before any writer runs under the old keys.
    return !written->committed || static_cast<bool>(written->result);
  });
  // The callback did not run in this case, so written is empty. This return has to come before the
  // lines that read it.
  if (change == VaultRuntimeState::HeldChange::NotUnlocked) return kelo::err(E::NotUnlocked);
  if (change == VaultRuntimeState::HeldChange::Taken) {
    kelo::log::warn(kLogTarget, "the rotation stopped after its commit; the next unlock finishes it",
                    {{"stage", "group_rotation"}, {"error_kind", std::string(to_string(written->result.error()))}});
    // Called after the slot change has returned, so its lock is no longer held while the hooks
    // run.
    env.hooks.teardown_on_slot_drop(env.state);
  }
  if (!written->result) return kelo::err(written->result.error());
  return std::move(prepared.output);
}

}  // namespace kelo_core::plugins::sync::member_removal
