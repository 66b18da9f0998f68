// The search delta log (KLS2): header, records, torn tails and caps.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/records/search_blob.hpp"
#include "protocol/records/search_delta.hpp"
#include "vault_fixtures.hpp"

namespace search_delta_test {

namespace sd = protocol::search_delta;
using fixtures::Bytes;
using sd::SearchDeltaError;

namespace {

// One key serves the snapshot and the log records, so the failures below come from other inputs
// than the key.
const auto kKey = fixtures::filled<32>(0x5D);

// A log in both forms: bytes is the 30-byte header followed by the sealed records, payloads the
// plain contents in the same order. The header is kept because sealing and opening need its
// fields.
struct Log {
  sd::SearchDeltaHeader header;
  Bytes bytes;
  std::vector<Bytes> payloads;
};

// Record i gets a payload of 10 + i bytes seeded with i, so records differ in length and content,
// and a lost or swapped one shows up in the comparison.
Log make_log(std::size_t records, std::uint64_t generation = 7, std::array<std::uint8_t, 16> tag = fixtures::filled<16>(0x0A)) {
  Log log;
  log.header.base_generation = generation;
  log.header.base_tag = tag;
  const auto h = *log.header.to_bytes();
  log.bytes.assign(h.begin(), h.end());
  for (std::size_t i = 0; i < records; ++i) {
    log.payloads.push_back(fixtures::pattern(10 + i, static_cast<std::uint8_t>(i)));
    // The log's header goes into each seal, which ties the record to this log's generation.
    auto rec = sd::encode_search_delta_record(kKey, fixtures::vault_id(), log.header, log.payloads.back());
    EXPECT_TRUE(rec);
    log.bytes.insert(log.bytes.end(), rec->begin(), rec->end());
  }
  return log;
}

// Reads to the end; the payloads, and the error if one stopped the replay.
std::pair<std::vector<Bytes>, std::optional<SearchDeltaError>> replay(const Log& log, std::span<const std::uint8_t> bytes) {
  // Opens with the log's own base tag, so the tag check passes and only the record bytes are under
  // test. The bytes must hold a whole valid header, because the reader is used right after.
  auto reader = sd::SearchDeltaReader::open(kKey, fixtures::vault_id(), log.header.base_tag, bytes);
  EXPECT_TRUE(reader);
  std::vector<Bytes> out;
  while (true) {
    auto r = reader->next_record();
    // Returns what was read before the error, so callers can count the good records in front of
    // it.
    if (!r) return {out, r.error()};
    // A torn tail arrives here too, as an ordinary end and not as an error.
    if (std::holds_alternative<sd::EndOfLog>(*r)) return {out, std::nullopt};
    auto& rec = std::get<sd::SearchDeltaRecord>(*r);
    // end_offset is the position just after the record, which is where the reader now stands.
    EXPECT_EQ(rec.end_offset, reader->offset());
    out.emplace_back(rec.payload.begin(), rec.payload.end());
  }
}

}  // namespace

// Pins the layout: 4 bytes of magic, version, kind, 8 bytes of generation and 16 of base tag, 30
// in all. A default header does not serialize.
TEST(SearchDelta, HeaderBytes) {
  sd::SearchDeltaHeader h;
  EXPECT_FALSE(h.to_bytes());
  h.base_generation = 1;
  h.base_tag = fixtures::filled<16>(3);
  auto b = h.to_bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(fixtures::text_of(std::span(*b).first(4)), "KLS2");
  EXPECT_EQ((*b)[4], 1);
  EXPECT_EQ((*b)[5], 1);
  // Big-endian: generation 1 puts its only non-zero byte last.
  EXPECT_EQ(Bytes(b->begin() + 6, b->begin() + 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(std::equal(h.base_tag.begin(), h.base_tag.end(), b->begin() + 14));
}

TEST(SearchDelta, BaseTagCoversOnlyTheEnvelopeHeader) {
  const auto vid = fixtures::vault_id();
  const Bytes snapshot = *protocol::search_blob::encode_search_index_blob(kKey, vid, fixtures::pattern(100));
  auto tag = sd::search_delta_base_tag(snapshot);
  ASSERT_TRUE(tag);
  Bytes changed_body = snapshot;
  // Byte 40 lies behind the 34-byte envelope header, so the tag stays the same; byte 10 lies
  // inside it. The 33 and 34 byte prefixes below fix that boundary.
  changed_body[40] ^= 0xFF;
  EXPECT_EQ(*sd::search_delta_base_tag(changed_body), *tag);
  EXPECT_NE(*sd::search_delta_base_tag(fixtures::flip(snapshot, 10)), *tag);  // the nonce is in the header
  EXPECT_EQ(sd::search_delta_base_tag(std::span(snapshot).first(33)).error(), SearchDeltaError::BaseTooShort);
  EXPECT_TRUE(sd::search_delta_base_tag(std::span(snapshot).first(34)));
}

TEST(SearchDelta, RecordSizesAndCaps) {
  sd::SearchDeltaHeader h{fixtures::filled<16>(1), 3};
  const auto vid = fixtures::vault_id();
  auto one = sd::encode_search_delta_record(kKey, vid, h, Bytes{42});
  ASSERT_TRUE(one);
  // A 1-byte payload makes 69 bytes, so the overhead is 68. The length field holds 65, since it
  // does not count its own 4 bytes.
  EXPECT_EQ(one->size(), 69u);
  EXPECT_EQ(Bytes(one->begin(), one->begin() + 4), (Bytes{0, 0, 0, 65}));
  EXPECT_EQ(sd::encode_search_delta_record(kKey, vid, h, {}).error(), SearchDeltaError::EmptyPayload);
  EXPECT_EQ(sd::encode_search_delta_record(kKey, vid, h, Bytes(sd::kMaxPayloadLen + 1)).error(),
            SearchDeltaError::PlaintextTooLarge);
  auto max = sd::encode_search_delta_record(kKey, vid, h, Bytes(sd::kMaxPayloadLen));
  ASSERT_TRUE(max);
  // The largest record is exactly 4 MiB with its overhead, which puts the largest payload at
  // 4194304 - 68 = 4194236 bytes.
  EXPECT_EQ(max->size(), 4194304u);
  auto back = sd::decode_search_delta_record(kKey, vid, h, *max);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.size(), sd::kMaxPayloadLen);
}

// An append cut short must not cost the records before it: an incomplete tail ends the replay
// without an error.
TEST(SearchDelta, ReplayAndTornTails) {
  const Log log = make_log(3);
  {
    auto [payloads, err] = replay(log, log.bytes);
    EXPECT_FALSE(err);
    EXPECT_EQ(payloads, log.payloads);
  }
  {
    // The header alone is a valid log with no records.
    auto [payloads, err] = replay(log, std::span(log.bytes).first(30));
    EXPECT_FALSE(err);
    EXPECT_TRUE(payloads.empty());
  }
  // The last record lacks its final byte: the earlier ones, then the end.
  {
    auto [payloads, err] = replay(log, std::span(log.bytes).first(log.bytes.size() - 1));
    EXPECT_FALSE(err);
    EXPECT_EQ(payloads, std::vector<Bytes>(log.payloads.begin(), log.payloads.end() - 1));
  }
  // One to three bytes are too few for the 4-byte length field, so they count as a torn tail
  // whatever their value.
  for (std::size_t stray : {1u, 2u, 3u}) {
    Bytes b = log.bytes;
    b.insert(b.end(), stray, 0x00);
    auto [payloads, err] = replay(log, b);
    EXPECT_FALSE(err) << stray;
    EXPECT_EQ(payloads, log.payloads) << stray;
  }
}

// Unlike a torn tail, a complete record that is wrong stops the replay with an error, and the
// records before it are still delivered.
TEST(SearchDelta, RecordFaultsStopTheReplay) {
  const Log log = make_log(2);
  // Start of the second record: 30 for the header, then 4 + 8 + 24 + 10 + 32 = 78 for the first
  // record, giving 108.
  const std::size_t second = 30 + 4 + 8 + 24 + log.payloads[0].size() + 32;
  Bytes len64 = log.bytes;
  // All four length bytes are set, so the value is exactly 64. That is one below the 65 of a
  // 1-byte payload, the smallest that can be sealed.
  len64[second + 3] = 64;
  len64[second + 2] = 0;
  len64[second + 1] = 0;
  len64[second] = 0;
  Bytes foreign = log.bytes;
  {
    // A record from a log whose header carries another generation.
    const Log other = make_log(1, 8, log.header.base_tag);
    // Skips the other log's header and appends only its record, as the third one here; hence two
    // good records. Both logs share a base tag, so only the generation differs.
    foreign.insert(foreign.end(), other.bytes.begin() + 30, other.bytes.end());
  }
  struct Case {
    const char* name;
    Bytes bytes;
    SearchDeltaError error;
    std::size_t good;
  };
  // The ciphertext row flips byte 40 of the second record. The first 36 bytes come before the
  // ciphertext, so the length field stays valid and only authentication can fail.
  const std::vector<Case> cases = {
      {"L = 64", len64, SearchDeltaError::BadRecordLength, 1},
      {"ciphertext", fixtures::flip(log.bytes, second + 40), SearchDeltaError::AeadFailure, 1},
      {"other generation", foreign, SearchDeltaError::GenerationMismatch, 2},
  };
  for (const auto& c : cases) {
    auto [payloads, err] = replay(log, c.bytes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(*err, c.error) << c.name;
    EXPECT_EQ(payloads.size(), c.good) << c.name;
  }
  // A record sealed for another vault does not open here.
  auto reader = sd::SearchDeltaReader::open(kKey, fixtures::vault_id(1), log.header.base_tag, log.bytes);
  // Opening succeeds because the header does not name a vault. The mismatch appears when the first
  // record is decrypted.
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->next_record().error(), SearchDeltaError::AeadFailure);
}

TEST(SearchDelta, OpeningErrors) {
  const Log log = make_log(1);
  auto open = [&](std::span<const std::uint8_t> b, std::array<std::uint8_t, 16> tag) {
    return sd::SearchDeltaReader::open(kKey, fixtures::vault_id(), tag, b);
  };
  const auto tag = log.header.base_tag;
  Bytes zero_gen = log.bytes;
  // Bytes 6 to 13 hold the generation.
  std::fill_n(zero_gen.begin() + 6, 8, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::array<std::uint8_t, 16> tag;
    SearchDeltaError error;
  };
  // Each row breaks one thing in a valid log. 29 bytes is one short of a header, mask 0x02 turns
  // version or kind 1 into 3, and the last row keeps the bytes but expects another snapshot's tag.
  const std::vector<Case> cases = {
      {"29 bytes", Bytes(log.bytes.begin(), log.bytes.begin() + 29), tag, SearchDeltaError::TooShort},
      {"magic", fixtures::flip(log.bytes, 3), tag, SearchDeltaError::MagicMismatch},
      {"version", fixtures::flip(log.bytes, 4, 0x02), tag, SearchDeltaError::VersionMismatch},
      {"kind", fixtures::flip(log.bytes, 5, 0x02), tag, SearchDeltaError::KindMismatch},
      {"generation 0", zero_gen, tag, SearchDeltaError::ZeroBaseGeneration},
      {"snapshot B", log.bytes, fixtures::filled<16>(0x0B), SearchDeltaError::BaseTagMismatch},
  };
  for (const auto& c : cases) {
    auto r = open(c.bytes, c.tag);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A log of exactly kMaxLogLen opens although zeros follow the header, since opening does not
  // read the records. One more byte is refused.
  Bytes max(sd::kMaxLogLen, 0);
  std::copy(log.bytes.begin(), log.bytes.begin() + 30, max.begin());
  EXPECT_TRUE(open(max, tag));
  max.push_back(0);
  EXPECT_EQ(open(max, tag).error(), SearchDeltaError::LogTooLarge);
}

TEST(SearchDelta, AtMost8192Records) {
  // Records are sealed once and repeated: each opens on its own merits.
  Log log = make_log(1);
  const Bytes rec(log.bytes.begin() + 30, log.bytes.end());
  // With the record from make_log this makes 8193. The first 8192 are delivered and the next one
  // raises the error.
  for (int i = 0; i < 8192; ++i) log.bytes.insert(log.bytes.end(), rec.begin(), rec.end());
  auto [payloads, err] = replay(log, log.bytes);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, SearchDeltaError::TooManyRecords);
  EXPECT_EQ(payloads.size(), 8192u);
}

}  // namespace search_delta_test
