// The agent's batch write on a real vault: 50 closed notes written as one
// transaction of the note store, each guarded by the hash of the text its
// edit was made from (the event check, the split and the transaction's own
// sealing, journal and re-index included). Run by hand.
//   agent_host_bench
// Median to hold: <= 300 ms for the 50 notes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/plugins/agent/host_adapters.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "min_median.hpp"
#include "plugins/notes/note_commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace ag = kelo_core::plugins::agent;

struct Vault {
  Vault() : tmp(fs::temp_directory_path() / ("kelo-agent-host-bench-" + std::to_string(::getpid()))),
            host(tmp / "data", tmp / "config") {
    fs::remove_all(tmp);
    fs::create_directories(tmp / "config");
    const auto id = kelo_core::VaultId::mint();
    const auto root = kelo_core::paths::vault_root_for_id_from_base(tmp / "data", id);
    if (!kelo_core::testing::write_test_vault(root, id, "bench password", 1)) std::abort();
    fs::create_directories(root / "notes");
    kelo_core::UnlockedVault v;
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    v.root_key.emplace(key);
    v.items_key = kelo_core::Key32(key);
    if (!state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket())) std::abort();
    states.live_sessions = std::make_shared<kelo_core::plugins::live::LiveSessionRegistry>();
  }
  ~Vault() { fs::remove_all(tmp); }
  kelo_core::CommandEnv env() {
    kelo_core::CommandEnv e{rt, state, host, io, hooks};
    e.states = &states;
    return e;
  }
  fs::path tmp;
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  kelo_core::CoreStates states;
};

// A note of a few kilobytes, as the agent edits them.
std::string body(int note, int round) {
  std::string out = "---\ntitle: Note " + std::to_string(note) + "\ntags: [work]\n---\n\n";
  for (int line = 0; line < 40; ++line)
    out += "Line " + std::to_string(line) + " of a paragraph the agent may rewrite, round " + std::to_string(round) +
           ".\n";
  return out;
}

std::vector<std::string> fifty_notes(Vault& v) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = kelo_core::plugins::notes::commands::note_create_from_host(v.rt, body(i, 0), v.host, v.state, v.hooks,
                                                                        v.io);
    if (!id) std::abort();
    ids.push_back(*id);
  }
  return ids;
}

void BM_WriteBatchOf50ClosedNotes(benchmark::State& s) {
  Vault v;
  const auto env = v.env();
  const auto ids = fifty_notes(v);
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    std::vector<ag::apply::BatchWrite> batch;
    for (int i = 0; i < 50; ++i)
      batch.push_back({ids[static_cast<std::size_t>(i)], kelo::SecretString(body(i, round + 1)),
                       kelo::SecretString(body(i, round))});
    s.ResumeTiming();
    if (!ag::host_adapters::WriteAdapter(env).write_batch(std::move(batch))) std::abort();
    ++round;
  }
}
BENCHMARK(BM_WriteBatchOf50ClosedNotes)->Unit(benchmark::kMillisecond)->Iterations(5)->Apply(min_and_median);

// The note store's transaction alone, the same 50 notes unguarded: what the
// adapter adds is the difference.
void BM_NoteStoreTransactionOf50(benchmark::State& s) {
  Vault v;
  const auto ids = fifty_notes(v);
  int round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    std::vector<kelo_core::plugins::notes::commands::NoteBatchUpdate> batch;
    for (int i = 0; i < 50; ++i)
      batch.push_back({ids[static_cast<std::size_t>(i)], kelo::SecretString(body(i, round + 1))});
    s.ResumeTiming();
    if (!kelo_core::plugins::notes::commands::note_write_batch_transactional_from_host(
            v.rt, v.host, v.io, v.state, v.hooks, v.states.live_sessions.get(), std::move(batch)))
      std::abort();
    ++round;
  }
}
BENCHMARK(BM_NoteStoreTransactionOf50)->Unit(benchmark::kMillisecond)->Iterations(5)->Apply(min_and_median);

}  // namespace
