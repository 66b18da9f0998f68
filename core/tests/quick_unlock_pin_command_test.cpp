// The PIN unlock command end to end over a vault on disk: the attempt count
// as the command leaves it, the refusals before any credential work (no full
// unlock in this run, a staged newer vault.meta, a busy permit), the keys
// installed for owner and shared vaults with the post-unlock pipeline, a PIN
// after a recovery, a lock that lands during the redemption, and what a
// killed sync cycle left swept before the vault opens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/quick_unlock.hpp"
#include "plugins/quick_unlock/steps.hpp"
#include "kelo_core/vault_recover.hpp"
#include "plugins/vault_recover/phases.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "vault_meta_hash.hpp"
#include "recoverable_vaults.hpp"
#include "unlock_rig.hpp"

namespace quick_unlock_pin_command_test {
namespace {

namespace fs = std::filesystem;
namespace qu = kelo_core::plugins::quick_unlock;
namespace vu = kelo_core::plugins::vault_unlock;
using kelo_core::SlotKind;
using qu::QuickUnlockErrorKind;
using unlock_fixtures::Bytes;
using unlock_rig::kVaultA;
using unlock_rig::LogCapture;
using unlock_rig::Rig;

const std::string kPin = "482913";

struct PinRig : Rig {
  recoverable_vaults::HookedIo hooked{disk};
  PinRig() { io = &hooked; }

  kelo_core::CommandEnv qenv() { return {rt, state, host, *io, hooks}; }
  fs::path blob() const { return root() / "vault.quickunlock"; }
  fs::path attempts() const { return root() / "vault.quickunlock.attempts"; }

  // Unlocked with the password, a PIN set up, then locked again.
  void prepare(const Bytes& meta = unlock_fixtures::vault().ntv5) {
    put_meta(meta);
    ASSERT_TRUE(unlock_password(unlock_fixtures::kPassword));
    ASSERT_TRUE(qu::quick_unlock_setup_pin_from_host(qenv(), kelo::SecretString(kPin)));
    vu::lock_from_host(state, hooks);
    ASSERT_EQ(state.slot_kind(kVaultA), SlotKind::Empty);
    hooks.clear();
  }
  qu::QuickUnlockResult<void> pin(const std::string& text = kPin, std::optional<std::string> id = std::nullopt) {
    std::optional<std::string_view> view;
    if (id) view = *id;
    return qu::quick_unlock_with_pin(qenv(), nb.services(), view, kelo::SecretString(text));
  }
};

std::string json_of(const qu::QuickUnlockError& e) { return qu::to_json_value(e).dump(); }

TEST(QuickUnlockWithPin, AttemptCountAsTheCommandLeavesIt) {
  struct Row {
    const char* name;
    std::optional<Bytes> stored;  // none: no attempts file
    std::vector<std::string> wrong_first;
    std::string pin;
    const char* want;  // error JSON, or "null"
    std::optional<Bytes> after;  // none: both credential files gone
  };
  const Row rows[] = {
      {"a wrong PIN at zero", Bytes{0xA7, 0x00}, {}, "000000",
       R"({"detail":{"remaining":4},"kind":"WrongCredential"})", Bytes{0xA7, 0x01}},
      {"a wrong PIN at four", Bytes{0xA7, 0x04}, {}, "000000", R"({"kind":"AttemptsExhausted"})", std::nullopt},
      {"letters count as a wrong PIN", Bytes{0xA7, 0x00}, {}, "abcdef",
       R"({"detail":{"remaining":4},"kind":"WrongCredential"})", Bytes{0xA7, 0x01}},
      {"the right PIN after three wrong", Bytes{0xA7, 0x00}, {"111111", "222222", "333333"}, kPin, "null",
       Bytes{0xA7, 0x00}},
      {"no attempts file counts as zero", std::nullopt, {}, kPin, "null", Bytes{0xA7, 0x00}},
  };
  for (const auto& row : rows) {
    PinRig rig;
    rig.prepare();
    if (row.stored) rig.put(rig.attempts(), *row.stored);
    else fs::remove(rig.attempts());
    for (const auto& wrong : row.wrong_first)
      EXPECT_EQ(rig.pin(wrong).error().kind(), QuickUnlockErrorKind::WrongCredential) << row.name;
    const auto got = rig.pin(row.pin);
    EXPECT_EQ(got ? std::string("null") : json_of(got.error()), row.want) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), got ? SlotKind::Unlocked : SlotKind::Empty) << row.name;
    if (row.after) {
      EXPECT_EQ(rig.read(rig.attempts()), *row.after) << row.name;
    } else {
      EXPECT_FALSE(fs::exists(rig.blob())) << row.name;
      EXPECT_FALSE(fs::exists(rig.attempts())) << row.name;
    }
  }
}

TEST(QuickUnlockWithPin, RefusedBeforeTheCredentialIsTouched) {
  enum class Case { FreshProcess, StagedMetaFile, StagedMetaDirectory, PermitTaken };
  struct Row {
    const char* name;
    Case c;
    QuickUnlockErrorKind want;
  };
  const Row rows[] = {
      {"no full unlock in this run", Case::FreshProcess, QuickUnlockErrorKind::RequiresFullPassword},
      {"a staged vault.meta.incoming", Case::StagedMetaFile, QuickUnlockErrorKind::RequiresFullPassword},
      {"a directory named vault.meta.incoming", Case::StagedMetaDirectory, QuickUnlockErrorKind::RequiresFullPassword},
      {"another redemption holds the permit", Case::PermitTaken, QuickUnlockErrorKind::VaultBusyAuth},
  };
  for (const auto& row : rows) {
    PinRig rig;
    rig.prepare();
    rig.put(rig.attempts(), {0xA7, 0x02});
    if (row.c == Case::StagedMetaFile) rig.put(rig.root() / "vault.meta.incoming", {1, 2, 3});
    if (row.c == Case::StagedMetaDirectory) fs::create_directory(rig.root() / "vault.meta.incoming");
    const auto held = row.c == Case::PermitTaken ? rig.state.auth_permit().try_acquire() : std::nullopt;
    // The next run of the application: a new session state.
    kelo_core::VaultRuntimeState fresh;
    const kelo_core::CommandEnv env{rig.rt, row.c == Case::FreshProcess ? fresh : rig.state, rig.host, *rig.io,
                                 rig.hooks};
    std::size_t credential_reads = 0;
    rig.hooked.before_read = [&] { ++credential_reads; };
    LogCapture log;
    const auto got = qu::quick_unlock_with_pin(env, rig.nb.services(), std::nullopt, kelo::SecretString(kPin));
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().kind(), row.want) << row.name;
    // Only vault.meta was read; the count is untouched and nothing opened.
    EXPECT_EQ(credential_reads, 1u) << row.name;
    EXPECT_EQ(rig.read(rig.attempts()), (Bytes{0xA7, 0x02})) << row.name;
    EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty) << row.name;
    EXPECT_EQ(log.count_event("quick_unlock_suspended"), row.c == Case::StagedMetaFile ||
                                                                 row.c == Case::StagedMetaDirectory
                                                             ? 1u
                                                             : 0u)
        << row.name;
  }
}

TEST(QuickUnlockWithPin, InstallsTheVaultKeysAndRunsThePipeline) {
  struct Row {
    const char* name;
    const Bytes* meta;
    bool shared;
  };
  for (const Row& row : {Row{"owner vault", &unlock_fixtures::vault().ntv5, false},
                         Row{"shared vault", &unlock_fixtures::vault().ntv6, true}}) {
    PinRig rig;
    rig.prepare(*row.meta);
    // A malformed id counts as absent: the current vault is used.
    ASSERT_TRUE(rig.pin(kPin, "not-a-vault-id")) << row.name;
    // The slot's digest is of the file as the pipeline's stamps left it.
    const auto meta = rig.read(rig.root() / "vault.meta");
    EXPECT_EQ(rig.state.active_vault_id(), kVaultA) << row.name;
    const auto held = rig.state.peek_unlocked_root_key_and_hash_clone();
    ASSERT_TRUE(held) << row.name;
    EXPECT_TRUE(unlock_rig::same(held->root_key, unlock_fixtures::vault().root_key)) << row.name;
    EXPECT_EQ(held->meta_sha256, kelo_core::vault_meta_hash::vault_meta_sha256(meta)) << row.name;
    const auto singleton = rig.state.peek_unlocked_shared_singleton_key();
    ASSERT_TRUE(singleton) << row.name;
    EXPECT_EQ(singleton->tier() == kelo_core::SingletonTier::Group, row.shared) << row.name;
    EXPECT_TRUE(rig.hooks.called_in_order({"reclaim_stray_attachment_blobs", "hydrate_search_index"}))
        << row.name << ": " << rig.hooks.joined_names();
  }
}

void vault_lock_now(PinRig& rig) { vu::lock_from_host(rig.state, rig.hooks); }

TEST(QuickUnlockWithPin, ALockDuringTheRedemptionInstallsNothing) {
  PinRig rig;
  rig.prepare();
  // The lock lands when the credential is read (the second read, after
  // vault.meta), once the permit and the ticket were taken.
  int reads = 0;
  rig.hooked.before_read = [&] {
    if (++reads == 2) vault_lock_now(rig);
  };
  const auto got = rig.pin();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), QuickUnlockErrorKind::Cancelled);
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Empty);
  EXPECT_EQ(rig.hooks.count("hydrate_search_index"), 0u);
}

TEST(QuickUnlockWithPin, APinOpensAfterARecovery) {
  PinRig rig;
  rig.nb.account = kelo_core::testing::FakeUnlockNeighbours::Mode::Absent;
  rig.put_meta(recoverable_vaults::recoverable().ntv5);
  namespace vr = kelo_core::plugins::vault_recover;
  const kelo_core::CommandEnv env{rig.rt, rig.state, rig.host, *rig.io, rig.hooks};
  ASSERT_TRUE(vr::recover_with_phrase_from_host(env, kVaultA.to_string(),
                                                kelo::SecretString(recoverable_vaults::kRecoveryPhrase)));
  ASSERT_TRUE(vr::complete_recovery(env, rig.nb.services(), nullptr, kVaultA.to_string(),
                                    kelo::SecretString("a brand new password")));
  ASSERT_TRUE(qu::quick_unlock_setup_pin_from_host(rig.qenv(), kelo::SecretString(kPin)));
  vu::lock_from_host(rig.state, rig.hooks);
  ASSERT_TRUE(rig.pin());
  EXPECT_EQ(rig.state.slot_kind(kVaultA), SlotKind::Unlocked);
}

// What a killed sync cycle left in the root goes before the vault opens,
// as at a password unlock; the marker itself and other names stay.
TEST(QuickUnlockWithPin, WhatAKilledCycleLeftIsSweptBeforeTheVaultOpens) {
  PinRig rig;
  rig.prepare();
  const struct {
    const char* name;
    bool removed;
  } rows[] = {
      {"vault.meta-dirty.tmp", true}, {"vault.head-state.tmp", true}, {"vault.content-epoch.tmp", true},
      {"sync-state.json.tmp", true},  {"sync-state.journal.tmp", true}, {"vault.meta-dirty", false},
      {"other.tmp", false},
  };
  for (const auto& row : rows) rig.put(rig.root() / row.name, {'h', 'a', 'l', 'f'});
  ASSERT_TRUE(rig.pin());
  for (const auto& row : rows) EXPECT_EQ(fs::exists(rig.root() / row.name), !row.removed) << row.name;
}

}  // namespace
}  // namespace quick_unlock_pin_command_test
