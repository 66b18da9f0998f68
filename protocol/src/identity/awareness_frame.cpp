/*
 * Seals and opens awareness frames and converts their payload to and from canonical JSON. A frame
 * is a 16-byte room id, a 24-byte nonce, a version byte and the sealed payload. Sealing encodes,
 * encrypts and then prepends the header; opening checks size, version and room before it decrypts,
 * and parses only what decrypted. Account hash and epoch travel as associated data rather than in
 * the frame, so both sides must already agree on them. Room ids are derived separately from a root
 * or group key.
 */
#include "protocol/identity/awareness_frame.hpp"

#include <sodium.h>

#include <algorithm>

#include "json/json_string.hpp"
#include "kelo/base64.hpp"
#include "kelo/rng.hpp"
#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/json/canonical_json.hpp"

namespace protocol::awareness_frame {

namespace {

using Error = AwarenessFrameError;

// The payload keys in canonical order; a member's index is its rank.
constexpr std::array<std::string_view, 9> kKeys = {"actor_id", "change", "cursor", "frame_type", "label",
                                                   "note_id",  "selection", "seq",  "ts"};
// Must list the keys in the order of kKeys: the encoder uses these values as indexes into it, and
// the decoder casts an index found there back to Key.
enum Key : std::size_t { kActor, kChange, kCursor, kFrameType, kLabel, kNote, kSelection, kSeq, kTs };

// HMAC-SHA256 of the note id under the room subkey, cut to its first 16 bytes. Holders of the same
// key compute the same id for a note, and another key gives the same note another room.
Id16 room_id_from(const subkey::Subkey& room_key, std::span<const std::uint8_t, 16> note_id) {
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256(mac.data(), note_id.data(), note_id.size(), room_key.data());
  Id16 out{};
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

void push_raw(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Writes the comma before every member but the first, so optional members can be skipped without
// leaving a stray separator.
void push_key(std::vector<std::uint8_t>& out, bool& first, Key k) {
  if (!first) out.push_back(',');
  first = false;
  canonical_json::push_json_string(out, kKeys[k]);
  out.push_back(':');
}

// Base64 text contains no character that JSON must escape, so it is written straight between the
// quotes.
void push_b64(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  push_raw(out, kelo::base64::encode(bytes));
  out.push_back('"');
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  return kelo::base64::decode(text);
}

}  // namespace

std::string_view to_string(AwarenessFrameError e) noexcept {
  return KELO_ENUM_NAMES(Error, KELO_AWARENESS_FRAME_ERROR_KINDS).name(e, "Rejected");
}

// ---------------------------------------------------------------------------
// Rooms

Id16 awareness_room_id(std::span<const std::uint8_t, 32> root_key, std::span<const std::uint8_t, 16> note_id) {
  return room_id_from(subkey::derive_subkey_v0_2(root_key, subkey::VaultPurpose::AwarenessRoomId), note_id);
}

// Same computation from the group key, so the room differs from the one the root key gives for
// this note.
Id16 awareness_room_id_group(const subkey::GroupKey& group_key, std::span<const std::uint8_t, 16> note_id) {
  return room_id_from(subkey::derive_group_subkey_v0_2(group_key, subkey::GroupPurpose::AwarenessRoomId),
                      note_id);
}

// ---------------------------------------------------------------------------
// Frames

kelo::Result<std::vector<std::uint8_t>, AwarenessFrameError> seal_awareness_frame(
    std::span<const std::uint8_t, 32> frame_key, std::span<const std::uint8_t, 16> room_id,
    const types::AccountNumberHash& account_number_hash, std::optional<std::uint64_t> epoch,
    const AwarenessPayload& payload) {
  // A fresh random nonce per frame, because reusing one under the same key would break the
  // encryption. If the random source fails, nothing is sealed. Callers of the raw variant take
  // over this duty.
  std::array<std::uint8_t, 24> nonce{};
  kelo_core::rng::OsRng os;
  if (!os.try_fill_bytes(nonce)) return kelo::err(Error::Csprng);
  return seal_awareness_frame_raw(frame_key, room_id, nonce, account_number_hash, epoch, payload);
}

kelo::Result<std::vector<std::uint8_t>, AwarenessFrameError> seal_awareness_frame_raw(
    std::span<const std::uint8_t, 32> frame_key, std::span<const std::uint8_t, 16> room_id,
    std::span<const std::uint8_t, 24> nonce, const types::AccountNumberHash& account_number_hash,
    std::optional<std::uint64_t> epoch, const AwarenessPayload& payload) {
  // What a receiver would drop is refused here, so the caller learns of it:
  // a label that does not open, a frame above the receivers' cap.
  if (payload.label && !kelo::utf8::is_valid(*payload.label)) return kelo::err(Error::BadPayload);
  auto encoded = encode_payload_canonical(payload);
  if (kFrameHeaderBytes + encoded.size() + aead::COMMITMENT_LEN > kMaxFrameBytes) {
    // The encoded payload is plaintext in an ordinary vector, so it is wiped by hand here and
    // again after sealing. The wipe covers the capacity, not only the bytes in use.
    kelo::secure_wipe(encoded.data(), encoded.capacity());
    return kelo::err(Error::Rejected);
  }
  // An absent epoch is passed through as absent; the opener must pass the same hash and epoch, or
  // decryption fails.
  const auto aad = aead::aad_awareness_frame(account_number_hash, epoch);
  auto sealed = aead::aead_seal_ctx(frame_key, nonce, encoded, aad);
  kelo::secure_wipe(encoded.data(), encoded.capacity());
  if (!sealed) return kelo::err(Error::Rejected);
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeaderBytes + sealed->size());
  frame.insert(frame.end(), room_id.begin(), room_id.end());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  frame.push_back(kFrameVersion);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

kelo::Result<AwarenessPayload, AwarenessFrameError> open_awareness_frame(
    std::span<const std::uint8_t, 32> frame_key, std::span<const std::uint8_t, 16> expected_room_id,
    const types::AccountNumberHash& account_number_hash, std::optional<std::uint64_t> epoch,
    std::span<const std::uint8_t> frame) {
  // The version byte sits at offset 16 + 24 = 40, so a frame of 40 bytes is too short to read it
  // and 41 is the least that gets past this check.
  if (frame.size() <= 40 || frame.size() > kMaxFrameBytes) return kelo::err(Error::Rejected);
  if (frame[40] != kFrameVersion) return kelo::err(Error::Rejected);
  // Compares the leading 16 bytes, so a frame for another room is dropped before any decryption
  // work.
  if (!std::equal(expected_room_id.begin(), expected_room_id.end(), frame.begin()))
    return kelo::err(Error::Rejected);
  const auto aad = aead::aad_awareness_frame(account_number_hash, epoch);
  const std::span<const std::uint8_t, 24> nonce(frame.data() + 16, 24);
  auto plain = aead::aead_open_ctx(frame_key, nonce, frame.subspan(kFrameHeaderBytes), aad);
  // Wrong size, version, room, key or associated data all give Rejected; BadPayload means the
  // frame decrypted but its content did not parse.
  if (!plain) return kelo::err(Error::Rejected);
  // `plain` wipes itself on every path out of here.
  return decode_payload_canonical(*plain);
}

// ---------------------------------------------------------------------------
// Payload

std::vector<std::uint8_t> encode_payload_canonical(const AwarenessPayload& p) {
  // Members are written in kKeys order without whitespace, and absent optionals are left out
  // rather than written as null. With only a label set, the members are actor_id, frame_type,
  // label, note_id and seq. Adding a field means placing it at its rank here, since the decoder
  // refuses keys out of order.
  std::vector<std::uint8_t> out;
  out.push_back('{');
  bool first = true;
  push_key(out, first, kActor);
  push_b64(out, p.actor_id);
  if (p.change) {
    push_key(out, first, kChange);
    push_b64(out, *p.change);
  }
  if (p.cursor) {
    push_key(out, first, kCursor);
    canonical_json::push_json_uint64(out, *p.cursor);
  }
  push_key(out, first, kFrameType);
  // Any frame type other than Join is written as "presence".
  canonical_json::push_json_string(out, p.frame_type == FrameType::Join ? "join" : "presence");
  if (p.label) {
    push_key(out, first, kLabel);
    canonical_json::push_json_string(out, *p.label);
  }
  push_key(out, first, kNote);
  push_b64(out, p.note_id);
  if (p.selection) {
    push_key(out, first, kSelection);
    out.push_back('[');
    canonical_json::push_json_uint64(out, (*p.selection)[0]);
    out.push_back(',');
    canonical_json::push_json_uint64(out, (*p.selection)[1]);
    out.push_back(']');
  }
  push_key(out, first, kSeq);
  canonical_json::push_json_uint64(out, p.seq);
  if (p.ts) {
    push_key(out, first, kTs);
    canonical_json::push_json_uint64(out, *p.ts);
  }
  out.push_back('}');
  return out;
}

// Strict reader for the encoder's form: unknown, repeated or misordered keys, missing required
// keys and trailing bytes all give BadPayload. The result is built locally, so a failure never
// exposes a half-filled payload.
kelo::Result<AwarenessPayload, AwarenessFrameError> decode_payload_canonical(std::span<const std::uint8_t> bytes) {
  const auto bad = kelo::err(Error::BadPayload);
  Parser ps(bytes);
  if (!ps.eat('{')) return bad;

  AwarenessPayload out;
  std::array<bool, kKeys.size()> seen{};
  std::optional<std::size_t> last_rank;
  // Cursor and selection fields are 32 bits wide, so larger numbers are refused rather than
  // truncated: 4294967295 passes and 4294967296 does not.
  auto u32 = [&]() -> std::optional<std::uint32_t> {
    auto v = ps.parse_u64();
    if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };

  // After "{" or ",": either "}" or one member.
  while (!ps.eat('}')) {
    auto key = ps.parse_string();
    if (!key) return bad;
    if (!ps.eat(':')) return bad;
    const auto it = std::find(kKeys.begin(), kKeys.end(), *key);
    if (it == kKeys.end()) return bad;
    const std::size_t rank = static_cast<std::size_t>(it - kKeys.begin());
    // Ranks must rise strictly, which rules out disorder and duplicates with one test. After seq
    // (rank 7), note_id (rank 5) fails, and so does a second seq, as 7 is not above 7.
    if (last_rank && rank <= *last_rank) return bad;
    last_rank = rank;
    seen[rank] = true;

    switch (static_cast<Key>(rank)) {
      case kActor: {
        auto v = ps.parse_b64_16();
        if (!v) return bad;
        out.actor_id = *v;
        break;
      }
      case kNote: {
        auto v = ps.parse_b64_16();
        if (!v) return bad;
        out.note_id = *v;
        break;
      }
      case kChange: {
        auto s = ps.parse_string();
        if (!s) return bad;
        auto v = b64_decode(*s);
        if (!v) return bad;
        out.change = std::move(*v);
        break;
      }
      case kCursor: {
        auto v = u32();
        if (!v) return bad;
        out.cursor = *v;
        break;
      }
      case kSelection: {
        if (!ps.eat('[')) return bad;
        auto a = u32();
        if (!a || !ps.eat(',')) return bad;
        auto b = u32();
        if (!b || !ps.eat(']')) return bad;
        out.selection = std::array<std::uint32_t, 2>{*a, *b};
        break;
      }
      case kSeq:
      case kTs: {
        // Both fields are full 64-bit values. The conditional below picks the target, and emplace
        // runs only for ts, so reading seq leaves ts absent.
        auto v = ps.parse_u64();
        if (!v) return bad;
        (rank == kSeq ? out.seq : out.ts.emplace()) = *v;
        break;
      }
      case kLabel: {
        auto s = ps.parse_string();
        if (!s) return bad;
        out.label = std::move(*s);
        break;
      }
      case kFrameType: {
        auto s = ps.parse_string();
        if (!s) return bad;
        if (*s == "join") {
          out.frame_type = FrameType::Join;
        } else if (*s == "presence") {
          out.frame_type = FrameType::Presence;
        } else {
          return bad;
        }
        break;
      }
    }
    if (ps.eat('}')) break;
    if (!ps.eat(',')) return bad;
  }
  // Bytes after the closing brace are an error, so no data can ride along unread.
  if (!ps.at_end()) return bad;
  // Only these four keys are required; the other fields are optional and stay empty when their key
  // is absent.
  if (!seen[kActor] || !seen[kFrameType] || !seen[kNote] || !seen[kSeq]) return bad;
  return out;
}

// ---------------------------------------------------------------------------
// Parser

std::optional<std::uint8_t> Parser::peek() const noexcept {
  if (at_end()) return std::nullopt;
  return bytes_[pos_];
}

// Consumes the byte only on a match and never skips whitespace, so a failed call leaves the
// position unchanged and the caller can try another token.
bool Parser::eat(std::uint8_t c) noexcept {
  if (at_end() || bytes_[pos_] != c) return false;
  ++pos_;
  return true;
}

// Reads decimal digits up to the first other byte. No digits is a failure. For "1.5" it returns 1
// and leaves the dot, which the decoder then refuses because it expects a comma or brace.
std::optional<std::uint64_t> Parser::parse_u64() noexcept {
  std::uint64_t v = 0;
  std::size_t digits = 0;
  while (!at_end() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
    const std::uint64_t d = bytes_[pos_] - '0';
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a next digit of 5
    // gives exactly the 64-bit maximum and passes; for 6 the limit drops to 1844674407370955160
    // and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++pos_;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

kelo::Result<std::string, AwarenessFrameError> Parser::parse_string() {
  std::string out;
  // Raw control characters are refused. The reader returns how many input bytes it used, and the
  // position moves by that amount only on success.
  const auto n = json_string::read(bytes_.subspan(pos_), out, json_string::RawControl::Refuse);
  if (!n) return kelo::err(Error::BadPayload);
  pos_ += *n;
  return out;
}

kelo::Result<Id16, AwarenessFrameError> Parser::parse_b64_16() {
  auto s = parse_string();
  if (!s) return kelo::err(s.error());
  auto v = b64_decode(*s);
  // The decoded length must be exactly 16: more bytes would overrun the array in the copy below,
  // and fewer would leave part of the id zero.
  if (!v || v->size() != 16) return kelo::err(Error::BadPayload);
  Id16 out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

}  // namespace protocol::awareness_frame
