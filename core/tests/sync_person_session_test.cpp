// The person session on a device with its data and config directories on
// disk: the unlock with the recovery phrase (what it installs, seals,
// derives and writes, and its failures), the races staged between the
// generation read and the install, the lock with and without forgetting the
// identity (the real keyring on a private bus for the device key), the
// person-vault carrier written by the unlock and the migration and read back
// by the landed unlock after a relaunch, hostile carriers, and the adoption
// of the device identity into sync-state.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "b2b_rig.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_delete.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/sync/account/device_identity.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/person_session.hpp"
#include "plugins/sync/people/person_vault_carrier.hpp"
#include "plugins/vault_delete/teardown.hpp"
#include "kelo_core/plugins/vault_open/post_unlock.hpp"
#include "private_keyring.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"
#include "unlock_rig.hpp"

namespace sync_person_session_test {

namespace {

namespace fs = std::filesystem;
namespace pa = kelo_core::plugins::sync::person_account;
namespace auth = kelo_core::plugins::sync::person_auth;
namespace carrier = kelo_core::plugins::sync::person_vault_carrier;
namespace sync_state = kelo_core::plugins::sync::state;
namespace vu = kelo_core::plugins::vault_unlock;
using kelo_core::plugins::sync::SyncDeviceError;
using kelo_core::VaultId;
using kelo_core::testing::LogCapture;
using kelo_format::IoFailureKind;
using kelo_format::IoResult;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using protocol::person_key::PersonKeyPair;
using unlock_fixtures::Bytes;
using unlock_fixtures::kPassword;
using unlock_fixtures::kPhrase;
using unlock_fixtures::kTestKdf;
using unlock_fixtures::vault;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;

const std::string kOtherPhrase = "zoo zone zero youth young yield";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
kelo_core::Id16 person_of(const std::string& phrase) { return protocol::kdf::person_id_hash(bytes_of(phrase)); }
std::string hex_person_of(const std::string& phrase) { return kelo::hex::encode_lower(person_of(phrase)); }
std::string code_of(const std::string& phrase) {
  return kelo_core::plugins::sync::invite::encode_person_identity_code(person_of(phrase),
                                                                      unlock_fixtures::person_pair(phrase).public_half());
}

std::string read_text(const fs::path& p) { return testkit::read_text(p); }
Bytes read_bytes(const fs::path& p) {
  const auto t = testkit::read_text(p);
  return Bytes(t.begin(), t.end());
}

// Counts the forgets of the device key; holds none.
class CountingKeyStore final : public kelo_core::plugins::device_binding::DeviceKeyStore {
 public:
  kelo::Result<kelo_core::plugins::device_binding::DeviceKeyPair, std::string> load_or_create() const override {
    return kelo::err(std::string("none here"));
  }
  kelo_core::plugins::device_binding::ProvenAtRest load_proven_at_rest(std::string_view) const override {
    return kelo_core::plugins::device_binding::KeyMissingAtRest{};
  }
  kelo::Result<std::optional<kelo_core::plugins::device_binding::DeviceKeyPair>,
               kelo_core::plugins::sync::device_identity::DeviceKeyError>
  load() const override {
    return std::optional<kelo_core::plugins::device_binding::DeviceKeyPair>();
  }
  void destroy() const override { ++destroyed; }
  mutable int destroyed = 0;
};

// The disk with scripted failures, and one action run just before the
// first write of a path goes through (another operation squeezed in there).
class TrapIo final : public FaultyVaultIo {
 public:
  using FaultyVaultIo::FaultyVaultIo;
  IoResult<void> write(const fs::path& path, Bytes bytes, kelo_format::WriteOptions opts) const override {
    if (trap_path && path == *trap_path && trap) {
      auto run = std::move(trap);
      trap = nullptr;
      run();
    }
    return FaultyVaultIo::write(path, std::move(bytes), opts);
  }
  mutable std::optional<fs::path> trap_path;
  mutable std::function<void()> trap;
};

// One device: its directories, the session state (a new one for each
// launch), the landed unlock with stand-in neighbours, the person commands
// at test cost.
struct Device {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  TrapIo io{disk};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  std::unique_ptr<kelo_core::VaultRuntimeState> state = std::make_unique<kelo_core::VaultRuntimeState>();
  kelo_core::testing::RecordingHooks hooks;
  kelo_core::testing::FakeUnlockNeighbours nb;
  CountingKeyStore keys;
  std::function<void()> before_install;

  Device() {
    fs::create_directories(config());
    // The stand-in stamps leave vault.meta as it is, so the password opens
    // it again.
    nb.membership_marker = 0;
    nb.person_binding_marker = 0;
  }

  fs::path config() const { return tmp / "config"; }
  fs::path auth_path() const { return config() / "person-auth.json"; }
  fs::path sealed_path() const { return config() / "person_keypair.sealed"; }
  fs::path pending_path() const { return config() / "person_key_transition.pending"; }
  fs::path carriers() const { return config() / "person-vault-carriers"; }
  fs::path carrier_of(const VaultId& id) const { return carriers() / (kelo::hex::encode_lower(id.bytes()) + ".json"); }
  fs::path root(const VaultId& id = kVaultA) const {
    return kelo_core::paths::vault_root_for_id_from_base(tmp / "data", id);
  }
  fs::path sync_state_path(const VaultId& id = kVaultA) const { return root(id) / "sync-state.json"; }

  kelo_core::CommandEnv env(const kelo_format::VaultIo* through = nullptr) {
    kelo_core::CommandEnv e{rt, *state, host, through ? *through : static_cast<const kelo_format::VaultIo&>(io), hooks};
    if (before_install) e.before_install = &before_install;
    return e;
  }
  pa::PersonSessionServices services() { return {&nb, &keys, {kTestKdf}}; }
  kelo::Result<pa::PersonUnlockView, SyncDeviceError> unlock(const std::string& phrase) {
    return pa::unlock_person_session(env(), services(), phrase);
  }
  // The same as a second caller that nothing stages: plain disk, no hook.
  kelo::Result<pa::PersonUnlockView, SyncDeviceError> unlock_elsewhere(const std::string& phrase) {
    kelo_core::CommandEnv e{rt, *state, host, disk, hooks};
    return pa::unlock_person_session(e, services(), phrase);
  }
  kelo::Result<void, SyncDeviceError> lock(bool forget) { return pa::lock_person_session(env(), services(), forget); }

  // vault.meta on disk, unlocked by the landed password unlock and its
  // post-unlock pipeline.
  void open(const Bytes& meta, const VaultId& id = kVaultA) {
    testkit::put_file(root(id) / "vault.meta", std::string(meta.begin(), meta.end()));
    reopen(id);
  }
  void reopen(const VaultId& id = kVaultA) {
    const vu::UnlockNeighbours n{nb, nb.services(), kTestKdf};
    ASSERT_TRUE(vu::unlock(env(), {id.to_string(), kelo::SecretString(kPassword), &n}));
  }
  // The vault's keys in its slot without the pipeline.
  void open_slot_only(const VaultId& id = kVaultA) {
    auto keys_of = vu::derive_keys_group_task(read_bytes(root(id) / "vault.meta"), kelo::SecretString(kPassword));
    ASSERT_TRUE(keys_of);
    ASSERT_TRUE(state->set_unlocked_locking_others(id, std::move(*keys_of).into_unlocked(1), state->lock_ticket()));
  }
  void relaunch() { state = std::make_unique<kelo_core::VaultRuntimeState>(); }

  std::optional<std::string> session_person() const {
    const auto s = state->person_identity_status();
    if (!s) return std::nullopt;
    return kelo::hex::encode_lower(s->person_id);
  }
  void put_auth(const auth::PersonAuth& record) const { ASSERT_TRUE(auth::write_person_auth(disk, auth_path(), record)); }
  std::optional<auth::PersonAuth> auth_record() const {
    auto r = auth::read_person_auth(disk, auth_path());
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  kelo_format::sync_state::SyncState sync_state_of(const VaultId& id = kVaultA) const {
    auto s = sync_state::read_sync_state(disk, root(id));
    EXPECT_TRUE(s);
    return s ? std::move(*s) : kelo_format::sync_state::SyncState{};
  }
  std::size_t writes_to(const fs::path& p) const {
    std::size_t n = 0;
    for (const auto& c : io.calls_of(Op::Write)) n += c.path == p;
    return n;
  }
};

auth::PersonAuth stale_record(const std::string& device_id_hex = std::string(32, 'd')) {
  auth::PersonAuth r;
  r.person_id_hex = std::string(32, '0');
  r.device_id_hex = device_id_hex;
  r.registered = true;
  r.token_hex = kelo::SecretString(std::string(64, 'a'));
  r.kem_ek_hex = "00";
  r.device_salt_hex = std::string(32, 'c');
  return r;
}

// ---- unlock --------------------------------------------------------------------------

TEST(PersonUnlock, RefusesABlankPhraseAndAPhraseTheStoredPairDoesNotOpen) {
  Device d;
  for (const char* blank : {"", "   ", " \t\n "}) {
    EXPECT_EQ(d.unlock(blank).error(), SyncDeviceError::BadRequest) << '"' << blank << '"';
    EXPECT_FALSE(d.session_person());
    EXPECT_FALSE(fs::exists(d.sealed_path()));
  }
  ASSERT_TRUE(d.unlock(kPhrase));
  const auto sealed = read_bytes(d.sealed_path());
  ASSERT_TRUE(d.lock(false));
  EXPECT_EQ(d.unlock(kOtherPhrase).error(), SyncDeviceError::BadRequest);
  EXPECT_FALSE(d.session_person());
  EXPECT_EQ(read_bytes(d.sealed_path()), sealed);  // the stored pair is not replaced
}

TEST(PersonUnlock, AFreshDeviceSealsThePairAndTheSessionAndViewNameThePhrasesPerson) {
  Device d;
  const auto view = d.unlock("  Abandon   ability able about above absent absorb abstract ");
  ASSERT_TRUE(view);
  const auto pair = unlock_fixtures::person_pair(kPhrase);
  EXPECT_EQ(view->person_id_hex, hex_person_of(kPhrase));
  EXPECT_EQ(view->fingerprint_hex, kelo::hex::encode_lower(pair.fingerprint()));
  EXPECT_EQ(view->identity_code, code_of(kPhrase));
  EXPECT_EQ(pa::person_unlock_json_text(*view), R"({"fingerprint_hex":")" + view->fingerprint_hex +
                                                     R"(","person_id_hex":")" + view->person_id_hex +
                                                     R"(","identity_code":")" + view->identity_code + "\"}");

  const auto status = d.state->person_identity_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->person_id, person_of(kPhrase));
  EXPECT_EQ(status->public_half, pair.public_half());
  EXPECT_FALSE(d.state->clone_person_profile());  // no vault here
  EXPECT_FALSE(d.state->clone_pending_key_transition());

  const auto sealed = read_bytes(d.sealed_path());
  EXPECT_EQ(sealed.size(), kelo_core::account::kSealedFileLen);
  EXPECT_FALSE(kelo_core::account::is_erased_frame(sealed));
  EXPECT_FALSE(fs::exists(d.auth_path()));  // none is made
  EXPECT_FALSE(fs::exists(d.carriers()));

  // A second unlock installs again: the generation moves by one per install.
  const auto g = d.state->person_session_generation();
  ASSERT_TRUE(d.unlock(kPhrase));
  EXPECT_EQ(d.state->person_session_generation(), g + 1);
}

TEST(PersonUnlock, RewritesThePersonAndKeysOfAnExistingPersonAuthJsonEveryTime) {
  Device d;
  d.put_auth(stale_record());
  ASSERT_TRUE(d.unlock(kPhrase));
  const auto record = d.auth_record();
  ASSERT_TRUE(record);
  const auto half = unlock_fixtures::person_pair(kPhrase).public_half();
  EXPECT_EQ(record->person_id_hex, hex_person_of(kPhrase));
  EXPECT_EQ(record->kem_ek_hex, kelo::hex::encode_lower(half.kem_ek()));
  EXPECT_EQ(record->ed_pk_hex, kelo::hex::encode_lower(half.ed_pk()));
  EXPECT_EQ(record->mldsa_vk_hex, kelo::hex::encode_lower(half.mldsa_vk()));
  EXPECT_EQ(record->kem_ek_hex.size(), 2368u);
  EXPECT_EQ(record->mldsa_vk_hex.size(), 3904u);
  // The rest of the record stays.
  EXPECT_EQ(record->device_id_hex, std::string(32, 'd'));
  EXPECT_EQ(record->token_hex.view(), std::string(64, 'a'));
  EXPECT_EQ(record->device_salt_hex, std::string(32, 'c'));
  EXPECT_TRUE(record->registered);

  const auto first = read_text(d.auth_path());
  d.io.clear_calls();
  ASSERT_TRUE(d.unlock(kPhrase));
  EXPECT_EQ(read_text(d.auth_path()), first);
  EXPECT_EQ(d.writes_to(d.auth_path()), 1u);  // written although equal
}

TEST(PersonUnlock, CarriesThePendingTransitionAndDerivesTheProfileOfTheVaultOnDisk) {
  Device d;
  testkit::put_file(d.pending_path(), "signed transition");
  ASSERT_TRUE(d.unlock(kPhrase));
  EXPECT_EQ(d.state->clone_pending_key_transition(), "signed transition");
  EXPECT_FALSE(d.state->clone_person_profile());

  // An empty pending file does not read.
  testkit::put_file(d.pending_path(), "");
  EXPECT_EQ(d.unlock(kPhrase).error(), SyncDeviceError::Transport);
  fs::remove(d.pending_path());

  // The active vault's vault.meta names the profile.
  d.open(vault().ntv6);
  ASSERT_TRUE(d.unlock(kPhrase));
  const auto profile = d.state->clone_person_profile();
  ASSERT_TRUE(profile);
  const auto profile_id = protocol::kdf::person_profile_id(person_of(kPhrase), vault().account_hash.bytes);
  EXPECT_EQ(profile->profile_id, profile_id);
  const auto want = protocol::kdf::derive_person_vault_profile_key(bytes_of(kPhrase), profile_id, kTestKdf);
  ASSERT_TRUE(want);
  EXPECT_TRUE(std::equal(want->begin(), want->end(), profile->profile_key.begin()));

  // A vault.meta that does not parse: no profile, and the unlock succeeds.
  testkit::put_file(d.root() / "vault.meta", "NTV6 but nothing else");
  ASSERT_TRUE(d.unlock(kPhrase));
  EXPECT_FALSE(d.state->clone_person_profile());
}

TEST(PersonUnlock, WritesTheOwnIdentityCodeAndAdoptsTheDeviceIdOfTheRecordNeverReplacingOne) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // sync-state.json before, none: no file
    bool with_record;
    const char* want_device;  // nullptr: none
  };
  const std::string code = code_of(kPhrase);
  const Row rows[] = {
      {"no file, no record: created with the code", std::nullopt, false, nullptr},
      {"no file, a record: the device id too", std::nullopt, true, "0123456789abcdef0123456789abcdef"},
      {"another code and a device id: the code replaced, the id kept",
       R"({"own_identity_code":"kelo-other","device_id_hex":"ffffffffffffffffffffffffffffffff"})", true,
       "ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Device d;
    d.open(vault().ntv5);
    if (row.stored) testkit::put_file(d.sync_state_path(), *row.stored);
    if (row.with_record) {
      // The record of this very person (unlock refreshes it after the
      // adoption, which reads the code from it).
      auto r = stale_record(" 0123456789ABCDEF0123456789abcdef\n");
      const auto half = unlock_fixtures::person_pair(kPhrase).public_half();
      r.person_id_hex = hex_person_of(kPhrase);
      r.kem_ek_hex = kelo::hex::encode_lower(half.kem_ek());
      r.ed_pk_hex = kelo::hex::encode_lower(half.ed_pk());
      r.mldsa_vk_hex = kelo::hex::encode_lower(half.mldsa_vk());
      d.put_auth(r);
    }
    const auto claims = d.nb.count("claim_own_binding_best_effort");
    ASSERT_TRUE(d.unlock(kPhrase));
    const auto s = d.sync_state_of();
    EXPECT_EQ(s.own_identity_code, code);
    if (row.want_device) EXPECT_EQ(s.device_id_hex, std::string(row.want_device));
    else EXPECT_FALSE(s.device_id_hex);
    EXPECT_EQ(d.nb.count("claim_own_binding_best_effort"), claims + 1);
  }
}

// ---- races, staged between the generation read and the install -----------------------

TEST(PersonUnlockRaces, ALockOrAnotherUnlockMeanwhileWinsAndAFailedRefreshClearsOnlyItsOwnSession) {
  {
    SCOPED_TRACE("a lock meanwhile");
    Device d;
    d.before_install = [&] { ASSERT_TRUE(pa::lock_person_session(d.env(&d.disk), d.services(), false)); };
    EXPECT_EQ(d.unlock(kPhrase).error(), SyncDeviceError::Transport);
    EXPECT_FALSE(d.session_person());
    EXPECT_TRUE(d.state->person_locked());
  }
  {
    SCOPED_TRACE("a second unlock meanwhile");
    Device d;
    // The other person's pair replaces this one's on disk.
    d.before_install = [&] {
      fs::remove(d.sealed_path());
      ASSERT_TRUE(d.unlock_elsewhere(kOtherPhrase));
    };
    EXPECT_EQ(d.unlock(kPhrase).error(), SyncDeviceError::Transport);
    EXPECT_EQ(d.session_person(), hex_person_of(kOtherPhrase));
    EXPECT_FALSE(d.state->person_locked());
  }
  {
    SCOPED_TRACE("person-auth.json cannot be written");
    Device d;
    d.put_auth(stale_record());
    d.io.fail_on(Op::Write, d.auth_path(), IoFailureKind::NoSpace);
    EXPECT_EQ(d.unlock(kPhrase).error(), SyncDeviceError::Transport);
    EXPECT_FALSE(d.session_person());
    EXPECT_EQ(d.auth_record()->person_id_hex, std::string(32, '0'));
  }
  {
    SCOPED_TRACE("person-auth.json cannot be written, and another unlock installed meanwhile");
    Device d;
    d.put_auth(stale_record());
    d.io.trap_path = d.auth_path();
    d.io.trap = [&] {
      ASSERT_TRUE(d.unlock_elsewhere(kPhrase));
      d.io.fail_on(Op::Write, d.auth_path(), IoFailureKind::Other);
    };
    EXPECT_EQ(d.unlock(kPhrase).error(), SyncDeviceError::Transport);
    EXPECT_EQ(d.session_person(), hex_person_of(kPhrase));  // the other unlock's session stands
  }
}

// ---- lock -------------------------------------------------------------------------------

TEST(PersonLock, WithoutForgetLocksTwiceAndTheCarrierIsNotRestoredAfterwards) {
  Device d;
  d.open(vault().ntv6);
  ASSERT_TRUE(d.unlock(kPhrase));
  ASSERT_TRUE(fs::exists(d.carrier_of(kVaultA)));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(d.lock(false));
    EXPECT_FALSE(d.session_person());
    EXPECT_TRUE(d.state->person_locked());
  }
  vu::lock_from_host(*d.state, d.hooks);
  d.reopen();
  EXPECT_FALSE(d.session_person());
  EXPECT_TRUE(fs::exists(d.carrier_of(kVaultA)));
  EXPECT_TRUE(fs::exists(d.sealed_path()));
  // Any install lowers the flag.
  ASSERT_TRUE(d.unlock(kPhrase));
  EXPECT_FALSE(d.state->person_locked());
}

// Everything a device keeps of a person identity.
void hold_everything(Device& d) {
  d.open(vault().ntv6);
  d.put_auth(stale_record());
  ASSERT_TRUE(d.unlock(kPhrase));
  testkit::put_file(d.pending_path(), "signed transition");
  auth::mark_identity_created(d.host, d.disk);
  testkit::put_file(d.config() / "device-key.sealed", "pin sealed");
  testkit::put_file(d.config() / "device-key.attempts", "3");
  testkit::put_file(d.sync_state_path(), R"({"own_identity_code":"kept"})");
  ASSERT_TRUE(fs::exists(d.carrier_of(kVaultA)));
}

TEST(PersonLock, ForgetRemovesEveryTraceAndZeroesTheSealedPair) {
  Device d;
  hold_everything(d);
  const auto sealed_len = fs::file_size(d.sealed_path());
  const auto marker = *auth::identity_marker_path(d.host);
  ASSERT_TRUE(fs::exists(marker));

  ASSERT_TRUE(d.lock(true));
  EXPECT_FALSE(d.session_person());
  EXPECT_FALSE(d.state->person_locked());
  EXPECT_FALSE(fs::exists(d.carriers()));
  EXPECT_FALSE(fs::exists(d.auth_path()));
  EXPECT_FALSE(fs::exists(d.pending_path()));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(d.config() / "device-key.sealed"));
  EXPECT_FALSE(fs::exists(d.config() / "device-key.attempts"));
  EXPECT_EQ(d.keys.destroyed, 1);
  const auto zeroed = read_bytes(d.sealed_path());
  EXPECT_EQ(zeroed.size(), sealed_len);
  EXPECT_TRUE(kelo_core::account::is_erased_frame(zeroed));
  struct stat st {};
  ASSERT_EQ(::stat(d.sealed_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The vault's own files are not the identity's.
  EXPECT_EQ(read_text(d.sync_state_path()), R"({"own_identity_code":"kept"})");

  // The zeroed file reads as no identity: the next unlock seals afresh, and
  // a device holding nothing forgets without complaint.
  ASSERT_TRUE(d.unlock(kOtherPhrase));
  EXPECT_EQ(d.session_person(), hex_person_of(kOtherPhrase));
  Device empty;
  EXPECT_TRUE(empty.lock(true));
  EXPECT_FALSE(fs::exists(empty.sealed_path()));
}

TEST(PersonLock, ForgetStopsAtTheFirstFileThatStays) {
  struct Row {
    const char* name;
    Op op;
    std::function<fs::path(const Device&)> path;
    SyncDeviceError error;
    bool sealed_zeroed, auth_gone;
  };
  const Row rows[] = {
      {"the carrier directory", Op::RemoveDirAll, [](const Device& d) { return d.carriers(); },
       SyncDeviceError::Internal, false, false},
      {"the sealed pair", Op::Write, [](const Device& d) { return d.sealed_path(); }, SyncDeviceError::BadRequest,
       false, false},
      {"the pending transition", Op::RemoveFile, [](const Device& d) { return d.pending_path(); },
       SyncDeviceError::BadRequest, true, false},
      {"person-auth.json", Op::RemoveFile, [](const Device& d) { return d.auth_path(); }, SyncDeviceError::BadRequest,
       true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Device d;
    hold_everything(d);
    d.io.fail_on(row.op, row.path(d), IoFailureKind::PermissionDenied);
    EXPECT_EQ(d.lock(true).error(), row.error);
    EXPECT_FALSE(d.session_person());  // cleared before anything else
    EXPECT_EQ(kelo_core::account::is_erased_frame(read_bytes(d.sealed_path())), row.sealed_zeroed);
    EXPECT_EQ(!fs::exists(d.auth_path()), row.auth_gone);
    EXPECT_EQ(d.keys.destroyed, 0);
    EXPECT_TRUE(fs::exists(d.config() / "device-key.sealed"));
    EXPECT_TRUE(fs::exists(*auth::identity_marker_path(d.host)));
  }
}

TEST(PersonLock, APinFileThatStaysIsOnlyWarnedAbout) {
  Device d;
  hold_everything(d);
  d.io.fail_on(Op::RemoveFile, d.config() / "device-key.sealed", IoFailureKind::PermissionDenied);
  // On a blocking-pool thread the command runs in place, where the capture
  // sees it.
  std::vector<std::string> lines;
  bool locked = false;
  (void)d.rt.run_blocking([&] {
    LogCapture log;
    locked = static_cast<bool>(d.lock(true));
    lines = *log.lines;
  });
  EXPECT_TRUE(locked);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("identity forgotten; the PIN-sealed device key could not be removed"), std::string::npos);
  EXPECT_NE(lines[0].find("stage=\"device_key_pin_wipe\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error_kind=\"WipeFailed\""), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(d.config() / "device-key.attempts"));
  EXPECT_FALSE(fs::exists(*auth::identity_marker_path(d.host)));
  EXPECT_EQ(d.keys.destroyed, 1);
}

TEST(PersonLockKeyring, ForgetDeletesTheDeviceSigningKeyOfTheRealKeyring) {
  ON_PRIVATE_BUS();
  private_keyring::PrivateKeyring keyring(private_keyring::PrivateKeyring::Keyring::Unlocked);
  namespace di = kelo_core::plugins::sync::device_identity;
  ASSERT_TRUE(di::load_or_create());
  const std::string search = "secret-tool search --all service " + std::string(di::device_key_service()) +
                             " username " + std::string(di::kItemUsername) + " 2>/dev/null";
  const auto listing = [&] {
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(search.c_str(), "r"), ::pclose);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out.get()) != nullptr) text += buf;
    return text;
  };
  ASSERT_NE(listing().find("label = Kelo device signing key"), std::string::npos);

  Device d;
  ASSERT_TRUE(d.unlock(kPhrase));
  ASSERT_TRUE(pa::lock_person_session(
      d.env(), {&d.nb, &kelo_core::plugins::device_binding::secret_service_device_key_store(), {kTestKdf}}, true));
  EXPECT_EQ(listing(), "");
  EXPECT_TRUE(kelo_core::account::is_erased_frame(read_bytes(d.sealed_path())));
}

// ---- carriers ---------------------------------------------------------------------------

nlohmann::json carrier_json(const Device& d, const VaultId& id = kVaultA) {
  return nlohmann::json::parse(read_text(d.carrier_of(id)));
}

TEST(PersonVaultCarrier, OnlyAnUnlockedNtv6VaultGetsOneAndTheLandedUnlockRestoresItAfterARelaunch) {
  struct Row {
    const char* name;
    const Bytes* meta;  // nullptr: no vault unlocked
    bool written;
  };
  const Row rows[] = {
      {"NTV6", &vault().ntv6, true},  {"NTV5", &vault().ntv5, false}, {"NTV7", &vault().ntv7, false},
      {"NTV8", &vault().ntv8, false}, {"no vault unlocked", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Device d;
    if (row.meta) d.open(*row.meta);
    ASSERT_TRUE(d.unlock(kPhrase));
    ASSERT_EQ(fs::exists(d.carrier_of(kVaultA)), row.written);
    if (!row.written) {
      EXPECT_FALSE(fs::exists(d.carriers()));
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(d.carrier_of(kVaultA).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto j = carrier_json(d);
    EXPECT_EQ(j["vault_id_hex"], kelo::hex::encode_lower(kVaultA.bytes()));
    EXPECT_EQ(j["person_id_hex"], hex_person_of(kPhrase));
    // Opened independently of the carrier code: the pair's secret form
    // under the owner subkey, with both ids bound.
    const auto key = protocol::subkey::derive_owner_subkey_v0_2(vault().root_key,
                                                                protocol::subkey::OwnerPurpose::PersonVaultCarrierKey);
    const auto nonce = *kelo::hex::decode_lower<24>(j["nonce_hex"].get<std::string>());
    const auto sealed = *kelo::hex::decode_lower_vec(j["sealed_hex"].get<std::string>());
    EXPECT_EQ(sealed.size(), 160u);
    const auto plain = protocol::aead::aead_open_ctx(
        key.span(), nonce, sealed, protocol::aead::aad_person_vault_carrier(kVaultA.bytes(), person_of(kPhrase)));
    ASSERT_TRUE(plain);
    const auto want = unlock_fixtures::person_pair(kPhrase).to_plaintext_bytes();
    EXPECT_TRUE(std::equal(plain->begin(), plain->end(), want.begin(), want.end()));

    d.relaunch();
    d.reopen();
    const auto status = d.state->person_identity_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->person_id, person_of(kPhrase));
    EXPECT_EQ(status->public_half, unlock_fixtures::person_pair(kPhrase).public_half());
  }
}

TEST(PersonVaultCarrier, EveryRefreshDrawsANewNonceAndTheFileIsWhatPythonWrites) {
  Device d;
  d.open(vault().ntv6);
  ASSERT_TRUE(d.unlock(kPhrase));
  const auto first = read_text(d.carrier_of(kVaultA));
  ASSERT_TRUE(d.unlock(kPhrase));
  const auto second = read_text(d.carrier_of(kVaultA));
  const auto a = nlohmann::json::parse(first);
  const auto b = nlohmann::json::parse(second);
  EXPECT_NE(a["nonce_hex"], b["nonce_hex"]);
  EXPECT_NE(a["sealed_hex"], b["sealed_hex"]);
  EXPECT_EQ(a["person_id_hex"], b["person_id_hex"]);

  // json.dumps of the four keys in order with indent=2, no line break after.
  testkit::TempDir dir;
  std::ofstream(dir / "in.json") << first;
  const std::string cmd =
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.stdout.write(json.dumps({k: d[k] for k in ['vault_id_hex','person_id_hex','nonce_hex','sealed_hex']}, "
      "indent=2))\" '" +
      (dir / "in.json").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string want;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) want.append(buf, n);
  ASSERT_FALSE(want.empty()) << "python3 did not answer";
  EXPECT_EQ(first, want);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_NE(first.back(), '\n');
}

TEST(PersonVaultCarrier, HexFieldsAreExactlyTheirLengthInEitherCaseAndUnknownKeysAreSkipped) {
  struct Row {
    const char* text;
    std::size_t n;
    std::optional<std::vector<std::uint8_t>> want;
  };
  const Row rows[] = {
      {"00aBfF", 3, std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}},
      {"", 0, std::vector<std::uint8_t>{}},
      {"00ab", 3, std::nullopt},
      {"00abff00", 3, std::nullopt},
      {"00abfg", 3, std::nullopt},
      {"00 abf", 3, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(carrier::hex_n(row.text, row.n), row.want) << row.text;

  carrier::CarrierEnvelope e;
  e.vault_id = kVaultA.bytes();
  e.person_id = person_of(kPhrase);
  e.nonce.fill(0x0C);
  e.sealed.fill(0xE5);
  auto j = nlohmann::ordered_json::parse(carrier::encode_carrier_envelope(e));
  j["written_by_a_later_version"] = {{"nested", {1, 2}}};
  const auto text = j.dump();
  EXPECT_EQ(carrier::decode_carrier_envelope(bytes_of(text)), e);
  j.erase("nonce_hex");
  EXPECT_FALSE(carrier::decode_carrier_envelope(bytes_of(j.dump())));
}

TEST(PersonVaultCarrier, TheMigrationToAGroupVaultWritesOneForTheMigratedVault) {
  Device d;
  b2b_rig::put_owner_vault(d.root(), {});
  d.reopen();
  ASSERT_FALSE(fs::exists(d.carrier_of(kVaultA)));
  const auto owner = unlock_fixtures::person_pair(kPhrase);
  ASSERT_TRUE(d.state->install_person_session_if_generation(
      {std::nullopt, kelo_core::copy_key_pair(owner), person_of(kPhrase), std::nullopt},
      d.state->person_session_generation()));
  namespace b2b = kelo_core::plugins::vault_migrate::b2b;
  const b2b::B2bMigrationServices services{nullptr, &carrier::migration_carrier_refresher()};
  ASSERT_TRUE(b2b::start_b2b_migration_from_host(d.env(), services, "Ada"));
  ASSERT_TRUE(fs::exists(d.carrier_of(kVaultA)));
  EXPECT_EQ(carrier_json(d)["person_id_hex"], hex_person_of(kPhrase));

  d.relaunch();
  d.open_slot_only();
  vu::restore_person_session_from_carrier(d.host, *d.state, d.disk, d.nb.services());
  EXPECT_EQ(d.session_person(), hex_person_of(kPhrase));
}

// Answers nothing and removes nothing: the deletion's device-local secrets.
class NoDeviceSecrets final : public kelo_core::plugins::quick_unlock::DeviceSecretKeychain {
 public:
  kelo::Result<void, kelo_core::plugins::quick_unlock::ProviderError> remove_entry(std::string_view) const override {
    return {};
  }
};

// Carriers of two vaults written by the unlock, vault A left open.
void carriers_of_both(Device& d) {
  d.open(vault().ntv6, kVaultB);
  ASSERT_TRUE(d.unlock(kPhrase));
  d.open(vault().ntv6, kVaultA);
  ASSERT_TRUE(d.unlock(kPhrase));
  ASSERT_TRUE(fs::exists(d.carrier_of(kVaultA)) && fs::exists(d.carrier_of(kVaultB)));
}

TEST(PersonVaultCarrier, DeletingAVaultRemovesItsCarrierOnly) {
  Device d;
  carriers_of_both(d);
  kelo_core::testing::MemoryKeychain labels;
  NoDeviceSecrets secrets;
  ASSERT_TRUE(kelo_core::plugins::vault_delete::vault_delete_from_host(d.env(), {labels, secrets}, kVaultA.to_string()));
  EXPECT_FALSE(fs::exists(d.carrier_of(kVaultA)));
  EXPECT_TRUE(fs::exists(d.carrier_of(kVaultB)));
}

TEST(PersonVaultCarrier, HostileCarriersAreIgnoredWithoutALogLine) {
  Device d;
  carriers_of_both(d);
  const auto valid = read_text(d.carrier_of(kVaultA));
  const auto of_b = read_text(d.carrier_of(kVaultB));

  const auto edit = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto j = nlohmann::ordered_json::parse(valid);
    change(j);
    return j.dump(2);
  };
  struct Row {
    const char* name;
    std::string file;
    bool restored;
  };
  const Row rows[] = {
      {"the carrier as written", valid, true},
      {"the vault id in upper case", edit([](auto& j) {
         auto s = j["vault_id_hex"].template get<std::string>();
         std::transform(s.begin(), s.end(), s.begin(), ::toupper);
         j["vault_id_hex"] = s;
       }),
       false},
      {"another person's id", edit([](auto& j) { j["person_id_hex"] = hex_person_of(kOtherPhrase); }), false},
      {"the sealed pair two digits short",
       edit([](auto& j) { j["sealed_hex"] = j["sealed_hex"].template get<std::string>().substr(0, 318); }), false},
      {"the other vault's carrier under this name", of_b, false},
      {"a key twice", valid.substr(0, valid.size() - 2) + ",\n  \"nonce_hex\": \"" + std::string(48, '0') + "\"\n}",
       false},
      {"5,000 bytes", valid + std::string(5000 - valid.size(), ' '), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::put_file(d.carrier_of(kVaultA), row.file);
    d.relaunch();
    d.open_slot_only();
    std::vector<std::string> lines;
    {
      LogCapture log;
      vu::restore_person_session_from_carrier(d.host, *d.state, d.disk, d.nb.services());
      lines = *log.lines;
    }
    EXPECT_EQ(d.session_person().has_value(), row.restored);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

// ---- adoption of the device identity ------------------------------------------------------

TEST(PersonDeviceIdentityAdoption, AdoptsOnlyAWholeDeviceIdNeverReplacesOneAndWritesOnlyChanges) {
  const auto half = unlock_fixtures::person_pair(kPhrase).public_half();
  const auto record = [&](const std::string& device) {
    auto r = stale_record(device);
    r.person_id_hex = " " + hex_person_of(kPhrase) + " ";
    r.kem_ek_hex = kelo::hex::encode_lower(half.kem_ek());
    r.ed_pk_hex = kelo::hex::encode_lower(half.ed_pk());
    r.mldsa_vk_hex = kelo::hex::encode_lower(half.mldsa_vk());
    return r;
  };
  const std::string code = code_of(kPhrase);
  const std::string id = "00112233445566778899aabbccddeeff";
  struct Row {
    const char* name;
    std::optional<std::string> device;  // none: no person-auth.json
    std::optional<std::string> stored;  // sync-state.json before
    bool adopted;
    std::size_t writes;
    std::optional<std::string> want_device;
  };
  const Row rows[] = {
      {"no person-auth.json", std::nullopt, std::nullopt, false, 0, std::nullopt},
      {"a device id of 31 digits", id.substr(1), std::nullopt, false, 0, std::nullopt},
      {"no sync state yet", id, std::nullopt, true, 1, id},
      {"upper case stored lower case", "00112233445566778899AABBCCDDEEFF", std::nullopt, true, 1, id},
      {"both current: no write", id, R"({"device_id_hex":")" + id + R"(","own_identity_code":")" + code + "\"}", true,
       0, id},
      {"another id stays, the code is set", id, R"({"device_id_hex":"ffffffffffffffffffffffffffffffff"})", true, 1,
       "ffffffffffffffffffffffffffffffff"},
      {"an unreadable sync state is left alone", id, "{not json", false, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Device d;
    fs::create_directories(d.root());
    if (row.device) d.put_auth(record(*row.device));
    if (row.stored) testkit::put_file(d.sync_state_path(), *row.stored);
    d.io.clear_calls();
    EXPECT_EQ(pa::adopt_person_device_identity_best_effort(d.host, d.io, d.root()), row.adopted);
    EXPECT_EQ(d.writes_to(d.sync_state_path()), row.writes);
    if (!row.adopted) continue;
    const auto s = d.sync_state_of();
    EXPECT_EQ(s.device_id_hex, row.want_device);
    EXPECT_EQ(s.own_identity_code, code);
  }
  // A write that fails reports false.
  Device d;
  fs::create_directories(d.root());
  d.put_auth(record(id));
  d.io.fail_on(Op::Write, d.sync_state_path(), IoFailureKind::NoSpace);
  EXPECT_FALSE(pa::adopt_person_device_identity_best_effort(d.host, d.io, d.root()));
}

}  // namespace

}  // namespace sync_person_session_test
