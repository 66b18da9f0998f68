// The saved conversations' costs on a real vault: listing 500 of them and
// appending a turn to a 1 MiB one (both with their sealing), and a member's
// private record of 100 memories and 50 conversations merged with the
// server's copy.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "plugins/chats/store.hpp"
#include "plugins/memory/store.hpp"
#include "plugins/sync/people/person_ai_sync.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"

namespace {

namespace fs = std::filesystem;
namespace chats = kelo_core::plugins::chats;
namespace mem = kelo_core::plugins::memory;
using nlohmann::json;

// A throwaway vault on disk together with the unlocked state that the calls below need. The
// constructor body runs after all members are built, and the destructor body deletes the directory
// while the runtime and the I/O object still exist.
struct Vault {
  Vault() {
    // The process id keeps two runs apart, and the removal clears what an earlier process with the
    // same id may have left. Within one process the path is the same each time, so only one Vault
    // may exist at once.
    root = fs::temp_directory_path() / ("kelo-chats-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto id = kelo_core::VaultId::mint();
    if (!kelo_core::testing::write_test_vault(root, id, "bench password", 1)) std::abort();
    kelo_core::UnlockedVault v;
    // The unlocked state is filled by hand with one fixed key, used both as root key and as items
    // key, so no password unlock is part of the setup here.
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    v.root_key.emplace(key);
    v.items_key = kelo_core::Key32(key);
    if (!state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket())) std::abort();
  }
  ~Vault() { fs::remove_all(root); }
  fs::path root;
  // Must stay declared before `io`, which is built on it. Members are destroyed in reverse order,
  // so the runtime also outlives its user.
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  // Callers pass `++clock`, so every create or append gets a value one higher than the last,
  // whatever the system clock says.
  std::uint64_t clock = 1'700'000'000'000;
};

// Builds the JSON text `{"turns":[...]}` with n turns of text_bytes characters each. Roles
// alternate starting with the user, and the letter that fills the text moves on with each turn.
std::string turns_of(int n, std::size_t text_bytes) {
  json t = json::array();
  // Adding i to a 12-digit number keeps the last group of the id at 12 digits without padding:
  // turn 0 ends in 100000000000, turn 63 in 100000000063.
  for (int i = 0; i < n; ++i)
    t.push_back({{"id", "0190a0b0-c0d0-7000-8000-" + std::to_string(100000000000 + i)},
                 {"role", i % 2 ? "assistant" : "user"},
                 {"text", std::string(text_bytes, 'a' + i % 26)}});
  return json({{"turns", t}}).dump();
}

void BM_ChatsListOf500(benchmark::State& s) {
  Vault v;
  // Filling the vault happens before the timed loop, so the figure holds the listing alone.
  for (int i = 0; i < 500; ++i)
    if (!chats::chats_create_with_dir(v.io, v.root, v.state, v.hooks, ++v.clock, turns_of(1, 80), "Work", std::nullopt,
                                      std::nullopt))
      std::abort();
  for (auto _ : s) {
    auto rows = chats::chats_list_with_dir(v.io, v.root, v.state);
    // Checked in every pass, so that a listing that fails or drops rows ends the run and can't
    // pass for a fast one.
    if (!rows || rows->size() != 500) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ChatsListOf500)->Unit(benchmark::kMillisecond);

void BM_ChatsAppendToOneMebibyte(benchmark::State& s) {
  Vault v;
  auto id = chats::chats_create_with_dir(v.io, v.root, v.state, v.hooks, ++v.clock, turns_of(1, 80), std::nullopt,
                                         std::nullopt, std::nullopt);
  if (!id) std::abort();
  // 64 turns of 16 * 1024 characters are 1,048,576 bytes of text; ids, roles and JSON punctuation
  // come on top.
  const std::string payload = turns_of(64, 16 * 1024);  // a little over 1 MiB
  for (auto _ : s) {
    // Each pass sends the same turns with the same ids; only the clock value differs.
    if (!chats::chats_append_turn_with_dir(v.io, v.root, v.state, v.hooks, ++v.clock, *id, payload)) std::abort();
  }
}
BENCHMARK(BM_ChatsAppendToOneMebibyte)->Unit(benchmark::kMillisecond);

// Two records of one person, each holding 100 memories and 50 short
// conversations, half of them changed on the other side.
void BM_PersonAiMergeOf100MemoriesAnd50Conversations(benchmark::State& s) {
  using protocol::subkey::VaultPurpose;
  using protocol::aead::AadVersion;
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  protocol::types::AccountNumberHash vault{};
  vault.bytes.fill(0x33);
  // One version, key and vault hash serve for deriving the subkeys, for sealing both records and
  // for the merge call, and they have to agree.
  const auto v = AadVersion::V0_2;
  const auto mkey = protocol::subkey::derive_subkey_versioned(key, v, VaultPurpose::AgentMemoryCatalogKey);
  const auto ekey = protocol::subkey::derive_subkey_versioned(key, v, VaultPurpose::AgentMemoryKey);
  const auto ckey = protocol::subkey::derive_subkey_versioned(key, v, VaultPurpose::ChatsCatalogKey);
  const auto tkey = protocol::subkey::derive_subkey_versioned(key, v, VaultPurpose::ChatsKey);
  // A view, not a copy: the string must live until the call that reads the span returns. The
  // temporaries passed below do, as they last to the end of the full expression.
  auto bytes = [](const std::string& t) { return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
  // Builds one sealed record. The offset is 0 for the local side and 1 for the remote one, and it
  // counts only for odd i, so 50 memories and 25 conversations differ between the two.
  auto side = [&](int offset) {
    kelo_core::plugins::sync::person_ai_sync::PersonAiState st;
    mem::MemoryCatalog mc;
    chats::ChatsCatalog cc;
    for (int i = 0; i < 100; ++i) {
      std::array<std::uint8_t, 16> id{};
      id[15] = static_cast<std::uint8_t>(i);
      const auto hex = kelo::hex::encode_lower(id);
      // For i = 3 the two numbers are 1 and 2 locally but 2 and 3 remotely; for i = 4 they are 1
      // and 2 on both sides.
      mc[hex] = {static_cast<std::uint64_t>(1 + (i % 2) * offset), std::nullopt, 1, 2u + (i % 2) * offset, false, {}};
      auto e = protocol::agent_memory_entry_blob::encode_agent_memory_blob_versioned(
          v, ekey.span(), vault, id, bytes(R"({"source_conversation":null,"text":"a memory"})"));
      st.files["memories/" + hex] = kelo::hex::encode_lower(*e);
    }
    for (int i = 0; i < 50; ++i) {
      std::array<std::uint8_t, 16> id{};
      // The leading 1 keeps conversation ids apart from the memory ids, which start with 0.
      id[0] = 1;
      id[15] = static_cast<std::uint8_t>(i);
      const auto hex = kelo::hex::encode_lower(id);
      cc[hex] = {static_cast<std::uint64_t>(2 + (i % 2) * offset), std::nullopt, 1, 3u + (i % 2) * offset, "t", {}, {}};
      json t = json::array();
      // Six turns, or seven for an odd i on the remote side, where the conversation is the local
      // one plus "turn-6".
      for (int k = 0; k < 6 + (i % 2) * offset; ++k)
        t.push_back({{"id", "turn-" + std::to_string(k)}, {"role", "user"}, {"text", std::string(400, 'x')}});
      auto b = protocol::chats_blob::encode_chats_blob_versioned(v, tkey.span(), vault, id, bytes(json({{"turns", t}}).dump()));
      st.files["chats/" + hex] = kelo::hex::encode_lower(*b);
    }
    // The catalogs can be sealed only now, since each is one blob over all rows gathered in the
    // loops above.
    auto m = protocol::agent_memory_catalog_blob::encode_agent_memory_catalog_blob_versioned(
        v, mkey.span(), vault, bytes(mem::serialise_catalog(mc)));
    auto c = protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(v, ckey.span(), vault,
                                                                              bytes(chats::serialise_catalog(cc)));
    st.files["vault.agent-memory"] = kelo::hex::encode_lower(*m);
    st.files["vault.chats"] = kelo::hex::encode_lower(*c);
    return st;
  };
  const auto local = side(0);
  const auto remote = side(1);
  // Both records are const and built beforehand, so every pass merges the same input and sealing
  // them isn't timed.
  for (auto _ : s) {
    auto merged = kelo_core::plugins::sync::person_ai_sync::merge_person_ai(local, remote, v, key, vault);
    if (!merged) std::abort();
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_PersonAiMergeOf100MemoriesAnd50Conversations)->Unit(benchmark::kMillisecond);

}  // namespace
