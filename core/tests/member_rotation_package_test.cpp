// A member fetching the owner's package of a rotated group key from the
// fake sync server: the keys for exactly the expected epoch, nothing for
// another, and a refusal for a package that is not the pinned owner's or
// not addressed to this person.
#include <gtest/gtest.h>

#include <functional>

#include "member_unlock_rig.hpp"
#include "plugins/sync/people/member_unlock.hpp"

namespace member_rotation_package_test {

namespace {

namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
using namespace member_unlock_rig;
using unlock_rig::Rig;

// Two different fill bytes, so a result that returned the group key in place of the items key
// would fail the comparisons below.
const std::array<std::uint8_t, 32> kGroup8 = filled<32>(0x81);
const std::array<std::uint8_t, 32> kItems8 = filled<32>(0x82);

// Folds the three possible results into one string so a table row can name its expectation: an
// error gives its to_string name, a value without keys gives "none", a value with keys gives
// "keys".
std::string outcome(const kelo::Result<std::optional<pa::RotationKeys>, sync::SyncDeviceError>& r) {
  if (!r) return std::string(sync::to_string(r.error()));
  return r->has_value() ? "keys" : "none";
}

// One row of the table. `arrange` runs on a rig whose member is already enrolled, so a row only
// states how it departs from that state. `owner_code` comes last with a default, so rows that keep
// the real owner's code can leave it out.
struct Case {
  std::string name;
  std::function<void(Rig&, Server&)> arrange;
  std::string want;
  std::string owner_code = code_of(kOwnerId, owner_pair());
};

TEST(RotationPackage, OpensOnlyThePinnedOwnersPackageForThisPersonAndEpoch) {
  // One meta at epoch 8 serves every row; what varies is the package, the server's answer, the
  // enrolment or the owner code.
  const Bytes meta = rotated_meta(kGroup8, kItems8, 8);
  const std::vector<Case> cases = {
      {"package for the epoch", [](Rig&, Server& s) { s.put_package(kMemberId, member_pair(), kGroup8, 8); }, "keys"},
      {"package of epoch 7 for 8", [](Rig&, Server& s) { s.put_package(kMemberId, member_pair(), kGroup8, 7); }, "none"},
      {"package of epoch 9 for 8", [](Rig&, Server& s) { s.put_package(kMemberId, member_pair(), kGroup8, 9); }, "none"},
      {"no package (404)", [](Rig&, Server&) {}, "none"},
      {"signed by another owner",
       [](Rig&, Server& s) { s.put_package(kMemberId, member_pair(), kGroup8, 8, &other_pair()); }, "BadRequest"},
      {"addressed to another member",
       [](Rig&, Server& s) { s.put_package(kMemberId, other_pair(), kGroup8, 8); }, "BadRequest"},
      {"a group key the meta's items key does not open",
       [](Rig&, Server& s) { s.put_package(kMemberId, member_pair(), filled<32>(0x99), 8); }, "BadRequest"},
      {"403", [](Rig&, Server& s) { s.fault({{"route", "b2b"}}, 403); }, "Unauthenticated"},
      {"401", [](Rig&, Server& s) { s.fault({{"route", "b2b"}}, 401); }, "Unauthenticated"},
      {"500", [](Rig&, Server& s) { s.fault({{"route", "b2b"}}, 500); }, "Transport"},
      {"owner code does not decode", [](Rig&, Server&) {}, "BadRequest", "KELO-PERSON-1:00"},
      {"no person-auth.json",
       [](Rig& r, Server&) { fs::remove(r.tmp / "config" / "person-auth.json"); }, "NotEnrolled"},
      {"empty token", [](Rig& r, Server& s) { enrol_member(r, s, kMemberId, ""); }, "NotEnrolled"},
      {"person id not 32 hex digits", [](Rig& r, Server& s) { enrol_member(r, s, "0b00"); }, "BadRequest"},
      {"person-auth.json unreadable",
       [](Rig& r, Server&) { testkit::put_file(r.tmp / "config" / "person-auth.json", "{"); }, "Internal"},
  };
  // Each row gets its own rig and server, so a fault set on the server or a file removed in one
  // row cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Server srv;
    enrol_member(rig, srv);
    // This has to follow the enrolment: one row deletes the person-auth.json it left, and others
    // enrol again with an empty token or a short id.
    c.arrange(rig, srv);
    // The expected epoch is fixed at 8. A package put for epoch 7 or 9 therefore has to yield
    // "none", which is an empty success and not an error.
    auto got = pa::fetch_and_open_rotation_package(rig.rt, rig.host, rig.disk, c.owner_code, 8, parsed(meta),
                                                   member_pair());
    EXPECT_EQ(outcome(got), c.want);
    // The first test guards against an error, the second against an empty optional; only then may
    // the keys be read. The items key is compared too, although the package was made from the
    // group key alone: it has to come out of the meta.
    if (got && *got) {
      EXPECT_TRUE(unlock_rig::same((*got)->group_key, kGroup8));
      EXPECT_TRUE(unlock_rig::same((*got)->items_key, kItems8));
    }
    srv.s.take_violations();
  }
}

TEST(RotationPackage, AsksForTheLowerCasePathOfAnUpperCaseRecordAndWritesNothing) {
  Rig rig;
  Server srv;
  std::string upper = kMemberId;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. Digits in the id stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  enrol_member(rig, srv, upper);
  // The package stays under kMemberId as it is written, while the enrolment holds the upper-case
  // form, so "keys" is reached only if the fetch changes the case for its request.
  srv.put_package(kMemberId, member_pair(), kGroup8, 8);
  srv.paths(1);
  const auto before = testkit::read_text(rig.tmp / "config" / "person-auth.json");
  auto got = pa::fetch_and_open_rotation_package(rig.rt, rig.host, rig.disk, code_of(kOwnerId, owner_pair()), 8,
                                                 parsed(rotated_meta(kGroup8, kItems8, 8)), member_pair());
  EXPECT_EQ(outcome(got), "keys");
  EXPECT_EQ(srv.paths(1), std::vector<std::string>{"GET /b2b/vaults/" + account_hex() + "/group-packages/" + kMemberId});
  // Comparing the whole text shows that the lower-casing is done for the request and is not saved
  // back into the record.
  EXPECT_EQ(testkit::read_text(rig.tmp / "config" / "person-auth.json"), before);
}

TEST(RotationPackage, TheTokenGoesOnlyToTheServerThatIssuedIt) {
  Rig rig;
  Server srv;
  Server elsewhere;
  enrol_member(rig, srv);
  // The endpoint now names another server than the token's origin.
  auto path = sync::config::config_path_from_host(rig.host, rig.disk);
  ASSERT_TRUE(sync::config::write_config(rig.disk, *path, {elsewhere.s.endpoint(), std::nullopt, std::nullopt}));
  auto got = pa::fetch_and_open_rotation_package(rig.rt, rig.host, rig.disk, code_of(kOwnerId, owner_pair()), 8,
                                                 parsed(rotated_meta(kGroup8, kItems8, 8)), member_pair());
  // NotEnrolled together with two empty path lists shows that the refusal comes before any
  // request, so neither server sees the token.
  EXPECT_EQ(outcome(got), "NotEnrolled");
  EXPECT_TRUE(elsewhere.paths().empty());
  EXPECT_TRUE(srv.paths().empty());
}

}  // namespace

}  // namespace member_rotation_package_test
