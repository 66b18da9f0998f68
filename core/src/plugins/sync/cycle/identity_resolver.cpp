/*
 * Joins a shared vault's sealed roster, name entries and device-binding rows into device-to-name
 * attribution, and serves it to revision listings, the resolve command and the device-binding
 * list. load_verifiers comes first: it opens the roster and settles which owner candidate signed
 * it, and the later steps take their keys from that result. Rows meet members by lower-cased
 * person id for names and by lower-cased fingerprint for bindings. Failures while attributing
 * collapse to an empty or absent result, whereas the resolve command reports an error kind for its
 * vault, actor and preferences. Nothing is kept between calls, so each one reads and verifies
 * again.
 */
#include "plugins/sync/cycle/identity_resolver.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/plugins/device_binding/owner_devices.hpp"
#include "plugins/sync/account/invite.hpp"
#include "kelo_core/sync_state.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"

namespace kelo_core::plugins::sync::identity_resolver {

namespace {

namespace names_blob = protocol::member_names_blob;
namespace binding_blob = protocol::device_binding_blob;
using protocol::person_invite::GroupMemberState;

// Map keys and lookups both pass through here, which is what makes ids and fingerprints match in
// either case: "AB3f" and "ab3f" become one key. Bytes outside A-Z stay as they are, whatever the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The three key parts stand or fall together: one malformed part gives no half. Such a member
// drops out of the signer tables while the rest of the roster still serves.
std::optional<PersonPublicHalf> member_half(const GroupRosterMember& m) {
  auto half = PersonPublicHalf::from_parts_hex(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
  if (!half) return std::nullopt;
  return *half;
}

// Lower-case fingerprint -> the member's key; the later member wins.
std::map<std::string, PersonPublicHalf> fingerprint_map(const GroupRosterPayload& roster) {
  std::map<std::string, PersonPublicHalf> out;
  for (const auto& m : roster.members)
    if (auto half = member_half(m)) out.insert_or_assign(ascii_lower(m.fingerprint_hex), *half);
  return out;
}

// The verified, live, non-empty name of a member, as it may be shown.
std::optional<std::string> shown_name(const GroupRosterMember* member, const MemberNamesMap& verified) {
  // A null member is accepted so that the result of member_for_fingerprint can be passed straight
  // in. The person id must be tested before the lookup below dereferences it.
  if (member == nullptr || member->state != GroupMemberState::Live || !member->person_id_hex) return std::nullopt;
  auto it = verified.find(ascii_lower(*member->person_id_hex));
  if (it == verified.end() || it->second.tombstone || it->second.name.empty()) return std::nullopt;
  return member_names::display_name(it->second.name);
}

// The owner candidates in order: the session's person, then the owner's
// identity code in the sync state.
std::vector<PersonPublicHalf> owner_candidates(const PersonKeyPair* session_person,
                                               const std::optional<kelo_format::sync_state::SyncState>& sync) {
  // Order matters, as load_verifiers stops at the first candidate the roster verifies under. An
  // identity code that does not decode is skipped, and with neither source the list is empty, so
  // no roster can be accepted.
  std::vector<PersonPublicHalf> out;
  if (session_person != nullptr) out.push_back(session_person->public_half());
  if (sync && sync->owner_identity_code)
    if (auto decoded = invite::decode_person_identity_code(*sync->owner_identity_code))
      out.push_back(decoded->public_half);
  return out;
}

}  // namespace

// The member's state is not looked at, so a name signed by someone no longer live can still
// verify; shown_name is what holds it back from display. Members without a person id are left out,
// and if two share an id the later one's keys stand.
std::map<std::string, PersonPublicHalf> AttributionVerifiers::members_by_person_id() const {
  std::map<std::string, PersonPublicHalf> members;
  for (const auto& m : roster.members) {
    if (!m.person_id_hex) continue;
    if (auto half = member_half(m)) members.insert_or_assign(ascii_lower(*m.person_id_hex), *half);
  }
  return members;
}

// This table is keyed by person id and the one in binding_signers by fingerprint, matching what
// each kind of row carries. The two are not interchangeable although they come from the same
// roster.
names_blob::NameSigners AttributionVerifiers::name_signers() const {
  return {binding_blob::signer_table(members_by_person_id()), owner};
}

protocol::device_binding_blob::BindingSigners AttributionVerifiers::binding_signers() const {
  return {binding_blob::signer_table(fingerprint_map(roster)), owner};
}

// The partition runs anew on each call, so a caller that loops over members or rows should take
// the result once beforehand, as binding_verifiers and durable_attribution_in_dir do.
VerifiedNames AttributionVerifiers::verified_names() const {
  auto parts = names_blob::partition_verified(names, members_by_person_id(), &owner);
  return {std::move(parts.verified), std::move(parts.unverified)};
}

// The pointer leads into roster.members: it holds only while this object lives and its roster is
// left unchanged.
const GroupRosterMember* AttributionVerifiers::member_for_fingerprint(std::string_view fingerprint) const {
  const std::string wanted = ascii_lower(fingerprint);
  for (const auto& m : roster.members)
    if (ascii_lower(m.fingerprint_hex) == wanted) return &m;
  return nullptr;
}

std::optional<DeviceId> actor_from_hex(std::string_view text) { return kelo::hex::decode_ci<16>(text); }

// The result has two layers: an error means malformed text, a success holding an empty optional
// means no actor was given. For example "" succeeds without a value, while "abc" gives
// InvalidActor. Callers check the error before reading the optional.
kelo::Result<std::optional<DeviceId>, ResolveIdentityErrorKind> parse_actor_hex(std::string_view text) {
  if (text.empty()) return std::optional<DeviceId>();
  auto actor = actor_from_hex(text);
  if (!actor) return kelo::err(ResolveIdentityErrorKind::InvalidActor);
  return std::optional<DeviceId>(*actor);
}

std::optional<AttributionVerifiers> load_verifiers(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_root,
                                                   const PersonKeyPair* session_person,
                                                   std::span<const std::uint8_t, 32> group_key,
                                                   const protocol::vault_meta_v0_2::B2bVaultMeta& meta) {
  // The account number hash serves as the vault id. It and the epoch are taken from the same meta
  // for the roster and for both derived keys, so that all of them refer to one state of the vault.
  const auto& vault_id = meta.meta.account_number_hash.bytes;
  auto sealed = protocol::person_invite::open_group_roster(protocol::subkey::GroupKey(group_key), vault_id,
                                                          meta.group_key_epoch, meta.sealed_group_roster);
  if (!sealed) return std::nullopt;
  std::optional<kelo_format::sync_state::SyncState> sync;
  // An unreadable sync state does not end the attempt: the session's person may still verify the
  // roster. What is lost is the owner's identity code and the pinned owner device.
  if (auto read = state::read_sync_state_fields(io, vault_root)) sync = std::move(*read);
  const auto candidates = owner_candidates(session_person, sync);
  const auto bindings_key = device_binding::bindings_key_for_group(group_key, vault_id, meta.group_key_epoch);
  for (const auto& candidate : candidates) {
    // The owner's bound devices too, as the invite's own check takes them:
    // an owner whose device is bound signs the roster with that device.
    const auto* pinned =
        sync && sync->owner_device && sync->owner_device->verifies_against(candidate) ? &*sync->owner_device : nullptr;
    // Computed afresh for each candidate, because device halves count only for the person they are
    // bound to. The pinned pointer leads into `sync`, which must therefore outlive the loop body.
    const auto owner_devices = device_binding::owner_device_halves(io, vault_root, candidate, &bindings_key, pinned);
    // This check decides who the owner is. If the session's person is an ordinary member, the
    // roster does not verify under them and the loop goes on to the recorded owner code. The
    // opened roster is lent, not moved, so that the next candidate can be tried on it.
    auto roster = protocol::person_invite::verify_group_roster(candidate, owner_devices, *sealed, vault_id);
    if (!roster) continue;
    // Names start out empty and stay so if their file cannot be read. The roster and owner are
    // still returned, so binding rows can be verified even when no member can be named.
    AttributionVerifiers verifiers{std::move(*roster), candidate, {}};
    const auto key = member_names::names_key_for_group(group_key, vault_id, meta.group_key_epoch);
    if (auto names = member_names::read_member_names_in_dir(io, vault_root, key)) verifiers.names = std::move(*names);
    return verifiers;
  }
  return std::nullopt;
}

device_binding::AttributionVerifiers binding_verifiers(const AttributionVerifiers& verifiers) {
  device_binding::AttributionVerifiers out;
  const auto by_fingerprint = fingerprint_map(verifiers.roster);
  out.lookup = binding_blob::signer_table(by_fingerprint);
  out.removal_signer = verifiers.owner;
  const auto names = verifiers.verified_names();
  std::set<std::string> seen;
  // The first member of each fingerprint speaks for it.
  for (const auto& m : verifiers.roster.members) {
    const std::string fingerprint = ascii_lower(m.fingerprint_hex);
    // Fingerprints "AB" and "ab" are one key here, and the second member is skipped whole: it adds
    // neither its person id nor its name, even if the first had none to give.
    if (!seen.insert(fingerprint).second) continue;
    // The person id is recorded whatever the member's state, but the name below needs a live
    // member. A removed member's fingerprint thus keeps its person id and has no name.
    if (m.person_id_hex) out.person_id_hex_by_fingerprint[fingerprint] = ascii_lower(*m.person_id_hex);
    if (auto name = shown_name(&m, names.verified)) out.verified_name_by_fingerprint[fingerprint] = *name;
  }
  return out;
}

std::pair<DeviceBindingsMap, std::vector<std::string>> partition_live_bindings(const DeviceBindingsMap& map,
                                                                               const AttributionVerifiers& verifiers) {
  return device_binding::partition_live_bindings(map, binding_verifiers(verifiers));
}

device_binding::DeviceAttributionView device_attribution_view(const DeviceBindingsMap& map,
                                                              const std::optional<AttributionVerifiers>& verifiers,
                                                              const std::optional<DeviceId>& this_device) {
  // Without verifiers no row can be vouched for, so the rows are presented as unverified instead
  // of the view failing.
  if (!verifiers) return device_binding::DeviceAttributionView::all_unverified(map);
  std::optional<std::string> own;
  if (this_device) own = device_binding::device_id_hex(*this_device);
  return device_binding::attribution_view(map, binding_verifiers(*verifiers), own);
}

// The steps run from cheap to costly, and each failure returns the still empty result: key and
// tier, then vault.meta, then the bindings, and only then the roster and its signatures.
DurableAttribution durable_attribution_in_dir(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                              const std::filesystem::path& vault_root) {
  DurableAttribution out;
  auto key = state.peek_unlocked_shared_singleton_key();
  // A key of another tier belongs to a vault without group attribution, so this returns before any
  // file is read.
  if (!key || key->tier() != SingletonTier::Group) return out;
  // May be null when the session holds no person; load_verifiers then relies on the owner code in
  // the sync state. The local keeps the object alive for the raw pointer passed below.
  const auto person = state.clone_person_identity();
  auto meta_bytes = io.read(vault_root / "vault.meta");
  if (!meta_bytes) return out;
  auto meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(*meta_bytes);
  if (!meta) return out;
  const auto bindings_key =
      device_binding::bindings_key_for_group(key->key(), meta->meta.account_number_hash.bytes, meta->group_key_epoch);
  auto bindings = device_binding::read_device_bindings_in_dir(io, vault_root, bindings_key);
  // With no live row there is no device to name, so opening and verifying the roster is skipped.
  if (!bindings || binding_blob::live_device_bindings(*bindings).empty()) return out;
  auto verifiers = load_verifiers(io, vault_root, person.get(), key->key(), *meta);
  if (!verifiers) return out;
  auto [live, unverified] = partition_live_bindings(*bindings, *verifiers);
  if (live.empty()) return out;
  const auto names = verifiers->verified_names();
  // Each verified row leads from its device to a fingerprint, from there to the roster member, and
  // then to that member's name. A row whose member is gone, not live or without a verified name
  // adds nothing, leaving the device unattributed.
  for (const auto& [device, row] : live)
    if (auto name = shown_name(verifiers->member_for_fingerprint(row.person_fingerprint), names.verified))
      out.insert(device, std::move(*name));
  return out;
}

IdentityIndex identity_index_in_dir(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                    const std::filesystem::path& vault_root,
                                    std::map<std::string, std::string> device_names) {
  IdentityIndex index;
  index.device_names = std::move(device_names);
  index.member_names = durable_attribution_in_dir(state, io, vault_root).names;
  // Edits made before enrolment carry the lasting writer id the vault kept until then.
  if (auto sync = state::read_sync_state_fields(io, vault_root);
      sync && sync->writer_id_hex && sync->device_id_hex && *sync->writer_id_hex != *sync->device_id_hex)
    index.earlier_ids.emplace(*sync->writer_id_hex, *sync->device_id_hex);
  return index;
}

// --- resolve_identity ----------------------------------------------------------

std::string_view to_string(ResolveIdentityErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ResolveIdentityErrorKind, KELO_RESOLVE_IDENTITY_ERROR_KINDS).name(kind, "Prefs");
}

nlohmann::json to_json_value(ResolveIdentityErrorKind kind) { return kelo::command_error_json(to_string(kind)); }

// The order of checks fixes which error the caller sees: with no vault unlocked, even a malformed
// actor gives VaultNotUnlocked, and a bad actor is refused before the preferences are read. Unlike
// in identity_index, unreadable preferences are an error here. An empty actor goes through to the
// resolver as no actor.
kelo::Result<std::string, ResolveIdentityErrorKind> resolve_identity_with(const HostCtx& host,
                                                                         const kelo_format::VaultIo& io,
                                                                         VaultRuntimeState& state,
                                                                         vault_unlock::PrefsSource& prefs,
                                                                         std::string_view actor_hex) {
  const auto active = state.active_vault_id();
  if (!active) return kelo::err(ResolveIdentityErrorKind::VaultNotUnlocked);
  auto root = paths::active_vault_root_io_from_host(host, active);
  if (!root) return kelo::err(ResolveIdentityErrorKind::VaultNotUnlocked);
  auto actor = parse_actor_hex(actor_hex);
  if (!actor) return kelo::err(actor.error());
  auto record = prefs.prefs_read_with_dir(*root, state, io);
  if (!record) return kelo::err(ResolveIdentityErrorKind::Prefs);
  const auto index = identity_index_in_dir(state, io, *root, record->device_names);
  return snapshots::commands::resolved_identity_json_text(resolve_revision_author(index, *actor));
}

namespace {

// The managed preference source, else the store itself.
vault_unlock::PrefsSource& prefs_of(const CommandEnv& env, prefs::commands::CorePrefsSource& store) {
  // The result may refer to `store`, so the caller must declare the store in its own frame and
  // keep it for as long as the reference is used.
  return env.states && env.states->prefs ? *env.states->prefs : store;
}

}  // namespace

kelo::Result<std::string, ResolveIdentityErrorKind> resolve_identity(const CommandEnv& env,
                                                                    std::string_view actor_hex) {
  prefs::commands::CorePrefsSource store;
  return resolve_identity_with(env.host, env.io, env.state, prefs_of(env, store), actor_hex);
}

// No active vault or no root yields an empty index, not an error, so a listing can still be built.
// Call it once per listing: each call repeats the file reads and signature checks.
IdentityIndex identity_index(const CommandEnv& env) {
  const auto active = env.state.active_vault_id();
  if (!active) return {};
  auto root = paths::active_vault_root_io_from_host(env.host, active);
  if (!root) return {};
  std::map<std::string, std::string> device_names;
  prefs::commands::CorePrefsSource store;
  if (auto record = prefs_of(env, store).prefs_read_with_dir(*root, env.state, env.io))
    device_names = std::move(record->device_names);
  return identity_index_in_dir(env.state, env.io, *root, std::move(device_names));
}

}  // namespace kelo_core::plugins::sync::identity_resolver

namespace kelo_core {

plugins::snapshots::commands::IdentityIndex revision_author_index(const CommandEnv& env) {
  return plugins::sync::identity_resolver::identity_index(env);
}

}  // namespace kelo_core

namespace kelo_core::plugins::device_binding {

kelo::Result<DeviceAttributionView, DeviceBindingError> device_bindings_list(const CommandEnv& env) {
  ClaimServices claims;
  // The callback captures the session state by reference, so it must not outlive `env`. It looks
  // up the key when it runs, not when it is set up: a vault locked in between gives no verifiers.
  claims.load_verifiers = [&state = env.state](const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                                const protocol::vault_meta_v0_2::B2bVaultMeta& meta)
      -> std::optional<AttributionVerifiers> {
    auto key = state.peek_unlocked_shared_singleton_key();
    if (!key || key->tier() != SingletonTier::Group) return std::nullopt;
    const auto person = state.clone_person_identity();
    auto verifiers = sync::identity_resolver::load_verifiers(io, root, person.get(), key->key(), meta);
    if (!verifiers) return std::nullopt;
    // The list works by fingerprint, so the roster facts are reshaped here before they are handed
    // over.
    return sync::identity_resolver::binding_verifiers(*verifiers);
  };
  return device_bindings_list_with_dir(env.host, env.io, env.state, claims);
}

}  // namespace kelo_core::plugins::device_binding
