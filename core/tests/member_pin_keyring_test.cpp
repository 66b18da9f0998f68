// The member PIN bound to this device through a real Secret Service
// (gnome-keyring-daemon on a private bus, see private_keyring.hpp): one
// item per vault, a copied vault that meets a keyring without it does not
// open and counts nothing, and a bus without a Secret Service keeps the
// password method only.
#include <gtest/gtest.h>

#include <cstdio>

#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/vault_label.hpp"
#include "member_unlock_rig.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "private_keyring.hpp"

namespace member_pin_keyring_test {

namespace {

namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
namespace mus = sync::member_unlock_store;
namespace qu = kelo_core::plugins::quick_unlock;
using namespace member_unlock_rig;
using private_keyring::PrivateKeyring;
using unlock_rig::kVaultA;

const std::string kPin = "97531864";
const std::string kPassword = "a password of the member";

std::string entry() { return qu::device_secret_entry(vault().account_hash.bytes, kVaultA); }
std::string service() { return std::string(kelo_core::vault_label::label_key_service()) + ".device-secret"; }

// The items secret-tool finds for the vault's entry.
std::size_t items_found() {
  const std::string cmd = "secret-tool search --all service " + service() + " username " + entry() + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(cmd.c_str(), "r"), ::pclose);
  std::size_t n = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out.get()) != nullptr) n += std::string_view(buf).starts_with("label = ");
  return n;
}

struct Member : unlock_rig::Rig {
  kelo_core::plugins::vault_unlock::PipelineServices pipeline = nb.services();
  // The program's own device store.
  pa::MemberUnlockServices services() { return {nullptr, &pipeline}; }
  Member() { put_meta(vault().ntv6); }
  void sign_in() { open_member_slot(state, kVaultA); }
  void lock() { lock_member(state, hooks); }
  kelo::Result<void, sync::SyncDeviceError> set_pin() {
    return pa::set_member_pin_from_host(env(), services(), kelo::SecretString(kPin));
  }
  kelo::Result<void, sync::SyncDeviceError> set_password() {
    return pa::set_member_password_from_host(env(), services(), kelo::SecretString(kPassword));
  }
  kelo::Result<void, sync::SyncDeviceError> unlock_pin() {
    return pa::unlock_member_vault_with_pin_from_host(env(), services(), kelo::SecretString(kPin), kVaultA);
  }
};

TEST(MemberPinKeyring, ThePinIsBoundToThisDevicesKeyring) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  Member m;
  m.sign_in();
  ASSERT_TRUE(m.set_pin());
  EXPECT_EQ(items_found(), 1u);
  ASSERT_TRUE(m.set_pin());
  EXPECT_EQ(items_found(), 1u);
  m.lock();
  ASSERT_TRUE(m.unlock_pin());
  m.lock();

  // The directory alone, as a copy meets it on a device whose keyring does
  // not hold the entry: the right PIN does not open, and nothing counts.
  ASSERT_EQ(private_keyring::run("secret-tool clear service " + service() + " username " + entry()), 0);
  EXPECT_EQ(items_found(), 0u);
  const auto counter = testkit::read_text(mus::attempts_path(m.root()));
  EXPECT_EQ(m.unlock_pin().error(), sync::SyncDeviceError::BadRequest);
  EXPECT_EQ(testkit::read_text(mus::attempts_path(m.root())), counter);
  EXPECT_EQ(counter, std::string("\xA7\x00", 2));
  EXPECT_TRUE(fs::exists(mus::credential_path(m.root())));

  // A password set afterwards removes whatever entry a PIN had left.
  m.sign_in();
  ASSERT_TRUE(m.set_pin());
  EXPECT_EQ(items_found(), 1u);
  ASSERT_TRUE(m.set_password());
  EXPECT_EQ(items_found(), 0u);

  // Five wrong PINs take the entry with the credential.
  ASSERT_TRUE(m.set_pin());
  m.lock();
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(pa::unlock_member_vault_with_pin_from_host(m.env(), m.services(), kelo::SecretString("000000"), kVaultA));
  EXPECT_EQ(items_found(), 0u);
  EXPECT_FALSE(fs::exists(mus::credential_path(m.root())));
}

TEST(MemberPinKeyring, WithoutASecretServiceOnlyThePasswordMethodRemains) {
  ON_PRIVATE_BUS();
  PrivateKeyring none(PrivateKeyring::Keyring::None);
  Member m;
  m.sign_in();
  unlock_rig::LogCapture log;
  EXPECT_EQ(m.set_pin().error(), sync::SyncDeviceError::BadRequest);
  EXPECT_EQ(log.count_event("member_pin_keychain_unavailable"), 1u);
  EXPECT_FALSE(fs::exists(mus::credential_path(m.root())));
  ASSERT_TRUE(m.set_password());
  EXPECT_EQ(mus::member_unlock_method(m.disk, m.root()), "password");
}

}  // namespace

}  // namespace member_pin_keyring_test
