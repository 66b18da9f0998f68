// Which notes embed which attachments: the lenient extractor against the
// strict reader, the in-memory map and its three commands, the file scan of
// notes and snapshots, and the unlock-time rebuild.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "attachment_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/note_nonce.hpp"
#include "plugins/attachments/ref_scan.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/embed_span.hpp"
#include "plugins/attachments/library.hpp"
#include "plugins/attachments/refs_index.hpp"
#include "compact.hpp"

namespace attachment_refs_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;
using kelo_format::NoteId;
using Ids = std::set<std::string>;

const std::string H(64, 'a');
const std::string H2 = std::string(63, 'b') + "c";

Ids strict_ids(std::string_view text) {
  Ids ids;
  for (const auto& s : kelo_format::embed_span::extract_att_embed_spans(text)) ids.emplace(s.id);
  return ids;
}

// The cases live in one table the page's tests read too: the page sends the
// ids it reads, so its reader and this one must agree.
TEST(AttachmentRefs, LenientAndStrictReaders) {
  std::ifstream in(std::string(KELO_SHARED_TEST_DATA_DIR) + "/note-text-rules.json");
  const auto rules = nlohmann::json::parse(in);
  ASSERT_FALSE(rules.at("embeds").empty());
  for (const auto& row : rules.at("embeds")) {
    const std::string text = row.at("note");
    EXPECT_EQ(att::extract_att_ids(text), row.at("ids").get<Ids>()) << text;
    EXPECT_EQ(strict_ids(text), row.at("strict").get<Ids>()) << text;
  }
}

TEST(AttachmentRefs, MapOperations) {
  att::AttachmentRefsState refs;
  refs.apply("n2", {"x", "x", "y"});
  refs.apply("n1", {"x"});
  refs.apply("n3", {"y"});
  EXPECT_EQ(refs.referencing_notes("x"), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(refs.referencing_notes("y"), (std::vector<std::string>{"n2", "n3"}));
  EXPECT_TRUE(refs.referencing_notes("z").empty());
  refs.apply("n2", {});
  EXPECT_EQ(refs.referencing_notes("x"), (std::vector<std::string>{"n1"}));
  refs.remove("n1");
  refs.remove("never-there");
  EXPECT_EQ(refs.size(), 1u);
  refs.clear();
  EXPECT_EQ(refs.size(), 0u);
  EXPECT_TRUE(refs.referencing_notes("y").empty());
}

TEST(AttachmentRefs, CommandsOnlyWhileUnlocked) {
  Rig rig;
  att::AttachmentRefsState refs;
  ASSERT_TRUE(att::attachment_refs_apply(rig.state, refs, "n1", {H}));
  EXPECT_EQ(*att::attachment_refs_referencing(rig.state, refs, H), (std::vector<std::string>{"n1"}));

  auto refused_everywhere = [&](const char* when) {
    EXPECT_EQ(att::attachment_refs_apply(rig.state, refs, "n2", {H}).error(), att::AttachmentRefsError::SlotNotUnlocked)
        << when;
    EXPECT_FALSE(att::attachment_refs_remove(rig.state, refs, "n1")) << when;
    EXPECT_FALSE(att::attachment_refs_referencing(rig.state, refs, H)) << when;
    EXPECT_EQ(refs.referencing_notes(H), (std::vector<std::string>{"n1"})) << when;
  };
  rig.lock();
  refused_everywhere("locked");
  kelo_core::RecoveringMaterial recovering;
  ASSERT_TRUE(rig.state.install_recovering(attachment_rig::kVault, std::move(recovering), rig.state.lock_ticket()));
  refused_everywhere("recovering");
  EXPECT_EQ(att::to_json_value(att::AttachmentRefsError::SlotNotUnlocked).dump(), R"({"kind":"SlotNotUnlocked"})");
}

struct ScanRig : Rig {
  NoteId a = *NoteId::parse("0190f5a0-0000-7000-8000-000000000001");
  NoteId b = *NoteId::parse("0190f5a0-0000-7000-8000-000000000002");
  NoteId c = *NoteId::parse("0190f5a0-0000-7000-8000-000000000003");
  kelo_core::AttachmentMaterial material = *state.peek_unlocked_attachment_material();
  kelo_format::note_decode::NoteKeys keys{material.binding_id, material.items_key.span()};

  // A snapshot of note `a` holding text its current version no longer has.
  void put_snapshot(std::string_view markdown) const {
    const auto name = kelo_core::snapshot_store::snapshot_filename(a.to_string(), "0190f5a0-0000-7000-8000-0000000000f1");
    put(root() / "snapshots" / name,
        *protocol::blob::encode_new_note(attachment_rig::vault().items_key, attachment_rig::vault().binding_id,
                                         a.bytes(), attachment_rig::bytes_of(markdown)));
  }
  auto scan() const { return att::collect_referenced_attachment_ids(disk, root() / "notes", keys); }
};

TEST(AttachmentRefScan, NotesAndSnapshots) {
  ScanRig rig;
  // No notes and no snapshots directory: nothing referenced.
  ASSERT_TRUE(rig.scan());
  EXPECT_TRUE(rig.scan()->empty());

  rig.put_note(rig.a, "now: ![[att:" + H + "]] ![[att:" + H + "|again]]");
  rig.put_note(rig.b, "lenient only: ![[att:" + H2 + "#p1]]");
  rig.put_snapshot("before: ![[att:" + H2 + "]]");
  fs::create_directories(rig.root() / "snapshots" / "0190f5a0-0000-7000-8000-000000000001__x.kln");
  testkit::put_file(rig.root() / "snapshots" / "notes.txt", "ignored");
  testkit::put_file(rig.root() / "notes" / "draft.kln.tmp", "ignored");
  const auto found = rig.scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Ids{H, H2}));  // H2 only through the snapshot

  const auto one = att::scan_note_attachment_ids(rig.disk, rig.root() / "notes" / rig.a.file_name(), rig.a, rig.keys);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, std::vector<std::string>{H});
  EXPECT_FALSE(*att::scan_note_attachment_ids(rig.disk, rig.root() / "notes" / rig.c.file_name(), rig.c, rig.keys));

  // One note that does not open fails the whole scan: deletion trusts it.
  testkit::put_file(rig.root() / "notes" / rig.c.file_name(), "KL01 not a note");
  EXPECT_EQ(rig.scan().error().kind, att::ScanFailureKind::NoteContent);
  fs::remove(rig.root() / "notes" / rig.c.file_name());
  rig.put_snapshot("\xFF\xFE not text");
  EXPECT_EQ(rig.scan().error().kind, att::ScanFailureKind::NoteContent);
}

TEST(AttachmentRefScan, UnlockRebuild) {
  ScanRig rig;
  att::AttachmentRefsState refs;
  auto rebuilt_line = [](const kelo_core::testing::LogCapture& log) {
    for (const auto& l : *log.lines)
      if (l.find("attachment_refs_rebuilt") != l.npos) return l;
    return std::string();
  };
  {
    kelo_core::testing::LogCapture log;
    att::hydrate_attachment_refs(rig.host, rig.disk, rig.state, refs);
    EXPECT_NE(rebuilt_line(log).find("notes=0"), std::string::npos);
  }
  rig.put_note(rig.a, "![[att:" + H + "]] twice ![[att:" + H + "]]");
  rig.put_note(rig.b, "nothing embedded");
  // A note that does not open is passed over, not the whole map.
  testkit::put_file(rig.root() / "notes" / rig.c.file_name(), "KL01 not a note");
  {
    kelo_core::testing::LogCapture log;
    att::hydrate_attachment_refs(rig.host, rig.disk, rig.state, refs);
    const auto line = rebuilt_line(log);
    EXPECT_NE(line.find("notes=1"), std::string::npos) << line;
    EXPECT_NE(line.find("skipped=1"), std::string::npos) << line;
  }
  EXPECT_EQ(refs.referencing_notes(H), std::vector<std::string>{rig.a.to_string()});
  EXPECT_EQ(refs.size(), 1u);

  // Locked: nothing rebuilt.
  rig.lock();
  refs.clear();
  {
    kelo_core::testing::LogCapture log;
    att::hydrate_attachment_refs(rig.host, rig.disk, rig.state, refs);
    std::size_t skipped = 0;
    for (const auto& l : *log.lines) skipped += l.find("slot_not_unlocked") != l.npos;
    EXPECT_EQ(skipped, 1u);
  }
  EXPECT_EQ(refs.size(), 0u);
}

// The index kept between unlocks: each rebuild agrees, as a set, with one
// read of every note, while reading in full only notes it has not seen at
// their current version; one it cannot open is rebuilt from the notes. The
// same holds where the rebuild reads every note's header for the search
// index's check too, and hands on what a scan of the notes would find.
TEST(AttachmentRefScan, UnlockKeepsAnIndexAndReadsOnlyChangedNotes) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "headers read for both indices" : "headers read for this index alone");
    ScanRig rig;
    const NoteId d = *NoteId::parse("0190f5a0-0000-7000-8000-000000000004");
    const auto index_file = rig.root() / att::refs_index::kFileName;
    using Pairs = std::set<std::pair<std::string, std::string>>;
    // What one read of every note gives, against what a fresh map holds after
    // a rebuild; the line the rebuild logged.
    auto every_note = [&] {
      Pairs out;
      for (const auto& n : {rig.a, rig.b, rig.c, d}) {
        const auto ids = att::scan_note_attachment_ids(rig.disk, rig.root() / "notes" / n.file_name(), n, rig.keys);
        if (ids && *ids)
          for (const auto& id : **ids) out.emplace(n.to_string(), id);
      }
      return out;
    };
    auto unlock = [&](std::string& line) {
      att::AttachmentRefsState refs;
      kelo_core::testing::LogCapture log;
      if (shared) {
        kelo_core::note_nonce::NoteHeaders headers;
        att::hydrate_attachment_refs(rig.rt, rig.host, rig.disk, rig.state, refs, headers);
        if (rig.state.active_vault_id()) {
          EXPECT_EQ(headers.notes_dir, rig.root() / "notes");
          EXPECT_EQ(headers.manifest(), kelo_core::note_nonce::scan_on_disk_manifest_io(rig.disk, rig.root() / "notes"));
        }
      } else {
        att::hydrate_attachment_refs(rig.host, rig.disk, rig.state, refs);
      }
      for (const auto& l : *log.lines)
        if (l.find("attachment_refs_rebuilt") != l.npos) line = l;
      Pairs out;
      for (const auto& id : {H, H2})
        for (const auto& n : refs.referencing_notes(id)) out.emplace(n, id);
      return out;
    };
    auto has = [](const std::string& line, std::string_view field) { return line.find(field) != line.npos; };

    rig.put_note(rig.a, "![[att:" + H + "]]");
    rig.put_note(rig.b, "![[att:" + H + "]] ![[att:" + H2 + "]]");
    rig.put_note(rig.c, "nothing embedded");
    std::string line;
    // No index yet (a vault from before it): every note read, the index written.
    ASSERT_FALSE(fs::exists(index_file));
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "reread=3")) << line;
    EXPECT_TRUE(fs::exists(index_file));
    const auto written = testkit::read_text(index_file);

    // Nothing changed: no note read in full, the index left as it was.
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "reread=0")) << line;
    EXPECT_TRUE(has(line, "index_written=false")) << line;
    EXPECT_EQ(testkit::read_text(index_file), written);

    // One note changed, one appeared, one went: only the two read.
    rig.put_note(rig.c, "now: ![[att:" + H2 + "]]");
    rig.put_note(d, "![[att:" + H + "]]");
    fs::remove(rig.root() / "notes" / rig.a.file_name());
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "reread=2")) << line;
    EXPECT_TRUE(has(line, "notes=3")) << line;
    // A note gone is dropped from the index too, with nothing read.
    fs::remove(rig.root() / "notes" / d.file_name());
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "reread=0")) << line;
    EXPECT_TRUE(has(line, "index_written=true")) << line;
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "index_written=false")) << line;

    // An index that does not open (damaged, or another vault's) is rebuilt.
    auto damaged = testkit::read_text(index_file);
    damaged[damaged.size() / 2] ^= 0x01;
    testkit::put_file(index_file, damaged);
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "reread=2")) << line;
    EXPECT_EQ(unlock(line), every_note());
    EXPECT_TRUE(has(line, "reread=0")) << line;

    // Locked: no index written either.
    fs::remove(index_file);
    rig.lock();
    unlock(line);
    EXPECT_FALSE(fs::exists(index_file));
  }
}

TEST(AttachmentRefsIndex, PayloadRoundTripsAndRefusesWhatItWouldNotWrite) {
  namespace ri = att::refs_index;
  const std::string n1 = "0190f5a0-0000-7000-8000-000000000001";
  const std::string n2 = "0190f5a0-0000-7000-8000-000000000002";
  ri::Index good{{n1, {{}, {H, H2}}}, {n2, {{}, {}}}};
  good[n1].nonce.fill(0x11);
  const auto payload = ri::encode_payload(good);
  ASSERT_TRUE(payload);
  EXPECT_EQ(ri::decode_payload(*payload), good);

  // Each of these the encoder refuses, and the same entry written by hand
  // the decoder refuses.
  const std::vector<std::pair<std::string, ri::Entry>> refused = {
      {"0190F5A0-0000-7000-8000-000000000001", {{}, {H}}},  // not the canonical form
      {"not a note", {{}, {H}}},
      {n1, {{}, {std::string(64, 'A')}}},  // upper case
      {n1, {{}, {std::string(63, 'a')}}},  // short
      {n1, {{}, {H, H}}},                  // repeated
  };
  for (const auto& [note, entry] : refused) {
    EXPECT_FALSE(ri::encode_payload(ri::Index{{note, entry}})) << note;
    kelo_core::search::compact::Writer w;
    w.uleb(1);
    w.text(note);
    w.fixed(entry.nonce);
    w.uleb(entry.ids.size());
    for (const auto& id : entry.ids) w.text(id);
    const auto bytes = std::move(w).take();
    EXPECT_FALSE(ri::decode_payload(bytes)) << note;
  }
  // Cut anywhere, or claiming more notes than it holds: refused.
  for (std::size_t cut = 0; cut < payload->size(); ++cut)
    EXPECT_FALSE(ri::decode_payload(std::span(payload->data(), cut))) << cut;
  std::vector<std::uint8_t> more(payload->begin(), payload->end());
  more[0] = 3;
  EXPECT_FALSE(ri::decode_payload(more));

  // Sealed to one vault; another's binding does not open it.
  const auto key = attachment_rig::vault().items_key;
  const auto blob = ri::seal(std::span<const std::uint8_t, 32>(key.data(), 32), attachment_rig::kHash, good);
  ASSERT_TRUE(blob);
  EXPECT_EQ(ri::open(std::span<const std::uint8_t, 32>(key.data(), 32), attachment_rig::kHash, *blob), good);
  protocol::types::AccountNumberHash other{unlock_fixtures::filled<16>(0x41)};
  EXPECT_FALSE(ri::open(std::span<const std::uint8_t, 32>(key.data(), 32), other, *blob));
}

}  // namespace
}  // namespace attachment_refs_test
