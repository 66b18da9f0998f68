// This device's signing key in a real keyring on a private bus: made once,
// read back unchanged, never replaced when damaged or locked, never
// unlocked or prompted for; and the PIN files' removal.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "plugins/sync/account/device_identity.hpp"
#include "private_keyring.hpp"
#include "secret_service/client.hpp"

namespace device_key_store_test {

namespace {

namespace di = kelo_core::plugins::sync::device_identity;
namespace pin = kelo_core::plugins::sync::device_key_pin;
namespace ss = kelo_core::secret_service;
using di::DeviceKeyError;
using kelo_core::testing::LogCapture;
using private_keyring::BusMonitor;
using private_keyring::PrivateKeyring;
using private_keyring::run;
using protocol::device_key::DeviceKeyPair;

// Counts lines and not hits: a line that holds the text twice adds one.
std::size_t count(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// Every stored secret under the device key's attributes, locked items as
// empty entries, in the order the service lists them.
std::vector<std::vector<std::uint8_t>> stored_items() {
  // Opens its own connection and asks the service directly, so the tests compare what is really
  // stored with what the device key code reports.
  ss::Connection c;
  EXPECT_TRUE(c.open());
  auto items = ss::search(c.service(), {std::string(di::device_key_service()), std::string(di::kItemUsername)});
  EXPECT_TRUE(items);
  std::vector<std::vector<std::uint8_t>> out;
  // ASSERT cannot be used in a function that returns a value, so a failed search is recorded above
  // and leaves by hand here.
  if (!items) return out;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // A locked item is noted without reading its secret. It still takes a place in the result, so
    // the number of entries stays the number of items.
    if (secret_item_get_locked(item)) {
      out.emplace_back();
      continue;
    }
    auto secret = ss::read_secret(item);
    out.emplace_back(secret ? std::vector<std::uint8_t>(secret->begin(), secret->end()) : std::vector<std::uint8_t>{});
  }
  return out;
}

std::string item_listing() {
  // Looks at the item through a separate program, to check the label and attributes another client
  // sees. Both output streams are joined, so the listing is complete whichever one a line is
  // printed to.
  const std::string search = "secret-tool search --all service " + std::string(di::device_key_service()) +
                             " username " + std::string(di::kItemUsername) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(search.c_str(), "r"), ::pclose);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out.get()) != nullptr) listing += buf;
  return listing;
}

// Another client's item with the device key's attributes and `secret`.
void plant(const std::vector<std::uint8_t>& secret, const std::string& label, const std::string& extra = "") {
  // The secret goes through a file because it is binary. The stream is a temporary, closed at the
  // end of its statement, so the bytes are on disk before the command reads them. `label` and
  // `extra` go into the shell command unquoted: the label must be a single word and `extra` must
  // begin with a space.
  testkit::TempDir dir;
  std::ofstream(dir / "secret", std::ios::binary)
      .write(reinterpret_cast<const char*>(secret.data()), static_cast<std::streamsize>(secret.size()));
  ASSERT_EQ(run("secret-tool store --label=" + label + " service " + std::string(di::device_key_service()) +
                " username " + std::string(di::kItemUsername) + extra + " < " + (dir / "secret").string()),
            0);
}

std::vector<std::uint8_t> plain_of(const DeviceKeyPair& pair) {
  const auto p = pair.to_plaintext_bytes();
  return {p.begin(), p.end()};
}

// Fixed seeds make the pair repeatable: 3 gives one seed of 3s and one of 4s, and 7 gives 7s and
// 8s, so the two pairs used here share nothing.
DeviceKeyPair fixed_pair(std::uint8_t s) {
  std::array<std::uint8_t, 32> a{}, b{};
  a.fill(s);
  b.fill(static_cast<std::uint8_t>(s + 1));
  return DeviceKeyPair::generate_raw(a, b);
}

TEST(DeviceKeyStore, AnEmptyKeyringGetsOneItemAndKeepsIt) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  // An empty keyring is a success without a value, not an error. That difference is what allows
  // load_or_create to make a key here and forbids it when loading fails.
  auto none = di::imp::load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto made = di::load_or_create();
  ASSERT_TRUE(made);
  const auto listing = item_listing();
  EXPECT_NE(listing.find("label = Kelo device signing key"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.service = " + std::string(di::device_key_service())), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.username = device-signing-key"), std::string::npos) << listing;
  const auto items = stored_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], plain_of(*made));

  // The second call must find the first key: both the pair and the number of items stay the same.
  auto again = di::load_or_create();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *made);
  EXPECT_EQ(stored_items().size(), 1u);
  auto loaded = di::imp::load();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE(**loaded == *made);

  // The binding claim's store proves the same key at rest.
  const auto& store = kelo_core::plugins::device_binding::secret_service_device_key_store();
  const auto proven = store.load_proven_at_rest("device_binding_claim");
  // Has to be an ASSERT, as std::get below throws if the variant holds anything else.
  ASSERT_TRUE(std::holds_alternative<kelo_core::plugins::device_binding::KeyAtRest>(proven));
  EXPECT_TRUE(std::get<kelo_core::plugins::device_binding::KeyAtRest>(proven).pair == *made);
  store.destroy();
  EXPECT_TRUE(stored_items().empty());
}

TEST(DeviceKeyStore, ADamagedItemIsCorruptAndLeftAlone) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  auto mismatched = plain_of(fixed_pair(3));
  mismatched[40] ^= 0x01;  // the stored Ed25519 public key no longer matches its seed
  // One secret on each side of 96 bytes, and one taken from a real pair with a single bit flipped,
  // so both the length and the match between the halves are tested.
  const std::vector<std::vector<std::uint8_t>> secrets = {
      std::vector<std::uint8_t>(95, 0x11), std::vector<std::uint8_t>(97, 0x11), mismatched};
  for (const auto& secret : secrets) {
    // Clears the item of the previous round, so that the secret planted next is the only one in
    // the keyring.
    di::imp::destroy();
    plant(secret, "damaged");
    auto loaded = di::imp::load();
    ASSERT_FALSE(loaded) << secret.size();
    EXPECT_EQ(loaded.error(), DeviceKeyError::Corrupt);
    auto made = di::load_or_create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), DeviceKeyError::Corrupt);
    // The damaged secret must still be there byte for byte: creating a key is for an empty keyring
    // only, and replacing the item would destroy what is left of the old key.
    EXPECT_EQ(stored_items(), std::vector<std::vector<std::uint8_t>>{secret}) << secret.size();
  }
}

TEST(DeviceKeyStore, ALockedItemIsNeverUnlockedReplacedOrPromptedFor) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  // The key has to be stored while the keyring is open; locking it afterwards gives an item that
  // exists but cannot be read.
  ASSERT_TRUE(di::load_or_create());
  keyring.lock_default();

  LogCapture log;
  // Started after the set-up, because storing the first key creates an item and that call would
  // otherwise be in the trace.
  BusMonitor monitor;
  auto loaded = di::imp::load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), DeviceKeyError::Backend);
  auto made = di::load_or_create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), DeviceKeyError::Backend);
  // Stopped before stored_items() runs, so the trace holds only the calls of the code under test.
  const std::string calls = monitor.stop();
  EXPECT_EQ(count(log, "device_key_locked"), 2u);
  // Shows that the monitor really recorded the calls; with an empty trace the checks for forbidden
  // ones would pass for nothing.
  EXPECT_NE(calls.find("member=SearchItems"), std::string::npos) << calls;
  for (const char* forbidden : {"member=Unlock", "member=Prompt", "member=CreateItem"})
    EXPECT_EQ(calls.find(forbidden), std::string::npos) << forbidden << calls;
  EXPECT_EQ(stored_items().size(), 1u);
}

TEST(DeviceKeyStore, TwoItemsLoadOneAndDestroyRemovesBoth) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::Unlocked);
  // Ours, and another client's with the same two attributes and one more of
  // its own, so that neither replaces the other.
  ASSERT_TRUE(di::imp::store(fixed_pair(3)));
  plant(plain_of(fixed_pair(7)), "second", " origin other-client");
  const auto items = stored_items();
  ASSERT_EQ(items.size(), 2u);
  auto loaded = di::imp::load();
  ASSERT_TRUE(loaded && loaded->has_value());
  // The first the service lists.
  EXPECT_EQ(plain_of(**loaded), items[0]);
  LogCapture log;
  // Must remove every item with the two attributes, the other client's too: one left behind would
  // be loaded as the device key next time.
  di::imp::destroy();
  EXPECT_TRUE(stored_items().empty());
  EXPECT_EQ(count(log, "device-key keychain operation"), 1u);
  EXPECT_EQ(count(log, "refused"), 0u);
}

TEST(DeviceKeyStore, NoServiceOnTheBusMeansNoStoreAndNoNewKey) {
  ON_PRIVATE_BUS();
  PrivateKeyring keyring(PrivateKeyring::Keyring::None);
  LogCapture log;
  // A missing service is an error and not an empty result, so load_or_create stops here instead of
  // making a key it could not keep.
  EXPECT_EQ(di::imp::load().error(), DeviceKeyError::Unsupported);
  EXPECT_EQ(di::load_or_create().error(), DeviceKeyError::Unsupported);
  EXPECT_EQ(di::imp::store(fixed_pair(3)).error(), DeviceKeyError::Unsupported);
  di::imp::destroy();
  // One line from each of the four calls: load, load_or_create, store and destroy.
  EXPECT_EQ(count(log, "no Secret Service on this session bus; the device key has no OS store"), 4u);
  EXPECT_EQ(count(log, "unavailable"), 1u);
}

TEST(DeviceKeyPin, WipeRemovesWhatItCanAndSaysWhenItCouldNot) {
  testkit::TempDir dir;
  // Declared before the I/O object built on it, so it is destroyed after it.
  kelo::runtime::Runtime runtime{{.workers = 1, .blocking = 1}};
  const kelo_format::StdVaultIo io{runtime};
  // Nothing to remove counts as success.
  EXPECT_TRUE(pin::wipe(io, dir.path()));
  EXPECT_EQ(pin::sealed_path(dir.path()), dir / "device-key.sealed");
  EXPECT_EQ(pin::attempts_path(dir.path()), dir / "device-key.attempts");

  std::ofstream(dir / "device-key.attempts") << "3";
  // A directory in the sealed file's place cannot be removed as a file.
  std::filesystem::create_directories(dir / "device-key.sealed" / "inner");
  // The wipe reports the failure but does not stop at it: the attempts file is gone although the
  // sealed path could not be removed.
  EXPECT_FALSE(pin::wipe(io, dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "device-key.attempts"));
  EXPECT_TRUE(std::filesystem::exists(dir / "device-key.sealed"));
}

}  // namespace

}  // namespace device_key_store_test
