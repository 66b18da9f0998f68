// A member vault reopened with its local credential: setting and clearing
// it, the status of any vault id, the PIN's five tries and its counter that
// fails closed, the password unlock, the install that displaces the open
// vault, and the catch-up with a group key the owner rotated meanwhile.
#include <gtest/gtest.h>

#include "memory_keychain.hpp"

#include <openssl/hmac.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/plugins/vault_unlock/sync_entry_points.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "live_hooks.hpp"
#include "member_unlock_rig.hpp"
#include "plugins/live/live_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "vault_meta_hash.hpp"

namespace member_unlock_test {

namespace {

namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
namespace mus = sync::member_unlock_store;
namespace qu = kelo_core::plugins::quick_unlock;
namespace vu = kelo_core::plugins::vault_unlock;
using namespace member_unlock_rig;
using kelo_core::SlotKind;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using sync::SyncDeviceError;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;

// Six digits is the shortest PIN the rule table below accepts, so with_pin() never fails on the
// length check.
const std::string kPin = "246810";
// 23 characters, well over the twelve that the password rule asks for.
const std::string kMemberPassword = "a member's own password";

// Turns a result into text, so a single comparison covers success and every error, and a failed
// check prints the error's name rather than a number.
std::string outcome(const kelo::Result<void, SyncDeviceError>& r) {
  return r ? "ok" : std::string(sync::to_string(r.error()));
}

using memory_keychain::MemoryKeychain;

// Records whether the open vault still held its keys when its live
// sessions were written.
class FlushWatch final : public kelo_core::testing::RecordingHooks {
 public:
  std::optional<kelo_core::VaultId> flushed_with_keys;
  // Stays unset when the flush comes after the slot has lost its keys, which is how a test tells a
  // flush in time from one too late. The call is not passed on to the base class.
  void flush_live_sessions(kelo_core::VaultRuntimeState& state) override {
    const auto active = state.active_vault_id();
    if (active && state.slot_kind(*active) == SlotKind::Unlocked) flushed_with_keys = active;
  }
};

// A member's device holding the fixture's shared vault as kVaultA.
struct Member : unlock_rig::Rig {
  MemoryKeychain keychain;
  // services() hands out pointers to this member and to the keychain, so a Member has to stay
  // alive and in place while a command uses them.
  vu::PipelineServices pipeline = nb.services();
  FlushWatch watch;

  // The ntv6 fixture is a vault.meta with a group tail. Tests put ntv5 in its place to get one
  // without the tail, which the member commands refuse.
  Member() { put_meta(vault().ntv6); }
  pa::MemberUnlockServices services() { return {&keychain, &pipeline}; }
  // Built afresh on every call from the current io pointer, so pointing io at a faulty disk
  // affects the next command. An env kept from before would still refer to the old disk.
  kelo_core::CommandEnv env() { return {rt, state, host, *io, watch}; }
  fs::path dir() const { return root(); }

  // Opens the slot straight from raw keys without reading any credential. This is the signed-in
  // state that set_pin() and set_password() need; with nothing unlocked they answer NotEnrolled.
  void sign_in(const std::array<std::uint8_t, 32>& group = vault().group_key,
               const std::array<std::uint8_t, 32>& items = vault().items_key) {
    open_member_slot(state, kVaultA, group, items);
  }
  void lock() { lock_member(state, watch); }
  kelo::Result<void, SyncDeviceError> set_pin(const std::string& pin) {
    return pa::set_member_pin_from_host(env(), services(), kelo::SecretString(pin));
  }
  kelo::Result<void, SyncDeviceError> set_password(const std::string& password) {
    return pa::set_member_password_from_host(env(), services(), kelo::SecretString(password));
  }
  kelo::Result<void, SyncDeviceError> unlock_pin(const std::string& pin) {
    return pa::unlock_member_vault_with_pin_from_host(env(), services(), kelo::SecretString(pin), kVaultA);
  }
  kelo::Result<void, SyncDeviceError> unlock_password(const std::string& password) {
    return pa::unlock_member_vault_with_password_from_host(env(), services(), kelo::SecretString(password), kVaultA);
  }
  // A PIN credential set while signed in, then the vault locked.
  void with_pin() {
    // ASSERT_EQ leaves only the function it stands in, and needs that function to return void. If
    // setting the PIN fails here, the failure is recorded but the calling test goes on, with the
    // vault still signed in.
    sign_in();
    ASSERT_EQ(outcome(set_pin(kPin)), "ok");
    lock();
  }
  void with_password() {
    sign_in();
    ASSERT_EQ(outcome(set_password(kMemberPassword)), "ok");
    lock();
  }
  // No file and a stored zero are different answers: nullopt before any try has been counted,
  // {0xA7, 0} after a successful unlock has reset the counter. The first byte is a fixed marker,
  // the second the number of wrong tries.
  std::optional<Bytes> attempts() const {
    const auto p = mus::attempts_path(dir());
    if (!fs::exists(p)) return std::nullopt;
    return read(p);
  }
  bool has_credential() const { return fs::exists(mus::credential_path(dir())); }
  // A member's slot holds a group key and no root key, and that pair is what tells it from an
  // owner's. The guard must outlive the pointer taken from it, so the answer is worked out before
  // it goes out of scope.
  bool opened_as_member() const {
    if (state.active_vault_id() != kVaultA) return false;
    const auto guard = state.slot_read_active();
    const auto* open = guard->unlocked();
    return open && open->group_key && !open->root_key;
  }
};

// ---- setting, clearing, status ---------------------------------------------------

TEST(MemberCredential, SetCommandsCheckTheRuleAndTheSessionFirst) {
  // One row: prepare a fresh device, run one command, compare the outcome. The same want also
  // decides whether a credential file may exist afterwards.
  struct Case {
    std::string name;
    std::function<void(Member&)> arrange;
    std::function<kelo::Result<void, SyncDeviceError>(Member&)> run;
    std::string want;
  };
  // The inner lambda copies the string. It runs long after this call has returned, so a reference
  // to the parameter would dangle.
  const auto pin = [](std::string p) { return [p](Member& m) { return m.set_pin(p); }; };
  const auto password = [](std::string p) { return [p](Member& m) { return m.set_password(p); }; };
  const auto signed_in = [](Member& m) { m.sign_in(); };
  const std::vector<Case> cases = {
      {"5-digit PIN", signed_in, pin("12345"), "BadRequest"},
      {"PIN with a letter", signed_in, pin("12345a"), "BadRequest"},
      {"6-digit PIN", signed_in, pin("123456"), "ok"},
      {"20-digit PIN", signed_in, pin("12345678901234567890"), "ok"},
      {"11-character password", signed_in, password("abcdefghijk"), "BadRequest"},
      // Twelve characters in 24 bytes, eleven in 22: characters count.
      {"12 characters", signed_in, password("éééééééééééé"), "ok"},
      {"11 characters in 22 bytes", signed_in, password("ééééééééééé"), "BadRequest"},
      {"PIN with nothing unlocked", [](Member&) {}, pin(kPin), "NotEnrolled"},
      {"password with nothing unlocked", [](Member&) {}, password(kMemberPassword), "NotEnrolled"},
      {"PIN on an owner vault", [](Member& m) { unlock_rig::open_slot(m.state, kVaultA); }, pin(kPin), "BadRequest"},
      {"PIN without a person session",
       [](Member& m) {
         m.sign_in();
         m.state.clear_person_session();
       },
       pin(kPin), "BadRequest"},
      {"PIN on a vault whose vault.meta has no group tail",
       [](Member& m) {
         m.sign_in();
         m.put_meta(vault().ntv5);
       },
       pin(kPin), "BadRequest"},
      {"PIN with no Secret Service",
       [](Member& m) {
         m.sign_in();
         m.keychain.available = false;
       },
       pin(kPin), "BadRequest"},
      {"biometric", signed_in, [](Member&) { return pa::sync_person_set_member_biometric(); }, "BadRequest"},
  };
  // Each row gets its own Member, so a credential set by an earlier row cannot make a later check
  // pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member m;
    c.arrange(m);
    // Starts after arrange, so it holds what the command logs and not what the preparation did.
    unlock_rig::LogCapture log;
    EXPECT_EQ(outcome(c.run(m)), c.want);
    // A refused command must leave no credential file behind, and an accepted one must leave one,
    // whatever the method.
    EXPECT_EQ(m.has_credential(), c.want == "ok");
    if (c.name == "PIN with no Secret Service") {
      // The caller gets the same BadRequest as for a malformed PIN. Only this log event tells that
      // the keychain was the cause, and it must appear exactly once.
      EXPECT_EQ(log.count_event("member_pin_keychain_unavailable"), 1u);
    }
  }
}

TEST(MemberCredential, TheLastMethodSetWinsAndAPasswordDropsThePinsDeviceSecret) {
  Member m;
  m.sign_in();
  const auto status = [&] { return pa::sync_member_unlock_status(m.env(), kVaultA.to_string()); };
  // Having no credential is a successful answer with an empty value, not an error. The outer
  // dereference takes the result, the nullopt is its content.
  EXPECT_EQ(*status(), std::nullopt);
  ASSERT_EQ(outcome(m.set_pin(kPin)), "ok");
  EXPECT_EQ(*status(), "pin");
  EXPECT_EQ(m.keychain.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(mus::credential_path(m.dir()).c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone. 0600 means
  // that only the owner of the file can read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Setting a PIN again replaces the entry rather than adding one.
  ASSERT_EQ(outcome(m.set_pin("135791")), "ok");
  EXPECT_EQ(m.keychain.size(), 1u);
  ASSERT_EQ(outcome(m.set_password(kMemberPassword)), "ok");
  EXPECT_EQ(*status(), "password");
  // A password credential has no use for the device secret, so switching to one has to empty the
  // keychain as well as replace the file.
  EXPECT_EQ(m.keychain.size(), 0u);
  EXPECT_TRUE(*pa::sync_member_vault_status(m.env(), kVaultA.to_string()));

  // Clearing removes both files and the entry, and succeeds with nothing there.
  ASSERT_EQ(outcome(m.set_pin(kPin)), "ok");
  // A PIN just set has no counter file yet. One is planted so that the check below can show it
  // being removed.
  m.put(mus::attempts_path(m.dir()), {0xA7, 2});
  ASSERT_EQ(outcome(pa::clear_member_unlock_from_host(m.env(), m.services())), "ok");
  EXPECT_FALSE(m.has_credential());
  EXPECT_FALSE(m.attempts());
  EXPECT_EQ(m.keychain.size(), 0u);
  EXPECT_EQ(outcome(pa::clear_member_unlock_from_host(m.env(), m.services())), "ok");
  m.lock();
  // Clearing needs the vault open, as setting does. Once it is locked the command answers
  // NotEnrolled, although clearing nothing at all succeeded a moment ago.
  EXPECT_EQ(outcome(pa::clear_member_unlock_from_host(m.env(), m.services())), "NotEnrolled");
}

TEST(MemberCredential, AFailedWriteKeepsTheOldPinWorking) {
  Member m;
  m.with_pin();
  // with_pin() leaves the vault locked, and a PIN can be set only in an open one.
  m.sign_in();
  kelo_format::testing::FaultyVaultIo faulty(m.disk);
  // Only the write of the credential file fails. The keychain lives in memory and still takes the
  // new secret, which is the half-done state the command has to undo: the old file works only
  // together with the old secret.
  faulty.fail_on(Op::Write, mus::credential_path(m.dir()), IoFailureKind::NoSpace);
  m.io = &faulty;
  EXPECT_EQ(outcome(m.set_pin("999999")), "Internal");
  // The real disk goes back in before the unlock, so the result below speaks for the stored state
  // and not for the fault.
  m.io = &m.disk;
  m.lock();
  // The entry the new PIN would have needed was put back.
  EXPECT_EQ(outcome(m.unlock_pin(kPin)), "ok");
}

TEST(MemberCredential, APinCredentialDoesNotOpenUnderThePinAlone) {
  Member m;
  m.sign_in();
  ASSERT_EQ(outcome(m.set_pin(kPin)), "ok");
  const auto envelope = *mus::read_envelope(m.disk, m.dir());
  const auto salt = *kelo::hex::decode_lower<16>(envelope.salt_hex);
  // The account hash, the salt from the file and the KDF settings must be those used when the PIN
  // was set. With any of them different the key would be wrong anyway, and the refusal below would
  // prove nothing.
  const qu::PinProvider provider{kelo::SecretString(kPin), vault().account_hash.bytes, unlock_fixtures::kTestKdf};
  const auto pin_key = provider.retrieve(salt);
  ASSERT_TRUE(pin_key);
  // What a copy of the directory gives an offline guesser is not enough.
  EXPECT_FALSE(mus::read_member_unlock_with_wrap_key(m.disk, m.dir(), kVaultA.bytes(), pin_key->span()));
  // The device's secret is 32 random bytes, a fresh one per PIN set; the
  // wrap key is HMAC-SHA256 under it over the PIN's key (OpenSSL here).
  const auto first = m.keychain.get(qu::device_secret_entry(vault().account_hash.bytes, kVaultA));
  // Two layers to check: the store answered, and it had an entry under this name.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 32u);
  std::array<std::uint8_t, 32> wrap{};
  unsigned int len = 0;
  // The device secret is the HMAC key and the PIN's key is the message. Swapping them gives a
  // different wrap key that opens nothing.
  ASSERT_NE(HMAC(EVP_sha256(), (*first)->data(), static_cast<int>((*first)->size()), pin_key->data(), 32, wrap.data(),
                 &len),
            nullptr);
  // This success also backs the refusal above. The same pin_key went into the wrap key, so it was
  // derived correctly and lacked only the device secret.
  EXPECT_TRUE(mus::read_member_unlock_with_wrap_key(m.disk, m.dir(), kVaultA.bytes(), wrap));
  // The very same PIN is set again, so a difference between the two secrets can come only from a
  // fresh draw.
  ASSERT_EQ(outcome(m.set_pin(kPin)), "ok");
  const auto second = m.keychain.get(qu::device_secret_entry(vault().account_hash.bytes, kVaultA));
  EXPECT_NE(std::vector<std::uint8_t>((*first)->begin(), (*first)->end()),
            std::vector<std::uint8_t>((*second)->begin(), (*second)->end()));
}

TEST(MemberStatus, NamesOnlyVaultsThisDeviceHoldsAndCreatesNothing) {
  Member m;
  const auto status = [&](const std::string& id) { return pa::sync_member_unlock_status(m.env(), id); };
  const auto held = [&](const std::string& id) { return pa::sync_member_vault_status(m.env(), id); };
  // Four ways to be malformed: free text, upper-case hex, no dashes, and a 4 where the accepted
  // ids carry the version digit 7. All are refused before the question whether the vault is held.
  for (const std::string bad : {"not an id", "0190F5A0-0000-7000-8000-00000000000A", "0190f5a00000700080000000000000000a",
                                "0190f5a0-0000-4000-8000-00000000000a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(status(bad).error(), SyncDeviceError::BadRequest);
    EXPECT_EQ(held(bad).error(), SyncDeviceError::BadRequest);
  }
  // Well formed but not on this device. That is an answer, not an error: no method, not held, and
  // no directory made by the asking.
  const auto unknown = kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000ff");
  EXPECT_EQ(*status(unknown->to_string()), std::nullopt);
  EXPECT_FALSE(*held(unknown->to_string()));
  EXPECT_FALSE(fs::exists(m.root(*unknown)));

  struct Case {
    std::string name;
    std::string file;  // the credential's bytes; empty: no file
    bool held;
  };
  m.with_password();
  const std::string good = testkit::read_text(mus::credential_path(m.dir()));
  // Edits the real file as text, so the search string has to match the writer's spacing. If it is
  // not found, find() gives npos and replace() throws, so a row cannot quietly run on an unchanged
  // file.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A file that cannot be used counts as no credential and not as an error: missing, unparseable,
  // of version 2 or naming an unknown method. The last row is held because "biometric" is a known
  // method name, even though the biometric commands here answer BadRequest.
  for (const auto& c : std::vector<Case>{{"password", good, true},
                                         {"missing", "", false},
                                         {"unparseable", "{", false},
                                         {"version 2", with("\"version\": 1", "\"version\": 2"), false},
                                         {"another method", with("\"password\"", "\"face\""), false},
                                         {"biometric", with("\"password\"", "\"biometric\""), true}}) {
    SCOPED_TRACE(c.name);
    // The rows share one Member, so each must write or remove the file itself; otherwise it would
    // see the previous row's bytes.
    if (c.file.empty())
      fs::remove(mus::credential_path(m.dir()));
    else
      testkit::put_file(mus::credential_path(m.dir()), c.file);
    EXPECT_EQ(*held(kVaultA.to_string()), c.held);
  }
  // With no data directory the question cannot be answered at all. That has to be Internal, since
  // a false would read as "not held".
  m.host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(held(kVaultA.to_string()).error(), SyncDeviceError::Internal);
}

// ---- the PIN unlock --------------------------------------------------------------------

TEST(MemberPinUnlock, FiveWrongPinsWipeTheCredentialAndItsDeviceSecret) {
  Member m;
  m.with_pin();
  // The first four wrong PINs each add one to the file, giving {0xA7, 1} to {0xA7, 4}, and leave
  // the credential usable.
  for (std::uint8_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(outcome(m.unlock_pin("000000")), "BadRequest");
    EXPECT_EQ(m.attempts(), (Bytes{0xA7, n}));
    EXPECT_TRUE(m.has_credential());
  }
  // The fifth raises the count from 4 to the limit of 5, and credential, counter and device secret
  // all go. The caller sees the same BadRequest as before, so the wipe shows only in the stored
  // state.
  EXPECT_EQ(outcome(m.unlock_pin("000000")), "BadRequest");
  EXPECT_FALSE(m.has_credential());
  EXPECT_FALSE(m.attempts());
  EXPECT_EQ(m.keychain.size(), 0u);
  // The right PIN cannot open what is gone.
  EXPECT_EQ(outcome(m.unlock_pin(kPin)), "BadRequest");
  EXPECT_EQ(m.state.slot_kind(kVaultA), SlotKind::Empty);
}

TEST(MemberPinUnlock, TheRightPinOpensTheVaultAndResetsTheCounter) {
  Member m;
  m.with_pin();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(m.unlock_pin("000000")), "BadRequest");
  EXPECT_EQ(m.attempts(), (Bytes{0xA7, 3}));
  ASSERT_EQ(outcome(m.unlock_pin(kPin)), "ok");
  // A success writes a zero and keeps the file, so the three wrong tries before it no longer count
  // towards the five.
  EXPECT_EQ(m.attempts(), (Bytes{0xA7, 0}));
  EXPECT_TRUE(m.opened_as_member());
  {
    // The guard has a block of its own, so the read hold on the slot ends before the state is
    // asked again below.
    const auto guard = m.state.slot_read_active();
    EXPECT_TRUE(unlock_rig::same(guard->unlocked()->items_key, vault().items_key));
    EXPECT_TRUE(unlock_rig::same(*guard->unlocked()->group_key, vault().group_key));
    EXPECT_EQ(guard->unlocked()->binding_id, vault().binding_id);
    EXPECT_EQ(guard->unlocked()->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(vault().ntv6));
  }
  // Besides the vault keys, the unlock installs the person session, with both the member's id and
  // the identity key pair.
  EXPECT_EQ(m.state.clone_person_id(), id16(kMemberId));
  EXPECT_EQ(m.state.clone_person_identity()->fingerprint(), member_pair().fingerprint());
  // The post-unlock pipeline ran for it.
  EXPECT_GT(m.watch.count("hydrate_search_index"), 0u);
}

TEST(MemberPinUnlock, TheCounterFailsClosedButADiskErrorWipesNothing) {
  struct Case {
    std::string name;
    std::function<void(Member&)> arrange;
    std::string pin;
    std::string want;
    std::optional<Bytes> counter_after;  // none: no file
    bool credential_after;
  };
  const auto counter = [](Bytes b) { return [b](Member& m) { m.put(mus::attempts_path(m.dir()), b); }; };
  // A counter of the wrong length or with another marker is taken as used up, so even the right
  // PIN is refused and the credential wiped. A stored 9 is cut to 5 with the same end. A stored 4
  // still leaves one try: the right PIN passes and the count returns to 0. An empty PIN is a try
  // like any other and brings the count to 1.
  const std::vector<Case> cases = {
      {"a one-byte counter", counter({0xA7}), kPin, "BadRequest", std::nullopt, false},
      {"another marker", counter({0xA8, 0}), kPin, "BadRequest", std::nullopt, false},
      {"three bytes", counter({0xA7, 0, 0}), kPin, "BadRequest", std::nullopt, false},
      {"a stored 9 reads as 5", counter({0xA7, 9}), kPin, "BadRequest", std::nullopt, false},
      {"a stored 4 and the right PIN", counter({0xA7, 4}), kPin, "ok", Bytes{0xA7, 0}, true},
      {"an empty PIN counts", [](Member&) {}, "", "BadRequest", Bytes{0xA7, 1}, true},
      {"a password credential", [](Member& m) {
         // The loop has already set a PIN, so this row signs in again and replaces it with a
         // password. The planted 2 must stay a 2: a PIN tried against a password credential is
         // refused without being counted.
         m.sign_in();
         ASSERT_EQ(outcome(m.set_password(kMemberPassword)), "ok");
         m.lock();
         m.put(mus::attempts_path(m.dir()), {0xA7, 2});
       },
       kPin, "BadRequest", Bytes{0xA7, 2}, true},
      {"no device secret (another home)", [](Member& m) { (void)m.keychain.remove_entry(qu::device_secret_entry(vault().account_hash.bytes, kVaultA)); },
       kPin, "BadRequest", std::nullopt, true},
      {"no Secret Service", [](Member& m) { m.keychain.available = false; }, kPin, "BadRequest", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member m;
    m.with_pin();
    // Runs after with_pin(), so every row starts from a locked vault with a working PIN and
    // changes one thing about it.
    c.arrange(m);
    EXPECT_EQ(outcome(m.unlock_pin(c.pin)), c.want);
    // In the last two rows the device secret cannot be fetched, so the PIN was never really
    // tested. No counter file may appear, and the credential stays for when the secret is back.
    EXPECT_EQ(m.attempts(), c.counter_after);
    EXPECT_EQ(m.has_credential(), c.credential_after);
  }
}

TEST(MemberPinUnlock, ACounterTheDiskWillNotGiveUpIsInternalAndWipesNothing) {
  Member m;
  m.with_pin();
  m.put(mus::attempts_path(m.dir()), {0xA7, 2});
  kelo_format::testing::FaultyVaultIo faulty(m.disk);
  // The counter is intact but cannot be read. Unlike malformed bytes, that says nothing about the
  // tries already made, so the command must give up without counting or wiping.
  faulty.fail_on(Op::Read, mus::attempts_path(m.dir()), IoFailureKind::PermissionDenied);
  m.io = &faulty;
  EXPECT_EQ(outcome(m.unlock_pin("000000")), "Internal");
  m.io = &m.disk;
  EXPECT_TRUE(m.has_credential());
  // Still 2: the wrong PIN given during the fault was not added.
  EXPECT_EQ(m.attempts(), (Bytes{0xA7, 2}));
  EXPECT_EQ(m.keychain.size(), 1u);
  // Credential, secret and count all survived, so the right PIN opens the vault as soon as the
  // disk answers again.
  EXPECT_EQ(outcome(m.unlock_pin(kPin)), "ok");
}

TEST(MemberPinUnlock, ADerivationThatNeverRunsCountsNothing) {
  Member m;
  m.with_pin();
  m.put(mus::attempts_path(m.dir()), {0xA7, 1});
  kelo::runtime::Runtime stopped{{1, 1}};
  // A runtime that has been shut down takes no more work, so the key is never derived and the PIN
  // is never judged right or wrong.
  stopped.shutdown();
  // Put together by hand because Member::env() would bring in the rig's running runtime.
  const kelo_core::CommandEnv env{stopped, m.state, m.host, m.disk, m.watch};
  // The PIN is a wrong one on purpose: had it been judged, the count would have gone from 1 to 2.
  EXPECT_EQ(outcome(pa::unlock_member_vault_with_pin_from_host(env, m.services(), kelo::SecretString("000000"), kVaultA)),
            "Internal");
  EXPECT_EQ(m.attempts(), (Bytes{0xA7, 1}));
  EXPECT_TRUE(m.has_credential());
}

TEST(MemberPinUnlock, TwoWrongPinsAtOnceCountTwo) {
  // How the two threads interleave is up to the scheduler, so a few rounds give a lost count more
  // chances to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Member m;
    m.with_pin();
    auto a = std::async(std::launch::async, [&] { return m.unlock_pin("000000"); });
    auto b = std::async(std::launch::async, [&] { return m.unlock_pin("111111"); });
    EXPECT_EQ(outcome(a.get()), "BadRequest");
    EXPECT_EQ(outcome(b.get()), "BadRequest");
    // Both threads start from no counter. If each read it before the other wrote, both would store
    // 1 and one guess would be free. A 2 means that reading, judging and writing happen as one
    // step per vault.
    EXPECT_EQ(m.attempts(), (Bytes{0xA7, 2}));
  }
}

TEST(MemberPinUnlock, WritingACountAboveTheLimitStoresFive) {
  Member m;
  // The limit holds on writing as well as on reading: a 7 is stored as 5, just as a planted 9 is
  // read as 5.
  pa::write_member_attempts(m.disk, mus::attempts_path(m.dir()), 7);
  EXPECT_EQ(m.read(mus::attempts_path(m.dir())), (Bytes{0xA7, 5}));
}

TEST(MemberUnlock, RefusalsBeforeAnyAttempt) {
  Member m;
  m.with_pin();
  // A valid id that this device has no vault for, so the refusal is not about its form.
  const auto other = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000ee");
  EXPECT_EQ(outcome(pa::unlock_member_vault_with_pin_from_host(m.env(), m.services(), kelo::SecretString(kPin), other)),
            "BadRequest");
  // An id this device does not hold gets no directory.
  EXPECT_FALSE(fs::exists(m.root(other)));
  // This entry point takes the id as text and has to refuse the upper-case form, as the status
  // queries do.
  EXPECT_EQ(outcome(pa::sync_person_unlock_member_vault_with_pin(m.env(), "0190F5A0-0000-7000-8000-00000000000A",
                                                                  kelo::SecretString(kPin))),
            "BadRequest");
  EXPECT_EQ(outcome(pa::sync_person_unlock_member_vault_with_biometric(kVaultA.to_string())), "BadRequest");
  EXPECT_EQ(outcome(pa::sync_person_unlock_member_vault_with_biometric("x")), "BadRequest");
  // A vault.meta without a group tail.
  m.put_meta(vault().ntv5);
  // The PIN is wrong here and still leaves no counter file, so the group tail is checked before a
  // try is counted.
  EXPECT_EQ(outcome(m.unlock_pin("000000")), "BadRequest");
  EXPECT_FALSE(m.attempts());
  EXPECT_EQ(outcome(m.unlock_password(kMemberPassword)), "BadRequest");
}

// ---- the password unlock -----------------------------------------------------------------

TEST(MemberPasswordUnlock, OpensWithThePasswordOnlyAndNeverCounts) {
  Member m;
  m.with_password();
  // Neither a wrong nor an empty password creates the counter file; the limit of five belongs to
  // the PIN alone.
  EXPECT_EQ(outcome(m.unlock_password("not the password at all")), "BadRequest");
  EXPECT_EQ(outcome(m.unlock_password("")), "BadRequest");
  EXPECT_FALSE(m.attempts());
  // The stored method decides. A PIN offered to a password credential is refused and, as no PIN
  // was at stake, not counted.
  EXPECT_EQ(outcome(m.unlock_pin(kPin)), "BadRequest");
  EXPECT_FALSE(m.attempts());
  ASSERT_EQ(outcome(m.unlock_password(kMemberPassword)), "ok");
  EXPECT_TRUE(m.opened_as_member());
  EXPECT_EQ(m.state.clone_person_id(), id16(kMemberId));

  Member p;
  p.with_pin();
  // The other way round: the right PIN typed as a password does not open a PIN credential.
  EXPECT_EQ(outcome(p.unlock_password(kPin)), "BadRequest");
}

// ---- the install ----------------------------------------------------------------------------

TEST(MemberInstall, ALockBeforeTheInstallWinsAndNothingIsInstalled) {
  Member m;
  m.with_pin();
  const std::function<void()> lock_now = [&] { vu::lock_from_host(m.state, m.watch); };
  // The env is changed and passed on directly, since m.env() would build a new one without the
  // hook. It holds only a pointer, so the function object must outlive the call.
  auto env = m.env();
  env.before_install = &lock_now;
  // The PIN is right, so the lock that slips in just before the install is the only reason left
  // for the refusal.
  EXPECT_EQ(outcome(pa::unlock_member_vault_with_pin_from_host(env, m.services(), kelo::SecretString(kPin), kVaultA)),
            "Transport");
  EXPECT_EQ(m.state.slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_FALSE(m.state.clone_person_id());

  // A person session changed meanwhile wins too.
  const std::function<void()> sign_out = [&] { m.state.clear_person_session(); };
  // No person id is set at this point, so the clearing alters no visible value, and the install is
  // refused all the same. What counts is that the session was touched, not that it looks
  // different.
  env.before_install = &sign_out;
  EXPECT_EQ(outcome(pa::unlock_member_vault_with_pin_from_host(env, m.services(), kelo::SecretString(kPin), kVaultA)),
            "Transport");
  EXPECT_EQ(m.state.slot_kind(kVaultA), SlotKind::Empty);
}

TEST(MemberInstall, TheOpenOwnerVaultIsWrittenWithItsKeysThenTornDown) {
  Member m;
  m.with_pin();
  // The owner's vault is the open one when the member's vault is unlocked, so the install has to
  // displace it.
  unlock_rig::open_slot(m.state, kVaultB);
  // Drops the calls recorded so far, so the order checked below is that of the unlock alone.
  m.watch.clear();
  ASSERT_EQ(outcome(m.unlock_pin(kPin)), "ok");
  // The flush ran while kVaultB was still active and held its keys. After the teardown there would
  // be no key left to write its sessions with.
  EXPECT_EQ(m.watch.flushed_with_keys, kVaultB);
  EXPECT_EQ(m.state.slot_kind(kVaultB), SlotKind::Empty);
  EXPECT_TRUE(m.opened_as_member());
  // The old vault's index has to be saved before it is zeroized, and both must be over before the
  // new vault's index is loaded.
  EXPECT_TRUE(m.watch.called_in_order({"persist_search_index", "zeroize_search_index", "hydrate_search_index"}))
      << m.watch.joined_names();
}

using live_hooks::LiveHooks;

// An edit only in a live session of the open owner vault is on its disk
// when the owner vault opens again after the member unlock displaced it.
TEST(MemberInstall, TheDisplacedVaultsLiveEditIsKept) {
  namespace live = kelo_core::plugins::live::commands;
  namespace cn = kelo_core::plugins::notes::crdt_note;
  const auto note = *kelo_format::NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  Member m;
  m.with_pin();
  m.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;
  // kVaultB gets the vault.meta without a group tail and is opened with the owner's password, so
  // both kinds of vault sit side by side on this device.
  m.put_meta(vault().ntv5, kVaultB);
  LiveHooks hooks;
  hooks.host = &m.host;
  hooks.io = m.io;
  // Uses LiveHooks in place of the watch, because this test needs a real registry of live sessions
  // and a real flush, not a record of calls.
  const kelo_core::CommandEnv env{m.rt, m.state, m.host, *m.io, hooks};
  const auto n = m.neighbours();
  // Used before and after the member unlock, so the owner's vault is reopened by the ordinary
  // password path and not from state left in memory.
  const auto open_owner_vault = [&] {
    return vu::unlock(env, {kVaultB.to_string(), kelo::SecretString(unlock_fixtures::kPassword), &n}).has_value();
  };
  ASSERT_TRUE(open_owner_vault());
  const auto doc = *cn::encode_note_at_millis("as saved\n", cn::device_actor(filled<16>(7), 0), 1);
  m.put(m.root(kVaultB) / "notes" / note.file_name(),
        *protocol::crdt_note_blob::encode_crdt_note_blob(vault().items_key, vault().binding_id, note.bytes(), doc));
  ASSERT_TRUE(live::live_session_open_from_host(m.host, *m.io, m.state, hooks.registry, note.to_string()));
  // Changes the live session only. The file still says "as saved", so the new text depends on the
  // flush during the member unlock.
  ASSERT_TRUE(live::patch_session(hooks.registry,
                                  {.note_id = note.to_string(), .markdown = "edited, not yet flushed\n", .now_ms = 2}));

  ASSERT_EQ(outcome(pa::unlock_member_vault_with_pin_from_host(env, m.services(), kelo::SecretString(kPin), kVaultA)),
            "ok");
  EXPECT_TRUE(m.opened_as_member());
  // The session must be gone from the registry. If it stayed, the read at the end could return the
  // text from memory and prove nothing about the disk.
  EXPECT_FALSE(hooks.registry.is_note_open(note.to_string()));

  ASSERT_TRUE(open_owner_vault());
  ASSERT_TRUE(live::live_session_open_from_host(m.host, *m.io, m.state, hooks.registry, note.to_string()));
  EXPECT_EQ(live::live_session_read_from_host(hooks.registry, note.to_string())->view(), "edited, not yet flushed\n");
}

TEST(MemberInstall, ThePostUnlockTailWantsTheVaultItWasGiven) {
  Member m;
  // kVaultB is active while the tail is first asked about kVaultA. It must refuse before any step
  // has run, or it would load one vault's data on behalf of another.
  unlock_rig::open_slot(m.state, kVaultB);
  m.watch.clear();
  EXPECT_EQ(outcome(pa::run_member_post_unlock(m.env(), kVaultA, m.pipeline)), "Transport");
  EXPECT_EQ(m.watch.count("hydrate_search_index"), 0u);
  EXPECT_EQ(outcome(pa::run_member_post_unlock(m.env(), kVaultB, m.pipeline)), "ok");
  EXPECT_GT(m.watch.count("hydrate_search_index"), 0u);
}

// ---- catching up with a rotation ----------------------------------------------------------

const std::array<std::uint8_t, 32> kGroup2 = filled<32>(0xC1);
const std::array<std::uint8_t, 32> kItems2 = filled<32>(0xC2);
constexpr std::string_view kNote = "0190f5a0-0000-7000-8000-000000000001";
constexpr std::string_view kNote2 = "0190f5a0-0000-7000-8000-000000000002";

// Borrows the vault id parser, as both ids have the same textual form. The result is not checked,
// so it is fit only for the valid constants above.
std::array<std::uint8_t, 16> note_id(std::string_view text) {
  return kelo_core::VaultId::parse(text)->bytes();
}
Bytes note_blob(std::string_view id, const std::array<std::uint8_t, 32>& items) {
  const Bytes text = {'#', ' ', 'x'};
  return *protocol::blob::encode_new_note(items, vault().binding_id, note_id(id), text);
}
// Decoding fails under any other items key, so this tells whether a note file is still under the
// old key or already under the new one.
bool opens_under(const Bytes& blob, std::string_view id, const std::array<std::uint8_t, 32>& items) {
  return static_cast<bool>(protocol::blob::decode_note(blob, note_id(id), items, vault().binding_id));
}

// Every file under the vault with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keyed by relative path, so comparing two of these maps shows changed, added and removed files
  // alike. Empty directories do not appear.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testkit::read_text(e.path());
  return out;
}

// A member vault whose credential was sealed at epoch 1, then the owner
// rotated to epoch 2: the new vault.meta came in, the notes are still under
// the old items key.
struct Rotated : Member {
  Server srv;
  Bytes meta2 = rotated_meta(kGroup2, kItems2, 2);

  // The order matters. The credential is sealed while the old vault.meta is in place, and the
  // rotated one goes in last. That leaves the credential at epoch 1 under a vault.meta at epoch 2,
  // the gap an unlock has to notice.
  void prepare(bool pin) {
    enrol_member(*this, srv);
    pin ? with_pin() : with_password();
    fs::create_directories(dir() / "notes");
    put(dir() / "notes" / (std::string(kNote) + ".kln"), note_blob(kNote, vault().items_key));
    put(dir() / "notes" / (std::string(kNote2) + ".kln"), note_blob(kNote2, vault().items_key));
    // Placeholder bytes: the tests look only at whether this file is still there after a full
    // re-key.
    put(dir() / "vault.member-key", {1, 2, 3});
    ASSERT_TRUE(sync::state::write_content_epoch(disk, dir(), 1));
    sync::state::SyncState s;
    s.account_hash_hex = account_hex();
    // Pins the owner's identity. A package is accepted only when it comes from this owner, so the
    // member cannot be moved to a stranger's group key.
    s.owner_identity_code = code_of(kOwnerId, owner_pair());
    ASSERT_TRUE(sync::state::write_record(disk, dir(), s));
    put_meta(meta2);
  }
  // Dereferences without a check, so a readable credential must exist; prepare() sees to that.
  mus::MemberUnlockEnvelope envelope() const { return *mus::read_envelope(disk, dir()); }
};

TEST(MemberCatchUp, ARotationIsFollowedOnlyWithThePinnedOwnersPackage) {
  struct Case {
    std::string name;
    bool pin;
    std::function<void(Rotated&)> arrange;
    std::string want;
  };
  const auto package = [](std::uint64_t epoch) {
    return [epoch](Rotated& r) { r.srv.put_package(kMemberId, member_pair(), kGroup2, epoch); };
  };
  // The error tells the cases apart. No package, or one for epoch 3 when vault.meta says 2, is
  // Transport. A package from somebody other than the pinned owner is BadRequest, and having no
  // owner pinned is NotEnrolled.
  const std::vector<Case> cases = {
      {"no package (404)", true, [](Rotated&) {}, "Transport"},
      {"a package of another epoch", true, package(3), "Transport"},
      {"a package of another owner", true,
       [](Rotated& r) { r.srv.put_package(kMemberId, member_pair(), kGroup2, 2, &other_pair()); }, "BadRequest"},
      {"no owner code pinned", false,
       [](Rotated& r) {
         // The package itself is right in owner and epoch. Only the record is rewritten without an
         // owner code, so the missing pin alone can cause the refusal.
         r.srv.put_package(kMemberId, member_pair(), kGroup2, 2);
         sync::state::SyncState s;
         s.account_hash_hex = account_hex();
         ASSERT_TRUE(sync::state::write_record(r.disk, r.dir(), s));
       },
       "NotEnrolled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rotated r;
    r.prepare(c.pin);
    c.arrange(r);
    // Taken after arrange, which may itself rewrite the record, so the comparison covers the
    // unlock alone.
    const auto before = tree(r.dir());
    EXPECT_EQ(outcome(c.pin ? r.unlock_pin(kPin) : r.unlock_password(kMemberPassword)), c.want);
    // Nothing moved: not the notes, not the credential, not the counter.
    EXPECT_EQ(tree(r.dir()), before);
    EXPECT_EQ(r.state.slot_kind(kVaultA), SlotKind::Empty);
  }
}

TEST(MemberCatchUp, AFullReKeyMovesTheNotesAndSealsTheCredentialAtTheNewEpoch) {
  for (const bool pin : {true, false}) {
    SCOPED_TRACE(pin ? "pin" : "password");
    Rotated r;
    r.prepare(pin);
    r.srv.put_package(kMemberId, member_pair(), kGroup2, 2);
    // Kept from before the unlock, because the resealing overwrites the envelope.
    const auto old_salt = r.envelope().salt_hex;
    EXPECT_EQ(r.envelope().group_key_epoch, 1u);
    ASSERT_EQ(outcome(pin ? r.unlock_pin(kPin) : r.unlock_password(kMemberPassword)), "ok");
    for (const auto id : {kNote, kNote2})
      EXPECT_TRUE(opens_under(r.read(r.dir() / "notes" / (std::string(id) + ".kln")), id, kItems2)) << id;
    // The content epoch moves together with the notes. Left at 1, it would claim that they are
    // still under the old items key.
    EXPECT_EQ(*sync::state::read_content_epoch(r.disk, r.dir()), std::optional<std::uint64_t>(2));
    EXPECT_EQ(r.envelope().group_key_epoch, 2u);
    // The PIN keeps its salt (and device secret); a password draws a new one.
    EXPECT_EQ(r.envelope().salt_hex == old_salt, pin);
    // The old member key file is of no use after the re-key, and a journal left behind would mean
    // that the re-key had not finished.
    EXPECT_FALSE(fs::exists(r.dir() / "vault.member-key"));
    EXPECT_FALSE(fs::exists(r.dir() / ".rekey-journal"));
    {
      const auto guard = r.state.slot_read_active();
      EXPECT_TRUE(unlock_rig::same(guard->unlocked()->items_key, kItems2));
      EXPECT_TRUE(unlock_rig::same(*guard->unlocked()->group_key, kGroup2));
    }
    // The next unlock needs the server no more.
    r.lock();
    // From here the server answers these requests with an error, so an unlock that still relied on
    // it would not get its package.
    r.srv.fault({{"route", "b2b"}}, 500);
    // Takes the requests recorded so far, the package fetch among them, off the list, so the check
    // below sees only those of the second unlock.
    r.srv.paths(1);
    EXPECT_EQ(outcome(pin ? r.unlock_pin(kPin) : r.unlock_password(kMemberPassword)), "ok");
    EXPECT_TRUE(r.srv.paths().empty());
  }
}

TEST(MemberCatchUp, ContentAlreadyAtTheEpochIsOnlyResealed) {
  Rotated r;
  r.prepare(true);
  r.srv.put_package(kMemberId, member_pair(), kGroup2, 2);
  // The sync cycle had moved the content already.
  r.put(r.dir() / "notes" / (std::string(kNote) + ".kln"), note_blob(kNote, kItems2));
  // Both notes are written under the new items key and the content epoch is set to match, so only
  // the credential is still behind.
  r.put(r.dir() / "notes" / (std::string(kNote2) + ".kln"), note_blob(kNote2, kItems2));
  ASSERT_TRUE(sync::state::write_content_epoch(r.disk, r.dir(), 2));
  const auto notes_before = testkit::read_text(r.dir() / "notes" / (std::string(kNote) + ".kln"));
  ASSERT_EQ(outcome(r.unlock_pin(kPin)), "ok");
  // Comparing bytes is stricter than opening the note under kItems2: the file must not have been
  // rewritten at all.
  EXPECT_EQ(testkit::read_text(r.dir() / "notes" / (std::string(kNote) + ".kln")), notes_before);
  EXPECT_EQ(r.envelope().group_key_epoch, 2u);
}

TEST(MemberCatchUp, ACredentialAtTheMetaEpochAsksTheServerNothing) {
  Member m;
  Server srv;
  enrol_member(m, srv);
  m.with_pin();
  // Discards the requests made while enrolling, so an empty list afterwards speaks for the unlock
  // only.
  srv.paths();
  ASSERT_EQ(outcome(m.unlock_pin(kPin)), "ok");
  EXPECT_TRUE(srv.paths().empty());
}

}  // namespace

}  // namespace member_unlock_test
