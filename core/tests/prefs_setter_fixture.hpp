// A vault directory with vault.meta under a fake host's data directory, the
// session state that unlocks it, recording hooks and the command environment
// the preference setters take.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

namespace prefs_setter_fixture {

using Bytes = std::vector<std::uint8_t>;

// Built once on first use and shared by every test in the process. All vault directories get this
// same meta and these keys, so vaults 1 and 2 differ by id alone.
inline const unlock_fixtures::Vault& sealed_vault() {
  static const unlock_fixtures::Vault v;
  return v;
}

// `n` must be a single digit: it fills the last place of the 36-character id, so 2 ends in 0002.
// With 10 the id would be a character too long, and the parse result is dereferenced unchecked.
inline kelo_core::VaultId setter_vault_id(int n) {
  return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-00000000000" + std::to_string(n));
}

// Lines of the capture that hold `needle`.
inline std::size_t lines_holding(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  // Adds one per matching line, however often the needle occurs in it.
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// A file that can't be opened gives nullopt, while an empty one gives an empty vector, so the two
// stay distinct in comparisons.
inline std::optional<Bytes> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class SetterVault : public ::testing::Test {
 protected:
  // `tmp` is declared before `host`, so the directory exists by the time its paths are handed
  // over. Keep that order.
  SetterVault() : host(tmp / "data", tmp / "config") {
    host.set_now_millis(1'700'000'000'000);
    // An ofstream does not create directories, so tests that put a file under config depend on
    // this.
    std::filesystem::create_directories(tmp / "config");
    make_vault(1);
  }

  std::filesystem::path root(int n = 1) const { return tmp / "data" / "vaults" / setter_vault_id(n).to_string(); }

  void make_vault(int n) {
    std::filesystem::create_directories(root(n));
    const Bytes& meta = sealed_vault().ntv5;
    std::ofstream out(root(n) / "vault.meta", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(meta.data()), static_cast<std::streamsize>(meta.size()));
  }

  // With its root key (an owner) unless `person_plane`.
  void unlock(int n = 1, bool person_plane = false) {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(sealed_vault().items_key);
    if (person_plane) {
      v.group_key.emplace(sealed_vault().group_key);
    } else {
      v.root_key.emplace(sealed_vault().root_key);
    }
    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(state.set_unlocked_locking_others(setter_vault_id(n), std::move(v), state.lock_ticket()));
  }

  // ASSERT can't be used in a function that returns a value, so a failed read is recorded and an
  // empty view returned.
  protocol::prefs::PrefsView read(int n = 1) {
    auto r = kelo_core::plugins::prefs::commands::prefs_read_with_dir(root(n), state, io);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : protocol::prefs::PrefsView{};
  }

  std::optional<Bytes> prefs_file(int n = 1) const { return file_bytes(root(n) / "vault.prefs"); }

  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }
  // Swaps the file access and nothing else: state, host and hooks are those of env(). read() keeps
  // using `io`, so a fault injected here does not affect checking the result.
  kelo_core::CommandEnv env_with(const kelo_format::VaultIo& other) { return {rt, state, host, other, hooks}; }

  // Members are built in this order and destroyed in reverse: `host` needs `tmp`, and `io` needs
  // `rt`.
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
};

}  // namespace prefs_setter_fixture
