// The assistant memory's costs on a real vault: listing 100 entries and
// writing one (both with their sealing), persisting a 16 MiB private
// record, and the scan of 2,000 characters.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "plugins/memory/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace mem = kelo_core::plugins::memory;

// Each benchmark builds one of these before its timed loop, so creating and unlocking the vault
// stays out of the figures. The destructor deletes the directory, which makes the vault's life
// that of one benchmark call.
struct Vault {
  Vault() {
    // The process id in the name keeps two runs at the same time apart; the remove_all after it
    // clears what an earlier process with the same id may have left.
    root = fs::temp_directory_path() / ("kelo-memory-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto id = kelo_core::VaultId::mint();
    if (!kelo_core::testing::write_test_vault(root, id, "bench password", 1)) std::abort();
    kelo_core::UnlockedVault v;
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    v.root_key.emplace(key);
    v.items_key = kelo_core::Key32(key);
    if (!state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket())) std::abort();
  }
  ~Vault() { fs::remove_all(root); }
  kelo::Result<std::string, mem::MemoryMutateError> write(std::string text) {
    mem::MemoryWrite w;
    w.text = text;
    // Counts up before use, so the first write is stamped 1'700'000'000'001 and no two writes of
    // one vault share a time.
    w.now_ms = ++clock;
    return mem::memory_write_with_dir(state, io, root, w, hooks);
  }
  fs::path root;
  // Must stay declared before io: members are initialised in declaration order, and io is built
  // from rt.
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  std::uint64_t clock = 1'700'000'000'000;
};

void BM_MemoryListOf100(benchmark::State& s) {
  Vault v;
  for (int i = 0; i < 100; ++i)
    if (!v.write("a thing worth keeping, number " + std::to_string(i))) std::abort();
  for (auto _ : s) {
    auto rows = mem::memory_list_with_dir(v.state, v.io, v.root);
    if (!rows || rows->size() != 100) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_MemoryListOf100)->Unit(benchmark::kMillisecond);

void BM_MemoryWriteOne(benchmark::State& s) {
  Vault v;
  // Written once outside the loop for its id. The timed writes all name this id, while
  // Vault::write leaves memory_id unset.
  auto id = v.write("first");
  if (!id) std::abort();
  for (auto _ : s) {
    mem::MemoryWrite w;
    w.memory_id = *id;
    w.text = "likes tea in the morning";
    w.now_ms = ++v.clock;
    if (!mem::memory_write_with_dir(v.state, v.io, v.root, w, v.hooks)) std::abort();
  }
}
BENCHMARK(BM_MemoryWriteOne)->Unit(benchmark::kMillisecond);

void BM_PersonAiPersist16MiB(benchmark::State& s) {
  Vault v;
  mem::person_ai::PersonAiState state;
  // Hex doubles the bytes: 8 MiB of files make a record near 16 MiB.
  state.files["chats/big"] = std::string(16u * 1024 * 1024 - 64, 'a');
  kelo_core::Id16 profile{};
  std::array<std::uint8_t, 32> key{};
  const protocol::types::AccountNumberHash vault_id{};
  for (auto _ : s)
    if (!mem::person_ai::write_person_ai_state(v.io, v.root, profile, key, vault_id, state)) std::abort();
}
BENCHMARK(BM_PersonAiPersist16MiB)->Unit(benchmark::kMillisecond);

void BM_ScanOf2000Characters(benchmark::State& s) {
  std::string text;
  while (text.size() < 2000) text += "Prefers green tea, works nights and keeps a garden. ";
  // The sentence is 52 characters long, so the loop stops after 39 copies at 2028, and this cuts
  // the text to exactly 2000.
  text.resize(2000);
  for (auto _ : s) benchmark::DoNotOptimize(mem::injection_scan_clean(text));
}
BENCHMARK(BM_ScanOf2000Characters)->Unit(benchmark::kMicrosecond);

}  // namespace
