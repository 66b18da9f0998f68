// Live presence and change frames: two devices exchanging sealed frames in
// process converge on one text (every local change sent, in order), the
// drain's counters, join and presence frames, and the room lists.
#include <gtest/gtest.h>

#include "kelo_core/plugins/live/awareness.hpp"
#include "kelo_core/live.hpp"
#include "live_fixture.hpp"
#include "protocol/crypto/subkey.hpp"
#include "plugins/live/live_commands.hpp"

namespace live_awareness_test {
namespace {

using namespace live_fixture;  // NOLINT: the fixture's names are this file's vocabulary
namespace aw = live::awareness;
namespace af = protocol::awareness_frame;
namespace cmd = live::commands;

// Repeats one byte through the whole key, so equal fills stand for devices sharing a key:
// keypair(7) called twice gives the same rooms and frame key, while keypair(8) gives other rooms.
aw::AwarenessKeypair keypair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return {aw::AwarenessKeypair::Kind::Vault, kelo::SecretArray<32>(k)};
}
// Sealing and opening must use the same binding. The second member is the epoch, left unset here;
// DrainCounters keeps the context id and sets epoch 5 to get a frame that won't open.
const aw::FrameBinding kBinding{{filled(0x44)}, std::nullopt};

// Keeps the sealing order and drops the room ids. Nothing is lost, since each frame carries its
// room in its first 16 bytes.
std::vector<aw::Frame> frames_of(const std::vector<std::pair<aw::RoomId, aw::Frame>>& sealed) {
  std::vector<aw::Frame> out;
  for (const auto& [room, frame] : sealed) out.push_back(frame);
  return out;
}

// Derives the frame key from the keypair as the sealing side does, and reads the room from the
// frame's own head. The result is dereferenced unchecked, so pass only frames sealed under this
// keypair and kBinding.
af::AwarenessPayload open_frame(const aw::AwarenessKeypair& kp, const aw::Frame& frame) {
  const auto key = protocol::subkey::derive_subkey_v0_2(kp.key.span(), protocol::subkey::VaultPurpose::AwarenessFrameKey);
  aw::RoomId room{};
  std::copy_n(frame.begin(), 16, room.begin());
  return *af::open_awareness_frame(key.span(), room, kBinding.context_id, kBinding.epoch, frame);
}

// The session's text, read past the editor's command (which would take the
// editor's queue with it).
std::string text_in(live::LiveSessionRegistry& r, const NoteId& n) {
  // Copies the text out inside the callback, so the returned string doesn't depend on the session
  // afterwards. The note must be open in the registry.
  return *r.with_note_mut(n.to_string(), [](live::LiveSession& s) { return std::string(s.current_text()->view()); });
}

// Takes the note's whole new text, not a delta, and changes only the session: no file is written.
// A failed ASSERT here leaves this helper, not the calling test.
void save(live::LiveSessionRegistry& r, const NoteId& n, std::string_view md) {
  ASSERT_TRUE(cmd::patch_session(r, {.note_id = n.to_string(), .markdown = md, .now_ms = 5000}));
}

TEST(LiveAwareness, TwoDevicesConvergeThroughSealedFrames) {
  LiveVault v;
  const auto kp = keypair(7);
  live::LiveSessionRegistry one, two;
  const std::string start = "---\ntitle: t\n---\nline 1\nline 2\nline 3\n";
  // The last argument fills the session's actor id, so the two devices edit the same start text as
  // different actors.
  ASSERT_TRUE(one.insert(v.session(kNoteA, start, 1)));
  ASSERT_TRUE(two.insert(v.session(kNoteA, start, 2)));
  // One direction only: seals whatever `from` has pending and drains it into `to`. An exchange
  // needs a second call with the registries swapped.
  auto tick = [&](live::LiveSessionRegistry& from, live::LiveSessionRegistry& to) {
    const auto frames = frames_of(aw::seal_local_changes(from, kp, kBinding));
    return aw::drain_and_route(to, kp, kBinding, frames, std::nullopt);
  };

  // Two saves within one tick: both changes leave, one frame each, in order.
  save(one, kNoteA, start + "line 4\n");
  save(one, kNoteA, start + "line 4\nline 5\n");
  const auto drain = tick(one, two);
  // The note is listed once for each merged frame, without removing duplicates, so the two saves
  // give its id twice.
  EXPECT_EQ(drain.changed_notes, (std::vector<std::string>{kNoteA.to_string(), kNoteA.to_string()}));
  EXPECT_EQ(text_in(two, kNoteA), text_in(one, kNoteA));
  // The editor, shown the queued splices, sees the session's text.
  const auto splices = two.take_pending_splices(kNoteA.to_string());
  // The queued splices build on each other from the text the editor last had, so they must be
  // applied to `start` in queue order.
  EXPECT_EQ(live::compose::apply_splices_to_text(start, splices).view(), text_in(two, kNoteA));

  // Concurrent edits on both devices, then one tick each way.
  save(one, kNoteA, "---\ntitle: t\n---\nLINE 1\nline 2\nline 3\nline 4\nline 5\n");
  save(two, kNoteA, "---\ntitle: t\n---\nline 1\nline 2\nLINE 3\nline 4\nline 5\n");
  tick(one, two);
  tick(two, one);
  EXPECT_EQ(text_in(one, kNoteA), "---\ntitle: t\n---\nLINE 1\nline 2\nLINE 3\nline 4\nline 5\n");
  EXPECT_EQ(text_in(two, kNoteA), text_in(one, kNoteA));
  // This device has just merged the other's change and still has nothing to seal: merged changes
  // aren't sent back, or two devices would echo each other endlessly.
  EXPECT_TRUE(aw::seal_local_changes(one, kp, kBinding).empty());
  EXPECT_TRUE(aw::seal_local_changes(two, kp, kBinding).empty());
}

// Prints only the nonzero counters, in a fixed order, so comparing the whole string also proves
// that every counter left out is zero.
std::string counters(const aw::AwarenessDrain& d) {
  std::string s;
  auto add = [&](const char* name, std::uint64_t n) {
    if (n) s += std::string(s.empty() ? "" : " ") + name + "=" + std::to_string(n);
  };
  add("changed", d.changed_notes.size());
  add("presences", d.presences.size());
  add("no_room", d.no_room);
  add("ignored_presence", d.ignored_presence);
  add("unmerged_change", d.unmerged_change);
  add("no_sessions", d.no_sessions);
  add("out_room_missed", d.out_room_missed);
  add("rejected", d.rejected);
  return s;
}

// All rows run against the one registry `mine`, each as a batch of its own, so a row can see what
// earlier rows changed.
TEST(LiveAwareness, DrainCounters) {
  LiveVault v;
  const auto kp = keypair(7);
  live::LiveSessionRegistry mine, peer;
  ASSERT_TRUE(mine.insert(v.session(kNoteA, "text\n", 1)));
  ASSERT_TRUE(peer.insert(v.session(kNoteA, "text\n", 2)));
  save(peer, kNoteA, "text\nmore\n");
  const auto change = frames_of(aw::seal_local_changes(peer, kp, kBinding));
  ASSERT_EQ(change.size(), 1u);
  const aw::RoomId room_a = aw::room_id_for(kp, kNoteA.bytes()), room_b = aw::room_id_for(kp, kNoteB.bytes());
  auto presence = [&](const NoteId& n, const live::Id16& actor, const aw::AwarenessKeypair& with) {
    return *aw::seal_local_frame(with, n.bytes(), actor, kBinding, false, 0, 5, std::nullopt, std::nullopt, std::nullopt);
  };
  // Sealed for note A's room, but its payload names note B.
  af::AwarenessPayload other_note;
  other_note.note_id = kNoteB.bytes();
  other_note.actor_id = filled(3);
  const auto fkey = protocol::subkey::derive_subkey_v0_2(kp.key.span(), protocol::subkey::VaultPurpose::AwarenessFrameKey);
  // The lower-level call takes the room as an argument, which lets the room and the payload's note
  // disagree. The frame decrypts, and is rejected for the mismatch.
  const aw::Frame misnamed = *af::seal_awareness_frame(fkey.span(), room_a, kBinding.context_id, kBinding.epoch, other_note);
  // The room depends on the key and the note, not on the binding. This frame therefore finds note
  // A's room and fails only at opening: rejected, not no_room.
  const aw::Frame another_binding = *aw::seal_local_frame(kp, kNoteA.bytes(), filled(3), {kBinding.context_id, 5}, false,
                                                          0, 5, std::nullopt, std::nullopt, std::nullopt);
  // 16 room bytes plus 4 zeros make 20 bytes: enough to look up the room, too few to hold a sealed
  // payload.
  aw::Frame short_in_room(room_a.begin(), room_a.end());
  short_in_room.resize(20, 0);

  struct Row {
    const char* name;
    aw::Frame frame;
    std::string want;
  };
  // The last two rows must stay in this order: the first merges the change, and the same frame
  // then brings nothing new. out_room_missed shows up only for note B's room, the one passed as
  // the last room.
  const Row rows[] = {
      {"15 bytes", aw::Frame(15, 0), "rejected=1"},
      {"room matches, frame too short", short_in_room, "rejected=1"},
      {"room of no open note, our last room", presence(kNoteB, filled(3), kp), "no_room=1 out_room_missed=1"},
      {"own actor echoed", presence(kNoteA, filled(1), kp), "ignored_presence=1"},
      {"all-zero actor", presence(kNoteA, filled(0), kp), "ignored_presence=1"},
      {"payload names another note", misnamed, "rejected=1"},
      {"sealed under another binding", another_binding, "rejected=1"},
      {"another key's room", presence(kNoteA, filled(3), keypair(8)), "no_room=1"},
      {"a peer's presence", presence(kNoteA, filled(3), kp), "presences=1"},
      {"a peer's change", change[0], "changed=1"},
      {"the same change again", change[0], "unmerged_change=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<aw::Frame> batch{row.frame};
    EXPECT_EQ(counters(aw::drain_and_route(mine, kp, kBinding, batch, room_b)), row.want);
  }
  // Only the one change touched the text; its repeat didn't add "more" a second time.
  EXPECT_EQ(text_in(mine, kNoteA), "text\nmore\n");

  live::LiveSessionRegistry empty;
  const std::vector<aw::Frame> batch{presence(kNoteA, filled(3), kp), aw::Frame(15, 0)};
  // With no session open, a well-formed frame counts as no_sessions instead of no_room, and also
  // as out_room_missed because its room is the one passed. The 15-byte frame is rejected all the
  // same.
  EXPECT_EQ(counters(aw::drain_and_route(empty, kp, kBinding, batch, room_a)), "no_sessions=1 out_room_missed=1 rejected=1");
  EXPECT_TRUE(aw::subscribed_rooms(empty, kp).empty());
  EXPECT_TRUE(aw::seal_local_changes(empty, kp, kBinding).empty());
  EXPECT_TRUE(aw::seal_local_presence(empty, kp, kBinding, "x").empty());
}

TEST(LiveAwareness, JoinAndPresenceFrames) {
  LiveVault v;
  const auto kp = keypair(7);
  live::LiveSessionRegistry r;
  ASSERT_TRUE(r.insert(v.session(kNoteA, "text", 0x0a)));
  const std::string id = kNoteA.to_string();

  // A newly inserted session has a join pending, so a frame leaves before any cursor is set.
  auto sealed = aw::seal_local_presence(r, kp, kBinding, "Laptop");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].first, aw::room_id_for(kp, kNoteA.bytes()));
  auto p = open_frame(kp, sealed[0].second);
  EXPECT_EQ(p.frame_type, af::FrameType::Join);
  EXPECT_FALSE(p.cursor.has_value());
  EXPECT_FALSE(p.selection.has_value());
  EXPECT_EQ(p.label, "Laptop");
  // Sealing used up the join, and with no new presence there is nothing to send, even though a
  // label is given.
  EXPECT_TRUE(aw::seal_local_presence(r, kp, kBinding, "Laptop").empty());

  // Two presence updates before one tick: only the second leaves.
  cmd::live_session_set_presence(r, nullptr, id, 1, std::nullopt, std::nullopt);
  cmd::live_session_set_presence(r, nullptr, id, 2, live::AwarenessSelection{2, 6}, std::nullopt);
  sealed = aw::seal_local_presence(r, kp, kBinding, std::nullopt);
  ASSERT_EQ(sealed.size(), 1u);
  p = open_frame(kp, sealed[0].second);
  EXPECT_EQ(p.frame_type, af::FrameType::Presence);
  EXPECT_EQ(p.cursor, 2u);
  EXPECT_EQ(p.selection, (std::array<std::uint32_t, 2>{2, 6}));

  // A pending join carries the pending presence.
  r.mark_all_join_pending();
  cmd::live_session_set_presence(r, nullptr, id, 9, std::nullopt, std::nullopt);
  sealed = aw::seal_local_presence(r, kp, kBinding, std::nullopt);
  ASSERT_EQ(sealed.size(), 1u);
  p = open_frame(kp, sealed[0].second);
  EXPECT_EQ(p.frame_type, af::FrameType::Join);
  EXPECT_EQ(p.cursor, 9u);

  // Another device sees it with the actor's leading zeros kept.
  live::LiveSessionRegistry peer;
  // The actor must differ from the sender's 0x0a; a frame bearing the receiver's own actor is
  // counted as ignored_presence.
  ASSERT_TRUE(peer.insert(v.session(kNoteA, "text", 0x0b)));
  const std::vector<aw::Frame> batch{sealed[0].second};
  const auto drain = aw::drain_and_route(peer, kp, kBinding, batch, std::nullopt);
  ASSERT_EQ(drain.presences.size(), 1u);
  // Every actor byte prints as two hex digits, 0x0a as "0a", giving 32 in all. A missing label or
  // selection is written as null, not left out.
  EXPECT_EQ(aw::awareness_presence_json(drain.presences[0]),
            R"({"noteId":")" + id + R"(","actorId":"0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a","label":null,"cursor":9,"selection":null,"frameType":"join"})");
  // Editing a copy of the drained presence reaches the JSON's selection object and label string
  // without sealing another frame.
  aw::AwarenessPresence with_selection = drain.presences[0];
  with_selection.selection = live::AwarenessSelection{1, 4};
  with_selection.label = "Phone";
  EXPECT_NE(aw::awareness_presence_json(with_selection).find(R"("label":"Phone","cursor":9,"selection":{"anchor":1,"head":4})"),
            std::string::npos);
}

TEST(LiveAwareness, RoomListsAgreeAcrossDevicesWithOneKey) {
  LiveVault v;
  live::LiveSessionRegistry one, two;
  for (auto* r : {&one, &two}) {
    ASSERT_TRUE(r->insert(v.session(kNoteA, "a", 1)));
    ASSERT_TRUE(r->insert(v.session(kNoteB, "b", 1)));
  }
  const auto rooms = aw::subscribed_rooms(one, keypair(7));
  ASSERT_EQ(rooms.size(), 2u);
  // The list is sorted by room id, not by insertion, so devices with the same notes and key can
  // compare lists directly.
  EXPECT_LT(rooms[0], rooms[1]);
  EXPECT_EQ(rooms, aw::subscribed_rooms(two, keypair(7)));
  EXPECT_NE(rooms, aw::subscribed_rooms(one, keypair(8)));
  // Same key bytes under the other kind. Only the number of rooms is checked, not whether their
  // ids equal those of the Vault kind.
  aw::AwarenessKeypair group{aw::AwarenessKeypair::Kind::Group, kelo::SecretArray<32>(keypair(7).key.span())};
  EXPECT_EQ(aw::subscribed_rooms(one, group).size(), 2u);
}

}  // namespace
}  // namespace live_awareness_test
