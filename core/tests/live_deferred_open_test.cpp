// A session opened on a note of typed text builds its document only when a
// peer's change, a merge or an edit its runs cannot take needs it (editor
// saves are made on the runs). Everything it hands on must be
// what a session holding the fully loaded document from the start hands on:
// its text, the bytes a flush seals, its heads and the changes peers get.
// Checked on a table of documents (typed runs, deletions inside them,
// several actors, concurrent inserts, this device's own earlier actor) and
// on seeded random traces, against the full load done by hand.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "live_fixture.hpp"
#include "plugins/live/live_commands.hpp"

namespace live_deferred_open_test {
namespace {

namespace live = live_fixture::live;
namespace cn = live_fixture::cn;
using automerge::Document;
using live_fixture::Bytes;
using live_fixture::filled;
using live_fixture::kNoteA;
using live_fixture::LiveVault;

constexpr std::uint8_t kDevice = 0x44;

std::string typed(std::size_t n, std::uint32_t seed = 7) {
  static const char* const words[] = {"note", "plan", "line", "task", "idea", "link"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) {
    out += words[rng() % 6];
    out += rng() % 9 == 0 ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

Document created(const automerge::ActorId& actor, std::string_view text) {
  Document d;
  EXPECT_TRUE(d.set_actor(actor));
  EXPECT_TRUE(d.put_text_object());
  EXPECT_TRUE(d.splice(0, 0, text, automerge::TextUnit::CodePoint));
  d.commit(1000);
  return d;
}

Document forked(const Document& d, const automerge::ActorId& actor) {
  Document f = d.fork();
  EXPECT_TRUE(f.set_actor(actor));
  return f;
}

void edit(Document& d, std::size_t pos, std::size_t del, std::string_view ins, std::int64_t time) {
  ASSERT_TRUE(d.splice(pos, del, ins, automerge::TextUnit::CodePoint));
  d.commit(time);
}

automerge::ActorId peer(std::uint8_t b) { return cn::device_actor(filled(b), 0); }

Bytes opened(const LiveVault& v, const Bytes& blob) {
  auto doc = cn::open_note_doc(blob, v.ctx(kNoteA));
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc->save() : Bytes{};
}

// The session as it was built at open before: the full load and its writer.
Document full_session_doc(const LiveVault& v, const Bytes& blob) {
  auto doc = cn::open_note_doc(blob, v.ctx(kNoteA));
  EXPECT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->set_actor(*cn::device_note_actor(filled(kDevice), *doc, {})));
  return std::move(*doc);
}

live::LiveSession open_session(const LiveVault& v, const Bytes& blob) {
  auto s = live::LiveSession::open_from_blob(blob, {.vault_id = v.id.to_string(), .note_id = kNoteA.to_string(), .note_id_bytes = kNoteA.bytes(), .actor_id = filled(kDevice), .items_key = v.items, .header_id = v.binding});
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Opens `saved` both ways and compares what each hands on: right after
// open, after an editor save, and after a peer's change.
void expect_same_as_full_load(const LiveVault& v, const Bytes& saved, const Document& peer_doc, bool runs) {
  const Bytes blob = *protocol::crdt_note_blob::encode_crdt_note_blob(v.items, v.binding, kNoteA.bytes(), saved);
  Document full = full_session_doc(v, blob);
  const std::string text(full.text()->view());

  live::LiveSession s = open_session(v, blob);
  EXPECT_EQ(s.deferred() != nullptr, runs);
  EXPECT_EQ(s.current_text()->view(), text);
  EXPECT_FALSE(s.has_unflushed_changes());
  EXPECT_TRUE(s.unsent_changes().empty());
  EXPECT_FALSE(s.seal_for_flush(v.items, v.binding)->has_value());
  EXPECT_EQ(s.deferred() != nullptr, runs);  // none of these built it

  // An editor save: the same change, the same document sealed.
  const std::string saved_text = text.substr(0, text.size() / 3) + "typed in the editor" + text.substr(text.size() / 2);
  ASSERT_TRUE(s.apply_body_markdown(saved_text, 5000));
  EXPECT_EQ(s.deferred() != nullptr, runs);
  ASSERT_TRUE(kelo_core::plugins::notes::update_text::update_text(full, saved_text));
  full.commit(5000);
  EXPECT_EQ(s.current_text()->view(), saved_text);
  EXPECT_TRUE(s.has_unflushed_changes());
  const auto unsent = s.unsent_changes();
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_EQ(unsent[0].bytes, *full.last_local_change());
  auto seal = s.seal_for_flush(v.items, v.binding);
  ASSERT_TRUE(seal && seal->has_value());
  EXPECT_EQ(opened(v, (*seal)->sealed_blob), *full.save());
  EXPECT_EQ((*seal)->sealed_heads, cn::doc_heads_hex(full));
  s.mark_flushed((*seal)->sealed_heads, (*seal)->seal_seq);
  EXPECT_FALSE(s.has_unflushed_changes());
  EXPECT_FALSE(s.seal_for_flush(v.items, v.binding)->has_value());
  // A second save on top, then a peer's change, which builds the document:
  // the saves made before the build are still this session's to send.
  const std::string second = "# Top\n" + saved_text;
  ASSERT_TRUE(s.apply_body_markdown(second, 6000));
  ASSERT_TRUE(kelo_core::plugins::notes::update_text::update_text(full, second));
  full.commit(6000);
  const Bytes second_change = *full.last_local_change();
  s.mark_sent(std::span<const automerge::ChangeHash>(&unsent[0].hash, 1));
  const Bytes peer_change = *peer_doc.last_local_change();
  ASSERT_TRUE(s.apply_remote_change(peer_change));
  ASSERT_TRUE(live::apply_remote::apply_remote_change(full, peer_change));
  EXPECT_EQ(s.deferred(), nullptr);
  EXPECT_EQ(s.current_text()->view(), full.text()->view());
  const auto after = s.unsent_changes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].bytes, second_change);
  auto built_seal = s.seal_for_flush(v.items, v.binding);
  ASSERT_TRUE(built_seal && built_seal->has_value());
  EXPECT_EQ(opened(v, (*built_seal)->sealed_blob), *full.save());

  // A peer's change into a freshly opened session builds it too.
  live::LiveSession r = open_session(v, blob);
  Document full_r = full_session_doc(v, blob);
  const Bytes change = *peer_doc.last_local_change();
  auto splices = r.apply_remote_change(change);
  ASSERT_TRUE(splices.has_value());
  auto full_diff = live::apply_remote::apply_remote_change(full_r, change);
  ASSERT_TRUE(full_diff.has_value());
  EXPECT_EQ(splices->changed, !full_diff->empty());
  EXPECT_EQ(r.current_text()->view(), full_r.text()->view());
  auto rseal = r.seal_for_flush(v.items, v.binding);
  ASSERT_TRUE(rseal && rseal->has_value());
  EXPECT_EQ(opened(v, (*rseal)->sealed_blob), *full_r.save());
  EXPECT_TRUE(r.unsent_changes().empty());  // the peer's, not ours to send
}

TEST(LiveDeferredOpen, HandsOnWhatTheFullLoadDoesOnEveryDocument) {
  LiveVault v;
  const std::string base = typed(3000);
  struct Case {
    const char* name;
    bool runs;  // opens without building
    std::function<Document()> make;
  };
  const std::vector<Case> cases = {
      {"one typed run", true, [&] { return created(peer(1), base); }},
      {"runs split by edits", true,
       [&] {
         Document d = created(peer(1), base);
         edit(d, 1000, 0, "inserted", 2000);
         edit(d, 2500, 0, "and more", 2001);
         return d;
       }},
      {"deletions inside runs", true,
       [&] {
         Document d = created(peer(1), base);
         edit(d, 500, 40, "", 2000);
         edit(d, 1500, 1, "x", 2001);
         return d;
       }},
      {"several actors and concurrent inserts", true,
       [&] {
         Document a = created(peer(1), base);
         Document b = forked(a, peer(2));
         Document c = forked(a, peer(3));
         edit(a, 1200, 0, "from a", 2000);
         edit(b, 1200, 0, "from b", 2001);
         edit(c, 1199, 3, "from c \xc3\xa9\xf0\x9f\x98\x80", 2002);
         EXPECT_TRUE(a.merge(b));
         EXPECT_TRUE(a.merge(c));
         edit(a, 1205, 0, "after the merge", 2003);
         return a;
       }},
      {"this device wrote it before", true,
       [&] {
         Document d = created(cn::device_actor(filled(kDevice), 0), base);
         edit(d, 10, 0, "mine", 2000);
         return d;
       }},
      {"its text put twice (read by the full load at open)", false,
       [&] {
         Document d = created(peer(1), "the first text");
         EXPECT_TRUE(d.put_text_object());
         EXPECT_TRUE(d.splice(0, 0, base, automerge::TextUnit::CodePoint));
         d.commit(2000);
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document d = c.make();
    Document p = forked(d, peer(9));
    const std::size_t len = *p.text_length(automerge::TextUnit::CodePoint);
    edit(p, len / 2, std::min<std::size_t>(len / 2, 5), "a peer typed this", 3000);
    expect_same_as_full_load(v, *d.save(), p, c.runs);
  }
}

// Seeded edit and merge traces of three actors, opened at several points.
TEST(LiveDeferredOpen, RandomTracesHandOnWhatTheFullLoadDoes) {
  LiveVault v;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Document> docs;
    docs.push_back(created(peer(1), typed(300, seed)));
    docs.push_back(forked(docs[0], peer(2)));
    docs.push_back(forked(docs[0], cn::device_actor(filled(kDevice), 0)));
    std::int64_t time = 2000;
    for (int step = 0; step < 30; ++step) {
      Document& d = docs[rng() % 3];
      if (rng() % 5 == 0) {
        ASSERT_TRUE(d.merge(docs[rng() % 3]));
      } else {
        const std::size_t len = *d.text_length(automerge::TextUnit::CodePoint);
        const std::size_t pos = rng() % (len + 1);
        const std::size_t del = std::min<std::size_t>(rng() % 4, len - pos);
        std::string ins = rng() % 3 == 0 ? "" : typed(1 + rng() % 6, rng());
        if (rng() % 4 == 0) ins += "\xc3\xa9\xf0\x9f\x98\x80";
        edit(d, pos, del, ins, ++time);
      }
      if (step % 10 != 9) continue;
      SCOPED_TRACE(step);
      Document p = forked(d, peer(9));
      edit(p, 0, 0, "peer", ++time);
      expect_same_as_full_load(v, *d.save(), p, true);
    }
  }
}

// The registry builds a deferred document for the operations that need it
// (an editor save through the patch path, a peer's change) and leaves it
// unbuilt for reads and presence.
TEST(LiveDeferredOpen, TheRegistryBuildsOnlyWhenAnOperationNeedsTheDocument) {
  LiveVault v;
  v.put_note(kNoteA, typed(2000));
  ASSERT_TRUE(v.open(kNoteA));
  auto deferred = [&] {
    return *v.registry.with_note_mut(kNoteA.to_string(), [](live::LiveSession& s) { return s.deferred() != nullptr; });
  };
  EXPECT_TRUE(deferred());
  ASSERT_TRUE(live::commands::live_session_read_from_host(v.registry, kNoteA.to_string()));
  live::commands::live_session_set_presence(v.registry, nullptr, kNoteA.to_string(), 3, std::nullopt, std::nullopt);
  ASSERT_TRUE(live::commands::flush_session(v.host, v.io, v.state, v.hooks, v.registry, kNoteA.to_string()));
  EXPECT_TRUE(v.registry.unflushed_note_ids(v.id.to_string()).empty());
  EXPECT_TRUE(deferred());
  auto patched = v.patch(kNoteA, "the editor's text");
  ASSERT_TRUE(patched);
  EXPECT_FALSE(deferred());
  EXPECT_EQ(v.file_text(kNoteA), "the editor's text");
}

}  // namespace
}  // namespace live_deferred_open_test
