// The device's identity files: the bearer-token line, the durable device id
// and its fallback, person-auth.json's reader, the verification hold, the
// person-born test of vault.meta, the account-plane error and the beta-terms
// record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/enroll_error.hpp"
#include "plugins/sync/account/legal_consent.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_device_identity_test {

namespace {

namespace sync = kelo_core::plugins::sync;
using kelo_format::IoFailureKind;
using kelo_format::testing::bytes_of;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using sync::SyncDeviceError;
using sync::token_store::decode_token_line;
using sync::token_store::FileTokenStore;

// These two paths exist only inside FakeVaultIo. The tests that check file modes or exact bytes on
// disk use a TempDir instead.
const std::filesystem::path kVault = "/v";
const std::filesystem::path kConfig = "/cfg";
// The same sixteen bytes in two spellings. The digits include letters, so a comparison between the
// two really tests that case is ignored.
const std::string kIdLower = "00112233445566778899aabbccddeeff";
const std::string kIdUpper = "00112233445566778899AABBCCDDEEFF";
const std::string kPersonId = "ffeeddccbbaa99887766554433221100";

// Copies the secret into a plain vector, so that it can be compared with the expected bytes.
std::vector<std::uint8_t> bytes_of_secret(const kelo::SecretBytes& s) { return {s.begin(), s.end()}; }

// The accepted form is an even, non-zero number of hex digits followed by exactly one line feed. A
// carriage return, a space, a second line feed or a 0x prefix makes the whole line invalid;
// nothing is trimmed.
TEST(TokenLine, DecodesOnlyOneLineOfEvenHexDigits) {
  const std::vector<std::uint8_t> token = {0x0a, 0x1b};
  // The closing line feed also marks the line as complete. If "0a1b2c\n" were cut after four
  // digits, the remaining "0a1b" would have an even length and look like a shorter token; the
  // missing line feed gets it refused.
  const struct {
    std::string text;
    bool decodes;
  } cases[] = {
      {"0a1b\n", true}, {"0A1B\n", true},  {"0a1b", false},    {"0a1b\r\n", false}, {"0a1b \n", false},
      {"0a1\n", false}, {"\n", false},     {"", false},        {"0a1b\n\n", false}, {"0x0a\n", false},
  };
  for (const auto& c : cases) {
    auto got = decode_token_line(bytes_of(c.text));
    EXPECT_EQ(got.has_value(), c.decodes) << c.text;
    // Both accepted spellings must give the bytes 0a 1b, so the case of the digits carries no
    // meaning.
    if (got) {
      EXPECT_EQ(bytes_of_secret(*got), token) << c.text;
    }
  }
}

TEST(TokenStore, StoresPrivateLowerCaseLineAndReadsItBack) {
  // The runtime is declared before the io built on it, so it is destroyed after it.
  kelo::runtime::Runtime rt({1, 1});
  kelo_format::StdVaultIo io(rt);
  testkit::TempDir dir;
  // The zero byte comes first to show that each byte keeps both its digits: 00 ff is written as
  // "00ff", not as "ff" or "0ff".
  const std::vector<std::uint8_t> token = {0x00, 0xff};
  ASSERT_TRUE(FileTokenStore::store(io, dir.path(), token));
  EXPECT_EQ(testkit::read_text(dir.path() / "sync-token"), "00ff\n");
  // Owner read and write only, because the file holds the token itself in readable hex.
  EXPECT_EQ(testkit::file_mode(dir.path() / "sync-token"), 0600u);
  auto read = FileTokenStore::read(io, dir.path());
  // Two layers are checked: the outer result says whether the read worked, the inner optional
  // whether it found a token.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(bytes_of_secret(**read), token);

  ASSERT_TRUE(FileTokenStore::store(io, dir.path(), {}));  // a lone line feed: no token
  EXPECT_FALSE(FileTokenStore::read(io, dir.path()).value());
  // Clearing removes the token, and clearing again still succeeds, so a caller need not check
  // first whether a file is there.
  ASSERT_TRUE(FileTokenStore::clear(io, dir.path()));
  EXPECT_FALSE(FileTokenStore::read(io, dir.path()).value());
  EXPECT_TRUE(FileTokenStore::clear(io, dir.path()));  // already gone
}

TEST(TokenStore, DamageReadsAsAbsentAndIoFailuresAreReported) {
  FakeVaultIo io;
  io.add_dir(kVault);
  io.add_file("/v/sync-token", "zz\n");
  // The file exists but its text is not hex. That counts as having no token and is not reported as
  // an error.
  EXPECT_FALSE(FileTokenStore::read(io, kVault).value());
  // One path can offer several copies, tried in order. "bad" has three digits and no line feed, so
  // it is passed over and "0a1b\n" supplies the token.
  io.set_candidates("/v/sync-token", {bytes_of("bad"), bytes_of("0a1b\n")});
  EXPECT_TRUE(FileTokenStore::read(io, kVault).value());  // the first copy that decodes
  // A failed read must keep its kind. If it were folded into "no token", a permission problem
  // would look the same as an empty store.
  io.fail_on(Op::ReadCandidates, "/v/sync-token", IoFailureKind::PermissionDenied);
  EXPECT_EQ(FileTokenStore::read(io, kVault).error(), IoFailureKind::PermissionDenied);
  // Only a file that is already gone makes clear succeed without removing anything. Any other
  // failure is returned, since the token may still be on disk.
  io.fail_on(Op::RemoveFile, "/v/sync-token", IoFailureKind::PermissionDenied);
  EXPECT_EQ(FileTokenStore::clear(io, kVault).error(), IoFailureKind::PermissionDenied);
}

TEST(Hex16, ExactlyThirtyTwoDigitsOfEitherCase) {
  // This would also hold if both calls returned nothing, so the next line asserts that a value is
  // there.
  EXPECT_EQ(sync::devices::hex16(kIdUpper), sync::devices::hex16(kIdLower));
  ASSERT_TRUE(sync::devices::hex16(kIdLower));
  EXPECT_EQ((*sync::devices::hex16(kIdLower))[15], 0xff);
  // Length alone is not enough. The first two strings have 31 and 33 characters, but those with a
  // space, the 0x prefix or the final g have exactly 32 and must fail on their content.
  for (const std::string& bad : {kIdLower.substr(1), kIdLower + "0", " " + kIdLower.substr(1), kIdLower.substr(1) + " ",
                                "0x" + kIdLower.substr(2), std::string(31, 'a') + "g", std::string()})
    EXPECT_FALSE(sync::devices::hex16(bad)) << bad;
}

// ---- the durable device id ------------------------------------------------------

std::string person_auth_json(std::string_view device_id) {
  // The device id goes in unchecked and unescaped, so a test can pass a malformed one. The
  // token_hex key has to be present, because a record without it does not parse.
  return "{\"person_id_hex\":\"" + kPersonId + "\",\"device_id_hex\":\"" + std::string(device_id) +
         "\",\"token_hex\":\"\"}";
}

// The fallback to person-auth.json applies only when sync-state.json is absent or its id is null.
// An id that is present but malformed, or a file that does not parse, gives no id at all; the
// device must not silently author under a different identity because its own record is damaged.
TEST(DurableDeviceId, SyncStateFirstPersonAuthOnlyWhenTheStateRecordsNone) {
  // Differs from kIdLower, so the returned bytes show which of the two files they came from.
  const std::string person = "0123456789abcdef0123456789abcdef";
  const auto person_id = *sync::devices::hex16(person);
  const auto vault_id = *sync::devices::hex16(kIdLower);
  enum class State { Valid, Upper, Short, NoId, Unparsable, Absent };
  enum class Person { Valid, Malformed, Absent };
  // Compare Short with NoId, both beside a valid person-auth.json: the 31-digit id yields nothing,
  // while the null id yields person_id.
  const struct {
    State state;
    Person person;
    std::optional<std::array<std::uint8_t, 16>> want;
  } cases[] = {
      {State::Valid, Person::Valid, vault_id},       {State::Valid, Person::Absent, vault_id},
      {State::Upper, Person::Valid, vault_id},       {State::Short, Person::Valid, std::nullopt},
      {State::Short, Person::Absent, std::nullopt},  {State::NoId, Person::Valid, person_id},
      {State::NoId, Person::Malformed, std::nullopt}, {State::NoId, Person::Absent, std::nullopt},
      {State::Unparsable, Person::Valid, std::nullopt}, {State::Absent, Person::Valid, person_id},
      {State::Absent, Person::Malformed, std::nullopt}, {State::Absent, Person::Absent, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row gets its own io and host, so files and read counts from one row cannot affect the
    // next.
    FakeVaultIo io;
    kelo_core::testing::FakeHost host("/data", kConfig);
    io.add_dir(kVault);
    io.add_dir(kConfig);
    switch (c.state) {
      case State::Valid: io.add_file("/v/sync-state.json", "{\"device_id_hex\":\"" + kIdLower + "\"}"); break;
      case State::Upper: io.add_file("/v/sync-state.json", "{\"device_id_hex\":\"" + kIdUpper + "\"}"); break;
      case State::Short:
        io.add_file("/v/sync-state.json", "{\"device_id_hex\":\"" + kIdLower.substr(1) + "\"}");
        break;
      // The file parses and holds other state; only the id is null. It therefore counts as
      // recording no id, the same as an absent file.
      case State::NoId: io.add_file("/v/sync-state.json", "{\"device_id_hex\":null,\"cursor\":3}"); break;
      case State::Unparsable: io.add_file("/v/sync-state.json", "{not json"); break;
      case State::Absent: break;
    }
    if (c.person == Person::Valid) io.add_file("/cfg/person-auth.json", person_auth_json(person));
    if (c.person == Person::Malformed) io.add_file("/cfg/person-auth.json", person_auth_json("xyz"));
    // The subtraction gives the row's index only because c is a reference into the array; with a
    // copy it would be meaningless. Rows count from 0, so row 3 is State::Short with
    // Person::Valid.
    const int row = static_cast<int>(&c - cases);
    EXPECT_EQ(sync::device_actor::durable_device_id(host, io, kVault), c.want) << "row " << row;
    // The result shows that the other file's id was not used. The count of one read shows more:
    // the lookup stopped at sync-state.json.
    if (c.state == State::Unparsable) {
      EXPECT_EQ(io.count(Op::ReadCandidates), 1u) << "person-auth.json not read";
    }
  }
}

TEST(DurableDeviceId, AnUnreadableSyncStateAndAHostWithoutConfigGiveNone) {
  FakeVaultIo io;
  io.add_dir(kVault);
  // There is no sync-state.json here, so the first check below succeeds through the fallback. It
  // is the baseline for the two refusals that follow.
  io.add_file("/cfg/person-auth.json", person_auth_json(kIdLower));
  kelo_core::testing::FakeHost host("/data", kConfig);
  EXPECT_TRUE(sync::device_actor::durable_device_id(host, io, kVault));
  // A file that cannot be read is not treated as absent. person-auth.json still holds a good id,
  // but the vault may have one of its own that is merely out of reach, so none is returned.
  io.fail_on(Op::ReadCandidates, "/v/sync-state.json", IoFailureKind::PermissionDenied);
  EXPECT_FALSE(sync::device_actor::durable_device_id(host, io, kVault));
  // Lifts the read failure, so that the next refusal can only come from the missing config
  // directory.
  io.clear_failures();
  host.set_app_config_dir(std::nullopt);
  EXPECT_FALSE(sync::device_actor::durable_device_id(host, io, kVault));
  // Where durable_device_id gives nothing, authoring_id still returns an id that note_actor_bytes
  // accepts, so a note can be edited without an enrolled device.
  const auto authoring = sync::device_actor::authoring_id(host, io, kVault);
  EXPECT_TRUE(kelo_core::plugins::notes::crdt_note::note_actor_bytes(authoring));  // a random actor
}

// ---- person-auth.json -----------------------------------------------------------

TEST(PersonAuthRecord, RequiredKeysDefaultsAndRefusals) {
  using sync::person_auth::read_person_auth;
  FakeVaultIo io;
  io.add_dir(kConfig);
  const std::filesystem::path path = "/cfg/person-auth.json";
  // An absent file is a successful read with no record, unlike the parse and I/O errors further
  // down.
  EXPECT_FALSE(read_person_auth(io, path).value());  // absent

  // The three keys here are enough for a record. The others fall back to a default: registered to
  // false, kem_ek_hex to an empty string and the rest to unset. The reader does not check that ids
  // are hex, so "p" passes.
  io.add_file(path, "{\"person_id_hex\":\"p\",\"device_id_hex\":\"\",\"token_hex\":\"\"}");
  auto minimal = read_person_auth(io, path).value();
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->registered);
  EXPECT_TRUE(minimal->kem_ek_hex.empty());
  EXPECT_FALSE(minimal->device_secret_hex);
  EXPECT_FALSE(minimal->device_iterations);
  EXPECT_FALSE(minimal->token_origin);

  // The unknown later_key, nested value included, is ignored, so a record that has gained new keys
  // can still be read.
  io.add_file(path,
              "{\"person_id_hex\":\"p\",\"device_id_hex\":\"d\",\"registered\":true,\"token_hex\":\"ab\","
              "\"device_secret_hex\":\"5e\",\"device_salt_hex\":\"5a\",\"device_iterations\":4096,"
              "\"token_origin\":\"https://s.example:443\",\"later_key\":{\"x\":[1]}}");
  auto full = read_person_auth(io, path).value();
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->registered);
  // The hex fields stay text: "ab" comes back as two characters, not as one byte.
  EXPECT_EQ(full->token_hex.view(), "ab");
  EXPECT_EQ(full->device_secret_hex->view(), "5e");
  EXPECT_EQ(full->device_iterations, 4096u);
  EXPECT_EQ(full->token_origin, "https://s.example:443");

  // Each string breaks one rule: a missing key, a wrong type, a number for a boolean, a negative
  // count, a repeated key, text that is not JSON, and JSON that is not an object. The repeated key
  // is refused because taking either "p" or "q" would silently choose an identity.
  for (const std::string& bad : {
           std::string("{\"person_id_hex\":\"p\",\"device_id_hex\":\"d\"}"),                       // no token
           std::string("{\"person_id_hex\":1,\"device_id_hex\":\"d\",\"token_hex\":\"\"}"),        // wrong type
           std::string("{\"person_id_hex\":\"p\",\"device_id_hex\":\"d\",\"token_hex\":\"\",\"registered\":1}"),
           std::string("{\"person_id_hex\":\"p\",\"device_id_hex\":\"d\",\"token_hex\":\"\",\"device_iterations\":-1}"),
           std::string("{\"person_id_hex\":\"p\",\"person_id_hex\":\"q\",\"device_id_hex\":\"d\",\"token_hex\":\"\"}"),
           std::string("not json"),
           std::string("[]"),
       }) {
    io.add_file(path, bad);
    auto r = read_person_auth(io, path);
    ASSERT_FALSE(r) << bad;
    // The parse flag tells a damaged record from a file that could not be read; the I/O case below
    // has it false and carries the failure kind.
    EXPECT_TRUE(r.error().parse) << bad;
  }
  io.fail_on(Op::ReadCandidates, path, IoFailureKind::PermissionDenied);
  EXPECT_EQ(read_person_auth(io, path).error(), (sync::person_auth::PersonAuthReadError{false, IoFailureKind::PermissionDenied}));
}

// ---- verification hold ----------------------------------------------------------

TEST(VerifyHoldClock, LapsesAfterItsRefreshWindowAndItsLongestSpan) {
  kelo_core::testing::FakeHost host;
  host.set_now_millis(1'000'000);
  // The hold has no clock of its own. Every call is given the time, so the test can step to the
  // exact millisecond of each limit.
  sync::VerifyHold hold;
  EXPECT_FALSE(hold.is_held(host.now_unix_millis()));
  hold.begin(host.now_unix_millis());
  // The window is half open: at 14,999 ms the hold still stands, at 15,000 ms it is over.
  host.advance_millis(14'999);
  EXPECT_TRUE(hold.is_held(host.now_unix_millis()));
  host.advance_millis(1);
  EXPECT_FALSE(hold.is_held(host.now_unix_millis()));  // 15,000 ms after the refresh

  sync::VerifyHold kept;
  host.set_now_millis(2'000'000);
  const std::uint64_t start = host.now_unix_millis();
  kept.begin(start);
  // Refreshes every 5,000 ms, the last at start + 295,000. At start + 299,999 that refresh is only
  // 4,999 ms old, so when the hold falls one millisecond later the cause is the 300,000 ms limit
  // on the whole span and not the refresh window.
  while (host.now_unix_millis() - start < 295'000) {
    host.advance_millis(5'000);
    kept.begin(host.now_unix_millis());  // the screen keeps refreshing
  }
  host.set_now_millis(start + 299'999);
  EXPECT_TRUE(kept.is_held(host.now_unix_millis()));
  host.set_now_millis(start + 300'000);
  EXPECT_FALSE(kept.is_held(host.now_unix_millis()));
  // If this call could start a new hold, a screen that refreshes every five seconds would keep it
  // up without end. A spent hold restarts only after a gap in the refreshes.
  kept.begin(host.now_unix_millis());  // last refresh 5 s ago: no restart yet
  EXPECT_FALSE(kept.is_held(host.now_unix_millis()));
  // This is 15,000 ms after the call at start + 300,000 and 20,000 ms after the one before it, so
  // the refresh window has passed whichever of them is counted.
  host.set_now_millis(start + 315'000);
  kept.begin(host.now_unix_millis());  // refreshes lapsed: a new hold
  EXPECT_TRUE(kept.is_held(host.now_unix_millis()));

  // The new hold began at start + 315,000, which is now 5,000 ms in the future. The times are
  // unsigned, so a plain subtraction would wrap; a clock behind the start must simply read as not
  // held.
  host.set_now_millis(start + 310'000);  // the clock went back
  EXPECT_FALSE(kept.is_held(host.now_unix_millis()));
  // One second into the hold, within both limits, so the false result below is the work of end().
  host.set_now_millis(start + 316'000);
  kept.end();
  EXPECT_FALSE(kept.is_held(host.now_unix_millis()));
}

TEST(MetaKind, PersonBornGenerations) {
  // The first four bytes decide, and whatever follows is ignored. NTV7 and NTV8 count as
  // person-born, the older magics do not, and input shorter than four bytes gives false without
  // being an error.
  const struct {
    std::string bytes;
    bool person_born;
  } cases[] = {{"NTV8", true}, {"NTV8 and more", true}, {"NTV7\x01", true}, {"NTV6...", false},
               {"NTV5", false}, {"KLV1", false},        {"NTV", false},      {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(sync::meta_kind::is_person_born(bytes_of(c.bytes)), c.person_born) << c.bytes;
}

// ---- the account-plane error ----------------------------------------------------

TEST(SyncDeviceErrorForm, EveryKindIsItsNameAloneAndTheLandedNumbersStay) {
  // These values are fixed by number, so the enumerators must not be reordered.
  const std::pair<SyncDeviceError, int> landed[] = {{SyncDeviceError::BadRequest, 0}, {SyncDeviceError::Internal, 1},
                                                    {SyncDeviceError::NotEnrolled, 2}, {SyncDeviceError::Transport, 3},
                                                    {SyncDeviceError::NotOwner, 4},   {SyncDeviceError::Busy, 5}};
  for (auto [kind, value] : landed) EXPECT_EQ(static_cast<int>(kind), value);
  // The position in this list is the enumerator's value: index 6 must serialise as NotConfigured.
  // An enumerator inserted in the middle shifts the later ones and fails here, so a new one
  // belongs at the end of both lists.
  const std::vector<std::string> names = {
      "BadRequest", "Internal", "NotEnrolled", "Transport", "NotOwner", "Busy", "NotConfigured",
      "MigrationRequired", "GroupRosterInviteUnavailable", "Unauthenticated", "DeviceNotFound", "TlsFailure",
      "AccountMismatch", "FingerprintMismatch", "KdfTooLargeForHost", "AccountFrozen", "DeviceLimitReached",
      "AwaitingApproval", "AlreadyInstalled", "RemovalUnavailable", "PersonSessionRequired", "PersonNotRegistered",
      "PersonMismatch", "AlreadyHeldIdentity", "InviteCodeRequired", "InviteCodeInvalid", "VaultAlreadyHeld",
      "SasMismatch", "NoPendingAdmission"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(nlohmann::json(static_cast<SyncDeviceError>(i)), nlohmann::json({{"kind", names[i]}}));
}

TEST(SyncDeviceErrorForm, EnrolmentFailuresConvertByTheirTable) {
  using sync::enroll::EnrollError;
  using K = sync::enroll::EnrollErrorKind;
  using T = kelo_core::http::TransportError;
  // Only the Transport kind looks at the second member: Tls keeps an error of its own, and the
  // other transport failures become plain Transport. BadResponse ends up there too, while
  // ServerSignatureMismatch is reported as FingerprintMismatch.
  const struct {
    EnrollError from;
    SyncDeviceError to;
  } cases[] = {
      {{K::Transport, T::Tls}, SyncDeviceError::TlsFailure},
      {{K::Transport, T::NotConfigured}, SyncDeviceError::Transport},
      {{K::Transport, T::Network}, SyncDeviceError::Transport},
      {{K::Transport, T::BadRequest}, SyncDeviceError::Transport},
      {{K::Unauthenticated}, SyncDeviceError::Unauthenticated},
      {{K::Frozen}, SyncDeviceError::AccountFrozen},
      {{K::DeviceLimit}, SyncDeviceError::DeviceLimitReached},
      {{K::PendingApproval}, SyncDeviceError::AwaitingApproval},
      {{K::AlreadyInstalled}, SyncDeviceError::AlreadyInstalled},
      {{K::InviteCodeRequired}, SyncDeviceError::InviteCodeRequired},
      {{K::InviteCodeInvalid}, SyncDeviceError::InviteCodeInvalid},
      {{K::ServerSignatureMismatch}, SyncDeviceError::FingerprintMismatch},
      {{K::BadResponse}, SyncDeviceError::Transport},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::enroll::to_sync_device_error(c.from), c.to) << static_cast<int>(c.from.kind);
}

// ---- beta terms -----------------------------------------------------------------

TEST(BetaTerms, OnlyTheStoredVersionByteForByteIsAccepted) {
  namespace lc = sync::legal_consent;
  kelo::runtime::Runtime rt({1, 1});
  kelo_format::StdVaultIo io(rt);
  testkit::TempDir dir;
  // Neither directory exists yet, which lets the first query show that it creates the config
  // directory.
  kelo_core::testing::FakeHost host(dir.path() / "data", dir.path() / "cfg");
  const auto file = dir.path() / "cfg" / "legal-consent.json";
  EXPECT_FALSE(lc::beta_terms_accepted_from_host(host, io, "v1").value());  // absent; the directory is made
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "cfg"));
  // None of these counts as an acceptance, and none is an error to the caller either. A repeated
  // key is refused even when both values agree.
  for (const std::string_view stored : {"{\"beta_terms_version\":null}", "{}", "garbage", "[\"v1\",\"v1\"]",
                                   "{\"beta_terms_version\":\"v1\",\"beta_terms_version\":\"v1\"}"}) {
    testkit::put_file(file, stored);
    EXPECT_FALSE(lc::beta_terms_accepted_from_host(host, io, "v1").value()) << stored;
  }
  // A one-element array is read as the record with its field given by position; the two-element
  // array above is refused.
  testkit::put_file(file, "[\"v1\"]");
  EXPECT_TRUE(lc::beta_terms_accepted_from_host(host, io, "v1").value());
  testkit::put_file(file, "{\"other\":[1],\"beta_terms_version\":\"v1\"}");
  EXPECT_TRUE(lc::beta_terms_accepted_from_host(host, io, "v1").value());

  testkit::put_file(file, "garbage");  // repaired by the next accept
  // The versions go forward, back and forward again. Each accept replaces the stored one, and no
  // version is treated as newer than another.
  for (const std::string_view accepted : {"2026-01", "2025-12", "2026-01"}) {
    ASSERT_TRUE(lc::accept_beta_terms_from_host(host, io, accepted));
    EXPECT_TRUE(lc::beta_terms_accepted_from_host(host, io, accepted).value());
  }
  // Accepted a moment ago, but overwritten since: the file remembers one version, not a history.
  EXPECT_FALSE(lc::beta_terms_accepted_from_host(host, io, "2025-12").value());
  // Neither a prefix nor a trailing space matches, and further down a difference in case fails as
  // well.
  EXPECT_FALSE(lc::beta_terms_accepted_from_host(host, io, "2026-0").value());
  EXPECT_FALSE(lc::beta_terms_accepted_from_host(host, io, "2026-01 ").value());
  ASSERT_TRUE(lc::accept_beta_terms_from_host(host, io, "Beta-A"));
  EXPECT_FALSE(lc::beta_terms_accepted_from_host(host, io, "beta-a").value());
  // The exact bytes are fixed: two-space indent, a single key and no final line feed.
  EXPECT_EQ(testkit::read_text(file), "{\n  \"beta_terms_version\": \"Beta-A\"\n}");
  EXPECT_EQ(testkit::file_mode(file), 0600u);
  ASSERT_TRUE(lc::accept_beta_terms_from_host(host, io, ""));
  EXPECT_TRUE(lc::beta_terms_accepted_from_host(host, io, "").value());

  // Without a config directory there is nowhere to write. The accept must fail visibly, as an Io
  // error of kind Other, and not pretend that the terms were recorded.
  host.set_app_config_dir(std::nullopt);
  const auto no_dir = lc::accept_beta_terms_from_host(host, io, "v1");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(nlohmann::json(no_dir.error()).dump(), R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})");
  // A Parse error leaves the detail key out altogether. In the Io form above, detail comes before
  // kind because nlohmann's default object sorts its keys.
  EXPECT_EQ(nlohmann::json(lc::LegalConsentError{lc::LegalConsentErrorKind::Parse, {}}).dump(), R"({"kind":"Parse"})");
}

}  // namespace

}  // namespace sync_device_identity_test
