// The settings that act on the running program (screen capture, the
// auto-lock timeout), the command-line bridge's settings, the vault's icon
// and label with their caches and label file, developer mode and device
// names; and the vault switch between a write and what follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "prefs_setter_fixture.hpp"
#include "plugins/prefs/note_settings.hpp"
#include "plugins/prefs/security_settings.hpp"

namespace prefs_security_settings_test {

namespace {

namespace ns = kelo_core::plugins::prefs::note_settings;
namespace ss = kelo_core::plugins::prefs::security_settings;
namespace sm = kelo_core::plugins::prefs::set_mutation;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using kelo_core::testing::LogCapture;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using prefs_setter_fixture::file_bytes;
using prefs_setter_fixture::lines_holding;
using prefs_setter_fixture::setter_vault_id;
using RecordedCall = kelo_core::testing::RecordingHooks::Call;

// The same instant the fixture sets on its fake host, so a clock stamped by a setter can be
// compared with it; the two must change together.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// 32 lowercase hex digits. The rejected ids in the device name test are built from this form: one
// in upper case, one with 31 digits and one with 33.
const std::string kDevice = "00112233445566778899aabbccddeeff";

class SecuritySettings : public prefs_setter_fixture::SetterVault {
 protected:
  // A vault.prefs to start from (self-naming never creates one).
  void seed_record() { ASSERT_TRUE(ss::set_developer_mode_with_dir(root(), env(), false)); }
  // Gives nullopt when the file can't be opened, so one comparison covers both "same bytes" and
  // "still absent".
  std::optional<prefs_setter_fixture::Bytes> label_file(int n = 1) const { return file_bytes(root(n) / "vault.label"); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next setter call finds the whole file.
  void hide_names(bool hidden) {
    std::ofstream(tmp / "config" / "vault-names.json") << (hidden ? R"({"hidden":true})" : R"({"hidden":false})");
  }
  kelo_core::testing::MemoryKeychain keychain;
};

// Unlocks `next` on another thread as soon as vault.prefs is written, so the
// unlock waits for the writer's slot guard and runs right after the write,
// before anything the setter does next.
class SwitchingIo : public kelo_format::testing::FaultyVaultIo {
 public:
  // `next` runs on another thread, so whatever it captures must live until join() or the
  // destructor has returned.
  SwitchingIo(const kelo_format::VaultIo& inner, std::function<void()> next)
      : FaultyVaultIo(inner), next_(std::move(next)) {}
  // Destroying a std::thread that is still joinable ends the process. Joining in the destructor
  // body also keeps next_ alive for as long as the thread uses it.
  ~SwitchingIo() override {
    if (switcher_.joinable()) switcher_.join();
  }
  kelo_format::IoResult<void> write(const std::filesystem::path& path, kelo_format::Bytes bytes,
                                    kelo_format::WriteOptions opts) const override {
    // The inner write finishes before the thread starts, so the switch falls after vault.prefs is
    // written. The result is passed back unchanged, so the setter sees an ordinary write.
    auto written = FaultyVaultIo::write(path, std::move(bytes), opts);
    // Writes to other file names pass through without a switch. The joinable() test keeps a second
    // vault.prefs write from assigning over a running thread, which would end the process.
    if (path.filename() == "vault.prefs" && !switcher_.joinable()) {
      switcher_ = std::thread(next_);
      // Long enough for the unlock to queue on the slot map's lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return written;
  }
  // Lets a test wait for the unlock before it looks at the state; afterwards the destructor finds
  // nothing left to join.
  void join() {
    if (switcher_.joinable()) switcher_.join();
  }

 private:
  std::function<void()> next_;
  // Mutable because write() is const in the interface, yet has to start the thread.
  mutable std::thread switcher_;
};

}  // namespace

// Goes through a locked slot, a failed write and two good writes. The hook count stays at zero
// through both failures, so the setting reaches the running program after it is stored and not
// before.
TEST_F(SecuritySettings, ScreenCaptureIsAppliedAfterEachSuccessfulWriteOnly) {
  EXPECT_EQ(ss::set_screen_capture_protection_from_host(env(), false).error().kind,
            PrefsWriteErrorKind::SlotNotUnlocked);
  EXPECT_EQ(hooks.count("apply_screen_capture"), 0u);
  unlock();
  kelo_format::testing::FaultyVaultIo faulty(io);
  faulty.fail_next(Op::Write, IoFailureKind::PermissionDenied);
  EXPECT_EQ(ss::set_screen_capture_protection_from_host(env_with(faulty), false).error().kind,
            PrefsWriteErrorKind::Io);
  EXPECT_EQ(hooks.count("apply_screen_capture"), 0u);

  LogCapture log;
  // The same value is sent twice on purpose: an unchanged value is still written, logged and
  // applied, which gives two hook calls and two log lines.
  ASSERT_TRUE(ss::set_screen_capture_protection_from_host(env(), false));
  ASSERT_TRUE(ss::set_screen_capture_protection_from_host(env(), false));
  const RecordedCall applied{"apply_screen_capture", {"false", "runtime_apply"}};
  std::vector<RecordedCall> applies;
  // The recorder holds calls of other names too, so the matching ones are picked out and compared
  // with their arguments and in order.
  for (const auto& c : hooks.calls()) {
    if (c.name == "apply_screen_capture") applies.push_back(c);
  }
  EXPECT_EQ(applies, (std::vector<RecordedCall>{applied, applied}));
  EXPECT_FALSE(read().screen_capture_protection);
  EXPECT_EQ(lines_holding(log, R"(field="screen_capture_protection" value=false)"), 2u);
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
}

TEST_F(SecuritySettings, TheCommandLineSettings) {
  unlock();
  LogCapture log;
  ASSERT_TRUE(ns::set_cli_enabled_with_dir(root(), env(), true));
  EXPECT_EQ(lines_holding(log, R"(field="cli_enabled" enabled=true)"), 1u);

  // No removal clocks: a removed folder comes back through addUnlessRemoved.
  sm::SetMutation add;
  // The three spellings differ in case alone. "private" has to take out "Private", and "PRIVATE"
  // then comes back as sent; a case-sensitive removal would leave two entries in the list checked
  // below.
  add.add = {"Private"};
  sm::SetMutation remove;
  remove.remove = {"private"};
  sm::SetMutation unless;
  unless.add_unless_removed = {"PRIVATE"};
  ASSERT_TRUE(ns::set_cli_excluded_folders_with_dir(root(), env(), add));
  ASSERT_TRUE(ns::set_cli_excluded_folders_with_dir(root(), env(), remove));
  auto refused = ns::set_folder_set_from_host(env(), ns::FolderSet::CliExcluded, unless);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 0u);
  auto r = read();
  EXPECT_EQ(r.cli_excluded_folders, std::vector<std::string>{"PRIVATE"});
  // Matches on the prefix because a clock key can carry an entry after the field name, as
  // "device_names/" plus the id does.
  for (const auto& [key, clock] : r.field_clocks) EXPECT_FALSE(key.starts_with("cli_excluded_folders")) << key;

  // The rate-limit switch is stored as either value, never removed.
  ASSERT_TRUE(ss::set_cli_rate_limit_disabled_from_host(env(), true));
  EXPECT_EQ(read().cli_rate_limit_disabled, true);
  ASSERT_TRUE(ss::set_cli_rate_limit_disabled_from_host(env(), false));
  EXPECT_EQ(read().cli_rate_limit_disabled, false);
  EXPECT_EQ(lines_holding(log, R"(field="cli_rate_limit_disabled" disabled=false)"), 1u);
}

TEST_F(SecuritySettings, TheAutoLockTimeoutIsStoredAsSentAndAppliedClamped) {
  unlock();
  // Each row is the value sent, then the value applied. Both bounds are inclusive: 29 is raised to
  // 30 and 3,601 is lowered to 3,600, while 31 passes unchanged.
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0, 30}, {29, 30}, {30, 30}, {31, 31}, {3'600, 3'600}, {3'601, 3'600}, {4'294'967'295u, 3'600},
  };
  for (const auto& [seconds, applied] : rows) {
    SCOPED_TRACE(seconds);
    // A new capture for each row, so the count of one below speaks for this row's write alone.
    LogCapture log;
    ASSERT_TRUE(ss::set_auto_lock_timeout_from_host(env(), seconds));
    EXPECT_EQ(state.auto_lock_timeout_secs(), applied);
    // The record keeps the number as sent: after 0 is sent it holds 0, although 30 is what runs.
    EXPECT_EQ(read().auto_lock_seconds, seconds);
    EXPECT_EQ(lines_holding(log, R"(field="auto_lock_seconds" value=)" + std::to_string(seconds)), 1u);
  }
  kelo_format::testing::FaultyVaultIo faulty(io);
  // 45 lies inside the range, so it would show up if it were applied in spite of the failed write.
  // Both checks below still expect the values left by the last row.
  faulty.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(ss::set_auto_lock_timeout_from_host(env_with(faulty), 45).error().kind, PrefsWriteErrorKind::Io);
  EXPECT_EQ(state.auto_lock_timeout_secs(), 3'600u);
  EXPECT_EQ(read().auto_lock_seconds, 4'294'967'295u);
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
}

TEST_F(SecuritySettings, TheIconIsStoredAsSentAndCachedForTheVault) {
  unlock();
  const auto id = setter_vault_id(1);
  // Three distinct cases: surrounding spaces are kept, an empty string is stored as a value and
  // logged as cleared=false, and null alone counts as cleared.
  for (const std::optional<std::string>& icon :
       {std::optional<std::string>("  ⛵ "), std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(icon.value_or("null"));
    LogCapture log;
    ASSERT_TRUE(ss::vault_set_icon_from_host(env(), icon));
    EXPECT_EQ(read().icon, icon);
    EXPECT_EQ(state.cached_icon(id), icon);
    EXPECT_EQ(lines_holding(log, std::string(R"(field="icon" cleared=)") + (icon ? "false" : "true")), 1u);
  }
  EXPECT_TRUE(read().field_clocks.contains("icon"));

  // Puts a known value in the cache first, so the failed write of "dog" can be seen to leave it
  // alone.
  ASSERT_TRUE(ss::vault_set_icon_from_host(env(), "cat"));
  kelo_format::testing::FaultyVaultIo faulty(io);
  faulty.fail_next(Op::Write, IoFailureKind::Other);
  EXPECT_FALSE(ss::vault_set_icon_from_host(env_with(faulty), "dog"));
  EXPECT_EQ(state.cached_icon(id), "cat");
}

TEST_F(SecuritySettings, DeviceNamesAreValidatedTrimmedAndReplaced) {
  unlock();
  // With a record already in place, a rejected name can be checked by comparing the file's bytes
  // before and after.
  seed_record();
  const auto before = prefs_file();
  for (const std::string& bad_id : {std::string("00112233445566778899AABBCCDDEEFF"), kDevice.substr(1), kDevice + "0"}) {
    EXPECT_EQ(ss::set_device_name(env(), bad_id, "Laptop", false), false) << bad_id;
  }
  // U+3000 is the ideographic space, so trimming has to go beyond ASCII blanks; a name with
  // nothing left after it is turned down.
  EXPECT_EQ(ss::set_device_name(env(), kDevice, " \t\u3000", false), false);
  EXPECT_EQ(prefs_file(), before);

  LogCapture log;
  EXPECT_EQ(ss::set_device_name(env(), kDevice, "  Laptop \t", false), true);
  // The two inner spaces survive, since trimming touches the ends alone. This also replaces the
  // earlier name, as the last argument is false.
  EXPECT_EQ(ss::set_device_name(env(), kDevice, "Work  Laptop", false), true);
  const auto r = read();
  EXPECT_EQ(r.device_names.at(kDevice), "Work  Laptop");
  // This key has been stamped twice by now, so the test asks for kNow or later and not for an
  // exact value.
  EXPECT_GE(r.field_clocks.at("device_names/" + kDevice), kNow);
  EXPECT_EQ(lines_holding(log, R"(event="prefs_written" field="device_names")"), 2u);
}

TEST_F(SecuritySettings, SelfNamingNeverOverridesNorCreatesAndStampsNoClock) {
  unlock();
  // No record yet: nothing is created.
  EXPECT_EQ(ss::set_device_name(env(), kDevice, "Laptop", true), false);
  // The refusal left no vault.prefs behind, which is why the record is seeded before the next
  // attempt.
  EXPECT_FALSE(prefs_file());

  seed_record();
  // Counted after seeding, so the check below measures the naming call by itself.
  const auto bumps = hooks.count("bump_local_change");
  EXPECT_EQ(ss::set_device_name(env(), kDevice, " Laptop ", true), true);
  auto r = read();
  EXPECT_EQ(r.device_names.at(kDevice), "Laptop");
  // The name is stored and a change is signalled, but no clock is stamped, unlike a name set with
  // the last argument false.
  EXPECT_FALSE(r.field_clocks.contains("device_names/" + kDevice));
  EXPECT_EQ(hooks.count("bump_local_change"), bumps + 1);

  const auto named = prefs_file();
  // A name is already present, so a self-chosen one gives false and the file stays the same byte
  // for byte.
  EXPECT_EQ(ss::set_device_name(env(), kDevice, "Desktop", true), false);
  EXPECT_EQ(prefs_file(), named);
  EXPECT_EQ(read().device_names.at(kDevice), "Laptop");
}

TEST_F(SecuritySettings, SelfNamingIsRefusedOnThePersonPlane) {
  // Unlocks with the group key and without the root key.
  unlock(1, true);
  LogCapture log;
  EXPECT_EQ(ss::set_device_name(env(), kDevice, "Laptop", true), false);
  // A missing record gives false as well, so the log lines are what tell this refusal from that
  // one.
  EXPECT_EQ(lines_holding(log, "the roster speaks for a person account"), 1u);
  EXPECT_EQ(lines_holding(log, R"(event="prefs_write_refused" field="device_names" reason="person_plane")"), 1u);
  EXPECT_FALSE(prefs_file());
}

TEST_F(SecuritySettings, TheLabelReachesRecordCacheAndLabelFile) {
  unlock();
  const auto id = setter_vault_id(1);
  // Every call uses the fixture's one keychain, so the label file is handled with the same
  // keychain from start to end of the test.
  const auto label = [&](std::optional<std::string> text) {
    return ss::vault_set_label_with_dir(root(), env(), keychain, std::move(text));
  };

  ASSERT_TRUE(label("Harbour"));
  EXPECT_EQ(read().label, "Harbour");
  EXPECT_EQ(read().field_clocks.at("label"), kNow);
  EXPECT_EQ(state.cached_label(id), "Harbour");
  const auto sealed = label_file();
  ASSERT_TRUE(sealed);

  // The label file takes up to 4,096 bytes; a longer label keeps it.
  const std::string at_limit(4'096, 'l');
  // Exactly 4,096 bytes still reaches the label file, shown by its bytes changing from those for
  // "Harbour".
  ASSERT_TRUE(label(at_limit));
  const auto at_limit_file = label_file();
  EXPECT_NE(at_limit_file, sealed);
  {
    LogCapture log;
    const std::string over(4'097, 'l');
    // One byte over the limit is still a success: record and cache take the new label, while the
    // label file keeps the previous one and a line is logged.
    ASSERT_TRUE(label(over));
    EXPECT_EQ(read().label, over);
    EXPECT_EQ(state.cached_label(id), over);
    EXPECT_EQ(label_file(), at_limit_file);
    EXPECT_EQ(lines_holding(log, "label_too_long"), 1u);
    EXPECT_EQ(lines_holding(log, R"(field="label" cleared=false)"), 1u);
  }

  // An empty label stays in the cache as "" but has its file removed; null empties the cache entry
  // too.
  ASSERT_TRUE(label(""));
  EXPECT_EQ(state.cached_label(id), "");
  EXPECT_FALSE(label_file());
  // Brings the label file back, so that clearing with null has something to remove.
  ASSERT_TRUE(label("Harbour"));
  ASSERT_TRUE(label(std::nullopt));
  EXPECT_FALSE(read().label);
  EXPECT_FALSE(state.cached_label(id));
  EXPECT_FALSE(label_file());

  // With the vault names hidden the label file is neither written nor removed.
  ASSERT_TRUE(label("Harbour"));
  // The bytes written while names were shown are the reference for both steps below: a new label
  // must not replace them and a cleared one must not delete them.
  const auto shown = label_file();
  hide_names(true);
  ASSERT_TRUE(label("Lighthouse"));
  EXPECT_EQ(label_file(), shown);
  ASSERT_TRUE(label(std::nullopt));
  EXPECT_EQ(label_file(), shown);
}

TEST_F(SecuritySettings, DeveloperModeNeverBumps) {
  unlock();
  LogCapture log;
  ASSERT_TRUE(ss::set_developer_mode_from_host(env(), true));
  EXPECT_TRUE(read().developer_mode);
  // Nothing else has been written to this vault, so the whole clock map can be expected to be
  // empty.
  EXPECT_TRUE(read().field_clocks.empty());
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
  EXPECT_EQ(lines_holding(log, R"(field="developer_mode" enabled=true)"), 1u);
}

// Vault 2 unlocked right after vault 1's icon or label was written: vault 2
// keeps its cache, and vault 1's directory gets no label sealed for vault 2.
TEST_F(SecuritySettings, ASwitchAfterTheWriteLeavesTheOtherVaultAlone) {
  make_vault(2);
  unlock(1);
  ASSERT_TRUE(ss::vault_set_label_with_dir(root(), env(), keychain, "Harbour"));
  const auto harbour = label_file(1);
  // Stops here if there is no file, because two absent files would compare equal at the end and
  // prove nothing.
  ASSERT_TRUE(harbour);
  // Does what the fixture's unlock() does for vault 2, but drops the result, since it runs on the
  // switching thread. The lock ticket is taken when the switch happens, not when the lambda is
  // made.
  const auto unlock_second = [this] {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(prefs_setter_fixture::sealed_vault().items_key);
    v.root_key.emplace(prefs_setter_fixture::sealed_vault().root_key);
    (void)state.set_unlocked_locking_others(setter_vault_id(2), std::move(v), state.lock_ticket());
  };
  {
    SwitchingIo switching(io, unlock_second);
    ASSERT_TRUE(ss::vault_set_icon_with_dir(root(), env_with(switching), "cat"));
    // The state is read after this, so the unlock must have finished first.
    switching.join();
  }
  // Proves that the switch took place; without it the cache check below would hold for the wrong
  // reason.
  ASSERT_EQ(state.active_vault_id(), setter_vault_id(2));
  EXPECT_FALSE(state.cached_icon(setter_vault_id(2)));

  // Vault 1 has to be active again, or the label call would not start from the vault whose
  // directory it is given.
  unlock(1);
  {
    SwitchingIo switching(io, unlock_second);
    ASSERT_TRUE(ss::vault_set_label_with_dir(root(), env_with(switching), keychain, "Lighthouse"));
    switching.join();
  }
  ASSERT_EQ(state.active_vault_id(), setter_vault_id(2));
  EXPECT_FALSE(state.cached_label(setter_vault_id(2)));
  // "Lighthouse" was written with vault 1's slot, but the label file step came after the switch
  // and so left the "Harbour" bytes in place.
  EXPECT_EQ(label_file(1), harbour);
  EXPECT_FALSE(label_file(2));
}

}  // namespace prefs_security_settings_test
