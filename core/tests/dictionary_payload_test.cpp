// The personal dictionary: payload bytes, canonical form, word stamps and
// the word-by-word merge.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"

namespace dictionary_payload_test {

namespace {

namespace dp = kelo_core::plugins::sync::dictionary_payload;
using dp::PersonalDictionaryData;
using Bytes = std::vector<std::uint8_t>;
using Clocks = std::map<std::string, std::uint64_t>;

// Checks the dictionary record from three sides: its payload bytes, its canonical form and its
// merge. Fixed cases pin down exact bytes and rules, with payloads written as hex and turned into
// bytes by unhex. Seeded random records from random_dictionary then test the laws that the merge
// must keep, and feed the comparison with the Python encoder. The parts lean on each other: merge
// results are expected in canonical form, which is why they can be compared directly with
// canonicalized records and with decoded payloads.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(const Bytes& b) { return kelo::hex::encode_lower(b); }

const std::string kE = "\xC3\xA9";         // é precomposed
// A different byte string from kE for the same letter, so a test can tell whether spellings were
// brought together.
const std::string kEDecomposed = "e\xCC\x81";  // e + combining acute

TEST(DictionaryPayload, GoldenBytes) {
  EXPECT_EQ(hex(*PersonalDictionaryData{}.try_encode()), "000000");
  PersonalDictionaryData d;
  d.personal_words = {"abc"};
  d.clocks = {{"personal_words/abc", 1'700'000'000'000}};
  const std::string key = "personal_words/abc";
  // Traced: 01 word, length 03, "abc"; 00 ignored words; 01 clock, key length 0x12 = 18, the key,
  // then the clock as a varint with its low seven bits first.
  EXPECT_EQ(hex(*d.try_encode()), "0103616263" "00" "0112" + hex(Bytes(key.begin(), key.end())) + "80d095ffbc31");
  // The largest clock takes ten bytes, the last of them 01.
  PersonalDictionaryData big;
  // Nine bytes carry 63 bits, which leaves a single bit for the tenth. The leading 0000 is the two
  // empty word lists, and 01016b is one clock with the one-byte key "k".
  big.clocks = {{"k", UINT64_MAX}};
  EXPECT_EQ(hex(*big.try_encode()), "0000" "01016b" "ffffffffffffffffff01");
}

TEST(DictionaryPayload, Decoding) {
  // The version travels beside the payload and not inside it, hence its own field. A want of
  // nullopt means that decoding must fail.
  struct Case {
    const char* name;
    std::optional<std::uint8_t> version;
    std::string hex;
    std::optional<PersonalDictionaryData> want;
  };
  PersonalDictionaryData abc;
  abc.personal_words = {"abc"};
  PersonalDictionaryData clocked;
  clocked.clocks = {{"k", 2}};
  // Some cases traced: 8100 is 1 + (0 << 7), a count of one in two bytes. 0105 announces five
  // bytes of text where four remain. A tenth varint byte of 02 would set bit 64. The bytes 0000
  // are a whole record in version 1, but in version 2 they end before the clock count.
  const Case cases[] = {
      {"empty v2", 2, "000000", PersonalDictionaryData{}},
      {"empty v1", 1, "0000", PersonalDictionaryData{}},
      {"v1 words, no clocks", 1, "01036162630000", abc},
      {"trailing bytes ignored", 2, "0103616263000000ffff", abc},
      {"non-minimal varint accepted", 2, "8100036162630000", abc},
      {"repeated key: the later clock", 2, "0000" "02016b01016b02", clocked},
      {"text past the end", 2, "010561626300", std::nullopt},
      {"count past the end", 2, "03", std::nullopt},
      {"tenth varint byte 2", 2, "0000" "01016b" "ffffffffffffffffff02", std::nullopt},
      {"eleven-byte varint", 2, "80808080808080808080000000", std::nullopt},
      {"invalid UTF-8 word", 2, "0101ff0000", std::nullopt},
      {"v2 missing clocks", 2, "0000", std::nullopt},
      {"version 3", 3, "000000", std::nullopt},
      {"no version byte", std::nullopt, "000000", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes bytes = unhex(c.hex);
    EXPECT_EQ(dp::decode_dictionary_payload(c.version, bytes), c.want) << c.name;
  }
}

TEST(DictionaryPayload, WordsAndCanonicalForm) {
  PersonalDictionaryData d;
  EXPECT_EQ(d.add_personal("word", 10), std::nullopt);
  // The return value is the stamp the word had before, and nullopt for a first add. Adding again
  // appends a second copy, which stays until the record is canonicalized.
  EXPECT_EQ(d.add_personal("word", 20), 10u);
  EXPECT_EQ(d.personal_words, (std::vector<std::string>{"word", "word"}));
  EXPECT_EQ(d.clocks.at("personal_words/word"), 20u);
  EXPECT_EQ(d.canonicalized().personal_words, (std::vector<std::string>{"word"}));

  d.add_ignore(kEDecomposed, 30);  // stored precomposed, keyed precomposed
  EXPECT_EQ(d.ignore_words, (std::vector<std::string>{kE}));
  EXPECT_EQ(d.clocks.at("ignore_words/" + kE), 30u);

  d.add_ignore("word", 40);  // a word may stand in both lists
  const PersonalDictionaryData c = d.canonicalized();
  // Sorted by bytes, not by order of adding: "word" came second but precedes 0xC3.
  EXPECT_EQ(c.ignore_words, (std::vector<std::string>{"word", kE}));
  EXPECT_EQ(c.clocks.at("ignore_words/word"), 40u);
  EXPECT_EQ(c.clocks.at("personal_words/word"), 20u);
  EXPECT_EQ(c.canonicalized(), c);

  PersonalDictionaryData keys;
  keys.clocks = {{"personal_words/" + kEDecomposed, 7}, {"personal_words/" + kE, 5}, {"no-slash", 1}};
  // Both spellings fold into one key and the larger clock, 7 over 5, is kept. A key without a
  // slash passes through unchanged.
  EXPECT_EQ(keys.canonicalized().clocks, (Clocks{{"no-slash", 1}, {"personal_words/" + kE, 7}}));
}

// A word added under a clock that runs behind the one it replaces still gets
// a newer clock, so it is not lost to the older entry at the next merge.
TEST(DictionaryPayload, StampNeverGoesBack) {
  PersonalDictionaryData d;
  d.clocks["personal_words/w"] = 5'000;  // a removal made on a device ahead in time
  d.add_personal("w", 1'000);
  // The old clock 5000 is ahead of the given 1000, so the stamp becomes 5000 + 1. With 1000 the
  // merge below would take the other side's entry for a newer removal.
  EXPECT_EQ(d.clocks.at("personal_words/w"), 5'001u);
  PersonalDictionaryData other;
  other.clocks["personal_words/w"] = 5'000;
  EXPECT_EQ(dp::merge_personal_dictionaries(other, d).personal_words, (std::vector<std::string>{"w"}));
}

// The ignore list comes last here, unlike in the record, so that most cases can leave it out.
PersonalDictionaryData words(std::vector<std::string> personal, Clocks clocks,
                             std::vector<std::string> ignore = {}) {
  return {std::move(personal), std::move(ignore), std::move(clocks)};
}

TEST(DictionaryMerge, Cases) {
  struct Case {
    const char* name;
    PersonalDictionaryData a, b, want;
  };
  // A word listed on one side is dropped only if the other side lacks it and has a later clock: 10
  // against 20 drops it, 20 against 20 keeps it. The two lists are judged apart, so a word may end
  // up in both.
  const Case cases[] = {
      {"one side, no clock on the other", words({"alpha"}, {{"personal_words/alpha", 10}}), {},
       words({"alpha"}, {{"personal_words/alpha", 10}})},
      {"newer removal drops it", words({"alpha"}, {{"personal_words/alpha", 10}}),
       words({}, {{"personal_words/alpha", 20}}), words({}, {{"personal_words/alpha", 20}})},
      {"equal clocks keep it", words({"alpha"}, {{"personal_words/alpha", 20}}),
       words({}, {{"personal_words/alpha", 20}}), words({"alpha"}, {{"personal_words/alpha", 20}})},
      {"both list it", words({"alpha"}, {{"personal_words/alpha", 1}}),
       words({"alpha"}, {{"personal_words/alpha", 9}}), words({"alpha"}, {{"personal_words/alpha", 9}})},
      {"spellings meet", words({kEDecomposed}, {{"personal_words/" + kEDecomposed, 3}}),
       words({kE}, {{"personal_words/" + kE, 4}}), words({kE}, {{"personal_words/" + kE, 4}})},
      {"personal here, ignored there", words({"w"}, {}), words({}, {}, {"w"}), words({"w"}, {}, {"w"})},
      {"clock of an unlisted word survives", {}, words({}, {{"personal_words/gone", 6}}),
       words({}, {{"personal_words/gone", 6}})},
      {"two empty records", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dp::merge_personal_dictionaries(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(dp::merge_personal_dictionaries(c.b, c.a), c.want) << c.name;
  }
  EXPECT_EQ(hex(*dp::merge_personal_dictionaries({}, {}).try_encode()), "000000");
}

// The small pool and clocks of 0 to 3 make shared words and equal clocks frequent. The record is
// left uncanonical on purpose of the tests: both spellings of one letter can occur, and the pool
// is not in byte order. "w/x" puts a second slash into a clock key.
PersonalDictionaryData random_dictionary(std::mt19937_64& rng) {
  static const std::vector<std::string> pool = {"a", "b", "ab", kE, kEDecomposed, "w/x", "\xF0\x9F\x93\x81"};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  PersonalDictionaryData d;
  for (const auto& w : pool) {
    if (pick(3) == 0) d.personal_words.push_back(w);
    if (pick(4) == 0) d.ignore_words.push_back(w);
    if (pick(2) == 0) d.clocks["personal_words/" + w] = static_cast<std::uint64_t>(pick(4));
    if (pick(3) == 0) d.clocks["ignore_words/" + w] = static_cast<std::uint64_t>(pick(4));
  }
  if (pick(5) == 0) d.clocks["big"] = rng();
  return d;
}

TEST(DictionaryMerge, SeededConvergence) {
  std::mt19937_64 rng(18106);
  for (int i = 0; i < 500; ++i) {
    const auto a = random_dictionary(rng);
    const auto b = random_dictionary(rng);
    const auto c = random_dictionary(rng);
    const auto ab = dp::merge_personal_dictionaries(a, b);
    ASSERT_EQ(ab, dp::merge_personal_dictionaries(b, a)) << i;
    // A raw record is not canonical, so merging it with itself or with an empty one gives its
    // canonical form, not the record as it was.
    EXPECT_EQ(dp::merge_personal_dictionaries(a, a), a.canonicalized()) << i;
    EXPECT_EQ(dp::merge_personal_dictionaries(a, {}), a.canonicalized()) << i;
    EXPECT_EQ(dp::merge_personal_dictionaries(ab, a), ab) << i;
    EXPECT_EQ(dp::merge_personal_dictionaries(ab, b), ab) << i;
    const auto bc = dp::merge_personal_dictionaries(b, c);
    // Together with the checks above, this means that devices reach the same record whatever the
    // order or repetition of their merges.
    EXPECT_EQ(dp::merge_personal_dictionaries(ab, c), dp::merge_personal_dictionaries(a, bc)) << i;
    // The payload round trip gives the canonical record.
    const auto bytes = ab.try_encode();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(dp::decode_dictionary_payload(dp::kPayloadV2, *bytes), ab) << i;
  }
}

TEST(DictionaryPayload, EncoderRefusesWhatTheDecoderRefuses) {
  PersonalDictionaryData d;
  d.personal_words = {"\xFF"};
  EXPECT_FALSE(d.try_encode());
  PersonalDictionaryData k;
  // 0xC3 opens a two-byte sequence that never ends, so clock keys are checked as well as words.
  k.clocks = {{"personal_words/\xC3", 1}};
  EXPECT_FALSE(k.try_encode());
}

// An encoder written in Python from the LEB128 definition must produce the
// same bytes for random records, large clocks and long words included.
TEST(DictionaryPayload, BytesAgreeWithAnIndependentEncoder) {
  std::mt19937_64 rng(42);
  // The process id keeps test runs that overlap from sharing the file.
  const std::string path = ::testing::TempDir() + "dictionary_payloads." + std::to_string(::getpid()) + ".txt";
  {
    // The inner scope closes the stream, so the whole file is written out before the script reads
    // it.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 200; ++i) {
      auto d = random_dictionary(rng).canonicalized();
      if (i % 10 == 0) d.personal_words.push_back(std::string(200 + i * 40, 'x'));  // two- and three-byte lengths
      // The shift is 0 to 63, below the width of the type. It varies the size: shift 63 leaves 0
      // or 1, one byte, while shift 0 can need all ten.
      d.clocks["t"] = rng() >> (rng() % 64);
      // The additions above may break the canonical order, so it is restored before the record is
      // written in both forms.
      d = d.canonicalized();
      nlohmann::json j;
      j["personal"] = d.personal_words;
      j["ignore"] = d.ignore_words;
      // Set to an array first, so that a record without clocks would give [] and not null; each
      // pair goes in as a two-element array.
      j["clocks"] = nlohmann::json::array();
      for (const auto& [k, v] : d.clocks) j["clocks"].push_back({k, v});
      // JSON escapes tabs and newlines inside strings, so the raw ones can separate the fields and
      // records.
      out << j.dump() << "\t" << hex(*d.try_encode()) << "\n";
    }
  }
  const std::string cmd = "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/dictionary_varint.py' '" + path + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Reached after a mismatch too, since EXPECT_EQ does not end the test.
  std::remove(path.c_str());
}

}  // namespace

}  // namespace dictionary_payload_test
