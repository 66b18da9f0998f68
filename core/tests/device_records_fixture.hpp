// Shared set-up of the device-wide record tests: an app data and an app
// config directory on disk, the file-system vault I/O, a fake host, the
// in-memory keychain in the HOST_KEYCHAIN slot (one per process, emptied for
// each test), and a capture of this thread's log lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"

namespace device_records {

// The keychain every platform_keychain() caller of this test program gets.
inline kelo_core::testing::MemoryKeychain& host_keychain() {
  static auto* keychain = [] {
    auto* k = new kelo_core::testing::MemoryKeychain;
    kelo_core::vault_label::set_host_keychain(*k);
    return k;
  }();
  return *keychain;
}

// Every event of this thread, formatted without its time, while it lives.
struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  kelo::log::ScopedSubscriber scope{std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
      {kelo::log::TargetFilter(kelo::log::LevelFilter::Trace), false,
       [l = lines](std::string_view line) { l->emplace_back(line.substr(line.find(' ') + 1)); }, {}}})};

  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : *lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

class DeviceRecords : public ::testing::Test {
 protected:
  DeviceRecords() : host(dir / "data", dir / "config") {
    host_keychain().reset();
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "config");
  }

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path config() const { return dir / "config"; }
  kelo_core::testing::MemoryKeychain& keychain() { return host_keychain(); }

  // A vault directory (with a vault.meta file) under "vaults".
  std::filesystem::path make_vault(const kelo_core::VaultId& id) {
    const auto root = data() / "vaults" / id.to_string();
    testkit::put_file(root / "vault.meta", "meta");
    return root;
  }

  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
};

inline kelo_core::VaultId vault_id(int n) {
  const std::string text = "0190f3a0-0000-7000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  return *kelo_core::VaultId::parse(text);
}

}  // namespace device_records
