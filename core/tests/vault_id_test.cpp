/*
 * Checks how vault ids are parsed, minted, compared and read from JSON. A table of texts pins the
 * cause reported for each malformed id, which depends on the order of the parser's checks. Minting
 * is tested with a fixed time and a predictable random source, and then against the system clock
 * for ordering. The JSON list reader must accept a whole array or refuse it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_set>

#include "kelo_core/host.hpp"
#include "kelo_core/vault_id.hpp"

namespace vault_id_test {

using namespace kelo_core;

namespace {

// Predictable random bytes: A0, A1, A2 and so on, going round to 00 after FF. The counter carries
// on between calls, so two ids minted from one instance get different bytes.
class CountingRng : public kelo_core::rng::RandomSource {
 public:
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 0xA0;
};

}  // namespace

// The character check lets "g" through as a lowercase letter, and the UUID parser then refuses it.
// An upper-case letter or a space is stopped earlier as InvalidChar. Reordering the checks would
// change the cause in rows that break more than one rule.
TEST(VaultId, ParseChecksInOrder) {
  struct Row {
    std::string text;
    std::optional<InvalidVaultIdCause> cause;  // nothing: accepted
  } rows[] = {
      {"00000000-0000-7000-8000-777777777777", std::nullopt},
      {"01890f4e-8b3a-7cde-9f01-23456789abcd", std::nullopt},
      // Version digit 7 replaced by 4.
      {"00000000-0000-4000-8000-777777777777", InvalidVaultIdCause::WrongVersion},
      {"00000000-0000-8000-8000-777777777777", InvalidVaultIdCause::WrongVersion},
      {"01890F4E-8B3A-7CDE-9F01-23456789ABCD", InvalidVaultIdCause::InvalidChar},
      {"00000000-0000-7000-8000-77777777777", InvalidVaultIdCause::WrongLength},
      {"00000000-0000-7000-8000-7777777777777", InvalidVaultIdCause::WrongLength},
      {"", InvalidVaultIdCause::WrongLength},
      {"000000000-000-7000-8000-777777777777", InvalidVaultIdCause::WrongHyphenPosition},
      {"00000000-0000-7000-80000777777777777", InvalidVaultIdCause::WrongHyphenPosition},
      // All four hyphens in place plus one more: not a UUID.
      {"00000000-0000-7000-8000-77777777777-", InvalidVaultIdCause::ParseFailed},
      {"0000000g-0000-7000-8000-777777777777", InvalidVaultIdCause::ParseFailed},
      {"00000000 0000-7000-8000-777777777777", InvalidVaultIdCause::InvalidChar},
      // An invalid character is reported before a misplaced hyphen.
      {"000000000-000-7000-8000-77777777777G", InvalidVaultIdCause::InvalidChar},
  };
  for (const auto& r : rows) {
    auto got = VaultId::parse(r.text);
    if (!r.cause) {
      ASSERT_TRUE(got) << r.text;
      // An accepted id must come back character for character, so there is one text form per id.
      EXPECT_EQ(got->to_string(), r.text);
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error(), *r.cause) << r.text << " gave "
                                       << to_string(got.error());
    }
    // parse_optional drops the cause but must accept exactly the same texts as parse.
    EXPECT_EQ(VaultId::parse_optional(std::optional<std::string_view>(r.text)).has_value(),
              !r.cause);
  }
  EXPECT_FALSE(VaultId::parse_optional(std::nullopt));
}

TEST(VaultId, LegacyIdAndMinting) {
  EXPECT_EQ(legacy_vault_id().to_string(), LEGACY_VAULT_ID_STR);

  CountingRng rng;
  // The 48-bit millisecond time fills the first twelve hex digits, which with their hyphen are the
  // 13 characters compared below. Version and variant must be set over the random bytes.
  auto id = VaultId::mint_at(0x0189'0F4E'8B3AULL, rng);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uuid().version(), 7);
  EXPECT_TRUE(id->uuid().rfc_variant());
  EXPECT_EQ(id->to_string().substr(0, 13), "01890f4e-8b3a");
  EXPECT_TRUE(VaultId::parse(id->to_string()));

  // Minted ids sort by creation time.
  auto a = VaultId::mint();
  // Ten milliseconds ahead of a clock read after a was minted, so the time parts differ and the
  // random bytes cannot decide the order.
  auto b = VaultId::mint_at(kelo_core::system_unix_millis() + 10, rng);
  ASSERT_TRUE(b);
  EXPECT_LT(a, *b);
  EXPECT_TRUE(VaultId::parse(a.to_string()));

  // The same id is inserted twice. A size of 2 needs hash and equality to agree.
  std::unordered_set<VaultId> set{a, *b, a};
  EXPECT_EQ(set.size(), 2u);
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), a.to_string());
}

TEST(VaultId, JsonListIsAllOrNothing) {
  const std::string good = "01890f4e-8b3a-7cde-9f01-23456789abcd";
  auto ok = vault_ids_from_json_array(nlohmann::json::array({good, LEGACY_VAULT_ID_STR}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // An empty array is a valid list with no ids, whereas the empty object below is refused for its
  // type.
  EXPECT_TRUE(vault_ids_from_json_array(nlohmann::json::array()));
  // One element of the wrong type fails the call even though the first is good; the next check
  // does the same with a version 4 id.
  EXPECT_FALSE(vault_ids_from_json_array(nlohmann::json::array({good, 5})));
  EXPECT_FALSE(vault_ids_from_json_array(
      nlohmann::json::array({good, "00000000-0000-4000-8000-777777777777"})));
  EXPECT_FALSE(vault_ids_from_json_array(nlohmann::json::object()));
}

}  // namespace vault_id_test
