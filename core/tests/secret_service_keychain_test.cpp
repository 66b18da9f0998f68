// The label keychain against a real Secret Service on a private bus (see
// private_keyring.hpp): nothing ever asks it to unlock or prompt.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kelo_core/vault_label.hpp"
#include "private_keyring.hpp"
#include "kelo_core/plugins/vault_label/key.hpp"

namespace secret_service_keychain_test {

namespace {

using kelo_core::vault_label::LabelErrorKind;
using kelo_core::vault_label::SecretServiceKeychain;
using private_keyring::BusMonitor;
using private_keyring::PrivateKeyring;
using private_keyring::run;

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }
std::vector<std::uint8_t> secret_of(const kelo::SecretBytes& s) { return {s.begin(), s.end()}; }

TEST(SecretServiceKeychain, RoundTripReplaceAndDelete) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  const SecretServiceKeychain keychain;

  auto absent = keychain.get("0190f3a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(keychain.store("0190f3a0-0000-7000-8000-000000000001", bytes({1, 2, 3})));
  ASSERT_TRUE(keychain.store("0190f3a0-0000-7000-8000-000000000001", bytes({9, 8, 7, 6})));
  auto got = keychain.get("0190f3a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(secret_of(**got), bytes({9, 8, 7, 6}));

  // The item carries exactly our attributes and label; a replace leaves one.
  const std::string search = std::string("secret-tool search --all service ") +
                             std::string(kelo_core::vault_label::label_key_service()) +
                             " username 0190f3a0-0000-7000-8000-000000000001 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(search.c_str(), "r"), ::pclose);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out.get()) != nullptr) listing += buf;
  EXPECT_NE(listing.find("label = Kelo vault label key"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("label = ", listing.find("label = ") + 1), std::string::npos) << listing;

  // Another client's item with our two attributes (and a schema attribute
  // of its own) matches too: delete removes both.
  ASSERT_EQ(::system((std::string("printf x | secret-tool store --label=other service ") +
                      std::string(kelo_core::vault_label::label_key_service()) +
                      " username 0190f3a0-0000-7000-8000-000000000001")
                         .c_str()),
            0);
  ASSERT_TRUE(keychain.remove("0190f3a0-0000-7000-8000-000000000001"));
  auto gone = keychain.get("0190f3a0-0000-7000-8000-000000000001");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(keychain.remove("0190f3a0-0000-7000-8000-000000000001"));

  // get_or_create_key over the real service: a 16-byte entry is replaced.
  const auto vault = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000002");
  ASSERT_TRUE(keychain.store(vault.to_string(), std::vector<std::uint8_t>(16, 0xAB)));
  auto key = kelo_core::vault_label::get_or_create_key(keychain, vault);
  ASSERT_TRUE(key);
  auto again = kelo_core::vault_label::existing_key(keychain, vault);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), again->begin()));
}

TEST(SecretServiceKeychain, LockedKeyringIsNeverUnlockedOrPrompted) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  const SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.store("locked-entry", bytes({4, 4, 4})));
  keyring.lock_default();

  BusMonitor monitor;
  // An entry held only by a locked collection is not reported absent.
  auto got = keychain.get("locked-entry");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LabelErrorKind::Backend);
  // Nothing is written into a locked default collection.
  auto stored = keychain.store("new-entry", bytes({5}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, LabelErrorKind::Backend);
  // Deleting a locked item is refused rather than unlocked for.
  (void)keychain.remove("locked-entry");
  const std::string calls = monitor.stop();

  EXPECT_NE(calls.find("member=SearchItems"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("member=Unlock"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("member=Prompt"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("member=CreateItem"), std::string::npos) << calls;
  // Still locked, and the locked item is still there.
  auto still = keychain.get("locked-entry");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().kind, LabelErrorKind::Backend);
}

TEST(SecretServiceKeychain, NoDefaultCollectionRefusesToStore) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::NoDefaultCollection);
  const SecretServiceKeychain keychain;
  auto stored = keychain.store("entry", bytes({1}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, LabelErrorKind::Backend);
  auto got = keychain.get("entry");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(SecretServiceKeychain, NoServiceOnTheBusIsUnavailable) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::None);
  const SecretServiceKeychain keychain;
  const auto vault = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000003");
  for (auto error : {keychain.get("x").error(), keychain.store("x", bytes({1})).error(), keychain.remove("x").error(),
                     kelo_core::vault_label::get_or_create_key(keychain, vault).error()})
    EXPECT_EQ(error.kind, LabelErrorKind::KeychainUnavailable);
}

}  // namespace

#undef ON_PRIVATE_BUS

}  // namespace secret_service_keychain_test
