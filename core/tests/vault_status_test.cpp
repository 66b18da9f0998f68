// The read-only vault commands: the active id and slot kind, the status of
// the current vault's vault.meta, person wrapping, the storage probe of the
// open vault and the vault list with its labels, icons, unlock times and
// publication flags.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/plugins/vault_label/store.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "unlock_rig.hpp"
#include "plugins/vault_open/unlock_steps.hpp"

namespace vault_status_test {
namespace {

namespace fs = std::filesystem;
namespace vu = kelo_core::plugins::vault_unlock;
using kelo_core::SlotKind;
using kelo_core::VaultId;
using kelo_format::IoFailureKind;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using unlock_fixtures::Bytes;
using unlock_rig::kVaultA;
using unlock_rig::kVaultB;
using unlock_rig::key_of;
using unlock_rig::LogCapture;
using unlock_rig::open_slot;
using unlock_rig::Rig;
using Health = vu::StorageHealth::State;



class FixedPublication : public vu::PublicationSource {
 public:
  explicit FixedPublication(fs::path published) : published_(std::move(published)) {}
  // Path equality compares the spelling and does not resolve anything, so the root handed in must
  // be built as the list builds it; rig.root() gives that form.
  bool published(const kelo_format::VaultIo&, const fs::path& root) const override { return root == published_; }

 private:
  fs::path published_;
};

// Walks one rig through three states: nothing open, vault B recovering, vault A unlocked. Each
// block relies on the slots installed by the one before, so the order matters.
TEST(VaultStatusCommands, NothingUnlocked) {
  Rig rig;
  EXPECT_EQ(vu::vault_active_id(rig.state), std::nullopt);
  EXPECT_FALSE(vu::vault_is_unlocked(rig.state));
  EXPECT_EQ(vu::vault_slot_kind_from_host(rig.state, std::nullopt), SlotKind::Empty);
  EXPECT_EQ(vu::probe_storage_health(rig.host, rig.disk, rig.state).state, Health::NotUnlocked);

  // The key values are arbitrary, because the test asks only for the kind of the slot.
  kelo_core::RecoveringMaterial recovering{key_of(3), key_of(4), {}, 0};
  ASSERT_TRUE(rig.state.install_recovering(kVaultB, std::move(recovering), rig.state.lock_ticket()));
  // A malformed or upper-case id is no id at all.
  for (const auto* text : {"not-a-vault", "0190F5A0-0000-7000-8000-00000000000B"})
    EXPECT_EQ(vu::vault_slot_kind_from_host(rig.state, text), SlotKind::Recovering) << text;
  // A well-formed id is looked up as itself, so A answers Empty although B is recovering. The
  // malformed ids above were answered like a missing id and found B.
  EXPECT_EQ(vu::vault_slot_kind_from_host(rig.state, kVaultA.to_string()), SlotKind::Empty);
  // A recovering vault is not an active one: its keys are in a slot, yet no id is reported.
  EXPECT_EQ(vu::vault_active_id(rig.state), std::nullopt);

  open_slot(rig.state, kVaultA);
  EXPECT_EQ(vu::vault_active_id(rig.state), kVaultA.to_string());
  EXPECT_TRUE(vu::vault_is_unlocked(rig.state));
  // The slot kind goes out as a bare JSON string, hence the escaped quotes, and not as an object
  // with a "kind" field like the status errors.
  EXPECT_EQ(nlohmann::json(vu::vault_slot_kind_from_host(rig.state, std::nullopt)).dump(), "\"Unlocked\"");
}

TEST(VaultStatusCommands, StatusOfTheCurrentVaultMeta) {
  struct Row {
    const char* name;
    std::optional<Bytes> meta;
    vu::VaultStatus want;
  };
  // No credential is involved here, only the shape of the file. Three bytes are too short for a
  // four-character magic and count as Corrupted, while an absent file is the ordinary answer
  // Missing and no error.
  const Row rows[] = {
      {"KLV1", unlock_fixtures::vault().klv1, vu::VaultStatus::Exists},
      {"NTV7", unlock_fixtures::vault().ntv7, vu::VaultStatus::Exists},
      {"three bytes", Bytes{'N', 'T', 'V'}, vu::VaultStatus::Corrupted},
      {"no vault.meta", std::nullopt, vu::VaultStatus::Missing},
  };
  for (const auto& row : rows) {
    Rig rig;
    // The directory is made for every row, so the last one tests a vault directory that lacks its
    // vault.meta.
    fs::create_directories(rig.root());
    if (row.meta) rig.put_meta(*row.meta);
    LogCapture log;
    const auto status = vu::vault_status_from_host(rig.host, rig.disk);
    ASSERT_TRUE(status) << row.name;
    EXPECT_EQ(*status, row.want) << row.name;
    // The bool on the right converts to 0 or 1: exactly one log line for the corrupted row and
    // none for the others.
    EXPECT_EQ(log.count("vault.meta probe rejected by parse_vault_meta"), row.want == vu::VaultStatus::Corrupted)
        << row.name;
  }
  {
    // Two vaults: the legacy directory is probed.
    Rig rig;
    // With one vault directory the probe takes that vault, as the rows above show. With two it
    // cannot choose, so the answer is Missing even though both hold a valid vault.meta.
    rig.put_meta(unlock_fixtures::vault().ntv5, kVaultA);
    rig.put_meta(unlock_fixtures::vault().ntv5, kVaultB);
    EXPECT_EQ(*vu::vault_status_from_host(rig.host, rig.disk), vu::VaultStatus::Missing);
  }
  Rig rig;
  rig.put_meta(unlock_fixtures::vault().ntv5);
  FaultyVaultIo faulty(rig.disk);
  // The fault hits the next read through the wrapper, while the file below is intact. A failed
  // read must come back as an error with its kind and must not be mistaken for Missing or
  // Corrupted.
  faulty.fail_next(Op::Read, IoFailureKind::PermissionDenied);
  LogCapture log;
  EXPECT_EQ(vu::vault_status_from_host(rig.host, faulty).error(), vu::VaultStatusError{IoFailureKind::PermissionDenied});
  EXPECT_EQ(log.count("vault.meta probe read failed"), 1u);
  // Without a data directory no file operation has failed, so the kind is Other. nlohmann::json
  // sorts object keys, which puts "detail" before "kind".
  rig.host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(nlohmann::json(vu::vault_status_from_host(rig.host, rig.disk).error()).dump(),
            R"({"detail":"Other","kind":"IoError"})");
}

TEST(VaultStatusCommands, PersonWrappingLooksAtTheMagicOnly) {
  struct Row {
    const char* name;
    std::optional<Bytes> meta;
    const char* want;
  };
  // The answer has three values: true for NTV7, null for NTV8, false for the rest. The four bytes
  // of the bare magic are no complete vault.meta and still give true, so nothing behind the magic
  // is parsed. Too few bytes or no file gives false, not an error.
  const Row rows[] = {
      {"NTV7", unlock_fixtures::vault().ntv7, "true"},   {"NTV8", unlock_fixtures::vault().ntv8, "null"},
      {"NTV5", unlock_fixtures::vault().ntv5, "false"},  {"three bytes", Bytes{'N', 'T', 'V'}, "false"},
      {"bare magic", Bytes{'N', 'T', 'V', '7'}, "true"}, {"missing", std::nullopt, "false"},
  };
  for (const auto& row : rows) {
    Rig rig;
    fs::create_directories(rig.root(kVaultB));  // a second vault: no current root but the legacy one
    if (row.meta) rig.put_meta(*row.meta);
    // By id, and through the active vault when no id is given.
    auto named = vu::vault_is_person_wrapped_from_host(rig.host, rig.disk, rig.state, kVaultA.to_string());
    ASSERT_TRUE(named) << row.name;
    EXPECT_EQ(nlohmann::json(*named).dump(), row.want) << row.name;
    open_slot(rig.state, kVaultA);
    // The malformed id falls back to the active vault A. Had it fallen back to the legacy
    // directory, the file would be missing and the answer false, so the rows that want true or
    // null prove which vault was read.
    auto active = vu::vault_is_person_wrapped_from_host(rig.host, rig.disk, rig.state, "garbage");
    EXPECT_EQ(nlohmann::json(*active).dump(), row.want) << row.name;
  }
}

TEST(VaultStorageHealth, ProbesTheOpenVault) {
  struct Row {
    const char* name;
    void (*damage)(const fs::path& root);
    std::string want;
  };
  // Damage inside an existing directory is unopenable, whereas a vanished directory is evicted.
  // The damaged file keeps a known magic with nothing after it, so a probe that looked no further
  // than the magic would call it healthy.
  const Row rows[] = {
      {"healthy", [](const fs::path&) {}, R"({"state":"healthy"})"},
      {"meta deleted", [](const fs::path& r) { fs::remove(r / "vault.meta"); }, R"({"state":"unopenable"})"},
      {"meta damaged", [](const fs::path& r) { testkit::put_file(r / "vault.meta", "KLV1"); }, R"({"state":"unopenable"})"},
      {"directory deleted", [](const fs::path& r) { fs::remove_all(r); }, R"({"state":"evicted"})"},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.put_meta(unlock_fixtures::vault().ntv5);
    open_slot(rig.state, kVaultA);
    // The damage comes after the slot is open, so the keys are still in memory while the storage
    // below them has changed.
    row.damage(rig.root());
    EXPECT_EQ(vu::to_json_text(vu::probe_storage_health(rig.host, rig.disk, rig.state)), row.want) << row.name;
  }
  Rig rig;
  open_slot(rig.state, kVaultA);
  FaultyVaultIo faulty(rig.disk);
  // A failed existence check does not prove the directory gone, so the state is unknown with the
  // I/O kind attached, not evicted.
  faulty.fail_next(Op::Exists, IoFailureKind::PermissionDenied);
  EXPECT_EQ(vu::to_json_text(vu::probe_storage_health(rig.host, faulty, rig.state)),
            R"({"state":"unknown","io_error_kind":"PermissionDenied"})");
  // The Exists fault was used up by the probe above; this one gets as far as a read and reports
  // that failure's kind.
  faulty.fail_next(Op::Read, IoFailureKind::NoSpace);
  EXPECT_EQ(vu::probe_storage_health(rig.host, faulty, rig.state), (vu::StorageHealth{Health::Unknown, IoFailureKind::NoSpace}));
  rig.host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(vu::probe_storage_health(rig.host, rig.disk, rig.state), (vu::StorageHealth{Health::Unknown, IoFailureKind::Other}));
}

TEST(VaultList, RowsInIdOrderWithTheirLabelsAndMarks) {
  Rig rig;
  kelo_core::testing::MemoryKeychain keychain;
  const VaultId kVaultC = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000c");
  // No vaults is an empty list and not an error, and a null publication source is accepted.
  EXPECT_EQ(vu::to_json_text(*vu::vault_list_from_host(rig.host, rig.disk, rig.state, keychain, nullptr)), "[]");

  // B is written before A so that the order A, B, C expected below can't come from the order of
  // creation.
  rig.put_meta(unlock_fixtures::vault().ntv5, kVaultB);
  rig.put_meta(unlock_fixtures::vault().ntv5, kVaultA);
  fs::create_directories(rig.root(kVaultC));  // no vault.meta at all
  ASSERT_TRUE(kelo_core::vault_label::write_label(rig.disk, keychain, rig.root(kVaultA), kVaultA, "Work"));
  ASSERT_TRUE(kelo_core::vault_label::write_label(rig.disk, keychain, rig.root(kVaultB), kVaultB, "Home"));
  // The cached label differs from the stored "Home" on purpose: the row shows the cached one, so
  // the cache wins. A has no cached label, and its "Work" is read back from disk.
  rig.state.set_cached_label(kVaultB, "Home (cached)");
  rig.state.set_cached_icon(kVaultB, "house");
  kelo_core::vault_registry::record_unlock(rig.tmp / "data", kVaultA, 1700000000123);
  const FixedPublication publication(rig.root(kVaultB));

  const auto rows = vu::vault_list_from_host(rig.host, rig.disk, rig.state, keychain, &publication);
  ASSERT_TRUE(rows);
  // Comparing text also fixes the order of the keys. C, a directory without vault.meta, is listed
  // as Corrupted and not left out. The R"x( delimiter is needed because the label "Home (cached)"
  // contains the characters that would end a plain raw string.
  EXPECT_EQ(vu::to_json_text(*rows),
            "[" R"({"id":"0190f5a0-0000-7000-8000-00000000000a","status":{"kind":"Exists"},"label":"Work",)"
            R"("icon":null,"last_unlock":1700000000123,"published":false,"label_unavailable":false},)"
            R"x({"id":"0190f5a0-0000-7000-8000-00000000000b","status":{"kind":"Exists"},"label":"Home (cached)",)x"
            R"("icon":"house","last_unlock":null,"published":true,"label_unavailable":false},)"
            R"({"id":"0190f5a0-0000-7000-8000-00000000000c","status":{"kind":"Corrupted"},"label":null,)"
            R"("icon":null,"last_unlock":null,"published":false,"label_unavailable":false})"
            "]");
  // The registry file sits among the vault directories and must not turn up as a row of its own.
  EXPECT_TRUE(fs::exists(rig.tmp / "data" / "vaults" / "registry.json"));

  rig.host.set_app_data_dir(std::nullopt);
  LogCapture log;
  // An unresolved data directory is an error, so a caller can tell it from the empty list of a
  // host without vaults.
  EXPECT_EQ(vu::vault_list_from_host(rig.host, rig.disk, rig.state, keychain, nullptr).error(),
            vu::VaultStatusError{IoFailureKind::Other});
  EXPECT_EQ(log.count("app_data_dir resolution failed during vault_list"), 1u);
}

TEST(VaultList, ALabelThatCanNeverOpenIsDeleted) {
  struct Row {
    const char* name;
    void (*break_it)(kelo_core::testing::MemoryKeychain&, const fs::path& label);
    bool stays;
    // The name is there, out of reach now: said so, not taken for none.
    bool unavailable;
  };
  // Deleting cannot be undone, so it happens only where the label is lost for good: its key is
  // gone or its blob no longer opens. An unreachable keychain may come back, so that file stays.
  const Row rows[] = {
      {"key gone", [](kelo_core::testing::MemoryKeychain& k, const fs::path&) { k.reset(); }, false, false},
      {"blob damaged",
       [](kelo_core::testing::MemoryKeychain&, const fs::path& l) {
         auto text = testkit::read_text(l);
         text.back() ^= 0x01;
         testkit::put_file(l, text);
       },
       false, false},
      {"keychain unreachable", [](kelo_core::testing::MemoryKeychain& k, const fs::path&) { k.set_unavailable(true); },
       true, true},
  };
  for (const auto& row : rows) {
    Rig rig;
    // Each row gets its own keychain, so a reset or unavailable one does not carry over to the
    // next.
    kelo_core::testing::MemoryKeychain keychain;
    rig.put_meta(unlock_fixtures::vault().ntv5);
    ASSERT_TRUE(kelo_core::vault_label::write_label(rig.disk, keychain, rig.root(), kVaultA, "Work"));
    const auto label = kelo_core::vault_label::label_path(rig.root());
    row.break_it(keychain, label);
    const auto rows_out = vu::vault_list_from_base(rig.tmp / "data", rig.disk, rig.state, keychain, nullptr);
    ASSERT_EQ(rows_out.size(), 1u) << row.name;
    // The label is empty in all three rows; only label_unavailable tells a vault without a name
    // from one whose name can't be read at the moment.
    EXPECT_EQ(rows_out[0].label, std::nullopt) << row.name;
    EXPECT_EQ(fs::exists(label), row.stays) << row.name;
    EXPECT_EQ(rows_out[0].label_unavailable, row.unavailable) << row.name;
  }
}

}  // namespace
}  // namespace vault_status_test
