// The vault doctor: the report of each situation and cause, and the reader
// over real vaults on disk (generations, a locked shared vault, this
// device's key in each state of the test key store, the person session).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "device_rows_rig.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "plugins/sync/account/invite.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/commands/doctor.hpp"
#include "plugins/sync/groups/signed_head.hpp"

namespace sync_doctor_test {

namespace {

using namespace member_names_rig;
namespace cy = kelo_core::plugins::sync::cycle;
namespace dr = kelo_core::plugins::sync::doctor;
namespace st = kelo_core::plugins::sync::state;
using kelo_core::plugins::sync::signed_head::CoreHeadContext;
using kelo_core::testing::FakeDeviceKeyStore;
using Mode = FakeDeviceKeyStore::Mode;
using Cause = cy::AuthorityCause;
using G = dr::VaultGeneration;

// Builds the end of an expected report. It closes the session object and the report itself, so the
// text before it must end in a comma and leave the outer brace open. The arguments are raw JSON
// words: "true", "false" or "null".
std::string session(const char* held, const char* adopted) {
  return std::string(R"("session":{"person_held":)") + held + R"(,"device_id_adopted":)" + adopted + "}}";
}

TEST(DoctorFrame, TheMagicNamesTheGeneration) {
  // Three bytes are too short for a magic and NTV9 is not a known one; both give Unknown, not an
  // error. None of these short inputs has a group tail, so the true case is tested on the fixture
  // vaults below.
  const struct {
    std::string bytes;
    G generation;
    bool tail;
  } cases[] = {{"NTV", G::Unknown, false},        {"KLV1....", G::Klv1, false}, {"NTV5....", G::Ntv5, false},
               {"NTV9....", G::Unknown, false},   {"", G::Unknown, false}};
  for (const auto& c : cases) {
    // The bytes are passed with their length, so Frame::of has to cope with inputs of three bytes
    // and of none without reading past the end.
    const auto f = dr::Frame::of({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
    EXPECT_EQ(f.generation, c.generation) << c.bytes;
    EXPECT_EQ(f.group_tail, c.tail) << c.bytes;
  }
  const auto& v = fixture_vault();
  EXPECT_EQ(dr::Frame::of(v.ntv6).generation, G::Ntv6);
  EXPECT_TRUE(dr::Frame::of(v.ntv6).group_tail);
  EXPECT_EQ(dr::Frame::of(v.ntv7).generation, G::Ntv7);
  EXPECT_EQ(dr::Frame::of(v.ntv8).generation, G::Ntv8);
  EXPECT_TRUE(dr::Frame::of(v.ntv8).group_tail);
}

// Builds the resolver's answer by hand, so that report() can be tested without a vault. With
// context false the optional stays empty. held is written both into the context and beside it,
// which lets a test say that a person is held when there is no context.
cy::HeadAuthority authority(bool context, Cause cause, bool held, bool bound = false) {
  cy::HeadAuthority a;
  if (context) a.context = cy::SignedHeadFacts{true, bound, held};
  a.cause = cause;
  a.person_identity_held = held;
  a.resolution = bound ? cy::DeviceResolution::Bound : cy::DeviceResolution::Missing;
  return a;
}

TEST(DoctorReport, EachCauseMapsToItsFacts) {
  // The same examined vault serves every row, so the reports differ only through the cause and
  // whether the person is held.
  const dr::Examined group{G::Ntv6, true, true, true};
  // A held person key changes the authority but hides nothing else. RowUnverified without it gives
  // "missing" with the cause; with it the state is "person_key" and no cause is named, yet binding
  // still says "unverified". The cause also settles device_id_adopted: false for no_device_id,
  // null for no_head_context, true in the other rows.
  const struct {
    Cause cause;
    bool held;
    std::string expect;
  } cases[] = {
      {Cause::NoHeadContext, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"no_head_context"},"binding":"unknown","key_at_rest":"unknown",)" +
           session("false", "null")},
      {Cause::NoPersonSession, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"no_person_session"},"binding":"unknown","key_at_rest":"present",)" +
           session("false", "true")},
      {Cause::NoDeviceId, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"no_device_id"},"binding":"unknown","key_at_rest":"unknown",)" +
           session("false", "false")},
      {Cause::NoKeyAtRest, true,
       R"({"generation":"NTV6","authority":{"state":"person_key"},"binding":"absent","key_at_rest":"absent",)" +
           session("true", "true")},
      {Cause::KeyUnreadable, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"key_unreadable"},"binding":"unknown","key_at_rest":"unreadable",)" +
           session("false", "true")},
      {Cause::NoBindingRow, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"no_binding_row"},"binding":"absent","key_at_rest":"present",)" +
           session("false", "true")},
      {Cause::RowNamesDifferentKey, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"row_names_different_key"},"binding":"names_other_key","key_at_rest":"present",)" +
           session("false", "true")},
      {Cause::RowUnverified, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"row_unverified"},"binding":"unverified","key_at_rest":"present",)" +
           session("false", "true")},
      {Cause::RowUnverified, true,
       R"({"generation":"NTV6","authority":{"state":"person_key"},"binding":"unverified","key_at_rest":"present",)" +
           session("true", "true")},
      {Cause::KeyMissingWhileBound, false,
       R"({"generation":"NTV6","authority":{"state":"missing","cause":"key_missing_while_bound"},"binding":"orphaned","key_at_rest":"absent",)" +
           session("false", "true")},
  };
  // The whole JSON text is compared, so the order of the keys is part of what is checked.
  for (const auto& c : cases)
    EXPECT_EQ(dr::report(group, authority(true, c.cause, c.held)).to_json(), c.expect) << cy::cause_name(c.cause);

  // Without a context the cause is no_head_context, held or not.
  for (const bool held : {false, true})
    EXPECT_EQ(dr::report(group, authority(false, Cause::RowUnverified, held)).to_json(),
              std::string(R"({"generation":"NTV6","authority":{"state":"missing","cause":"no_head_context"},"binding":"unverified","key_at_rest":"present",)") +
                  session(held ? "true" : "false", "true"));
  // A bound device key outranks the cause. NoHeadContext is passed in, but the report says
  // "device_key" with a verified binding and names no cause.
  EXPECT_EQ(dr::report(group, authority(true, Cause::NoHeadContext, false, true)).to_json(),
            R"({"generation":"NTV6","authority":{"state":"device_key"},"binding":"verified","key_at_rest":"present",)" +
                session("false", "true"));
}

// Starts from a healthy shared vault: unlocked, the owner's person session held, this device's id
// recorded and its binding row signed by the owner. Each case then breaks one part of that and
// reads the report.
class Doctor : public SharedVault {
 protected:
  Doctor() {
    unlock(true, &owner(), kOwnerId);
    put_state(true);
    bind(row(owner()));
  }
  // Rewrites the identity fields of sync-state.json; passing false drops only the device id and
  // keeps the owner's identity code. The ASSERT needs a function returning void, so it cannot
  // stand in the constructor itself. If it fails, it leaves only this function and the caller
  // carries on.
  void put_state(bool device_id) {
    ASSERT_TRUE(st::update_sync_state(io, root, [&](st::SyncState& s) {
      s.own_identity_code = kelo_core::plugins::sync::invite::encode_person_identity_code(kOwnerId, owner().public_half());
      s.device_id_hex = device_id ? std::optional(hex(kThis)) : std::nullopt;
      return st::Change<bool>{true, true};
    }));
  }
  // The row names the same device and the same key half whoever signs it. A row signed by eve
  // therefore differs from the good one only in its signer, and that alone makes it "unverified".
  static bindings_blob::DeviceBindingEntry row(const PersonKeyPair& signer) { return row_v2(signer, kThis, store_half()); }
  void bind(const bindings_blob::DeviceBindingEntry& own) { write_bindings({{hex(kThis), own}}); }
  // Makes a key store in the given mode for a single read. The store is declared before the source
  // built on it, so it outlives it. An empty result means that there was no report at all, which
  // differs from a report full of "unknown".
  std::optional<std::string> read(Mode mode) {
    const FakeDeviceKeyStore store(mode);
    const CoreHeadContext source(store);
    auto got = dr::read(host, io, state, source);
    if (!got) return std::nullopt;
    return got->to_json();
  }
  // One id for three places: the device id in sync-state.json, the key of the bindings map and the
  // row itself. If they differed, the row would no longer belong to this device.
  static inline const Id kThis = id_of(0xD1);
};

TEST_F(Doctor, TheReaderOverVaultsOnDisk) {
  const std::string ntv6_start = R"({"generation":"NTV6",)";
  // The setups are stored as functions because they must run after the loop has restored the
  // healthy vault. The rows about the key have an empty setup: there the fault lies in the mode of
  // the key store. For vaults without a group the session reads null, even though the owner's
  // session is held.
  const struct {
    const char* name;
    std::function<void()> setup;
    Mode mode;
    std::string expect;
  } cases[] = {
      {"first generation", [this] { put_meta(fixture_vault().klv1); }, Mode::Present,
       R"({"generation":"KLV1","authority":{"state":"not_applicable"},"binding":"absent","key_at_rest":"unknown",)" +
           session("null", "null")},
      {"no vault.meta", [this] { std::filesystem::remove(root / "vault.meta"); }, Mode::Present,
       R"({"generation":"absent","authority":{"state":"not_applicable"},"binding":"absent","key_at_rest":"unknown",)" +
           session("null", "null")},
      {"three bytes", [this] { testkit::put_file(root / "vault.meta", "NTV"); }, Mode::Present,
       R"({"generation":"unknown","authority":{"state":"not_applicable"},"binding":"unknown","key_at_rest":"unknown",)" +
           session("null", "null")},
      {"unreadable",
       [this] {
         // A directory in place of the file makes the read fail while the path still exists. That
         // separates "unreadable" from the "absent" of the row where the file is simply removed.
         std::filesystem::remove(root / "vault.meta");
         std::filesystem::create_directories(root / "vault.meta");
       },
       Mode::Present,
       R"({"generation":"unreadable","authority":{"state":"unknown"},"binding":"unknown","key_at_rest":"unknown",)" +
           session("null", "null")},
      {"NTV5 whatever the session holds", [this] { put_meta(fixture_vault().ntv5); }, Mode::Present,
       R"({"generation":"NTV5","authority":{"state":"not_applicable"},"binding":"absent","key_at_rest":"unknown",)" +
           session("null", "null")},
      {"locked shared vault", [this] { state.take(device_records::vault_id(1)); }, Mode::Present,
       ntv6_start + R"("authority":{"state":"locked"},"binding":"unknown","key_at_rest":"unknown",)" +
           session("null", "null")},
      {"device key loaded", [] {}, Mode::Present,
       ntv6_start + R"("authority":{"state":"device_key"},"binding":"verified","key_at_rest":"present",)" +
           session("true", "true")},
      {"key gone while bound", [] {}, Mode::Missing,
       ntv6_start + R"("authority":{"state":"person_key"},"binding":"orphaned","key_at_rest":"absent",)" +
           session("true", "true")},
      {"key unreadable", [] {}, Mode::Unreadable,
       ntv6_start + R"("authority":{"state":"person_key"},"binding":"unknown","key_at_rest":"unreadable",)" +
           session("true", "true")},
      {"another key stored", [] {}, Mode::DifferentKey,
       ntv6_start + R"("authority":{"state":"person_key"},"binding":"names_other_key","key_at_rest":"present",)" +
           session("true", "true")},
      {"row unverified, person held", [this] { bind(row(eve())); }, Mode::Present,
       ntv6_start + R"("authority":{"state":"person_key"},"binding":"unverified","key_at_rest":"present",)" +
           session("true", "true")},
      {"row unverified, person not held",
       [this] {
         // The same row with the person held reports "person_key". Here the session is cleared as
         // well, so no authority is left and the cause comes to light. The vault itself stays
         // unlocked, which is why the state is "missing" and not "locked".
         bind(row(eve()));
         state.clear_person_session();
       },
       Mode::Present,
       ntv6_start + R"("authority":{"state":"missing","cause":"row_unverified"},"binding":"unverified","key_at_rest":"present",)" +
           session("false", "true")},
      {"no device id", [this] { put_state(false); }, Mode::Present,
       ntv6_start + R"("authority":{"state":"person_key"},"binding":"unknown","key_at_rest":"unknown",)" +
           session("true", "false")},
  };
  for (const auto& c : cases) {
    // The "unreadable" row leaves a directory at this path and the "no vault.meta" row leaves
    // nothing. remove_all accepts both, so put_meta finds the path free.
    std::filesystem::remove_all(root / "vault.meta");
    put_meta(shared_meta(usual_roster()));
    // Needed in every round: the locked row took the vault out of the state, and another row
    // cleared the person session.
    unlock(true, &owner(), kOwnerId);
    put_state(true);
    // Replaces the row that eve signed in an earlier case. All of this has to come before the
    // case's own setup, which would otherwise be undone.
    bind(row(owner()));
    c.setup();
    // An empty optional never equals the expected text, so a read that gives no report fails the
    // row too.
    EXPECT_EQ(read(c.mode), c.expect) << c.name;
  }
}

// Without an app data directory there is no vault root to examine. The result is no report, not
// one whose generation is "absent".
TEST_F(Doctor, NoVaultRootIsNull) {
  host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(read(Mode::Present), std::nullopt);
}

}  // namespace

}  // namespace sync_doctor_test
