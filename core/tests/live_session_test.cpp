// Live sessions and their registry: opening, the flush seal that follows the
// heads, the "updated" keeper, peers' changes with the frontmatter guard,
// every unsent local change kept in order, pulled merges; the registry's
// queues and broken-lock mark; and the registry halves of the editor
// commands (read, splices, presence, patch).
#include <gtest/gtest.h>

#include <sodium.h>

#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "plugins/live/body_guard.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "live_fixture.hpp"
#include "plugins/live/live_commands.hpp"
#include "plugins/notes/note_commands.hpp"

namespace live_session_test {
namespace {

using namespace live_fixture;  // NOLINT: the fixture's names are this file's vocabulary
namespace cmd = live::commands;
using cmd::LiveSessionCommandErrorKind;
using live::LocalSplice;
using live::LiveSessionError;

// Returns a copy, so the result still holds the old text after the session is edited.
std::string text_of(const live::LiveSession& s) { return std::string(s.current_text()->view()); }

TEST(LiveSession, OpenRefusesAnotherNotesBlobOrAForeignDocument) {
  LiveVault v;
  const Bytes blob = v.blob_of(kNoteA, "text");
  // The blob was sealed with note A's id, so opening it with B's bytes fails at decryption, before
  // any document is read.
  auto other_note = live::LiveSession::open_from_blob(blob, {.vault_id = "v", .note_id = kNoteB.to_string(), .note_id_bytes = kNoteB.bytes(), .actor_id = filled(1), .items_key = v.items, .header_id = v.binding});
  EXPECT_EQ(other_note.error(), LiveSessionError::CannotDecrypt);
  std::array<std::uint8_t, 32> wrong{};
  auto other_key = live::LiveSession::open_from_blob(blob, {.vault_id = "v", .note_id = kNoteA.to_string(), .note_id_bytes = kNoteA.bytes(), .actor_id = filled(1), .items_key = wrong, .header_id = v.binding});
  EXPECT_EQ(other_key.error(), LiveSessionError::CannotDecrypt);
  const Bytes junk = {1, 2, 3, 4, 5};
  // The junk is sealed with the right key, binding and id. Decryption therefore passes and the
  // failure comes from reading the document, which has an error of its own.
  const Bytes sealed_junk = *protocol::crdt_note_blob::encode_crdt_note_blob(v.items, v.binding, kNoteA.bytes(), junk);
  auto not_doc = live::LiveSession::open_from_blob(sealed_junk, {.vault_id = "v", .note_id = kNoteA.to_string(), .note_id_bytes = kNoteA.bytes(), .actor_id = filled(1), .items_key = v.items, .header_id = v.binding});
  EXPECT_EQ(not_doc.error(), LiveSessionError::Malformed);
}

TEST(LiveSession, FlushSealFollowsTheHeadsAndUpdatedNeverGoesBack) {
  LiveVault v;
  auto s = v.session(kNoteA, "---\nupdated: 2024-02-01T00:00:00Z\n---\nbody", 1);
  // The outer result says whether sealing worked, the inner one whether there was anything to
  // seal. A session just opened has the heads of its blob, so the inner one is empty.
  EXPECT_FALSE(s.seal_for_flush(v.items, v.binding)->has_value());
  EXPECT_FALSE(s.has_unflushed_changes());

  // The save carries an "updated" a month older than the session's. The later date is kept while
  // the new body is taken, so the session's text is not the text that was handed in.
  ASSERT_TRUE(s.apply_body_markdown("---\nupdated: 2024-01-01T00:00:00Z\n---\nnew body", 2000));
  EXPECT_EQ(text_of(s), "---\nupdated: 2024-02-01T00:00:00Z\n---\nnew body");
  auto seal = s.seal_for_flush(v.items, v.binding);
  ASSERT_TRUE(seal && seal->has_value());
  EXPECT_EQ((*seal)->sealed_text->view(), text_of(s));
  auto reopened = cn::open_note_doc((*seal)->sealed_blob, v.ctx(kNoteA));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->text()->view(), text_of(s));
  // Flushing is recorded by heads: once the sealed heads are marked, the next seal finds the
  // document still at them and returns nothing. They are moved out here, so the seal's heads must
  // not be read afterwards.
  s.mark_flushed(std::move((*seal)->sealed_heads));
  EXPECT_FALSE(s.seal_for_flush(v.items, v.binding)->has_value());

  // A save without frontmatter is taken as it is, with no date put back into the text; the session
  // still remembers the latest one it saw.
  ASSERT_TRUE(s.apply_body_markdown("no frontmatter", 3000));
  EXPECT_EQ(text_of(s), "no frontmatter");
  EXPECT_EQ(s.updated_max(), "2024-02-01T00:00:00Z");
}

TEST(LiveSession, PeerChangesReachTheEditorOutsideTheFrontmatter) {
  LiveVault v;
  const std::string start = "---\nt: a\n---\nbody\n";
  // Both sessions open the same note text by the same creating actor and differ only in their own
  // actor, so each can apply the other's changes.
  auto mine = v.session(kNoteA, start, 1);
  auto peer = v.session(kNoteA, start, 2);

  struct Case {
    const char* name;
    std::string peer_text;
    std::vector<LocalSplice> splices;
    // Whether the session's text changed, which can be true with no splices at all: a change
    // inside the frontmatter is merged but not shown to the editor.
    bool changed;
  };
  // The cases run in order on the same two sessions, each starting from the text the last one
  // left. Splices are in the editor's positions. The first swaps one letter at unit 7, before the
  // body's start at 13, so nothing is handed on. In the second the start 7 is raised to 13 while
  // the end 17 stays.
  const Case cases[] = {
      {"frontmatter only", "---\nt: b\n---\nbody\n", {}, true},
      // The diff splice (7, 17) starts inside the 13-unit frontmatter.
      {"across the fence", "---\nt: c\nnew\n", {{13, 17, "c\nnew"}}, true},
      // The editor kept "t: a" and got "c\nnew" at 13: its "new" ends six
      // units later than the session's.
      {"body only", "---\nt: c\nnewer\n", {{18, 18, "er"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.apply_body_markdown(c.peer_text, 5000));
    const auto out = peer.unsent_changes();
    ASSERT_EQ(out.size(), 1u);
    // Without this the next round would find two unsent changes and fail the count above.
    peer.mark_sent(std::vector{out[0].hash});
    auto got = mine.apply_remote_change(out[0].bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->splices, c.splices);
    EXPECT_EQ(got->changed, c.changed);
    EXPECT_EQ(text_of(mine), c.peer_text);
    // The same change again changes nothing.
    EXPECT_FALSE(mine.apply_remote_change(out[0].bytes)->changed);
  }
  // Bytes that are no whole change give an error, unlike a known change, which succeeds with
  // `changed` false.
  EXPECT_EQ(mine.apply_remote_change(Bytes{0x85, 0x6f}).error(), live::apply_remote::RemoteChangeError::ChangeNotApplied);
  // Changes received from a peer are never this session's to send.
  EXPECT_TRUE(mine.unsent_changes().empty());
}

TEST(LiveSession, APeerChangeThatPutsTheRootTextAgainIsRefused) {
  LiveVault v;
  const std::string start = "mine\n";
  auto mine = v.session(kNoteA, start, 1);
  auto peer = v.session(kNoteA, start, 2);
  // The note's document as its blob holds it (created by actor 0xaa).
  const auto note_doc = [&] {
    // Same text, actor and time as blob_of uses, so this creation change is the very one `mine`
    // already holds; the check after the loop rests on that.
    return *automerge::Document::load(*cn::encode_note_at_millis(start, cn::device_actor(filled(0xaa), 0), 1000));
  };

  struct Case {
    const char* name;
    Bytes change;
  };
  std::vector<Case> cases;
  {
    // The first change of another document: its root text has a larger id
    // than the note's and would win the key.
    auto other = *automerge::Document::load(*cn::encode_note_at_millis("theirs\n", cn::device_actor(filled(0xff), 0), 1000));
    // A creation change depends on no other, so it would not just wait for missing history: it
    // could be applied at once, and has to be refused for what it does.
    cases.push_back({"another document's creation", *other.change_bytes(other.heads()[0])});
  }
  {
    // A change on top of the note's history that puts a new root text.
    auto doc = note_doc();
    // The actor is set before the first edit, so the new operations are written as another
    // device's and not as the creator's.
    ASSERT_TRUE(doc.set_actor(cn::device_actor(filled(2), 0)));
    ASSERT_TRUE(doc.put_text_object());
    ASSERT_TRUE(doc.splice(0, 0, "theirs\n"));
    ASSERT_TRUE(doc.commit(2000));
    // The new text object and its content go into one commit, so this single change holds both and
    // its dependencies are already in `mine`.
    cases.push_back({"a new root text in the note's history", *doc.last_local_change()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run on the same session, so the text check also shows that a refused change
    // leaves nothing behind for the next one to build on.
    EXPECT_EQ(mine.apply_remote_change(c.change).error(), live::apply_remote::RemoteChangeError::ChangeNotApplied);
    EXPECT_EQ(text_of(mine), start);
  }
  // The note's own creation is already known and changes nothing.
  auto doc = note_doc();
  // This change puts a root text as well, yet it is no error: being already in the history, it has
  // no effect.
  EXPECT_FALSE(mine.apply_remote_change(*doc.change_bytes(doc.heads()[0]))->changed);

  // The peer's real edits still show.
  ASSERT_TRUE(peer.apply_body_markdown("mine\nmore\n", 5000));
  // The peer's edit comes after two refusals in `mine` and still applies.
  const auto out = peer.unsent_changes();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(mine.apply_remote_change(out[0].bytes)->changed);
  EXPECT_EQ(text_of(mine), "mine\nmore\n");
}

TEST(LiveSession, EveryUnsentLocalChangeIsKeptInOrder) {
  LiveVault v;
  auto mine = v.session(kNoteA, "one\n", 1);
  auto peer = v.session(kNoteA, "one\n", 2);
  // Two saves make two changes, the second depending on the first. They are handed out oldest
  // first, so a peer that applies them in order never has to wait.
  ASSERT_TRUE(mine.apply_body_markdown("one\ntwo\n", 2000));
  ASSERT_TRUE(mine.apply_body_markdown("one\ntwo\nthree\n", 2001));
  const auto out = mine.unsent_changes();
  ASSERT_EQ(out.size(), 2u);

  // The later change alone waits for its dependency; then both apply.
  EXPECT_FALSE(peer.apply_remote_change(out[1].bytes)->changed);
  // The earlier change releases the one held back, so this single call brings in both lines.
  EXPECT_TRUE(peer.apply_remote_change(out[0].bytes)->changed);
  EXPECT_EQ(text_of(peer), "one\ntwo\nthree\n");

  // Sent changes are named by hash, so marking the first leaves the second waiting; an unsent
  // change is not dropped because an earlier one went out.
  mine.mark_sent(std::vector{out[0].hash});
  const auto rest = mine.unsent_changes();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].hash, out[1].hash);
}

TEST(LiveSession, MergesAPulledCopy) {
  LiveVault v;
  // Kept in a variable because the session and the pulled copy must both grow from this one blob.
  const Bytes stored = v.blob_of(kNoteA, "a\nb\n");
  auto s = *live::LiveSession::open_from_blob(stored, {.vault_id = "v", .note_id = kNoteA.to_string(), .note_id_bytes = kNoteA.bytes(), .actor_id = filled(1), .items_key = v.items, .header_id = v.binding});
  ASSERT_TRUE(s.apply_body_markdown("a\nb\nlocal\n", 2000));
  // Another device's copy: actor 9 adds a line at the top of the stored note and knows nothing of
  // the local line at its end.
  const Bytes pulled =
      cn::encode_note_edit_at_millis(stored, "pulled\na\nb\n", cn::device_actor(filled(9), 0), v.ctx(kNoteA), 3000)->blob;
  auto splices = s.merge_pulled(pulled, v.items, v.binding);
  ASSERT_TRUE(splices.has_value());
  // Neither side overwrites the other: the merge keeps the line added at each end. The editor
  // already shows its own, so its only splice is the insert at 0.
  EXPECT_EQ(text_of(s), "pulled\na\nb\nlocal\n");
  EXPECT_EQ(*splices, (std::vector<LocalSplice>{{0, 0, "pulled\n"}}));
  // Only the local edit is waiting to be sent; the same copy again changes nothing.
  EXPECT_EQ(s.unsent_changes().size(), 1u);
  EXPECT_TRUE(s.merge_pulled(pulled, v.items, v.binding)->empty());

  // Through the registry, as the sync cycle merges: the editor's splices queue.
  ASSERT_TRUE(v.registry.insert(*live::LiveSession::open_from_blob(stored, {.vault_id = "v", .note_id = kNoteA.to_string(), .note_id_bytes = kNoteA.bytes(), .actor_id = filled(1), .items_key = v.items, .header_id = v.binding})));
  // Two results are nested here: the outer one is empty when no session is open for the note, the
  // inner one is the callback's own. On success the callback's splices go into the note's queue.
  auto queued = v.registry.apply_and_queue(
      kNoteA.to_string(), [&](live::LiveSession& l) { return l.merge_pulled(pulled, v.items, v.binding); });
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(v.registry.take_pending_splices(kNoteA.to_string()), (std::vector<LocalSplice>{{0, 0, "pulled\n"}}));
  auto damaged = v.registry.apply_and_queue(
      kNoteA.to_string(), [&](live::LiveSession& l) { return l.merge_pulled(Bytes{1, 2, 3}, v.items, v.binding); });
  ASSERT_TRUE(damaged.has_value());
  // The session was found and the merge inside it failed, so the error arrives in the inner
  // result.
  EXPECT_EQ(damaged->error(), LiveSessionError::Malformed);
  // With no session open for note B the outer result is empty.
  EXPECT_FALSE(v.registry.apply_and_queue(kNoteB.to_string(), [&](live::LiveSession& l) {
    return l.merge_pulled(pulled, v.items, v.binding);
  }).has_value());
}

// A peer types `text` and its one change reaches this device's session.
void peer_edit(LiveVault& v, live::LiveSession& peer, const std::string& id, std::string_view text) {
  ASSERT_TRUE(peer.apply_body_markdown(text, 5000));
  const auto out = peer.unsent_changes();
  ASSERT_EQ(out.size(), 1u);
  // Marked as sent so that the next call again finds exactly one unsent change.
  peer.mark_sent(std::vector{out[0].hash});
  auto merged = v.registry.apply_and_queue(id, [&](live::LiveSession& l) { return l.apply_remote_change(out[0].bytes); });
  ASSERT_TRUE(merged && *merged);
}

// The editor's text, followed through every queued splice list, must show
// the session's body at the positions the splices name, though peers'
// frontmatter changes never reach it; a pull or a restore brings it the
// whole text.
TEST(LiveSession, TheEditorFollowsEveryChangeItDidNotMake) {
  LiveVault v;
  const std::string start = "---\ntitle: a\n---\nbody\n";
  ASSERT_TRUE(v.registry.insert(v.session(kNoteA, start, 1)));
  auto peer = v.session(kNoteA, start, 2);
  const std::string id = kNoteA.to_string();
  std::string editor(cmd::live_session_read_from_host(v.registry, id)->view());
  // Cuts the text where the body begins, by the same guard that the live code uses, for
  // comparisons in which the two frontmatters may differ.
  const auto body_of = [](std::string_view t) {
    return std::string(t.substr(live::body_guard::body_start_byte(t)));
  };
  const auto take_into_editor = [&] {
    // Taking the splices empties the queue, so each one is applied to the editor's text once.
    const auto splices = v.registry.take_pending_splices(id);
    editor = std::string(live::compose::apply_splices_to_text(editor, splices).view());
  };
  const auto session_text = [&] { return std::string(cmd::live_session_read_from_host(v.registry, id)->view()); };
  const auto from_peer = [&](std::string_view text) { peer_edit(v, peer, id, text); };

  // A longer title stays out of the editor; the body edit after it lands
  // where the editor shows the body.
  from_peer("---\ntitle: a much longer title\n---\nbody\n");
  take_into_editor();
  // The session now has the longer title and the editor still the old one; from here their
  // positions differ by 18 units.
  EXPECT_EQ(editor, start);
  // The added line stands at unit 40 of the session's text, after a frontmatter of 35 units and
  // "body\n". The editor's frontmatter has 17 units, so there it belongs at 22. Two edits are
  // queued before the next fetch, so the second must also build on the first.
  from_peer("---\ntitle: a much longer title\n---\nbody\nmore\n");
  from_peer("---\ntitle: short\n---\nnew body\nmore\n");
  take_into_editor();
  EXPECT_EQ(editor, "---\ntitle: a\n---\nnew body\nmore\n");

  // A pulled copy brings the whole text, the session's frontmatter included.
  const Bytes pulled = cn::encode_note_edit_at_millis(v.blob_of(kNoteA, start), "pulled\n" + start,
                                                      cn::device_actor(filled(9), 0), v.ctx(kNoteA), 3000)
                           ->blob;
  // The pulled copy was edited from the note's first blob and knows none of the peer's edits.
  // After the merge the editor must equal the session in full, so the title held back until now
  // has to arrive with it.
  auto queued = v.registry.apply_and_queue(id, [&](live::LiveSession& l) { return l.merge_pulled(pulled, v.items, v.binding); });
  ASSERT_TRUE(queued && *queued);
  take_into_editor();
  EXPECT_EQ(editor, session_text());

  // A restore (a patch the editor did not make) reaches it too; the editor's
  // own save does not come back to it.
  from_peer("---\ntitle: another long title\n---\nnew body\n");
  // The peer's edit and this patch are queued with no fetch between them. The patch comes from
  // another source than the editor, so its effect must be queued and must bring the frontmatter
  // too.
  ASSERT_TRUE(cmd::patch_session(v.registry, {.note_id = id, .markdown = "---\ntitle: old\n---\nrestored\n", .now_ms = 6000, .source = cmd::PatchSource::Other}));
  take_into_editor();
  EXPECT_EQ(editor, session_text());
  EXPECT_EQ(body_of(editor), "restored\n");
  // No source is named, and the save is treated as the editor's own: nothing is queued, as a
  // splice here would type the line a second time.
  auto saved = cmd::patch_session(v.registry, {.note_id = id, .markdown = editor + "typed\n", .now_ms = 7000});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(v.registry.take_pending_splices(id).empty());
  // The editor goes on from the returned text, not from what it sent, because the session may keep
  // a different one, such as a later "updated".
  editor = std::string(saved->view());
  from_peer("---\ntitle: a\n---\nrestored\ntyped\n");
  from_peer("---\ntitle: a\n---\nrestored\ntyped\nby peer\n");
  take_into_editor();
  // Only the bodies are compared: a peer's frontmatter change is held back from the editor, so the
  // whole texts need not match.
  EXPECT_EQ(body_of(editor), body_of(session_text()));
}

// The editor starts from a read and then follows the queue: a change queued
// before the read is in its text already, one merged after it must come
// through the next fetch, each exactly once.
TEST(LiveSession, AReadTakesTheQueueWithItsText) {
  LiveVault v;
  const std::string start = "body\n";
  ASSERT_TRUE(v.registry.insert(v.session(kNoteA, start, 1)));
  auto peer = v.session(kNoteA, start, 2);
  const std::string id = kNoteA.to_string();
  const auto from_peer = [&](std::string_view text) { peer_edit(v, peer, id, text); };

  from_peer("body\nbefore the read\n");
  // The read returns the text and empties the queue. If the queue stayed, the next fetch would
  // insert "before the read" again, though the editor already has it.
  std::string editor(cmd::live_session_read_from_host(v.registry, id)->view());
  EXPECT_EQ(editor, "body\nbefore the read\n");
  from_peer("body\nbefore the read\nafter it\n");
  // Holds just the change merged after the read.
  const auto splices = cmd::live_session_take_remote_splices_from_host(v.registry, id);
  ASSERT_TRUE(splices);
  editor = std::string(live::compose::apply_splices_to_text(editor, *splices).view());
  EXPECT_EQ(editor, "body\nbefore the read\nafter it\n");
  EXPECT_TRUE(cmd::live_session_take_remote_splices_from_host(v.registry, id)->empty());
}

TEST(LiveRegistry, SessionsAndSpliceQueues) {
  LiveVault v;
  live::LiveSessionRegistry& r = v.registry;
  const std::string a = kNoteA.to_string(), b = kNoteB.to_string();

  // A queue can exist before its session does. Its positions belong to no text the new session
  // knows, so insert drops it.
  r.queue_splices(a, {{0, 0, "stale"}});
  ASSERT_TRUE(r.insert(v.session(kNoteA, "text", 1)));
  EXPECT_TRUE(r.take_pending_splices(a).empty());  // a new session inherits nothing
  EXPECT_TRUE(r.is_note_open(a));
  EXPECT_FALSE(r.is_note_open(b));

  // Queued lists are joined into one: "X" goes in at 0, and "Y" at 1 counts in the text that
  // already has the "X", so the result is "XY" at 0. The empty list between them changes nothing.
  r.queue_splices(a, {{0, 0, "X"}});
  r.queue_splices(a, {});
  r.queue_splices(a, {{1, 1, "Y"}});
  EXPECT_FALSE(r.insert(v.session(kNoteA, "other", 2)));  // the first stays, with its queue
  // Actor 1 shows that the first session is still there: an insert for a note already open is
  // refused and does not replace it.
  EXPECT_EQ(r.with_note_mut(a, [](live::LiveSession& s) { return s.actor_id(); }), filled(1));
  EXPECT_EQ(r.take_pending_splices(a), (std::vector<LocalSplice>{{0, 0, "XY"}}));
  EXPECT_TRUE(r.take_pending_splices(a).empty());

  r.queue_splices(b, {{0, 0, "kept"}});
  // Removing a note that has no session returns nothing and leaves its queue alone, unlike the
  // removal of an open note further down.
  EXPECT_FALSE(r.remove_note(b).has_value());
  EXPECT_EQ(r.take_pending_splices(b).size(), 1u);

  ASSERT_TRUE(r.insert(v.session(kNoteB, "b", 1)));
  EXPECT_EQ(r.live_note_blob_ids(), (std::set<live::Id16>{kNoteA.bytes(), kNoteB.bytes()}));
  // Sessions are kept under their note_id string, so this one goes in beside note A's. Its id
  // bytes are A's, which the set already holds, and the set stays at two.
  ASSERT_TRUE(r.insert(*live::LiveSession::open_from_blob(v.blob_of(kNoteA, "x"), {.vault_id = "other-vault", .note_id = "not-a-uuid", .note_id_bytes = kNoteA.bytes(), .actor_id = filled(1), .items_key = v.items, .header_id = v.binding})));
  EXPECT_EQ(r.live_note_blob_ids().size(), 2u);

  r.queue_splices(a, {{0, 0, "Z"}});
  // The removed session is handed to the caller with its text, while its queue is dropped.
  auto removed = r.remove_note(a);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(text_of(*removed), "text");
  EXPECT_TRUE(r.take_pending_splices(a).empty());

  r.mark_all_join_pending();
  r.queue_splices(b, {{0, 0, "Q"}});
  // Drops sessions and queues alike, whatever marks they carry.
  r.clear();
  EXPECT_FALSE(r.is_note_open(b));
  EXPECT_TRUE(r.take_pending_splices(b).empty());
}

TEST(LiveRegistry, AnOperationThatThrowsMarksTheSessionsBrokenUntilClear) {
  LiveVault v;
  live::LiveSessionRegistry& r = v.registry;
  const std::string a = kNoteA.to_string();
  ASSERT_TRUE(r.insert(v.session(kNoteA, "text", 1)));
  // The exception still reaches the caller. The callback may have stopped half-way through a
  // change, so no session in the registry can be relied on afterwards. The `-> int` is needed
  // because a body that only throws would be deduced as void.
  EXPECT_THROW(r.with_note_mut(a, [](live::LiveSession&) -> int { throw std::runtime_error("half-way"); }),
               std::runtime_error);
  // The callback is valid, but the mark makes the registry refuse it; removal is refused too, so a
  // half-changed session cannot be taken out and written.
  EXPECT_FALSE(r.with_note_mut(a, [](live::LiveSession&) { return 1; }).has_value());
  EXPECT_FALSE(r.remove_note(a).has_value());
  EXPECT_TRUE(r.is_note_open(a));  // writers still keep away
  // Reading says NotOpen although is_note_open says true: the first keeps the text from being
  // used, the second keeps others off the file.
  EXPECT_EQ(cmd::live_session_read_from_host(r, a).error().kind, LiveSessionCommandErrorKind::NotOpen);
  // Clearing removes the mark together with the sessions, and the same note can be opened again.
  r.clear();
  ASSERT_TRUE(r.insert(v.session(kNoteA, "again", 1)));
  EXPECT_EQ(cmd::live_session_read_from_host(r, a)->view(), "again");
}

// Records calls in order, with "-" for an absent label, so that clearing a label differs from
// never setting one.
struct FakeSignal : live::AwarenessSignal {
  std::vector<std::string> calls;
  void set_local_label(std::optional<std::string> label) override { calls.push_back("label " + label.value_or("-")); }
  void forget_posted_frames() override { calls.push_back("forget"); }
};

TEST(LiveCommands, ReadSplicesPresenceAndTeardown) {
  LiveVault v;
  live::LiveSessionRegistry& r = v.registry;
  const std::string a = kNoteA.to_string();
  // The id's form is checked first: "nope" is an invalid id, while a valid id without a session is
  // NotOpen.
  EXPECT_EQ(cmd::to_json_value(cmd::live_session_read_from_host(r, "nope").error()).dump(), R"({"kind":"InvalidNoteId"})");
  EXPECT_EQ(cmd::to_json_value(cmd::live_session_read_from_host(r, a).error()).dump(), R"({"kind":"NotOpen"})");
  EXPECT_EQ(cmd::to_json_value(cmd::live_session_take_remote_splices_from_host(r, "nope").error()).dump(),
            R"({"kind":"InvalidNoteId"})");
  // Fetching splices for a closed note succeeds with an empty list, where reading its text is an
  // error.
  EXPECT_TRUE(cmd::live_session_take_remote_splices_from_host(r, a)->empty());
  // The JSON library sorts object keys, so "detail" comes before "kind"; the splice list below has
  // its own order of from, to, insert.
  EXPECT_EQ(cmd::to_json_value(cmd::LiveSessionCommandError::io_failure(kelo_format::IoFailureKind::NoSpace)).dump(),
            R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(cmd::local_splices_json(std::vector<LocalSplice>{{1, 2, "é"}}), R"([{"from":1,"to":2,"insert":"é"}])");

  FakeSignal signal;
  cmd::live_session_set_presence(r, &signal, a, 3, std::nullopt, "Laptop");  // no session: label only
  ASSERT_TRUE(r.insert(v.session(kNoteA, "text", 1)));
  EXPECT_EQ(cmd::live_session_read_from_host(r, a)->view(), "text");
  cmd::live_session_set_presence(r, &signal, a, 4, live::AwarenessSelection{1, 2}, std::nullopt);
  EXPECT_EQ(r.with_note_mut(a, [](live::LiveSession& s) { return s.presence; }),
            (live::PendingPresence{4, live::AwarenessSelection{1, 2}}));

  live::teardown_on_lock(&r, &signal);
  // The first two calls come from the presence updates, the second without a label; the teardown
  // then clears the label and forgets the posted frames.
  EXPECT_EQ(signal.calls, (std::vector<std::string>{"label Laptop", "label -", "label -", "forget"}));
  EXPECT_FALSE(r.is_note_open(a));
  // Both pointers may be null; the teardown then has nothing to end.
  live::teardown_on_lock(nullptr, nullptr);
}

// Gives 64 lower-case hex digits, the form the patch guard accepts.
std::string sha_hex(std::string_view text) {
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return kelo::hex::encode_lower(d);
}

TEST(LiveCommands, PatchGuardMergeAndReplace) {
  const std::string current = "l1\nl2\nl3\nl4\nl5\nl6\n";
  const std::string good = sha_hex(current);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string over_budget, rewritten;
  // 2001 lines on each side with none in common, so the merge has to give up and the patch is
  // refused.
  for (int i = 0; i < 2001; ++i) {
    over_budget += std::to_string(i) + "\n";
    rewritten += "e" + std::to_string(i) + "\n";
  }

  struct Case {
    const char* name;
    std::optional<std::string> hash, base;
    std::string markdown;
    std::optional<std::string> want;  // none: BaseMismatch
    bool logs_skip;
  };
  // The hash guard comes before the base: in the third case the base equals the current text and
  // the patch is still refused. A malformed hash does not refuse the patch; it is logged and the
  // patch goes on unguarded. In the stale merge the base lacks "l6", so the session's added line
  // and the save's "L2" are both kept.
  const Case cases[] = {
      {"no guard, no base: replaced", std::nullopt, std::nullopt, "new\n", "new\n", false},
      {"guard of the current text", good, std::nullopt, "new\n", "new\n", false},
      {"guard of another text", sha_hex("other"), current, "new\n", std::nullopt, false},
      {"63 digits: guard skipped", good.substr(1), std::nullopt, "new\n", "new\n", true},
      {"upper case: guard skipped", upper, std::nullopt, "new\n", "new\n", true},
      {"base equal to current", std::nullopt, current, "L1\n", "L1\n", false},
      {"stale base merged", std::nullopt, "l1\nl2\nl3\nl4\nl5\n", "l1\nL2\nl3\nl4\nl5\n", "l1\nL2\nl3\nl4\nl5\nl6\n", false},
      {"stale base over budget", std::nullopt, over_budget, rewritten, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault for every case, so no patch starts from the text an earlier one left.
    LiveVault v;
    ASSERT_TRUE(v.registry.insert(v.session(kNoteA, current, 1)));
    // Has to exist before the patch runs, or the line about the skipped guard would not be caught.
    kelo_core::testing::LogCapture logs;
    auto got = cmd::patch_session(v.registry, {.note_id = kNoteA.to_string(), .markdown = c.markdown, .expected_base_hash_hex = c.hash ? std::optional<std::string_view>(*c.hash) : std::nullopt, .base = c.base ? std::optional<std::string_view>(*c.base) : std::nullopt, .now_ms = 5000});
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->view(), *c.want);
    } else {
      EXPECT_EQ(got.error().kind, LiveSessionCommandErrorKind::BaseMismatch);
      // A refused patch leaves the session's text as it was.
      EXPECT_EQ(cmd::live_session_read_from_host(v.registry, kNoteA.to_string())->view(), current);
    }
    bool skipped = false;
    for (const auto& l : *logs.lines) {
      // Both parts must stand in the same log line; the check after the loop also fails if a
      // well-formed or absent hash logs a skip.
      skipped |= l.find("guard skipped") != std::string::npos && l.find("malformed_hash") != std::string::npos;
    }
    EXPECT_EQ(skipped, c.logs_skip);
  }
  LiveVault v;
  // This vault has no session, and a patch does not open one.
  EXPECT_EQ(cmd::patch_session(v.registry, {.note_id = kNoteA.to_string(), .markdown = "x", .now_ms = 1}).error().kind,
            LiveSessionCommandErrorKind::NotOpen);
}

}  // namespace
}  // namespace live_session_test
