/*
 * Drives the vault label code against real files in per-test directories and an in-memory
 * keychain. A label is sealed into vault.label under a key kept in the keychain by vault id,
 * either directly with write_label or through persist_label_from_host, which first consults the
 * switch in vault-names.json. Turning that switch on erases labels, their keys and the account
 * record, and the switch is stored only when the erase succeeded. The tests share the fixture's
 * host, io and keychain, and bend them midway to force failures. A LogCapture has to exist before
 * the call whose log lines it counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "device_records_fixture.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/plugins/vault_label/key.hpp"
#include "kelo_core/plugins/vault_label/store.hpp"
#include "kelo_core/plugins/vault_label/writeback.hpp"

namespace vault_label_test {

namespace {

namespace vl = kelo_core::vault_label;
using device_records::DeviceRecords;
using device_records::LogCapture;
using device_records::vault_id;
using kelo_core::testing::MemoryKeychain;
using testkit::put_file;
using testkit::read_text;
using Op = MemoryKeychain::Op;

// Copies the key into a plain vector so that it compares directly with the byte vectors the
// keychain's items() hands out.
std::vector<std::uint8_t> key_bytes(const vl::LabelKey& k) { return {k.begin(), k.end()}; }

class VaultLabel : public DeviceRecords {
 protected:
  // This must be the file that hide_vault_names_from_host finds through host. The tests write it
  // here and then expect the host-based calls to see the change.
  std::filesystem::path switch_path() const { return config() / "vault-names.json"; }
  // The vault id comes from n and not from root, so the caller has to pair them. The key looked up
  // is the one currently in the fixture's keychain, which lets a test swap or remove it between
  // reads.
  vl::LabelReadOutcome read(const std::filesystem::path& root, int n) {
    return vl::read_label(io, keychain(), root, vault_id(n));
  }
};

// --- keys ---------------------------------------------------------------------

TEST_F(VaultLabel, KeysMissingMalformedReplacedAndUnavailable) {
  const auto id = vault_id(1);
  EXPECT_EQ(vl::existing_key(keychain(), id).error().kind, vl::LabelErrorKind::KeyMissing);

  // A 16-byte entry reads as missing, and get_or_create replaces it.
  keychain().add_item(id.to_string(), std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(vl::existing_key(keychain(), id).error().kind, vl::LabelErrorKind::KeyMissing);
  auto key = vl::get_or_create_key(keychain(), id);
  ASSERT_TRUE(key);
  // items() lists every entry under one name, so a new key stored beside the 16-byte one would
  // show as size 2. The stored bytes must also equal the returned key, or a later read could not
  // open what was sealed with it.
  ASSERT_EQ(keychain().items(id.to_string()).size(), 1u);
  EXPECT_EQ(keychain().items(id.to_string())[0], key_bytes(*key));
  EXPECT_EQ(key_bytes(*vl::existing_key(keychain(), id)), key_bytes(*key));

  // No keyring: nothing is drawn or stored.
  keychain().reset();
  // The earlier replacement already stored a key, so the count of zero stores below speaks only of
  // calls made since the reset.
  keychain().set_unavailable(true);
  EXPECT_EQ(vl::get_or_create_key(keychain(), vault_id(2)).error().kind, vl::LabelErrorKind::KeychainUnavailable);
  EXPECT_EQ(keychain().calls(Op::Store), 0);
}

TEST_F(VaultLabel, TwoCreatorsOfOneKeyAgreeOnIt) {
  // Each get waits long enough for the other thread to get too: without the
  // creation lock both would find the entry absent and store their own key.
  keychain().set_hook([](Op op, const std::string&) {
    // Only Get is slowed. The lambda keeps no state, so both threads can run it at once.
    if (op == Op::Get) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  const auto id = vault_id(3);
  std::vector<std::uint8_t> a, b;
  std::thread t1([&] { a = key_bytes(*vl::get_or_create_key(keychain(), id)); });
  std::thread t2([&] { b = key_bytes(*vl::get_or_create_key(keychain(), id)); });
  // Both joins come before a and b are read, since the threads write them without any lock of
  // their own.
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // One entry, equal to a, and a single store show that the second creator took up the first one's
  // key and did not overwrite it with an equal count of entries.
  EXPECT_EQ(keychain().items(id.to_string()), std::vector<std::vector<std::uint8_t>>{a});
  EXPECT_EQ(keychain().calls(Op::Store), 1);
}

// --- the label file -------------------------------------------------------------

TEST_F(VaultLabel, LabelRoundTripAndLimits) {
  const auto root = make_vault(vault_id(1));
  // A vault without a label file is a normal state with its own outcome, apart from a file that
  // cannot be opened and a keychain that cannot be reached.
  EXPECT_TRUE(std::holds_alternative<vl::LabelAbsent>(read(root, 1)));

  // The text has 11 characters but 14 bytes in UTF-8 (two for ö, three for the dash), so the round
  // trip also covers multi-byte text.
  ASSERT_TRUE(vl::write_label(io, keychain(), root, vault_id(1), "Työ — notes"));
  auto got = read(root, 1);
  ASSERT_TRUE(std::holds_alternative<vl::LabelText>(got));
  EXPECT_EQ(std::get<vl::LabelText>(got).text, "Työ — notes");
  EXPECT_EQ(testkit::file_mode(root / "vault.label"), 0600u);

  // 4096 bytes pass; 4097 are refused and the old file stays.
  ASSERT_TRUE(vl::write_label(io, keychain(), root, vault_id(1), std::string(4096, 'a')));
  // The sealed bytes are kept, so a refused write that had truncated or replaced the file would
  // show in the comparison below.
  const auto before = read_text(root / "vault.label");
  EXPECT_EQ(vl::write_label(io, keychain(), root, vault_id(1), std::string(4097, 'a')).error().kind,
            vl::LabelErrorKind::LabelTooLong);
  EXPECT_EQ(read_text(root / "vault.label"), before);
  // write_label refuses an empty label, while persist_label_from_host takes one as a request to
  // remove the file.
  EXPECT_EQ(vl::write_label(io, keychain(), root, vault_id(1), "").error().kind, vl::LabelErrorKind::EmptyLabel);

  // Sealed for another vault id: does not open there.
  const auto other = make_vault(vault_id(2));
  std::filesystem::copy_file(root / "vault.label", other / "vault.label");
  // The second vault gets the first vault's key as well. A lacking or different key can then not
  // be the reason for the failure, which leaves the vault id alone.
  keychain().add_item(vault_id(2).to_string(), keychain().items(vault_id(1).to_string())[0]);
  LogCapture log;
  EXPECT_TRUE(std::holds_alternative<vl::LabelUnreadable>(read(other, 2)));
  EXPECT_EQ(log.count(R"(kind="vault_id_mismatch")"), 1u);
}

TEST_F(VaultLabel, UnreadableAndUnavailableOutcomes) {
  const auto root = make_vault(vault_id(1));
  ASSERT_TRUE(vl::write_label(io, keychain(), root, vault_id(1), "Work"));
  // The good file is kept so that each block below can start from it and change one thing only.
  const auto sealed = read_text(root / "vault.label");

  {  // A flipped ciphertext byte.
    auto flipped = sealed;
    // Flipping the lowest bit of the last byte keeps the length, so the read gets as far as
    // authentication and fails there. The cast is needed because the exclusive-or yields an int.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    put_file(root / "vault.label", flipped);
    LogCapture log;
    EXPECT_TRUE(std::holds_alternative<vl::LabelUnreadable>(read(root, 1)));
    EXPECT_EQ(log.count(R"(sealed vault label is unreadable; falling back stage="vault_label_read" kind="aead_fail")"), 1u);
  }
  // With the good file back, the next block's outcome depends on the key alone.
  put_file(root / "vault.label", sealed);
  {  // A 16-byte key: unreadable, and nothing logged.
    // The key is copied out before reset() empties the keychain, so that it can be put back at the
    // end of the block.
    const auto key = keychain().items(vault_id(1).to_string())[0];
    keychain().reset();
    keychain().add_item(vault_id(1).to_string(), std::vector<std::uint8_t>(16, 1));
    LogCapture log;
    // existing_key treats a key of this length as missing, but the label file is there, so the
    // outcome is unreadable and not absent.
    EXPECT_TRUE(std::holds_alternative<vl::LabelUnreadable>(read(root, 1)));
    EXPECT_TRUE(log.lines->empty());
    keychain().reset();
    keychain().add_item(vault_id(1).to_string(), key);
  }
  // File and key are both good again at this point, so the unreachable keychain is the only cause
  // left.
  keychain().set_unavailable(true);
  EXPECT_TRUE(std::holds_alternative<vl::LabelUnavailable>(read(root, 1)));
}

// --- the switch and the write-back ------------------------------------------------

TEST_F(VaultLabel, SwitchFileForms) {
  // An absent field means false, and a list is read by position: [true] hides, while [true,false]
  // has one element too many. A repeated field is a parse error, not a choice between the two
  // values.
  const struct {
    const char* text;
    std::optional<bool> hidden;  // none: Parse
  } cases[] = {
      {R"({"hidden":true})", true},
      {R"({"hidden":false})", false},
      {R"({})", false},
      {R"({"other":[1,{"x":null}],"hidden":true})", true},
      {R"([true])", true},
      {R"([true,false])", std::nullopt},
      {R"({"hidden":true,"hidden":false})", std::nullopt},
      {R"({"hidden":"yes"})", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    put_file(switch_path(), c.text);
    auto got = vl::read_hide_vault_names(io, switch_path());
    // This asks whether a value is expected, not whether it is true: the row with "hidden":false
    // holds an optional containing false and takes this branch.
    if (c.hidden) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.hidden) << c.text;
      EXPECT_EQ(vl::hide_vault_names_from_host(host, io)->hidden, *c.hidden) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind, vl::HideVaultNamesErrorKind::Parse) << c.text;
      // An unreadable switch is reported as on.
      EXPECT_TRUE(vl::hide_vault_names_from_host(host, io)->hidden) << c.text;
    }
  }
  // A file that is absent means names are shown, unlike a file that cannot be parsed, which counts
  // as hidden.
  std::filesystem::remove(switch_path());
  EXPECT_FALSE(*vl::read_hide_vault_names(io, switch_path()));
}

TEST_F(VaultLabel, WriteBackFollowsTheSwitch) {
  const auto root = make_vault(vault_id(1));
  // No switch file exists yet, so names are not hidden and the write goes through.
  vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), "Work");
  ASSERT_TRUE(std::holds_alternative<vl::LabelText>(read(root, 1)));

  // An empty label removes the file; removing it again is no error.
  vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), "");
  EXPECT_FALSE(std::filesystem::exists(root / "vault.label"));
  {
    LogCapture log;
    // No label at all takes the same removal path as an empty one, and here the file is already
    // gone.
    vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), std::nullopt);
    EXPECT_EQ(log.count("vault_label_writeback"), 0u);
  }

  // Hidden, or an unreadable switch: nothing written, removed or logged.
  vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), "Work");
  const auto before = read_text(root / "vault.label");
  // The first text hides explicitly, the second counts as hidden because it does not parse. Both a
  // rename and a removal are tried, as either one could change the file.
  for (const char* text : {R"({"hidden":true})", "garbage"}) {
    put_file(switch_path(), text);
    LogCapture log;
    vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), "Renamed");
    vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), std::nullopt);
    EXPECT_EQ(read_text(root / "vault.label"), before);
    EXPECT_TRUE(log.lines->empty());
  }

  // A failure is logged with its code and leaves the previous file.
  put_file(switch_path(), R"({"hidden":false})");
  LogCapture log;
  // 5000 bytes is over the 4096-byte limit. The call hands nothing back to the test, so the log
  // line is how the failure is seen.
  vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), std::string(5000, 'x'));
  EXPECT_EQ(log.count(R"(stage="vault_label_writeback" kind="label_too_long")"), 1u);
  EXPECT_EQ(read_text(root / "vault.label"), before);
  // Without a config directory the switch cannot even be located. That is logged, whereas a switch
  // that is found but does not parse stays silent.
  host.set_app_config_dir(std::nullopt);
  vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), "Work");
  EXPECT_EQ(log.count(R"(kind="flag_path_unresolved")"), 1u);
}

TEST_F(VaultLabel, HidingErasesEveryLabelAndTheAccountRecord) {
  std::vector<std::filesystem::path> roots;
  for (int n = 1; n <= 3; ++n) {
    roots.push_back(make_vault(vault_id(n)));
    ASSERT_TRUE(vl::write_label(io, keychain(), roots.back(), vault_id(n), "Vault " + std::to_string(n)));
  }
  put_file(config() / "account.json", "sealed");
  // This entry is not a label key, yet hiding must remove it together with account.json.
  keychain().add_item("account-record", std::vector<std::uint8_t>(32, 1));

  LogCapture log;
  auto set = vl::set_hide_vault_names_from_host(host, io, true);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->hidden);
  EXPECT_EQ(read_text(switch_path()), R"({"hidden":true})");
  for (const auto& r : roots) EXPECT_FALSE(std::filesystem::exists(r / "vault.label"));
  // One check covers the three label keys and the account record's entry, since names() lists the
  // whole keychain.
  EXPECT_TRUE(keychain().names().empty());
  EXPECT_FALSE(std::filesystem::exists(config() / "account.json"));
  // The count is of vaults: the account record is erased too but does not raise it to four.
  EXPECT_EQ(log.count(R"(event="vault_labels_erased" swept=3 failed=0)"), 1u);
  EXPECT_EQ(log.count(R"(event="hide_vault_names_set" hidden=true)"), 1u);

  // Turning it off restores nothing.
  ASSERT_TRUE(vl::set_hide_vault_names_from_host(host, io, false));
  EXPECT_EQ(read_text(switch_path()), R"({"hidden":false})");
  for (const auto& r : roots) EXPECT_FALSE(std::filesystem::exists(r / "vault.label"));
}

TEST_F(VaultLabel, HidingThatFailsPartWayKeepsTheSwitch) {
  std::vector<std::filesystem::path> roots;
  for (int n = 1; n <= 3; ++n) {
    roots.push_back(make_vault(vault_id(n)));
    ASSERT_TRUE(vl::write_label(io, keychain(), roots.back(), vault_id(n), "V"));
  }
  put_file(switch_path(), R"({"hidden":false})");
  // The refusal hits the second of three vaults, so the result shows whether the sweep goes on
  // after a failure.
  keychain().fail_remove_of(vault_id(2).to_string());
  LogCapture log;
  auto set = vl::set_hide_vault_names_from_host(host, io, true);
  ASSERT_FALSE(set);
  EXPECT_EQ(vl::to_json_value(set.error()).dump(), R"({"kind":"EraseIncomplete"})");
  // Vault 2 counts as failed although its file is gone, because its key stayed behind.
  EXPECT_EQ(log.count("swept=2 failed=1"), 1u);
  for (const auto& r : roots) EXPECT_FALSE(std::filesystem::exists(r / "vault.label"));
  EXPECT_EQ(keychain().names(), std::vector<std::string>{vault_id(2).to_string()});
  EXPECT_EQ(read_text(switch_path()), R"({"hidden":false})");

  // No keyring at all: the files still go, the switch is not written.
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(vl::write_label(io, keychain(), roots[n - 1], vault_id(n), "V"));
  // The keyring goes away only after the labels are written, since write_label needs it for the
  // key.
  keychain().set_unavailable(true);
  set = vl::set_hide_vault_names_from_host(host, io, true);
  ASSERT_FALSE(set);
  EXPECT_EQ(vl::to_json_value(set.error()).dump(), R"({"kind":"KeychainUnavailable"})");
  for (const auto& r : roots) EXPECT_FALSE(std::filesystem::exists(r / "vault.label"));
  EXPECT_EQ(read_text(switch_path()), R"({"hidden":false})");
}

TEST_F(VaultLabel, NoLabelSurvivesHidingStartedDuringAWriteBack) {
  const auto root = make_vault(vault_id(1));
  // The write-back reads the switch, then stalls in the keychain; hiding
  // starts meanwhile. Without the switch lock the label would be written
  // after the erase.
  std::latch in_keychain(1);
  std::atomic<bool> first{true};
  keychain().set_hook([&](Op op, const std::string& name) {
    // The exchange runs only for a Get of this vault's key and lets just the first one through.
    // Later Gets neither stall nor count the latch down a second time, which would take it below
    // zero.
    if (op == Op::Get && name == vault_id(1).to_string() && first.exchange(false)) {
      in_keychain.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread writer([&] { vl::persist_label_from_host(host, io, root, keychain(), vault_id(1), "Work"); });
  // Past this point the write-back is known to be inside the keychain call, so hiding really does
  // start in the middle of it.
  in_keychain.wait();
  ASSERT_TRUE(vl::set_hide_vault_names_from_host(host, io, true));
  // The file and key are checked after the join, when the write-back can no longer add anything.
  writer.join();
  EXPECT_FALSE(std::filesystem::exists(root / "vault.label"));
  EXPECT_TRUE(keychain().items(vault_id(1).to_string()).empty());
}

TEST_F(VaultLabel, KeychainStatusProbes) {
  EXPECT_TRUE(vl::vault_label_keychain_status().available);
  EXPECT_TRUE(keychain().names().empty());  // the probe is deleted after a success too
  EXPECT_EQ(vl::to_json_value(vl::KeychainStatusView{true}).dump(), R"({"available":true})");

  keychain().fail_next(Op::Store, 1);  // one refusal: the second try decides
  EXPECT_TRUE(vl::keychain_status_with(keychain()));
  // Two refusals use up both tries, so the keychain is reported as unavailable.
  keychain().fail_next(Op::Store, 2);
  EXPECT_FALSE(vl::keychain_status_with(keychain()));
  keychain().set_unavailable(true);
  EXPECT_FALSE(vl::keychain_status_with(keychain()));
  EXPECT_TRUE(keychain().names().empty());
}

TEST_F(VaultLabel, ForgetRemovesKeyAndFileAndErrorsAreCommandJson) {
  const auto root = make_vault(vault_id(1));
  ASSERT_TRUE(vl::write_label(io, keychain(), root, vault_id(1), "V"));
  vl::forget_label(io, keychain(), root, vault_id(1));
  EXPECT_FALSE(std::filesystem::exists(root / "vault.label"));
  EXPECT_TRUE(keychain().names().empty());

  // The keys come out in alphabetical order because nlohmann's default object is a sorted map,
  // hence detail before kind.
  EXPECT_EQ(vl::to_json_value(vl::HideVaultNamesError::io_failure(kelo_format::IoFailureKind::NoSpace)).dump(),
            R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(vl::to_json_value(vl::HideVaultNamesView{true}).dump(), R"({"hidden":true})");
  // A switch that cannot be located is an error here, while one that does not parse is reported as
  // hidden.
  host.set_app_config_dir(std::nullopt);
  EXPECT_EQ(vl::hide_vault_names_from_host(host, io).error(),
            vl::HideVaultNamesError::io_failure(kelo_format::IoFailureKind::Other));
}

}  // namespace

}  // namespace vault_label_test
