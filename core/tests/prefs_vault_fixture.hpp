// An unlocked vault on disk with its preference record, for the tests of the
// preference setters: the host, the real vault I/O, the session state and
// recording hooks, as one CommandEnv.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "plugins/prefs/store.hpp"

namespace prefs_vault_fixture {

// As an inline function it has one static object for the whole program, even when several test
// sources include this header.
inline const unlock_fixtures::Vault& vault_keys() {
  static const unlock_fixtures::Vault v;
  return v;
}

// Takes a single digit; a second one would make the last group too long to parse.
inline kelo_core::VaultId vault_id(int n) {
  return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-00000000000" + std::to_string(n));
}

inline std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// The vault starts locked and without a preference file, so a test calls unlock() before read() or
// write(). The members depend on their order: host is built from tmp, and the vault I/O from the
// runtime.
class PrefsVault : public ::testing::Test {
 protected:
  PrefsVault() : host(tmp / "data", tmp / "config") {
    host.set_now_millis(1'700'000'000'000);
    std::filesystem::create_directories(tmp / "config");
    std::filesystem::create_directories(root());
    // The stream is a temporary, so the meta is flushed and closed when this statement ends,
    // before a test can read it.
    std::ofstream(root() / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(vault_keys().ntv5.data()),
               static_cast<std::streamsize>(vault_keys().ntv5.size()));
  }

  std::filesystem::path root() const { return tmp / "data" / "vaults" / vault_id(1).to_string(); }

  void unlock() {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_keys().items_key);
    v.root_key.emplace(vault_keys().root_key);
    // ASSERT leaves only this helper; a test goes on after a failed unlock.
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(1), std::move(v), state.lock_ticket()));
  }

  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }

  protocol::prefs::PrefsView read() {
    auto r = kelo_core::plugins::prefs::commands::prefs_read_with_dir(root(), state, io);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // a default record returned instead of dereferencing an error.
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : protocol::prefs::PrefsView{};
  }
  void write(const kelo_core::plugins::prefs::commands::PrefsChange& change) {
    ASSERT_TRUE(kelo_core::plugins::prefs::commands::update_prefs_with_dir(root(), io, host, state, hooks, change));
  }
  // Returns nullopt for a missing file and an empty vector for an empty one, so that tests can
  // tell that nothing was written.
  std::optional<std::vector<char>> file_bytes() const {
    std::ifstream in(root() / "vault.prefs", std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }

  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
};

}  // namespace prefs_vault_fixture
