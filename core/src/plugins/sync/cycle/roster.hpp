// The local roster of a shared vault: the member list an owner seals inside
// vault.meta of a first- or second-generation vault, one entry per member
// keyed by the fingerprint of the member's person key. Here: its JSON text
// (read whole or not at all, written in one deterministic form), the two
// insertion rules of an invite, the completion of the owner's person id in
// the signed group roster, and the merge of two copies.
//
// The merge keeps, for every member, the greatest entry under one total
// order (the higher version, then roster_tie_break), so devices that merge
// the same copies in any order and grouping end with the same roster.
//
// Thread safety: pure functions on values; no files, no locks, no state.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "kelo/zeroizing.hpp"
#include "protocol/identity/group_roster.hpp"

namespace kelo_core::plugins::sync::roster {

// Owner orders before Member wherever roles are compared.
enum class RosterRole : std::uint8_t { Owner, Member };

// Fields in the order of the keys of the entry's JSON object.
struct RosterMemberEntry {
  std::string fingerprint_hex;        // 64 lower-case hex; equals the entry's key
  std::string display_name;           // as recorded at the invite
  std::string wrapped_items_key_hex;  // the items key wrapped to the member; not empty
  std::string member_kem_ek_hex;      // ML-KEM-768, 2368 lower-case hex
  std::string member_ed_pk_hex;       // Ed25519, 64 lower-case hex
  std::string member_mldsa_vk_hex;    // ML-DSA-65, 3904 lower-case hex
  std::uint64_t version = 0;          // edit counter, set by upsert_member
  bool deleted = false;               // a tombstone; never revived
  RosterRole role = RosterRole::Member;
  std::optional<std::string> previous_fingerprint_hex;  // the member's key before a change
  std::optional<std::string> transition_hex;            // the record of that change
  std::uint64_t joined_at = 0;                          // seconds since the Unix epoch
  friend bool operator==(const RosterMemberEntry&, const RosterMemberEntry&) = default;
};

// By fingerprint text, in byte order.
using LocalRoster = std::map<std::string, RosterMemberEntry>;

// The roster when `text` is one, nothing otherwise: a refusal anywhere
// (syntax, a missing, repeated or mistyped field, an unknown role, a number
// outside 0 .. 2^64 - 1, a key that is not its entry's lower-case
// fingerprint, a key text of the wrong width) answers nothing for the whole
// text. Unknown keys of an entry are skipped; of a top-level key given twice
// the later entry is kept. Linear in the text, nesting bounded.
std::optional<LocalRoster> parse_roster(std::span<const std::uint8_t> text);

// Compact JSON, top-level keys in byte order, each entry's keys in the
// declaration order above with `deleted` only when true, `role` only for an
// owner and the two optional texts only when present. Nothing for a roster
// parse_roster would refuse (an entry failing the checks above, or a text
// that is not UTF-8), so no stored roster is ever unreadable.
std::optional<kelo::SecretBytes> encode_roster(const LocalRoster& roster);

// A copy of `roster` holding `entry` under its fingerprint with version one
// above the live entry it replaces (1 for a new member), whatever the
// caller set; a deleted entry under that fingerprint leaves the copy as it
// was.
LocalRoster upsert_member(const LocalRoster& roster, RosterMemberEntry entry);

// upsert_member of the owner's entry, unless some entry, deleted or not,
// already has the owner role: the first invite adds the owner, later ones
// leave that entry alone.
LocalRoster upsert_owner_once(const LocalRoster& roster, RosterMemberEntry owner);

// Sets `person_id_hex` of every live owner member of `payload` whose
// fingerprint is `owner_fingerprint_hex` and that carries none yet. True
// when any member was set.
bool backfill_owner_person_id(protocol::person_invite::GroupRosterPayload& payload,
                              const std::string& owner_fingerprint_hex,
                              const std::array<std::uint8_t, 16>& person_id);

// Every member of either roster; of two entries under one key the one with
// the higher version, on equal versions the greater by roster_tie_break (the
// first roster's entry when they compare equal, which only identical entries
// do). Entries are taken whole.
LocalRoster merge_rosters(const LocalRoster& first, const LocalRoster& second);

// Field by field, the first difference deciding: a deleted entry is greater
// than a live one; then display_name, wrapped_items_key_hex and the three
// key texts byte-wise; joined_at; previous_fingerprint_hex and
// transition_hex (present greater than absent, then byte-wise); last, a
// Member is greater than an Owner. fingerprint_hex and version are not
// compared.
std::strong_ordering roster_tie_break(const RosterMemberEntry& a, const RosterMemberEntry& b);

}  // namespace kelo_core::plugins::sync::roster
