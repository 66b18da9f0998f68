// Who is in the open vault: one row per current member for the UI, from the
// signed group roster of a shared vault (verified against the owner's
// person key and devices, and joined with the verified display names of
// the member names store), else from the local roster sealed in vault.meta.
// Display texts stored in either roster never reach a row: a name is shown
// only when its entry in the names store verifies under the member's key.
//
// Thread safety: stateless; blocking (VaultIo inline, signature checks):
// call the listing on the blocking pool. It writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/member_names_blob.hpp"

namespace kelo_core::plugins::sync::roster_list {

using protocol::member_names_blob::MemberNameEntry;
using protocol::person_invite::GroupRosterMember;
using protocol::person_invite::GroupRosterPayload;
using roster::RosterMemberEntry;
using roster::RosterRole;

// Fields in the order of the keys of the row's JSON object; every key is
// written, an absent optional as null.
struct RosterMemberView {
  std::string fingerprint_hex;
  bool is_self = false;
  std::string display_name;
  std::string name_state;  // "verified", "unverified" or "absent"
  RosterRole role = RosterRole::Member;
  std::uint64_t version = 0;
  std::optional<std::string> previous_fingerprint_hex;
  std::uint64_t joined_at = 0;
  std::string member_ed_pk_hex;
  std::string member_kem_ek_hex;
  std::string member_mldsa_vk_hex;
  std::optional<std::string> continuity;  // group rows only
  std::optional<std::string> transition_hex;

  // A local roster row: no name, no continuity.
  static RosterMemberView from_entry(RosterMemberEntry entry, const std::optional<std::string>& own_fingerprint);
  static RosterMemberView from_group_member(GroupRosterMember member, const std::optional<std::string>& own_fingerprint,
                                            std::string display_name, std::string name_state);
  friend bool operator==(const RosterMemberView&, const RosterMemberView&) = default;
};

struct RosterListView {
  std::vector<RosterMemberView> members;
  VaultAuthority authority = VaultAuthority::Owner;
  std::optional<std::uint64_t> group_key_epoch;  // group rosters only
};
// {"members":[..],"authority":..,"group_key_epoch":..}
std::string roster_list_json_text(const RosterListView& view);

// The caller as the person session knows them; each part absent without one.
struct LocalRosterIdentity {
  std::optional<std::string> fingerprint_hex;  // lower case
  std::optional<std::string> person_id_hex;    // lower case
  std::unique_ptr<PersonKeyPair> key_pair;     // a copy, wiped when dropped
};
LocalRosterIdentity local_roster_identity(const VaultRuntimeState& state);

struct VerifiedMemberNames {
  std::map<std::string, MemberNameEntry> verified;
  std::vector<std::string> unverified;
};

// The member's own person id, else the caller's id when the member is the
// caller (fingerprints compared byte for byte), else none.
std::optional<std::string> effective_person_id_hex(const std::optional<std::string>& person_id_hex,
                                                   const std::string& fingerprint_hex,
                                                   const std::optional<std::string>& own_fingerprint,
                                                   const std::optional<std::string>& own_person_id);

struct ResolvedName {
  std::string display_name;
  std::string name_state;
  friend bool operator==(const ResolvedName&, const ResolvedName&) = default;
};
// Ids compared with ASCII case ignored; a verified removal is absent even
// when the id is also unverified.
ResolvedName resolve_member_name(const std::optional<std::string>& person_id, const VerifiedMemberNames& names);

// Owners first, each side in its own order (stable).
void sort_owner_first(std::vector<RosterMemberView>& rows);

// The names store split into verified names and unverified ids. An
// unreadable store is one WARN ("member_names_unreadable") and no names.
struct NamesRequest {
  const kelo_format::VaultIo& io;
  const std::filesystem::path& vault_root;
  std::span<const std::uint8_t, 32> group_key;
  std::array<std::uint8_t, 16> vault_account_hash{};
  std::uint64_t epoch = 0;  // the group tail's
};
VerifiedMemberNames verified_member_names(const NamesRequest& req, const GroupRosterPayload& roster,
                                          const LocalRosterIdentity& identity, const PersonPublicHalf& owner);

// Owner: the session's person, else the sync state's own identity code
// (absent NotOwner, undecodable BadRequest). Member: the owner's identity
// code from the sync state (absent or undecodable BadRequest).
kelo::Result<PersonPublicHalf, SyncDeviceError> roster_owner_public(VaultAuthority authority,
                                                                    const kelo_format::sync_state::SyncState& sync,
                                                                    const LocalRosterIdentity& identity);

// The local roster of a vault.meta without a group tail: NotOwner without
// the root key (before the file is looked at).
kelo::Result<RosterListView, SyncDeviceError> legacy_roster_view(std::span<const std::uint8_t> meta,
                                                                 const Key32* root_key, VaultAuthority authority,
                                                                 const std::optional<std::string>& own_fingerprint);

struct GroupViewRequest {
  const kelo_format::VaultIo& io;
  const std::filesystem::path& vault_root;
  std::span<const std::uint8_t> meta;
  const Key32* group_key = nullptr;
  VaultAuthority authority = VaultAuthority::Owner;
  const LocalRosterIdentity& identity;
};
kelo::Result<RosterListView, SyncDeviceError> b2b_roster_view(const GroupViewRequest& req);

}  // namespace kelo_core::plugins::sync::roster_list
