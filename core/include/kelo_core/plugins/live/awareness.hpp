// The note side of the awareness channel: devices with the same note open
// live see each other's edits and cursors within about a second. Every live
// note has a room (a keyed hash of its id); this device seals its sessions'
// presence and changes into frames for those rooms, and routes the frames
// others post there: peers' changes merge into the sessions and queue
// splices for the editor, peers' presences go to the web UI.
//
// Nothing here reports an error: a frame that cannot be sealed is not sent
// (a change stays unsent for the next tick), a frame that cannot be routed
// is only counted. The awareness supervisor calls these once per tick, one
// after another; each session access takes the registry's lock for one note
// at a time. Frame keys are derived afresh and wiped after use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/live.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/identity/awareness_frame.hpp"

namespace kelo_core::plugins::live::awareness {

using RoomId = Id16;
using Frame = std::vector<std::uint8_t>;
using protocol::awareness_frame::AwarenessPayload;
using protocol::types::AccountNumberHash;

// The key the rooms and frames of the open vault derive from: its own root
// key, or the group key of a shared vault.
struct AwarenessKeypair {
  enum class Kind : std::uint8_t { Vault, Group };
  Kind kind = Kind::Vault;
  kelo::SecretArray<32> key;
};

// What binds a frame to its vault: both are sealed into its associated data.
struct FrameBinding {
  AccountNumberHash context_id;
  std::optional<std::uint64_t> epoch;
};

// One peer presence for the web UI ("sync://awareness").
struct AwarenessPresence {
  std::string note_id;   // canonical UUID text
  std::string actor_id;  // 32 lower-case hex digits
  std::optional<std::string> label;
  std::optional<std::uint32_t> cursor;
  std::optional<AwarenessSelection> selection;
  std::string frame_type;  // "join" or "presence"
  friend bool operator==(const AwarenessPresence&, const AwarenessPresence&) = default;
};
// {"noteId","actorId","label","cursor","selection","frameType"}, in that
// order, absent values as null.
std::string awareness_presence_json(const AwarenessPresence& p);

struct AwarenessDrain {
  std::vector<std::string> changed_notes;  // one per merged frame, in order
  std::vector<AwarenessPresence> presences;
  std::uint64_t no_room = 0;
  std::uint64_t ignored_presence = 0;
  std::uint64_t unmerged_change = 0;
  std::uint64_t no_sessions = 0;
  std::uint64_t out_room_missed = 0;
  std::uint64_t rejected = 0;
};

enum class RouteKind : std::uint8_t { Merged, Presence, NoRoom, Ignored, Unmerged, NoSessions, Rejected };
struct RouteOutcome {
  RouteKind kind = RouteKind::Rejected;
  std::string note_id;                      // Merged
  std::optional<AwarenessPayload> payload;  // Presence
};

RoomId room_id_for(const AwarenessKeypair& keypair, const Id16& note_id);

// The rooms of every open session, ascending by bytes.
std::vector<RoomId> subscribed_rooms(const LiveSessionRegistry& registry, const AwarenessKeypair& keypair);

kelo::Result<Frame, protocol::awareness_frame::AwarenessFrameError> seal_local_frame(
    const AwarenessKeypair& keypair, const Id16& note_id, const Id16& actor_id, const FrameBinding& binding,
    bool join, std::uint64_t seq, std::optional<std::uint32_t> cursor, std::optional<AwarenessSelection> selection,
    std::optional<std::string> label, std::optional<std::vector<std::uint8_t>> change);

// Every local change no frame has carried yet, one frame per change, in
// order. A change whose frame cannot be sealed stays for the next call, and
// so do the ones after it (a peer could not apply them without it); one too
// large for any frame is left to sync.
std::vector<std::pair<RoomId, Frame>> seal_local_changes(LiveSessionRegistry& registry,
                                                         const AwarenessKeypair& keypair,
                                                         const FrameBinding& binding);
// One join or presence frame per session that has one to send.
std::vector<std::pair<RoomId, Frame>> seal_local_presence(LiveSessionRegistry& registry,
                                                          const AwarenessKeypair& keypair,
                                                          const FrameBinding& binding,
                                                          const std::optional<std::string>& label);

AwarenessDrain drain_and_route(LiveSessionRegistry& registry, const AwarenessKeypair& keypair,
                               const FrameBinding& binding, std::span<const Frame> frames,
                               const std::optional<RoomId>& last_outgoing_room);
RouteOutcome route_incoming_frame(LiveSessionRegistry& registry, const AwarenessKeypair& keypair,
                                  const FrameBinding& binding, std::span<const std::uint8_t> frame);
RouteOutcome route_awareness_frame(LiveSessionRegistry& registry, std::span<const std::uint8_t, 32> frame_key,
                                   const RoomId& room_id, const Id16& note_id, const FrameBinding& binding,
                                   std::span<const std::uint8_t> frame);

}  // namespace kelo_core::plugins::live::awareness
