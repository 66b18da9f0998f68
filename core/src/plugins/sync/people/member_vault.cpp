/*
 * Turns a shared vault's material into a member's copy on this device and makes it the active
 * vault. materialize_member_vault builds a new directory with metadata, password credential,
 * identity and token, then installs the in-memory session. recredential_member_vault works on a
 * copy already on disk and takes the items key and derivation cost for its credential from that
 * copy's own vault.meta. Both end in install_member_vault, which flushes the vault being replaced
 * before the swap. The other functions open the owner's group package and tell whether a held copy
 * exists, lacks a credential or opens at a given epoch.
 */
#include "plugins/sync/people/member_vault.hpp"

#include <algorithm>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_registry.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/join.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/people/member_unlock_store.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "vault_meta_hash.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

namespace mfs = std::filesystem;
namespace mpi = protocol::person_invite;

constexpr std::string_view kMemberVaultTarget = "kelo_core::plugins::sync::person_account";

void member_vault_warn(std::string_view message, std::string_view stage) {
  kelo::log::warn(kMemberVaultTarget, message, {{"stage", stage}});
}

std::span<const std::uint8_t> member_phrase_bytes(std::string_view phrase) {
  return {reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size()};
}

// The vault's "password" credential under the meta's cost; false on any
// failure (the store reports none in detail).
bool write_member_password_credential(const kelo_format::VaultIo& io, const mfs::path& dir, const VaultId& id,
                                      const MemberVaultMaterial& m, const protocol::vault_meta::VaultMeta& core) {
  // Filled by position, and the first four values are all 16-byte ids, so a swapped pair would
  // compile and seal the wrong identity. The binding id is the metadata's items_key_id. The struct
  // borrows the key pair from `m`, which must outlive the call.
  const member_unlock_store::MemberSealKeys keys{id.bytes(),  m.account_hash, core.items_key_id, m.person_id,
                                                 m.group_key, m.items_key,    m.pair,            m.epoch};
  return static_cast<bool>(
      member_unlock_store::write_member_unlock_password(io, dir, keys, core.kdf_params, m.password));
}

// The session's profile of this vault; none when the key does not derive.
std::optional<PersonProfile> member_vault_profile(const MemberVaultMaterial& m) {
  const Id16 profile_id = protocol::kdf::person_profile_id(m.person_id, m.account_hash);
  auto key = protocol::kdf::derive_person_vault_profile_key(member_phrase_bytes(m.normalized_phrase), profile_id,
                                                            m.meta.meta.kdf_params);
  // A failed derivation is not fatal: install_member_vault passes the empty profile on and still
  // goes ahead with the install.
  if (!key) return std::nullopt;
  return PersonProfile{profile_id, std::move(*key)};
}

// Member authority: the items and group keys, no root key. The displaced
// vault's live edits are written first; the switch's teardown follows.
std::optional<Slot> install_member_vault(const CommandEnv& env, const VaultId& id, const MemberVaultMaterial& m,
                                   const protocol::vault_meta::VaultMeta& core, const Digest32& meta_sha256,
                                   std::span<const std::uint8_t, 32> items_key) {
  // Flushing comes first because the install below replaces the active vault. The returned hold
  // stays in scope until this function returns, so it spans both the install and the teardown.
  auto switch_hold = vault_unlock::flush_before_switch(env.state, env.hooks, id);
  auto profile = member_vault_profile(m);
  if (env.before_install && *env.before_install) (*env.before_install)();
  // Read before the install, which changes the active id; the teardown needs the id that was
  // active until then.
  const auto prior = env.state.active_vault_id();
  UnlockedVault unlocked{
      .items_key = Key32(items_key),
      .meta_sha256 = meta_sha256,
      .binding_id = core.items_key_id,
      .unlocked_at_ms = env.host.monotonic_millis(),
      .root_key = std::nullopt,
      .group_key = Key32(m.group_key),
  };
  PersonSessionInstall person{.pending_key_transition = m.pending_transition,
                              .key_pair = copy_key_pair(m.pair),
                              .person_id = m.person_id,
                              .profile = std::move(profile)};
  // Takes the session generation and lock ticket carried in the material. An empty result means
  // the vault was not installed; the teardown for the switch is then skipped and callers report
  // the refusal.
  auto displaced = env.state.set_unlocked_locking_others_with_person_session(
      id, std::move(unlocked), std::move(person), m.session_generation, m.lock_ticket);
  if (displaced) vault_unlock::finish_vault_switch(env.state, env.hooks, prior, id);
  return displaced;
}

void remove_half_made_vault(const kelo_format::VaultIo& io, const mfs::path& dir) { (void)io.remove_dir_all(dir); }

// The three identity fields, the token's origin and then the token, in one
// change under the sync-state write lock, as every token writer stores them.
kelo::Result<void, SyncDeviceError> record_member_vault_identity(const kelo_format::VaultIo& io, const mfs::path& dir,
                                                           const MemberVaultMaterial& m) {
  const auto device = enroll::generate_device_id();
  if (!device) return kelo::err(SyncDeviceError::Internal);
  enum class Stored : std::uint8_t { Yes, Failed };
  auto outcome = state::update_sync_state(io, dir, [&](state::SyncState& s) -> state::Change<Stored> {
    s.account_hash_hex = std::string(m.account_hash_text);
    s.owner_identity_code = std::string(m.owner_identity_code);
    s.device_id_hex = kelo::hex::encode_lower(*device);
    s.token_origin = std::string(m.token_origin);
    // The record is written here rather than left to update_sync_state because the token must
    // follow it, and a failed record write must keep the token from being stored. This closure
    // therefore passes false, where pin_owner_device_attestation, which writes nothing itself,
    // passes true.
    if (!state::write_record(io, dir, s)) return {Stored::Failed, false};
    if (!token_store::FileTokenStore::store(io, dir, m.member_token)) return {Stored::Failed, false};
    return {Stored::Yes, false};
  });
  if (!outcome || *outcome != Stored::Yes) return kelo::err(SyncDeviceError::Internal);
  return {};
}

struct ListedMemberVault {
  VaultId id;
  mfs::path root;
};

// The vault-named directories under "vaults" by id; a link is reported as
// what it is and never entered.
std::vector<ListedMemberVault> listed_member_vaults(const mfs::path& data_dir, const kelo_format::VaultIo& io) {
  std::vector<ListedMemberVault> out;
  const mfs::path dir = paths::vaults_dir_under(data_dir);
  auto entries = io.read_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    if (auto id = VaultId::parse(e.name)) out.push_back({*id, dir / e.name});
  }
  // The directory's own order is not relied on: sorting by id makes the first match in
  // local_vault_holds_account the same on each run.
  std::sort(out.begin(), out.end(), [](const ListedMemberVault& a, const ListedMemberVault& b) { return a.id < b.id; });
  return out;
}

// The epoch the copy's notes are sealed at: its content-epoch record, else
// the epoch of its own vault.meta.
std::optional<std::uint64_t> member_content_epoch(const kelo_format::VaultIo& io, const mfs::path& root,
                                              const B2bVaultMeta& local) {
  // Two levels of absence: an empty outer result is a failed read and gives none, an empty inner
  // one means no epoch was recorded and falls back to the metadata. With metadata at 7, a record
  // of 5 gives 5 and no record gives 7.
  auto recorded = state::read_content_epoch(io, root);
  if (!recorded) return std::nullopt;
  return recorded->value_or(local.group_key_epoch);
}

std::optional<B2bVaultMeta> member_local_tail(const kelo_format::VaultIo& io, const mfs::path& root) {
  auto bytes = io.read(root / "vault.meta");
  if (!bytes) return std::nullopt;
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes);
  if (!tail) return std::nullopt;
  return std::move(*tail);
}

}  // namespace

std::string group_package_refusal_text(const GroupPackageRefusal& refusal) {
  return std::string(refusal.at_open ? "open: " : "verify: ") + std::string(protocol::person_key::to_string(refusal.error));
}

// The order matters: the epoch passed to open_group_package comes from the payload, which is used
// only after the package verified against the owner. The flag in the refusal tells the steps
// apart, false for verifying and true for opening, and group_package_refusal_text turns it into a
// prefix.
kelo::Result<AcceptedGroupPackage, GroupPackageRefusal> accept_group_package(
    const protocol::person_key::PersonPublicHalf& owner, const PersonKeyPair& own, const SignedGroupPackage& package,
    const Id16& account_hash) {
  auto payload = mpi::verify_group_package(owner, package);
  if (!payload) return kelo::err(GroupPackageRefusal{false, payload.error()});
  auto key = mpi::open_group_package(owner, own, package, account_hash, payload->group_key_epoch);
  if (!key) return kelo::err(GroupPackageRefusal{true, key.error()});
  return AcceptedGroupPackage{std::move(*key), payload->group_key_epoch, kelo::hex::encode_lower(owner.fingerprint())};
}

// Disk comes first and the session last, so the vault becomes active only once its metadata,
// credential and identity are stored. Each call mints a new id, so calling it twice makes two
// copies; local_vault_holds_account is the check for one already there.
kelo::Result<VaultId, SyncDeviceError> materialize_member_vault(const CommandEnv& env,
                                                                const MemberVaultMaterial& m,
                                                                vault_unlock::AccountServices* account) {
  const auto data = env.host.app_data_dir();
  if (!data) return kelo::err(SyncDeviceError::Internal);
  const VaultId id = vault_registry::mint_unique_vault_id(*data);
  const auto dir = paths::vault_dir_for_id_from_host_io(env.host, env.io, id);
  if (!dir) return kelo::err(SyncDeviceError::Internal);

  if (auto written = join::write_bootstrap_meta(env.io, *dir / "vault.meta", m.meta_bytes, m.account_hash); !written) {
    member_vault_warn("member vault refused", "member_vault_bootstrap_meta");
    remove_half_made_vault(env.io, *dir);
    return kelo::err(written.error());
  }
  if (!write_member_password_credential(env.io, *dir, id, m, m.meta.meta)) {
    member_vault_warn("b2b accept failed: the fast credential could not be written; removing the half-materialized vault",
               "accept_member_unlock_store");
    remove_half_made_vault(env.io, *dir);
    return kelo::err(SyncDeviceError::Internal);
  }
  const Digest32 meta_sha256 = vault_meta_hash::vault_meta_sha256(m.meta_bytes);
  if (auto recorded = record_member_vault_identity(env.io, *dir, m); !recorded) return kelo::err(recorded.error());

  if (!install_member_vault(env, id, m, m.meta.meta, meta_sha256, m.items_key)) {
    member_vault_warn("member vault refused: slot busy or session changed", "member_vault_slot_install");
    remove_half_made_vault(env.io, *dir);
    return kelo::err(SyncDeviceError::Transport);
  }
  // Runs only after the session is installed. The account services are optional, and the outcome
  // of the claim does not affect the returned id.
  if (account != nullptr) account->claim_own_binding_best_effort(env.host, env.io, env.state, *dir);
  return id;
}

// Returns nothing, so no failure here reaches the caller. A package that does not verify or
// carries no attestation is passed over in silence; a bad attestation and a failed write are
// logged.
void pin_owner_device_attestation(const kelo_format::VaultIo& io, const mfs::path& vault_dir,
                                  const protocol::person_key::PersonPublicHalf& owner,
                                  const SignedGroupPackage& package) {
  auto payload = mpi::verify_group_package(owner, package);
  if (!payload || !payload->owner_device) return;
  // A second check beside the package's own: the attestation must verify against the same owner
  // key before it is stored.
  if (!payload->owner_device->verifies_against(owner)) {
    member_vault_warn("the package's owner-device attestation does not verify; not pinned", "accept_owner_device");
    return;
  }
  auto pinned = state::update_sync_state(io, vault_dir, [&](state::SyncState& s) -> state::Change<bool> {
    s.owner_device = *payload->owner_device;
    return {true, true};
  });
  if (!pinned) member_vault_warn("the owner-device attestation could not be pinned", "accept_owner_device");
}

kelo::Result<std::optional<HeldVault>, SyncDeviceError> local_vault_holds_account(const mfs::path& data_dir,
                                                                                 const kelo_format::VaultIo& io,
                                                                                 const Id16& account_hash) {
  const std::string wanted = kelo::hex::encode_lower(account_hash);
  for (auto& v : listed_member_vaults(data_dir, io)) {
    auto s = state::read_sync_state(io, v.root);
    // An unreadable state stops the search instead of being skipped, because that vault might be
    // the one holding the account.
    if (!s) return kelo::err(SyncDeviceError::Internal);
    if (s->account_hash_hex == wanted) {
      // record_member_vault_identity stores the owner's code in a member's copy, so a missing or
      // empty code marks a vault that is not one.
      const bool member_copy = s->owner_identity_code && !s->owner_identity_code->empty();
      return std::optional(HeldVault{v.id, std::move(v.root), member_copy});
    }
  }
  return std::optional<HeldVault>();
}

// Only a member's copy without a readable credential may get a new one. read_envelope accepts any
// version and gives none for a missing or undecodable file, so a well-formed envelope of version 2
// still refuses while a damaged one allows it.
HeldCopy judge_held_copy(const kelo_format::VaultIo& io, const HeldVault& held) {
  if (!held.member_copy) return HeldCopy::Refuse;
  if (member_unlock_store::read_envelope(io, held.root)) return HeldCopy::Refuse;
  return HeldCopy::Recredential;
}

bool copy_opens_at(const kelo_format::VaultIo& io, const HeldVault& held, std::uint64_t epoch,
                   std::span<const std::uint8_t, 32> group_key) {
  const auto tail = member_local_tail(io, held.root);
  if (!tail) return false;
  const auto content = member_content_epoch(io, held.root, *tail);
  // The notes' epoch and the metadata's can differ, and both must equal the one asked for: with
  // epoch 4 wanted, notes at 3 and metadata at 4 give false. The unlock below then proves that the
  // group key really opens the items key.
  if (!content || *content != epoch || tail->group_key_epoch != epoch) return false;
  return static_cast<bool>(
      protocol::vault_meta_v0_2::unlock_items_key_ntv6(*tail, protocol::subkey::GroupKey(group_key)));
}

// Nothing is removed on failure, unlike in materialize_member_vault, because the directory held a
// vault before this call. The vault.meta on disk is read, not replaced, and the identity fields
// and token are not recorded again here.
kelo::Result<VaultId, SyncDeviceError> recredential_member_vault(const CommandEnv& env, const HeldVault& held,
                                                                 const MemberVaultMaterial& m,
                                                                 vault_unlock::AccountServices* account) {
  auto bytes = env.io.read(held.root / "vault.meta");
  if (!bytes) return kelo::err(SyncDeviceError::Internal);
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*bytes);
  if (!tail) return kelo::err(SyncDeviceError::Internal);
  auto items_key = protocol::vault_meta_v0_2::unlock_items_key_ntv6(*tail, protocol::subkey::GroupKey(m.group_key));
  if (!items_key) return kelo::err(SyncDeviceError::Internal);
  MemberVaultMaterial local = m;
  // The items key unwrapped from the local metadata takes the place of the one in `m`. items_key
  // stays in scope to the end of the function, which keeps this span valid for both calls below.
  local.items_key = items_key->span();
  if (!write_member_password_credential(env.io, held.root, held.id, local, tail->meta)) {
    member_vault_warn("b2b accept failed: the fast credential could not be written", "accept_member_unlock_store");
    return kelo::err(SyncDeviceError::Internal);
  }
  if (!install_member_vault(env, held.id, local, tail->meta, vault_meta_hash::vault_meta_sha256(*bytes), items_key->span())) {
    member_vault_warn("member vault refused: slot busy or session changed", "member_vault_slot_install");
    return kelo::err(SyncDeviceError::Transport);
  }
  if (account != nullptr) account->claim_own_binding_best_effort(env.host, env.io, env.state, held.root);
  return held.id;
}

}  // namespace kelo_core::plugins::sync::person_account
