// Quick unlock with a PIN: the PIN rule, the fail-closed attempt counter,
// set-up, status and disable, the credential half of a redemption with its
// counting and wiping, and the binding of every credential to the process
// that sealed it (a copy of the directory is worthless to a later process).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/quick_unlock.hpp"
#include "plugins/quick_unlock/steps.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/vault/quick_unlock_blob.hpp"
#include "unlock_rig.hpp"

namespace quick_unlock_test {
namespace {

namespace fs = std::filesystem;
namespace qu = kelo_core::plugins::quick_unlock;
using kelo_format::IoFailureKind;
using qu::QuickUnlockError;
using qu::QuickUnlockErrorKind;
using unlock_fixtures::Bytes;
using unlock_rig::kVaultA;
using unlock_rig::LogCapture;
using unlock_rig::Rig;

// Six digits, the shortest length that validate_pin accepts.
const std::string kPin = "482913";

// qenv() builds a new environment from the current io pointer on each call, so a test that points
// io at a faulty wrapper affects the set-up, redeem and disable calls after it.
struct QuickRig : Rig {
  kelo_core::CommandEnv qenv() { return {rt, state, host, *io, hooks}; }
  fs::path blob() const { return root() / "vault.quickunlock"; }
  fs::path attempts() const { return root() / "vault.quickunlock.attempts"; }

  // A vault unlocked with its password, so a PIN can be set up.
  void open_vault() {
    put_meta(unlock_fixtures::vault().ntv5);
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(unlock_password(unlock_fixtures::kPassword));
  }
  qu::QuickUnlockResult<void> setup(const std::string& pin = kPin) {
    return qu::quick_unlock_setup_pin_from_host(qenv(), kelo::SecretString(pin));
  }
  // Runs only the credential half: it reads vault.meta through io and hands back the root key, so
  // a test can compare the key or redeem again without locking the vault in between.
  qu::QuickUnlockResult<kelo::SecretArray<32>> redeem(const std::string& pin = kPin) {
    const auto meta = qu::read_meta(*io, root());
    EXPECT_TRUE(meta);
    return qu::redeem_with_dir(qenv(), root(), meta->meta, kelo::SecretString(pin));
  }
  qu::QuickUnlockStatus status() {
    auto s = qu::quick_unlock_status_from_host(state, host, *io, kVaultA.to_string());
    EXPECT_TRUE(s);
    return *s;
  }
};

// A bare QuickUnlockErrorKind converts to an error without detail, which is why the tests can pass
// or compare either form.
std::string error_json(const QuickUnlockError& e) { return qu::to_json_value(e).dump(); }

TEST(QuickUnlockPin, ValidatePinTable) {
  struct Row {
    const char* pin;
    qu::PinCheck want;
  };
  const Row rows[] = {
      {"12345", qu::PinCheck::TooShort},
      {"123456", qu::PinCheck::Accepted},
      {"12345a", qu::PinCheck::NotDigits},
      {"1a3", qu::PinCheck::TooShort},  // length is tested first
      {"12345\xd9\xa3", qu::PinCheck::NotDigits},  // Arabic-Indic three: six characters, not ASCII
      {"1234\xef\xbc\x95", qu::PinCheck::TooShort},  // five characters although seven bytes
      {"", qu::PinCheck::TooShort},
  };
  for (const auto& row : rows) EXPECT_EQ(qu::validate_pin(row.pin), row.want) << row.pin;
  // The rule sets a minimum length; a hundred digits still pass.
  EXPECT_EQ(qu::validate_pin(std::string(100, '7')), qu::PinCheck::Accepted);
}

TEST(QuickUnlockAttempts, CounterFileReadsFailClosed) {
  struct Row {
    const char* name;
    std::optional<Bytes> file;  // none: no file
    std::uint8_t want;
  };
  // Only a missing file counts as zero attempts. Anything other than 0xA7 followed by one count
  // within the cap reads as 5, the cap itself, so a damaged counter looks used up and does not
  // give new tries.
  const Row rows[] = {
      {"missing", std::nullopt, 0},        {"zero", Bytes{0xA7, 0x00}, 0}, {"two", Bytes{0xA7, 0x02}, 2},
      {"one byte", Bytes{0xA7}, 5},        {"three bytes", Bytes{0xA7, 0x01, 0x00}, 5},
      {"wrong magic", Bytes{0xA6, 0x01}, 5}, {"over the cap", Bytes{0xA7, 0x09}, 5},
  };
  for (const auto& row : rows) {
    kelo_format::testing::FakeVaultIo io;
    io.add_dir("/v");
    if (row.file) io.add_file("/v/vault.quickunlock.attempts", *row.file);
    EXPECT_EQ(qu::read_attempt_state(io, "/v").count, row.want) << row.name;
  }
  kelo_format::testing::FakeVaultIo io;
  // Something that exists but cannot be read counts as used up too, both here and for the denied
  // read below.
  io.add_dir("/v/vault.quickunlock.attempts");  // a directory in its place
  EXPECT_EQ(qu::read_attempt_state(io, "/v").count, 5);
  io.add_dir("/w");
  io.fail_on(kelo_format::testing::Op::Read, "/w/vault.quickunlock.attempts", IoFailureKind::PermissionDenied);
  EXPECT_EQ(qu::read_attempt_state(io, "/w").count, 5);

  // A count above the cap is stored as the cap: 9 becomes A7 05.
  EXPECT_EQ(qu::encode_attempt_count(9), (std::array<std::uint8_t, 2>{0xA7, 0x05}));
  // The fault set on this path covers reads only, so the write goes through.
  ASSERT_TRUE(qu::persist_attempt_state(io, "/w", qu::AttemptState::from_count(3)));
  EXPECT_EQ(io.file("/w/vault.quickunlock.attempts"), (Bytes{0xA7, 0x03}));
  EXPECT_TRUE(io.is_private("/w/vault.quickunlock.attempts"));
}

TEST(QuickUnlockError, JsonForms) {
  EXPECT_EQ(error_json(QuickUnlockErrorKind::PinTooShort), R"({"kind":"PinTooShort"})");
  EXPECT_EQ(error_json(QuickUnlockError::wrong_credential(4)), R"({"detail":{"remaining":4},"kind":"WrongCredential"})");
  EXPECT_EQ(error_json(QuickUnlockError::io(IoFailureKind::NoSpace)), R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(error_json(QuickUnlockError::wipe_failed(IoFailureKind::PermissionDenied)),
            R"({"detail":{"io_error_kind":"PermissionDenied"},"kind":"WipeFailed"})");
  // The status text keeps the order configured, method, available; a plain nlohmann::json object
  // would sort its keys and put available first.
  EXPECT_EQ(qu::to_json_text(qu::QuickUnlockStatus{true, "pin", false}),
            R"({"configured":true,"method":"pin","available":false})");
  EXPECT_EQ(qu::to_json_text(qu::QuickUnlockStatus{}), R"({"configured":false,"method":null,"available":false})");
}

TEST(QuickUnlockSetup, SealsTheRootKeyAndResetsTheCounter) {
  QuickRig rig;
  rig.open_vault();
  ASSERT_TRUE(rig.setup());
  const auto first = rig.read(rig.blob());
  EXPECT_EQ(first.size(), 114u);
  EXPECT_EQ(first[5], 2);  // PIN kind
  EXPECT_EQ(rig.read(rig.attempts()), (Bytes{0xA7, 0x00}));
  EXPECT_EQ(fs::status(rig.blob()).permissions() & fs::perms::group_all, fs::perms::none);
  EXPECT_EQ(rig.status(), (qu::QuickUnlockStatus{true, "pin", true}));
  // The hooks were not cleared after the unlock, so the check looks at the last name and not at
  // the whole list.
  EXPECT_TRUE(rig.hooks.names().back() == "preempt_inflight_backup");

  // A second set-up replaces the credential with a fresh salt and nonce.
  ASSERT_TRUE(rig.setup("999999"));
  const auto second = rig.read(rig.blob());
  // Bytes 6 to 21 hold the 16-byte salt and bytes 22 to 45 the 24-byte nonce. Both must differ
  // between two set-ups of the same vault.
  EXPECT_NE(Bytes(first.begin() + 6, first.begin() + 22), Bytes(second.begin() + 6, second.begin() + 22));
  EXPECT_NE(Bytes(first.begin() + 22, first.begin() + 46), Bytes(second.begin() + 22, second.begin() + 46));
  auto key = rig.redeem("999999");
  ASSERT_TRUE(key);
  // The replacement must seal the vault's own root key, not a newly made one.
  EXPECT_TRUE(unlock_rig::same(*key, unlock_fixtures::vault().root_key));
}

TEST(QuickUnlockSetup, Refusals) {
  {
    QuickRig rig;
    rig.open_vault();
    EXPECT_EQ(rig.setup("12345").error(), QuickUnlockErrorKind::PinTooShort);
    EXPECT_EQ(rig.setup("12345x").error(), QuickUnlockErrorKind::PinNotDigits);
    {
      LogCapture log;
      // The permit is held until the inner block ends. Without that scope, the set-up with the
      // faulty disk below would also be refused as busy.
      auto held = rig.state.auth_permit().try_acquire();
      EXPECT_EQ(rig.setup().error(), QuickUnlockErrorKind::VaultBusyAuth);
      EXPECT_EQ(log.count("quick_unlock setup rejected: another auth-pipeline op in flight"), 1u);
      EXPECT_EQ(log.count_event("quick_unlock_setup_failed"), 1u);
    }
    EXPECT_FALSE(fs::exists(rig.blob()));
    // A failed counter write keeps the blob written.
    kelo_format::testing::FaultyVaultIo faulty(rig.disk);
    // The fault hits the counter path alone. Set-up writes the blob before the counter, so the
    // blob is already on disk when the error comes back.
    faulty.fail_on(kelo_format::testing::Op::Write, rig.attempts(), IoFailureKind::NoSpace);
    rig.io = &faulty;
    EXPECT_EQ(rig.setup().error(), QuickUnlockError::io(IoFailureKind::NoSpace));
    EXPECT_TRUE(fs::exists(rig.blob()));
  }
  {
    // One vault on the device and nothing unlocked.
    QuickRig rig;
    rig.put_meta(unlock_fixtures::vault().ntv5);
    EXPECT_EQ(rig.setup().error(), QuickUnlockErrorKind::NotUnlocked);
    // Now there is no data directory and still nothing unlocked; InvalidVaultMeta wins over
    // NotUnlocked, so the missing directory is reported first.
    rig.host.set_app_data_dir(std::nullopt);
    EXPECT_EQ(rig.setup().error(), QuickUnlockErrorKind::InvalidVaultMeta);
  }
  EXPECT_EQ(qu::quick_unlock_setup_biometric().error(), QuickUnlockErrorKind::HardwareUnavailable);
}

TEST(QuickUnlockStatus, ReadsTheHeaderOnly) {
  struct Row {
    const char* name;
    Bytes blob;
    bool configured;
  };
  // Past byte 5 this blob is all zeros and seals nothing, yet it counts as configured, because the
  // status does not try to open the credential.
  Bytes valid(114, 0);
  std::copy_n("KLQ1", 4, valid.begin());
  valid[4] = 1;
  valid[5] = 2;
  Bytes kind3 = valid;
  kind3[5] = 3;
  // The 49 bytes still hold the magic, kind, salt and nonce whole, so it is the total length that
  // makes that row unconfigured.
  const Row rows[] = {
      {"valid header", valid, true},
      {"49 bytes", Bytes(valid.begin(), valid.begin() + 49), false},
      {"kind 3", kind3, false},
  };
  for (const auto& row : rows) {
    QuickRig rig;
    rig.put(rig.blob(), row.blob);
    const auto s = rig.status();
    EXPECT_EQ(s.configured, row.configured) << row.name;
    // Nothing was unlocked in this process, and the credential is not its own.
    EXPECT_FALSE(s.available) << row.name;
  }
}

TEST(QuickUnlockRedeem, CountsWrongPinsAndWipesWhenExhausted) {
  QuickRig rig;
  rig.open_vault();
  ASSERT_TRUE(rig.setup());
  {
    LogCapture log;
    // The cap is 5 and the count goes from 0 to 1, which leaves 4.
    EXPECT_EQ(rig.redeem("000000").error(), QuickUnlockError::wrong_credential(4));
    EXPECT_EQ(log.count_event("quick_unlock_rejected"), 1u);
  }
  EXPECT_EQ(rig.read(rig.attempts()), (Bytes{0xA7, 0x01}));
  // The rule for a new PIN is not applied when redeeming: letters or a single digit cost an
  // attempt like any wrong PIN, and the count goes to 2 and then 3.
  EXPECT_EQ(rig.redeem("abcdef").error(), QuickUnlockError::wrong_credential(3));  // any text is tried
  EXPECT_EQ(rig.redeem("1").error(), QuickUnlockError::wrong_credential(2));
  ASSERT_TRUE(rig.redeem());  // the right PIN after three wrong ones resets the count
  EXPECT_EQ(rig.read(rig.attempts()), (Bytes{0xA7, 0x00}));

  // A stored 4 leaves one try. The wrong PIN makes it 5, so the answer is AttemptsExhausted, not a
  // wrong credential with 0 remaining, and both files go in the same call.
  rig.put(rig.attempts(), {0xA7, 0x04});
  EXPECT_EQ(rig.redeem("000000").error(), QuickUnlockErrorKind::AttemptsExhausted);
  EXPECT_FALSE(fs::exists(rig.blob()));
  EXPECT_FALSE(fs::exists(rig.attempts()));
  EXPECT_EQ(rig.redeem().error(), QuickUnlockErrorKind::NotConfigured);
}

// A wrong guess whose count is lost would cost nothing, so the credential is given up instead. The
// caller gets the write error, not WrongCredential.
TEST(QuickUnlockRedeem, AWrongPinWhoseCountCannotBeStoredRemovesTheCredential) {
  QuickRig rig;
  rig.open_vault();
  ASSERT_TRUE(rig.setup());
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // Only writes to the counter fail; removals still reach the disk, so the wipe can succeed.
  faulty.fail_on(kelo_format::testing::Op::Write, rig.attempts(), IoFailureKind::NoSpace);
  rig.io = &faulty;
  {
    LogCapture log;
    EXPECT_EQ(rig.redeem("000000").error(), QuickUnlockError::io(IoFailureKind::NoSpace));
    EXPECT_EQ(log.count("reason=\"attempts_unstorable\""), 1u);
  }
  EXPECT_FALSE(fs::exists(rig.blob()));
  // The right PIN no longer opens anything.
  EXPECT_EQ(rig.redeem().error(), QuickUnlockErrorKind::NotConfigured);
}

TEST(QuickUnlockRedeem, DamagedFilesWipeTheCredential) {
  struct Row {
    const char* name;
    Bytes attempts;
    bool damage_header;
    QuickUnlockErrorKind want;
    const char* reason;
  };
  // The three bad counters all read as 5 and share one reason, so the log does not tell a damaged
  // counter from a real count of five.
  const Row rows[] = {
      {"counter of three bytes", {0xA7, 0x00, 0x00}, false, QuickUnlockErrorKind::AttemptsExhausted, "attempts_over_cap"},
      {"counter with another magic", {0x00, 0x00}, false, QuickUnlockErrorKind::AttemptsExhausted, "attempts_over_cap"},
      {"stored count of five", {0xA7, 0x05}, false, QuickUnlockErrorKind::AttemptsExhausted, "attempts_over_cap"},
      {"bad header", {0xA7, 0x00}, true, QuickUnlockErrorKind::NotConfigured, "corrupt_blob"},
  };
  for (const auto& row : rows) {
    QuickRig rig;
    rig.open_vault();
    ASSERT_TRUE(rig.setup());
    rig.put(rig.attempts(), row.attempts);
    if (row.damage_header) {
      auto blob = rig.read(rig.blob());
      // Breaks the magic but keeps the length, and the counter is a valid zero, so the header
      // alone causes the refusal.
      blob[0] = 'X';
      rig.put(rig.blob(), blob);
    }
    // Starts after the set-up, so only lines from the redemption are counted.
    LogCapture log;
    // The PIN is the right one in every row; the refusal comes from the files alone.
    EXPECT_EQ(rig.redeem().error(), row.want) << row.name;
    EXPECT_EQ(log.count("reason=\"" + std::string(row.reason) + "\""), 1u) << row.name;
    EXPECT_FALSE(fs::exists(rig.blob())) << row.name;
    EXPECT_FALSE(fs::exists(rig.attempts())) << row.name;
  }
}

TEST(QuickUnlockProcessBinding, ACopyIsWorthlessToALaterProcess) {
  QuickRig rig;
  rig.open_vault();
  ASSERT_TRUE(rig.setup());
  const auto blob = rig.read(rig.blob());
  const auto header = protocol::quick_unlock_blob::parse_quick_unlock_header(blob);
  ASSERT_TRUE(header);

  // The process is gone: a fresh session state stands for the next one.
  kelo_core::VaultRuntimeState later;
  // Removes the other cause of an unavailable PIN, the missing full unlock, so that available ==
  // false below comes from the process binding.
  later.mark_full_unlock_done();
  auto s = qu::quick_unlock_status_from_host(later, rig.host, rig.disk, kVaultA.to_string());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (qu::QuickUnlockStatus{true, "pin", false}));

  // Even told that the credential is its own, a later process cannot open it
  // with the right PIN: the key that sealed it needed the earlier secret.
  later.quick_unlock_binding().record_minted(header->credential_salt);
  const auto meta = qu::read_meta(rig.disk, rig.root());
  ASSERT_TRUE(meta);
  kelo_core::CommandEnv env{rig.rt, later, rig.host, rig.disk, rig.hooks};
  // A key that does not fit looks the same as a wrong PIN: the count goes from 0 to 1 and 4 tries
  // remain.
  EXPECT_EQ(qu::redeem_with_dir(env, rig.root(), meta->meta, kelo::SecretString(kPin)).error(),
            QuickUnlockError::wrong_credential(4));

  // The process that sealed it still can.
  EXPECT_TRUE(rig.redeem());
}

TEST(QuickUnlockProcessBinding, AFullUnlockRemovesStaleCredentials) {
  QuickRig rig;
  rig.open_vault();
  ASSERT_TRUE(rig.setup());
  // The same process unlocking again keeps its own credential.
  kelo_core::plugins::vault_unlock::run_post_unlock_pipeline(rig.host, rig.state, rig.hooks, rig.disk,
                                                             rig.nb.services());
  ASSERT_TRUE(fs::exists(rig.blob()));

  // A later process: redeeming refuses without burning attempts and removes
  // the files; the next full unlock would have removed them too.
  {
    kelo_core::VaultRuntimeState later;
    const auto meta = qu::read_meta(rig.disk, rig.root());
    // The same files and host with another session state, which is what a restart looks like to
    // the command.
    kelo_core::CommandEnv env{rig.rt, later, rig.host, rig.disk, rig.hooks};
    // This calls redeem_with_dir directly, past the check in quick_unlock_with_pin that answers
    // RequiresFullPassword in a run without a full unlock.
    EXPECT_EQ(qu::redeem_with_dir(env, rig.root(), meta->meta, kelo::SecretString(kPin)).error(),
              QuickUnlockErrorKind::NotConfigured);
    EXPECT_FALSE(fs::exists(rig.blob()));
  }
  // The block above deleted the credential, so a new one is sealed for the copy. The first rig is
  // still unlocked and can do this.
  ASSERT_TRUE(rig.setup());
  QuickRig next;  // a new process over the same data directory
  fs::create_directories(next.root());
  fs::copy(rig.root(), next.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Shows that the credential was copied; otherwise the checks for its absence below would pass
  // without any removal.
  ASSERT_TRUE(fs::exists(next.blob()));
  LogCapture log;
  // The password unlock itself does the clean-up, with no call to a quick unlock command.
  ASSERT_TRUE(next.unlock_password(unlock_fixtures::kPassword));
  EXPECT_EQ(log.count("reason=\"stale_process_binding\""), 1u);
  EXPECT_FALSE(fs::exists(next.blob()));
  EXPECT_FALSE(fs::exists(next.attempts()));
}

TEST(QuickUnlockDisable, RemovesBothFiles) {
  QuickRig rig;
  rig.open_vault();
  EXPECT_EQ(qu::quick_unlock_disable_from_host(rig.qenv()).error(), QuickUnlockErrorKind::NotConfigured);

  // A counter without a blob is not a configured PIN, so disable refuses and leaves the counter in
  // place.
  rig.put(rig.attempts(), {0xA7, 0x02});
  EXPECT_EQ(qu::quick_unlock_disable_from_host(rig.qenv()).error(), QuickUnlockErrorKind::NotConfigured);
  EXPECT_TRUE(fs::exists(rig.attempts()));  // nothing removed

  ASSERT_TRUE(rig.setup());
  // The opposite case: a blob without its counter can be disabled, as the missing file counts as
  // already removed.
  fs::remove(rig.attempts());
  ASSERT_TRUE(qu::quick_unlock_disable_from_host(rig.qenv()));
  EXPECT_FALSE(fs::exists(rig.blob()));

  ASSERT_TRUE(rig.setup());
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // The blob is removed before the counter, so a failure on the counter is reported as WipeFailed
  // although the credential itself is gone.
  faulty.fail_on(kelo_format::testing::Op::RemoveFile, rig.attempts(), IoFailureKind::PermissionDenied);
  rig.io = &faulty;
  {
    LogCapture log;
    EXPECT_EQ(qu::quick_unlock_disable_from_host(rig.qenv()).error(),
              QuickUnlockError::wipe_failed(IoFailureKind::PermissionDenied));
    EXPECT_EQ(log.count_event("quick_unlock_disable_failed"), 1u);
  }
  EXPECT_FALSE(fs::exists(rig.blob()));  // the first removal went through
  rig.io = &rig.disk;

  // No credential is left here, yet the answer is VaultBusyAuth and not NotConfigured: the permit
  // is checked before the files.
  auto held = rig.state.auth_permit().try_acquire();
  EXPECT_EQ(qu::quick_unlock_disable_from_host(rig.qenv()).error(), QuickUnlockErrorKind::VaultBusyAuth);
}

TEST(QuickUnlockWipe, MissingFilesCountAsRemoved) {
  kelo_format::testing::FakeVaultIo io;
  io.add_dir("/v");
  // A false result means that no removal failed; erase_for_vault below reports success the other
  // way round, with true.
  EXPECT_FALSE(qu::wipe_files(io, "/v"));
  EXPECT_TRUE(qu::erase_for_vault({}, kVaultA, qu::NoSystemKeychain()));
}

}  // namespace
}  // namespace quick_unlock_test
