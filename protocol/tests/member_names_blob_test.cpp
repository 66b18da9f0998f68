// Member names: the signed message, verification and removal, partition,
// the merge rules (with rows that do not verify never beating rows that do),
// the exact JSON form with its name rules, and the sealed "KLO5" blob.
#include <gtest/gtest.h>

#include <random>

#include "identity_records_fixtures.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/member_names_blob.hpp"

namespace member_names_blob_test {

namespace {

using namespace identity_records;
using namespace protocol::member_names_blob;

// The owner has a key pair but no person id here, because the owner takes part only as the signer
// of removals.
struct World {
  PersonKeyPair alice = person(31);
  PersonKeyPair owner = person(32);
  PersonKeyPair bob = person(33);
  PersonId alice_id = seeded<16>(60);
  PersonId bob_id = seeded<16>(61);
};
const World& world() {
  // Built on the first call and then shared, so the tests see the same keys; const keeps one test
  // from changing them for another.
  static const World w;
  return w;
}

// The signature has the right length, 6746 hex digits for 3373 bytes, but is only a repeated
// character. Such a row passes the form rules with a lower-case hex digit, yet does not verify.
MemberNameEntry row(std::string name, std::uint64_t version, bool tombstone = false, char sig = 'a') {
  return MemberNameEntry{std::move(name), version, tombstone, std::string(6746, sig)};
}

// Alice and Bob are members; the owner may sign removals.
NameSigners signers_of_members() {
  const auto& w = world();
  return NameSigners{protocol::device_binding_blob::signer_table(
                         {{hex(w.alice_id), w.alice.public_half()}, {hex(w.bob_id), w.bob.public_half()}}),
                     w.owner.public_half()};
}

TEST(MemberNameSignature, MessageVerifyAndRemoval) {
  const auto& w = world();
  // The message is a 20-byte label, the 16-byte person id, an 8-byte big-endian version, one
  // tombstone byte and then the name. With no name that is 45 bytes, and version 0x0203 ends in 02
  // 03 at bytes 42 and 43.
  const auto m = member_name_signed_bytes(w.alice_id, 0x0203, true, "");
  EXPECT_EQ(m.size(), 45u);
  EXPECT_EQ(text(std::span(m).first(20)), protocol::labels::MEMBER_NAME_SIG);
  EXPECT_TRUE(std::equal(w.alice_id.begin(), w.alice_id.end(), m.begin() + 20));
  EXPECT_EQ(m[42], 0x02);
  EXPECT_EQ(m[43], 0x03);
  EXPECT_EQ(m[44], 0x01);
  const auto named = member_name_signed_bytes(w.alice_id, 1, false, "Alicé");
  // The name is counted in UTF-8 bytes: five letters, but the accented one takes two.
  EXPECT_EQ(named.size(), 45u + 6u);
  EXPECT_EQ(text(std::span(named).subspan(45)), "Alicé");

  identity_test::SeqRng rng(5);
  const auto entry = sign_member_name(w.alice, w.alice_id, 3, false, "Alice", rng);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Alice");
  EXPECT_EQ(entry->signature_hex.size(), 6746u);
  // The signature covers id and name, so the same entry fails under another id, another key or a
  // changed name.
  EXPECT_TRUE(verify_member_name(w.alice.public_half(), w.alice_id, *entry));
  EXPECT_FALSE(verify_member_name(w.alice.public_half(), w.bob_id, *entry));
  EXPECT_FALSE(verify_member_name(w.owner.public_half(), w.alice_id, *entry));
  auto renamed = *entry;
  renamed.name = "Alicf";
  EXPECT_FALSE(verify_member_name(w.alice.public_half(), w.alice_id, renamed));
  EXPECT_FALSE(verify_member_removal(w.alice.public_half(), w.alice_id, *entry)) << "a live row is no removal";

  const auto removal = sign_member_name(w.owner, w.bob_id, 4, true, "", rng);
  EXPECT_TRUE(verify_member_removal(w.owner.public_half(), w.bob_id, *removal));
  EXPECT_FALSE(verify_member_removal(w.owner.public_half(), w.alice_id, *removal));

  // One row for each outcome: Alice's row verifies with her own key, Bob's removal with the
  // owner's key, and "zz" names nobody in the member table even though its entry is genuine.
  MemberNamesMap map{{hex(w.alice_id), *entry}, {hex(w.bob_id), *removal}, {"zz", *entry}};
  const auto owner_half = w.owner.public_half();
  // Bob is left out on purpose, so his row can be verified only through the removal signer.
  // Passing a null signer below moves him to the unverified list.
  std::map<std::string, protocol::person_key::PersonPublicHalf> members{{hex(w.alice_id), w.alice.public_half()}};
  const auto parts = partition_verified(map, members, &owner_half);
  EXPECT_EQ(parts.verified.size(), 2u);
  EXPECT_EQ(parts.unverified, std::vector<std::string>{"zz"});
  const auto no_remover = partition_verified(map, members, nullptr);
  EXPECT_EQ(no_remover.unverified, (std::vector<std::string>{hex(w.bob_id), "zz"}));
  // This count comes from the raw map and involves no verification: "zz" is counted beside Alice,
  // and only Bob's tombstone is dropped.
  EXPECT_EQ(live_member_names(map).size(), 2u);
}

TEST(MemberNameMerge, RulesAreOrderIndependent) {
  struct Case {
    const char* name;
    MemberNameEntry a, b;
    bool b_wins;
  };
  // The rows follow the order of the tie-breaks: version, tombstone, name, then signature text.
  // The tombstone row shows that the flag is compared before the name, since an empty name would
  // otherwise lose to "Al".
  const std::vector<Case> cases = {
      {"higher version", row("Zed", 1), row("Al", 2), true},
      {"tombstone at equal version", row("", 2, true), row("Al", 2), false},
      {"longer name when one is a prefix", row("Ann", 2), row("Anna", 2), true},
      {"greater name", row("Bea", 2), row("Ann", 2), false},
      {"greater signature for equal names", row("Ann", 2, false, 'b'), row("Ann", 2, false, 'c'), true},
  };
  // Neither row verifies (the signatures are noise), so the rules between
  // alike rows decide.
  const auto signers = signers_of_members();
  const std::string k = hex(world().alice_id);
  for (const auto& c : cases) {
    // The second pass swaps the two sides, so a merge that simply preferred local or incoming rows
    // would fail one of the passes.
    for (int order = 0; order < 2; ++order) {
      const MemberNamesMap local{{k, order == 0 ? c.a : c.b}, {std::string(32, '2'), row("Local", 1)}};
      const MemberNamesMap incoming{{k, order == 0 ? c.b : c.a}, {std::string(32, '3'), row("Incoming", 1)}};
      const auto merged = merge_member_names(local, incoming, signers);
      // The contested key plus one key found only on each side. Rows without a rival are kept even
      // though they do not verify.
      EXPECT_EQ(merged.size(), 3u);
      EXPECT_EQ(merged.at(k), c.b_wins ? c.b : c.a) << c.name << " order " << order;
    }
  }
}

TEST(MemberNameMerge, UnverifiedRowNeverBeatsVerifiedRow) {
  const auto& w = world();
  identity_test::SeqRng rng(7);
  const auto signers = signers_of_members();
  const std::string k = hex(w.alice_id);
  // The genuine row is at version 5; the rows below are set at, or above, that version so that the
  // plain tie-breaks would favour them.
  const auto real = *sign_member_name(w.alice, w.alice_id, 5, false, "Alice", rng);

  // Bob (any member) tries to replace or clear Alice's name: her signature
  // moved onto a tombstone, an unsigned rename far ahead, same-version rows
  // that the alike-row rules would prefer, and rows really signed, but by
  // Bob, or by the owner on a live row (the owner vouches only for removals).
  auto moved_sig = real;
  // The signature still covers version 5, the live flag and "Alice", so changing these fields
  // makes it invalid while the higher version would win on the plain rules.
  moved_sig.version = 6;
  moved_sig.tombstone = true;
  moved_sig.name.clear();
  struct Attack {
    const char* name;
    MemberNameEntry row;
  };
  const std::vector<Attack> attacks = {
      {"her signature on a tombstone", moved_sig},
      {"unsigned rename far ahead", row("Mallory", 99)},
      {"unsigned tombstone at her version", row("", 5, true)},
      {"greater name at her version", row("Zed", 5)},
      {"same name, greater signature text", MemberNameEntry{"Alice", 5, false, std::string(6746, 'f')}},
      {"Bob signs her rename", *sign_member_name(w.bob, w.alice_id, 7, false, "Mallory", rng)},
      {"Bob signs her removal", *sign_member_name(w.bob, w.alice_id, 7, true, "", rng)},
      {"owner signs a live rename", *sign_member_name(w.owner, w.alice_id, 8, false, "Mallory", rng)},
  };
  for (const auto& a : attacks) {
    // Guards the premise: if a row did verify, its losing or winning would say nothing about
    // unverified rows.
    ASSERT_FALSE(name_verifies(signers, k, a.row)) << a.name;
    for (int order = 0; order < 2; ++order) {
      const MemberNamesMap mine{{k, real}}, theirs{{k, a.row}};
      const auto merged =
          order == 0 ? merge_member_names(mine, theirs, signers) : merge_member_names(theirs, mine, signers);
      EXPECT_EQ(merged.at(k), real) << a.name << " order " << order;
    }
  }

  // Between rows that both verify the alike-row rules still hold: her newer
  // name, her own withdrawal and the owner's removal each win, from either side.
  struct Later {
    const char* name;
    MemberNameEntry row;
  };
  // These rows have versions 8, 6 and 6 against the genuine row's 5, so the version rule decides
  // once both sides verify.
  const std::vector<Later> later = {
      {"her newer name", *sign_member_name(w.alice, w.alice_id, 8, false, "Alicia", rng)},
      {"her withdrawal", *sign_member_name(w.alice, w.alice_id, 6, true, "", rng)},
      {"owner's removal", *sign_member_name(w.owner, w.alice_id, 6, true, "", rng)},
  };
  for (const auto& l : later) {
    ASSERT_TRUE(name_verifies(signers, k, l.row)) << l.name;
    for (int order = 0; order < 2; ++order) {
      const MemberNamesMap mine{{k, real}}, theirs{{k, l.row}};
      const auto merged =
          order == 0 ? merge_member_names(mine, theirs, signers) : merge_member_names(theirs, mine, signers);
      EXPECT_EQ(merged.at(k), l.row) << l.name << " order " << order;
    }
  }
}

// True if a signer set can be built from a lookup alone or from nothing. It is a template so that
// an expression that does not compile makes it false instead of stopping the build. Giving the
// removal signer a default would turn it true and fail the check below.
template <class Signers>
concept BuildsWithoutRemovalSigner =
    requires(protocol::device_binding_blob::SignerLookup lookup) { Signers{lookup}; } || requires { Signers{}; };

// The owner's removal of a member's name (v6) beats the member's own older
// name (v5) whatever lookup the caller pairs with the removal signer, which
// no signer set can leave out.
TEST(MemberNameMerge, OwnerRemovalBeatsSelfSignedRowWithEveryLookup) {
  namespace db = protocol::device_binding_blob;
  EXPECT_FALSE(BuildsWithoutRemovalSigner<NameSigners>);

  const auto& w = world();
  identity_test::SeqRng rng(9);
  const std::string k = hex(w.alice_id);
  const auto own_name = *sign_member_name(w.alice, w.alice_id, 5, false, "Alice", rng);
  const auto removal = *sign_member_name(w.owner, w.alice_id, 6, true, "", rng);
  const auto alice = w.alice.public_half(), bob = w.bob.public_half(), owner = w.owner.public_half();
  struct Case {
    const char* name;
    db::SignerLookup lookup;
  };
  // The lookup decides only whether her own name verifies. Where it yields her key, both rows
  // verify and version 6 beats 5; where it yields nobody or another key, the removal is the only
  // verified row. The removal wins on both paths.
  const std::vector<Case> cases = {
      {"no lookup", nullptr},
      {"a lookup that finds nobody", [](std::string_view) { return std::optional<PersonPublicHalf>{}; }},
      {"fixed: the named member", db::fixed_signer(alice)},
      {"fixed: the owner", db::fixed_signer(owner)},
      {"fixed: another member", db::fixed_signer(bob)},
      {"table of the members", db::signer_table({{hex(w.alice_id), alice}, {hex(w.bob_id), bob}})},
      {"table naming the owner for her id", db::signer_table({{hex(w.alice_id), owner}})},
      {"list by fingerprint (matches no person id)", db::signer_list({alice, bob})},
  };
  for (const auto& c : cases) {
    // The owner's key is passed separately from the lookup, so the removal verifies even when the
    // lookup is empty.
    const NameSigners signers{c.lookup, owner};
    for (int order = 0; order < 2; ++order) {
      const MemberNamesMap mine{{k, own_name}}, theirs{{k, removal}};
      const auto merged =
          order == 0 ? merge_member_names(mine, theirs, signers) : merge_member_names(theirs, mine, signers);
      EXPECT_EQ(merged.at(k), removal) << c.name << " order " << order;
    }
  }
}

TEST(MemberNamesMapForm, NameRulesAndExactJson) {
  const std::string k(32, 'a');
  const std::string sig(6746, 'f');
  std::string accented;
  // Each letter is two bytes, so 32 letters reach the 64-byte limit exactly.
  for (int i = 0; i < 32; ++i) accented += "é";
  ASSERT_EQ(accented.size(), 64u);

  struct Case {
    const char* name;
    MemberNameEntry entry;
    bool valid;
  };
  // A live name needs 1 to 64 bytes of valid UTF-8, and a tombstone needs an empty name. The cut
  // name is 63 bytes, within the limit, so only its lone lead byte can fail it. The broken
  // sequences are a two-byte form of "/", the surrogate U+D800 and U+110000. The short signature
  // has an even number of digits, so its length alone is at fault.
  const std::vector<Case> cases = {
      {"empty live name", row("", 1), false},
      {"65-byte name", row(std::string(65, 'x'), 1), false},
      {"64-byte name", row(std::string(64, 'x'), 1), true},
      {"64 bytes of two-byte letters", row(accented, 1), true},
      {"65 bytes with a two-byte letter", row(accented + "x", 1), false},
      {"four-byte letter", row("\xf0\x9f\x98\x80", 1), true},
      {"cut inside a character", row(accented.substr(0, 63), 1), false},
      {"overlong slash", row("a\xc0\xaf", 1), false},
      {"surrogate", row("\xed\xa0\x80", 1), false},
      {"above U+10FFFF", row("\xf4\x90\x80\x80", 1), false},
      {"named tombstone", row("x", 1, true), false},
      {"empty tombstone", row("", 1, true), true},
      {"upper-case signature", row("x", 1, false, 'A'), false},
      {"short signature", MemberNameEntry{"x", 1, false, std::string(6744, 'a')}, false},
  };
  for (const auto& c : cases) {
    const MemberNamesMap map{{k, c.entry}};
    EXPECT_EQ(encode_member_names_map(map).has_value(), c.valid) << c.name;
  }
  // Person ids used as keys must be lower-case hex too.
  EXPECT_EQ(encode_member_names_map({{std::string(32, 'A'), row("x", 1)}}).error(), MemberNamesBlobError::InvalidMap);

  const MemberNamesMap map{{k, row("Q\"\n", 7, false, 'f')}};
  const auto json = encode_member_names_map(map);
  ASSERT_TRUE(json);
  // The text is compared whole, which fixes the field order, the absence of spaces and the escapes
  // for the quote and the newline.
  EXPECT_EQ(*json, "{\"" + k + "\":{\"name\":\"Q\\\"\\n\",\"version\":7,\"tombstone\":false,\"signature_hex\":\"" + sig +
                       "\"}}");
  EXPECT_EQ(parse_member_names_map(bytes(*json)), map);
  EXPECT_EQ(parse_member_names_map(bytes("{}"))->size(), 0u);

  // Works on a copy and replaces the first match. The searched text must occur, since replacing at
  // a position that was not found throws.
  auto edit = [&](std::string from, std::string to) {
    auto t = *json;
    return bytes(t.replace(t.find(from), from.size(), to));
  };
  // An added field and an array in place of the object are NotCanonical, while a missing field is
  // InvalidMap.
  EXPECT_EQ(parse_member_names_map(edit("\"version\":7", "\"version\":7,\"extra\":1")).error(),
            MemberNamesBlobError::NotCanonical);
  EXPECT_EQ(parse_member_names_map(edit("\"tombstone\":false,", "")).error(), MemberNamesBlobError::InvalidMap);
  EXPECT_EQ(parse_member_names_map(bytes("{\"" + k + "\":[\"Q\",7,false,\"" + sig + "\"]}")).error(),
            MemberNamesBlobError::NotCanonical);
}

// Random names built from well-formed and broken UTF-8, around the length
// limit, on live rows and tombstones: whatever the encoder accepts reads back
// equal, as a map and sealed; what it refuses is refused when sealing too.
TEST(MemberNamesMapForm, WhatEncodesReadsBackEqual) {
  // The fixed seed repeats the same draws on each run, which keeps the accepted and refused counts
  // at the end stable.
  std::mt19937_64 gen(0x4e41);
  identity_test::SeqRng rng(10);
  const auto key = seeded<32>(44);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    MemberNamesMap map;
    // Zero to three rows, so the empty map is covered as well.
    const auto rows = gen() % 4;
    for (std::size_t r = 0; r < rows; ++r) {
      MemberNameEntry e;
      e.tombstone = gen() % 4 == 0;
      // About half of the tombstones get an empty name, which is their only valid form; other rows
      // aim at 0 to 69 bytes, on both sides of the limit of 64. The last piece added may overshoot
      // the target.
      const std::size_t target = e.tombstone && gen() % 2 == 0 ? 0 : gen() % 70;
      // Mostly well-formed pieces; now and then one that is not UTF-8.
      while (e.name.size() < target) {
        // One draw in six picks from the whole table, the rest only from its leading well-formed
        // part. The table must therefore keep its well-formed pieces first.
        const std::size_t i = gen() % 6 == 0 ? gen() % std::size(kTextPieces) : gen() % kWellFormedPieces;
        e.name += kTextPieces[i];
      }
      e.version = random_version(gen);
      e.signature_hex = maybe_bent(gen, random_lower_hex(gen, 6746), 16);
      map[maybe_bent(gen, random_lower_hex(gen, 32), 16)] = std::move(e);
    }
    const bool ok = round_trips(
        map, encode_member_names_map, parse_member_names_map,
        [&](const auto& m) { return encode_member_names_blob(rng, key, kVault, 1, m); },
        [&](const auto& b) { return decode_member_names_blob(key, kVault, 1, b); }, round);
    // Both branches name a variable, so the increment applies to the chosen counter itself.
    ++(ok ? accepted : refused);
  }
  // Both sides of the encoder's rules were exercised.
  EXPECT_GT(accepted, 40);
  // Without these floors the test could pass while the generator produced only valid maps, or only
  // invalid ones.
  EXPECT_GT(refused, 40);
}

// 200,000 keys, where a quadratic duplicate check took a minute.
TEST(MemberNamesBlob, WideMapsAreRefusedQuickly) {
  const auto key = seeded<32>(45);
  expect_wide_maps_refused_quickly(
      kPlaintextCap,
      [&](const auto& plain) {
        // Seals the given plaintext directly, past the map encoder and its rules. Magic,
        // associated data and epoch must match what the decoder expects; otherwise it would stop
        // before reaching the map, and InvalidMap would not be the error.
        return protocol::blob_envelope::encode_blob_envelope(key, protocol::blob_envelope::make_magic("KLO5"), 1,
                                                             aad_member_names_blob(kVault, 1), kPlaintextCap, plain);
      },
      [&](const auto& blob) { return decode_member_names_blob(key, kVault, 1, blob); },
      MemberNamesBlobError::InvalidMap);
}

TEST(MemberNamesBlob, SealOpenAndRefusals) {
  const auto key = seeded<32>(41);
  const MemberNamesMap map{{std::string(32, 'b'), row("Bea", 2)}};
  const auto blob = encode_member_names_blob(key, kVault, 5, map);
  ASSERT_TRUE(blob);
  EXPECT_EQ(text(std::span(*blob).first(4)), "KLO5");
  EXPECT_EQ((*blob)[5], 1);
  EXPECT_EQ(decode_member_names_blob(key, kVault, 5, *blob), map);
  auto longer = *blob;
  longer.push_back(0);
  EXPECT_EQ(decode_member_names_blob(key, kVault, 5, longer), map) << "trailing bytes are not examined";

  // Returns a changed copy, so each row differs from the good blob in one byte.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = *blob;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::uint64_t epoch;
    MemberNamesBlobError error;
  };
  // The errors come in stages. Losing the last byte is a LengthMismatch, but a 33-byte piece is
  // Truncated. Byte 30 is the high byte of the declared length, so a 1 there exceeds the cap and
  // is reported before the mismatch with the real size. A wrong epoch shows only when the blob is
  // opened, because the epoch is authenticated, not compared.
  const std::vector<Case> cases = {
      {"epoch 0", *blob, 0, MemberNamesBlobError::ZeroEpoch},
      {"short", std::vector<std::uint8_t>(blob->begin(), blob->begin() + 33), 5, MemberNamesBlobError::Truncated},
      {"magic", with(3, '1'), 5, MemberNamesBlobError::BadMagic},
      {"version", with(4, 2), 5, MemberNamesBlobError::UnsupportedVersion},
      {"format 2", with(5, 2), 5, MemberNamesBlobError::UnsupportedFormat},
      {"declared length too large", with(30, 1), 5, MemberNamesBlobError::TooLarge},
      {"cut short", std::vector<std::uint8_t>(blob->begin(), blob->end() - 1), 5, MemberNamesBlobError::LengthMismatch},
      {"other epoch", *blob, 6, MemberNamesBlobError::AeadFailure},
  };
  for (const auto& c : cases) {
    const auto r = decode_member_names_blob(key, kVault, c.epoch, c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The vault id is bound in the same way as the epoch: the wrong one is an authentication
  // failure, with no error of its own.
  EXPECT_EQ(decode_member_names_blob(key, kOtherVault, 5, *blob).error(), MemberNamesBlobError::AeadFailure);
  EXPECT_EQ(encode_member_names_blob(key, kVault, 0, map).error(), MemberNamesBlobError::ZeroEpoch);
  // Sealing applies the same map rules as the plain encoder; a live row with an empty name is
  // refused before a blob exists.
  EXPECT_EQ(encode_member_names_blob(key, kVault, 1, {{std::string(32, 'b'), row("", 1)}}).error(),
            MemberNamesBlobError::InvalidMap);
  // Byte 12 is the length of the label that follows: 17 bytes from 13 to 29. The 16-byte vault id
  // then starts at 13 + 17 = 30, and the epoch fills bytes 46 to 53 in big-endian order, so 9
  // lands in byte 53.
  const auto aad = aad_member_names_blob(kVault, 9);
  EXPECT_EQ(aad[12], 17);
  EXPECT_EQ(text(std::span(aad).subspan(13, 17)), protocol::labels::AAD_MEMBER_NAMES);
  EXPECT_TRUE(std::equal(kVault.begin(), kVault.end(), aad.begin() + 30));
  EXPECT_EQ(aad[53], 9);
}

}  // namespace

}  // namespace member_names_blob_test
