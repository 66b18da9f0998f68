/*
 * Seals local presence and text changes of the open notes into frames, and opens incoming frames
 * to route them back to those notes. Each note has its own room, derived like the frame key from
 * the keypair. Outgoing data is taken from a session inside a registry callback and sealed after
 * it; an incoming frame is matched to a note by its leading room id, opened, then either merged
 * into the session or handed on as presence. The registry is the one shared state, and notes may
 * close between two calls to it.
 */
#include "kelo_core/plugins/live/awareness.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/uuid.hpp"
#include "protocol/crypto/subkey.hpp"

namespace kelo_core::plugins::live::awareness {
namespace {

namespace af = protocol::awareness_frame;
namespace sk = protocol::subkey;

constexpr std::string_view kTarget = "kelo_core::plugins::live::awareness";

// Used for sealing and opening alike. The two kinds of keypair take different derivations, so both
// ends need the same kind as well as the same key.
sk::Subkey frame_key_of(const AwarenessKeypair& keypair) {
  if (keypair.kind == AwarenessKeypair::Kind::Group) {
    return sk::derive_group_subkey_v0_2(sk::GroupKey(keypair.key.span()), sk::GroupPurpose::AwarenessFrameKey);
  }
  return sk::derive_subkey_v0_2(keypair.key.span(), sk::VaultPurpose::AwarenessFrameKey);
}

std::string uuid_text(const Id16& bytes) {
  kelo::Uuid u;
  u.bytes = bytes;
  return u.to_string();
}

kelo::Result<Frame, af::AwarenessFrameError> seal_with_key(std::span<const std::uint8_t, 32> key, const RoomId& room,
                                                          const FrameBinding& binding, const AwarenessPayload& p) {
  return af::seal_awareness_frame(key, room, binding.context_id, binding.epoch, p);
}

}  // namespace

std::string awareness_presence_json(const AwarenessPresence& p) {
  // The ordered type writes the keys in the order they are set here, and absent values appear as
  // null instead of being left out.
  nlohmann::ordered_json j;
  j["noteId"] = p.note_id;
  j["actorId"] = p.actor_id;
  j["label"] = p.label ? nlohmann::ordered_json(*p.label) : nlohmann::ordered_json(nullptr);
  j["cursor"] = p.cursor ? nlohmann::ordered_json(*p.cursor) : nlohmann::ordered_json(nullptr);
  if (p.selection) {
    nlohmann::ordered_json s;
    s["anchor"] = p.selection->anchor;
    s["head"] = p.selection->head;
    j["selection"] = std::move(s);
  } else {
    j["selection"] = nullptr;
  }
  j["frameType"] = p.frame_type;
  return j.dump();
}

// The branch on the kind has to stay in step with frame_key_of: a frame is found by its room first
// and opened with that key afterwards.
RoomId room_id_for(const AwarenessKeypair& keypair, const Id16& note_id) {
  if (keypair.kind == AwarenessKeypair::Kind::Group) {
    return af::awareness_room_id_group(sk::GroupKey(keypair.key.span()), note_id);
  }
  return af::awareness_room_id(keypair.key.span(), note_id);
}

std::vector<RoomId> subscribed_rooms(const LiveSessionRegistry& registry, const AwarenessKeypair& keypair) {
  std::vector<RoomId> out;
  for (const auto& id : registry.live_note_blob_ids()) out.push_back(room_id_for(keypair, id));
  // Sorted so that the list does not depend on the registry's order and two lists can be compared
  // directly.
  std::sort(out.begin(), out.end());
  return out;
}

kelo::Result<Frame, af::AwarenessFrameError> seal_local_frame(
    const AwarenessKeypair& keypair, const Id16& note_id, const Id16& actor_id, const FrameBinding& binding,
    bool join, std::uint64_t seq, std::optional<std::uint32_t> cursor, std::optional<AwarenessSelection> selection,
    std::optional<std::string> label, std::optional<std::vector<std::uint8_t>> change) {
  AwarenessPayload p;
  p.note_id = note_id;
  p.actor_id = actor_id;
  p.frame_type = join ? af::FrameType::Join : af::FrameType::Presence;
  p.seq = seq;
  p.cursor = cursor;
  // Anchor first, head second; drain_and_route unpacks the pair in the same order.
  if (selection) p.selection = std::array<std::uint32_t, 2>{selection->anchor, selection->head};
  p.label = std::move(label);
  p.change = std::move(change);
  const sk::Subkey key = frame_key_of(keypair);
  return seal_with_key(key.span(), room_id_for(keypair, note_id), binding, p);
}

std::vector<std::pair<RoomId, Frame>> seal_local_changes(LiveSessionRegistry& registry,
                                                         const AwarenessKeypair& keypair,
                                                         const FrameBinding& binding) {
  std::vector<std::pair<RoomId, Frame>> out;
  for (const auto& id : registry.live_note_blob_ids()) {
    const std::string text = uuid_text(id);
    auto taken = registry.with_note_mut(
        text, [](LiveSession& s) { return std::make_pair(s.unsent_changes(), s.actor_id()); });
    // Nothing is taken when the note was closed after the ids were listed.
    if (!taken || taken->first.empty()) continue;
    const RoomId room = room_id_for(keypair, id);
    const sk::Subkey key = frame_key_of(keypair);
    std::vector<automerge::ChangeHash> done;
    for (auto& change : taken->first) {
      AwarenessPayload p;
      p.note_id = id;
      p.actor_id = taken->second;
      p.frame_type = af::FrameType::Presence;
      p.change = std::move(change.bytes);
      auto frame = seal_with_key(key.span(), room, binding, p);
      if (frame) {
        out.emplace_back(room, std::move(*frame));
        done.push_back(change.hash);
        continue;
      }
      if (frame.error() == af::AwarenessFrameError::Rejected) {
        // Too large for any frame: sync carries it.
        kelo::log::debug(kTarget, "live change too large for a frame", {{"stage", "seal_change"}});
        done.push_back(change.hash);
        continue;
      }
      // Any other error ends the work on this note. Frames sealed so far still go out, while this
      // change and those after it stay out of done: if the third of four changes fails, the first
      // two are marked sent.
      break;
    }
    // Marked by hash, so a change made in the session during the sealing is not marked by mistake.
    registry.with_note_mut(text, [&](LiveSession& s) { s.mark_sent(done); });
  }
  return out;
}

// Sends at most one frame per note, combining a pending join with the latest presence. Both are
// taken and cleared in one callback, so two calls cannot send the same one; if sealing fails, they
// are not put back.
std::vector<std::pair<RoomId, Frame>> seal_local_presence(LiveSessionRegistry& registry,
                                                          const AwarenessKeypair& keypair,
                                                          const FrameBinding& binding,
                                                          const std::optional<std::string>& label) {
  struct Taken {
    bool join = false;
    std::optional<PendingPresence> presence;
    Id16 actor{};
  };
  std::vector<std::pair<RoomId, Frame>> out;
  for (const auto& id : registry.live_note_blob_ids()) {
    auto taken = registry.with_note_mut(uuid_text(id), [](LiveSession& s) {
      Taken t{s.join_pending, std::move(s.presence), s.actor_id()};
      s.join_pending = false;
      // Moving from an optional leaves it engaged; without the reset the next call would find a
      // presence again.
      s.presence.reset();
      return t;
    });
    if (!taken || (!taken->presence && !taken->join)) continue;
    // A join can be pending before the editor has reported a cursor, and then goes out with a
    // default presence.
    const PendingPresence presence = taken->presence.value_or(PendingPresence{});
    auto frame = seal_local_frame(keypair, id, taken->actor, binding, taken->join, 0, presence.cursor,
                                  presence.selection, label, std::nullopt);
    if (frame) out.emplace_back(room_id_for(keypair, id), std::move(*frame));
  }
  return out;
}

RouteOutcome route_awareness_frame(LiveSessionRegistry& registry, std::span<const std::uint8_t, 32> frame_key,
                                   const RoomId& room_id, const Id16& note_id, const FrameBinding& binding,
                                   std::span<const std::uint8_t> frame) {
  auto payload = af::open_awareness_frame(frame_key, room_id, binding.context_id, binding.epoch, frame);
  // The note id inside the sealed payload has to agree with the note whose room matched, or the
  // frame is refused even though it opened.
  if (!payload || payload->note_id != note_id) return {RouteKind::Rejected, {}, {}};
  const std::string text = uuid_text(note_id);
  // A change takes precedence: a frame that carries one is merged or reported as Unmerged, and its
  // cursor, selection and label are not passed on.
  if (payload->change) {
    const auto& change = *payload->change;
    auto merged = registry.apply_and_queue(text, [&](LiveSession& s) { return s.apply_remote_change(change); });
    if (merged && *merged && **merged) return {RouteKind::Merged, text, {}};
    return {RouteKind::Unmerged, {}, {}};
  }
  const bool zero = std::all_of(payload->actor_id.begin(), payload->actor_id.end(), [](auto b) { return b == 0; });
  // These actor checks concern presence alone; a change has been dealt with above, whatever actor
  // it names.
  if (zero) return {RouteKind::Ignored, {}, {}};
  const auto own = registry.with_note_mut(text, [](LiveSession& s) { return s.actor_id(); });
  // A frame under the session's own actor id would show the user their own cursor as a peer's.
  if (own && *own == payload->actor_id) return {RouteKind::Ignored, {}, {}};
  return {RouteKind::Presence, {}, std::move(*payload)};
}

RouteOutcome route_incoming_frame(LiveSessionRegistry& registry, const AwarenessKeypair& keypair,
                                  const FrameBinding& binding, std::span<const std::uint8_t> frame) {
  // The room comparison below reads the start of the frame, so the length is checked first; a
  // short frame is Rejected even when no note is open.
  if (frame.size() < 16) return {RouteKind::Rejected, {}, {}};
  const sk::Subkey key = frame_key_of(keypair);
  const auto ids = registry.live_note_blob_ids();
  if (ids.empty()) return {RouteKind::NoSessions, {}, {}};
  for (const auto& id : ids) {
    const RoomId room = room_id_for(keypair, id);
    // The rooms are derived again for each frame and tried in turn, and the first match decides.
    // The frame is opened once, for that note alone.
    if (std::equal(room.begin(), room.end(), frame.begin())) {
      return route_awareness_frame(registry, key.span(), room, id, binding, frame);
    }
  }
  return {RouteKind::NoRoom, {}, {}};
}

// Gives each frame one outcome, and one bad frame does not stop those after it.
AwarenessDrain drain_and_route(LiveSessionRegistry& registry, const AwarenessKeypair& keypair,
                               const FrameBinding& binding, std::span<const Frame> frames,
                               const std::optional<RoomId>& last_outgoing_room) {
  AwarenessDrain d;
  for (const auto& frame : frames) {
    auto missed_out_room = [&] {
      // Counted on top of no_room or no_sessions: the frame belongs to the room last sent to, yet
      // no open note claims it, as when that note was closed in between.
      if (last_outgoing_room && frame.size() >= 16 &&
          std::equal(last_outgoing_room->begin(), last_outgoing_room->end(), frame.begin())) {
        ++d.out_room_missed;
      }
    };
    RouteOutcome r = route_incoming_frame(registry, keypair, binding, frame);
    switch (r.kind) {
      // One entry per merged frame, so a note that received three changes is listed three times.
      case RouteKind::Merged: d.changed_notes.push_back(std::move(r.note_id)); break;
      case RouteKind::Presence: {
        // Presence is the one outcome that route_awareness_frame returns with a payload, so it may
        // be dereferenced here.
        const AwarenessPayload& p = *r.payload;
        AwarenessPresence out;
        out.note_id = uuid_text(p.note_id);
        out.actor_id = kelo::hex::encode_lower(p.actor_id);
        out.label = p.label;
        out.cursor = p.cursor;
        if (p.selection) out.selection = AwarenessSelection{(*p.selection)[0], (*p.selection)[1]};
        out.frame_type = p.frame_type == af::FrameType::Join ? "join" : "presence";
        d.presences.push_back(std::move(out));
        break;
      }
      case RouteKind::NoRoom: ++d.no_room; missed_out_room(); break;
      case RouteKind::NoSessions: ++d.no_sessions; missed_out_room(); break;
      case RouteKind::Ignored: ++d.ignored_presence; break;
      case RouteKind::Unmerged: ++d.unmerged_change; break;
      case RouteKind::Rejected: ++d.rejected; break;
    }
  }
  return d;
}

}  // namespace kelo_core::plugins::live::awareness
