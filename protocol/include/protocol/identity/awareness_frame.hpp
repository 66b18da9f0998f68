// Live-presence frames: small sealed messages that devices editing one note
// together exchange through the sync server's awareness stream (who is in
// the note, cursor and selection, the name to show, the latest CRDT
// changes). A frame is addressed to a room, a keyed hash of the note id
// under a key of the vault, and sealed under the vault's frame key:
//   room id (16) | nonce (24) | 0x01 | sealed canonical-JSON payload.
// The payload reader is strict: it accepts only the canonical form the
// writer produces.
//
// Frames arrive from the network, so opening refuses anything above
// kMaxFrameBytes before it decrypts.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::awareness_frame {

using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kFrameHeaderBytes = 41;  // room id, nonce, version
inline constexpr std::uint8_t kFrameVersion = 0x01;
inline constexpr std::size_t kMaxFrameBytes = 1u << 20;

// Codes are part of the contract.
// The values are the list order, from 0.
#define KELO_AWARENESS_FRAME_ERROR_KINDS(X) X(Rejected) X(BadPayload) X(Csprng)
enum class AwarenessFrameError : std::uint8_t { KELO_AWARENESS_FRAME_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(AwarenessFrameError e) noexcept;

enum class FrameType : std::uint8_t { Join, Presence };

// Members in canonical (ascending key) order.
struct AwarenessPayload {
  Id16 actor_id{};                                   // the sender's CRDT actor id
  std::optional<std::vector<std::uint8_t>> change;   // CRDT change bytes
  std::optional<std::uint32_t> cursor;
  FrameType frame_type = FrameType::Presence;
  std::optional<std::string> label;                  // UTF-8
  Id16 note_id{};
  std::optional<std::array<std::uint32_t, 2>> selection;  // start, end
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> ts;
  bool operator==(const AwarenessPayload&) const = default;
};

// First 16 bytes of HMAC-SHA256(note id) under the awareness room key of the
// vault's root key, or of its group key; both give the same room for the
// same 32 bytes.
Id16 awareness_room_id(std::span<const std::uint8_t, 32> root_key, std::span<const std::uint8_t, 16> note_id);
Id16 awareness_room_id_group(const subkey::GroupKey& group_key, std::span<const std::uint8_t, 16> note_id);

// `epoch` is the group-key epoch of a shared vault, nothing otherwise; a
// frame opens only under the same choice. Sealing refuses what every
// receiver would drop, with the error opening would give: BadPayload for a
// label that is not UTF-8, Rejected for a frame above kMaxFrameBytes.
kelo::Result<std::vector<std::uint8_t>, AwarenessFrameError> seal_awareness_frame(
    std::span<const std::uint8_t, 32> frame_key, std::span<const std::uint8_t, 16> room_id,
    const types::AccountNumberHash& account_number_hash, std::optional<std::uint64_t> epoch,
    const AwarenessPayload& payload);
kelo::Result<std::vector<std::uint8_t>, AwarenessFrameError> seal_awareness_frame_raw(
    std::span<const std::uint8_t, 32> frame_key, std::span<const std::uint8_t, 16> room_id,
    std::span<const std::uint8_t, 24> nonce, const types::AccountNumberHash& account_number_hash,
    std::optional<std::uint64_t> epoch, const AwarenessPayload& payload);

// Rejected for anything wrong with the frame itself (size, version, room,
// seal); BadPayload for a plaintext that is not a canonical payload.
kelo::Result<AwarenessPayload, AwarenessFrameError> open_awareness_frame(
    std::span<const std::uint8_t, 32> frame_key, std::span<const std::uint8_t, 16> expected_room_id,
    const types::AccountNumberHash& account_number_hash, std::optional<std::uint64_t> epoch,
    std::span<const std::uint8_t> frame);

// The canonical JSON form: members in key order, no whitespace, bytes as
// padded base64. Always accepted by decode_payload_canonical.
std::vector<std::uint8_t> encode_payload_canonical(const AwarenessPayload& payload);
kelo::Result<AwarenessPayload, AwarenessFrameError> decode_payload_canonical(std::span<const std::uint8_t> bytes);

// A cursor over payload bytes for the strict reader.
class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // One JSON string at the position: its unescaped bytes (valid UTF-8).
  // Escapes \" \\ \/ \b \f \n \r \t and \uXXXX outside U+D800..U+DFFF.
  kelo::Result<std::string, AwarenessFrameError> parse_string();
  // A string holding standard padded base64 of exactly 16 bytes.
  kelo::Result<Id16, AwarenessFrameError> parse_b64_16();

  std::size_t position() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= bytes_.size(); }
  // The byte at the position, or nothing at the end.
  std::optional<std::uint8_t> peek() const noexcept;
  // Consumes `c` when it is the byte at the position.
  bool eat(std::uint8_t c) noexcept;
  // One or more ASCII digits as an unsigned 64-bit number (leading zeros
  // allowed); nothing on overflow or no digit.
  std::optional<std::uint64_t> parse_u64() noexcept;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace protocol::awareness_frame
