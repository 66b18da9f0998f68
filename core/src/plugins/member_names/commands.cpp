/*
 * Runs the list, set and clear commands on the active vault's member names and renders the
 * resulting map as JSON. Each command first turns the host's data directory and the state's vault
 * id into a vault path, then derives the names key from the unlocked shared singleton key, and
 * only then touches the stored map. Set and clear share one locked path and signal a local change
 * only once it has succeeded. Maps handed back have passed through blob::live_member_names, so
 * they are not the raw stored map.
 */
#include <nlohmann/json.hpp>

#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"

namespace kelo_core::plugins::member_names {

namespace {

namespace blob = protocol::member_names_blob;

MemberNamesError refused(MemberNamesErrorKind k) { return MemberNamesError{k}; }

// Set and clear: the writer lock, then the quiesce lock shared, held to the
// end; the key tier and the person are copies, so no slot guard is held and
// the vault may be locked while the call finishes.
template <class Write>
kelo::Result<MemberNamesMap, MemberNamesError> change_own_entry(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& vault_root,
                                                                const VaultRuntimeState& state, Write&& write) {
  // The write callback reads the whole map, changes one entry and writes the whole map back. If
  // two calls overlapped, both could start from the same map and the later write would drop the
  // earlier one's change.
  std::lock_guard writer(write_mutex());
  auto quiesce = singleton_quiesce::shared();
  auto key = resolve_names(io, state, vault_root);
  if (!key) return kelo::err(key.error());
  auto person = session_person_id(state);
  if (!person) return kelo::err(person.error());
  rng::OsRng os;
  auto written = write(*key, *person, os);
  if (!written) return kelo::err(written.error());
  return blob::live_member_names(*written);
}

}  // namespace

kelo::Result<std::filesystem::path, MemberNamesError> active_vault_dir(const HostCtx& host,
                                                                       const VaultRuntimeState& state) {
  // A host without a data directory gives SlotNotUnlocked, the same kind as a locked vault, so the
  // kind alone does not tell a caller which of the two happened.
  auto data_dir = host.app_data_dir();
  if (!data_dir) return kelo::err(refused(MemberNamesErrorKind::SlotNotUnlocked));
  return paths::active_vault_root_from_base(*data_dir, state.active_vault_id());
}

kelo::Result<group_tier::GroupTier, MemberNamesError> resolve_names(const kelo_format::VaultIo& io,
                                                                    const VaultRuntimeState& state,
                                                                    const std::filesystem::path& vault_root) {
  auto key = state.peek_unlocked_shared_singleton_key();
  if (!key) return kelo::err(refused(MemberNamesErrorKind::SlotNotUnlocked));
  // The tier has to be checked here: the next call receives bare key bytes and could not tell a
  // group key from another tier's key.
  if (key->tier() != SingletonTier::Group) return kelo::err(refused(MemberNamesErrorKind::NotASharedVault));
  return resolve_names_from_group_key(io, vault_root, key->key());
}

kelo::Result<SessionPerson, MemberNamesError> session_person_id(const VaultRuntimeState& state) {
  // Status and key pair come from two separate calls and the vault may lock in between, so each
  // result is checked on its own.
  auto status = state.person_identity_status();
  if (!status) return kelo::err(refused(MemberNamesErrorKind::SlotNotUnlocked));
  auto pair = state.clone_person_identity();
  if (!pair) return kelo::err(refused(MemberNamesErrorKind::SlotNotUnlocked));
  return SessionPerson{std::move(pair), status->person_id};
}

kelo::Result<MemberNamesMap, MemberNamesError> member_names_list_with_dir(const kelo_format::VaultIo& io,
                                                                          const std::filesystem::path& vault_root,
                                                                          const VaultRuntimeState& state) {
  auto key = resolve_names(io, state, vault_root);
  if (!key) return kelo::err(key.error());
  auto map = read_member_names_in_dir(io, vault_root, *key);
  if (!map) return kelo::err(map.error());
  return blob::live_member_names(*map);
}

kelo::Result<MemberNamesMap, MemberNamesError> member_names_set_mine_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const VaultRuntimeState& state,
    std::string_view name) {
  // The name is checked inside the callback, after the locks and keys. On a locked vault an empty
  // name therefore gives SlotNotUnlocked, not NameEmpty.
  return change_own_entry(io, vault_root, state,
                          [&](const group_tier::GroupTier& key, const SessionPerson& person, rng::RandomSource& rng) {
                            return set_my_name_in_dir(io, vault_root, key, *person.pair, person.person_id, name, rng);
                          });
}

kelo::Result<MemberNamesMap, MemberNamesError> member_names_clear_mine_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const VaultRuntimeState& state) {
  // Clearing does not erase the entry but signs a tombstone one version up. Over version 4 it
  // writes version 5, and a second clear writes version 6 instead of doing nothing.
  return change_own_entry(io, vault_root, state,
                          [&](const group_tier::GroupTier& key, const SessionPerson& person, rng::RandomSource& rng) {
                            return clear_my_name_in_dir(io, vault_root, key, *person.pair, person.person_id, rng);
                          });
}

std::string member_names_json_text(const MemberNamesMap& live) {
  // Starting from an explicit object makes an empty map print as {} and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [person, entry] : live) {
    nlohmann::ordered_json row;
    // Names in the map may be a peer's and need not have passed canonical_name. The replacement
    // also matters for dump() below, which throws on a string that is not valid UTF-8.
    row["name"] = display_name(entry.name);
    row["version"] = entry.version;
    row["tombstone"] = entry.tombstone;
    row["signature_hex"] = entry.signature_hex;
    out[person] = std::move(row);
  }
  return out.dump();
}

kelo::Result<MemberNamesMap, MemberNamesError> member_names_list(const CommandEnv& env) {
  auto root = active_vault_dir(env.host, env.state);
  if (!root) return kelo::err(root.error());
  return member_names_list_with_dir(env.io, *root, env.state);
}

kelo::Result<MemberNamesMap, MemberNamesError> member_names_set_mine(const CommandEnv& env, std::string_view name) {
  auto root = active_vault_dir(env.host, env.state);
  if (!root) return kelo::err(root.error());
  auto live = member_names_set_mine_with_dir(env.io, *root, env.state, name);
  // A refused name or a failed write changed nothing the hook should announce, so it runs on
  // success alone.
  if (live) env.hooks.bump_local_change();
  return live;
}

kelo::Result<MemberNamesMap, MemberNamesError> member_names_clear_mine(const CommandEnv& env) {
  auto root = active_vault_dir(env.host, env.state);
  if (!root) return kelo::err(root.error());
  auto live = member_names_clear_mine_with_dir(env.io, *root, env.state);
  if (live) env.hooks.bump_local_change();
  return live;
}

}  // namespace kelo_core::plugins::member_names
