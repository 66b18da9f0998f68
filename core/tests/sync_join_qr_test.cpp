// The join QR text: fixed vectors of every kind, the decoder's refusals in
// the order it checks, the trimming and freshness of the scanned view, and
// the core's steps of the member and person codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "kelo_core/sync_state.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_rig.hpp"

namespace sync_join_qr_test {

namespace {

namespace qr = kelo_core::plugins::sync::qr_join;
using nlohmann::json;
using qr::QrJoinDecodeErrorKind;
using qr::QrJoinKind;

// The canonical account number: twenty characters in upper case, without the KL prefix or hyphens.
// Typed forms are reduced to this before they are encoded or compared.
const std::string kCanonical = "00J6HB7H6NWVVR14D2PY";
const std::string kHash(32, 'a');
const std::string kPerson = "0123456789abcdef0123456789abcdef";
// A well-formed pin is 64 lower-case hex digits. The letters matter, since a pin of digits alone
// could not show that upper case is refused.
const std::string kPin = std::string(32, 'e') + std::string(32, '4');
const std::string kUrl = "https://sync.example.org:8443";

// Flattens a decode result for table rows. The version is set for UnsupportedVersion and is
// expected to be 0 for every other outcome.
struct Decoded {
  std::optional<QrJoinDecodeErrorKind> error;  // none: decodes
  std::uint8_t version = 0;
};

// Success becomes a default Decoded, which is why accepted rows in the table are written as {}.
// The decoded payload is dropped here, so these rows check acceptance and not content.
Decoded decode(std::string_view text) {
  const auto r = qr::QrJoinPayload::decode(text);
  if (r) return {};
  return {r.error().kind, r.error().version};
}

}  // namespace

// The fields are joined by "|" in the order version, kind, address, id, pin, issue time, with "-"
// standing for no pin. The member row uses the largest 64-bit time, which must survive the round
// trip without loss.
TEST(JoinQrText, EachKindEncodesToItsFixedTextAndBack) {
  struct Row {
    const char* name;
    kelo::Result<qr::QrJoinPayload, qr::QrJoinEncodeError> built;
    std::string text;
  } rows[] = {
      // Typed with separators and in lower case: the canonical form is written.
      {"account", qr::QrJoinPayload::account(kUrl, "kl-00j6-hb7h-6nwv-vr14-d2py", std::nullopt, 1700000000),
       "KLQR3|a|https://sync.example.org:8443|00J6HB7H6NWVVR14D2PY|-|1700000000"},
      {"account with pin", qr::QrJoinPayload::account(kUrl, kCanonical, kPin, 0),
       "KLQR3|a|https://sync.example.org:8443|00J6HB7H6NWVVR14D2PY|" + kPin + "|0"},
      {"member vault", qr::QrJoinPayload::member_vault("http://127.0.0.1:9", " " + kHash + "\n", 18446744073709551615ull),
       "KLQR3|m|http://127.0.0.1:9|" + kHash + "|-|18446744073709551615"},
      {"person", qr::QrJoinPayload::person(kUrl, kPerson, 42),
       "KLQR3|p|https://sync.example.org:8443|" + kPerson + "|-|42"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.built);
    const auto text = row.built->encode();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, row.text);
    const auto back = qr::QrJoinPayload::decode(*text);
    ASSERT_TRUE(back);
    // Equality holds even for the account typed in lower case with hyphens, because the builder
    // has already stored the canonical number that decoding returns.
    EXPECT_EQ(*back, *row.built);
  }
}

TEST(JoinQrText, TheBuildersAndTheEncoderRefuseWhatDecodingWould) {
  using E = qr::QrJoinEncodeError;
  // Differs from the valid number in its last character alone, Z for Y. The shape is right, so the
  // refusal rests on the content of the number.
  EXPECT_EQ(qr::QrJoinPayload::account(kUrl, "KL-00J6-HB7H-6NWV-VR14-D2PZ", {}, 1).error(), E::InvalidAccountNumber);
  // Right length but upper case; the next call has the right case but is one digit short. Both
  // rules must hold for a pin.
  EXPECT_EQ(qr::QrJoinPayload::account(kUrl, kCanonical, std::string(64, 'E'), 1).error(), E::InvalidCertPin);
  EXPECT_EQ(qr::QrJoinPayload::account(kUrl, kCanonical, std::string(63, 'e'), 1).error(), E::InvalidCertPin);
  EXPECT_EQ(qr::QrJoinPayload::member_vault(kUrl, std::string(32, 'A'), 1).error(), E::InvalidAccountHash);
  EXPECT_EQ(qr::QrJoinPayload::member_vault(kUrl, std::string(31, 'a'), 1).error(), E::InvalidAccountHash);
  EXPECT_EQ(qr::QrJoinPayload::person(kUrl, std::string(32, 'F'), 1).error(), E::InvalidPersonId);

  // These rows pair an address and a target directly, without the builders, so the encoder itself
  // has to refuse them.
  struct Row {
    std::string url;
    qr::QrJoinTarget target;
    E want;
  } rows[] = {
      {"https://a|b", {QrJoinKind::Account, kCanonical}, E::EndpointContainsSeparator},
      {"", {QrJoinKind::Account, kCanonical}, E::InvalidEndpoint},
      {"http://sync.example.org", {QrJoinKind::Account, kCanonical}, E::InvalidEndpoint},
      {"https://sync.example.org/\x07", {QrJoinKind::Account, kCanonical}, E::InvalidEndpoint},
      {kUrl, {QrJoinKind::Account, "nonsense"}, E::InvalidAccountNumber},
      {kUrl, {QrJoinKind::MemberVault, std::string(32, 'A')}, E::InvalidAccountHash},
      {kUrl, {QrJoinKind::Person, "short"}, E::InvalidPersonId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " " + row.target.id);
    // The payload is a plain aggregate that anyone can fill in, so its existence proves nothing
    // about its fields. Encoding has to repeat the checks or it could write a code that no device
    // can decode.
    const qr::QrJoinPayload p{row.target, row.url, std::nullopt, 1};
    EXPECT_EQ(p.encode().error(), row.want);
  }
}

// Several rows break more than one rule to pin down which error wins. "KLQR0|anything" is refused
// for its version before its fields are counted, and an account row with both a bad id and the pin
// "nopin" reports InvalidCertPin, since the pin is checked before the id.
TEST(JoinQrText, DecodingRefusesInTheOrderItChecks) {
  // Everything after the version number, so rows can vary the prefix alone. Dropping its first two
  // characters leaves the text from the second separator on, which lets one row supply its own
  // kind letter.
  const std::string tail = "|a|" + kUrl + "|" + kCanonical + "|-|5";
  const auto D = [](QrJoinDecodeErrorKind k, std::uint8_t v = 0) { return Decoded{k, v}; };
  using K = QrJoinDecodeErrorKind;
  // The version has to fit in one byte and be followed by a separator: 256 is Malformed,
  // "KLQR255|" is an unsupported version 255, and "KLQR255" without the separator is Malformed.
  // Version 2 knows member codes but not person codes.
  struct Row {
    std::string text;
    Decoded want;
  } rows[] = {
      {"KLQ", D(K::NotAQrJoinPayload)},
      {"KLQR", D(K::Malformed)},
      {"KLQR3", D(K::Malformed)},
      {"klqr3" + tail, D(K::NotAQrJoinPayload)},
      {" KLQR3" + tail, D(K::NotAQrJoinPayload)},
      {"KLQR+3" + tail, {}},
      {"KLQR03" + tail, {}},
      {"KLQR" + tail, D(K::Malformed)},
      {"KLQR+" + tail, D(K::Malformed)},
      {"KLQR3x" + tail, D(K::Malformed)},
      {"KLQR256" + tail, D(K::Malformed)},
      {"KLQR4" + tail, D(K::UnsupportedVersion, 4)},
      {"KLQR0|anything", D(K::UnsupportedVersion, 0)},
      {"KLQR255", D(K::Malformed)},
      {"KLQR255|", D(K::UnsupportedVersion, 255)},
      {"KLQR3" + tail + "|", D(K::Malformed)},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|-", D(K::Malformed)},
      // The common checks come before the kind and the id.
      {"KLQR3|x||" + kCanonical + "|-|5", D(K::Malformed)},
      {"KLQR3|x|" + kUrl + "|bad|-|5", D(K::Malformed)},
      {"KLQR3|a|" + kUrl + "|bad|nopin|5", D(K::InvalidCertPin)},
      {"KLQR3|a|" + kUrl + "|bad|-|", D(K::Malformed)},
      {"KLQR3|a|" + kUrl + "|bad|-|5", D(K::InvalidAccountNumber)},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|" + std::string(64, 'E') + "|5", D(K::InvalidCertPin)},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|" + kPin + "|5", {}},
      {"KLQR3|m|" + kUrl + "|" + std::string(32, 'A') + "|-|5", D(K::InvalidAccountHash)},
      {"KLQR3|m|" + kUrl + "|" + kHash + "|-|5", {}},
      {"KLQR3|p|" + kUrl + "|" + std::string(32, 'A') + "|-|5", D(K::Malformed)},
      {"KLQR3|p|" + kUrl + "|" + kPerson + "|-|5", {}},
      {"KLQR2|p|" + kUrl + "|" + kPerson + "|-|5", D(K::Malformed)},
      {"KLQR2|m|" + kUrl + "|" + kHash + "|-|5", {}},
      {"KLQR3|ab|" + kUrl + "|" + kCanonical + "|-|5", D(K::Malformed)},
      {"KLQR3||" + kUrl + "|" + kCanonical + "|-|5", D(K::Malformed)},
      {"KLQR3|A" + tail.substr(2), D(K::Malformed)},
      // Issue times.
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|-|+5", {}},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|-|-5", D(K::Malformed)},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|-|18446744073709551615", {}},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|-|18446744073709551616", D(K::Malformed)},
      {"KLQR3|a|" + kUrl + "|" + kCanonical + "|-|5 ", D(K::Malformed)},
      // Version 1: four fields, an account code only.
      {"KLQR1|" + kUrl + "|" + kCanonical + "|-|5", {}},
      {"KLQR1|" + kUrl + "|nonsense|-|5", D(K::InvalidAccountNumber)},
      {"KLQR1" + tail, D(K::Malformed)},
      // A scanned address must be one the endpoint setting takes.
      {"KLQR3|a|http://sync.example.org|" + kCanonical + "|-|5", D(K::Malformed)},
      {"KLQR3|a|http://127.0.0.1:8080|" + kCanonical + "|-|5", {}},
      {"KLQR3|a|https://sync.example.org/\x1b[2J|" + kCanonical + "|-|5", D(K::Malformed)},
      {"KLQR3|a|https://sync.example.org/\xc2\x9b|" + kCanonical + "|-|5", D(K::Malformed)},
      {"KLQR3|a|ftp://sync.example.org|" + kCanonical + "|-|5", D(K::Malformed)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = decode(row.text);
    EXPECT_EQ(got.error, row.want.error);
    // Compared for accepted rows as well, where both sides hold the default 0.
    EXPECT_EQ(got.version, row.want.version);
  }

  // A version 1 code has no kind field. It must decode to the same payload as an account code of
  // version 3, with the typed number made canonical.
  const auto v1 = qr::QrJoinPayload::decode("KLQR1|" + kUrl + "|kl-00j6-hb7h-6nwv-vr14-d2py|-|77");
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, (qr::QrJoinPayload{{QrJoinKind::Account, kCanonical}, kUrl, std::nullopt, 77}));
}

TEST(JoinQrText, ErrorsAndViewsAsTheUiSeesThem) {
  // Only the version error carries a detail. It stands before "kind" in the text because
  // nlohmann's default object sorts its keys.
  EXPECT_EQ(json(qr::QrJoinPayload::decode("KLQR7|").error()).dump(), R"({"detail":7,"kind":"UnsupportedVersion"})");
  EXPECT_EQ(json(qr::QrJoinPayload::decode("KLQR").error()).dump(), R"({"kind":"Malformed"})");
  EXPECT_EQ(json(qr::DeviceJoinQrError::NotAMemberVault).dump(), R"({"kind":"NotAMemberVault"})");

  const std::uint64_t now = 1'700'000'000;
  // The view gives the id a different key for each kind. The member row carries a pin that its
  // view leaves out, and all rows are issued exactly at now, so they are fresh.
  struct Row {
    std::string scanned;
    std::string view;
  } rows[] = {
      {" \t\xe3\x80\x80KLQR3|a|" + kUrl + "|" + kCanonical + "|-|" + std::to_string(now) + "\n",
       R"({"kind":"account","endpoint_url":")" + kUrl + R"(","account_number":")" + kCanonical + R"(","fresh":true})"},
      {"KLQR3|m|" + kUrl + "|" + kHash + "|" + kPin + "|" + std::to_string(now),
       R"({"kind":"member_vault","endpoint_url":")" + kUrl + R"(","account_hash_hex":")" + kHash + R"(","fresh":true})"},
      {"KLQR3|p|" + kUrl + "|" + kPerson + "|-|" + std::to_string(now),
       R"({"kind":"person","endpoint_url":")" + kUrl + R"(","person_id_hex":")" + kPerson + R"(","fresh":true})"},
  };
  for (const auto& row : rows) {
    // The view trims what a scanner may add around the code, including the ideographic space
    // U+3000 in the first row. The plain decoder does not: it refuses a code with a leading space.
    const auto view = qr::decode_join_qr_view(row.scanned, now);
    ASSERT_TRUE(view) << row.scanned;
    // Compared as raw text, so the order of the keys is part of the contract: kind first and fresh
    // last, not the sorted order of a json dump.
    EXPECT_EQ(qr::join_qr_view_json_text(*view), row.view);
  }
  // Trimming does not loosen the prefix check: once the spaces are gone, the lower-case prefix is
  // still refused.
  EXPECT_EQ(qr::decode_join_qr_view("  klqr3", now).error().kind, QrJoinDecodeErrorKind::NotAQrJoinPayload);
}

// Both ends of the window are inclusive: a code 180 seconds old is fresh and one of 181 is not,
// and a code issued 60 seconds ahead is fresh while 61 is not. The margin ahead tolerates clocks
// that disagree a little.
TEST(JoinQrText, ACodeIsFreshFromThreeMinutesBeforeToOneMinuteAfterNow) {
  const std::uint64_t t = 1'700'000'000;
  const auto at = [](std::uint64_t issued) {
    return "KLQR3|a|" + kUrl + "|" + kCanonical + "|-|" + std::to_string(issued);
  };
  struct Row {
    std::uint64_t issued;
    std::uint64_t now;
    bool fresh;
  } rows[] = {
      {t - 180, t, true}, {t + 60, t, true},  {t - 181, t, false}, {t + 61, t, false}, {t, t, true},
      // Far ends of the clock saturate rather than wrap.
      {0, UINT64_MAX, false}, {UINT64_MAX, 0, false}, {UINT64_MAX, UINT64_MAX, true}, {0, 0, true},
  };
  // At the far ends the limits would wrap in unsigned arithmetic. With now at UINT64_MAX, adding
  // 60 would give 59 and make a code issued at that same moment look too far ahead; with now at 0,
  // subtracting 180 would give a huge lower limit.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.issued) + " at " + std::to_string(row.now));
    const auto view = qr::decode_join_qr_view(at(row.issued), row.now);
    // A stale code still decodes. Freshness is reported as a flag in the view, and the caller
    // decides what to do with it.
    ASSERT_TRUE(view);
    EXPECT_EQ(view->fresh, row.fresh);
  }
}

namespace {

struct CodeRig : unlock_rig::Rig {
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper only, so
  // the calling test would go on without the record.
  void person_auth(const std::string& person_id_hex) {
    namespace pa = kelo_core::plugins::sync::person_auth;
    pa::PersonAuth record;
    record.person_id_hex = person_id_hex;
    // Any well-formed id will do for the device, since these tests look at the person id alone.
    record.device_id_hex = kPerson;
    const auto bytes = pa::encode_person_auth(record);
    ASSERT_TRUE(bytes);
    put(tmp / "config" / "person-auth.json", *bytes);
  }
};

}  // namespace

TEST(JoinQrCodes, ThePersonIdComesFromThePersonRecord) {
  {
    CodeRig rig;
    // No record has been written yet. An absent file, broken JSON and an empty id all end in the
    // same NoIdentity, so the caller has one case to handle.
    EXPECT_EQ(qr::person_join_id_from_host(rig.host, rig.disk).error(), qr::DeviceJoinQrError::NoIdentity);
    testkit::put_file(rig.tmp / "config" / "person-auth.json", "{not json");
    EXPECT_EQ(qr::person_join_id_from_host(rig.host, rig.disk).error(), qr::DeviceJoinQrError::NoIdentity);
  }
  {
    CodeRig rig;
    // This record encodes and parses, but its empty id must not be handed out as a person to join.
    // The separate rig keeps the broken file above out of this case.
    rig.person_auth("");
    EXPECT_EQ(qr::person_join_id_from_host(rig.host, rig.disk).error(), qr::DeviceJoinQrError::NoIdentity);
  }
  CodeRig rig;
  rig.person_auth(kPerson);
  EXPECT_EQ(qr::person_join_id_from_host(rig.host, rig.disk), kPerson);
}

TEST(JoinQrCodes, OnlyAnOpenMemberVaultWithAKnownAccountGivesItsHash) {
  namespace st = kelo_core::plugins::sync::state;
  CodeRig rig;
  // Nothing is unlocked yet, which gives the same answer as an open vault that is not a member
  // vault.
  EXPECT_EQ(qr::member_join_account_hash_from_host(rig.env()).error(), qr::DeviceJoinQrError::NotAMemberVault);
  // Held with its own root key: no member vault.
  unlock_rig::open_slot(rig.state, unlock_rig::kVaultA);
  EXPECT_EQ(qr::member_join_account_hash_from_host(rig.env()).error(), qr::DeviceJoinQrError::NotAMemberVault);

  kelo_core::UnlockedVault member;
  // Only the items key is set. With no root key of its own, the vault counts as a member vault,
  // unlike the slot opened above.
  member.items_key = unlock_rig::key_of(1);
  // Unlocking B locks the other vaults, so the lookups from here on concern B and no longer A.
  ASSERT_TRUE(rig.state.set_unlocked_locking_others(unlock_rig::kVaultB, std::move(member), rig.state.lock_ticket()));
  const auto root = rig.root(unlock_rig::kVaultB);
  // The directory exists but holds no sync state, so the error changes: the vault is now known to
  // be a member vault, but its account is not.
  std::filesystem::create_directories(root);
  EXPECT_EQ(qr::member_join_account_hash_from_host(rig.env()).error(), qr::DeviceJoinQrError::VaultAccountUnknown);

  // An empty stored hash counts as unknown, and upper-case hex is lowered, because the member
  // payload refuses upper case. A value of the wrong length passes through here and is refused
  // later, when the payload is built.
  struct Row {
    std::optional<std::string> stored;
    kelo::Result<std::string, qr::DeviceJoinQrError> want;
  } rows[] = {
      {"", kelo::err(qr::DeviceJoinQrError::VaultAccountUnknown)},
      {std::string(32, 'A'), std::string(32, 'a')},
      {"0123456789ABCDEFabcdef0123456789", std::string("0123456789abcdefabcdef0123456789")},
      // Not a hash: handed on as it is, for the payload to refuse.
      {"ABC", std::string("ABC")},
  };
  // Every pass overwrites the same record while the vault stays open, so a right answer shows that
  // the hash is read from disk on each call and not remembered from the unlock.
  for (const auto& row : rows) {
    st::SyncState s;
    s.account_hash_hex = row.stored;
    ASSERT_TRUE(st::write_record(rig.disk, root, s));
    EXPECT_EQ(qr::member_join_account_hash_from_host(rig.env()), row.want) << *row.stored;
  }
  // The record from the last row was readable, so this also shows that a broken file gives an
  // error and not the previously stored hash.
  testkit::put_file(root / "sync-state.json", "{");
  EXPECT_EQ(qr::member_join_account_hash_from_host(rig.env()).error(), qr::DeviceJoinQrError::VaultAccountUnknown);
}

}  // namespace sync_join_qr_test
