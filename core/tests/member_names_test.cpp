/*
 * Checks the member-names store from the bottom up: deriving the subkey tier from the group key
 * and vault metadata, the rules for a typed and for a shown name, then set, clear and list against
 * a vault directory on disk. The store tests first call unlock() to put a slot and perhaps a
 * person session into the shared state, run a command through env(), and then read
 * vault.member-names back with stored() to see what was really written. The hooks' bump count
 * shows which commands reported a local change. Python and a JavaScript oracle serve as
 * independent references for normalisation, sealing and signatures.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo_core/group_tier.hpp"
#include "member_names_rig.hpp"
#include "testkit/oracle.hpp"

namespace member_names_test {

namespace {

using namespace member_names_rig;
namespace gt = kelo_core::plugins::group_tier;
using Kind = mn::MemberNamesErrorKind;
using device_records::LogCapture;
using protocol::subkey::GroupPurpose;

// Whole error objects are compared as compact text, so a wrong or extra detail field fails a test
// just as a wrong kind does. Keys come out in alphabetical order, hence "detail" before "kind" in
// the expectations.
std::string err_json(const mn::MemberNamesError& e) { return mn::to_json_value(e).dump(); }

// --- the group tier ------------------------------------------------------------

class GroupTier : public SharedVault {};

// A group key alone makes no tier: the metadata must be readable and carry a group tail. Metadata
// cut off after 200 bytes is reported like metadata that never had a tail, while a missing file
// stays an I/O failure.
TEST_F(GroupTier, TheMetadataDecidesWhetherThereIsATier) {
  const auto& v = fixture_vault();
  const struct {
    const char* name;
    std::optional<std::vector<std::uint8_t>> meta;  // none: no file
    std::string expect;
  } cases[] = {
      {"never shared", v.ntv5, "NoGroupTail"},
      {"truncated", std::vector<std::uint8_t>(v.ntv6.begin(), v.ntv6.begin() + 200), "NoGroupTail"},
      {"missing", std::nullopt, "Io/NotFound"},
  };
  for (const auto& c : cases) {
    // The fixture's constructor has already written shared metadata, so it must go first, or the
    // "missing" case would find a valid file.
    std::filesystem::remove(root / "vault.meta");
    if (c.meta) put_meta(*c.meta);
    auto got = gt::resolve_group_tier(io, root, v.group_key, GroupPurpose::MemberNamesKey);
    ASSERT_FALSE(got) << c.name;
    std::string text(gt::to_string(got.error().kind));
    // An I/O failure also names its cause, giving "Io/NotFound"; the other kinds stand alone.
    if (got.error().kind == gt::GroupTierErrorKind::Io) text += "/" + std::string(kelo_format::to_string(got.error().io));
    EXPECT_EQ(text, c.expect) << c.name;
  }
  // The stores give the missing tail a failure of their own.
  put_meta(v.ntv5);
  EXPECT_EQ(err_json(mn::resolve_names_from_group_key(io, root, v.group_key).error()), R"({"kind":"NotASharedVault"})");
  std::filesystem::remove(root / "vault.meta");
  EXPECT_EQ(err_json(mn::resolve_names_from_group_key(io, root, v.group_key).error()),
            R"({"detail":"NotFound","kind":"Io"})");
}

// The subkeys are pinned to fixed values because a changed derivation would leave existing files
// unopenable, even though writing and reading back with the new code would still agree.
TEST_F(GroupTier, KeysPerPurposeAndTheMetadatasBinding) {
  const auto& v = fixture_vault();
  // HKDF-SHA256 (zero salt) of the group key with "kelo-sk0.2" and the
  // purpose label, computed apart with Python's hmac.
  EXPECT_EQ(hex(names_key->key.span()), "b93836de194a724b81db23d8ee1b706b7496dcdf5ecd574531a5540daa586954");
  // The purpose alone separates this key from the names key: group key, vault id and epoch are the
  // same as for names_key. The per-store helpers below must reach the same bytes as the general
  // derivation.
  const auto bindings = gt::derive_group_tier(v.group_key, names_key->vault_id, 1, GroupPurpose::DeviceBindingKey);
  EXPECT_EQ(hex(bindings.key.span()), "1256cd0171c67e43cdbbccbe735eb497c7b3c17b09258105f22e49a6158944d6");
  EXPECT_EQ(hex(kelo_core::plugins::device_binding::bindings_key_for_group(v.group_key, names_key->vault_id, 1).key.span()),
            hex(bindings.key.span()));
  EXPECT_EQ(hex(mn::names_key_for_group(v.group_key, names_key->vault_id, 1).key.span()), hex(names_key->key.span()));

  // A key of another epoch still gets the metadata's vault id and epoch.
  const auto other_key = seeded<32>(99);
  // Resolving does not compare the group key with the metadata. A different key still yields a
  // tier, with the metadata's vault id and epoch but another subkey, so success here does not mean
  // that the files will open.
  auto tier = gt::resolve_group_tier(io, root, other_key, GroupPurpose::MemberNamesKey);
  ASSERT_TRUE(tier);
  const auto meta = *protocol::vault_meta_ntv7::parse_b2b_tail_any(v.ntv6);
  EXPECT_EQ(tier->tier.vault_id, meta.meta.account_number_hash.bytes);
  EXPECT_EQ(tier->tier.key_epoch, meta.group_key_epoch);
  EXPECT_NE(hex(tier->tier.key.span()), hex(names_key->key.span()));
  EXPECT_EQ(tier->meta.group_key_epoch, meta.group_key_epoch);
}

// --- display names ---------------------------------------------------------------

TEST(CanonicalName, TheRulesOfATypedName) {
  const std::string e_acute = "e\xCC\x81";  // e + U+0301
  // The no-break space, the ideographic space and U+0085 count as white space and are trimmed at
  // the ends. The zero-width space does not, so it stays part of the name.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B", nel = "\xC2\x85";
  const std::string three = "\xE2\x82\xAC";  // U+20AC, three bytes
  std::string twenty_two;
  // 22 characters of three bytes make 66 bytes, which is over the limit of 64: the limit counts
  // bytes, not characters.
  for (int i = 0; i < 22; ++i) twenty_two += three;
  // Trimming comes before the other rules: 64 letters between two spaces pass, and a trailing tab
  // and newline vanish while a newline inside the name is refused. Some literals are split because
  // a \x escape takes in every hex digit that follows; "\x07da" would be read as one escape
  // instead of a control byte and "da".
  const struct {
    std::string typed;
    std::string expect;  // the canonical name, or the error JSON
  } cases[] = {
      {e_acute, "\xC3\xA9"},
      {"  Ada  ", "Ada"},
      {"Ada  Lovelace", "Ada  Lovelace"},
      {nbsp + "Ada" + nbsp, "Ada"},
      {nel + "Ada" + ideographic + "\t\n", "Ada"},
      {zwsp + "Ada", zwsp + "Ada"},
      {"   ", R"({"kind":"NameEmpty"})"},
      {ideographic, R"({"kind":"NameEmpty"})"},
      {"", R"({"kind":"NameEmpty"})"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {" " + std::string(64, 'a') + " ", std::string(64, 'a')},
      {std::string(65, 'a'), R"({"detail":{"max":64},"kind":"NameTooLong"})"},
      {twenty_two, R"({"detail":{"max":64},"kind":"NameTooLong"})"},
      {"A\x07" "da", R"({"kind":"NameInvalid"})"},
      {"A\xC2\x9B" "da", R"({"kind":"NameInvalid"})"},                   // U+009B
      {"Ada\xE2\x80\xAE" "ecal", R"({"kind":"NameInvalid"})"},           // U+202E
      {"Ada\xE2\x81\xA6" "x", R"({"kind":"NameInvalid"})"},              // U+2066
      {"Ada\nLovelace", R"({"kind":"NameInvalid"})"},
      {"Ada\x7F", R"({"kind":"NameInvalid"})"},
      {"Ada\xE2\x80\xA8" "x", R"({"kind":"NameInvalid"})"},              // U+2028 inside
      {"\xD8\x9C" "Ada", R"({"kind":"NameInvalid"})"},                   // U+061C
      {"Ada\xE2\x80\x8F", R"({"kind":"NameInvalid"})"},                  // U+200F
      {"Ada\xFF", R"({"kind":"NameInvalid"})"},                          // not UTF-8
  };
  for (const auto& c : cases) {
    auto got = mn::canonical_name(c.typed);
    EXPECT_EQ(got ? *got : err_json(got.error()), c.expect) << testing::PrintToString(c.typed);
  }
}

// Python's NFC of each line of `lines`.
std::vector<std::string> python_nfc(const std::vector<std::string>& lines) {
  // The names travel as comma-separated hex in one argument, so the shell sees nothing that needs
  // quoting, whatever bytes a name holds.
  std::string hexes;
  for (const auto& l : lines) hexes += (hexes.empty() ? "" : ",") + hex(std::span(reinterpret_cast<const std::uint8_t*>(l.data()), l.size()));
  // The line break inside the script is needed: Python does not accept a for statement after an
  // import on the same line.
  const std::string cmd =
      "python3 -c 'import sys,unicodedata\nfor h in sys.argv[1].split(\",\"): "
      "print(unicodedata.normalize(\"NFC\", bytes.fromhex(h).decode()).encode().hex())' " + hexes;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result makes the caller's size check fail, so a missing answer cannot pass as
  // agreement.
  if (!p) return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::string h(buf);
    while (!h.empty() && h.back() == '\n') h.pop_back();
    std::string text;
    // Two digits give one byte: "c3a9" becomes 0xC3 0xA9. The bound i + 1 < size keeps substr from
    // reading a lone last digit as a byte.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) text += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    out.push_back(text);
  }
  pclose(p);
  return out;
}

TEST(CanonicalName, ComposesAsPythonsUnicodedataDoes) {
  // Not every row composes. The Angstrom sign becomes U+00C5 and the two jamo one syllable, but
  // the ligature stays because NFC leaves compatibility forms alone, and the last pair stays
  // because its composed form is excluded from composition. The stacked marks are reordered, dot
  // below first.
  const std::vector<std::string> typed = {
      "e\xCC\x81", "A\xCC\x8A" "ngstr\xC3\xB6m", "\xE1\x84\x80\xE1\x85\xA1",  // Hangul jamo
      "\xE2\x84\xAB", "o\xCC\x88\xCC\xA3", "\xEF\xAC\x81" "ne",                // Angstrom sign, stacked marks, ligature
      "Zo\xC3\xAB", "\xE0\xA4\x95\xE0\xA4\xBC",
  };
  const auto expect = python_nfc(typed);
  // Must stop the test here, since the loop indexes expect by the positions of typed.
  ASSERT_EQ(expect.size(), typed.size()) << "python3 did not answer";
  for (std::size_t i = 0; i < typed.size(); ++i) {
    auto got = mn::canonical_name(typed[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, expect[i]) << i;
  }
}

// A stored name may come from another member, so showing it replaces what typing would refuse
// instead of failing. The replacement is per character, not per byte: the three bytes of U+202E
// become a single U+FFFD.
TEST(CanonicalName, WhatAShownNameMends) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string stored, shown;
  } cases[] = {
      {"Ada", "Ada"},
      {"Ada\xE2\x80\xAE" "ecal", "Ada" + fffd + "ecal"},
      {"A\nB\x07" "C", "A" + fffd + "B" + fffd + "C"},
      {"\xE2\x81\xA6" "x\xE2\x81\xA9", fffd + "x" + fffd},
      {"Ada\xFF", "Ada" + fffd},
      {"\xC3\xA9 \xE2\x80\x8B", "\xC3\xA9 \xE2\x80\x8B"},
  };
  for (const auto& c : cases) EXPECT_EQ(mn::display_name(c.stored), c.shown) << testing::PrintToString(c.stored);
}

// --- the store and its commands ------------------------------------------------------

class MemberNames : public SharedVault {
 protected:
  kelo::Result<mn::MemberNamesMap, mn::MemberNamesError> set(std::string_view name) {
    return mn::member_names_set_mine(env(), name);
  }
  kelo::Result<mn::MemberNamesMap, mn::MemberNamesError> clear() { return mn::member_names_clear_mine(env()); }
  kelo::Result<mn::MemberNamesMap, mn::MemberNamesError> list() { return mn::member_names_list(env()); }
  // Reads the file past the commands, so removals, which list() leaves out, are visible here. The
  // file must open under names_key, the tier resolved when the fixture was built.
  mn::MemberNamesMap stored() { return *mn::read_member_names_in_dir(io, root, *names_key); }
  const std::string ada_key = hex(kAdaId);
};

TEST_F(MemberNames, VersionsCountEveryChange) {
  unlock(true, &ada(), kAdaId);
  // Listing before any name was set gives an empty map and must not create the file.
  EXPECT_EQ(*list(), mn::MemberNamesMap{});
  EXPECT_FALSE(std::filesystem::exists(root / "vault.member-names"));
  const struct {
    const char* step;
    std::uint64_t version;
    bool tombstone;
    const char* name;
  } steps[] = {{"set", 1, false, "Ada"}, {"set", 2, false, "Ada L."}, {"clear", 3, true, ""}, {"set", 4, false, "Ada"}};
  for (const auto& s : steps) {
    // The two leading spaces show that set stores the canonical name: "  Ada" is written as "Ada".
    auto live = std::string(s.step) == "set" ? set(std::string("  ") + s.name) : clear();
    ASSERT_TRUE(live) << s.version;
    const auto entry = stored().at(ada_key);
    EXPECT_EQ(entry.version, s.version);
    EXPECT_EQ(entry.tombstone, s.tombstone);
    EXPECT_EQ(entry.name, s.name);
    // Holds for the removal too: a tombstone is signed like a name, with its own version.
    EXPECT_TRUE(names_blob::verify_member_name(ada().public_half(), kAdaId, entry));
    // The answer and a later list hold live entries only.
    EXPECT_EQ(live->contains(ada_key), !s.tombstone);
    EXPECT_EQ(list()->contains(ada_key), !s.tombstone);
    EXPECT_EQ(stored().size(), 1u);
  }
  // One bump for each of the four changes; the list calls in between add none.
  EXPECT_EQ(hooks.bumps, 4);
}

TEST_F(MemberNames, VersionEdgeCases) {
  unlock(true, &ada(), kAdaId);
  // Clearing with no entry writes a removal of version 1.
  ASSERT_TRUE(clear());
  EXPECT_EQ(stored().at(ada_key).version, 1u);
  EXPECT_TRUE(stored().at(ada_key).tombstone);

  // The largest version stays where it is.
  const auto top = std::numeric_limits<std::uint64_t>::max();
  // Adding one to this version would wrap to 0 and make the newest entry look the oldest. The
  // version therefore stays put while the name is still replaced.
  write_names({{ada_key, name_entry(ada(), kAdaId, top, false, "Ada")}});
  ASSERT_TRUE(set("Ada again"));
  EXPECT_EQ(stored().at(ada_key).version, top);
  EXPECT_EQ(stored().at(ada_key).name, "Ada again");

  // A key in upper case is another key (the file's codec admits none, but
  // the rule does not lean on that).
  std::string upper = ada_key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const mn::MemberNamesMap shouty = {{upper, name_entry(ada(), kAdaId, 7, false, "Shouty")}};
  // The lookup is by exact text, so the lower-case key finds nothing and starts at 1, while the
  // upper-case key continues from 7 to 8.
  EXPECT_EQ(mn::next_version(shouty, ada_key), 1u);
  EXPECT_EQ(mn::next_version(shouty, upper), 8u);
}

// Reading the version and writing the file must be one step. If both threads could read version 5,
// both would write 6 and one change would be lost.
TEST_F(MemberNames, TwoSetsAtOnceAreSerialised) {
  unlock(true, &ada(), kAdaId);
  write_names({{ada_key, name_entry(ada(), kAdaId, 5, false, "Ada")}});
  std::uint64_t got[2] = {};
  std::thread a([&] { got[0] = mn::member_names_set_mine_with_dir(io, root, state, "One")->at(ada_key).version; });
  std::thread b([&] { got[1] = mn::member_names_set_mine_with_dir(io, root, state, "Two")->at(ada_key).version; });
  a.join();
  b.join();
  // Which thread goes first is open, so only the pair of versions is checked, not who got which.
  EXPECT_EQ(std::min(got[0], got[1]), 6u);
  EXPECT_EQ(std::max(got[0], got[1]), 7u);
  EXPECT_EQ(stored().at(ada_key).version, 7u);
}

TEST_F(MemberNames, OtherMembersEntriesAreWrittenBackAsTheyWere) {
  unlock(true, &ada(), kAdaId);
  // Bob's entry, and one no roster key would verify: both kept byte for byte.
  auto forged = name_entry(eve(), kBobId, 9, false, "Not Bob");
  // The second entry is signed by Eve over Bob's id and filed under Eve's key, and Eve is not in
  // the roster. A set must carry it along unchanged, since it replaces the caller's own entry
  // only.
  const mn::MemberNamesMap others = {{hex(kBobId), name_entry(bob(), kBobId, 3, false, "Bob")},
                                     {hex(kEveId), forged}};
  write_names(others);
  auto live = set("Ada");
  ASSERT_TRUE(live);
  auto after = stored();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.at(hex(kBobId)), others.at(hex(kBobId)));
  EXPECT_EQ(after.at(hex(kEveId)), forged);
  // The answer drops removals but does not filter by signature, so the entry that would not verify
  // is counted too.
  EXPECT_EQ(live->size(), 3u);

  // The answer: keys in order, the entry's four fields, peer text mended.
  write_names({{hex(kBobId), name_entry(bob(), kBobId, 3, false, "Bob\xE2\x80\xAE" "x")},
               {ada_key, name_entry(ada(), kAdaId, 2, true, "")}});
  const auto json = nlohmann::json::parse(mn::member_names_json_text(*list()));
  ASSERT_EQ(json.size(), 1u);
  // Compares the raw text because parsing loses the order of the fields; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(mn::member_names_json_text(*list()).rfind(R"({")" + hex(kBobId) + R"(":{"name":"Bob)", 0), 0u);
  EXPECT_EQ(json[hex(kBobId)]["name"], "Bob\xEF\xBF\xBDx");
  EXPECT_EQ(json[hex(kBobId)]["version"], 3);
  EXPECT_EQ(json[hex(kBobId)]["tombstone"], false);
  EXPECT_EQ(json[hex(kBobId)]["signature_hex"], stored().at(hex(kBobId)).signature_hex);
  // Mending touches the answer only. The signature belongs to the stored name, so it is verified
  // against the file's entry, not the text shown.
  EXPECT_TRUE(names_blob::verify_member_name(bob().public_half(), kBobId, stored().at(hex(kBobId))));
}

// A set or clear rewrites the whole map, so going on from an unreadable file as if it were empty
// would destroy the other members' entries. Sealing for the next epoch and plain damage lead to
// the same error.
TEST_F(MemberNames, AnUnreadableStoreIsNeverOverwritten) {
  unlock(true, &ada(), kAdaId);
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"another epoch", [&] { write_names({{hex(kBobId), name_entry(bob(), kBobId, 1, false, "Bob")}}, 1); }},
      {"damaged", [&] { testkit::put_file(root / "vault.member-names", "KLO5 and then nothing that opens"); }},
  };
  for (const auto& c : cases) {
    c.plant();
    const auto bytes = names_file();
    const std::pair<const char*, std::function<kelo::Result<mn::MemberNamesMap, mn::MemberNamesError>()>> calls[] = {
        {"list", [&] { return list(); }}, {"set", [&] { return set("Ada"); }}, {"clear", [&] { return clear(); }}};
    for (const auto& [what, call] : calls) {
      // A fresh capture for each call, so the count of one means that every command logs the event
      // itself, exactly once.
      LogCapture log;
      auto got = call();
      ASSERT_FALSE(got) << c.name << " " << what;
      EXPECT_EQ(err_json(got.error()), R"({"kind":"StoreUnreadable"})") << c.name << " " << what;
      EXPECT_EQ(log.count(R"(event="member_names_undecryptable")"), 1u) << c.name << " " << what;
      EXPECT_EQ(names_file(), bytes) << c.name << " " << what;
    }
  }
  EXPECT_EQ(hooks.bumps, 0);
}

TEST_F(MemberNames, WhoMayListAndWhoMayChange) {
  const auto set_and_clear = [&] {
    return err_json(set("Ada").error()) + " " + err_json(clear().error());
  };
  // Locked: all three refuse.
  EXPECT_EQ(err_json(list().error()), R"({"kind":"SlotNotUnlocked"})");
  // A missing person session gives the same error as a locked vault, as the case further down
  // shows.
  EXPECT_EQ(set_and_clear(), R"({"kind":"SlotNotUnlocked"} {"kind":"SlotNotUnlocked"})");
  // A personal vault.
  unlock(false, &ada(), kAdaId);
  EXPECT_EQ(err_json(list().error()), R"({"kind":"NotASharedVault"})");
  EXPECT_EQ(set_and_clear(), R"({"kind":"NotASharedVault"} {"kind":"NotASharedVault"})");
  // A shared vault without a person session: listed, not changed.
  unlock(true);
  write_names({{hex(kBobId), name_entry(bob(), kBobId, 1, false, "Bob")}});
  EXPECT_EQ(list()->size(), 1u);
  EXPECT_EQ(set_and_clear(), R"({"kind":"SlotNotUnlocked"} {"kind":"SlotNotUnlocked"})");
  // A shared vault whose metadata lost its group tail.
  unlock(true, &ada(), kAdaId);
  // The slot still holds the group key, so the refusal comes from the metadata, which is read
  // again for the call.
  put_meta(fixture_vault().ntv5);
  EXPECT_EQ(err_json(list().error()), R"({"kind":"NotASharedVault"})");
  put_meta(shared_meta(usual_roster()));
  // Name rules come before the file is read, and leave it alone.
  const auto bytes = names_file();
  EXPECT_EQ(err_json(set(" \xE3\x80\x80 ").error()), R"({"kind":"NameEmpty"})");
  EXPECT_EQ(err_json(set(std::string(65, 'x')).error()), R"({"detail":{"max":64},"kind":"NameTooLong"})");
  EXPECT_EQ(err_json(set("Ada\xE2\x80\xAE").error()), R"({"kind":"NameInvalid"})");
  EXPECT_EQ(names_file(), bytes);
  EXPECT_EQ(hooks.bumps, 0);
  // No data directory.
  kelo_core::testing::FakeHost bare;
  // The vault is still unlocked in state; only the host differs, so the missing directory alone
  // causes the refusal.
  const kelo_core::CommandEnv no_dir{rt, state, bare, io, hooks, nullptr};
  EXPECT_EQ(err_json(mn::member_names_list(no_dir).error()), R"({"kind":"SlotNotUnlocked"})");
  // A set that writes tells the sync loop once.
  ASSERT_TRUE(set("Ada"));
  // The count is still one after all the refused calls above, so none of them reported a change.
  EXPECT_EQ(hooks.bumps, 1);
}

// The sealed map and each entry's signature, checked by the reference
// libraries: the subkey derived from the group key there, the message
// rebuilt from the entry's fields.
TEST_F(MemberNames, ReferenceLibrariesOpenTheFileAndVerifyTheEntry) {
  ASSERT_TRUE(testkit::oracles_available());
  unlock(true, &ada(), kAdaId);
  // Must be the seed that ada() is built from, or the oracle would derive another member's keys
  // and reject the signatures.
  const auto s = seeds_of(42);
  // The order matters: the set comes first, so the second round checks a removal that replaces a
  // real name.
  for (const bool removal : {false, true}) {
    ASSERT_TRUE(removal ? clear() : set("Zo\xC3\xAB \"Z\""));
    nlohmann::json in;
    in["member"] = {{"kem_seed", hex(s.kem)}, {"ed_seed", hex(s.ed)}, {"mldsa_seed", hex(s.mldsa)}};
    in["vault"] = hex(names_key->vault_id);
    const auto bytes = names_file();
    in["names"] = {{"group_key", hex(fixture_vault().group_key)},
                   {"epoch", names_key->key_epoch},
                   {"blob", hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))}};
    const auto run = testkit::run_oracle("identity_records.mjs", in.dump());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    EXPECT_TRUE(out["checks"]["names_blob_opens"].get<bool>()) << removal;
    EXPECT_TRUE(out["checks"]["names_signatures"].get<bool>()) << removal;
    // Beyond opening the file, the plaintext found by the oracle must equal this side's encoding
    // of the map byte for byte.
    EXPECT_EQ(out["names_plain"], *names_blob::encode_member_names_map(stored())) << removal;
  }
}

}  // namespace

}  // namespace member_names_test
