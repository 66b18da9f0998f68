/*
 * Tests the account record, a sealed account.json that maps account ids to vault ids, together
 * with its keychain key and the fields stamped into vault meta. The format tests seal plaintext by
 * hand with a fixed key and nonce, then open it or compare bytes. The fixture tests lay out
 * vaults, a key or a stored record, call the store, and look at the result, the file and the
 * keychain. A test that writes a record sealed with kKey calls install_key first, as the store
 * takes its key from the keychain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/account.hpp"
#include "account/key.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/labels.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "testkit/oracle.hpp"
#include "unlock_fixtures.hpp"
#include "kelo_core/plugins/account/store.hpp"

namespace account_record_test {

namespace {

namespace acc = kelo_core::account;
using device_records::DeviceRecords;
using device_records::LogCapture;
using device_records::vault_id;
using kelo_core::testing::MemoryKeychain;
using Bytes = std::vector<std::uint8_t>;

// The key runs from A0 to BF and the nonce below counts in threes from 0 to 69. Fixed values make
// sealing repeatable, so whole files can be compared byte for byte.
constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();
constexpr std::array<std::uint8_t, 24> kNonce = [] {
  std::array<std::uint8_t, 24> n{};
  for (std::size_t i = 0; i < 24; ++i) n[i] = static_cast<std::uint8_t>(i * 3);
  return n;
}();

// Fills the id with one byte, so account_id(0x11) prints as 32 times the digit 1 and is easy to
// spot in JSON.
acc::AccountId account_id(std::uint8_t b) {
  acc::AccountId id{};
  id.fill(b);
  return id;
}

// A record file around any plaintext, sealed as the store seals.
Bytes seal_plain(std::string_view plaintext, std::uint8_t version = 1) {
  const std::span<const std::uint8_t> p(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  // The version parameter goes into neither the plaintext nor the associated data. A file made
  // with version 2 therefore still decrypts, and it takes a check of the header byte to refuse it.
  auto sealed = protocol::aead::aead_seal_ctx(kKey, kNonce, p,
                                              protocol::labels::bytes_of(protocol::labels::AAD_ACCOUNT_RECORD));
  // The header is 4 magic bytes, 1 version byte and the 24-byte nonce, 29 bytes in all, followed
  // by the sealed bytes.
  Bytes out = {'K', 'L', 'A', 'C', version};
  out.insert(out.end(), kNonce.begin(), kNonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

class AccountRecord : public DeviceRecords {
 protected:
  void install_key() { keychain().add_item("account-record", Bytes(kKey.begin(), kKey.end())); }
  // Opens the file with the key the keychain holds now, so it also works after the store has made
  // its own key. A record that does not open gives an empty list, which the callers catch by
  // checking the size.
  std::vector<acc::Account> read_record() {
    auto bytes = io.read(config() / "account.json");
    EXPECT_TRUE(bytes);
    auto key = acc::existing_key(keychain());
    EXPECT_TRUE(key);
    return acc::open_record(key->span(), *bytes).value_or(std::vector<acc::Account>{});
  }
  acc::StoreResult<acc::AccountId> ensure(int n) {
    return acc::ensure_vault_membership(io, data(), config(), keychain(), vault_id(n));
  }
};

TEST(AccountRecordFormat, FixedVectorOpensWithAnIndependentDecoder) {
  const std::vector<acc::Account> accounts = {{account_id(0x11), {vault_id(1), vault_id(2)}},
                                              {account_id(0xAB), {vault_id(3)}}};
  auto file = acc::seal_record(kKey, accounts, kNonce);
  ASSERT_TRUE(file);
  EXPECT_EQ(*acc::open_record(kKey, *file), accounts);
  // Byte for byte the same as sealing the documented plaintext by hand.
  const std::string plaintext =
      R"({"accounts":[{"account_id":"11111111111111111111111111111111","vaults":["0190f3a0-0000-7000-8000-000000000001",)"
      R"("0190f3a0-0000-7000-8000-000000000002"]},{"account_id":"abababababababababababababababab","vaults":)"
      R"(["0190f3a0-0000-7000-8000-000000000003"]}],"version":1})";
  // With the same key and nonce, equal files mean equal plaintext, so this also pins the key
  // order, the missing spaces and the lower-case hex.
  EXPECT_EQ(*file, seal_plain(plaintext));
  // 29 is the header and 32 is what sealing adds to the plaintext.
  EXPECT_EQ(file->size(), 29u + plaintext.size() + 32u);

  // The decoder is a script run as a separate process. Where it cannot run, the test fails instead
  // of being skipped.
  ASSERT_TRUE(testkit::oracles_available());
  nlohmann::json req = {{"kind", "account_record"},
                        {"file_hex", kelo::hex::encode_lower(*file)},
                        {"key_hex", kelo::hex::encode_lower(kKey)},
                        {"aad_label", std::string(protocol::labels::AAD_ACCOUNT_RECORD)}};
  const auto r = testkit::run_oracle("vault_format_decode.mjs", req.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // If the answer has no plaintext key, value falls back to the whole output, so the failure
  // message shows what the decoder printed.
  EXPECT_EQ(nlohmann::json::parse(r.out).value("plaintext", r.out), plaintext);
}

TEST(AccountRecordFormat, WhatIsNotARecordOpensToNothing) {
  const std::string good_id = "0190f3a0-0000-7000-8000-000000000001";
  // Sealing {} gives 29 + 2 + 32 = 63 bytes. Cut to 60 it is one byte short of the 61 that header
  // and sealing overhead need even for an empty plaintext.
  const auto empty_object = seal_plain(R"({})");
  // The cases with altered JSON are sealed with the right key and header, so they decrypt, and the
  // refusal has to come from reading the plaintext.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"version byte 2", seal_plain(R"({"accounts":[],"version":1})", 2)},
      {"upper-case account id",
       seal_plain(R"({"accounts":[{"account_id":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","vaults":[]}],"version":1})")},
      {"31-character account id",
       seal_plain(R"({"accounts":[{"account_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","vaults":[]}],"version":1})")},
      {"version 2", seal_plain(R"({"accounts":[],"version":2})")},
      {"bad vault id",
       seal_plain(R"({"accounts":[{"account_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","vaults":["x"]}],"version":1})")},
      {"repeated key", seal_plain(R"({"accounts":[],"accounts":[],"version":1})")},
      {"no accounts", seal_plain(R"({"version":1})")},
      {"trailing bytes", seal_plain(R"({"accounts":[],"version":1} x)")},
      {"60 bytes", Bytes(empty_object.begin(), empty_object.begin() + 60)},
  };
  for (const auto& c : cases) EXPECT_FALSE(acc::open_record(kKey, c.file)) << c.name;
  auto magic = seal_plain(R"({"accounts":[],"version":1})");
  // The unchanged file has to open first; this proves that the altered magic byte alone causes the
  // refusal below.
  EXPECT_TRUE(acc::open_record(kKey, magic));
  magic[3] = 'X';
  EXPECT_FALSE(acc::open_record(kKey, magic));
  // Unknown keys are ignored.
  EXPECT_EQ(acc::open_record(kKey, seal_plain(R"({"x":{"y":[1]},"accounts":[{"z":0,"account_id":)"
                                             R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","vaults":[")" +
                                             good_id + R"("]}],"version":1})"))
                ->at(0)
                .vaults,
            std::vector<kelo_core::VaultId>{vault_id(1)});
}

TEST_F(AccountRecord, FirstMembershipWritesOneAccountOfEveryVault) {
  // Created out of order, so that the ascending list expected below cannot simply be the order of
  // creation.
  for (int n : {3, 1, 2}) make_vault(vault_id(n));
  LogCapture log;
  // Vault 2 is the one asked for, but with no record yet the new account takes in all three vaults
  // found on disk.
  auto id = ensure(2);
  ASSERT_TRUE(id);
  const auto record = read_record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].account_id, *id);
  EXPECT_EQ(record[0].vaults, (std::vector<kelo_core::VaultId>{vault_id(1), vault_id(2), vault_id(3)}));
  EXPECT_EQ(testkit::file_mode(config() / "account.json"), 0600u);
  EXPECT_EQ(log.count(R"(event="account_record_written")"), 1u);

  // Listed and read: the id comes back and nothing is written.
  const auto before = testkit::read_text(config() / "account.json");
  EXPECT_EQ(*ensure(3), *id);
  EXPECT_EQ(testkit::read_text(config() / "account.json"), before);
}

TEST_F(AccountRecord, ReconcileFollowsTheDisk) {
  install_key();
  for (int n : {1, 2, 4}) make_vault(vault_id(n));
  // Vault 3 vanished; the second account lists only vanished vaults; 4 is
  // listed by no account.
  const std::vector<acc::Account> stored = {{account_id(1), {vault_id(1), vault_id(3), vault_id(2)}},
                                            {account_id(2), {vault_id(9)}}};
  // The record is written directly rather than through ensure, so it can hold a state that no
  // longer matches the disk.
  ASSERT_TRUE(io.write(config() / "account.json", *acc::seal_record(kKey, stored, kNonce),
                       kelo_format::WriteOptions::vault_file()));
  auto loaded = acc::load_account_tracked(io, data(), config(), keychain());
  ASSERT_TRUE(loaded);
  // The origin tells where the record came from, not whether it was changed: it stays Loaded
  // although reconciling altered the lists.
  EXPECT_EQ(loaded->origin, acc::Origin::Loaded);
  // Account 1 loses vault 3 and keeps 1 and 2. Account 2 is left with no vault and is dropped.
  // That leaves one account, which vault 4 joins.
  EXPECT_EQ(loaded->accounts,
            (std::vector<acc::Account>{{account_id(1), {vault_id(1), vault_id(2), vault_id(4)}}}));
  auto listed = acc::account_list(host, io);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(acc::to_json_value((*listed)[0]).dump(),
            R"({"id":"01010101010101010101010101010101","vaults":["0190f3a0-0000-7000-8000-000000000001",)"
            R"("0190f3a0-0000-7000-8000-000000000002","0190f3a0-0000-7000-8000-000000000004"]})");
}

TEST_F(AccountRecord, ANewVaultJoinsTheAccountOfTheMostRecentUnlock) {
  // A single account takes the new vault even when the recent vault, 7, is not in its list. With
  // two accounts the recent vault must be listed by one of them, otherwise a new id is made.
  const struct {
    const char* name;
    std::vector<acc::Account> accounts;
    std::optional<int> most_recent;
    std::optional<acc::AccountId> expected;  // none: a new account
  } cases[] = {
      {"two accounts, recent in the second", {{account_id(1), {vault_id(1)}}, {account_id(2), {vault_id(2)}}}, 2,
       account_id(2)},
      {"recent listed by none", {{account_id(1), {vault_id(1)}}, {account_id(2), {vault_id(2)}}}, 7, std::nullopt},
      {"no recent vault", {{account_id(1), {vault_id(1)}}, {account_id(2), {vault_id(2)}}}, std::nullopt,
       std::nullopt},
      {"exactly one account", {{account_id(1), {vault_id(1)}}}, 7, account_id(1)},
  };
  for (const auto& c : cases) {
    std::optional<kelo_core::VaultId> recent;
    if (c.most_recent) recent = vault_id(*c.most_recent);
    auto id = acc::account_id_for_new_vault(c.accounts, recent);
    ASSERT_TRUE(id) << c.name;
    if (c.expected) {
      EXPECT_EQ(*id, *c.expected) << c.name;
    } else {
      // A new id cannot be known in advance, so the test asks just that it differs from the ids
      // already in use.
      for (const auto& a : c.accounts) EXPECT_NE(*id, a.account_id) << c.name;
    }
  }
  // Ties go to the later registry entry; entries without a time never win.
  const std::vector<kelo_core::vault_registry::RegistryEntry> entries = {
      {5, vault_id(1)}, {9, vault_id(2)}, {9, vault_id(3)}, {std::nullopt, vault_id(4)}};
  // Vaults 2 and 3 share the highest time, 9, and 3 comes later. Vault 4 is last of all but has no
  // time.
  EXPECT_EQ(acc::most_recent_vault(entries), vault_id(3));
  EXPECT_FALSE(acc::most_recent_vault({{std::nullopt, vault_id(1)}}));
}

TEST_F(AccountRecord, MembershipOfAVaultNotYetListedUsesTheRegistry) {
  install_key();
  make_vault(vault_id(1));
  make_vault(vault_id(2));
  const std::vector<acc::Account> stored = {{account_id(1), {vault_id(1)}}, {account_id(2), {vault_id(2)}}};
  ASSERT_TRUE(io.write(config() / "account.json", *acc::seal_record(kKey, stored, kNonce),
                       kelo_format::WriteOptions::vault_file()));
  // Makes vault 2 the most recent unlock, which steers vault 5 to account 2. With two accounts and
  // no recent vault, a new account would be the answer.
  kelo_core::vault_registry::record_unlock(data(), vault_id(2), 1000);
  // Vault 5 is being created: no directory yet, so reconcile cannot list it.
  auto id = ensure(5);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, account_id(2));
  // Written whole; vault 5 is gone again once the record is reconciled with a
  // disk that does not hold it, so look at the file itself.
  auto bytes = io.read(config() / "account.json");
  EXPECT_EQ(*acc::open_record(kKey, *bytes),
            (std::vector<acc::Account>{{account_id(1), {vault_id(1)}}, {account_id(2), {vault_id(2), vault_id(5)}}}));
}

TEST_F(AccountRecord, AnUnreadableRecordIsNeverOverwritten) {
  make_vault(vault_id(1));
  keychain().add_item("account-record", Bytes(16, 7));
  // 80 bytes is above the 61-byte minimum of a record, so the file is not refused for being short.
  // The key above has 16 bytes where a record key has 32.
  testkit::put_file(config() / "account.json", std::string(80, 'x'));
  auto loaded = acc::load_account_tracked(io, data(), config(), keychain());
  ASSERT_TRUE(loaded);
  // Loading still succeeds, with accounts made from the vaults on disk, but ensure must refuse,
  // because writing that list would destroy the stored record.
  EXPECT_EQ(loaded->origin, acc::Origin::Rebuilt);
  EXPECT_EQ(ensure(1).error().kind, acc::AccountStoreErrorKind::RecordUnreadable);
  EXPECT_EQ(testkit::read_text(config() / "account.json"), std::string(80, 'x'));
  // The key must stay as well as the file: neither may be replaced while the record is there.
  EXPECT_EQ(keychain().items("account-record"), std::vector<Bytes>{Bytes(16, 7)});
  // account_list still shows the vaults, under a rebuilt account.
  ASSERT_EQ(acc::account_list(host, io)->size(), 1u);

  // Without the file the next write replaces the short key and seals with a new one.
  std::filesystem::remove(config() / "account.json");
  ASSERT_TRUE(ensure(1));
  // One item and not two, since the keychain's store replaces what the name held before.
  ASSERT_EQ(keychain().items("account-record").size(), 1u);
  EXPECT_EQ(keychain().items("account-record")[0].size(), 32u);
  EXPECT_EQ(read_record().size(), 1u);
}

TEST_F(AccountRecord, HiddenNamesAndNoKeychain) {
  make_vault(vault_id(1));
  // A names file that does not parse counts as hidden, just like one that says so.
  for (const char* text : {R"({"hidden":true})", "garbage"}) {
    testkit::put_file(config() / "vault-names.json", text);
    EXPECT_EQ(ensure(1).error().kind, acc::AccountStoreErrorKind::NamesHidden);
    EXPECT_TRUE(acc::account_list(host, io)->empty());
    EXPECT_FALSE(std::filesystem::exists(config() / "account.json"));
    // The names file is looked at before the keychain, so no key is even asked for in either
    // round.
    EXPECT_EQ(keychain().calls(MemoryKeychain::Op::Get), 0);
  }
  std::filesystem::remove(config() / "vault-names.json");
  keychain().set_unavailable(true);
  // The listing treats a missing keychain as no accounts, while ensure reports it as an error. The
  // names file had to go first, or NamesHidden would be the answer here too.
  EXPECT_TRUE(acc::account_list(host, io)->empty());
  EXPECT_EQ(ensure(1).error().kind, acc::AccountStoreErrorKind::KeychainUnavailable);
  EXPECT_FALSE(std::filesystem::exists(config() / "account.json"));

  // Without a config directory the listing does fail, unlike the empty list it gives for hidden
  // names or an unavailable keychain.
  host.set_app_config_dir(std::nullopt);
  EXPECT_EQ(acc::to_json_value(acc::account_list(host, io).error()).dump(), R"({"detail":"Other","kind":"Io"})");
  keychain().set_unavailable(false);
  EXPECT_EQ(acc::to_json_value(acc::to_command_error({acc::AccountStoreErrorKind::RecordUnreadable})).dump(),
            R"({"kind":"Backend"})");
}

TEST_F(AccountRecord, TwoFirstMembershipsAgreeOnTheAccount) {
  for (int n = 1; n <= 3; ++n) make_vault(vault_id(n));
  // Both would find no record and each write its own account with its own
  // random id, leaving one vault's sealed membership naming a lost account.
  keychain().set_hook([](MemoryKeychain::Op op, const std::string&) {
    if (op == MemoryKeychain::Op::Get) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // Both start as errors, so the assertion after the joins fails unless each thread has stored a
  // success. Each thread writes its own variable and the joins come before the reads, so no lock
  // is needed.
  acc::StoreResult<acc::AccountId> a = kelo::err(acc::AccountStoreError{});
  acc::StoreResult<acc::AccountId> b = a;
  std::thread t1([&] { a = ensure(1); });
  std::thread t2([&] { b = ensure(2); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // read_record asks the keychain too and would otherwise sleep in the hook.
  keychain().set_hook(nullptr);
  const auto record = read_record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].account_id, *a);
}

TEST(AccountStamping, OnlyAnNtv5WithoutTheFieldIsStamped) {
  const unlock_fixtures::Vault v;
  const auto hash = protocol::vault_meta_v0_2::parse_vault_meta_any(v.ntv5)->account_number_hash;
  const auto id = account_id(0x42);
  for (const Bytes* unchanged : {&v.klv1, &v.ntv6, &v.ntv7, &v.ntv8}) {
    EXPECT_EQ(acc::stamp_membership_field(v.root_key, id, hash.span(), *unchanged), *unchanged);
    EXPECT_EQ(acc::stamp_person_binding_field(v.root_key, id, hash.span(), *unchanged), *unchanged);
  }
  // Bytes that are no vault meta at all come back unchanged instead of causing an error.
  EXPECT_EQ(acc::stamp_membership_field(v.root_key, id, hash.span(), Bytes{1, 2, 3}), (Bytes{1, 2, 3}));

  const auto with_membership = acc::stamp_membership_field(v.root_key, id, hash.span(), v.ntv5);
  ASSERT_EQ(with_membership.size(), 417u);
  // Bit 0 of byte 5 marks that the membership field is present.
  EXPECT_EQ(with_membership[5] & 0x01, 0x01);
  // Already there: exactly the input.
  EXPECT_EQ(acc::stamp_membership_field(v.root_key, account_id(0x43), hash.span(), with_membership), with_membership);

  // The person binding goes at the end and keeps the membership field.
  const auto both = acc::stamp_person_binding_field(v.root_key, id, hash.span(), with_membership);
  // The binding adds 72 bytes to the 417, which makes 489.
  ASSERT_EQ(both.size(), 417u + 72u);
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_v0_2(both);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->membership && parsed->person_binding);
  EXPECT_EQ(acc::stamp_person_binding_field(v.root_key, id, hash.span(), both), both);
  // Membership after the binding keeps the binding.
  const auto binding_first = acc::stamp_person_binding_field(v.root_key, id, hash.span(), v.ntv5);
  auto reparsed = protocol::vault_meta_v0_2::parse_vault_meta_v0_2(
      acc::stamp_membership_field(v.root_key, id, hash.span(), binding_first));
  ASSERT_TRUE(reparsed);
  EXPECT_TRUE(reparsed->membership && reparsed->person_binding);
  // Being present is not enough: the binding must keep the value it had before the membership
  // field was put in.
  EXPECT_EQ(reparsed->person_binding, protocol::vault_meta_v0_2::parse_vault_meta_v0_2(binding_first)->person_binding);
}

}  // namespace

}  // namespace account_record_test
