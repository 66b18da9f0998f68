/*
 * Exercises the awareness payload's text form and the encrypted frame around it. The payload tests
 * give hand-written JSON to the decoder and send structs through encoder and decoder; the frame
 * tests seal such payloads, open them again, and alter bytes or arguments in between. A frame is a
 * 16-byte room id, a 24-byte nonce, a version byte and the sealed payload, in that order, and the
 * fixed offsets below follow from it. Two errors are told apart: Rejected when size, room, version
 * or decryption does not fit, and BadPayload when the text itself is refused. The sealing tests
 * share one key, vault and room, so a case differs from a working frame by what it changes.
 */
#include "protocol/identity/awareness_frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kelo/hex.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"

namespace awareness_frame_test {

namespace {

using namespace protocol::awareness_frame;

// Sixteen zero bytes as padded base64: 22 characters plus "==". The refusal cases below vary this
// length and padding.
const std::string kActor = R"("actor_id":"AAAAAAAAAAAAAAAAAAAAAA==")";
// Sixteen bytes of 0x01, so a test can tell the note id from the all-zero actor id.
const std::string kNote = R"("note_id":"AQEBAQEBAQEBAQEBAQEBAQ==")";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Takes text so that cases can be written as literals; the length comes from the view, so embedded
// zero bytes would survive.
kelo::Result<AwarenessPayload, AwarenessFrameError> decode(std::string_view s) {
  return decode_payload_canonical(bytes(s));
}

// {actor, <middle>, note, <tail>}: the smallest payload plus what a case adds.
std::string payload(std::string_view before_note, std::string_view after_note) {
  // The caller supplies the commas around the note: before_note ends with one and after_note
  // starts with one. Keys must also arrive in the reader's order, so change, cursor, frame_type
  // and label go before the note, and selection, seq and ts after it.
  std::string s = "{" + kActor + ",";
  s += before_note;
  s += kNote;
  s += after_note;
  s += "}";
  return s;
}

// Pins what the reader tolerates beyond the encoder's own output, such as leading zeros and a
// comma before the closing brace. Tightening the reader would break these cases even though round
// trips would still pass.
TEST(AwarenessPayload, StrictReaderAccepts) {
  struct Case {
    const char* name;
    std::string text;
    // A plain function pointer is enough because the lambdas capture nothing; each one checks just
    // the members its case is about.
    void (*check)(const AwarenessPayload&);
  } cases[] = {
      {"minimal join", payload(R"("frame_type":"join",)", R"(,"seq":1)"),
       [](const AwarenessPayload& p) {
         EXPECT_EQ(p.frame_type, FrameType::Join);
         EXPECT_EQ(p.seq, 1u);
         EXPECT_EQ(p.note_id[0], 0x01);
         // Tests presence, not value: an optional holding 0 or an empty string would count as set
         // here.
         EXPECT_FALSE(p.cursor || p.label || p.change || p.selection || p.ts);
       }},
      {"leading zeros", payload(R"("frame_type":"presence",)", R"(,"seq":007)"),
       [](const AwarenessPayload& p) { EXPECT_EQ(p.seq, 7u); }},
      {"comma before the closing brace", payload(R"("frame_type":"presence",)", R"(,"seq":1,)"),
       [](const AwarenessPayload& p) { EXPECT_EQ(p.seq, 1u); }},
      {"largest numbers",
       payload(R"("cursor":4294967295,"frame_type":"presence",)",
               R"(,"selection":[0,4294967295],"seq":18446744073709551615,"ts":18446744073709551615)"),
       [](const AwarenessPayload& p) {
         // 4294967295 is the largest 32-bit value. The refusal test uses 4294967296, so the two
         // together fix the limit exactly.
         EXPECT_EQ(*p.cursor, 4294967295u);
         EXPECT_EQ((*p.selection)[1], 4294967295u);
         // 18446744073709551615 is 2^64 - 1; one more is the "seq overflow" case of the refusal
         // test.
         EXPECT_EQ(p.seq, UINT64_MAX);
         EXPECT_EQ(*p.ts, UINT64_MAX);
       }},
      {"label escapes", payload(R"("frame_type":"presence","label":"\u00e9\u00E9\"\\\/\b\f\n\r\t\u0000x",)", R"(,"seq":1)"),
       [](const AwarenessPayload& p) {
         EXPECT_EQ(*p.label, std::string("\xC3\xA9\xC3\xA9\"\\/\b\f\n\r\t") + std::string(1, '\0') + "x");
       }},
      {"raw UTF-8 in a label", payload("\"frame_type\":\"presence\",\"label\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",", R"(,"seq":1)"),
       [](const AwarenessPayload& p) { EXPECT_EQ(*p.label, "caf\xC3\xA9 \xF0\x9F\x98\x80"); }},
      {"change of any length", payload(R"("change":"AAEC","frame_type":"presence",)", R"(,"seq":2)"),
       [](const AwarenessPayload& p) { EXPECT_EQ(*p.change, (std::vector<std::uint8_t>{0, 1, 2})); }},
      {"empty change", payload(R"("change":"","frame_type":"presence",)", R"(,"seq":2)"),
       [](const AwarenessPayload& p) { EXPECT_TRUE(p.change->empty()); }},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // Asserts before the check runs, since dereferencing a failed result would be invalid.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << c.text;
    c.check(*r);
  }
}

// Near misses of a valid payload: order, spacing, number ranges, base64 strictness, escapes, UTF-8
// and text after the end. All of them must give the same error, so callers cannot learn from it
// which rule was broken.
TEST(AwarenessPayload, StrictReaderRefuses) {
  const std::string ft = R"("frame_type":"join",)";
  const std::string seq = R"(,"seq":1)";
  // The same text as the accepted "minimal join" case, so cases built from it fail because of the
  // one byte added or removed.
  const std::string good = payload(ft, seq);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"empty object", "{}"},
      {"missing seq", payload(ft, "")},
      {"missing frame_type", payload("", seq)},
      {"space after colon", R"({"actor_id": "AAAAAAAAAAAAAAAAAAAAAA==",)" + ft + kNote + seq + "}"},
      {"space after comma", "{" + kActor + ", " + ft + kNote + seq + "}"},
      {"note_id before frame_type", "{" + kActor + "," + kNote + ",\"frame_type\":\"join\"" + seq + "}"},
      {"repeated seq", payload(ft, R"(,"seq":1,"seq":2)")},
      {"unknown key", payload(ft, R"(,"anchor":1,"seq":1)")},
      {"seq overflow", payload(ft, R"(,"seq":18446744073709551616)")},
      {"negative seq", payload(ft, R"(,"seq":-1)")},
      {"seq fraction", payload(ft, R"(,"seq":1.0)")},
      {"cursor over u32", payload(R"("cursor":4294967296,"frame_type":"join",)", seq)},
      {"selection with a space", payload(ft, R"(,"selection":[1, 2],"seq":1)")},
      {"selection of three", payload(ft, R"(,"selection":[1,2,3],"seq":1)")},
      {"selection over u32", payload(ft, R"(,"selection":[1,4294967296],"seq":1)")},
      {"frame_type Join", payload(R"("frame_type":"Join",)", seq)},
      {"frame_type other", payload(R"("frame_type":"leave",)", seq)},
      {"actor of 15 bytes", R"({"actor_id":"AAAAAAAAAAAAAAAAAAAA",)" + ft + kNote + seq + "}"},
      {"actor of 17 bytes", R"({"actor_id":"AAAAAAAAAAAAAAAAAAAAAAA=",)" + ft + kNote + seq + "}"},
      {"actor without padding", R"({"actor_id":"AAAAAAAAAAAAAAAAAAAAAA",)" + ft + kNote + seq + "}"},
      {"actor with non-zero trailing bits", R"({"actor_id":"AAAAAAAAAAAAAAAAAAAAAB==",)" + ft + kNote + seq + "}"},
      {"change not base64", payload(R"("change":"A","frame_type":"join",)", seq)},
      {"lone surrogate escape", payload(R"("frame_type":"join","label":"\uD83D",)", seq)},
      {"short unicode escape", payload(R"("frame_type":"join","label":"\u00e",)", seq)},
      {"unknown escape", payload(R"("frame_type":"join","label":"\x41",)", seq)},
      {"raw tab in a label", payload("\"frame_type\":\"join\",\"label\":\"a\tb\",", seq)},
      {"invalid UTF-8 in a label", payload("\"frame_type\":\"join\",\"label\":\"\xC3\x28\",", seq)},
      {"overlong UTF-8", payload("\"frame_type\":\"join\",\"label\":\"\xC0\xAF\",", seq)},
      {"UTF-8 surrogate", payload("\"frame_type\":\"join\",\"label\":\"\xED\xA0\x80\",", seq)},
      {"unterminated string", R"({"actor_id":"AAAA)"},
      {"trailing byte", good + " "},
      {"trailing brace", good + "}"},
      {"no closing brace", good.substr(0, good.size() - 1)},
      {"two commas", payload(ft, R"(,"seq":1,,)")},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // Stops at an accepted text, because error() has no meaning on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), AwarenessFrameError::BadPayload) << c.name;
  }
}

// Sets every optional member the tests know of, so a member lost in encoding shows up as an
// inequality.
AwarenessPayload full_payload() {
  AwarenessPayload p;
  p.actor_id.fill(0x0A);
  // Includes 0x00 and 0xFF, and 0x85, which is not valid UTF-8 by itself: change is binary data
  // and must travel as base64.
  p.change = std::vector<std::uint8_t>{0x85, 0x6F, 0x4A, 0x83, 0x00, 0xFF};
  p.cursor = 12;
  p.frame_type = FrameType::Presence;
  // Holds a quote, a backslash, a newline, a control byte and a two-byte character, so the encoder
  // has to escape some and pass others on intact.
  p.label = "Ana \"A\\B\" \xC3\xA9\n\x01";
  p.note_id.fill(0x0B);
  p.selection = std::array<std::uint32_t, 2>{3, 9};
  p.seq = 42;
  p.ts = 1700000000000;
  return p;
}

TEST(AwarenessPayload, EncodeThenDecodeGivesThePayloadBack) {
  // The ids are left unset and are expected to encode as zeros, which the exact text at the end of
  // the test confirms.
  AwarenessPayload minimal;
  minimal.frame_type = FrameType::Join;
  minimal.seq = 0;
  for (const auto& p : {full_payload(), minimal}) {
    const auto enc = encode_payload_canonical(p);
    auto back = decode_payload_canonical(enc);
    // Prints the encoded text on failure, since the error value alone would not show what the
    // reader disliked.
    ASSERT_TRUE(back.has_value()) << std::string(enc.begin(), enc.end());
    EXPECT_EQ(*back, p);
  }
  const auto enc = encode_payload_canonical(minimal);
  // Comparing the exact text catches what a round trip cannot: key order, absent members being
  // left out, and no spaces. An encoder and decoder changed together would still agree with each
  // other.
  EXPECT_EQ(std::string(enc.begin(), enc.end()),
            R"({"actor_id":"AAAAAAAAAAAAAAAAAAAAAA==","frame_type":"join","note_id":"AAAAAAAAAAAAAAAAAAAAAA==","seq":0})");
}

// ---- Frames -----------------------------------------------------------------

const std::array<std::uint8_t, 32> kFrameKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x77);
  return k;
}();
// The hash type wraps a 16-byte array, so the filled array is passed through its braces.
const protocol::types::AccountNumberHash kVault{[] {
  std::array<std::uint8_t, 16> a{};
  a.fill(0xAB);
  return a;
}()};
const Id16 kRoom = [] {
  Id16 r{};
  r.fill(0x10);
  return r;
}();

TEST(AwarenessFrame, SealAndOpenWithAndWithoutEpoch) {
  // An absent epoch is a case of its own, not the same as some number; the rejection test shows
  // that frames do not open across the two.
  for (std::optional<std::uint64_t> epoch : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5}}) {
    auto frame = seal_awareness_frame(kFrameKey, kRoom, kVault, epoch, full_payload());
    ASSERT_TRUE(frame.has_value());
    // 73 is 16 bytes of room, 24 of nonce, 1 of version and the 32 bytes that sealing adds to the
    // payload.
    EXPECT_EQ(frame->size(), 73u + encode_payload_canonical(full_payload()).size());
    // The room id stands unencrypted at the front, where it can be read without the key.
    EXPECT_TRUE(std::equal(kRoom.begin(), kRoom.end(), frame->begin()));
    // Offset 40 is the version byte, after 16 + 24 bytes of room and nonce.
    EXPECT_EQ((*frame)[40], 0x01);
    auto opened = open_awareness_frame(kFrameKey, kRoom, kVault, epoch, *frame);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, full_payload());
  }
}

// Every case gives the same error, whether the frame is too short, too long, altered, or opened
// with the wrong room or epoch.
TEST(AwarenessFrame, RejectedFrames) {
  const auto frame = *seal_awareness_frame(kFrameKey, kRoom, kVault, 5, full_payload());
  // Sealed with no epoch, for the case that then supplies epoch 5; the opposite mix uses the first
  // frame with none.
  const auto unepoched = *seal_awareness_frame(kFrameKey, kRoom, kVault, std::nullopt, full_payload());
  Id16 other_room = kRoom;
  other_room[15] ^= 1;
  // Copies the good frame and flips the lowest bit of one byte. Offset 20 lies in the nonce (16 to
  // 39), 40 is the version, and 50 lies in the sealed part, which starts at 41.
  auto with = [&](std::size_t off) {
    auto f = frame;
    f[off] ^= 0x01;
    return f;
  };
  struct Case {
    const char* name;
    // The 40-byte cut ends just before the version byte, and the 41-byte cut has a whole header
    // with nothing sealed behind it. The oversized frame repeats 0x10, the byte kRoom is made of,
    // so its room id matches.
    std::vector<std::uint8_t> frame;
    Id16 room;
    std::optional<std::uint64_t> epoch;
  } cases[] = {
      {"40 bytes", std::vector<std::uint8_t>(frame.begin(), frame.begin() + 40), kRoom, 5},
      {"41 bytes", std::vector<std::uint8_t>(frame.begin(), frame.begin() + 41), kRoom, 5},
      {"version byte", with(40), kRoom, 5},
      {"another room", frame, other_room, 5},
      {"epoch 6", frame, kRoom, 6},
      {"no epoch", frame, kRoom, std::nullopt},
      {"epoch given to an unepoched frame", unepoched, kRoom, 5},
      {"nonce altered", with(20), kRoom, 5},
      {"sealed byte altered", with(50), kRoom, 5},
      {"over the size cap", std::vector<std::uint8_t>(kMaxFrameBytes + 1, 0x10), kRoom, 5},
  };
  for (const auto& c : cases) {
    auto r = open_awareness_frame(kFrameKey, c.room, kVault, c.epoch, c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), AwarenessFrameError::Rejected) << c.name;
  }
}

// Builds a frame by hand, because the sealing function would have to be given a struct and could
// not produce "{}". Decryption succeeds, so the error has to come from reading the text, which
// separates BadPayload from Rejected.
TEST(AwarenessFrame, SealedGarbageIsBadPayload) {
  const std::array<std::uint8_t, 24> nonce{};
  // Must be built from the same vault and absent epoch as the opening call, or decryption would
  // fail first and give the other error.
  const auto aad = protocol::aead::aad_awareness_frame(kVault, std::nullopt);
  auto sealed = protocol::aead::aead_seal_ctx(kFrameKey, nonce, bytes("{}"), aad);
  ASSERT_TRUE(sealed.has_value());
  // Assembles the frame in wire order: room, nonce, version, sealed bytes.
  std::vector<std::uint8_t> frame(kRoom.begin(), kRoom.end());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  frame.push_back(0x01);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  EXPECT_EQ(open_awareness_frame(kFrameKey, kRoom, kVault, std::nullopt, frame).error(),
            AwarenessFrameError::BadPayload);
}

// What every receiver would drop is refused when sealing, with the error
// opening would give, so the sender learns of it.
TEST(AwarenessFrame, SealingRefusesWhatReceiversDrop) {
  // A payload whose frame is exactly `size` bytes: a large change, topped up
  // with label bytes.
  auto payload_of_frame_size = [](std::size_t size) {
    AwarenessPayload p = full_payload();
    // An empty label, unlike an absent one, already writes its key and quotes, so those are
    // counted in the size measured next.
    p.label = "";
    // 780000 is a multiple of 3, so its base64 is exactly 1040000 characters with no padding.
    p.change = std::vector<std::uint8_t>(780000, 0x5A);
    const std::size_t without = 73 + encode_payload_canonical(p).size();
    // Each 'x' needs no escaping and adds one byte to the frame. The requested size must not be
    // below the measured one, as the unsigned subtraction would wrap.
    p.label = std::string(size - without, 'x');
    return p;
  };
  AwarenessPayload eight_hundred_kib = full_payload();
  // 819200 bytes become 1092268 base64 characters, so the encoded text goes over the cap although
  // the raw change is much smaller.
  eight_hundred_kib.change = std::vector<std::uint8_t>(800 * 1024, 0x5A);
  struct Case {
    const char* name;
    AwarenessPayload payload;
    // Empty when the payload must seal and open again; otherwise the error that sealing must
    // return.
    std::optional<AwarenessFrameError> refused;
  };
  auto with_label = [](std::string label) {
    AwarenessPayload p = full_payload();
    p.label = std::move(label);
    return p;
  };
  const std::vector<Case> cases = {
      {"frame of exactly the cap", payload_of_frame_size(kMaxFrameBytes), std::nullopt},
      {"frame one byte over the cap", payload_of_frame_size(kMaxFrameBytes + 1), AwarenessFrameError::Rejected},
      {"800 KiB change", eight_hundred_kib, AwarenessFrameError::Rejected},
      {"label cut inside a character", with_label("Ana \xC3"), AwarenessFrameError::BadPayload},
      {"label with a surrogate", with_label("\xED\xA0\x80"), AwarenessFrameError::BadPayload},
      {"label with an overlong slash", with_label("\xC0\xAF"), AwarenessFrameError::BadPayload},
      {"label with controls and emoji", with_label("\x01\n\xF0\x9F\x98\x80"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = seal_awareness_frame(kFrameKey, kRoom, kVault, 5, c.payload);
    if (c.refused) {
      ASSERT_FALSE(frame.has_value()) << c.name;
      EXPECT_EQ(frame.error(), *c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(frame.has_value()) << c.name;
    EXPECT_LE(frame->size(), kMaxFrameBytes) << c.name;
    auto opened = open_awareness_frame(kFrameKey, kRoom, kVault, 5, *frame);
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_EQ(*opened, c.payload) << c.name;
  }
  // Confirms that the helper hits the cap exactly. Without this the two boundary cases could sit
  // on the wrong side and prove less.
  EXPECT_EQ(seal_awareness_frame(kFrameKey, kRoom, kVault, 5, payload_of_frame_size(kMaxFrameBytes))->size(),
            kMaxFrameBytes);
}

// Whatever seals opens as the very payload: random labels (broken UTF-8
// among them), optional members, and changes around the size cap.
TEST(AwarenessFrame, RandomPayloadsThatSealOpenBackEqual) {
  // A fixed seed, used with plain remainders and no library distributions, gives the same payloads
  // on each run and platform.
  std::mt19937_64 gen(11);
  // The last four pieces are invalid UTF-8. No piece starts with a continuation byte, so joining
  // pieces cannot repair a broken one, and a label containing one stays invalid.
  const std::vector<std::string> pieces = {"a", " ", "\"", "\\", "\n", "\x01", "\x7F", "\xC3\xA9",
                                           "\xF0\x9F\x98\x80", "\xC3", "\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  // Change lengths whose frames fall just under and just over the cap.
  const std::size_t near_cap = (kMaxFrameBytes - 73 - 200) / 4 * 3;
  bool saw_sealed = false, saw_refused = false;
  for (int round = 0; round < 40; ++round) {
    AwarenessPayload p;
    p.actor_id.fill(static_cast<std::uint8_t>(gen()));
    p.note_id.fill(static_cast<std::uint8_t>(gen()));
    p.frame_type = gen() % 2 ? FrameType::Join : FrameType::Presence;
    p.seq = gen();
    if (gen() % 2) p.cursor = static_cast<std::uint32_t>(gen());
    if (gen() % 2) p.selection = std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(gen()), 0};
    if (gen() % 2) p.ts = gen();
    if (gen() % 3) {
      std::string label;
      // Joins zero to five pieces; zero gives a label that is present but empty, which must stay
      // distinct from an absent one.
      for (int n = static_cast<int>(gen() % 6); n > 0; --n) label += pieces[gen() % pieces.size()];
      p.label = label;
    }
    // No change, a short one of 0 to 63 bytes, or one near the cap.
    switch (gen() % 3) {
      case 0: break;
      case 1: p.change = std::vector<std::uint8_t>(gen() % 64, 0xC3); break;
      default: p.change = std::vector<std::uint8_t>(near_cap + gen() % 300, 0x81); break;
    }
    auto frame = seal_awareness_frame(kFrameKey, kRoom, kVault, std::nullopt, p);
    // A refusal is fine whatever its reason; the property tested concerns payloads that do seal.
    if (!frame) {
      saw_refused = true;
      continue;
    }
    saw_sealed = true;
    auto opened = open_awareness_frame(kFrameKey, kRoom, kVault, std::nullopt, *frame);
    ASSERT_TRUE(opened.has_value()) << round;
    EXPECT_EQ(*opened, p) << round;
  }
  // Both outcomes must have occurred, or the loop could pass by refusing everything or by never
  // meeting a refusal.
  EXPECT_TRUE(saw_sealed);
  EXPECT_TRUE(saw_refused);
}

// Computed independently with the reference libraries (HKDF-SHA256, HMAC,
// XChaCha20-Poly1305 and the SHA-256 commitment).
TEST(AwarenessFrame, FixedVector) {
  AwarenessPayload minimal;
  minimal.frame_type = FrameType::Join;
  const std::array<std::uint8_t, 24> nonce{};
  // The raw variant takes the nonce from the caller, which makes the output repeatable and
  // comparable with a fixed text.
  auto frame = seal_awareness_frame_raw(kFrameKey, kRoom, nonce, kVault, 5, minimal);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(kelo::hex::encode_lower(*frame),
            "10101010101010101010101010101010000000000000000000000000000000000000000000000000014566e522fc28d4bfa8"
            "285b97c54cc940c8d3025feb4c62d5618c901e8c035581da2e41f83640fd46ddcdd3f03f254870da1a76b76c0c1fdc37a2b3"
            "cecc2673d6513506127450e3886d24a4af6313055e3d57a78176e24b7c32dc3f0009818671ca4e0e7368d5721f646c707fcf"
            "7c38ed680c2dcc31276c406507853499b5a22db4ddf23eda9b4025");

  std::array<std::uint8_t, 32> root{};
  root.fill(0x5C);
  // Fixes the room derivation as well: two sides deriving different ids from the same root and
  // note would not meet.
  EXPECT_EQ(kelo::hex::encode_lower(awareness_room_id(root, Id16{})), "eba9f014232b9afe0bd5b1e553ce9bb3");
}

TEST(AwarenessRoom, RootAndGroupKeyOfTheSameBytesShareARoom) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5C);
  Id16 note_a{}, note_b{};
  note_b[0] = 1;
  const auto a = awareness_room_id(key, note_a);
  // Compared before the key is altered below, while both calls still see the same 32 bytes.
  EXPECT_EQ(a, awareness_room_id_group(protocol::subkey::GroupKey(key), note_a));
  EXPECT_NE(a, awareness_room_id(key, note_b));
  // One flipped bit in the key must move the same note to another room.
  key[0] ^= 1;
  EXPECT_NE(a, awareness_room_id(key, note_a));
}

}  // namespace

}  // namespace awareness_frame_test
