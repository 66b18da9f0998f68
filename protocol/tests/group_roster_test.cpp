// Group rosters: the validation rules, the one accepted text, person and
// device signatures, the frame bounds and the sealed form, including a
// largest roster that exactly fills the shared vault metadata.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "identity_records_fixtures.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/crypto/subkey.hpp"
#include "vault_fixtures.hpp"

namespace group_roster_test {

namespace {

using namespace identity_records;
using namespace protocol::person_invite;
using protocol::device_key::DevicePublicHalf;
using protocol::person_key::PersonKeyError;
using protocol::subkey::GroupKey;

// Key pairs shared by every test here; the tests treat owner as the roster's owner and a and b as
// its members.
struct People {
  PersonKeyPair owner = person(1);
  PersonKeyPair a = person(2);
  PersonKeyPair b = person(3);
};
// Built on the first call and then kept for the whole run, so the keys are made once however many
// tests ask. Handing out a const reference keeps one test from altering the keys another relies
// on.
const People& people() {
  static const People p;
  return p;
}

// Finds a row by the fingerprint of its keys, not by index, because a row's position depends on
// sort order. The reference points into r.members, so it dangles once rows are inserted, erased or
// the vector is replaced. An unknown person throws instead of returning some other row, so an edit
// can't silently hit the wrong member.
GroupRosterMember& row_of(GroupRosterPayload& r, const PersonKeyPair& p) {
  for (auto& m : r.members)
    if (m.fingerprint_hex == hex(p.fingerprint())) return m;
  throw std::logic_error("no such row");
}

TEST(GroupRosterValidation, RulesInTheirTable) {
  const auto& P = people();
  const GroupRosterPayload base = roster_of(P.owner, {&P.a, &P.b});
  // The unedited roster must pass first; otherwise every case expecting false would succeed
  // whatever its edit did.
  ASSERT_TRUE(validate_group_roster(base));

  // Raises just the first letter from a to f and leaves the rest, so one wrong digit in an
  // otherwise correct string has to be enough for refusal. A string holding digits alone would
  // come back unchanged.
  auto upper = [](std::string s) {
    for (auto& c : s)
      if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 32);
        break;
      }
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(GroupRosterPayload&)> edit;
    bool valid;
  };
  // Edits are kept as small as they can be, so that a refusal points at one rule. Wrong lengths
  // such as 30, 34 and 2414 are still even, which rules out an odd digit count as the cause. The
  // repeated row sits right beside its original, so the rows never run backwards and equal
  // neighbours must be refused in their own right.
  const std::vector<Case> cases = {
      {"epoch 0", [](auto& r) { r.group_key_epoch = 0; }, false},
      {"upper-case account hash", [&](auto& r) { r.account_number_hash_hex = upper(r.account_number_hash_hex); }, false},
      {"short account hash", [](auto& r) { r.account_number_hash_hex.pop_back(); }, false},
      {"upper-case owner fingerprint", [&](auto& r) { r.owner_fingerprint_hex = upper(r.owner_fingerprint_hex); }, false},
      {"no members", [](auto& r) { r.members.clear(); }, false},
      {"person id of 32", [&](auto& r) { row_of(r, P.a).person_id_hex = std::string(32, '1'); }, true},
      {"person id of 30", [&](auto& r) { row_of(r, P.a).person_id_hex = std::string(30, '1'); }, false},
      {"person id of 34", [&](auto& r) { row_of(r, P.a).person_id_hex = std::string(34, '1'); }, false},
      {"upper-case person id", [&](auto& r) { row_of(r, P.a).person_id_hex = std::string(32, 'A'); }, false},
      {"upper-case member key", [&](auto& r) { row_of(r, P.a).member_ed_pk_hex = upper(row_of(r, P.a).member_ed_pk_hex); }, false},
      {"fingerprint not of the keys", [&](auto& r) { row_of(r, P.a).member_ed_pk_hex = hex(P.b.ed_pk()); }, false},
      {"rows out of order", [](auto& r) { std::swap(r.members[0], r.members[1]); }, false},
      {"same row twice", [](auto& r) { r.members.insert(r.members.begin() + 1, r.members[0]); }, false},
      {"no owner row",
       [&](auto& r) {
         // A member row needs a wrapped key, so one is supplied along with the role change; the
         // row is then well formed and what remains wrong is the lack of an owner.
         auto& o = row_of(r, P.owner);
         o.role = GroupRosterRole::Member;
         o.wrapped_group_key_hex = fake_wrapped();
       },
       false},
      {"two owner rows",
       [&](auto& r) {
         // The wrapped key is dropped because an owner row may not carry one. Without that step
         // the case would fail on the key rule and say nothing about a second owner.
         auto& a = row_of(r, P.a);
         a.role = GroupRosterRole::Owner;
         a.wrapped_group_key_hex.reset();
       },
       false},
      {"owner row a tombstone", [&](auto& r) { row_of(r, P.owner).state = GroupMemberState::Tombstone; }, false},
      {"owner row with a wrapped key", [&](auto& r) { row_of(r, P.owner).wrapped_group_key_hex = fake_wrapped(); }, false},
      {"owner row not the named owner", [&](auto& r) { r.owner_fingerprint_hex = hex(P.a.fingerprint()); }, false},
      {"live member without wrapped key", [&](auto& r) { row_of(r, P.a).wrapped_group_key_hex.reset(); }, false},
      {"wrapped key of 2414", [&](auto& r) { row_of(r, P.a).wrapped_group_key_hex = std::string(2414, 'a'); }, false},
      {"wrapped key in upper case", [&](auto& r) { row_of(r, P.a).wrapped_group_key_hex = std::string(2416, 'A'); }, false},
      {"tombstone with wrapped key", [&](auto& r) { row_of(r, P.a).state = GroupMemberState::Tombstone; }, false},
      {"tombstone without wrapped key",
       [&](auto& r) {
         // Both edits belong together: a tombstone that keeps its wrapped key is refused, as the
         // case before this one shows.
         row_of(r, P.a).state = GroupMemberState::Tombstone;
         row_of(r, P.a).wrapped_group_key_hex.reset();
       },
       true},
      {"previous equals own",
       [&](auto& r) {
         // Continuity is set to changed so that the previous fingerprint is allowed to be present;
         // the refusal then comes from its being equal to the row's own.
         auto& a = row_of(r, P.a);
         a.previous_fingerprint_hex = a.fingerprint_hex;
         a.continuity = GroupKeyContinuity::Changed;
       },
       false},
      {"previous with continuity current", [&](auto& r) { row_of(r, P.a).previous_fingerprint_hex = std::string(64, '7'); }, false},
      {"changed without previous", [&](auto& r) { row_of(r, P.a).continuity = GroupKeyContinuity::Changed; }, false},
      {"previous upper case",
       [&](auto& r) {
         row_of(r, P.a).previous_fingerprint_hex = std::string(64, 'F');
         row_of(r, P.a).continuity = GroupKeyContinuity::Changed;
       },
       false},
      {"previous with changed",
       [&](auto& r) {
         // Sixty-four sevens match nobody in the roster, so the previous fingerprint is checked
         // for form and against the row's own, not looked up among members.
         row_of(r, P.a).previous_fingerprint_hex = std::string(64, '7');
         row_of(r, P.a).continuity = GroupKeyContinuity::Changed;
       },
       true},
      {"previous with owner-confirmed",
       [&](auto& r) {
         row_of(r, P.a).previous_fingerprint_hex = std::string(64, '7');
         row_of(r, P.a).continuity = GroupKeyContinuity::OwnerConfirmed;
       },
       true},
      {"any display name and transition text",
       [&](auto& r) {
         // Despite its name, transition_hex is not checked as hex, and a display name may be
         // empty. The cases below show that both must still be valid UTF-8.
         row_of(r, P.a).display_name = "";
         row_of(r, P.a).transition_hex = "not hex at all";
       },
       true},
      {"display name cut inside a character", [&](auto& r) { row_of(r, P.a).display_name = "Jos\xC3"; }, false},
      {"display name with a surrogate", [&](auto& r) { row_of(r, P.a).display_name = "\xED\xA0\x80"; }, false},
      {"transition text not UTF-8", [&](auto& r) { row_of(r, P.a).transition_hex = "ab\xFF"; }, false},
      {"display name with controls and any script",
       [&](auto& r) { row_of(r, P.a).display_name = "\"Jos\xC3\xA9\"\n\x01 \xF0\x9F\x98\x80"; }, true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, so edits don't build up from one case to the next.
    auto r = base;
    c.edit(r);
    EXPECT_EQ(validate_group_roster(r), c.valid) << c.name;
  }
}

TEST(GroupRosterText, OwnerOnlyRosterHasItsFixedForm) {
  const auto& P = people();
  const auto roster = roster_of(P.owner, {});
  const auto text = encode_group_roster(roster);
  ASSERT_TRUE(text);
  // Spelled out byte for byte, since signatures cover this text and any change to key order or
  // spacing would break them. Absent values come in two kinds: the wrapped key and previous
  // fingerprint are written as null, while an unset person id or transition text leaves out its
  // key altogether.
  const std::string expected =
      "{\"account_number_hash_hex\":\"" + hex(kVault) + "\",\"group_key_epoch\":1,\"owner_fingerprint_hex\":\"" +
      hex(P.owner.fingerprint()) + "\",\"members\":[{\"fingerprint_hex\":\"" + hex(P.owner.fingerprint()) +
      "\",\"display_name\":\"Owner\",\"role\":\"owner\",\"state\":\"live\",\"wrapped_group_key_hex\":null,"
      "\"member_kem_ek_hex\":\"" + hex(P.owner.kem_ek()) + "\",\"member_ed_pk_hex\":\"" + hex(P.owner.ed_pk()) +
      "\",\"member_mldsa_vk_hex\":\"" + hex(P.owner.mldsa_vk()) +
      "\",\"previous_fingerprint_hex\":null,\"continuity\":\"current\"}]}";
  EXPECT_EQ(*text, expected);
  const auto back = parse_group_roster(bytes(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, roster);
}

TEST(GroupRosterText, OptionalFieldsEscapesAndOrder) {
  const auto& P = people();
  auto roster = roster_of(P.owner, {&P.a, &P.b});
  auto& a = row_of(roster, P.a);
  // Mixes characters that need escaping (quote, tab, control byte 0x01) with ones that must stay
  // as they are (a two-byte UTF-8 letter and the slash).
  a.display_name = "q\"t\tc\x01\xC3\xA9/";
  a.person_id_hex = std::string(32, 'c');
  a.transition_hex = "00ff";
  const auto text = encode_group_roster(roster);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("display_name":"q\"t\tc\u0001)" "\xC3\xA9/\""), std::string::npos);
  // When set, the person id comes straight after the fingerprint, ahead of the display name.
  EXPECT_NE(text->find("\"fingerprint_hex\":\"" + a.fingerprint_hex + "\",\"person_id_hex\":"), std::string::npos);
  // The closing brace in the pattern pins the transition text as the last key of its row.
  EXPECT_NE(text->find("\"continuity\":\"current\",\"transition_hex\":\"00ff\"}"), std::string::npos);
  const auto back = parse_group_roster(bytes(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, roster);

  // Encoding sorts a copy; the same rows out of order do not parse.
  auto unsorted = roster;
  std::reverse(unsorted.members.begin(), unsorted.members.end());
  EXPECT_EQ(encode_group_roster(unsorted), text);
  EXPECT_FALSE(validate_group_roster(unsorted));
}

TEST(GroupRosterText, OnlyTheExactWrittenFormParses) {
  const auto& P = people();
  auto roster = roster_of(P.owner, {&P.a});
  const std::string text = *encode_group_roster(roster);
  // Edits a copy, so each variant differs from the good text in one place. If the pattern is
  // missing, the expectation names it and replace then throws std::out_of_range, so a stale
  // pattern can't pass as a refused variant.
  auto replace_first = [&](std::string from, std::string to) {
    auto t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Several variants are valid JSON carrying the same values, such as the added space, the swapped
  // keys and the repeated epoch with an equal value. They must be refused all the same, so that
  // one roster has exactly one text.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"space after colon", replace_first("\"group_key_epoch\":", "\"group_key_epoch\": ")},
      {"keys swapped", replace_first("\"role\":\"member\",\"state\":\"live\"", "\"state\":\"live\",\"role\":\"member\"")},
      {"extra key", replace_first("\"continuity\"", "\"extra\":1,\"continuity\"")},
      {"trailing line break", text + "\n"},
      {"null person id", replace_first("\"display_name\"", "\"person_id_hex\":null,\"display_name\"")},
      {"wrapped key null left out", replace_first("\"wrapped_group_key_hex\":null,", "")},
      {"escaped solidus", replace_first("\"Owner\"", "\"Own\\/er\"")},
      {"epoch with leading zero", replace_first("\"group_key_epoch\":1", "\"group_key_epoch\":01")},
      {"duplicate key", replace_first("\"group_key_epoch\":1", "\"group_key_epoch\":1,\"group_key_epoch\":1")},
  };
  // The unedited text has to parse, which ties the refusals below to the edits.
  EXPECT_TRUE(parse_group_roster(bytes(text)));
  for (const auto& [name, t] : refused) EXPECT_FALSE(parse_group_roster(bytes(t))) << name;
}

TEST(GroupRosterSignature, PersonAndDeviceSignatures) {
  const auto& P = people();
  const auto dev = device(1);
  const auto other_dev = device(2);
  const auto roster = roster_of(P.owner, {&P.a});
  identity_test::SeqRng rng(4);
  const std::vector<DevicePublicHalf> none;
  // The signing device is listed second, so verification has to look past a first key that doesn't
  // match.
  const std::vector<DevicePublicHalf> both = {other_dev.public_half(), dev.public_half()};
  const std::vector<DevicePublicHalf> wrong = {other_dev.public_half()};

  const auto by_person = sign_group_roster(P.owner, roster, rng);
  ASSERT_TRUE(by_person);
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), none, *by_person, kVault), roster);
  // The signature itself is unchanged and good; the roster names a different vault from the one
  // expected. That gives the same BadSignature error as a wrong key, so callers can't tell the two
  // apart by the code.
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), none, *by_person, kOtherVault).error(),
            PersonKeyError::BadSignature);
  EXPECT_EQ(verify_group_roster(P.a.public_half(), none, *by_person, kVault).error(), PersonKeyError::BadSignature);

  const auto by_device = sign_group_roster_with_device(dev, roster, rng);
  ASSERT_TRUE(by_device);
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), both, *by_device, kVault), roster);
  // A device signature counts only if that device is among the keys passed in; the owner's public
  // half alone is not enough.
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), none, *by_device, kVault).error(), PersonKeyError::BadSignature);
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), wrong, *by_device, kVault).error(),
            PersonKeyError::BadSignature);

  // The two labels keep a person signature from passing as a device one.
  auto swapped = *by_person;
  EXPECT_FALSE(P.owner.public_half()
                   .verify(class_message(protocol::labels::GROUP_ROSTER_SIG_DEVICE, swapped.roster_text),
                           swapped.signature)
                   .has_value());
  // Replaces the closing brace with a space, keeping the length the same, so the signature no
  // longer covers the text.
  swapped.roster_text.back() = ' ';
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), none, swapped, kVault).error(), PersonKeyError::BadSignature);

  // Both signing functions refuse a roster that breaks the validation rules, and they too report
  // BadSignature.
  auto invalid = roster;
  invalid.group_key_epoch = 0;
  EXPECT_EQ(sign_group_roster(P.owner, invalid, rng).error(), PersonKeyError::BadSignature);
  EXPECT_EQ(sign_group_roster_with_device(dev, invalid, rng).error(), PersonKeyError::BadSignature);
}

// Whatever the owner can sign, the owner (and every member) can verify and
// read back as the very roster: random free texts, broken UTF-8 among them.
TEST(GroupRosterSignature, RandomRostersThatSignVerifyBackEqual) {
  const auto& P = people();
  std::mt19937_64 gen(7);
  // The last four pieces are broken UTF-8: a cut-off lead byte, a byte that never occurs, a
  // surrogate and an overlong form. No piece starts with a continuation byte, so joining pieces
  // can't repair a broken one.
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x7F", "\xC3\xA9",
                                           "\xF0\x9F\x98\x80", "\xC3", "\xFF", "\xED\xA0\x80", "\xC0\xAF"};
  auto text = [&] {
    std::string s;
    // Takes zero to four pieces, so empty texts turn up as well. The generator's seed is fixed, so
    // a failing round number can be reproduced.
    for (int n = static_cast<int>(gen() % 5); n > 0; --n) s += pieces[gen() % pieces.size()];
    return s;
  };
  identity_test::SeqRng rng(5);
  const std::vector<DevicePublicHalf> none;
  bool saw_signed = false, saw_refused = false;
  for (int round = 0; round < 24; ++round) {
    auto roster = roster_of(P.owner, {&P.a, &P.b}, 1 + gen() % 9);
    for (auto& m : roster.members) {
      m.display_name = text();
      if (gen() % 2) m.transition_hex = text();
    }
    const auto signed_roster = sign_group_roster(P.owner, roster, rng);
    if (!signed_roster) {
      // A refusal to sign is acceptable only when validation refuses the same roster.
      EXPECT_FALSE(validate_group_roster(roster)) << round;
      saw_refused = true;
      continue;
    }
    saw_signed = true;
    EXPECT_EQ(verify_group_roster(P.owner.public_half(), none, *signed_roster, kVault), roster) << round;
  }
  // Guards against a hollow pass: if the generator gave only good or only bad rosters, one branch
  // above would never have been tested.
  EXPECT_TRUE(saw_signed);
  EXPECT_TRUE(saw_refused);
}

// A signed roster whose text is `n` bytes of filler: sealing checks bounds only.
SignedGroupRoster filler(std::size_t n, std::size_t mldsa = 3309) {
  SignedGroupRoster s;
  s.roster_text.assign(n, '{');
  s.signature.ed_sig.fill(0x11);
  s.signature.mldsa_sig.assign(mldsa, 0x22);
  return s;
}

TEST(GroupRosterFrame, BoundsOfFrameAndSeal) {
  const GroupKey key(seeded<32>(77));
  const auto nonce = seeded<24>(5);

  // A one-byte text gives a frame of 3378: 1 for the text, 64 and 3309 for the two signatures, and
  // 4 more. So 3377 zero bytes are the size of a frame with an empty text, which must be refused.
  std::vector<std::uint8_t> zero_len(3377, 0);
  EXPECT_FALSE(decode_signed_group_frame(zero_len));
  auto one = *encode_signed_group_package({bytes("x"), filler(1).signature});
  EXPECT_EQ(one.size(), 3378u);
  EXPECT_TRUE(decode_signed_group_frame(one));
  // A byte left over after the signatures makes the frame invalid; it is not ignored.
  one.push_back(0);
  EXPECT_FALSE(decode_signed_group_frame(one));

  // 62159 bytes of text plus 3377 make a frame of exactly 65536. Sealing adds the 24-byte nonce
  // and 32 more bytes.
  const auto largest = seal_group_roster(key, kVault, 7, nonce, filler(62159));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 24u + 65536u + 32u);
  const auto opened = open_group_roster(key, kVault, 7, *largest);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->roster_text, filler(62159).roster_text);
  EXPECT_EQ(opened->signature.to_bytes(), filler(1).signature.to_bytes());
  // Epoch, vault and key must each match what was used for sealing; these three lines change one
  // at a time.
  EXPECT_FALSE(open_group_roster(key, kVault, 8, *largest));
  EXPECT_FALSE(open_group_roster(key, kOtherVault, 7, *largest));
  EXPECT_FALSE(open_group_roster(GroupKey(seeded<32>(78)), kVault, 7, *largest));

  // One more byte would make the frame 65537, past the limit. The empty text and the 3308-byte
  // signature below are refused at sealing too, not left for the reader to find.
  EXPECT_FALSE(seal_group_roster(key, kVault, 7, nonce, filler(62160)));
  EXPECT_FALSE(seal_group_roster(key, kVault, 7, nonce, filler(0)));
  EXPECT_FALSE(seal_group_roster(key, kVault, 7, nonce, filler(10, 3308)));
  // 62103 + 3377 + 56 = 65536 for the sealed form, the size the shared metadata test below depends
  // on.
  EXPECT_EQ(seal_group_roster(key, kVault, 7, nonce, filler(62103))->size(), 65536u);

  // Sealing adds 56 bytes, so 55 is too short to hold even an empty frame.
  EXPECT_FALSE(open_group_roster(key, kVault, 7, std::vector<std::uint8_t>(55, 0)));
  // 56 bytes: a sealed empty frame at most, which never decodes.
  EXPECT_FALSE(open_group_roster(key, kVault, 7, std::vector<std::uint8_t>(56, 0)));

  // Every byte of this epoch is different, so the check on the last eight bytes also proves that
  // it is written most significant byte first.
  const auto aad = aad_group_roster(kVault, 0x0102030405060708ull);
  EXPECT_EQ(aad[10], 0x02);
  EXPECT_EQ(aad[12], 17);
  EXPECT_EQ(std::vector<std::uint8_t>(aad.end() - 8, aad.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(GroupRosterFrame, LargestSignedRosterFillsSharedVaultMetadataExactly) {
  namespace v2 = protocol::vault_meta_v0_2;
  const auto& P = people();
  fixtures::VaultKeys keys;
  const GroupKey group(keys.group_key);
  const auto vault = fixtures::vault_id();
  identity_test::SeqRng rng(8);

  auto roster = roster_of(P.owner, {&P.a});
  // The roster has to name the same vault that is passed to verification at the end, or the last
  // check would fail with BadSignature.
  roster.account_number_hash_hex = hex(vault.bytes);
  const auto base_len = encode_group_roster(roster)->size();
  // The subtraction below is unsigned, so a base text already longer than 62103 would wrap to a
  // huge count.
  ASSERT_LT(base_len, 62103u);
  // The letter n needs no escaping, so each one adds exactly one byte to the encoded text.
  row_of(roster, P.a).display_name += std::string(62103 - base_len, 'n');
  ASSERT_EQ(encode_group_roster(roster)->size(), 62103u);

  const auto signed_roster = sign_group_roster(P.owner, roster, rng);
  ASSERT_TRUE(signed_roster);
  const auto sealed = seal_group_roster(group, vault.bytes, keys.epoch, seeded<24>(3), *signed_roster);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), v2::kMaxGroupRosterLen);

  auto meta = keys.shared_meta();
  meta.sealed_group_roster = *sealed;
  const auto file = v2::serialize_vault_meta_ntv6(meta);
  ASSERT_TRUE(file);
  const auto parsed = v2::parse_vault_meta_ntv6(*file);
  ASSERT_TRUE(parsed);
  // Opens with the epoch and sealed bytes read back from the file, so the metadata must preserve
  // both for this to succeed.
  const auto opened = open_group_roster(group, vault.bytes, parsed->group_key_epoch, parsed->sealed_group_roster);
  ASSERT_TRUE(opened);
  const std::vector<DevicePublicHalf> none;
  EXPECT_EQ(verify_group_roster(P.owner.public_half(), none, *opened, vault.bytes), roster);

  // One byte more no longer fits.
  row_of(roster, P.a).display_name += "n";
  // The sealed size is now 65537. Sealing still succeeds because its own limit is on the frame, at
  // 65536 before the 56 added bytes; it is the metadata writer that refuses, so a successful seal
  // doesn't mean the roster can be stored.
  const auto too_big = seal_group_roster(group, vault.bytes, keys.epoch, seeded<24>(3),
                                         *sign_group_roster(P.owner, roster, rng));
  ASSERT_TRUE(too_big);
  meta.sealed_group_roster = *too_big;
  EXPECT_FALSE(v2::serialize_vault_meta_ntv6(meta));
}

}  // namespace

}  // namespace group_roster_test
