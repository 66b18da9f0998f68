// A data directory on disk with the session state, hooks, neighbours and
// runtime one unlock runs with, plus a log capture; key derivation at test
// cost.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelo/log/log.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/plugins/vault_open/unlock.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace unlock_rig {

namespace fs = std::filesystem;
using kelo_core::VaultId;

// The two ids differ only in the last digit, which gives two separate vault directories under one
// data directory.
inline const VaultId kVaultA = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000a");
inline const VaultId kVaultB = *VaultId::parse("0190f5a0-0000-7000-8000-00000000000b");

// Every log line of this thread while it lives.
class LogCapture {
 public:
  // The callback holds its own reference to the vector, so a late log line still has somewhere to
  // go. It copies each line, since the view need not outlive the call.
  LogCapture()
      : lines_(std::make_shared<std::vector<std::string>>()),
        scope_(std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
            {kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
             [lines = lines_](std::string_view l) { lines->emplace_back(l); }, {}}})) {}
  const std::vector<std::string>& lines() const { return *lines_; }
  // Lines holding `needle`.
  std::size_t count(std::string_view needle) const {
    // Counts lines, not occurrences: a line holding the needle twice adds one, and an empty needle
    // matches every line.
    std::size_t n = 0;
    for (const auto& l : *lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Lines carrying the field event="<name>".
  std::size_t count_event(std::string_view name) const {
    // The closing quote makes the match exact, so "unlock" does not count a line with
    // event="unlock_failed".
    return count("event=\"" + std::string(name) + "\"");
  }

 private:
  // Must stay declared before scope_, whose initialiser copies this pointer into the callback.
  std::shared_ptr<std::vector<std::string>> lines_;
  kelo::log::ScopedSubscriber scope_;
};

// Member order matters: disk is built on rt, and host on paths inside tmp. Destruction runs in
// reverse, so tmp goes last, after everything that may still use the directory.
struct Rig {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  kelo_core::testing::FakeUnlockNeighbours nb;
  // A test can point this at another VaultIo; env() reads it on each call, so the change takes
  // effect with the next command.
  const kelo_format::VaultIo* io = &disk;

  Rig() { fs::create_directories(tmp / "config"); }

  kelo_core::CommandEnv env() { return {rt, state, host, *io, hooks}; }
  // The fake neighbours at the cheap person-phrase cost.
  kelo_core::plugins::vault_unlock::UnlockNeighbours neighbours() {
    // Has to be the cost person_pair used, or the right phrase would derive a different key pair
    // and not open ntv7.
    return {nb, nb.services(), unlock_fixtures::kTestKdf};
  }
  fs::path root(const VaultId& id = kVaultA) const {
    return kelo_core::paths::vault_root_for_id_from_base(tmp / "data", id);
  }
  void put(const fs::path& path, const std::vector<std::uint8_t>& bytes) const {
    // Built from iterators rather than a C string, so zero bytes inside a header survive.
    testkit::put_file(path, std::string(bytes.begin(), bytes.end()));
  }
  void put_meta(const std::vector<std::uint8_t>& bytes, const VaultId& id = kVaultA) const {
    put(root(id) / "vault.meta", bytes);
  }
  std::vector<std::uint8_t> read(const fs::path& path) const {
    const auto text = testkit::read_text(path);
    return {text.begin(), text.end()};
  }

  kelo_core::plugins::vault_unlock::UnlockResult<void> unlock_password(const std::string& password,
                                                                        const VaultId& id = kVaultA) {
    // A named local because the request carries its address; it has to live until the unlock
    // returns.
    const auto n = neighbours();
    return kelo_core::plugins::vault_unlock::unlock(env(), {id.to_string(), kelo::SecretString(password), &n});
  }
  kelo_core::plugins::vault_unlock::UnlockResult<void> unlock_phrase(const std::string& phrase,
                                                                      const VaultId& id = kVaultA) {
    const auto n = neighbours();
    return kelo_core::plugins::vault_unlock::unlock_with_person_phrase(env(),
                                                                       {id.to_string(), kelo::SecretString(phrase), &n});
  }
};

// A key of 32 equal bytes.
inline kelo_core::Key32 key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return kelo_core::Key32(a);
}

// Installs an owner-held Unlocked slot for `id` without deriving anything.
inline void open_slot(kelo_core::VaultRuntimeState& state, const VaultId& id) {
  // The keys are plain fill bytes that match none of the sealed fixtures, so this slot suits tests
  // of slot state, not of decryption.
  kelo_core::UnlockedVault v;
  v.items_key = key_of(1);
  v.root_key = key_of(2);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()));
}

// N is deduced from both arguments, so comparing keys of different lengths does not compile.
template <std::size_t N>
bool same(const kelo::SecretArray<N>& key, const std::array<std::uint8_t, N>& want) {
  return std::equal(key.begin(), key.end(), want.begin());
}

}  // namespace unlock_rig
