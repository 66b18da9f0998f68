/*
 * Checks that note ids parse, print and sort as expected, using tables of good and malformed text
 * and a predictable byte source. An accepted id must print back exactly the text it came from. The
 * disk_uuid check is looser than parse, so it has its own table.
 */
#include "kelo_format/note_id.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "kelo_format/disk_uuid.hpp"

namespace note_id_test {

namespace {

using kelo_format::NoteId;
using kelo_format::NoteIdParseError;

TEST(NoteIdParse, Table) {
  struct Case {
    std::string text;
    // Nothing means the text must parse. A stray '_' or capital is InvalidChar, but 'g' is a
    // lower-case letter that is no hex digit and gives ParseFailed.
    std::optional<NoteIdParseError> error;
  } cases[] = {
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", std::nullopt},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2", NoteIdParseError::WrongLength},
      {"", NoteIdParseError::WrongLength},
      {"0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B", NoteIdParseError::InvalidChar},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2_", NoteIdParseError::InvalidChar},
      {"0190a1b2c-3d4-7e5f-8a6b-7c8d9e0f1a2b", NoteIdParseError::WrongHyphenPosition},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g", NoteIdParseError::ParseFailed},
      {"0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b", NoteIdParseError::WrongVersion},
      // Length is checked on bytes: a two-byte character makes 37.
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2\xC3\xA9", NoteIdParseError::WrongLength},
  };
  for (const Case& c : cases) {
    auto r = NoteId::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->to_string(), c.text);
      EXPECT_EQ(r->file_name(), c.text + ".kln");
    }
  }
}

TEST(IsDiskUuid, AcceptsAnyVersionInLowerCaseOnly) {
  struct Case {
    std::string text;
    // The last row moves a hyphen to the end and keeps 36 characters, so length alone cannot
    // refuse it.
    bool ok;
  } cases[] = {
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", true},
      {"0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b", true},  // version 4, which parse refuses
      {"0190A1B2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", false},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g", false},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2", false},
      {"0190a1b2c3d4-7e5f-8a6b-7c8d9e0f1a2b-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo_format::disk_uuid::is_disk_uuid(c.text), c.ok) << c.text;
}

struct CountingRng : kelo_core::rng::RandomSource {
  // Carries on across calls, so a second id does not restart at byte 0; wraps after 255.
  std::uint8_t next = 0;
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next++;
    return {};
  }
};

TEST(NoteIdNew, TimeOrderedVersion7) {
  CountingRng rng;
  auto a = NoteId::new_v7_at(1'700'000'000'000, rng);
  auto b = NoteId::new_v7_at(1'700'000'000'001, rng);
  ASSERT_TRUE(a && b);
  // Version 7 puts the milliseconds first: these ids begin 018bcfe5-6800 and 018bcfe5-6801, so
  // time decides the order before any random byte.
  EXPECT_LT(*a, *b);
  EXPECT_LT(a->to_string(), b->to_string());
  for (const NoteId& id : {*a, *b, NoteId::new_v7()}) {
    auto back = NoteId::parse(id.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
  }
  EXPECT_EQ(kelo_format::note_ids_to_strings({*a, *b}), (std::vector<std::string>{a->to_string(), b->to_string()}));
}

}  // namespace

}  // namespace note_id_test
