// Who a device is: a shared vault's device id is shown under a member's
// display name only through a chain of verified facts: the group roster,
// opened with the group key and verified against the vault owner; a live
// device-binding row for the device whose signature verifies under the
// roster member it names; and a name entry for that member that verifies
// under the member's own key. A device that fails the chain is shown by its
// short code and the label the user gave it.
//
// Attribution never fails: whatever is missing or does not verify leaves the
// device unattributed.
//
// Thread safety: no state, no locks of its own; the session state is read
// through its own accessors and every file read is a VaultIo call inline
// (blocking pool).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo_core/device_binding.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::identity_resolver {

using protocol::device_binding_blob::DeviceBindingsMap;
using protocol::member_names_blob::MemberNameEntry;
using protocol::member_names_blob::MemberNamesMap;
using protocol::person_invite::GroupRosterMember;
using protocol::person_invite::GroupRosterPayload;
using protocol::person_key::PersonKeyPair;
using protocol::person_key::PersonPublicHalf;
using snapshots::commands::device_code;
using snapshots::commands::IdentityIndex;
using snapshots::commands::resolve_revision_author;
using snapshots::commands::ResolvedIdentity;
using DeviceId = std::array<std::uint8_t, 16>;

struct VerifiedNames {
  MemberNamesMap verified;
  std::vector<std::string> unverified;  // key order
};

// The verified facts of one shared vault; `names` as read, not verified.
struct AttributionVerifiers {
  GroupRosterPayload roster;
  PersonPublicHalf owner;
  MemberNamesMap names;

  // Each entry under the key of a roster member (either state) whose keys
  // parse, verifying under that member's key, or a removal verifying under
  // the owner's.
  VerifiedNames verified_names() const;
  // Roster members with parsing keys, by lower-case person id.
  std::map<std::string, PersonPublicHalf> members_by_person_id() const;
  // Who vouches for a member-names row (the member its key names) and for a
  // device-binding row (the member of its fingerprint); the owner for
  // removals. For the merges of the sync cycle.
  protocol::member_names_blob::NameSigners name_signers() const;
  protocol::device_binding_blob::BindingSigners binding_signers() const;
  // The first member whose fingerprint equals the text ignoring ASCII case.
  const GroupRosterMember* member_for_fingerprint(std::string_view fingerprint) const;
};

// Device id (32 hex digits) -> the verified display name of its member.
struct DurableAttribution {
  std::map<std::string, std::string> names;
  void insert(std::string device_id_hex, std::string name) { names.insert_or_assign(std::move(device_id_hex), std::move(name)); }
};

// Exactly 32 hex digits of either case, else none.
std::optional<DeviceId> actor_from_hex(std::string_view text);
// Empty: no actor; 32 hex digits: the actor; anything else InvalidActor.
kelo::Result<std::optional<DeviceId>, ResolveIdentityErrorKind> parse_actor_hex(std::string_view text);

// Opens and verifies the roster sealed in `meta` against the session's
// person (when held), then the owner identity code the sync state records,
// with the owner device the sync state attests; reads the names with the
// names key of `group_key`. None when the roster does not open or verify.
std::optional<AttributionVerifiers> load_verifiers(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_root,
                                                   const PersonKeyPair* session_person,
                                                   std::span<const std::uint8_t, 32> group_key,
                                                   const protocol::vault_meta_v0_2::B2bVaultMeta& meta);

// The live rows whose signature verifies under the member they name (or,
// for a removal, the owner), and the ids of the rows that do not.
std::pair<DeviceBindingsMap, std::vector<std::string>> partition_live_bindings(const DeviceBindingsMap& map,
                                                                               const AttributionVerifiers& verifiers);

// What the device-binding list needs of the verifiers, keyed by lower-case
// fingerprint: the signer lookup, the owner as removal signer, each
// fingerprint's member person id and its live, verified, shown name.
device_binding::AttributionVerifiers binding_verifiers(const AttributionVerifiers& verifiers);

device_binding::DeviceAttributionView device_attribution_view(const DeviceBindingsMap& map,
                                                              const std::optional<AttributionVerifiers>& verifiers,
                                                              const std::optional<DeviceId>& this_device);

// The attribution of the unlocked shared vault at `vault_root`; empty when
// anything is missing.
DurableAttribution durable_attribution_in_dir(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                              const std::filesystem::path& vault_root);

// The index revision authors are resolved against: the labels the user gave
// devices and the vault's attribution.
IdentityIndex identity_index_in_dir(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                    const std::filesystem::path& vault_root,
                                    std::map<std::string, std::string> device_names);

// The index of the active vault once per listing: its device labels (none
// when the preferences cannot be read) and its attribution.
IdentityIndex identity_index(const CommandEnv& env);

// "resolve_identity" over its parts: the JSON of the resolved author.
kelo::Result<std::string, ResolveIdentityErrorKind> resolve_identity_with(const HostCtx& host,
                                                                         const kelo_format::VaultIo& io,
                                                                         VaultRuntimeState& state,
                                                                         vault_unlock::PrefsSource& prefs,
                                                                         std::string_view actor_hex);

}  // namespace kelo_core::plugins::sync::identity_resolver
