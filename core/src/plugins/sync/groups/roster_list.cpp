/*
 * Builds the member list of the active vault and writes it as JSON. The keys and the vault id are
 * copied under the slot guard, then vault.meta is read and its format picks the path. The group
 * path opens the sealed roster, finds the owner's public half, verifies the roster against it and
 * attaches names from a separate store; the legacy path unseals the roster with the root key and
 * has no names. Both drop deleted members and put the owner first. The whole listing runs on the
 * blocking pool.
 */
#include "plugins/sync/groups/roster_list.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/sync_groups.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/account/invite.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::roster_list {

namespace {

namespace pi = protocol::person_invite;
namespace names_blob = protocol::member_names_blob;

constexpr std::string_view kTarget = "kelo_core::plugins::sync::roster_list";
// The name_state values: a name that verified, an entry that exists but did not verify, and no
// usable entry. The display name is non-empty at most in the first case.
constexpr std::string_view kVerified = "verified";
constexpr std::string_view kUnverified = "unverified";
constexpr std::string_view kAbsent = "absent";

// Folds A to Z alone, independent of locale, which is enough for hex ids. The length test guards
// the three-iterator std::equal, which would otherwise read past a shorter b.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Without an own fingerprint nobody is marked as self.
bool same_person(const std::string& fingerprint, const std::optional<std::string>& own) { return own && *own == fingerprint; }

std::string_view role_text(RosterRole role) { return role == RosterRole::Owner ? "owner" : "member"; }

std::string continuity_text(pi::GroupKeyContinuity c) {
  switch (c) {
    case pi::GroupKeyContinuity::Current: return "current";
    case pi::GroupKeyContinuity::Changed: return "changed";
    case pi::GroupKeyContinuity::OwnerConfirmed: return "owner-confirmed";
  }
  // Reached for a value outside the named enumerators, which the switch does not handle.
  return "current";
}

// An unset text becomes null, so the key stays present in the row.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json row_json(const RosterMemberView& r) {
  nlohmann::ordered_json j;
  j["fingerprint_hex"] = r.fingerprint_hex;
  j["is_self"] = r.is_self;
  j["display_name"] = r.display_name;
  j["name_state"] = r.name_state;
  j["role"] = role_text(r.role);
  j["version"] = r.version;
  j["previous_fingerprint_hex"] = optional_json(r.previous_fingerprint_hex);
  j["joined_at"] = r.joined_at;
  j["member_ed_pk_hex"] = r.member_ed_pk_hex;
  j["member_kem_ek_hex"] = r.member_kem_ek_hex;
  j["member_mldsa_vk_hex"] = r.member_mldsa_vk_hex;
  j["continuity"] = optional_json(r.continuity);
  j["transition_hex"] = optional_json(r.transition_hex);
  return j;
}

}  // namespace

// Turns a legacy roster entry into a row. That path has no name store, so the display name stays
// empty with state "absent", and continuity stays unset and is written as null.
RosterMemberView RosterMemberView::from_entry(RosterMemberEntry e, const std::optional<std::string>& own_fingerprint) {
  RosterMemberView r;
  // Has to come before the next line, which moves the fingerprint out of e.
  r.is_self = same_person(e.fingerprint_hex, own_fingerprint);
  r.fingerprint_hex = std::move(e.fingerprint_hex);
  r.name_state = std::string(kAbsent);
  r.role = e.role;
  r.version = e.version;
  r.previous_fingerprint_hex = std::move(e.previous_fingerprint_hex);
  r.joined_at = e.joined_at;
  r.member_ed_pk_hex = std::move(e.member_ed_pk_hex);
  r.member_kem_ek_hex = std::move(e.member_kem_ek_hex);
  r.member_mldsa_vk_hex = std::move(e.member_mldsa_vk_hex);
  r.transition_hex = std::move(e.transition_hex);
  return r;
}

// Turns a verified group roster member into a row. version and joined_at are not set here and keep
// the view's defaults; the name and its state were resolved by the caller.
RosterMemberView RosterMemberView::from_group_member(GroupRosterMember m,
                                                     const std::optional<std::string>& own_fingerprint,
                                                     std::string display_name, std::string name_state) {
  RosterMemberView r;
  // Compared before the fingerprint is moved away below.
  r.is_self = same_person(m.fingerprint_hex, own_fingerprint);
  r.fingerprint_hex = std::move(m.fingerprint_hex);
  r.display_name = std::move(display_name);
  r.name_state = std::move(name_state);
  r.role = m.role == pi::GroupRosterRole::Owner ? RosterRole::Owner : RosterRole::Member;
  r.previous_fingerprint_hex = std::move(m.previous_fingerprint_hex);
  r.member_ed_pk_hex = std::move(m.member_ed_pk_hex);
  r.member_kem_ek_hex = std::move(m.member_kem_ek_hex);
  r.member_mldsa_vk_hex = std::move(m.member_mldsa_vk_hex);
  r.continuity = continuity_text(m.continuity);
  r.transition_hex = std::move(m.transition_hex);
  return r;
}

std::string roster_list_json_text(const RosterListView& view) {
  nlohmann::ordered_json j;
  // Set before the loop, so a roster without members is written as "[]".
  j["members"] = nlohmann::ordered_json::array();
  for (const auto& r : view.members) j["members"].push_back(row_json(r));
  j["authority"] = to_string(view.authority);
  j["group_key_epoch"] =
      view.group_key_epoch ? nlohmann::ordered_json(*view.group_key_epoch) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

LocalRosterIdentity local_roster_identity(const VaultRuntimeState& state) {
  LocalRosterIdentity out;
  out.key_pair = state.clone_person_identity();
  // The fingerprint is set only with a key pair, and the person id is read independently, so
  // either can be missing without the other.
  if (out.key_pair) out.fingerprint_hex = kelo::hex::encode_lower(out.key_pair->fingerprint());
  if (const auto id = state.clone_person_id()) out.person_id_hex = kelo::hex::encode_lower(*id);
  return out;
}

// An id in the roster row wins. A row without one borrows the local person id, but only if its
// fingerprint is the local one: with own fingerprint "f1" and own id "p1", row "f1" gets "p1" and
// row "f2" gets nothing.
std::optional<std::string> effective_person_id_hex(const std::optional<std::string>& person_id_hex,
                                                   const std::string& fingerprint_hex,
                                                   const std::optional<std::string>& own_fingerprint,
                                                   const std::optional<std::string>& own_person_id) {
  if (person_id_hex) return person_id_hex;
  if (own_fingerprint && own_person_id && *own_fingerprint == fingerprint_hex) return own_person_id;
  return std::nullopt;
}

// Looks among the verified names first and then among the unverified ids, so a verified entry
// hides an unverified one for the same person.
ResolvedName resolve_member_name(const std::optional<std::string>& person_id, const VerifiedMemberNames& names) {
  if (!person_id) return {"", std::string(kAbsent)};
  // In key order, the first key equal to the id with case ignored.
  for (const auto& [key, entry] : names.verified) {
    if (!equal_ignoring_ascii_case(key, *person_id)) continue;
    // A tombstone ends the search as "absent"; the unverified ids are not consulted for that
    // person.
    if (entry.tombstone) return {"", std::string(kAbsent)};
    return {member_names::display_name(entry.name), std::string(kVerified)};
  }
  for (const auto& id : names.unverified)
    if (equal_ignoring_ascii_case(id, *person_id)) return {"", std::string(kUnverified)};
  return {"", std::string(kAbsent)};
}

// Rows M1, O, M2 become O, M1, M2: the sort is stable, so members keep the roster's order among
// themselves.
void sort_owner_first(std::vector<RosterMemberView>& rows) {
  if (rows.size() < 2) return;
  std::stable_sort(rows.begin(), rows.end(), [](const RosterMemberView& a, const RosterMemberView& b) {
    // False for two owners as well, as a strict ordering requires.
    return a.role == RosterRole::Owner && b.role != RosterRole::Owner;
  });
}

// Reads the names store and sorts its entries into verified and unverified, using the public
// halves from the roster. The roster passed in has to be verified already, since its keys decide
// which names are shown.
VerifiedMemberNames verified_member_names(const NamesRequest& req, const GroupRosterPayload& roster,
                                          const LocalRosterIdentity& identity, const PersonPublicHalf& owner) {
  // Derived from the group key, the vault's account hash and the epoch, so it belongs to one vault
  // and one key epoch.
  const auto key = member_names::names_key_for_group(req.group_key, req.vault_account_hash, req.epoch);
  auto map = member_names::read_member_names_in_dir(req.io, req.vault_root, key);
  // Names are an extra: a store that cannot be read costs a warning and the names, and the members
  // are still listed.
  if (!map) {
    kelo::log::warn(kTarget, "the member-names store could not be read; listing members without names",
                    {{"stage", "roster"},
                     {"event", "member_names_unreadable"},
                     {"error", std::string(member_names::to_string(map.error().kind))}});
    return {};
  }
  // Tombstoned members too: their old name entries still verify under
  // their keys, so they are not shown as unverified to the others.
  std::map<std::string, PersonPublicHalf> members;
  for (const auto& m : roster.members) {
    if (!m.person_id_hex) continue;
    auto half = PersonPublicHalf::from_parts_hex(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    // Ids are folded to lower case so that spellings differing in case share one key; for a
    // repeated id the later row replaces the earlier. A member whose key parts do not decode is
    // left out of the map.
    if (half) members.insert_or_assign(ascii_lower(*m.person_id_hex), std::move(*half));
  }
  if (identity.person_id_hex && identity.key_pair)
    members.try_emplace(*identity.person_id_hex, identity.key_pair->public_half());
  auto parts = names_blob::partition_verified(*map, members, &owner);
  return {std::move(parts.verified), std::move(parts.unverified)};
}

// Chooses the key the group roster is verified against. An owner uses the key pair in memory, or
// else their own stored identity code; a member uses the owner's stored code. NotOwner means an
// owner has neither source, while BadRequest covers a member without the owner's code and a code
// that does not decode.
kelo::Result<PersonPublicHalf, SyncDeviceError> roster_owner_public(VaultAuthority authority,
                                                                    const kelo_format::sync_state::SyncState& sync,
                                                                    const LocalRosterIdentity& identity) {
  const auto decode = [](const std::string& code) -> kelo::Result<PersonPublicHalf, SyncDeviceError> {
    auto decoded = invite::decode_person_identity_code(code);
    if (!decoded) return kelo::err(SyncDeviceError::BadRequest);
    return std::move(decoded->public_half);
  };
  if (authority == VaultAuthority::Owner) {
    if (identity.key_pair) return identity.key_pair->public_half();
    if (!sync.own_identity_code) return kelo::err(SyncDeviceError::NotOwner);
    return decode(*sync.own_identity_code);
  }
  if (!sync.owner_identity_code) return kelo::err(SyncDeviceError::BadRequest);
  return decode(*sync.owner_identity_code);
}

// Lists a vault whose roster is sealed under the root key, so a caller without that key gets
// NotOwner before anything is parsed.
kelo::Result<RosterListView, SyncDeviceError> legacy_roster_view(std::span<const std::uint8_t> meta,
                                                                 const Key32* root_key, VaultAuthority authority,
                                                                 const std::optional<std::string>& own_fingerprint) {
  if (root_key == nullptr) return kelo::err(SyncDeviceError::NotOwner);
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(meta);
  if (!parsed) return kelo::err(SyncDeviceError::BadRequest);
  RosterListView view;
  view.authority = authority;
  // A vault without a membership section or roster is a valid one with no members, and yields an
  // empty list.
  if (parsed->membership && parsed->membership->roster) {
    // Declared outside the inner scope so that the parsed entries outlive the opened text.
    std::optional<roster::LocalRoster> local;
    {
      // The opened text is a SecretBytes: wiped when this scope ends.
      auto text = protocol::vault_meta_v0_2::unseal_membership_roster(root_key->span(), *parsed->membership->roster,
                                                                      parsed->account_number_hash.bytes);
      if (!text) return kelo::err(SyncDeviceError::BadRequest);
      local = roster::parse_roster(*text);
    }
    if (!local) return kelo::err(SyncDeviceError::BadRequest);
    for (auto& [key, entry] : *local)
      if (!entry.deleted) view.members.push_back(RosterMemberView::from_entry(std::move(entry), own_fingerprint));
  }
  // Owner first, then ascending fingerprints: members "b2" and "a1" with owner "c3" come out as
  // c3, a1, b2.
  std::stable_sort(view.members.begin(), view.members.end(), [](const RosterMemberView& a, const RosterMemberView& b) {
    if (a.role != b.role) return a.role == RosterRole::Owner;
    return a.fingerprint_hex < b.fingerprint_hex;
  });
  return view;
}

// Opening and verifying are separate steps: the group key opens the sealed roster, and the owner's
// public half, together with the owner's device halves, then decides whether its content counts.
// Members and names are taken from the verified payload, never from the merely opened one.
kelo::Result<RosterListView, SyncDeviceError> b2b_roster_view(const GroupViewRequest& req) {
  auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(req.meta);
  if (!tail) return kelo::err(SyncDeviceError::BadRequest);
  if (req.group_key == nullptr) return kelo::err(SyncDeviceError::NotOwner);
  // A reference into tail, which has to stay alive for the key derivations and checks below.
  const auto& hash = tail->meta.account_number_hash.bytes;
  const auto epoch = tail->group_key_epoch;
  auto sealed = pi::open_group_roster(protocol::subkey::GroupKey(req.group_key->span()), hash, epoch,
                                      tail->sealed_group_roster);
  if (!sealed) return kelo::err(SyncDeviceError::BadRequest);
  auto sync = state::read_sync_state(req.io, req.vault_root);
  if (!sync) return kelo::err(SyncDeviceError::Transport);
  auto owner_found = roster_owner_public(req.authority, *sync, req.identity);
  // The owner lookup's own error is kept, so a missing owner key stays distinguishable from a
  // roster that fails to verify.
  if (!owner_found) return kelo::err(owner_found.error());
  const PersonPublicHalf& owner = *owner_found;

  const auto bindings_key = device_binding::bindings_key_for_group(req.group_key->span(), hash, epoch);
  // The last argument points into sync, or is null when the state records no owner device.
  const auto devices = roster_trust::device_halves_for_owner(req.io, req.vault_root, owner, &bindings_key,
                                                             sync->owner_device ? &*sync->owner_device : nullptr);
  auto payload = pi::verify_group_roster(owner, devices, *sealed, hash);
  if (!payload) return kelo::err(SyncDeviceError::BadRequest);

  // Resolved before the loop below, which moves the members' strings out of the payload.
  const auto names = verified_member_names({req.io, req.vault_root, req.group_key->span(), hash, epoch}, *payload,
                                           req.identity, owner);
  RosterListView view;
  view.authority = req.authority;
  view.group_key_epoch = payload->group_key_epoch;
  for (auto& m : payload->members) {
    // Left out of the list only now, because the names step above still needed the keys of removed
    // members.
    if (m.state == pi::GroupMemberState::Tombstone) continue;
    // The id is worked out from m before from_group_member takes m over.
    const auto person_id = effective_person_id_hex(m.person_id_hex, m.fingerprint_hex, req.identity.fingerprint_hex,
                                                   req.identity.person_id_hex);
    auto name = resolve_member_name(person_id, names);
    view.members.push_back(RosterMemberView::from_group_member(std::move(m), req.identity.fingerprint_hex,
                                                               std::move(name.display_name),
                                                               std::move(name.name_state)));
  }
  // The legacy path orders by fingerprint; here members keep the order of the verified payload
  // behind the owner.
  sort_owner_first(view.members);
  return view;
}

namespace {

// Copies that belong to the listing, so it can go on without the slot guard. A missing key means
// the open vault does not hold it.
struct ListingKeys {
  VaultId id;
  std::optional<Key32> root_key;
  std::optional<Key32> group_key;
};

// The guard lives only as long as this function, so the file reads and verification that follow do
// not hold the slot.
kelo::Result<ListingKeys, SyncDeviceError> copy_listing_keys(const VaultRuntimeState& state) {
  const auto guard = state.slot_read_active();
  const UnlockedVault* open = guard->unlocked();
  if (open == nullptr) return kelo::err(SyncDeviceError::NotEnrolled);
  // The id comes from the same guard as the keys, so the two belong to the same vault even if
  // another is activated right afterwards.
  ListingKeys keys{guard.id(), std::nullopt, std::nullopt};
  if (open->root_key) keys.root_key.emplace(copy_key(*open->root_key));
  if (open->group_key) keys.group_key.emplace(copy_key(*open->group_key));
  return keys;
}

kelo::Result<RosterListView, SyncDeviceError> list_roster(const CommandEnv& env) {
  ListingKeys keys;
  KELO_TRY(keys, copy_listing_keys(env.state));
  // Holding the root key is what makes this device the owner here. With a group key alone the
  // roster is verified against the stored owner code.
  const auto authority = keys.root_key ? VaultAuthority::Owner : VaultAuthority::Member;
  const auto identity = local_roster_identity(env.state);
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(SyncDeviceError::Transport);
  // Built from the copied id and not from a fresh look at the active vault, so the directory
  // matches the keys.
  const auto root = paths::active_vault_root_from_base(*data_dir, keys.id);
  auto meta = env.io.read(root / "vault.meta");
  if (!meta) return kelo::err(SyncDeviceError::Transport);
  // The tail in vault.meta chooses the format. The group path receives a null pointer when no
  // group key was held and answers NotOwner after parsing.
  if (protocol::vault_meta_v0_2::has_b2b_tail(*meta))
    return b2b_roster_view(
        {env.io, root, *meta, keys.group_key ? &*keys.group_key : nullptr, authority, identity});
  return legacy_roster_view(*meta, keys.root_key ? &*keys.root_key : nullptr, authority, identity.fingerprint_hex);
}

}  // namespace

}  // namespace kelo_core::plugins::sync::roster_list

namespace kelo_core::plugins::sync::commands {

kelo::Result<std::string, SyncDeviceError> sync_list_roster(const CommandEnv& env) {
  // Wrapped in an optional so there is a place for the result before the task has run.
  std::optional<kelo::Result<roster_list::RosterListView, SyncDeviceError>> listed;
  // Internal covers both a task that the runtime reports as not run and one that left no result.
  // Errors of the listing itself are passed on unchanged below.
  if (!env.runtime.run_blocking([&] { listed.emplace(roster_list::list_roster(env)); }) || !listed)
    return kelo::err(SyncDeviceError::Internal);
  if (!*listed) return kelo::err(listed->error());
  // The first dereference reaches the result inside the optional, the second the view inside the
  // result; both were checked above.
  return roster_list::roster_list_json_text(**listed);
}

}  // namespace kelo_core::plugins::sync::commands
