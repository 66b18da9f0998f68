// The migration's building blocks: the journal layout (and an independent
// Python reader of it), resealing between tiers, publishing with
// verification, and the unlock's resume and clean-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "b2b_rig.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo/big_endian.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/singleton_reseal.hpp"

namespace vault_migrate_journal_test {
namespace {

namespace fs = std::filesystem;
namespace b2b = kelo_core::plugins::vault_migrate::b2b;
using b2b::B2bMigrationError;
using b2b::Journal;
using b2b::JournalEntry;
using b2b_rig::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;

// Returns a reference into the shared fixture, so a test that wants other bytes works on a copy,
// as the rewritten vault.meta further down does.
const Bytes& ntv6() { return unlock_fixtures::vault().ntv6; }

// Fills all 32 bytes with one value. The result is not the hash of any content, so it suits the
// layout tests, while the publishing tests need sha256_of over the staged bytes.
kelo_core::Digest32 digest_of(std::uint8_t b) {
  kelo_core::Digest32 d{};
  d.fill(b);
  return d;
}

// A journal without entries around any meta bytes, as a foreign writer
// could leave one.
Bytes raw_journal(const Bytes& meta) {
  // The fixed header is 11 bytes: four of magic, one version byte, a big-endian 32-bit meta length
  // at offset 5 and a big-endian 16-bit entry count at offset 9. The count is 0 here, and a caller
  // that appends entries has to patch it.
  Bytes out{'B', '2', 'B', 'J', 1};
  kelo::bytes::append_be32(out, static_cast<std::uint32_t>(meta.size()));
  kelo::bytes::append_be16(out, 0);
  out.insert(out.end(), meta.begin(), meta.end());
  return out;
}

// Both names are 11 characters long, so each entry takes 1 + 11 + 32 = 44 bytes. The digests
// differ, so a reader that mixed up the two entries would be noticed.
Journal two_entry_journal() {
  return Journal{ntv6(), {{"vault.prefs", digest_of(0xA1)}, {"vault.graph", digest_of(0xB2)}}};
}

// ---- layout ---------------------------------------------------------------------

TEST(MigrationJournal, LayoutOffsetsAndRoundTrip) {
  const auto bytes = *b2b::encode_journal(two_entry_journal());
  const std::size_t L = ntv6().size();
  // Stops the test on a wrong size, because the checks below index into the buffer, up to offset
  // 11 + L.
  ASSERT_EQ(bytes.size(), 11 + L + (1 + 11 + 32) + (1 + 11 + 32));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "B2BJ");
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(kelo::bytes::be32(bytes, 5), L);
  EXPECT_EQ(kelo::bytes::be16(bytes, 9), 2);  // the count sits ahead of the meta bytes
  EXPECT_TRUE(std::equal(ntv6().begin(), ntv6().end(), bytes.begin() + 11));
  // The first entry starts right after the meta bytes with its one-byte name length, 11 for
  // vault.prefs. There is no padding or separator in between.
  EXPECT_EQ(bytes[11 + L], 11);
  EXPECT_EQ(*b2b::decode_journal(bytes), two_entry_journal());

  // A journal without entries is valid in both directions and consists of the header and the meta
  // bytes alone.
  const auto empty = *b2b::encode_journal(Journal{ntv6(), {}});
  EXPECT_EQ(empty.size(), 11 + L);
  EXPECT_TRUE(b2b::decode_journal(empty)->entries.empty());
}

// Every refusal has to come back as InvalidData, whichever part of the journal is damaged. The
// valid forms are checked as well, so a decoder that refused everything would not pass.
TEST(MigrationJournal, DecodeRefusals) {
  const auto good = *b2b::encode_journal(two_entry_journal());
  // Edits a copy of the good journal, so each case built with it carries one defect and the cases
  // don't affect one another.
  const auto changed = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  const std::size_t L = ntv6().size();
  struct Case {
    const char* why;
    Bytes bytes;
  };
  // The offsets follow the header layout. Byte 10 is the low byte of the count, so setting it to 3
  // announces one entry more than the two present. Offset 11 + L + 1 is the first character of the
  // first name, just past its length byte, and 0xFF cannot occur in UTF-8. The short header has 10
  // of the 11 bytes.
  const Case cases[] = {
      {"trailing byte", changed([](Bytes& b) { b.push_back(0); })},
      {"version 2", changed([](Bytes& b) { b[4] = 2; })},
      {"foreign magic", changed([](Bytes& b) { b[0] = 'X'; })},
      {"short header", Bytes(good.begin(), good.begin() + 10)},
      {"meta length past the end", changed([](Bytes& b) { kelo::bytes::put_be32(b.data() + 5, 0x7FFFFFFF); })},
      {"one entry more than present", changed([](Bytes& b) { b[10] = 3; })},
      {"last entry cut short", Bytes(good.begin(), good.end() - 1)},
      {"name that is not UTF-8", changed([&](Bytes& b) { b[11 + L + 1] = 0xFF; })},
      {"embedded meta not NTV6", raw_journal(unlock_fixtures::vault().ntv5)},
      {"embedded meta NTV8", raw_journal(unlock_fixtures::vault().ntv8)},
  };
  for (const auto& c : cases) {
    auto r = b2b::decode_journal(c.bytes);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), B2bMigrationError::InvalidData) << c.why;
  }
  // The same helper around an NTV6 meta decodes, which shows that the NTV5 and NTV8 cases above
  // were refused for the embedded meta and not for the way the helper builds a journal.
  EXPECT_TRUE(b2b::decode_journal(raw_journal(ntv6())));
  // What the decoder refuses is never written.
  for (const Bytes& meta : {unlock_fixtures::vault().ntv5, unlock_fixtures::vault().ntv8, Bytes{}})
    EXPECT_EQ(b2b::encode_journal(Journal{meta, {}}).error(), B2bMigrationError::InvalidData);
}

// A name's length is stored in one byte, so 255 is the largest that can be written. A length of
// 256 would be stored as 0 and shift everything after it, hence the refusal by the encoder.
TEST(MigrationJournal, NameLengthLimitIsSharedByEncoderAndDecoder) {
  Journal j{ntv6(), {{std::string(255, 'n'), digest_of(1)}}};
  auto bytes = b2b::encode_journal(j);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(b2b::decode_journal(*bytes)->entries[0].name.size(), 255u);
  j.entries[0].name = std::string(256, 'n');
  EXPECT_EQ(b2b::encode_journal(j).error(), B2bMigrationError::InvalidData);
  j.entries[0].name = "\xC3";  // a cut UTF-8 sequence the decoder would refuse
  EXPECT_EQ(b2b::encode_journal(j).error(), B2bMigrationError::InvalidData);
}

// No journal a migration writes passes kMaxJournalLen: longer ones are
// neither written nor read, and the unlock reads no more than one byte past
// the bound.
TEST(MigrationJournal, SizeBoundIsSharedByEncoderDecoderAndResume) {
  const std::string long_name(255, 'n');
  // One entry with the longest name takes 1 + 255 + 32 = 288 bytes.
  const std::size_t entry_len = 1 + long_name.size() + 32;
  // The smallest number of entries that passes the bound. With 1000 bytes left after header and
  // meta, for example, 1000 / 288 gives 3, so over is 4: three entries take 864 bytes and fit,
  // four take 1152 and don't.
  const std::size_t over = (b2b::kMaxJournalLen - 11 - ntv6().size()) / entry_len + 1;
  // The same entries, written raw past the encoder.
  const auto raw = [&](std::size_t n) {
    Bytes out = raw_journal(ntv6());
    // Patches the count that raw_journal left at 0. It is narrowed to 16 bits, so n must not
    // exceed 65535 or the header would disagree with the entries that follow.
    kelo::bytes::put_be16(out.data() + 9, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(static_cast<std::uint8_t>(long_name.size()));
      out.insert(out.end(), long_name.begin(), long_name.end());
      // The same 32 bytes as digest_of(0xAB), which the comparison with the encoder's output below
      // relies on.
      out.insert(out.end(), 32, 0xAB);
    }
    return out;
  };
  // The largest number of entries that still fits. They are all equal: neither the encoder nor the
  // decoder refuses a repeated name.
  Journal j{ntv6(), std::vector<JournalEntry>(over - 1, {long_name, digest_of(0xAB)})};
  const auto fits = b2b::encode_journal(j);
  ASSERT_TRUE(fits);
  // Equality with the encoder's bytes shows that the raw builder follows the same layout. The
  // refusal of raw(over) below is then due to its size and not to a slip in the builder.
  EXPECT_EQ(*fits, raw(over - 1));
  EXPECT_TRUE(b2b::decode_journal(*fits));
  j.entries.push_back({long_name, digest_of(0xAB)});
  EXPECT_EQ(b2b::encode_journal(j).error(), B2bMigrationError::InvalidData);
  EXPECT_EQ(b2b::decode_journal(raw(over)).error(), B2bMigrationError::InvalidData);
  // A count the 16-bit field cannot hold is refused whatever the names.
  EXPECT_EQ(b2b::encode_journal(Journal{ntv6(), std::vector<JournalEntry>(65536, {"n", digest_of(1)})}).error(),
            B2bMigrationError::InvalidData);

  // The live vault.meta is still NTV5, so this is an unfinished migration and the journal can't be
  // dismissed as a leftover of one that completed.
  FakeVaultIo io;
  io.add_file("/v/vault.meta", unlock_fixtures::vault().ntv5);
  io.add_file(b2b::journal_path("/v"), raw(over));
  EXPECT_EQ(b2b::recover_pending_b2b_migration(io, "/v").error(), B2bMigrationError::InvalidData);
  EXPECT_TRUE(io.has_file(b2b::journal_path("/v")));
  // No Read is recorded for any path, so the oversized journal is refused without an unlimited
  // read, and vault.meta isn't read that way either.
  EXPECT_TRUE(io.calls_of(Op::Read).empty());
}

// An independent reader of the layout: Python's struct module.
TEST(MigrationJournal, PythonStructReaderAgrees) {
  // Probes for a working interpreter first. Without one the test is skipped, so a machine that
  // lacks python3 doesn't report a layout error.
  if (std::system("python3 -c 'import struct' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  testkit::TempDir tmp;
  const Journal journal = two_entry_journal();
  const auto bytes = *b2b::encode_journal(journal);
  testkit::put_file(tmp / "journal", std::string(bytes.begin(), bytes.end()));
  // Both paths stand in single quotes because the command goes through a shell, so neither may
  // contain a single quote itself.
  const std::string cmd =
      std::string("python3 '") + KELO_TEST_DATA_DIR + "/../oracles/b2b_journal.py' '" + (tmp / "journal").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // A line longer than 511 characters arrives in several pieces, and appending them to the output
  // joins it again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A reader that fails exits with a nonzero status, and its output is then shown. The text is
  // compared only after a clean exit.
  ASSERT_EQ(::pclose(p), 0) << out;
  // Builds the expected report from the journal value and not from the encoded bytes. An encoder
  // mistake that the project's own decoder shares would therefore still show up here.
  std::string want = "version 1\nmeta_len " + std::to_string(ntv6().size()) + "\ncount 2\nmeta_head NTV6\n";
  for (const auto& e : journal.entries) want += "entry " + e.name + " " + kelo::hex::encode_lower(e.sha256) + "\n";
  want += "end " + std::to_string(bytes.size()) + " " + std::to_string(bytes.size()) + "\n";
  EXPECT_EQ(out, want);
}

TEST(MigrationJournal, StagedPathAppendsToTheFileName) {
  EXPECT_EQ(b2b::staged_path("/v/a/vault.graph"), fs::path("/v/a/vault.graph.b2btmp"));
  EXPECT_EQ(b2b::journal_path("/v/a"), fs::path("/v/a/.b2b-migration-journal"));
}

// ---- resealing ------------------------------------------------------------------

TEST(Reseal, EveryKindMovesFromTheOwnerTierToTheGroupTier) {
  const auto& v = unlock_fixtures::vault();
  const auto group = unlock_fixtures::filled<32>(0x77);
  // Runs over the migration's own list, so a singleton added there is tested here too, provided
  // the rig can seal and open it.
  for (const auto& s : b2b::RESEALABLE_SINGLETONS) {
    const auto blob = b2b_rig::seal_as(s.name, b2b_rig::owner_tier(), b2b_rig::content_of(s.name));
    // The source key has to match the source tier: the root key for Owner, a group key for Group.
    auto resealed =
        b2b::reseal_shared_singleton(s.name, blob, b2b::SourceTier::Owner, v.root_key, group, b2b_rig::hash());
    ASSERT_TRUE(resealed) << s.name;
    EXPECT_EQ(b2b_rig::open_as(s.name, b2b_rig::group_tier(group), *resealed), b2b_rig::expected_open(s.name))
        << s.name;
    // The resealed blob must no longer open on the owner side. Opening under the new tier alone
    // would not show that the old one was left behind.
    EXPECT_EQ(b2b_rig::open_as(s.name, b2b_rig::owner_tier(), *resealed), std::nullopt) << s.name;
  }
}

TEST(Reseal, GroupToGroupThemesDictionaryFormatAndRefusals) {
  const auto& v = unlock_fixtures::vault();
  const auto previous = unlock_fixtures::filled<32>(0x66);
  const auto next = unlock_fixtures::filled<32>(0x77);
  // Themes: owner purpose 13 on the owner side (above), group purpose 11 on
  // both sides from a previous group key.
  const auto themes = b2b_rig::seal_as("vault.themes", b2b_rig::group_tier(previous), "themes");
  auto moved = b2b::reseal_shared_singleton("vault.themes", themes, b2b::SourceTier::Group, previous, next,
                                            b2b_rig::hash());
  ASSERT_TRUE(moved);
  EXPECT_EQ(b2b_rig::open_as("vault.themes", b2b_rig::group_tier(next), *moved), "themes");

  // The dictionary has two formats. Resealing must keep the one it finds at byte 5 of the blob and
  // not raise format 1 to 2.
  for (const std::uint8_t format : {1, 2}) {
    const auto dict = b2b_rig::seal_as("vault.dictionary", b2b_rig::owner_tier(), "words", format);
    auto r = b2b::reseal_shared_singleton("vault.dictionary", dict, b2b::SourceTier::Owner, v.root_key, next,
                                          b2b_rig::hash());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[5], format);
    EXPECT_EQ(b2b_rig::open_as("vault.dictionary", b2b_rig::group_tier(next), *r), "words");
  }

  // All refusal cases use this one blob, a vault.prefs sealed for the owner tier. Only the name,
  // the tier and the key that goes with it vary.
  const auto prefs = b2b_rig::seal_as("vault.prefs", b2b_rig::owner_tier(), "");
  struct Case {
    const char* why;
    std::string_view name;
    b2b::SourceTier tier;
    B2bMigrationError want;
  };
  // A name that is not on the list is InvalidData, a mistake of the caller. A listed name whose
  // key or kind doesn't fit the blob is Crypto, because the blob then fails to open.
  const Case cases[] = {
      {"a name outside the list", "vault.chats", b2b::SourceTier::Owner, B2bMigrationError::InvalidData},
      {"a path rather than a name", "../vault.prefs", b2b::SourceTier::Owner, B2bMigrationError::InvalidData},
      {"sealed under another key", "vault.prefs", b2b::SourceTier::Group, B2bMigrationError::Crypto},
      {"another kind's blob", "vault.search", b2b::SourceTier::Owner, B2bMigrationError::Crypto},
  };
  for (const auto& c : cases) {
    const auto source = c.tier == b2b::SourceTier::Group ? previous : v.root_key;
    auto r = b2b::reseal_shared_singleton(c.name, prefs, c.tier, source, next, b2b_rig::hash());
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.want) << c.why;
  }
}

// ---- publishing and resuming ------------------------------------------------------

struct Staged {
  // Holds a vault between staging and publication: the new files lie next to the old live ones and
  // the journal lists their digests. The journal starts without entries, and stage adds one for
  // each file.
  FakeVaultIo io;
  fs::path root = "/v";
  Journal journal{ntv6(), {}};
  // Stages `name` with `bytes`, its live file holding "old".
  void stage(const std::string& name, const std::string& bytes) {
    io.add_file(root / name, "old");
    io.add_file(b2b::staged_path(root / name), bytes);
    // The digest is taken from the staged bytes, so an entry verifies until a test changes the
    // staged or the live file.
    journal.entries.push_back({name, b2b::sha256_of(b2b_rig::sv(bytes))});
  }
};

TEST(Publish, TwiceSucceedsWithIdenticalFiles) {
  Staged s;
  s.stage("vault.prefs", "new prefs");
  s.stage("vault.graph", "new graph");
  ASSERT_TRUE(b2b::publish_and_verify(s.io, s.root, s.journal));
  // Remembers the set of files after the first run, so the second can be shown to add and remove
  // nothing.
  const auto first = s.io.file_paths();
  EXPECT_EQ(s.io.file_text(s.root / "vault.prefs"), "new prefs");
  EXPECT_FALSE(s.io.has_file(b2b::staged_path(s.root / "vault.graph")));
  EXPECT_TRUE(s.io.is_private(s.root / "vault.graph"));
  // Forgets the calls of the first run, so the write count below covers the second alone. That run
  // finds no staged files and has to accept the live ones by their digests.
  s.io.clear_calls();
  ASSERT_TRUE(b2b::publish_and_verify(s.io, s.root, s.journal));
  EXPECT_EQ(s.io.file_paths(), first);
  EXPECT_EQ(s.io.file_text(s.root / "vault.graph"), "new graph");
  EXPECT_EQ(s.io.count(Op::Write), 0u);
}

TEST(Publish, StopsAtTheFirstEntryThatDoesNotVerify) {
  struct Case {
    const char* why;
    std::function<void(Staged&)> spoil;
    B2bMigrationError want;
    bool any_access;  // whether a file was touched before stopping
  };
  const Case cases[] = {
      {"staged content differs from its digest",
       [](Staged& s) { s.io.add_file(b2b::staged_path(s.root / "vault.prefs"), "tampered"); },
       B2bMigrationError::InvalidData, true},
      {"published live file changed since",
       [](Staged& s) {
         (void)s.io.remove_file(b2b::staged_path(s.root / "vault.prefs"));
         // With the staged file gone, the live file is the only copy left to check, and its digest
         // no longer matches the journal's entry for "new prefs".
         s.io.add_file(s.root / "vault.prefs", "written since");
       },
       B2bMigrationError::InvalidData, true},
      {"live file missing after publication",
       [](Staged& s) {
         (void)s.io.remove_file(b2b::staged_path(s.root / "vault.prefs"));
         (void)s.io.remove_file(s.root / "vault.prefs");
       },
       B2bMigrationError::Io, true},
      {"a name outside the list", [](Staged& s) { s.journal.entries.push_back({"notes", kelo_core::Digest32{}}); },
       B2bMigrationError::InvalidData, false},
      {"a name with a path separator",
       [](Staged& s) { s.journal.entries.push_back({"../vault.meta", kelo_core::Digest32{}}); },
       B2bMigrationError::InvalidData, false},
      {"an existence check that fails",
       [](Staged& s) { s.io.fail_next(Op::Exists, IoFailureKind::PermissionDenied); }, B2bMigrationError::Io,
       true},
  };
  for (const auto& c : cases) {
    Staged s;
    s.stage("vault.prefs", "new prefs");
    c.spoil(s);
    // Has to come after the spoiling, since removing files there would otherwise count as access
    // by the publication.
    s.io.clear_calls();
    // Taken after the spoiling, so the state that must survive is the spoiled one, including a
    // live file that is missing.
    const auto before = s.io.file_text(s.root / "vault.prefs");
    auto r = b2b::publish_and_verify(s.io, s.root, s.journal);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.want) << c.why;
    EXPECT_EQ(s.io.count(Op::Write), 0u) << c.why;
    EXPECT_EQ(s.io.file_text(s.root / "vault.prefs"), before) << c.why;
    // In the two cases with a bad name, the valid vault.prefs entry comes first and still nothing
    // is touched. The names are thus checked for the whole journal before the first file is
    // published.
    EXPECT_EQ(!s.io.calls().empty(), c.any_access) << c.why;
  }
}

TEST(Resume, WithoutAJournalOnlyListedStagedFilesGo) {
  FakeVaultIo io;
  const fs::path root = "/v";
  for (const char* name : {"vault.prefs.b2btmp", "vault.graph.b2btmp", "vault.meta.b2btmp", "vault.chats.b2btmp",
                           "vault.prefs.tmp", "vault.prefs"})
    io.add_file(root / name, "x");
  auto r = b2b::recover_pending_b2b_migration(io, root);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Only the two staged files of listed singletons are gone. vault.meta and vault.chats are not on
  // the list, so their .b2btmp files stay, and vault.prefs.tmp has another suffix.
  EXPECT_EQ(io.file_paths(), (std::vector<fs::path>{"/v/vault.chats.b2btmp", "/v/vault.meta.b2btmp",
                                                    "/v/vault.prefs", "/v/vault.prefs.tmp"}));
  for (const auto& call : io.calls_of(Op::RemoveFile))
    EXPECT_TRUE(call.path.string().ends_with(".b2btmp")) << call.path;
}

TEST(Resume, AJournalIsFinishedOrKept) {
  // Call this after staging: it encodes the journal as it stands, and an entry staged later would
  // be missing from it. The live vault.meta is NTV5, the state before the migration's last write.
  const auto journalled = [](Staged& s) {
    s.io.add_file(s.root / "vault.meta", unlock_fixtures::vault().ntv5);
    s.io.add_file(b2b::journal_path(s.root), *b2b::encode_journal(s.journal));
  };
  {  // Finished: every entry published, the journal's meta live, the journal gone.
    Staged s;
    s.stage("vault.prefs", "new prefs");
    journalled(s);
    auto r = b2b::recover_pending_b2b_migration(s.io, s.root);
    ASSERT_TRUE(r);
    // Unwraps twice: the call succeeded, and it returns the vault.meta bytes it has just made
    // live. Without a journal to finish the inner value is empty.
    EXPECT_EQ(**r, ntv6());
    EXPECT_EQ(s.io.file(s.root / "vault.meta"), ntv6());
    EXPECT_TRUE(s.io.is_private(s.root / "vault.meta"));
    EXPECT_EQ(s.io.file_text(s.root / "vault.prefs"), "new prefs");
    EXPECT_FALSE(s.io.has_file(b2b::journal_path(s.root)));
  }
  {  // A failure keeps the journal and the staged file for the next attempt.
    Staged s;
    s.stage("vault.prefs", "new prefs");
    journalled(s);
    // Fails only the write of vault.meta, so the resume is interrupted at the step that would
    // complete the migration.
    s.io.fail_on(Op::Write, s.root / "vault.meta", IoFailureKind::NoSpace);
    auto r = b2b::recover_pending_b2b_migration(s.io, s.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), B2bMigrationError::Io);
    EXPECT_TRUE(s.io.has_file(b2b::journal_path(s.root)));
    // The old vault.meta is still whole. With the journal next to it, the next unlock finds the
    // same unfinished migration and can try again.
    EXPECT_EQ(s.io.file(s.root / "vault.meta"), unlock_fixtures::vault().ntv5);
  }
  {  // A malformed journal fails the unlock and stays.
    Staged s;
    // Just the magic, 4 of the 11 header bytes.
    s.io.add_file(b2b::journal_path(s.root), "B2BJ");
    EXPECT_EQ(b2b::recover_pending_b2b_migration(s.io, s.root).error(), B2bMigrationError::InvalidData);
    EXPECT_TRUE(s.io.has_file(b2b::journal_path(s.root)));
  }
}

// A journal outliving a finished migration (its removal failed) must not
// lock the vault once a journalled file is written again, nor bring back
// its old vault.meta once that was rewritten (a new password).
TEST(Resume, AJournalLeftAfterSuccessIsRemovedWithoutChecks) {
  // Flips one bit of the last byte. The file keeps its NTV6 start but no longer equals the
  // journal's meta, so equality alone can't be the test for a finished migration.
  Bytes rewritten = ntv6();
  rewritten.back() ^= 0x01;
  struct Case {
    const char* why;
    Bytes live_meta;
  };
  // None of the live files is NTV5, the generation a migration starts from. That is what sets
  // these cases apart from the journals that are finished above.
  const Case cases[] = {
      {"the journal's meta is live", ntv6()},
      {"vault.meta rewritten since", rewritten},
      {"a later generation", unlock_fixtures::vault().ntv7},
  };
  for (const auto& c : cases) {
    Staged s;
    s.stage("vault.prefs", "new prefs");
    ASSERT_TRUE(b2b::publish_and_verify(s.io, s.root, s.journal)) << c.why;
    s.io.add_file(s.root / "vault.meta", c.live_meta);
    s.io.add_file(b2b::journal_path(s.root), *b2b::encode_journal(s.journal));
    // This content no longer matches the digest in the journal. Verifying the entries would end in
    // InvalidData and keep the vault shut, so success here means that the check was left out.
    s.io.add_file(s.root / "vault.prefs", "written by the preference store since");
    // A staged file of a listed singleton that the journal doesn't mention. The clean-up has to
    // find it through the list.
    s.io.add_file(b2b::staged_path(s.root / "vault.graph"), "left over");
    auto r = b2b::recover_pending_b2b_migration(s.io, s.root);
    ASSERT_TRUE(r) << c.why;
    // Empty although a journal was there, because no vault.meta was published from it.
    EXPECT_FALSE(r->has_value()) << c.why;
    EXPECT_FALSE(s.io.has_file(b2b::journal_path(s.root))) << c.why;
    EXPECT_FALSE(s.io.has_file(b2b::staged_path(s.root / "vault.graph"))) << c.why;
    EXPECT_EQ(s.io.file_text(s.root / "vault.prefs"), "written by the preference store since") << c.why;
    EXPECT_EQ(s.io.file(s.root / "vault.meta"), c.live_meta) << c.why;
  }
}

// What the unlock is told: I/O failures apart from everything else.
TEST(Resume, TheUnlockLearnsIoApartFromContent) {
  using kelo_core::plugins::vault_unlock::MigrationRecoveryFailure;
  kelo_core::plugins::vault_migrate::CoreVaultMetaLifecycle lifecycle;
  FakeVaultIo io;
  // The planned failure applies to the next existence check only, so the second call below gets as
  // far as the journal's content.
  io.fail_next(Op::Exists, IoFailureKind::PermissionDenied);
  EXPECT_EQ(lifecycle.recover_pending_b2b_migration(io, "/v").error(), MigrationRecoveryFailure::Io);
  // The truncated journal is InvalidData for the migration code, and the lifecycle passes that on
  // as Content.
  io.add_file(b2b::journal_path("/v"), "B2BJ");
  EXPECT_EQ(lifecycle.recover_pending_b2b_migration(io, "/v").error(), MigrationRecoveryFailure::Content);
  io.add_file("/v/vault.meta.incoming", "staged");
  lifecycle.discard_incoming_meta(io, "/v");
  EXPECT_FALSE(io.has_file("/v/vault.meta.incoming"));
}

}  // namespace
}  // namespace vault_migrate_journal_test
