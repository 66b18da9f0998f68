// Unlock key derivation: each vault.meta generation opened with its
// credential, the error each failure maps to, the host capability check and
// the JSON the web UI receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "vault_meta_hash.hpp"
#include "unlock_fixtures.hpp"

namespace vault_unlock_derivation_test {

namespace {

using namespace kelo_core::plugins::vault_unlock;
using kelo_core::testing::FakeHost;
using kelo_format::IoFailureKind;
using unlock_fixtures::Bytes;
using unlock_fixtures::kPassword;
using unlock_fixtures::kPhrase;
using unlock_fixtures::vault;
using E = VaultUnlockErrorKind;

kelo::SecretString secret(const std::string& s) { return kelo::SecretString(s); }

template <std::size_t N>
bool same(const kelo::SecretArray<N>& key, const std::array<std::uint8_t, N>& want) {
  // Both sides have the same N by their types, so the three-iterator form of std::equal cannot run
  // past the end of want.
  return std::equal(key.begin(), key.end(), want.begin());
}

// ---- JSON of every error variant --------------------------------------------

TEST(VaultUnlockErrorJson, EveryVariant) {
  // Most variants convert straight from their kind, while the I/O and memory errors carry a
  // payload and are built by functions. The twelve kinds are numbered from 0, which makes
  // JoinFailure 11; inserting a kind before it would move that number.
  struct Row {
    VaultUnlockError error;
    const char* json;
  };
  // The expected text follows nlohmann's sorted keys, so "available_mib" precedes "required_mib"
  // although the function takes the required amount first: (256, 128) prints 128, then 256.
  const Row rows[] = {
      {E::VaultNotFound, R"({"kind":"VaultNotFound"})"},
      {E::InvalidCredentialOrVault, R"({"kind":"InvalidCredentialOrVault"})"},
      {E::InvalidVaultMeta, R"({"kind":"InvalidVaultMeta"})"},
      {VaultUnlockError::io_error(IoFailureKind::PermissionDenied),
       R"({"detail":"PermissionDenied","kind":"IoError"})"},
      {VaultUnlockError::io_error(IoFailureKind::NotFound), R"({"detail":"NotFound","kind":"IoError"})"},
      {VaultUnlockError::io_error(IoFailureKind::NoSpace), R"({"detail":"NoSpace","kind":"IoError"})"},
      {VaultUnlockError::io_error(IoFailureKind::Other), R"({"detail":"Other","kind":"IoError"})"},
      {VaultUnlockError::kdf_memory_exceeds_host_capability(256, 128),
       R"({"detail":{"available_mib":128,"required_mib":256},"kind":"KdfMemoryExceedsHostCapability"})"},
      {E::VaultUpgradedUnsupported, R"({"kind":"VaultUpgradedUnsupported"})"},
      {E::UnlockInProgress, R"({"kind":"UnlockInProgress"})"},
      {E::VaultOpenAsImportSource, R"({"kind":"VaultOpenAsImportSource"})"},
      {E::NoActiveVaultToImportInto, R"({"kind":"NoActiveVaultToImportInto"})"},
      {E::VaultAlreadyUnlocked, R"({"kind":"VaultAlreadyUnlocked"})"},
      {E::VaultRecoveryInProgress, R"({"kind":"VaultRecoveryInProgress"})"},
      {E::JoinFailure, R"({"kind":"JoinFailure"})"},
  };
  for (const auto& row : rows) {
    // The explicit function and the implicit conversion are both checked, since code may take
    // either way and the UI must see the same shape.
    EXPECT_EQ(to_json_value(row.error).dump(), row.json);
    nlohmann::json via_adl = row.error;
    EXPECT_EQ(via_adl.dump(), row.json);
  }
  // Tag order is declaration order.
  EXPECT_EQ(static_cast<int>(E::JoinFailure), 11);
}

TEST(VaultUnlockErrorJson, StatusErrorAndSummaries) {
  EXPECT_EQ(nlohmann::json(VaultStatusError{IoFailureKind::NoSpace}).dump(),
            R"({"detail":"NoSpace","kind":"IoError"})");
  EXPECT_EQ(nlohmann::json(VaultSummaryStatus::Corrupted).dump(), R"({"kind":"Corrupted"})");

  const auto id = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-000000000001");
  // The last member, label_unavailable, is left out here and must default to false. The quotes in
  // the label have to come out escaped and the icon as plain UTF-8; inside the raw string the
  // backslashes are literal characters of the expected JSON.
  VaultSummary full{id, VaultSummaryStatus::Exists, "Work \"notes\"", "📓", 1700000000000, true};
  EXPECT_EQ(to_json_text(full),
            R"({"id":"0190f5a0-0000-7000-8000-000000000001","status":{"kind":"Exists"},)"
            R"("label":"Work \"notes\"","icon":"📓","last_unlock":1700000000000,"published":true,"label_unavailable":false})");
  // Absent optionals are written as null and their keys are kept, so each summary has the same set
  // of fields.
  VaultSummary bare{id, VaultSummaryStatus::Corrupted, std::nullopt, std::nullopt, std::nullopt, false, true};
  EXPECT_EQ(to_json_text(bare),
            R"({"id":"0190f5a0-0000-7000-8000-000000000001","status":{"kind":"Corrupted"},)"
            R"("label":null,"icon":null,"last_unlock":null,"published":false,"label_unavailable":true})");
}

// ---- Small operations --------------------------------------------------------

TEST(UnlockHelpers, VaultMetaPathWithoutDataDirIsIoOther) {
  FakeHost host;
  host.set_app_data_dir(std::nullopt);
  auto path = vault_meta_path(host, std::nullopt);
  ASSERT_FALSE(path);
  EXPECT_EQ(to_json_value(path.error()).dump(), R"({"detail":"Other","kind":"IoError"})");

  host.set_app_data_dir("/data");
  const auto id = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-000000000001");
  // The path is only put together: nothing is created under /data in this test, and the call still
  // succeeds.
  EXPECT_EQ(*vault_meta_path(host, id),
            std::filesystem::path("/data/vaults/0190f5a0-0000-7000-8000-000000000001/vault.meta"));
}

TEST(UnlockHelpers, DecodePersonIdHexTakesOnlyLowerCase32Digits) {
  EXPECT_EQ(decode_person_id_hex("00112233445566778899aabbccddeeff"),
            (kelo_core::Id16{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                             0xcc, 0xdd, 0xee, 0xff}));
  // In order: upper-case digits, 31 digits, 33 digits, the right length with a "g" at the end, and
  // the empty string. Each differs from the good id in one respect, so each check is tested by
  // itself.
  for (const char* bad : {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeef",
                          "00112233445566778899aabbccddeeff0", "00112233445566778899aabbccddeefg", ""})
    EXPECT_FALSE(decode_person_id_hex(bad)) << bad;
}

TEST(UnlockHelpers, StagedPasswordOnlyForPasswords) {
  EXPECT_EQ(staged_password(PasswordCredential{secret("pw")}).view(), "pw");
  // A phrase yields an empty string and never the phrase itself, so code that wants a password for
  // the staged vault.meta has none to try.
  EXPECT_TRUE(staged_password(PersonPhraseCredential{secret("phrase")}).empty());
}

// ---- Host capability ---------------------------------------------------------

TEST(KdfCapability, CeilingBelowStoredCostRefusesInWholeMib) {
  // An empty ceiling means the host sets no limit, and an empty want means the check passes.
  struct Row {
    std::optional<std::uint32_t> ceiling_kib;
    std::uint32_t stored_kib;
    std::optional<VaultUnlockError> want;
  };
  // Costs are compared in KiB and reported in whole MiB. 262143 is one KiB short of 262144 and is
  // refused as 255 against 256; 1500 / 1024 gives 1 and 9000 / 1024 gives 8.
  const Row rows[] = {
      {std::nullopt, 4194304, std::nullopt},
      {262144, 262144, std::nullopt},  // equal passes
      {262143, 262144, VaultUnlockError::kdf_memory_exceeds_host_capability(256, 255)},
      {131072, 262144, VaultUnlockError::kdf_memory_exceeds_host_capability(256, 128)},
      {1500, 9000, VaultUnlockError::kdf_memory_exceeds_host_capability(8, 1)},  // rounded down
  };
  for (const auto& row : rows) {
    FakeHost host;
    host.set_max_kdf_memory_kib(row.ceiling_kib);
    // Only the first field, the memory cost, differs between rows; the other parameters stay fixed
    // and do not affect the result.
    auto got = check_kdf_capability(host, {row.stored_kib, 1, 1, 0x13});
    if (row.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.want);
    } else {
      EXPECT_TRUE(got);
    }
  }
}

TEST(KdfCapability, RefusalComesBeforeAnyDerivation) {
  kelo::runtime::Runtime rt({2, 2});
  FakeHost host;
  // The stored cost is 8192 KiB, so the refusal reports 8191 / 1024 = 7 MiB available and 8 MiB
  // required. The password is right in both halves of the test, which leaves the ceiling alone to
  // decide.
  host.set_max_kdf_memory_kib(8191);  // one KiB below the fixture's cost
  auto got = derive_keys_from_meta_candidate(rt, host, secret(kPassword), vault().ntv5);
  ASSERT_FALSE(got);
  EXPECT_EQ(to_json_value(got.error()).dump(),
            R"({"detail":{"available_mib":7,"required_mib":8},"kind":"KdfMemoryExceedsHostCapability"})");

  // One KiB more makes ceiling and cost equal, and equal is enough.
  host.set_max_kdf_memory_kib(8192);
  auto ok = derive_keys_from_meta_candidate(rt, host, secret(kPassword), vault().ntv5);
  ASSERT_TRUE(ok) << to_string(ok.error());
  EXPECT_TRUE(same(ok->items_key, vault().items_key));
}

// ---- Derivation tasks --------------------------------------------------------

TEST(PasswordTask, OpensKlv1AndNtv5) {
  // Both generations of the fixture hold the same root and items keys, so one set of expectations
  // serves the two files.
  for (const Bytes* bytes : {&vault().klv1, &vault().ntv5}) {
    auto keys = derive_keys_password_task(*bytes, secret(kPassword));
    ASSERT_TRUE(keys) << to_string(keys.error());
    EXPECT_TRUE(same(keys->root_key, vault().root_key));
    EXPECT_TRUE(same(keys->items_key, vault().items_key));
    // These generations have no group key. That absence is what makes the singleton key come out
    // at the Owner tier below.
    EXPECT_FALSE(keys->group_key);
    EXPECT_EQ(keys->binding_id, vault().binding_id);
    // The digest is taken over the exact bytes of the file, so it changes with any byte of
    // vault.meta.
    EXPECT_EQ(keys->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(*bytes));

    // into_unlocked consumes the keys, so the checks on them have to come first. The 77 is an
    // arbitrary time that must arrive unchanged in unlocked_at_ms.
    auto unlocked = std::move(*keys).into_unlocked(77);
    EXPECT_EQ(unlocked.unlocked_at_ms, 77u);
    EXPECT_EQ(nlohmann::json(unlocked.authority()).dump(), R"("owner")");
    EXPECT_EQ(unlocked.shared_singleton_key().tier(), kelo_core::SingletonTier::Owner);
  }
}

TEST(PasswordTask, FailuresMapToTheirErrors) {
  // The copy is damaged, not the shared fixture. Byte 286 falls inside the sealed items key in
  // both KLV1 and NTV5, so one helper serves both rows.
  auto corrupt_items = [](Bytes b) {
    b[281 + 5] ^= 0x01;  // inside the sealed items key
    return b;
  };
  auto out_of_range = [](Bytes b) {
    b[27 + 3] = 17;  // iterations 17
    return b;
  };
  struct Row {
    const char* name;
    Bytes bytes;
    std::string password;
    VaultUnlockErrorKind want;
  };
  // The error shows how far the task got. An unknown magic or a file too short for one is
  // VaultUpgradedUnsupported. A bad structure is InvalidVaultMeta. A root key that won't open
  // blames the credential, but once it has opened the password is proven, so a broken items key is
  // again InvalidVaultMeta.
  const Row rows[] = {
      {"wrong password KLV1", vault().klv1, "wrong horse battery", E::InvalidCredentialOrVault},
      {"wrong password NTV5", vault().ntv5, "wrong horse battery", E::InvalidCredentialOrVault},
      {"corrupted items key KLV1", corrupt_items(vault().klv1), kPassword, E::InvalidVaultMeta},
      {"corrupted items key NTV5", corrupt_items(vault().ntv5), kPassword, E::InvalidVaultMeta},
      {"iterations out of range", out_of_range(vault().ntv5), kPassword, E::InvalidVaultMeta},
      {"truncated KLV1", Bytes(vault().klv1.begin(), vault().klv1.end() - 1), kPassword,
       E::InvalidVaultMeta},
      {"three bytes", Bytes{'K', 'L', 'V'}, kPassword, E::VaultUpgradedUnsupported},
      {"NTV6 is not the password task's", vault().ntv6, kPassword, E::VaultUpgradedUnsupported},
      {"unknown magic", Bytes{'N', 'T', 'V', '9', 2, 0}, kPassword, E::VaultUpgradedUnsupported},
  };
  for (const auto& row : rows) {
    auto got = derive_keys_password_task(row.bytes, secret(row.password));
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().kind(), row.want) << row.name;
  }
}

TEST(GroupTask, OpensNtv6To8WithThePassword) {
  // The password opens all three group generations, including the person-wrapped NTV7, and the
  // root and items keys equal those of the older files.
  for (const Bytes* bytes : {&vault().ntv6, &vault().ntv7, &vault().ntv8}) {
    auto keys = derive_keys_group_task(*bytes, secret(kPassword));
    ASSERT_TRUE(keys) << to_string(keys.error());
    EXPECT_TRUE(same(keys->root_key, vault().root_key));
    // Asserted before the next line dereferences it; an empty optional there would be undefined
    // behaviour.
    ASSERT_TRUE(keys->group_key);
    EXPECT_TRUE(same(*keys->group_key, vault().group_key));
    EXPECT_TRUE(same(keys->items_key, vault().items_key));
    EXPECT_EQ(keys->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(*bytes));
    auto unlocked = std::move(*keys).into_unlocked(1);
    EXPECT_EQ(unlocked.shared_singleton_key().tier(), kelo_core::SingletonTier::Group);
    // Tier and authority are separate: the singleton key moves to the Group tier, but whoever
    // opened the vault with the password still has the authority of the owner.
    EXPECT_EQ(unlocked.authority(), kelo_core::VaultAuthority::Owner);
  }
  auto wrong = derive_keys_group_task(vault().ntv6, secret("nope nope nope"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), E::InvalidCredentialOrVault);

  Bytes bad_group = vault().ntv6;
  // The password still opens the root key here, so the failure is put down to the file, as with a
  // damaged items key, and not to the credential.
  bad_group[369 + 3] ^= 0x01;  // inside the sealed group key
  auto broken = derive_keys_group_task(bad_group, secret(kPassword));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), E::InvalidVaultMeta);
}

TEST(PersonPhraseTask, OpensNtv7AndCarriesTheIdentity) {
  // The cost for the phrase derivation is passed in by the caller, unlike the password task, which
  // is given nothing but the file and the password.
  auto keys = derive_keys_person_phrase_task(vault().ntv7, secret(kPhrase), unlock_fixtures::kTestKdf);
  ASSERT_TRUE(keys) << to_string(keys.error());
  EXPECT_TRUE(same(keys->root_key, vault().root_key));
  EXPECT_TRUE(same(*keys->group_key, vault().group_key));
  EXPECT_TRUE(same(keys->items_key, vault().items_key));
  // Both the person id and the key pair follow from the phrase alone, so they can be worked out
  // again here without the vault and compared.
  EXPECT_EQ(keys->person_id, protocol::kdf::person_id_hash(unlock_fixtures::sv(kPhrase)));
  ASSERT_TRUE(keys->person_key_pair);
  EXPECT_EQ(keys->person_key_pair->fingerprint(), unlock_fixtures::person_pair(kPhrase).fingerprint());

  // A wrong phrase on the right vault and the right phrase on an NTV6 vault give the same error,
  // so the caller cannot tell which of the two was at fault.
  auto other = derive_keys_person_phrase_task(vault().ntv7, secret("zoo zoo zoo wrong"),
                                              unlock_fixtures::kTestKdf);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), E::InvalidCredentialOrVault);

  // Only a person-wrapped vault takes the phrase.
  auto ntv6 = derive_keys_person_phrase_task(vault().ntv6, secret(kPhrase), unlock_fixtures::kTestKdf);
  ASSERT_FALSE(ntv6);
  EXPECT_EQ(ntv6.error().kind(), E::InvalidCredentialOrVault);
}

TEST(MetaCandidate, TaskDroppedByThePoolIsJoinFailure) {
  // The runtime is shut down before anything is submitted. Password and file are good, so the
  // dropped task is the one thing that can fail, and it must come back as an error instead of
  // leaving the caller waiting for a result.
  kelo::runtime::Runtime rt({1, 1});
  rt.shutdown();  // the task is dropped unrun
  FakeHost host;
  auto got = derive_keys_from_meta_candidate(rt, host, secret(kPassword), vault().ntv5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), E::JoinFailure);
}

}  // namespace

}  // namespace vault_unlock_derivation_test
