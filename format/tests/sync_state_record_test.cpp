/*
 * Checks the sync state text codec, the capped observation log, the folding of one cycle's work
 * into a stored record, and the two small records for content epoch and sync config. JSON goes
 * through decode into a record whose fields are compared, and encoded text is compared with
 * reference files, decoded again or searched for keys. The fold tests build three records: base is
 * where the cycle began, current is where it ended, disk is what was stored meanwhile, and
 * adopt_cycle_changes merges the difference between the first two into the third. The journal
 * tests then hold fold_changes plus apply_cycle_changes to that same result, so the two paths must
 * be changed together.
 */
#include "kelo_format/sync_state_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelo_format/content_epoch_record.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_state_record_test {

namespace {

using namespace kelo_format::sync_state;
using Err = SyncStateDecodeError;

// Callers pass a bare file name. The directory macro must come from the build, and the name is
// joined below its sync_state folder.
std::string read_data(const std::string& name) {
  return testkit::read_text(std::string(KELO_TEST_DATA_DIR) + "/sync_state/" + name);
}

// The span borrows the characters, so the text behind it must outlive the decode call. A string
// literal does, and a temporary string lasts until the end of the full expression it is made in.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

kelo::Result<SyncState, Err> decode(std::string_view s) { return decode_sync_state(bytes(s)); }

// Reference texts written by Python's json.dumps(obj, indent=2)
// (tests/data/sync_state/make_references.py).
TEST(SyncStateRecord, WritesTheTextPythonWrites) {
  // An empty object must decode to a default record, which shows that no top-level key is
  // required.
  const auto empty = decode("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SyncState{});
  EXPECT_EQ(encode_sync_state(SyncState{}).value(), read_data("default.json"));

  const std::string full = read_data("full.json");
  const auto record = decode(full);
  ASSERT_TRUE(record);
  // This is 2^64 - 1, the largest cursor that fits. A reader that went through a double would
  // round it to 2^64, so the value also proves that integers are read exactly.
  EXPECT_EQ(record->cursor, 18446744073709551615ull);
  ASSERT_TRUE(record->owner_device);
  // A present owner_device may still lack this key. The optional inside the entry is empty while
  // the outer one is set.
  EXPECT_FALSE(record->owner_device->entry.device_mldsa_vk);
  // A quote, a tab and a backslash each need a JSON escape, so this value exercises unescaping
  // here and escaping in the encode below.
  EXPECT_EQ(record->own_identity_code, "own \"code\"\t\\");
  // The comparison is byte for byte, so key order, indentation and escapes must match the
  // reference and not merely parse to equal values.
  EXPECT_EQ(encode_sync_state(*record).value(), full);
}

TEST(SyncStateRecord, OtherOrderWhitespaceAndUnlistedKeysReadTheSameRecord) {
  // The input differs from written text in several ways at once: leading blank, CRLF at the end,
  // another key order, blob bb before aa, unlisted keys at two levels, and null for two optional
  // fields.
  const auto loose = decode(
      " {\"rekey_rebase_pending\" : true,\"extra\":{\"deep\":[1,{\"x\":null}]},\n"
      "\"blobs\":{\"bb\":{\"content_nonce_hex\":\"n\",\"version\":2,\"more\":1},"
      "\"aa\":{\"version\":1,\"content_nonce_hex\":\"m\",\"doc_heads_hex\":[]}},"
      "\"own_identity_code\":null,\"owner_device\":null,\"cursor\":5}\r\n");
  ASSERT_TRUE(loose);
  SyncState want;
  want.cursor = 5;
  want.rekey_rebase_pending = true;
  // The braces fill version, nonce and document heads in that order. Blob aa had an empty heads
  // array and bb had no such key, yet both must give an empty list.
  want.blobs["aa"] = {1, "m", {}};
  want.blobs["bb"] = {2, "n", {}};
  EXPECT_EQ(*loose, want);
  const std::string text = encode_sync_state(*loose).value();
  // Blob ids are written in sorted order whatever order they were read in, so equal records give
  // equal text.
  EXPECT_LT(text.find("\"aa\""), text.find("\"bb\""));
  // Unlisted keys are skipped on reading and not stored, so decoding and encoding again loses
  // them.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // An absent optional is left out instead of being written as null, and below an empty heads list
  // is left out instead of being written as [].
  EXPECT_EQ(text.find("own_identity_code"), std::string::npos);
  EXPECT_EQ(text.find("doc_heads_hex"), std::string::npos);
}

// Blob ids are data, so a second "aa" replaces the first and version 2 stays. That differs from
// the named fields of a record or of a blob entry, where a repeat is refused with DuplicateKey.
TEST(SyncStateRecord, RepeatedBlobIdKeepsTheLaterMember) {
  const auto r = decode(
      "{\"blobs\":{\"aa\":{\"version\":1,\"content_nonce_hex\":\"x\"},"
      "\"aa\":{\"version\":2,\"content_nonce_hex\":\"y\"}}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->blobs.at("aa"), (BlobSyncState{2, "y", {}}));
}

TEST(SyncStateRecord, RefusesWhatTheFormatRefuses) {
  struct Case {
    const char* text;
    Err want;
  };
  // Null is refused for fields that are not optional. A number with a leading minus is WrongType,
  // even -0, while a fraction, an exponent or 2^64 (one past the largest cursor) is Malformed.
  // Repeated named keys are refused even when both values agree or the key is unlisted. A byte
  // order mark, text after the closing brace, empty input and invalid UTF-8 are Malformed, while a
  // well-formed array at the top is WrongType.
  const Case cases[] = {
      {"{\"cursor\":null}", Err::WrongType},
      {"{\"blobs\":null}", Err::WrongType},
      {"{\"corpus_complete\":null}", Err::WrongType},
      {"{\"vv_log\":null}", Err::WrongType},
      {"{\"pending_orphan_tombstones\":null}", Err::WrongType},
      {"{\"cursor\":-1}", Err::WrongType},
      {"{\"cursor\":-0}", Err::WrongType},
      {"{\"cursor\":1.0}", Err::Malformed},
      {"{\"cursor\":1e3}", Err::Malformed},
      {"{\"cursor\":18446744073709551616}", Err::Malformed},
      {"{\"cursor\":\"1\"}", Err::WrongType},
      {"{\"corpus_complete\":1}", Err::WrongType},
      {"{\"cursor\":1,\"cursor\":1}", Err::DuplicateKey},
      {"{\"x\":1,\"x\":2}", Err::DuplicateKey},
      {"{\"blobs\":{\"aa\":{\"version\":1}}}", Err::MissingKey},
      {"{\"blobs\":{\"aa\":{\"content_nonce_hex\":\"x\"}}}", Err::MissingKey},
      {"{\"blobs\":{\"aa\":{\"version\":1,\"version\":1,\"content_nonce_hex\":\"x\"}}}", Err::DuplicateKey},
      {"{\"vv_log\":[{\"head_id_hex\":\"h\"}]}", Err::MissingKey},
      {"{\"vv_log\":[{\"head_id_hex\":\"h\",\"version_vector\":[{\"device_id_hex\":\"d\"}]}]}", Err::MissingKey},
      {"{\"pending_orphan_tombstones\":[{\"blob_id_hex\":\"b\",\"base_version\":1}]}", Err::MissingKey},
      {"{\"owner_device\":{\"device_id_hex\":\"d\"}}", Err::WrongType},
      {"\xEF\xBB\xBF{}", Err::Malformed},
      {"{} {}", Err::Malformed},
      {"{}x", Err::Malformed},
      {"", Err::Malformed},
      {"[]", Err::WrongType},
      {"{\"device_id_hex\":\"\xff\"}", Err::Malformed},
  };
  for (const auto& c : cases) {
    const auto r = decode(c.text);
    // The assertion must come before error(), which may be asked for only when the result holds
    // one. The text is printed because a failure here ends the test and the remaining rows do not
    // run.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(SyncStateRecord, AnyTextIsStoredAndTheWriterRefusesNonUtf8) {
  // Users check the device id; the record keeps whatever it was given.
  const auto r = decode("{\"device_id_hex\":\"not hex\",\"vv_log\":[{\"head_id_hex\":\"h\",\"version_vector\":[]}]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_id_hex, "not hex");
  EXPECT_EQ(r->vv_log.size(), 1u);

  SyncState bad;
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is invalid. It sits
  // in a map key here and in a field value below, since the writer has to check both.
  bad.blobs["\xc3"] = {};
  EXPECT_EQ(encode_sync_state(bad).error(), SyncStateEncodeError::InvalidText);
  SyncState bad_token;
  bad_token.owner_member_token_hex = std::string("\xff", 1);
  EXPECT_FALSE(encode_sync_state(bad_token));
}

TEST(SyncStateRecord, DepthOfUnlistedValuesIsBounded) {
  // The brackets balance, so nesting is the sole ground for refusal. Reading that recursed once
  // per bracket without a limit could exhaust the stack at 100000 levels. Which error comes back
  // is left open.
  std::string deep = "{\"x\":";
  deep += std::string(100000, '[');
  deep += std::string(100000, ']');
  deep += "}";
  EXPECT_FALSE(decode(deep));
}

// ---- observation log ------------------------------------------------------------

using Vv = std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>>;

// Puts n into the first two bytes, high byte first, so the hex form starts with n in four digits:
// 300 would give 012c. Heads stay distinct for n below 65536, and larger values would wrap.
std::array<std::uint8_t, 32> head(std::uint32_t n) {
  std::array<std::uint8_t, 32> h{};
  h[0] = static_cast<std::uint8_t>(n >> 8);
  h[1] = static_cast<std::uint8_t>(n);
  return h;
}

TEST(SyncStateObservations, RepeatIsDroppedAndTheLogKeepsTheNewest256) {
  SyncState s;
  // Only the first byte of the device id is given. Aggregate initialisation zeroes the other 15,
  // which is why 30 zeros follow "ab" in the hex below.
  Vv vv{{std::array<std::uint8_t, 16>{0xAB}, 3}};
  s.record_observation(head(1), vv);
  s.record_observation(head(1), vv);
  ASSERT_EQ(s.vv_log.size(), 1u);
  EXPECT_EQ(s.vv_log[0].head_id_hex, "0001" + std::string(60, '0'));
  EXPECT_EQ(s.vv_log[0].version_vector[0].device_id_hex, "ab" + std::string(30, '0'));
  vv[0].second = 4;  // same head, another vector: a new observation
  s.record_observation(head(1), vv);
  EXPECT_EQ(s.vv_log.size(), 2u);

  SyncState t;
  // Each round uses a new head, so none of the 300 counts as a repeat and the size below shows the
  // cap alone.
  for (std::uint32_t i = 0; i < 300; ++i) t.record_observation(head(i), vv);
  ASSERT_EQ(t.vv_log.size(), 256u);
  EXPECT_EQ(t.vv_log.front().head_id_hex.substr(0, 4), "002c");  // 44 = 300 - 256
  EXPECT_EQ(t.vv_log.back().head_id_hex.substr(0, 4), "012b");   // 299
}

// ---- the cycle fold ------------------------------------------------------------

OrphanTombstone tomb(const char* id, std::uint64_t v = 1) { return {id, v, "n"}; }

// The fold is a three-way merge. Where current differs from base, the cycle's change goes to disk;
// where they agree, disk keeps its own value. Blobs are compared key by key and tombstones entry
// by entry, so a command's additions survive beside the cycle's.
TEST(SyncStateFold, CycleChangesWinAndCommandChangesSurvive) {
  SyncState base;
  base.cursor = 10;
  base.blobs["kept"] = {1, "a", {}};
  base.blobs["changed"] = {1, "a", {}};
  base.blobs["removed"] = {1, "a", {}};
  // "settled" is missing from current later on, which marks it as removed by the cycle. "pending"
  // stays in both and must stay on disk.
  base.pending_orphan_tombstones = {tomb("settled"), tomb("pending")};
  base.meta_baseline_hex = "m1";

  SyncState current = base;  // what the cycle ended with
  current.blobs["changed"] = {2, "b", {"h"}};
  current.blobs.erase("removed");
  current.blobs["new"] = {1, "c", {}};
  // "both" is added here with version 1 and on disk with version 5, so the fold meets the same
  // blob id from two sides.
  current.pending_orphan_tombstones = {tomb("pending"), tomb("both", 1), tomb("cycle")};
  current.corpus_complete = true;
  // Clearing an optional is a change like any other: base held "m1", so disk must lose the value,
  // not keep it.
  current.meta_baseline_hex.reset();
  current.rekey_rebase_pending = true;

  SyncState disk = base;  // what commands wrote meanwhile
  disk.cursor = 99;  // the cycle left the cursor alone: the command's value stays
  disk.blobs["changed"] = {7, "cmd", {}};
  // A command rewrote this blob after the cycle began. The removal still wins, so the fold does
  // not compare versions to pick a side.
  disk.blobs["removed"] = {8, "cmd", {}};
  disk.blobs["command"] = {1, "cmd", {}};
  disk.pending_orphan_tombstones.push_back(tomb("command"));
  disk.pending_orphan_tombstones.push_back(tomb("both", 5));
  disk.device_id_hex = "dev";
  disk.last_success_at_ms = 123;

  disk.adopt_cycle_changes(base, current);

  EXPECT_EQ(disk.cursor, 99u);
  EXPECT_EQ(disk.blobs.at("changed"), (BlobSyncState{2, "b", {"h"}}));  // the cycle's value wins
  EXPECT_FALSE(disk.blobs.contains("removed"));                         // the cycle's removal wins
  EXPECT_EQ(disk.blobs.at("command").content_nonce_hex, "cmd");         // a command's key survives
  EXPECT_EQ(disk.blobs.at("new").content_nonce_hex, "c");
  EXPECT_EQ(disk.blobs.at("kept").content_nonce_hex, "a");
  // Disk held settled, pending, command, both(5). The fold drops settled, finds the id "both"
  // already stored and leaves version 5 in place, then appends cycle. The comparison is ordered,
  // so stored entries come first and new ones go to the end.
  const std::vector<OrphanTombstone> tombs{tomb("pending"), tomb("command"), tomb("both", 5), tomb("cycle")};
  EXPECT_EQ(disk.pending_orphan_tombstones, tombs);  // "both" once, with the stored content
  EXPECT_TRUE(disk.corpus_complete);
  EXPECT_FALSE(disk.meta_baseline_hex);
  EXPECT_TRUE(disk.rekey_rebase_pending);
  EXPECT_EQ(disk.device_id_hex, "dev");
  EXPECT_EQ(disk.last_success_at_ms, 123u);
}

TEST(SyncStateFold, ChangedFieldsTakeTheCyclesValue) {
  // Base stays at its defaults, so whatever current sets counts as the cycle's change: the cursor
  // goes from 0 to 4 and overrides the 3 on disk.
  SyncState base, current, disk;
  disk.cursor = 3;
  disk.vv_log = {{"command", {}}};
  current.cursor = 4;
  current.vv_log = {{"cycle", {{"d", 1}}}};
  disk.adopt_cycle_changes(base, current);
  EXPECT_EQ(disk.cursor, 4u);
  // The log is taken over whole when the cycle changed it. The command's entry disappears, unlike
  // a command's blob or tombstone, which would survive.
  EXPECT_EQ(disk.vv_log, current.vv_log);
}

// ---- a fold's changes as a journal entry ---------------------------------------------

// The fold's changes, applied to the record it was computed on, give what
// adopt_cycle_changes gives, and survive their text unchanged.
TEST(SyncStateFoldChanges, ApplyingThemIsTheFold) {
  Vv vv{{std::array<std::uint8_t, 16>{0xAB}, 3}};
  // Filled to exactly the cap of 256, so one further observation has to push the oldest out.
  SyncState full_log;
  for (std::uint32_t i = 0; i < 256; ++i) full_log.record_observation(head(i), vv);

  // The three records share a type, so a swapped order still compiles. Cases list disk first, as
  // fold_changes does, whereas adopt_cycle_changes is called on disk and takes base, then current.
  struct Case {
    const char* name;
    SyncState disk, base, current;
  };
  std::vector<Case> cases;
  {
    // The cases of the fold test above: command changes meanwhile.
    SyncState base;
    base.cursor = 10;
    base.blobs["kept"] = {1, "a", {}};
    base.blobs["changed"] = {1, "a", {}};
    base.blobs["removed"] = {1, "a", {}};
    base.pending_orphan_tombstones = {tomb("settled"), tomb("pending")};
    base.meta_baseline_hex = "m1";
    SyncState current = base;
    // Here the cycle does move the cursor, from 10 to 11, so the change set has to carry a plain
    // number as well.
    current.cursor = 11;
    current.blobs["changed"] = {2, "b", {"h"}};
    current.blobs.erase("removed");
    current.blobs["new"] = {1, "c", {}};
    current.pending_orphan_tombstones = {tomb("pending"), tomb("both", 1), tomb("cycle")};
    current.corpus_complete = true;
    current.meta_baseline_hex.reset();
    current.rekey_rebase_pending = true;
    SyncState disk = base;
    disk.blobs["changed"] = {7, "cmd", {}};
    disk.blobs["removed"] = {8, "cmd", {}};
    disk.blobs["command"] = {1, "cmd", {}};
    disk.pending_orphan_tombstones.push_back(tomb("both", 5));
    cases.push_back({"commands meanwhile", disk, base, current});
  }
  {
    // A new head on a full log: the oldest observation goes.
    SyncState current = full_log;
    current.record_observation(head(999), vv);
    cases.push_back({"log at its cap", full_log, full_log, current});
  }
  {
    SyncState disk;
    disk.vv_log = {{"command", {}}};
    SyncState current;
    // The two logs have no entry in common, so the change set must describe a full replacement and
    // not just an append.
    current.vv_log = {{"cycle", {{"d", 1}}}};
    cases.push_back({"log replaced", disk, SyncState{}, current});
  }
  {
    // The cycle undid its own change: the stored value is what it set.
    SyncState base;
    base.blobs["a"] = {1, "a", {}};
    base.corpus_complete = true;
    SyncState disk = base;
    disk.corpus_complete = false;
    disk.blobs["a"] = {2, "b", {}};
    SyncState current = base;
    current.corpus_complete = false;
    current.blobs["a"] = {2, "b", {}};
    // Disk already equals current, so the fold alters nothing. The later check against the
    // difference between disk and folded then requires these fields to be left out of the changes,
    // although base differs.
    cases.push_back({"already stored", disk, base, current});
  }
  {
    SyncState base;
    base.meta_baseline_hex = "m";
    SyncState current;
    current.blobs["x"] = {3, "n", {"h1", "h2"}};
    // Covers a cleared optional together with a new blob that has two document heads, so both must
    // survive the journal text.
    cases.push_back({"meta cleared, blob added", base, base, current});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folds a copy, because c.disk is needed unchanged below as the starting point for computing
    // and applying the changes.
    SyncState folded = c.disk;
    folded.adopt_cycle_changes(c.base, c.current);
    const CycleChanges changes = fold_changes(c.disk, c.base, c.current);
    // A caller that already holds the difference between base and current may pass it in, and the
    // result must be the same as when fold_changes works it out.
    EXPECT_EQ(fold_changes(c.disk, c.base, c.current, cycle_changes_between(c.base, c.current)), changes);
    SyncState applied = c.disk;
    apply_cycle_changes(applied, changes);
    EXPECT_EQ(applied, folded);
    // The changes must be exactly the difference between disk before and after the fold. A
    // redundant entry would still apply correctly but would fail here.
    EXPECT_EQ(changes, cycle_changes_between(c.disk, folded));
    const auto text = encode_cycle_changes(changes);
    ASSERT_TRUE(text);
    // Decoding what was just written must restore an equal change set, including the difference
    // between a field left alone and one set to absent.
    EXPECT_EQ(decode_cycle_changes(bytes(*text)).value(), changes);
  }
  // A new head on a full log is written as one observation added and one
  // dropped, not as the whole log.
  SyncState grown = full_log;
  grown.record_observation(head(999), vv);
  const auto one = cycle_changes_between(full_log, grown);
  EXPECT_EQ(one.vv_drop, 1u);
  EXPECT_EQ(one.vv_add.size(), 1u);
  // With three equal records there is nothing to record, and empty() must say so.
  EXPECT_TRUE(fold_changes(full_log, full_log, full_log).empty());
}

// A copy that catches up on what the cycle changed equals the record it
// follows in every field, the ones no fold touches included.
TEST(SyncStateFoldChanges, CatchingUpGivesTheWholeRecord) {
  auto full = decode(read_data("full.json"));
  ASSERT_TRUE(full);
  full->writer_id_hex = "the one field the reference leaves out";
  SyncState copy;
  // catch_up takes the followed record besides the changes, because the changes do not carry the
  // fields that no fold touches. The writer id set above would expose a copy made from the changes
  // alone.
  catch_up(copy, *full, cycle_changes_between(copy, *full));
  EXPECT_EQ(copy, *full);
  SyncState back = *full;
  // The reverse direction needs blobs erased, optionals cleared and numbers put back to their
  // defaults, not just values added.
  catch_up(back, SyncState{}, cycle_changes_between(back, SyncState{}));
  EXPECT_EQ(back, SyncState{});
}

TEST(SyncStateFoldChanges, EntryTextReadsStrictly) {
  EXPECT_TRUE(decode_cycle_changes(bytes("{}")).value().empty());
  // A key in an entry has three states. Missing means leave alone, null means remove or clear, and
  // a value means set. Here blob a is removed, b is set, and the unlisted key is skipped.
  const auto removed = decode_cycle_changes(bytes(R"({"blobs":{"a":null,"b":{"version":2,"content_nonce_hex":"n"}},
      "meta_baseline_hex":null,"unlisted":[1]})"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->blobs.at("a"), std::nullopt);
  EXPECT_EQ(removed->blobs.at("b"), (BlobSyncState{2, "n", {}}));
  // Two optionals are nested: the outer one says the entry touches the field, the inner one holds
  // the new value or nothing.
  ASSERT_TRUE(removed->meta_baseline_hex);
  EXPECT_FALSE(*removed->meta_baseline_hex);  // set to absent, not left alone

  // Null is refused for the cursor and corpus_complete because neither can be absent. Required
  // keys inside blobs and observations are enforced as in the full record, and trailing text is
  // refused too.
  const struct {
    const char* text;
    Err err;
  } refused[] = {
      {R"({"cursor":null})", Err::WrongType},
      {R"({"cursor":1,"cursor":2})", Err::DuplicateKey},
      {R"({"vv_add":{}})", Err::WrongType},
      {R"({"vv_add":[{"head_id_hex":"h"}]})", Err::MissingKey},
      {R"({"vv_drop":-1})", Err::WrongType},
      {R"({"blobs":[]})", Err::WrongType},
      {R"({"blobs":{"a":{"version":1}}})", Err::MissingKey},
      {R"({"corpus_complete":null})", Err::WrongType},
      {R"({"pending_orphan_tombstones":{}})", Err::WrongType},
      {R"({"cursor":1} x)", Err::Malformed},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(decode_cycle_changes(bytes(r.text)).error(), r.err);
  }
  CycleChanges bad;
  // A blob id that is not UTF-8 must stop the encoding, as it does for the full record.
  bad.blobs["\xff"] = BlobSyncState{1, "n", {}};
  EXPECT_EQ(encode_cycle_changes(bad).error(), SyncStateEncodeError::InvalidText);
}

// ---- the small records ------------------------------------------------------------

TEST(ContentEpochRecord, WritesCompactAndReadsBothForms) {
  using namespace kelo_format::content_epoch;
  // Written without blanks or line breaks, unlike the indented sync state, and compared exactly.
  EXPECT_EQ(encode_content_epoch(0), "{\"version\":1,\"epoch\":0}");
  EXPECT_EQ(encode_content_epoch(7), "{\"version\":1,\"epoch\":7}");
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // An object may list its keys in either order and carry extra ones. The array form is
  // positional, version then epoch, and must have exactly two elements: [1,5] reads as 5, while
  // [1,5,6] and [1] are refused. Either form needs version 1, and the epoch may go up to 2^64 - 1.
  const Case cases[] = {
      {"{\"version\":1,\"epoch\":0}", 0},
      {"{\"epoch\":5,\"version\":1}", 5},
      {"{\"version\":1,\"epoch\":5,\"extra\":true}", 5},
      {"[1,5]", 5},
      {" [1, 18446744073709551615] ", 18446744073709551615ull},
      {"{\"version\":2,\"epoch\":5}", std::nullopt},
      {"{\"version\":1}", std::nullopt},
      {"{\"version\":1,\"epoch\":5,\"epoch\":5}", std::nullopt},
      {"{\"version\":1,\"epoch\":\"5\"}", std::nullopt},
      {"{\"version\":1,\"epoch\":-5}", std::nullopt},
      {"[2,5]", std::nullopt},
      {"[1,5,6]", std::nullopt},
      {"[1]", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_content_epoch(bytes(c.text));
    // Turning the result into an optional drops the kind of error, so the table checks just that a
    // text is refused.
    EXPECT_EQ(got ? std::optional<std::uint64_t>(*got) : std::nullopt, c.want) << c.text;
  }
}

TEST(SyncConfigRecord, WritesIndentedAndReadsObjectOrArray) {
  using namespace kelo_format::sync_config;
  // The braces give endpoint, certificate pin and invite code. The empty pin is left out of the
  // text, whereas the next check shows an empty endpoint written as null.
  EXPECT_EQ(encode_sync_config({"https://s.example", std::nullopt, "inv"}).value(),
            "{\n  \"endpoint_url\": \"https://s.example\",\n  \"invite_code\": \"inv\"\n}");
  EXPECT_EQ(encode_sync_config({}).value(), "{\n  \"endpoint_url\": null\n}");
  EXPECT_FALSE(encode_sync_config({std::string("\xff"), std::nullopt, std::nullopt}));

  struct Case {
    const char* text;
    std::optional<SyncEndpointConfig> want;
  };
  const SyncEndpointConfig all{"u", "p", "i"};
  // Without an endpoint the other settings are dropped, so an invite code alone reads as the
  // default config. The array form needs its three positions, with null for an absent one:
  // ["u",null] is refused.
  const Case cases[] = {
      {"{\"endpoint_url\":null}", SyncEndpointConfig{}},
      {"{}", SyncEndpointConfig{}},
      {"{\"invite_code\":\"i\"}", SyncEndpointConfig{}},  // no endpoint: nothing configured
      {"{\"invite_code\":\"i\",\"cert_pin_hex\":\"p\",\"endpoint_url\":\"u\",\"x\":[1]}", all},
      {"[\"u\",\"p\",\"i\"]", all},
      {"[\"u\",null,null]", SyncEndpointConfig{"u", std::nullopt, std::nullopt}},
      {"{\"endpoint_url\":\"u\",\"endpoint_url\":\"u\"}", std::nullopt},
      {"{\"endpoint_url\":1}", std::nullopt},
      {"[\"u\",null]", std::nullopt},
      {"\"u\"", std::nullopt},
      {"{} x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_sync_config(bytes(c.text));
    // The outer optional keeps two outcomes apart: nullopt means the text was refused, while a
    // default config means it was read and nothing is configured.
    EXPECT_EQ(got ? std::optional<SyncEndpointConfig>(*got) : std::nullopt, c.want) << c.text;
  }
}

}  // namespace

}  // namespace sync_state_record_test
