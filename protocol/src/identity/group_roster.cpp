// Group rosters: validation, the canonical text, person and device
// signatures, verification, and the sealed form under the roster subkey.
#include <algorithm>

#include "identity/identity_json_internal.hpp"
#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/json/canonical_json.hpp"

namespace protocol::person_invite {
namespace {

using json_tree::JsonValue;

// The position of a name in these three tables is the enum value: write_member indexes them with
// the enum and enum_from casts the index back. Reordering a table or its enumerators changes the
// signed text.
constexpr std::string_view kRoleNames[] = {"owner", "member"};
constexpr std::string_view kStateNames[] = {"live", "tombstone"};
constexpr std::string_view kContinuityNames[] = {"current", "changed", "owner-confirmed"};

// Missing values, non-strings and unknown names all give nullopt. The match is exact: "tombstone"
// is found at index 1 of kStateNames and becomes the enumerator with value 1, while "Tombstone" is
// refused.
template <class E, std::size_t N>
std::optional<E> enum_from(const JsonValue* v, const std::string_view (&names)[N]) {
  const auto text = identity_json::as_text(v);
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (*text == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

// The comma goes before the key, so only the first key of an object passes `first`, and optional
// keys can be left out without leaving a stray comma.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  canonical_json::push_json_string(out, name);
  out.push_back(':');
}

// Used for fields whose key is written even without a value. Leaving the key out reads the same
// through optional_text, but the text then differs from the re-encoding and parse_group_roster
// refuses it.
void text_or_null(std::string& out, const std::optional<std::string>& v) {
  if (v)
    canonical_json::push_json_string(out, *v);
  else
    out += "null";
}

// The key order here is part of the signed bytes. Moving, adding or renaming a key makes
// parse_group_roster refuse rosters already written, because it compares its own output with the
// stored text.
void write_member(std::string& out, const GroupRosterMember& m) {
  out.push_back('{');
  key(out, "fingerprint_hex", true);
  canonical_json::push_json_string(out, m.fingerprint_hex);
  // An unset person id drops the key instead of writing null. A text with "person_id_hex":null
  // reads as unset, is written back without the key, and so fails the byte comparison.
  if (m.person_id_hex) {
    key(out, "person_id_hex");
    canonical_json::push_json_string(out, *m.person_id_hex);
  }
  key(out, "display_name");
  canonical_json::push_json_string(out, m.display_name);
  key(out, "role");
  canonical_json::push_json_string(out, kRoleNames[static_cast<std::size_t>(m.role)]);
  key(out, "state");
  canonical_json::push_json_string(out, kStateNames[static_cast<std::size_t>(m.state)]);
  key(out, "wrapped_group_key_hex");
  text_or_null(out, m.wrapped_group_key_hex);
  key(out, "member_kem_ek_hex");
  canonical_json::push_json_string(out, m.member_kem_ek_hex);
  key(out, "member_ed_pk_hex");
  canonical_json::push_json_string(out, m.member_ed_pk_hex);
  key(out, "member_mldsa_vk_hex");
  canonical_json::push_json_string(out, m.member_mldsa_vk_hex);
  key(out, "previous_fingerprint_hex");
  text_or_null(out, m.previous_fingerprint_hex);
  key(out, "continuity");
  canonical_json::push_json_string(out, kContinuityNames[static_cast<std::size_t>(m.continuity)]);
  // Same rule as person_id_hex: absent when unset, never null.
  if (m.transition_hex) {
    key(out, "transition_hex");
    canonical_json::push_json_string(out, *m.transition_hex);
  }
  out.push_back('}');
}

// Writes the members in the order given and checks nothing. Sorting and validation belong to the
// callers, and the enum values must be in range because they index the name tables.
std::string write_roster(const GroupRosterPayload& r) {
  std::string out = "{";
  key(out, "account_number_hash_hex", true);
  canonical_json::push_json_string(out, r.account_number_hash_hex);
  key(out, "group_key_epoch");
  canonical_json::push_json_uint64(out, r.group_key_epoch);
  key(out, "owner_fingerprint_hex");
  canonical_json::push_json_string(out, r.owner_fingerprint_hex);
  key(out, "members");
  out.push_back('[');
  for (std::size_t i = 0; i < r.members.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_member(out, r.members[i]);
  }
  out += "]}";
  return out;
}

// Checks types and required keys only; lengths, hex and the rules between fields are left to
// valid_member. An unknown key is not refused here, but it is lost on re-encoding, so the byte
// comparison catches it.
std::optional<GroupRosterMember> read_member(const JsonValue& value) {
  using namespace identity_json;
  const auto* obj = value.as_object();
  if (obj == nullptr || !keys_unique(*obj)) return std::nullopt;
  auto get = [&](std::string_view k) { return json_tree::find(*obj, k); };
  GroupRosterMember m;
  auto fp = as_text(get("fingerprint_hex"));
  auto name = as_text(get("display_name"));
  auto role = enum_from<GroupRosterRole>(get("role"), kRoleNames);
  auto state = enum_from<GroupMemberState>(get("state"), kStateNames);
  auto kem = as_text(get("member_kem_ek_hex"));
  auto ed = as_text(get("member_ed_pk_hex"));
  auto vk = as_text(get("member_mldsa_vk_hex"));
  auto continuity = enum_from<GroupKeyContinuity>(get("continuity"), kContinuityNames);
  // All required fields are tested together, before any of them is dereferenced below.
  if (!fp || !name || !role || !state || !kem || !ed || !vk || !continuity) return std::nullopt;
  if (!optional_text(get("person_id_hex"), m.person_id_hex) ||
      !optional_text(get("wrapped_group_key_hex"), m.wrapped_group_key_hex) ||
      !optional_text(get("previous_fingerprint_hex"), m.previous_fingerprint_hex) ||
      !optional_text(get("transition_hex"), m.transition_hex))
    return std::nullopt;
  m.fingerprint_hex = std::move(*fp);
  m.display_name = std::move(*name);
  m.role = *role;
  m.state = *state;
  m.member_kem_ek_hex = std::move(*kem);
  m.member_ed_pk_hex = std::move(*ed);
  m.member_mldsa_vk_hex = std::move(*vk);
  m.continuity = *continuity;
  return m;
}

// One unreadable member fails the whole roster; no partial list is returned. An empty members
// array gets through here and is refused by validate_group_roster.
std::optional<GroupRosterPayload> read_roster(std::span<const std::uint8_t> text) {
  using namespace identity_json;
  const auto doc = parse_document(text);
  if (!doc) return std::nullopt;
  const auto* obj = doc->as_object();
  if (obj == nullptr || !keys_unique(*obj)) return std::nullopt;
  auto anh = as_text(json_tree::find(*obj, "account_number_hash_hex"));
  auto epoch = as_u64(json_tree::find(*obj, "group_key_epoch"));
  auto owner = as_text(json_tree::find(*obj, "owner_fingerprint_hex"));
  const auto* members = json_tree::find(*obj, "members");
  if (!anh || !epoch || !owner || members == nullptr || members->as_array() == nullptr) return std::nullopt;
  // Positional initialisation: this relies on the payload declaring its hash, epoch, owner and
  // members in that order.
  GroupRosterPayload r{std::move(*anh), *epoch, std::move(*owner), {}};
  for (const auto& v : *members->as_array()) {
    auto m = read_member(v);
    if (!m) return std::nullopt;
    r.members.push_back(std::move(*m));
  }
  return r;
}

bool valid_member(const GroupRosterPayload& r, const GroupRosterMember& m, const GroupRosterMember* previous,
                  int& owners) {
  // The free texts are signed as written: one that is not UTF-8 would sign
  // and then fail to read back, leaving the vault with a roster nobody,
  // owner included, can verify.
  if (!kelo::utf8::is_valid(m.display_name)) return false;
  if (m.transition_hex && !kelo::utf8::is_valid(*m.transition_hex)) return false;
  // Uppercase hex is refused, so a fingerprint has one spelling and the string comparisons below
  // are exact.
  if (!identity_json::lower_hex_of(m.fingerprint_hex, 64)) return false;
  if (m.person_id_hex && !identity_json::lower_hex_of(*m.person_id_hex, 32)) return false;
  // Strictly greater means sorted and unique at once: a repeated fingerprint fails as an equal
  // neighbour. With 64 lowercase digits on both sides, string order is also byte order.
  if (previous != nullptr && !(m.fingerprint_hex > previous->fingerprint_hex)) return false;
  // The fingerprint is recomputed from the three public keys, so an entry cannot list one person's
  // fingerprint beside another's keys.
  const auto half = PersonPublicHalf::from_parts_hex(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
  if (!half || hex_of(half->fingerprint()) != m.fingerprint_hex) return false;
  // A live member must carry a wrapped group key of the exact length, and a tombstone must carry
  // none.
  if (m.role == GroupRosterRole::Member) {
    if (m.state == GroupMemberState::Live) {
      if (!m.wrapped_group_key_hex || !identity_json::lower_hex_of(*m.wrapped_group_key_hex, kWrappedKeyHexChars)) return false;
    } else if (m.wrapped_group_key_hex) {
      return false;
    }
  } else {
    // The owner entry must be live, match the roster's owner fingerprint and hold no wrapped key.
    // `owners` is only counted here; validate_group_roster judges the total.
    if (m.state != GroupMemberState::Live || m.fingerprint_hex != r.owner_fingerprint_hex || m.wrapped_group_key_hex)
      return false;
    ++owners;
  }
  // A previous fingerprint and a continuity other than Current go together. "changed" without a
  // previous fingerprint is refused, and so is "current" with one, or a previous fingerprint equal
  // to the present one.
  if (m.previous_fingerprint_hex) {
    if (!identity_json::lower_hex_of(*m.previous_fingerprint_hex, 64) || *m.previous_fingerprint_hex == m.fingerprint_hex ||
        m.continuity == GroupKeyContinuity::Current)
      return false;
  } else if (m.continuity != GroupKeyContinuity::Current) {
    return false;
  }
  return true;
}

}  // namespace

// Expects the members already sorted by fingerprint, as it does not sort them itself. Epoch 0 and
// an empty member list are invalid.
bool validate_group_roster(const GroupRosterPayload& r) {
  if (r.group_key_epoch == 0) return false;
  if (!identity_json::lower_hex_of(r.account_number_hash_hex, 32)) return false;
  if (!identity_json::lower_hex_of(r.owner_fingerprint_hex, 64)) return false;
  if (r.members.empty()) return false;
  int owners = 0;
  // Each member is compared with its left neighbour, which has passed already because the loop
  // stops at the first failure. That is enough to prove the whole list ordered.
  for (std::size_t i = 0; i < r.members.size(); ++i)
    if (!valid_member(r, r.members[i], i == 0 ? nullptr : &r.members[i - 1], owners)) return false;
  // A list made up only of plain members passes every entry check and fails here with a count of
  // 0.
  return owners == 1;
}

// Sorts a copy, so callers may pass members in any order and their roster stays as it was.
// Validation has to follow the sort because it demands ascending fingerprints; duplicates end up
// side by side and are refused there.
std::optional<std::string> encode_group_roster(const GroupRosterPayload& roster) {
  GroupRosterPayload sorted = roster;
  std::stable_sort(sorted.members.begin(), sorted.members.end(),
                   [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  if (!validate_group_roster(sorted)) return std::nullopt;
  return write_roster(sorted);
}

// Unlike encode_group_roster this never sorts: members stored out of order are an error, not
// something to repair.
std::optional<GroupRosterPayload> parse_group_roster(std::span<const std::uint8_t> text) {
  auto roster = read_roster(text);
  if (!roster || !validate_group_roster(*roster)) return std::nullopt;
  // Accepts only the exact bytes write_roster would produce. A space after a colon, reordered keys
  // or an extra key all parse, yet differ here and are refused.
  if (write_roster(*roster) != identity_json::as_view(text)) return std::nullopt;
  return roster;
}

// The signature covers the canonical text combined with the person label, not the bare text. A
// roster that fails validation is reported as BadSignature too, before the key is used.
kelo::Result<SignedGroupRoster, PersonKeyError> sign_group_roster(const PersonKeyPair& owner,
                                                                  const GroupRosterPayload& roster,
                                                                  kelo_core::rng::RandomSource& rng) {
  const auto text = encode_group_roster(roster);
  if (!text) return kelo::err(PersonKeyError::BadSignature);
  auto sig = owner.sign(class_message(labels::GROUP_ROSTER_SIG_PERSON, identity_json::bytes_of(*text)), rng);
  if (!sig) return kelo::err(sig.error());
  // The stored text is the very string that was signed, so verification works on the same bytes
  // without encoding again.
  return SignedGroupRoster{std::vector<std::uint8_t>(text->begin(), text->end()), std::move(*sig)};
}

// Signs under the device label, so the result verifies only on the device path of
// verify_group_roster. Signing errors are all reported as BadSignature here, whereas the person
// version passes them on.
kelo::Result<SignedGroupRoster, PersonKeyError> sign_group_roster_with_device(const DeviceKeyPair& device,
                                                                              const GroupRosterPayload& roster,
                                                                              kelo_core::rng::RandomSource& rng) {
  const auto text = encode_group_roster(roster);
  if (!text) return kelo::err(PersonKeyError::BadSignature);
  auto sig = device.sign(class_message(labels::GROUP_ROSTER_SIG_DEVICE, identity_json::bytes_of(*text)), rng);
  if (!sig) return kelo::err(PersonKeyError::BadSignature);
  return SignedGroupRoster{std::vector<std::uint8_t>(text->begin(), text->end()), std::move(*sig)};
}

// The owner's own signature is tried first, then each listed device. One match from any device is
// enough, so the caller decides which devices may speak for the owner by what it puts in the span.
// Every failure gives the same error.
kelo::Result<GroupRosterPayload, PersonKeyError> verify_group_roster(const PersonPublicHalf& owner,
                                                                     std::span<const DevicePublicHalf> owner_devices,
                                                                     const SignedGroupRoster& roster,
                                                                     Id16 account_number_hash) {
  bool ok = owner.verify(class_message(labels::GROUP_ROSTER_SIG_PERSON, roster.roster_text), roster.signature)
                .has_value();
  if (!ok) {
    // Built once outside the loop, since the message does not depend on the device.
    const auto message = class_message(labels::GROUP_ROSTER_SIG_DEVICE, roster.roster_text);
    for (const auto& device : owner_devices)
      if (device.verify(message, roster.signature)) {
        ok = true;
        break;
      }
  }
  if (!ok) return kelo::err(PersonKeyError::BadSignature);
  // Parsing waits until a signature holds, so unsigned text never reaches the JSON reader from
  // here.
  auto parsed = parse_group_roster(roster.roster_text);
  if (!parsed) return kelo::err(PersonKeyError::BadSignature);
  // A valid signature alone is not enough: the text must name this owner, and below this account,
  // or a roster signed for another account would pass.
  if (parsed->owner_fingerprint_hex != hex_of(owner.fingerprint())) return kelo::err(PersonKeyError::BadSignature);
  if (parsed->account_number_hash_hex != hex_of(account_number_hash)) return kelo::err(PersonKeyError::BadSignature);
  return std::move(*parsed);
}

// Binds the sealed bytes to one account and one epoch. Sealing with epoch 5 and opening with epoch
// 6 gives different associated data, so the open fails.
std::array<std::uint8_t, kRosterAadBytes> aad_group_roster(Id16 account_number_hash, std::uint64_t epoch) {
  auto aad = aead::aad_begin(aead::AadVersion::V0_2, labels::AAD_GROUP_ROSTER);
  aead::aad_push_bytes(aad, account_number_hash);
  aead::aad_push_u64_be(aad, epoch);
  std::array<std::uint8_t, kRosterAadBytes> out{};
  // std::copy does not check the target's size, so kRosterAadBytes has to change together with the
  // fields pushed above.
  std::copy(aad.begin(), aad.end(), out.begin());
  return out;
}

namespace {
// Sealing and opening both take their key from here, so they agree on the purpose. The epoch plays
// no part in the derivation; it enters only through the associated data.
subkey::Subkey roster_key(const subkey::GroupKey& group_key) {
  const subkey::GroupKey copy(group_key.span());  // wiped when this scope ends
  return subkey::derive_group_subkey_v0_2(copy, subkey::GroupPurpose::GroupRosterKey);
}
}  // namespace

// The result is the 24-byte nonce followed by the ciphertext, so opening needs no separate nonce.
// The caller must not repeat a nonce under the same group key, as the derived key is then the same
// as well.
std::optional<std::vector<std::uint8_t>> seal_group_roster(const subkey::GroupKey& group_key,
                                                           Id16 account_number_hash, std::uint64_t epoch,
                                                           std::span<const std::uint8_t, 24> nonce,
                                                           const SignedGroupRoster& roster) {
  const auto frame = encode_signed_group_package(SignedGroupPackage{roster.roster_text, roster.signature});
  if (!frame) return std::nullopt;
  const auto key = roster_key(group_key);
  const auto aad = aad_group_roster(account_number_hash, epoch);
  auto sealed = aead::aead_seal_ctx(key.span(), nonce, *frame, aad);
  if (!sealed) return std::nullopt;
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Success shows that the sealer held the group key, not who signed. The result still has to go
// through verify_group_roster before its contents are relied on.
std::optional<SignedGroupRoster> open_group_roster(const subkey::GroupKey& group_key, Id16 account_number_hash,
                                                   std::uint64_t epoch, std::span<const std::uint8_t> sealed) {
  // This must stay ahead of the split below: taking the first 24 bytes of a shorter span is
  // undefined behaviour.
  if (sealed.size() < kMinSealedRoster) return std::nullopt;
  const auto key = roster_key(group_key);
  const auto aad = aad_group_roster(account_number_hash, epoch);
  const auto plain = aead::aead_open_ctx(key.span(), sealed.first<24>(), sealed.subspan(24), aad);
  if (!plain) return std::nullopt;
  return decode_signed_group_frame(*plain);
}

}  // namespace protocol::person_invite
