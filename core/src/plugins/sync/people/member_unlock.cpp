/*
 * Lets a group member open a vault with a PIN or password credential kept on this device, and
 * keeps that device in step when the owner rotates the group key. An unlock finishes any
 * interrupted re-key, opens the credential and installs the keys it yields into the session, then
 * runs the post-unlock pipeline. When vault.meta is at another epoch than the keys in hand, the
 * owner's package for that epoch is fetched and the content re-keyed before the new keys count as
 * settled. The adoption path does the same for a vault that is already open, called from the sync
 * cycle's finish step. The PIN path also depends on a secret in the device keychain and on an
 * attempt counter beside the credential, so those three change together.
 */
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/people/member_unlock.hpp"

#include <sodium.h>

#include <mutex>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "protocol/account/password_policy.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "vault_meta_hash.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

namespace fs = std::filesystem;
namespace v02 = protocol::vault_meta_v0_2;
namespace qu = quick_unlock;
namespace mus = member_unlock_store;
using E = SyncDeviceError;

// A secret read back with any other length is treated as missing, so changing this number would
// make the unlock refuse PINs that were set under the old length.
constexpr std::size_t kDeviceSecretBytes = 32;

// From the PIN counter's read to its write, so two PIN unlocks of this
// process cannot both spend one guess. A leaf: nothing else is taken while
// it is held.
std::mutex& pin_counter_mutex() {
  // A function-local static is built once, on first use, even when threads race for it. One mutex
  // serves all vaults of the process.
  static std::mutex m;
  return m;
}

// Returns a reference, so a keychain handed in through `services` has to outlive the call that
// uses it. A null pointer selects the platform's keychain.
const qu::DeviceSecretKeychain& device_secrets_of(const MemberUnlockServices& services) {
  return services.device_secrets ? *services.device_secrets : qu::platform_device_secrets();
}

// The PIN method's wrap key: the PIN's Argon2id key bound to the secret
// this device keeps, so the vault directory alone does not open.
Key32 bind_to_device(KeySpan32 pin_key, std::span<const std::uint8_t> device_secret) {
  // HMAC-SHA-256 with the device secret as the key and the PIN key as the message. Both the
  // creation and the unlock go through here, so swapping the two inputs would lock out credentials
  // already written.
  Key32 out;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, device_secret.data(), device_secret.size());
  crypto_auth_hmacsha256_update(&st, pin_key.data(), pin_key.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state still holds data derived from the secret, and sodium_memzero is not optimised away
  // as a plain memset could be.
  sodium_memzero(&st, sizeof st);
  return out;
}

// The raw bytes stay with their parsed form because callers hash them and compare or journal them,
// and a re-encoded vault.meta need not give the same bytes.
struct GroupMetaRead {
  std::vector<std::uint8_t> bytes;
  v02::B2bVaultMeta meta;
};

// vault.meta of a vault with a group tail; none for anything else.
std::optional<GroupMetaRead> read_group_meta(const kelo_format::VaultIo& io, const fs::path& dir) {
  // An unreadable file and one without a group tail both come back as none. The adoption then has
  // nothing to follow, while an unlock refuses with BadRequest.
  auto bytes = io.read(dir / "vault.meta");
  if (!bytes) return std::nullopt;
  auto meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes);
  if (!meta) return std::nullopt;
  return GroupMetaRead{std::move(*bytes), std::move(*meta)};
}

// A vault this device holds, resolved without creating anything.
kelo::Result<fs::path, SyncDeviceError> held_vault_dir(const HostCtx& host, const VaultId& id) {
  // Only works out the path. Whether the directory exists is checked by the unlock itself.
  auto root = paths::vault_root_for_id_from_host(host, id);
  if (!root) return kelo::err(E::Internal);
  return std::move(*root);
}

// The envelope an unlock of `method` may try: version 1, this vault's id,
// a 16-byte salt.
std::optional<std::array<std::uint8_t, 16>> usable_salt(const std::optional<mus::MemberUnlockEnvelope>& e,
                                                        std::string_view method, const VaultId& id) {
  // The vault id check refuses an envelope that belongs to another vault, and the method check
  // keeps a PIN from being tried on a password credential. A salt that is not 16 bytes of hex also
  // gives none, so callers need a single test.
  if (!e || e->version != 1 || e->method != method || e->vault_id_hex != mus::hex_lower(id.bytes()))
    return std::nullopt;
  return kelo::hex::decode_ci<16>(e->salt_hex);
}

// Setting a PIN stores under this name and the unlock looks it up again, so both have to build it
// from the same account hash and vault id.
std::string device_entry(const Id16& account_hash, const VaultId& id) {
  return qu::device_secret_entry(account_hash, id);
}

}  // namespace

// Has three outcomes: the keys, an empty optional when the server has no package for
// `expected_epoch` yet, and an error. Callers must keep the last two apart, since an empty result
// means trying again later. `meta` has to be the vault.meta of the expected epoch, because the
// items key is unwrapped from it with the new group key.
kelo::Result<std::optional<RotationKeys>, SyncDeviceError> fetch_and_open_rotation_package(
    kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io,
    std::string_view owner_identity_code, std::uint64_t expected_epoch, const v02::B2bVaultMeta& meta,
    const PersonKeyPair& person_keypair) {
  // The code is decoded before any request, and its public half is what the package is opened
  // against further down.
  const auto owner = invite::decode_person_identity_code(owner_identity_code);
  if (!owner) return kelo::err(E::BadRequest);

  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return kelo::err(E::Internal);
  const auto record = person_auth::read_person_auth(io, *path);
  if (!record) return kelo::err(E::Internal);
  // The outer result says whether the file could be read, the inner one whether a record exists. A
  // person without a token is simply not enrolled, which is not an internal failure.
  if (!*record || (*record)->token_hex.empty()) return kelo::err(E::NotEnrolled);
  const auto person_id = kelo::hex::decode_ci<16>((*record)->person_id_hex);
  if (!person_id) return kelo::err(E::BadRequest);

  const std::string acct = kelo::hex::encode_lower(meta.meta.account_number_hash.bytes);
  const std::string person = kelo::hex::encode_lower(*person_id);
  // The token goes only to the server that issued it.
  auto bearer = person_bearer(host, io);
  if (!bearer) return kelo::err(bearer.error());

  std::optional<GroupPackage> fetched;
  KELO_TRY(fetched, on_blocking_pool(rt, [&] {
             return with_transport(bearer->endpoint_url, [&](const SyncTransport& t) {
               return fetch_group_package_request(t, bearer->token_hex.view(), acct, person);
             });
           }));
  // The epoch reported with the package only filters. If the owner is at 7 and the server still
  // holds the package for 6, the result is empty and not an error.
  if (!fetched || fetched->epoch != expected_epoch) return std::optional<RotationKeys>();

  const auto package = protocol::person_invite::decode_signed_group_package(fetched->package);
  if (!package) return kelo::err(E::BadRequest);
  // Opening takes the account hash and the expected epoch as well as the two identities, so the
  // caller's values are used here and not the epoch that came with the answer.
  auto group = protocol::person_invite::open_group_package(owner->public_half, person_keypair, *package,
                                                           meta.meta.account_number_hash.bytes, expected_epoch);
  if (!group) return kelo::err(E::BadRequest);
  const protocol::subkey::GroupKey group_key(group->span());
  // The package carries only the group key. The items key comes out of vault.meta under it, so a
  // package that does not match this vault.meta ends here as BadRequest.
  auto items = v02::unlock_items_key_ntv6(meta, group_key);
  if (!items) return kelo::err(E::BadRequest);
  return std::optional(RotationKeys{Key32(group->span()), std::move(*items)});
}

// Returns Current when there is nothing to follow (no open vault, no group tail, no token, nothing
// newer), Behind when a newer epoch is served but its package has not arrived, and a text when a
// step failed. The order is vault.meta first, then the session's keys, then the content, and a
// later call can resume from a stop in between because the epochs of vault.meta and content are
// tracked apart.
kelo::Result<cycle::RotationStanding, std::string> member_adopt_rotation_from_host(kelo::runtime::Runtime& rt,
                                                                                    const HostCtx& host,
                                                                                    const kelo_format::VaultIo& io,
                                                                                    VaultRuntimeState& state) {
  using Failure = kelo::Result<cycle::RotationStanding, std::string>;
  using cycle::RotationStanding;
  const auto failed = [](std::string_view what) { return Failure(kelo::err(std::string(what))); };
  constexpr auto current = RotationStanding::Current;
  // 1. The local vault.meta and its epoch.
  const auto active = state.active_vault_id();
  if (!active) return current;
  auto dir = paths::vault_dir_for_id_from_host_io(host, io, *active);
  if (!dir) return current;
  const auto local = read_group_meta(io, *dir);
  if (!local) return current;
  // This is the epoch of the file on disk, which can run ahead of the content when an earlier
  // adoption stopped after writing vault.meta.
  const std::uint64_t local_epoch = local->meta.group_key_epoch;

  // 2. The epoch this device's content and credential know.
  const auto envelope = mus::read_envelope(io, *dir);
  const auto content_epoch = state::read_content_epoch(io, *dir);
  if (!content_epoch) return failed("the content epoch could not be read");
  // The recorded content epoch wins, then the credential's epoch if it is not 0, then vault.meta's
  // own. With vault.meta at 5, no content epoch and a credential sealed at 4, `known` is 4 and the
  // content is still due for a re-key.
  std::uint64_t known = local_epoch;
  if (*content_epoch) known = **content_epoch;
  else if (envelope && envelope->group_key_epoch.value_or(0) != 0) known = *envelope->group_key_epoch;

  // 3. The served vault.meta.
  const auto token = token_store::FileTokenStore::read(io, *dir);
  if (!token || !*token) return current;
  const std::string acct = kelo::hex::encode_lower(local->meta.meta.account_number_hash.bytes);
  auto served = fetch_server_vault_meta_from_host(rt, host, io, acct);
  // A server that answers DeviceNotFound leaves the vault as it is. Any other failure is reported,
  // so that it is not mistaken for being up to date.
  if (!served) {
    if (served.error() == E::DeviceNotFound) return current;
    return failed(to_string(served.error()));
  }
  const auto served_meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(*served);
  if (!served_meta) return current;
  const std::uint64_t served_epoch = served_meta->group_key_epoch;

  // 4. Only forward.
  if (served_epoch < local_epoch) {
    kelo::log::warn(kMemberUnlockLogTarget, "refusing a lower group-key epoch as a rollback",
                    {{"stage", "member_rotation_adopt"},
                     {"event", "ntv6_epoch_rollback_refused"},
                     {"local_epoch", local_epoch},
                     {"served_epoch", served_epoch}});
    return current;
  }
  // Equal epochs end the work only if the content has caught up too. Local 5, served 5 and known 5
  // stops here, while known 4 goes on and finishes the re-key that an earlier attempt left.
  if (served_epoch == local_epoch && known >= served_epoch) return current;

  // 5.1 The owner's package for the served epoch, opened with this person.
  const auto sync_state = state::read_sync_state(io, *dir);
  // The owner's identity is taken from this device's sync state and not from the served answer.
  // Without a pinned owner no package can be opened, so the adoption fails before any request for
  // one.
  if (!sync_state) return failed("the sync state could not be read");
  const auto& owner_code = sync_state->owner_identity_code;
  if (!owner_code || owner_code->empty()) return failed("no owner identity is pinned for this vault");
  const auto pair = state.clone_person_identity();
  if (!pair) return failed("no person is signed in");
  // A clone, so the old keys stay at hand after the session's own are replaced. The re-key reads
  // with them and a failure puts them back.
  auto held = state.peek_unlocked_member_keys_clone();
  if (!held) return failed("the vault is not open with member keys");
  auto fetched = fetch_and_open_rotation_package(rt, host, io, *owner_code, served_epoch, *served_meta, *pair);
  if (!fetched) return failed(to_string(fetched.error()));
  // The owner's delivery of the package may still be on its way.
  if (!*fetched) return RotationStanding::Behind;
  auto& rotated = *fetched;
  // The fetch can take long enough for the user to lock or switch vaults. Nothing has been written
  // up to here, so leaving now changes nothing.
  if (state.active_vault_id() != active) return current;

  // 5.2 The served vault.meta becomes this device's, before any key moves.
  if (served_epoch > local_epoch) {
    if (!io.write(*dir / "vault.meta", kelo_format::Bytes(served->begin(), served->end()),
                  kelo_format::WriteOptions::vault_file()))
      return failed("the served vault.meta could not be written");
    // The baseline is the hash of the bytes just written. The dirty mark is cleared only after the
    // baseline is stored, so a failure in between leaves the mark standing.
    const std::string hash = kelo::hex::encode_lower(vault_meta_hash::vault_meta_sha256(*served));
    auto recorded = state::update_sync_state(io, *dir, [&](state::SyncState& s) {
      s.meta_baseline_hex = hash;
      return state::Change<bool>{true, true};
    });
    if (!recorded) return failed("the vault.meta baseline could not be stored");
    (void)state::clear_vault_meta_dirty(io, *dir);
  }

  // 5.3 The open vault's keys. They change before the content does, so a
  // note saved meanwhile is sealed under the new key (the re-key leaves it
  // as it is). A re-key that fails puts the old keys back: they are the
  // ones the content still needs, and the next attempt re-keys from them.
  state.replace_items_key(*active, rotated->items_key.span());
  state.set_group_key(*active, rotated->group_key.span());
  state.refresh_meta_hash_if(*active, vault_meta_hash::vault_meta_sha256(local->bytes),
                             vault_meta_hash::vault_meta_sha256(*served));
  // Restores only the session's keys. The new vault.meta stays on disk, and as long as the
  // recorded content epoch is lower than the served one, the next call passes the epoch check and
  // re-keys again.
  const auto keep_old_keys = [&](std::string_view what) {
    state.replace_items_key(*active, held->items_key.span());
    state.set_group_key(*active, held->group_key.span());
    return failed(what);
  };
  // Content already at the served epoch needs no walk. With local 5, served 6 and known 6, only
  // vault.meta and the session's keys change.
  if (known < served_epoch) {
    // The request holds views into `held`, `rotated`, `served` and `local`, so all four must stay
    // alive and unchanged until the blocking call returns. The old items key comes before the new
    // one, and the two have the same type, so the compiler would not notice a swap.
    const member_removal::MemberRekeyRequest rekey{held->binding_id,
                                                   held->items_key.span(),
                                                   rotated->items_key.span(),
                                                   served_epoch,
                                                   *served,
                                                   member_removal::MemberGroupRekey{
                                                       held->group_key.span(), rotated->group_key.span(), known,
                                                       local->meta.meta.account_number_hash.bytes}};
    // The outer result tells whether the job ran at all and the inner one whether the re-key
    // succeeded. Both have to be checked before the new keys may stay.
    auto done = rt.run_blocking([&] { return member_removal::member_rekey_inner(io, *dir, rekey); });
    if (!done) return keep_old_keys("the content re-key did not run");
    if (!*done) return keep_old_keys(member_removal::to_string(done->error()));
  }
  // Only once the content moved: a key kept retired is one copies are moved
  // away from, never back to.
  state.keep_retired_items_key(*active, held->items_key.span());
  kelo::log::info(kMemberUnlockLogTarget, "adopted the owner's rotated group key while unlocked",
                  {{"stage", "member_rotation_adopt"}, {"event", "member_rotation_adopted"}, {"epoch", served_epoch}});
  // Notes pulled while this device could not follow yet were shown as
  // unreadable; under the new keys they open, and the views read again.
  std::uint32_t notes = 0;
  // Counts only files ending in ".kln". A listing that fails leaves the count at 0, and the event
  // is still sent so that the views refresh. The bound keeps the counter from wrapping.
  if (auto listed = io.read_dir(*dir / "notes"))
    for (const auto& e : *listed)
      if (!e.is_dir && e.name.ends_with(".kln") && notes < UINT32_MAX) ++notes;
  host.emit("sync://changed", EventPayload::number(notes));
  return current;
}

// ---- the credential's files

void write_member_attempts(const kelo_format::VaultIo& io, const fs::path& path, std::uint32_t count) {
  // `count` is the total to store and not a step: a wrong PIN passes the old count plus one, a
  // completed unlock passes 0.
  const auto bytes = qu::encode_attempt_count(count);
  (void)io.write(path, kelo_format::Bytes(bytes.begin(), bytes.end()), kelo_format::WriteOptions::vault_file());
}

// The keychain entry is named after the account hash, which is read from vault.meta, so this has
// to run while that file is still in the directory. Without a readable vault.meta the entry cannot
// be named and the call succeeds without erasing anything. The general parser is used here, so a
// group tail is not required.
kelo::Result<void, qu::ProviderError> erase_member_device_secret_with(const kelo_format::VaultIo& io,
                                                                     const fs::path& dir,
                                                                     const qu::DeviceSecretKeychain& keychain) {
  const auto bytes = io.read(dir / "vault.meta");
  if (!bytes) return {};
  const auto meta = v02::parse_vault_meta_any(*bytes);
  if (!meta) return {};
  return qu::erase_for_vault(meta->account_number_hash.bytes, paths::vault_id_from_root(dir), keychain);
}

// For callers whose own work is already done: a keychain failure is logged and does not turn their
// result into an error.
void erase_member_device_secret(const kelo_format::VaultIo& io, const fs::path& dir,
                                const qu::DeviceSecretKeychain& keychain) {
  if (!erase_member_device_secret_with(io, dir, keychain))
    kelo::log::warn(kMemberUnlockLogTarget, "per-vault device-local secret outlived the credential it belonged to",
                    {{"stage", "member_device_secret"}, {"failure", "Backend"}});
}

// The credential file goes first. A missing counter reads as 0 attempts, so removing the counter
// first and stopping there would leave a credential with all its guesses back.
void wipe_member_unlock(const kelo_format::VaultIo& io, const fs::path& dir,
                        const qu::DeviceSecretKeychain& keychain) {
  (void)io.remove_file(mus::credential_path(dir));
  (void)io.remove_file(mus::attempts_path(dir));
  (void)erase_member_device_secret_with(io, dir, keychain);
}

// ---- seal material

mus::MemberSealKeys MemberSealMaterial::keys() const {
  // The group and items keys are passed as views into this object, so it must outlive the returned
  // value. `person_keypair` has to be set, which member_seal_material does before it returns.
  return {vault_id.bytes(), account_hash, binding_id,   person_id, group_key.span(),
          items_key.span(), *person_keypair, epoch};
}

// Gathers what sealing a credential needs from two places: keys and person from the open session,
// account hash, epoch and KDF parameters from vault.meta on disk. It therefore works only while
// the vault is open with member keys and a person is signed in, and it changes nothing.
kelo::Result<MemberSealMaterial, SyncDeviceError> member_seal_material(const VaultRuntimeState& state,
                                                                       const HostCtx& host,
                                                                       const kelo_format::VaultIo& io) {
  const auto active = state.active_vault_id();
  if (!active) return kelo::err(E::NotEnrolled);
  auto keys = state.peek_unlocked_member_keys_clone();
  if (!keys) return kelo::err(E::BadRequest);
  auto pair = state.clone_person_identity();
  if (!pair) return kelo::err(E::BadRequest);
  const auto person_id = state.clone_person_id();
  if (!person_id) return kelo::err(E::BadRequest);
  auto dir = paths::vault_dir_for_id_from_host_io(host, io, *active);
  if (!dir) return kelo::err(E::Internal);
  auto meta = read_group_meta(io, *dir);
  if (!meta) return kelo::err(E::BadRequest);
  MemberSealMaterial out;
  out.dir = std::move(*dir);
  out.vault_id = *active;
  out.account_hash = meta->meta.meta.account_number_hash.bytes;
  // The epoch is sealed with the keys, and the next unlock compares it with vault.meta's to decide
  // whether a rotation was missed.
  out.epoch = meta->meta.group_key_epoch;
  out.group_key = std::move(keys->group_key);
  out.items_key = std::move(keys->items_key);
  out.binding_id = keys->binding_id;
  out.person_id = *person_id;
  out.person_keypair = std::move(pair);
  out.kdf_params = meta->meta.meta.kdf_params;
  return out;
}

// ---- install

kelo::Result<void, SyncDeviceError> install_member_unlock_credential(const CommandEnv& env,
                                                                     MemberInstallRequest request,
                                                                     OpenedMemberUnlock opened) {
  // First brings an outdated credential up to vault.meta's epoch, then installs the session.
  // Nothing reaches the session until the keys match vault.meta, so a failure before the install
  // leaves the vault that was open as it was.
  const auto& meta = request.meta;
  const std::uint64_t current = meta.group_key_epoch;
  // With a credential sealed at epoch 3 and vault.meta at 5, the package for 5 is fetched directly
  // and the content moves from the keys of 3 to those of 5 in one step.
  if (opened.epoch != current) {
    const auto sync_state = state::read_sync_state(env.io, request.dir);
    if (!sync_state) return kelo::err(E::Internal);
    const auto& owner_code = sync_state->owner_identity_code;
    if (!owner_code || owner_code->empty()) return kelo::err(E::NotEnrolled);
    std::optional<RotationKeys> rotated;
    KELO_TRY(rotated, fetch_and_open_rotation_package(env.runtime, env.host, env.io, *owner_code, current, meta,
                                                      *opened.person_keypair));
    // The owner's package has not arrived yet. Transport rather than BadRequest, as the PIN or
    // password was right and a later try can succeed.
    if (!rotated) return kelo::err(E::Transport);

    const auto content_epoch = state::read_content_epoch(env.io, request.dir);
    if (!content_epoch) return kelo::err(E::Internal);
    // Without a recorded content epoch the content is taken to be where the credential is. An
    // adoption while unlocked moves the content but does not reseal the credential, so 3 in the
    // credential and 5 for the content skips the re-key and only reseals.
    if (content_epoch->value_or(opened.epoch) < current) {
      const member_removal::MemberRekeyRequest rekey{opened.binding_id,
                                                     opened.items_key.span(),
                                                     rotated->items_key.span(),
                                                     current,
                                                     request.meta_bytes,
                                                     member_removal::MemberGroupRekey{
                                                         opened.group_key.span(), rotated->group_key.span(),
                                                         opened.epoch, meta.meta.account_number_hash.bytes}};
      auto done = env.runtime.run_blocking(
          [&] { return member_removal::member_rekey_inner(env.io, request.dir, rekey); });
      // The content has to be moved before the credential is resealed. The old credential is what
      // still yields the old items key, so resealing first and then stopping would leave content
      // that the new credential cannot open.
      if (!done || !*done) return kelo::err(E::Internal);
    }

    const mus::MemberSealKeys keys{request.vault_id.bytes(), meta.meta.account_number_hash.bytes, opened.binding_id,
                                   opened.person_id,        rotated->group_key.span(),            rotated->items_key.span(),
                                   *opened.person_keypair,  current};
    bool resealed = false;
    // The PIN path hands over its finished wrap key and salt, so no second derivation is needed.
    // The password path passes the password itself and seals on the blocking pool.
    if (const auto* provider = std::get_if<ProviderCredential>(&request.source)) {
      resealed = static_cast<bool>(mus::write_member_unlock_provider(env.io, request.dir, keys, provider->method,
                                                                     provider->salt, provider->wrap_key.span()));
    } else {
      const auto& password = std::get<kelo::SecretString>(request.source);
      auto written = env.runtime.run_blocking([&] {
        return mus::write_member_unlock_password(env.io, request.dir, keys, meta.meta.kdf_params, password.view());
      });
      resealed = written && *written;
    }
    if (!resealed) return kelo::err(E::Internal);
    // Replaced only once the new credential is written, so what the session gets and what the next
    // unlock reads are the same keys.
    opened.group_key = std::move(rotated->group_key);
    opened.items_key = std::move(rotated->items_key);
    opened.epoch = current;
  }

  // Read together: a lock or another person session from here on wins.
  const std::uint64_t generation = env.state.person_session_generation();
  const LockTicket ticket = env.state.lock_ticket();
  const Digest32 digest = vault_meta_hash::vault_meta_sha256(request.meta_bytes);
  std::optional<std::string> pending;
  {
    // No pending transition is a normal case, but a failed read stops the install, since the
    // session would otherwise start without knowing about one.
    auto transition = account::read_pending_person_key_transition(env.host, env.io);
    if (!transition) return kelo::err(E::Transport);
    if (*transition) pending = std::string((*transition)->begin(), (*transition)->end());
  }
  (void)env.io.remove_file(request.dir / "vault.member-key");
  // Runs after the generation and the lock ticket were taken, so a lock or a change of person made
  // inside it counts as later than both.
  if (env.before_install != nullptr && *env.before_install) (*env.before_install)();

  // Has to be read before the install, after which the active vault is the new one. The finishing
  // step needs both ids.
  const auto prior = env.state.active_vault_id();
  // The vault this one displaces loses its keys at the install: its live
  // edits are written first.
  auto switch_hold = vault_unlock::flush_before_switch(env.state, env.hooks, request.vault_id);
  // The session gets the group key and no root key. The digest is that of the vault.meta bytes
  // this unlock read, the same ones the keys were checked against.
  UnlockedVault unlocked{.items_key = std::move(opened.items_key),
                         .meta_sha256 = digest,
                         .binding_id = opened.binding_id,
                         .unlocked_at_ms = env.host.monotonic_millis(),
                         .root_key = std::nullopt,
                         .group_key = std::move(opened.group_key)};
  PersonSessionInstall person{.pending_key_transition = std::move(pending),
                              .key_pair = std::move(opened.person_keypair),
                              .person_id = opened.person_id,
                              .profile = std::nullopt};
  // The generation and ticket taken above go in with the keys, and a refused install comes back as
  // Transport with the session not replaced.
  auto displaced = env.state.set_unlocked_locking_others_with_person_session(
      request.vault_id, std::move(unlocked), std::move(person), generation, ticket);
  if (!displaced) return kelo::err(E::Transport);
  // What the install displaced is dropped here, before the switch is finished, and not at the end
  // of the function.
  displaced.reset();
  vault_unlock::finish_vault_switch(env.state, env.hooks, prior, request.vault_id);
  return {};
}

// ---- the commands' cores

kelo::Result<void, SyncDeviceError> set_member_pin_from_host(const CommandEnv& env,
                                                             const MemberUnlockServices& services,
                                                             kelo::SecretString pin) {
  // A PIN lives in two places, the keychain secret and the credential file, which cannot be
  // written in one step. The slow or refusable work comes first, then the secret, then the
  // credential, with the old secret put back if the last step fails.
  if (qu::validate_pin(pin.view()) != qu::PinCheck::Accepted) return kelo::err(E::BadRequest);
  MemberSealMaterial material;
  KELO_TRY(material, member_seal_material(env.state, env.host, env.io));
  const auto& keychain = device_secrets_of(services);
  const std::string entry = device_entry(material.account_hash, material.vault_id);
  const auto refuse = [] {
    kelo::log::warn(kMemberUnlockLogTarget,
                    "no unlocked Secret Service on this session bus; a member PIN cannot be bound to this device",
                    {{"stage", "member_pin"}, {"event", "member_pin_keychain_unavailable"}});
    return kelo::err(E::BadRequest);
  };
  // The old secret is kept to be put back should the credential not be
  // written, so the PIN that worked before still does.
  auto previous = keychain.get(entry);
  // Only a failed lookup refuses. A lookup that finds nothing is the first PIN on this device and
  // goes on.
  if (!previous) return refuse();

  const qu::PinProvider provider{pin.clone(), material.account_hash, material.kdf_params};
  pin.wipe();
  // The derivation is done before the keychain is touched, so a failure here leaves the earlier
  // credential working.
  auto created = env.runtime.run_blocking([&] { return provider.create(); });
  if (!created || !*created) return kelo::err(E::Internal);
  // Each PIN that is set gets a fresh random secret. Setting the same PIN again therefore still
  // gives a different wrap key.
  kelo::SecretBytes device_secret(kDeviceSecretBytes, 0);
  rng::OsRng os;
  if (!os.try_fill_bytes(std::span<std::uint8_t>(device_secret.data(), device_secret.size())))
    return kelo::err(E::Internal);
  const Key32 wrap = bind_to_device((*created)->wrap_key.span(), device_secret);
  // Stored ahead of the credential, because a credential whose secret was never kept could not be
  // opened by the right PIN.
  if (!keychain.store(entry, device_secret)) return refuse();

  if (!mus::write_member_unlock_provider(env.io, material.dir, material.keys(), mus::kMethodPin, (*created)->salt,
                                         wrap.span())) {
    // With an earlier secret, that one is restored. Without one, the new entry is removed so that
    // no secret stays behind for a credential that does not exist.
    if (*previous)
      (void)keychain.store(entry, **previous);
    else
      (void)keychain.remove_entry(entry);
    return kelo::err(E::Internal);
  }
  return {};
}

// Seals the open vault's member keys under a password. Unlike a PIN this needs no device secret,
// so the keychain is used only for cleaning up.
kelo::Result<void, SyncDeviceError> set_member_password_from_host(const CommandEnv& env,
                                                                  const MemberUnlockServices& services,
                                                                  kelo::SecretString password) {
  if (!protocol::password_policy::validate_min_length(password.view())) return kelo::err(E::BadRequest);
  MemberSealMaterial material;
  KELO_TRY(material, member_seal_material(env.state, env.host, env.io));
  auto written = env.runtime.run_blocking([&] {
    return mus::write_member_unlock_password(env.io, material.dir, material.keys(), material.kdf_params,
                                             password.view());
  });
  password.wipe();
  if (!written || !*written) return kelo::err(E::Internal);
  // Erased only after the password credential is written. Erasing it earlier and then failing
  // would leave a PIN credential that can no longer open.
  erase_member_device_secret(env.io, material.dir, device_secrets_of(services));
  return {};
}

// Removes the stored credential of the active vault. The session is not touched, so the vault
// stays open until it is locked.
kelo::Result<void, SyncDeviceError> clear_member_unlock_from_host(const CommandEnv& env,
                                                                  const MemberUnlockServices& services) {
  const auto active = env.state.active_vault_id();
  if (!active) return kelo::err(E::NotEnrolled);
  auto dir = paths::vault_dir_for_id_from_host_io(env.host, env.io, *active);
  if (!dir) return kelo::err(E::Internal);
  wipe_member_unlock(env.io, *dir, device_secrets_of(services));
  return {};
}

// Reads only what is stored with the vault, so it answers for a locked vault as well. An empty
// optional means no credential, an error means the path could not be worked out.
kelo::Result<std::optional<std::string>, SyncDeviceError> member_unlock_method_from_host(
    const HostCtx& host, const kelo_format::VaultIo& io, const VaultId& id) {
  fs::path dir;
  KELO_TRY(dir, held_vault_dir(host, id));
  return mus::member_unlock_method(io, dir);
}

kelo::Result<bool, SyncDeviceError> member_vault_status_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                                  const VaultId& id) {
  std::optional<std::string> method;
  KELO_TRY(method, member_unlock_method_from_host(host, io, id));
  return method.has_value();
}

namespace {

// Steps shared by both unlocks: the directory (nothing created), an
// interrupted re-key finished, the group vault.meta.
kelo::Result<std::pair<fs::path, GroupMetaRead>, SyncDeviceError> open_member_vault_files(const CommandEnv& env,
                                                                                    const VaultId& id) {
  fs::path dir;
  KELO_TRY(dir, held_vault_dir(env.host, id));
  // The path was only computed, so a vault this device does not hold is refused here, before the
  // recovery or any read works on it.
  auto exists = env.io.is_dir(dir);
  if (!exists || !*exists) return kelo::err(E::BadRequest);
  // A re-key a crash interrupted is finished before its vault.meta counts.
  vault_unlock::recover_journals_before_install(env.io, dir);
  auto meta = read_group_meta(env.io, dir);
  if (!meta) return kelo::err(E::BadRequest);
  return std::pair{std::move(dir), std::move(*meta)};
}

// The default services are a temporary that lives until the call returns, which is enough as they
// are passed by reference.
kelo::Result<void, SyncDeviceError> member_post_unlock(const CommandEnv& env, const MemberUnlockServices& services,
                                                const VaultId& id) {
  if (services.pipeline) return run_member_post_unlock(env, id, *services.pipeline);
  return run_member_post_unlock(env, id, vault_unlock::PipelineServices{});
}

}  // namespace

// Checks what costs no guess first (envelope, device secret), then spends a guess under the
// counter mutex, then installs outside it.
kelo::Result<void, SyncDeviceError> unlock_member_vault_with_pin_from_host(const CommandEnv& env,
                                                                           const MemberUnlockServices& services,
                                                                           kelo::SecretString pin, const VaultId& id) {
  std::pair<fs::path, GroupMetaRead> files;
  KELO_TRY(files, open_member_vault_files(env, id));
  const auto& [dir, meta] = files;
  const Id16 account_hash = meta.meta.meta.account_number_hash.bytes;
  const auto salt = usable_salt(mus::read_envelope(env.io, dir), mus::kMethodPin, id);
  if (!salt) return kelo::err(E::BadRequest);
  // Without this device's secret the PIN cannot open anything: not a guess.
  auto device_secret = device_secrets_of(services).get(device_entry(account_hash, id));
  if (!device_secret || !*device_secret || (*device_secret)->size() != kDeviceSecretBytes)
    return kelo::err(E::BadRequest);

  const qu::PinProvider provider{pin.clone(), account_hash, meta.meta.meta.kdf_params};
  pin.wipe();
  std::optional<OpenedMemberUnlock> opened;
  Key32 wrap;
  {
    // Held from the read of the count to its write, across the slow derivation. Otherwise two
    // wrong PINs at once could both read 2 and both write 3, making two guesses cost one.
    std::lock_guard counter(pin_counter_mutex());
    const fs::path attempts = mus::attempts_path(dir);
    std::uint32_t count = 0;
    // A missing file means no wrong guesses yet. A file that does not parse counts as the limit,
    // so damaging the counter does not win new guesses.
    if (auto read = env.io.read(attempts)) {
      count = qu::parse_attempt_count(*read).value_or(qu::kAttemptLimit);
    } else if (read.error() != kelo_format::IoFailureKind::NotFound) {
      // A disk that will not answer is not a lock-out.
      return kelo::err(E::Internal);
    }
    const auto& keychain = device_secrets_of(services);
    // Tested before the PIN is tried, so at the limit even the right PIN no longer opens and the
    // credential is removed.
    if (qu::AttemptState::from_count(count).exhausted()) {
      wipe_member_unlock(env.io, dir, keychain);
      return kelo::err(E::BadRequest);
    }
    // A derivation that did not run or failed says nothing about the PIN, so it returns without
    // touching the count.
    auto derived = env.runtime.run_blocking([&] { return provider.retrieve(*salt); });
    if (!derived) return kelo::err(E::Internal);
    if (!*derived) return kelo::err(E::BadRequest);
    wrap = bind_to_device((*derived)->span(), **device_secret);
    opened = mus::read_member_unlock_with_wrap_key(env.io, dir, id.bytes(), wrap.span());
    if (!opened) {
      // With a stored count of 2, a wrong PIN makes it 3. If 3 is already past what is allowed,
      // credential, counter and secret are removed at once instead of storing the number.
      const std::uint32_t next = count + 1;
      if (qu::AttemptState::from_count(next).exhausted())
        wipe_member_unlock(env.io, dir, keychain);
      else
        write_member_attempts(env.io, attempts, next);
      return kelo::err(E::BadRequest);
    }
  }

  // The counter mutex is released by now, since the install may fetch over the network, re-key
  // content and flush another vault. The wrap key travels along so that a rotated credential can
  // be resealed without asking for the PIN again.
  MemberInstallRequest request{dir, id, meta.bytes, meta.meta,
                               ProviderCredential{std::string(mus::kMethodPin), *salt, std::move(wrap)}};
  if (auto installed = install_member_unlock_credential(env, std::move(request), std::move(*opened)); !installed)
    return installed;
  {
    // Reset only after the install succeeded. A right PIN whose install failed, for instance
    // because the owner's package is not there yet, neither adds to the count nor clears it.
    std::lock_guard counter(pin_counter_mutex());
    write_member_attempts(env.io, mus::attempts_path(dir), 0);
  }
  return member_post_unlock(env, services, id);
}

// The same path as the PIN unlock, but without a device secret and without an attempt counter.
kelo::Result<void, SyncDeviceError> unlock_member_vault_with_password_from_host(
    const CommandEnv& env, const MemberUnlockServices& services, kelo::SecretString password, const VaultId& id) {
  std::pair<fs::path, GroupMetaRead> files;
  KELO_TRY(files, open_member_vault_files(env, id));
  const auto& [dir, meta] = files;
  const auto envelope = mus::read_envelope(env.io, dir);
  const auto salt = usable_salt(envelope, mus::kMethodPassword, id);
  if (!salt) return kelo::err(E::BadRequest);
  // The account hash for the derivation is read from the envelope, while the PIN path takes it
  // from vault.meta.
  const auto account_hash = kelo::hex::decode_lower<16>(envelope->account_hash_hex);
  if (!account_hash) return kelo::err(E::BadRequest);
  auto derived = env.runtime.run_blocking([&] {
    return protocol::kdf::derive_person_vault_member_unlock_key(password.bytes(), *account_hash, *salt,
                                                                meta.meta.meta.kdf_params);
  });
  if (!derived) return kelo::err(E::Internal);
  if (!*derived) return kelo::err(E::BadRequest);
  auto opened = mus::read_member_unlock_with_wrap_key(env.io, dir, id.bytes(), (*derived)->span());
  if (!opened) return kelo::err(E::BadRequest);
  // The derivation only read the password, so it is still whole here and can reseal the credential
  // if the epoch has moved on.
  MemberInstallRequest request{dir, id, meta.bytes, meta.meta, std::move(password)};
  if (auto installed = install_member_unlock_credential(env, std::move(request), std::move(*opened)); !installed)
    return installed;
  return member_post_unlock(env, services, id);
}

kelo::Result<void, SyncDeviceError> run_member_post_unlock(const CommandEnv& env, const VaultId& id,
                                                           const vault_unlock::PipelineServices& services) {
  // Between the install and this point the vault may have been locked or replaced, and the
  // pipeline works on whatever is active. Without the check it could run for a vault other than
  // the one just unlocked.
  const auto active = env.state.active_vault_id();
  if (!active || *active != id) return kelo::err(E::Transport);
  vault_unlock::run_post_unlock_pipeline(env.host, env.state, env.hooks, env.io, services);
  return {};
}

// ---- the commands

namespace {

// Text that is not a vault id ends as BadRequest before any path is built from it.
kelo::Result<VaultId, SyncDeviceError> member_vault_id(std::string_view text) {
  auto id = VaultId::parse(text);
  if (!id) return kelo::err(E::BadRequest);
  return *id;
}

}  // namespace

// Empty services mean the platform's keychain. Tests and other callers that bring their own use
// the `_from_host` form.
kelo::Result<void, SyncDeviceError> sync_person_set_member_pin(const CommandEnv& env, kelo::SecretString pin) {
  return set_member_pin_from_host(env, {}, std::move(pin));
}

kelo::Result<void, SyncDeviceError> sync_person_set_member_password(const CommandEnv& env,
                                                                    kelo::SecretString password) {
  return set_member_password_from_host(env, {}, std::move(password));
}

// There is no biometric member credential: the call is refused without reading or changing
// anything.
kelo::Result<void, SyncDeviceError> sync_person_set_member_biometric() { return kelo::err(E::BadRequest); }

kelo::Result<void, SyncDeviceError> sync_person_clear_member_unlock(const CommandEnv& env) {
  return clear_member_unlock_from_host(env, {});
}

// An empty optional is a normal answer, a held vault without a credential, whereas an id that does
// not parse is an error.
kelo::Result<std::optional<std::string>, SyncDeviceError> sync_member_unlock_status(const CommandEnv& env,
                                                                                     std::string_view vault_id_hex) {
  VaultId id;
  KELO_TRY(id, member_vault_id(vault_id_hex));
  return member_unlock_method_from_host(env.host, env.io, id);
}

kelo::Result<bool, SyncDeviceError> sync_member_vault_status(const CommandEnv& env, std::string_view vault_id_hex) {
  VaultId id;
  KELO_TRY(id, member_vault_id(vault_id_hex));
  return member_vault_status_from_host(env.host, env.io, id);
}

// The null first service selects the platform's keychain, the second is the caller's pipeline,
// passed by address and so needed until the unlock returns.
kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_pin_with_neighbours(
    const CommandEnv& env, const vault_unlock::PipelineServices& pipeline, std::string_view vault_id_hex,
    kelo::SecretString pin) {
  VaultId id;
  KELO_TRY(id, member_vault_id(vault_id_hex));
  return unlock_member_vault_with_pin_from_host(env, {nullptr, &pipeline}, std::move(pin), id);
}

kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_password_with_neighbours(
    const CommandEnv& env, const vault_unlock::PipelineServices& pipeline, std::string_view vault_id_hex,
    kelo::SecretString password) {
  VaultId id;
  KELO_TRY(id, member_vault_id(vault_id_hex));
  return unlock_member_vault_with_password_from_host(env, {nullptr, &pipeline}, std::move(password), id);
}

kelo::Result<void, SyncDeviceError> sync_person_unlock_member_vault_with_biometric(std::string_view) {
  return kelo::err(E::BadRequest);
}

}  // namespace kelo_core::plugins::sync::person_account

// The cycle's finish step that reaches this room (the cycle sits below it).
namespace kelo_core::plugins::sync::cycle {

// Current and Behind both come back as none here, and only a failure gives a text. A caller that
// has to tell a missing package from being up to date uses follow_member_rotation.
std::optional<std::string> FinishSteps::adopt_member_rotation(const CycleEnv& env) const {
  auto adopted = follow_member_rotation(env);
  if (!adopted) return std::move(adopted.error());
  return std::nullopt;
}

kelo::Result<RotationStanding, std::string> FinishSteps::follow_member_rotation(const CycleEnv& env) const {
  return person_account::member_adopt_rotation_from_host(env.runtime, env.host, env.io, env.state);
}

}  // namespace kelo_core::plugins::sync::cycle
