// The local roster: reading its JSON whole or not at all, the fixed bytes
// of its text, the insertion rules of an invite, the owner's person id in
// the signed roster, and the merge every device agrees on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "kelo/hex.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "testkit/address_space_cap.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_roster_test {
namespace {

namespace r = kelo_core::plugins::sync::roster;
namespace pi = protocol::person_invite;
using r::LocalRoster;
using r::RosterMemberEntry;
using r::RosterRole;

// The lengths are exactly what the reader demands, two hex characters to a byte: 64 for 32 bytes,
// 2368 for 1184 and 3904 for 1952. Each run repeats a different digit, so a value that lands in
// the wrong field shows up in a comparison.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kKem(2368, '1');
const std::string kEd(64, '2');
const std::string kMldsa(3904, '3');

// Goldens and table texts spell the long hex runs as <A>, <B>, <K>, <E>, <M>.
std::string expand(std::string text) {
  // Every occurrence of a token is replaced, since one entry names <A> both as its key and as its
  // fingerprint. The search goes on behind the inserted run, so inserted text is not scanned
  // again.
  const std::pair<std::string_view, const std::string*> runs[] = {
      {"<A>", &kA}, {"<B>", &kB}, {"<K>", &kKem}, {"<E>", &kEd}, {"<M>", &kMldsa}};
  for (const auto& [token, run] : runs)
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + run->size()))
      text.replace(at, token.size(), *run);
  return text;
}

// The span borrows the characters, so the text must outlive its use. The helpers below pass it
// straight into a call that ends before the text does.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::optional<LocalRoster> parse(const std::string& text) { return r::parse_roster(bytes_of(text)); }
std::string text_of(const kelo::SecretBytes& b) { return std::string(b.begin(), b.end()); }
// A refusal is recorded as a test failure and an empty string is returned, so the caller's
// comparison runs on without dereferencing a missing result.
std::string encode(const LocalRoster& roster) {
  auto text = r::encode_roster(roster);
  EXPECT_TRUE(text);
  return text ? text_of(*text) : std::string();
}

// An entry that passes every check of the reader.
RosterMemberEntry valid_entry(const std::string& fingerprint, std::string name) {
  // Tests change one field of this entry at a time, so a refusal can be put down to that field.
  // The wrapped key "w1" is not hex on purpose: it only has to be non-empty. Role, deleted and the
  // two optional texts keep their defaults.
  RosterMemberEntry e;
  e.fingerprint_hex = fingerprint;
  e.display_name = std::move(name);
  e.wrapped_items_key_hex = "w1";
  e.member_kem_ek_hex = kKem;
  e.member_ed_pk_hex = kEd;
  e.member_mldsa_vk_hex = kMldsa;
  e.version = 1;
  e.joined_at = 1700000000;
  return e;
}

// The fields of one entry's text, each as its raw JSON value.
const char* const kEntryFields =
    R"("fingerprint_hex":"<A>","display_name":"Ann","wrapped_items_key_hex":"w1","member_kem_ek_hex":"<K>",)"
    R"("member_ed_pk_hex":"<E>","member_mldsa_vk_hex":"<M>","version":1,"joined_at":5)";
// A roster of one entry under `key` whose fields are kEntryFields with `edit`
// applied (a replacement of one field's text, or extra fields at the end).
std::string one_entry(const std::string& key, const std::string& fields) {
  return expand("{\"" + key + "\":{" + fields + "}}");
}
// The search runs on the unexpanded text, so a field is named by its token, as in "<E>", and only
// the first match is replaced. A pattern that does not occur is reported, as otherwise the case
// would test the unedited entry without anyone noticing.
std::string with(std::string_view from, std::string_view to) {
  std::string f = kEntryFields;
  const auto at = f.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) f.replace(at, from.size(), to);
  return f;
}
// The extra text has to begin with its own comma, because it is placed directly behind the last
// field.
std::string plus(std::string_view extra) { return std::string(kEntryFields) + std::string(extra); }

// ---- reading ----------------------------------------------------------------------

TEST(RosterRead, EachTextReadsWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string text;
    const char* read_as;  // the display name of the one entry read, or null for nothing
  };
  const std::string upper(64, 'A');
  // Numbers must be plain unsigned integers up to 2^64 - 1, so 1e2 is refused although its value
  // is whole. Null is accepted for the two optional texts but not for role or deleted. A repeated
  // key inside an entry refuses the text, while a repeated top-level key keeps the later entry.
  // The earlier copy, put in at position 1 just behind the brace, must still read as an entry; its
  // key lengths are not held against the text.
  const Case cases[] = {
      {"a valid entry", one_entry("<A>", kEntryFields), "Ann"},
      {"key in upper case", one_entry(upper, with("\"<A>\"", "\"" + upper + "\"")), nullptr},
      {"key upper, fingerprint lower", one_entry(upper, kEntryFields), nullptr},
      {"key differing from its fingerprint", one_entry("<B>", kEntryFields), nullptr},
      {"fingerprint of 63 characters", one_entry(kA.substr(1), with("\"<A>\"", "\"" + kA.substr(1) + "\"")),
       nullptr},
      {"ed key of 63 characters", one_entry("<A>", with("\"<E>\"", "\"" + kEd.substr(1) + "\"")), nullptr},
      {"kem key one character too long",
       one_entry("<A>", with("\"<K>\"", "\"" + kKem + "1\"")), nullptr},
      {"one upper-case letter in the mldsa key",
       one_entry("<A>", with("\"<M>\"", "\"A" + kMldsa.substr(1) + "\"")), nullptr},
      {"empty wrapped key", one_entry("<A>", with(R"("w1")", R"("")")), nullptr},
      {"wrapped key that is not hex", one_entry("<A>", with(R"("w1")", R"("not hex!")")), "Ann"},
      {"role admin", one_entry("<A>", plus(R"(,"role":"admin")")), nullptr},
      {"role null", one_entry("<A>", plus(R"(,"role":null)")), nullptr},
      {"version -1", one_entry("<A>", with(R"("version":1)", R"("version":-1)")), nullptr},
      {"version 1.5", one_entry("<A>", with(R"("version":1)", R"("version":1.5)")), nullptr},
      {"version 1e2", one_entry("<A>", with(R"("version":1)", R"("version":1e2)")), nullptr},
      {"version 2^64", one_entry("<A>", with(R"("version":1)", R"("version":18446744073709551616)")), nullptr},
      {"version 2^64 - 1", one_entry("<A>", with(R"("version":1)", R"("version":18446744073709551615)")), "Ann"},
      {"version with a leading zero", one_entry("<A>", with(R"("version":1)", R"("version":01)")), nullptr},
      {"version as text", one_entry("<A>", with(R"("version":1)", R"("version":"1")")), nullptr},
      {"joined_at 2^64", one_entry("<A>", with(R"("joined_at":5)", R"("joined_at":18446744073709551616)")), nullptr},
      {"deleted as text", one_entry("<A>", plus(R"(,"deleted":"true")")), nullptr},
      {"deleted null", one_entry("<A>", plus(R"(,"deleted":null)")), nullptr},
      {"display name a number", one_entry("<A>", with(R"("Ann")", "7")), nullptr},
      {"previous fingerprint a number", one_entry("<A>", plus(R"(,"previous_fingerprint_hex":5)")), nullptr},
      {"optional texts null", one_entry("<A>", plus(R"(,"previous_fingerprint_hex":null,"transition_hex":null)")),
       "Ann"},
      {"a field twice in one entry", one_entry("<A>", plus(R"(,"display_name":"Bob")")), nullptr},
      {"an unknown key twice in one entry", one_entry("<A>", plus(R"(,"x":1,"x":1)")), nullptr},
      {"an unknown key holding anything", one_entry("<A>", plus(R"(,"x":{"y":[1,{"z":null}]})")), "Ann"},
      {"a raw control byte in a text", one_entry("<A>", with(R"("Ann")", "\"A\x01nn\"")), nullptr},
      {"an escaped control in a text", one_entry("<A>", with(R"("Ann")", R"("A\u0001nn")")), "A\x01nn"},
      {"a text that is not UTF-8", one_entry("<A>", with(R"("Ann")", "\"A\xC3nn\"")), nullptr},
      {"an entry that is not an object", expand(R"({"<A>":5})"), nullptr},
      {"the same top-level key twice: the later entry",
       one_entry("<A>", kEntryFields).insert(1, expand("\"<A>\":{" + with(R"("Ann")", R"("Old")") + "},")), "Ann"},
      {"an earlier copy that fails the checks is replaced",
       one_entry("<A>", kEntryFields).insert(1, expand("\"<A>\":{" + with("\"<E>\"", R"("")") + "},")), "Ann"},
      {"an earlier copy that does not read as an entry",
       one_entry("<A>", kEntryFields).insert(1, expand(R"("<A>":{"display_name":"Old"},)")), nullptr},
      {"trailing x", one_entry("<A>", kEntryFields) + "x", nullptr},
      {"trailing spaces and newlines", one_entry("<A>", kEntryFields) + " \n\r\t\n ", "Ann"},
      {"a second document", one_entry("<A>", kEntryFields) + "{}", nullptr},
      {"top level an array", "[" + one_entry("<A>", kEntryFields) + "]", nullptr},
      {"top level a text", R"("{}")", nullptr},
      {"empty input", "", nullptr},
      {"cut short", one_entry("<A>", kEntryFields).substr(0, 100), nullptr},
  };
  // A refused text must yield nothing at all, not a roster with the bad entry left out. For
  // accepted texts the name tells which copy was kept when the key occurs twice.
  for (const auto& c : cases) {
    const auto got = parse(c.text);
    if (!c.read_as) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ(got->begin()->first, kA) << c.name;
    EXPECT_EQ(got->begin()->second.display_name, c.read_as) << c.name;
  }

  // Every required field, left out in turn.
  for (const char* field : {"fingerprint_hex", "display_name", "wrapped_items_key_hex", "member_kem_ek_hex",
                            "member_ed_pk_hex", "member_mldsa_vk_hex", "version", "joined_at"}) {
    std::string fields = kEntryFields;
    const auto at = fields.find(std::string("\"") + field + "\"");
    ASSERT_NE(at, std::string::npos);
    const auto end = fields.find(",\"", at + 1);
    // The text must stay valid JSON, or the refusal would prove nothing about the missing field.
    // The first field goes with the comma after it, the others with the comma before them, and the
    // last up to the end. For display_name, at is 24 and end is 44, so 21 characters from position
    // 23 are removed.
    fields.erase(at == 0 ? 0 : at - 1, end == std::string::npos ? std::string::npos : end - at + 1);
    EXPECT_FALSE(parse(one_entry("<A>", fields))) << field;
  }
}

TEST(RosterRead, DefaultsAndValuesAreRead) {
  // An empty object is a roster without members, which differs from a text that could not be read.
  // It must also be written back as an object.
  const auto empty = parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(encode(*empty), "{}");
  EXPECT_TRUE(parse(" {\n} \n"));

  auto plain = parse(one_entry("<A>", kEntryFields));
  ASSERT_TRUE(plain);
  RosterMemberEntry want = valid_entry(kA, "Ann");
  want.joined_at = 5;
  EXPECT_EQ(plain->at(kA), want);  // deleted false, role Member, both optionals absent

  // Keys in any order; every field given.
  auto full = parse(expand(
      R"({"<A>":{"joined_at":18446744073709551615,"transition_hex":"t","previous_fingerprint_hex":"<B>",)"
      R"("role":"owner","deleted":true,"version":0,"member_mldsa_vk_hex":"<M>","member_ed_pk_hex":"<E>",)"
      R"("member_kem_ek_hex":"<K>","wrapped_items_key_hex":"w1","display_name":"Zo\u00eb","fingerprint_hex":"<A>"}})"));
  ASSERT_TRUE(full);
  // The escaped letter arrives as two UTF-8 bytes. Version 0 and the largest join time are both
  // inside the accepted range, and the transition "t" shows that this text is not checked for hex.
  want = valid_entry(kA, "Zo\xC3\xAB");
  want.version = 0;
  want.deleted = true;
  want.role = RosterRole::Owner;
  want.previous_fingerprint_hex = kB;
  want.transition_hex = "t";
  want.joined_at = UINT64_MAX;
  EXPECT_EQ(full->at(kA), want);
  EXPECT_EQ(parse(one_entry("<A>", plus(R"(,"role":"member")")))->at(kA).role, RosterRole::Member);
}

// ---- writing ----------------------------------------------------------------------

// An owner entry (role, no deleted) and a deleted member with both optional
// texts and a name that needs escaping.
const char* const kGoldenPair =
    R"({"<A>":{"fingerprint_hex":"<A>","display_name":"Ada","wrapped_items_key_hex":"w1",)"
    R"("member_kem_ek_hex":"<K>","member_ed_pk_hex":"<E>","member_mldsa_vk_hex":"<M>","version":3,)"
    R"("role":"owner","joined_at":1700000000},)"
    R"("<B>":{"fingerprint_hex":"<B>","display_name":"Zo\u00eb \"Z\" \\ \u0001\n",)"
    R"("wrapped_items_key_hex":"w2","member_kem_ek_hex":"<K>","member_ed_pk_hex":"<E>",)"
    R"("member_mldsa_vk_hex":"<M>","version":18446744073709551615,"deleted":true,)"
    R"("previous_fingerprint_hex":"<A>","transition_hex":"0a0b","joined_at":0}})";

// The entries are given with <B> first, while the golden text has <A> first: the written order
// follows the keys and not the order of insertion. The two entries together cover both fields that
// are written only when they differ from their default, role and deleted.
LocalRoster golden_pair() {
  auto owner = valid_entry(kA, "Ada");
  owner.version = 3;
  owner.role = RosterRole::Owner;
  auto gone = valid_entry(kB, "Zo\xC3\xAB \"Z\" \\ \x01\n");
  gone.wrapped_items_key_hex = "w2";
  gone.version = UINT64_MAX;
  gone.deleted = true;
  gone.previous_fingerprint_hex = kA;
  gone.transition_hex = "0a0b";
  gone.joined_at = 0;
  return {{kB, gone}, {kA, owner}};
}

// The non-ASCII letter written as UTF-8, the rest escaped as the writer does.
std::string golden_pair_bytes() {
  // In the raw string the letter is spelt as six characters, a backslash, a u and four digits, and
  // these give way to its two UTF-8 bytes. The control character U+0001 stays escaped, since JSON
  // does not allow it raw inside a string.
  std::string g = expand(kGoldenPair);
  const auto at = g.find("\\u00eb");
  return g.replace(at, 6, "\xC3\xAB");
}

TEST(RosterWrite, GoldenBytes) {
  const std::string want = golden_pair_bytes();
  EXPECT_EQ(encode(golden_pair()), want);
  // Reading and writing again must give the same bytes, so a roster that passes through a device
  // unchanged keeps its text. Comparing the parsed roster as well catches a value that both
  // directions lose in the same way.
  EXPECT_EQ(encode(*parse(want)), want);
  EXPECT_EQ(*parse(want), golden_pair());
  const std::string lone = one_entry("<A>", kEntryFields);
  EXPECT_EQ(encode(*parse(lone)), lone);

  // Written defaults and unknown keys read, and are gone from the text
  // written back.
  for (const char* extra : {R"(,"deleted":false)", R"(,"role":"member")", R"(,"x":{"y":[1,2]})",
                            R"(,"previous_fingerprint_hex":null)", R"(,"deleted":false,"role":"member","z":"")"})
    EXPECT_EQ(encode(*parse(one_entry("<A>", plus(extra)))), lone) << extra;
}

TEST(RosterWrite, WhatTheReaderWouldRefuseIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(LocalRoster&)> edit;
  };
  const Case cases[] = {
      {"key other than its fingerprint", [](LocalRoster& m) { m.at(kA).fingerprint_hex = kB; }},
      {"upper-case fingerprint",
       [](LocalRoster& m) {
         // Key and fingerprint are changed together so that they still agree. Otherwise the entry
         // would be refused for the mismatch and the letter case would go untested.
         const std::string up(64, 'A');
         m.erase(kA);
         m.emplace(up, valid_entry(up, "Ann"));
       }},
      {"empty wrapped key", [](LocalRoster& m) { m.at(kA).wrapped_items_key_hex.clear(); }},
      {"short kem key", [](LocalRoster& m) { m.at(kA).member_kem_ek_hex.pop_back(); }},
      {"ed key not hex", [](LocalRoster& m) { m.at(kA).member_ed_pk_hex[0] = 'g'; }},
      {"long mldsa key", [](LocalRoster& m) { m.at(kA).member_mldsa_vk_hex += "00"; }},
      {"name not UTF-8", [](LocalRoster& m) { m.at(kA).display_name = "\xFF"; }},
      {"transition not UTF-8", [](LocalRoster& m) { m.at(kA).transition_hex = "\xC3"; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh roster that is first shown to be writable, so the refusal
    // comes from the edit. Bob's entry stays valid throughout: one bad entry refuses the whole
    // text and is not simply skipped.
    LocalRoster m{{kA, valid_entry(kA, "Ann")}, {kB, valid_entry(kB, "Bob")}};
    ASSERT_TRUE(r::encode_roster(m));
    c.edit(m);
    EXPECT_FALSE(r::encode_roster(m)) << c.name;
  }
}

// Python's json module reads the text back: strict JSON, the compact form,
// and the very fields that were written.
TEST(RosterWrite, PythonJsonReadsTheSameRoster) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  LocalRoster roster = golden_pair();
  // The all-zero fingerprint sorts before the other two. The name mixes U+2028, a tab, DEL and a
  // four-byte character, which JSON writers treat differently. The previous fingerprint is present
  // but empty, to be told apart from an absent one.
  auto third = valid_entry(std::string(64, '0'), "\xE2\x80\xA8 tab\t \x7F \xF0\x9F\x93\x9D");
  third.previous_fingerprint_hex = "";
  roster.emplace(third.fingerprint_hex, third);

  std::string want;
  // Texts are compared as hex, so a newline or space in a name cannot break the format of one
  // field per line. An absent optional becomes "-", which no hex text can be, while an empty one
  // becomes an empty value.
  const auto text = [](const std::string& s) { return kelo::hex::encode_lower(bytes_of(s)); };
  const auto opt = [&](const std::optional<std::string>& s) { return s ? text(*s) : std::string("-"); };
  for (const auto& [key, e] : roster) {
    const std::pair<const char*, std::string> fields[] = {
        {"fingerprint_hex", text(e.fingerprint_hex)},
        {"display_name", text(e.display_name)},
        {"wrapped_items_key_hex", text(e.wrapped_items_key_hex)},
        {"member_kem_ek_hex", text(e.member_kem_ek_hex)},
        {"member_ed_pk_hex", text(e.member_ed_pk_hex)},
        {"member_mldsa_vk_hex", text(e.member_mldsa_vk_hex)},
        {"version", std::to_string(e.version)},
        {"deleted", e.deleted ? "true" : "false"},
        {"role", e.role == RosterRole::Owner ? "owner" : "member"},
        {"previous_fingerprint_hex", opt(e.previous_fingerprint_hex)},
        {"transition_hex", opt(e.transition_hex)},
        {"joined_at", std::to_string(e.joined_at)},
    };
    for (const auto& [field, value] : fields) want += key + " " + field + " " + value + "\n";
  }

  testkit::TempDir tmp;
  testkit::put_file(tmp / "roster.json", encode(roster));
  // The script prints its own reading of the file, in the same lines and the same order as the
  // expected text built above.
  const std::string cmd = std::string("python3 '") + KELO_TEST_DATA_DIR + "/../oracles/roster_json.py' '" +
                          (tmp / "roster.json").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // Output is gathered piece by piece, so a line longer than the buffer is joined again. The
  // stream ends before pclose is called, and the exit status is checked first, because a script
  // that failed would otherwise show up only as a confusing text difference.
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << cmd;
  EXPECT_EQ(out, want);
}

// ---- insertion --------------------------------------------------------------------

TEST(RosterUpsert, VersionsAreCountedAndTombstonesStay) {
  // The version in the given entry is ignored: 77 becomes 1 for a new member, and the 0 of the
  // renamed entry below becomes 2. The count follows the stored entry only, so a caller cannot set
  // or lower it.
  auto first = valid_entry(kA, "Ann");
  first.version = 77;
  const LocalRoster empty;
  const auto one = r::upsert_member(empty, first);
  EXPECT_TRUE(empty.empty());  // the input is left alone
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at(kA).version, 1u);
  EXPECT_EQ(one.at(kA).display_name, "Ann");

  auto renamed = valid_entry(kA, "Anna");
  renamed.version = 0;
  const auto two = r::upsert_member(one, renamed);
  EXPECT_EQ(two.at(kA).version, 2u);
  EXPECT_EQ(two.at(kA).display_name, "Anna");
  EXPECT_EQ(one.at(kA).version, 1u);

  // Inserting over a deleted entry returns the roster unchanged, with neither name nor version
  // touched. A removed member does not come back through another invite under the same
  // fingerprint.
  LocalRoster tomb = two;
  tomb.at(kA).deleted = true;
  EXPECT_EQ(r::upsert_member(tomb, valid_entry(kA, "Back")), tomb);

  // Another member is added beside, untouched entries kept.
  const auto both = r::upsert_member(two, valid_entry(kB, "Bob"));
  EXPECT_EQ(both.at(kB).version, 1u);
  EXPECT_EQ(both.at(kA), two.at(kA));

  // The counter stops at its ceiling instead of wrapping to 0.
  LocalRoster top = one;
  // Merging prefers the higher version, so an entry that wrapped to 0 would lose to every older
  // copy of itself.
  top.at(kA).version = UINT64_MAX;
  EXPECT_EQ(r::upsert_member(top, valid_entry(kA, "Ann")).at(kA).version, UINT64_MAX);
}

TEST(RosterUpsert, TheOwnerIsAddedOnce) {
  auto owner = valid_entry(kA, "Ada");
  owner.role = RosterRole::Owner;

  const auto added = r::upsert_owner_once({}, owner);
  EXPECT_EQ(added.at(kA).role, RosterRole::Owner);
  EXPECT_EQ(added.at(kA).version, 1u);

  // A later invite leaves the owner entry as it is.
  auto renamed = owner;
  renamed.display_name = "Ada L.";
  EXPECT_EQ(r::upsert_owner_once(added, renamed), added);

  // Any owner entry counts, a deleted one and one under another key alike.
  LocalRoster deleted_owner{{kB, valid_entry(kB, "Old owner")}};
  // The search for an owner goes by role alone. A roster that already has an owner entry under
  // another fingerprint, even a deleted one, gets no second.
  deleted_owner.at(kB).role = RosterRole::Owner;
  deleted_owner.at(kB).deleted = true;
  EXPECT_EQ(r::upsert_owner_once(deleted_owner, owner), deleted_owner);

  // The owner's fingerprint as a live member: replaced, version raised.
  LocalRoster as_member{{kA, valid_entry(kA, "Ada")}};
  // The version goes from 4 to 5, and that matters for merging: at equal versions with all else
  // equal, Member beats Owner, so a promotion left at 4 would be undone by another device's older
  // copy.
  as_member.at(kA).version = 4;
  const auto promoted = r::upsert_owner_once(as_member, owner);
  EXPECT_EQ(promoted.at(kA).role, RosterRole::Owner);
  EXPECT_EQ(promoted.at(kA).version, 5u);

  // ... as a deleted member: the roster stays without an owner.
  as_member.at(kA).deleted = true;
  // The tombstone rule of upsert_member holds here too, so the deleted entry is neither revived
  // nor promoted.
  EXPECT_EQ(r::upsert_owner_once(as_member, owner), as_member);
}

TEST(RosterBackfill, OnlyLiveOwnersWithoutAnIdAreCompleted) {
  // The id begins with a zero byte and contains letters, so a lost leading zero or upper-case
  // output would show in the 32 expected characters.
  const std::array<std::uint8_t, 16> id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::string id_hex = "00112233445566778899aabbccddeeff";
  const auto member = [](const std::string& fp, pi::GroupRosterRole role, pi::GroupMemberState state,
                         std::optional<std::string> person) {
    pi::GroupRosterMember m;
    m.fingerprint_hex = fp;
    m.role = role;
    m.state = state;
    m.person_id_hex = std::move(person);
    return m;
  };
  using pi::GroupMemberState::Live;
  using pi::GroupMemberState::Tombstone;
  using pi::GroupRosterRole::Member;
  using pi::GroupRosterRole::Owner;
  pi::GroupRosterPayload payload;
  payload.members = {
      member(kA, Owner, Live, std::nullopt),             // set
      member(kA, Owner, Live, std::nullopt),             // set too: the walk goes on
      member(kA, Owner, Live, std::string(32, '9')),     // has an id
      member(kA, Owner, Tombstone, std::nullopt),        // removed
      member(kA, Member, Live, std::nullopt),            // not an owner
      member(kB, Owner, Live, std::nullopt),             // another fingerprint
  };
  // The expected payload is copied before the call and differs in two rows only, so the comparison
  // also proves that the other four stay as they were.
  pi::GroupRosterPayload want = payload;
  want.members[0].person_id_hex = id_hex;
  want.members[1].person_id_hex = id_hex;

  // The result tells whether a row was changed. The second call finds no live owner row without an
  // id and returns false, as does a fingerprint that no row has.
  EXPECT_TRUE(r::backfill_owner_person_id(payload, kA, id));
  EXPECT_EQ(payload, want);
  EXPECT_FALSE(r::backfill_owner_person_id(payload, kA, id));
  EXPECT_EQ(payload, want);
  EXPECT_FALSE(r::backfill_owner_person_id(payload, std::string(64, 'c'), id));
}

// ---- merging ----------------------------------------------------------------------

// Merge never checks entries, so short texts keep the law checks cheap; the
// key and the fingerprint stay equal, as every read roster has them.
RosterMemberEntry m_entry(const std::string& fp, std::uint64_t version, std::string name) {
  RosterMemberEntry e;
  e.fingerprint_hex = fp;
  e.display_name = std::move(name);
  e.wrapped_items_key_hex = "w";
  e.member_kem_ek_hex = "k";
  e.member_ed_pk_hex = "e";
  e.member_mldsa_vk_hex = "m";
  e.version = version;
  e.joined_at = 100;
  return e;
}
// The entry is taken by value, so the base entry of the table stays unchanged and variants can be
// made from it in any order.
template <class F>
RosterMemberEntry edited(RosterMemberEntry e, F f) {
  f(e);
  return e;
}
// emplace keeps the first entry of a fingerprint, so a list given here should name each
// fingerprint once.
LocalRoster roster_of(std::initializer_list<RosterMemberEntry> entries) {
  LocalRoster out;
  for (const auto& e : entries) out.emplace(e.fingerprint_hex, e);
  return out;
}

struct MergeCase {
  const char* name;
  LocalRoster a, b, want;
};

std::vector<MergeCase> merge_cases() {
  // Most variants differ from this entry in a single field, so the winner of a case shows how that
  // one field is compared.
  const auto ann = m_entry("f1", 4, "Ann");
  // Greater than v5 under every other field: a wrong order of the steps shows.
  const auto v3 = edited(m_entry("f1", 3, "Zed"), [](auto& e) {
    e.deleted = true;
    e.joined_at = 900;
  });
  const auto v5 = m_entry("f1", 5, "Ann");
  const auto dead = edited(ann, [](auto& e) { e.deleted = true; });
  const auto bob = m_entry("f1", 4, "Bob");
  const auto anna = m_entry("f1", 4, "Anna");
  const auto late = edited(ann, [](auto& e) { e.joined_at = 200; });
  const auto prev = edited(ann, [](auto& e) { e.previous_fingerprint_hex = "f0"; });
  const auto owner = edited(ann, [](auto& e) { e.role = RosterRole::Owner; });
  const auto other = m_entry("f2", 1, "Other");
  const auto third = m_entry("f3", 9, "Third");
  // Entries with the same key compete, and keys held by one side are taken over. Version comes
  // first: the deleted v3 loses to the live v5 although it is greater in name and join time. At
  // equal versions deleted beats live, "Anna" beats its own prefix "Ann", a present text beats an
  // absent one, and Member beats Owner.
  return {
      {"version 3 against 5", roster_of({v3, other}), roster_of({v5}), roster_of({v5, other})},
      {"deleted against live at one version", roster_of({ann}), roster_of({dead}), roster_of({dead})},
      {"Ann against Bob", roster_of({ann, third}), roster_of({bob, other}), roster_of({bob, other, third})},
      {"Ann against Anna", roster_of({ann}), roster_of({anna}), roster_of({anna})},
      {"joined 100 against 200", roster_of({ann}), roster_of({late}), roster_of({late})},
      {"previous key present against absent", roster_of({ann}), roster_of({prev}), roster_of({prev})},
      {"Member against Owner", roster_of({owner}), roster_of({ann}), roster_of({ann})},
      {"an empty roster", roster_of({ann, other}), {}, roster_of({ann, other})},
      {"a roster with itself", roster_of({dead, other, third}), roster_of({dead, other, third}),
       roster_of({dead, other, third})},
      {"keys held by one side each", roster_of({other}), roster_of({third}), roster_of({other, third})},
  };
}

TEST(RosterMerge, TheGreaterEntryWinsInEitherOrder) {
  for (const auto& c : merge_cases()) {
    const auto a = c.a, b = c.b;
    EXPECT_EQ(r::merge_rosters(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(r::merge_rosters(c.b, c.a), c.want) << c.name << " (swapped)";
    EXPECT_EQ(c.a, a);  // inputs untouched
    EXPECT_EQ(c.b, b);
  }
}

TEST(RosterMerge, CommutativeIdempotentAssociativeOverTheTable) {
  // Ten cases of three rosters make 30, so the innermost check runs on 27,000 triples. ASSERT
  // stops at the first broken one and keeps the output short.
  std::vector<LocalRoster> all;
  for (const auto& c : merge_cases())
    for (const auto* x : {&c.a, &c.b, &c.want}) all.push_back(*x);
  for (const auto& x : all) {
    EXPECT_EQ(r::merge_rosters(x, x), x);
    for (const auto& y : all) {
      const auto xy = r::merge_rosters(x, y);
      ASSERT_EQ(xy, r::merge_rosters(y, x));
      // Together with the swap above, this means devices reach the same roster whatever the order
      // in which they receive each other's copies, and merging a copy again changes nothing.
      for (const auto& z : all) ASSERT_EQ(r::merge_rosters(xy, z), r::merge_rosters(x, r::merge_rosters(y, z)));
    }
  }
}

// Each step decides over every later one: the row's field is set high in a
// and low in b, and every later field the other way round.
TEST(RosterMerge, TieBreakStepsComeInTheirOrder) {
  using Set = std::function<void(RosterMemberEntry&, bool high)>;
  // The position in this array is the position in the comparison, so a new field has to be put in
  // its right place here. In the third step 0x80 must count as greater than 0x7F, which a
  // comparison of signed characters would turn round. For role the high value is Member.
  const Set steps[] = {
      [](auto& e, bool h) { e.deleted = h; },
      [](auto& e, bool h) { e.display_name = h ? "Anna" : "Ann"; },
      [](auto& e, bool h) { e.wrapped_items_key_hex = h ? "w\x80" : "w\x7F"; },  // bytes compare unsigned
      [](auto& e, bool h) { e.member_kem_ek_hex = h ? "kb" : "ka"; },
      [](auto& e, bool h) { e.member_ed_pk_hex = h ? "eb" : "ea"; },
      [](auto& e, bool h) { e.member_mldsa_vk_hex = h ? "mb" : "ma"; },
      [](auto& e, bool h) { e.joined_at = h ? 10 : 9; },
      [](auto& e, bool h) { e.previous_fingerprint_hex = h ? "pb" : "pa"; },
      [](auto& e, bool h) { e.transition_hex = h ? "tb" : "ta"; },
      [](auto& e, bool h) { e.role = h ? RosterRole::Member : RosterRole::Owner; },
  };
  constexpr std::size_t kSteps = std::size(steps);
  for (std::size_t k = 0; k < kSteps; ++k) {
    // Both entries start out equal, and steps before k are left alone, so they tie. With k = 0, a
    // is deleted and b is not, while b is greater in the ten fields that follow; a must still win.
    // If two steps changed places, the round for the earlier of them would pick b.
    auto a = m_entry("f1", 1, "");
    auto b = a;
    steps[k](a, true);
    steps[k](b, false);
    for (std::size_t j = k + 1; j < kSteps; ++j) {
      steps[j](a, false);
      steps[j](b, true);
    }
    EXPECT_TRUE(r::roster_tie_break(a, b) > 0) << "step " << k + 1;
    EXPECT_TRUE(r::roster_tie_break(b, a) < 0) << "step " << k + 1;
    EXPECT_EQ(r::merge_rosters(roster_of({b}), roster_of({a})).at("f1"), a) << "step " << k + 1;
  }
  const auto e = m_entry("f1", 1, "Ann");
  EXPECT_TRUE(r::roster_tie_break(e, e) == 0);
  // fingerprint and version are not compared.
  EXPECT_TRUE(r::roster_tie_break(e, edited(e, [](auto& x) {
                // The merge has already settled the version before it needs a tie-break, and the
                // fingerprint is the key under which both entries were found.
                x.version = 9;
                x.fingerprint_hex = "f9";
              })) == 0);
}

// ---- hostile input ----------------------------------------------------------------

TEST(RosterRead, HostileTextsAreRefusedInBoundedTimeAndMemory) {
  constexpr std::size_t kMaxSealed = 65504;
  // 32,752 opening brackets are followed by as many closing ones, so the text is well formed and
  // its depth is the difficulty. A reader that recursed once per bracket without a limit could
  // exhaust its stack.
  std::string arrays(kMaxSealed / 2, '[');
  arrays += std::string(kMaxSealed / 2, ']');
  // The same depth where an unknown key would otherwise be skipped whole.
  const std::string head = expand("{\"<A>\":{" + std::string(kEntryFields) + ",\"x\":");
  // The two closing braces are taken off first. A remainder of odd size gets one space, so that
  // the brackets split into equal halves and the text fills the limit exactly, which the assertion
  // below confirms.
  const std::size_t room = kMaxSealed - head.size() - 2;
  const std::string in_entry = head + std::string(room % 2, ' ') + std::string(room / 2, '[') +
                               std::string(room / 2, ']') + "}}";
  ASSERT_EQ(in_entry.size(), kMaxSealed);
  const std::string long_number = one_entry("<A>", with(R"("version":1)", "\"version\":1" + std::string(60000, '0')));
  const std::string long_key = "{\"" + std::string(1u << 20, 'a') + "\":" + "{" + expand(kEntryFields) + "}}";
  // Moderate nesting under an unknown key still reads.
  EXPECT_TRUE(parse(one_entry("<A>", plus(",\"x\":" + std::string(20, '[') + std::string(20, ']')))));

  const std::pair<const char*, const std::string*> cases[] = {
      {"nested arrays", &arrays},
      {"nested arrays inside an entry", &in_entry},
      {"a 60,000-digit number", &long_number},
      {"a key of 1 MiB", &long_key},
  };
  // The texts are built before the cap is set, so the limit of 64 MiB bears on the reading and not
  // on preparing the input. A cap that could not be set fails the test only on platforms where it
  // is marked usable.
  const testkit::AddressSpaceCap cap(64u << 20);
  ASSERT_TRUE(cap.set() || !testkit::kAddressSpaceCapUsable);
  for (const auto& [name, text] : cases) {
    // The steady clock is not moved by changes of the system time. The limit of two seconds is far
    // above the normal run, so it catches growth out of proportion to the input and not a slow
    // machine.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(parse(*text)) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << name;  // milliseconds here
  }
}

}  // namespace

}  // namespace sync_roster_test
