/*
 * Checks how a person's key pair is kept in a sealed file of the config directory and opened with
 * a phrase. Unlocking makes the file if it is absent or erased, only reads it if it holds the pair
 * the phrase derives, and replaces any other pair, leaving a signed transition in a pending file.
 * Opening without mutation reads and never enrols. The tests change the files' bytes directly,
 * then compare the error and what is left on disk, since a failed unlock must not write over an
 * identity.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/plugins/account/person_identity.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/person_key_transition.hpp"
#include "testkit/oracle.hpp"

namespace person_identity_test {

namespace {

namespace acc = kelo_core::account;
using device_records::DeviceRecords;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPhrase = "abandon ability able about above absent absorb abstract";
// Memory, iterations, lanes and Argon2 version, kept low so that the many derivations here stay
// quick. The same four values come back in the file's header below.
const acc::PersonIdentityCost kCheap{{8192, 1, 1, 0x13}};

acc::PersonIdHash id_of(std::string_view phrase) {
  return protocol::kdf::person_id_hash({reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size()});
}

class PersonIdentity : public DeviceRecords {
 protected:
  std::filesystem::path sealed() const { return config() / "person_keypair.sealed"; }
  std::filesystem::path pending() const { return config() / "person_key_transition.pending"; }
  // Reads through the result without a check, so the file must exist when this is called.
  Bytes file(const std::filesystem::path& p) const { return *io.read(p); }
};

TEST_F(PersonIdentity, EnrolmentWritesAFileAnIndependentDecoderOpens) {
  auto unlocked = acc::unlock_person_identity(host, io, kPhrase, kCheap);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unlocked->transition);
  const auto bytes = file(sealed());
  ASSERT_EQ(bytes.size(), 211u);
  EXPECT_EQ(testkit::file_mode(sealed()), 0600u);
  // The 11 parameter bytes after the first 16: block version 1, memory as four big-endian bytes
  // (00 00 20 00 is 8192), iterations as four more (00 00 00 01), one lane, and Argon2 version
  // 0x13. The damage table further down counts its offsets from this layout.
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 27),
            (Bytes{0x01, 0, 0, 0x20, 0, 0, 0, 0, 1, 1, 0x13}));
  EXPECT_EQ(unlocked->pair.fingerprint(), acc::deterministic_pair(kPhrase, id_of(kPhrase), kCheap)->fingerprint());

  // Asserted, so a machine without the external decoder fails the test and does not pass it
  // silently.
  ASSERT_TRUE(testkit::oracles_available());
  // The decoder gets the file, the phrase and the labels, but neither the pair nor a derived key.
  // It has to find salt and cost in the file itself, which shows that the file alone is enough to
  // open it with the phrase.
  nlohmann::json req = {{"kind", "person_keypair"},
                        {"file_hex", kelo::hex::encode_lower(bytes)},
                        {"phrase", std::string(kPhrase)},
                        {"person_id_label", std::string(protocol::labels::PERSON_ID)},
                        {"salt_label", std::string(protocol::labels::SALT_PERSON_KEYPAIR_WRAP)},
                        {"aad_version_label", std::string(protocol::labels::AAD_VERSION_V0_2)},
                        {"aad_label", std::string(protocol::labels::AAD_PERSON_KEYPAIR_SEAL)}};
  const auto r = testkit::run_oracle("vault_format_decode.mjs", req.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = nlohmann::json::parse(r.out);
  const auto plain = unlocked->pair.to_plaintext_bytes();
  // If plaintext_hex is missing, the decoder's whole output is compared, so the failure message
  // shows what it said.
  EXPECT_EQ(out.value("plaintext_hex", r.out), kelo::hex::encode_lower(plain.span()));

  // An unlock of a current identity only reads.
  ASSERT_TRUE(acc::unlock_person_identity(host, io, kPhrase, kCheap));
  EXPECT_EQ(file(sealed()), bytes);
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST_F(PersonIdentity, SamePhraseSamePairOnTwoDevices) {
  testkit::TempDir other;
  kelo_core::testing::FakeHost other_host(other / "data", other / "config");
  auto a = acc::unlock_person_identity(host, io, kPhrase, kCheap);
  auto b = acc::unlock_person_identity(other_host, io, kPhrase, kCheap);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pair.fingerprint(), b->pair.fingerprint());
  const auto mine = file(sealed());
  const auto theirs = file(other / "config" / "person_keypair.sealed");
  // The pair is derived from the phrase and so is equal on both devices, but the first 16 bytes
  // are made anew for each file. Equal files would mean that this part is not random.
  EXPECT_NE(Bytes(mine.begin(), mine.begin() + 16), Bytes(theirs.begin(), theirs.begin() + 16));
}

TEST_F(PersonIdentity, FilesThatDoNotOpen) {
  // A phrase of white space is refused before any file is looked at.
  host.set_app_config_dir(std::nullopt);
  // The config directory is unset, yet the answer is EmptyPhrase: the phrase is checked first.
  // With a real phrase the same host gives Io.
  EXPECT_EQ(acc::unlock_person_identity(host, io, " \t\n ", kCheap).error(), acc::PersonIdentityError::EmptyPhrase);
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, "").error(), acc::PersonIdentityError::EmptyPhrase);
  EXPECT_EQ(acc::unlock_person_identity(host, io, kPhrase, kCheap).error(), acc::PersonIdentityError::Io);
  host.set_app_config_dir(config());

  ASSERT_TRUE(acc::unlock_person_identity(host, io, kPhrase, kCheap));
  const auto good = file(sealed());
  // Offset 16 is the block version, 24 the lowest byte of the iterations, 26 the Argon2 version,
  // and 100 lies in the sealed part behind the header.
  const struct {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } damage[] = {{"parameter block version", 16, 2}, {"argon2 version", 26, 0x10}, {"iterations", 24, 0},
                {"sealed pair", 100, 0}};
  for (const auto& d : damage) {
    auto bytes = good;
    // Makes sure the byte really changes. If the sealed byte at 100 happens to be 0 already, it
    // becomes 1; otherwise the test would store an intact file and expect an error.
    bytes[d.offset] = d.value == bytes[d.offset] ? static_cast<std::uint8_t>(d.value + 1) : d.value;
    testkit::put_file(sealed(), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(acc::unlock_person_identity(host, io, kPhrase, kCheap).error(), acc::PersonIdentityError::Invalid)
        << d.name;
    // The damaged file must stay as it is. Enrolling again over it would destroy a pair that might
    // still be recovered.
    EXPECT_EQ(file(sealed()), bytes) << d.name;
  }
  testkit::put_file(sealed(), std::string(good.begin(), good.end()));
  EXPECT_EQ(acc::unlock_person_identity(host, io, "another phrase entirely", kCheap).error(),
            acc::PersonIdentityError::Invalid);
  EXPECT_EQ(file(sealed()), good);

  // 82 bytes never open; 210 zero bytes are not the erased frame.
  testkit::put_file(sealed(), std::string(good.begin(), good.begin() + 82));
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, kPhrase).error(), acc::PersonIdentityError::Invalid);
  // One byte short of the 211 of a full file, so it counts as damage and unlock does not enrol
  // over it.
  testkit::put_file(sealed(), std::string(210, '\0'));
  EXPECT_EQ(acc::unlock_person_identity(host, io, kPhrase, kCheap).error(), acc::PersonIdentityError::Invalid);
}

TEST_F(PersonIdentity, TheErasedFrameAndAnAbsentFileMeanNoIdentity) {
  std::filesystem::remove(sealed());
  // An absent file gives Invalid here, the same answer as the erased frame, while unlock takes
  // both as leave to enrol.
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, kPhrase).error(), acc::PersonIdentityError::Invalid);
  testkit::put_file(sealed(), std::string(211, '\0'));
  EXPECT_TRUE(acc::is_erased_frame(file(sealed())));
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, kPhrase).error(), acc::PersonIdentityError::Invalid);
  auto unlocked = acc::unlock_person_identity(host, io, kPhrase, kCheap);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(acc::is_erased_frame(file(sealed())));
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, kPhrase)->fingerprint(),
            unlocked->pair.fingerprint());
}

TEST_F(PersonIdentity, AnOlderPairMigratesWithASignedTransition) {
  // The file holds a pair the phrase does not derive (an older identity),
  // sealed under the phrase.
  const auto old_pair = *acc::deterministic_pair("an older identity phrase", id_of("x"), kCheap);
  // Sealed under the right phrase and id, so the file opens normally; only the pair inside is not
  // the one the phrase derives. This is what sets a migration apart from a wrong phrase.
  ASSERT_TRUE(acc::seal_pair_to_file(host, io, kPhrase, id_of(kPhrase), old_pair, kCheap));
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, kPhrase)->fingerprint(), old_pair.fingerprint());
  // The outer result succeeds and the inner value is empty: no pending file means no transition,
  // which is not an error.
  EXPECT_FALSE(*acc::read_pending_person_key_transition(host, io));

  auto unlocked = acc::unlock_person_identity(host, io, kPhrase, kCheap);
  ASSERT_TRUE(unlocked);
  ASSERT_TRUE(unlocked->transition);
  const auto derived = acc::deterministic_pair(kPhrase, id_of(kPhrase), kCheap)->fingerprint();
  EXPECT_EQ(unlocked->pair.fingerprint(), derived);
  auto stored = acc::read_pending_person_key_transition(host, io);
  ASSERT_TRUE(stored && *stored);
  // The caller gets the same bytes that were stored, so a transition lost in memory can be read
  // again from disk.
  EXPECT_EQ(**stored, *unlocked->transition);
  // The signed frame of group packages around the 3200-byte statement, which
  // names the outgoing pair and its successor.
  auto frame = protocol::person_invite::decode_signed_group_package(**stored);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload_json, protocol::person_invite::encode_person_key_transition(
                                     {old_pair.kem_ek(), old_pair.ed_pk(), old_pair.mldsa_vk(), derived}));
  EXPECT_EQ(acc::open_person_identity_without_mutation(host, io, kPhrase)->fingerprint(), derived);

  // The next unlock writes nothing.
  const auto sealed_before = file(sealed());
  const auto pending_before = file(pending());
  auto again = acc::unlock_person_identity(host, io, kPhrase, kCheap);
  ASSERT_TRUE(again);
  // The file now holds the derived pair, so no second transition is made, and the pending one
  // stays for whoever still has to deliver it.
  EXPECT_FALSE(again->transition);
  EXPECT_EQ(file(sealed()), sealed_before);
  EXPECT_EQ(file(pending()), pending_before);

  // An empty pending file is an error, unlike an absent one, so a damaged transition is not taken
  // for none.
  testkit::put_file(pending(), "");
  EXPECT_EQ(acc::read_pending_person_key_transition(host, io).error(), acc::PersonIdentityError::Invalid);
}

}  // namespace

}  // namespace person_identity_test
