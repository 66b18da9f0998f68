// Unlock's attachment reference rebuild at 10,000 notes beside its floors,
// in one run, alternated:
//   floor   one Argon2id at the stored cost (the unlock's key derivation);
//   ref     the same derivation as the reference Argon2 library runs it on
//           its own allocation;
//   empty   the derivation and both indices' checks in an empty vault;
//   kept    the derivation and the rebuild with the sealed index on disk
//           (each note's header read, nothing opened);
//   full    the derivation and the rebuild with no index (every note read
//           and opened, as every unlock did before the index);
//   both    the everyday unlock: the derivation, then the kept attachment
//           index and the kept search index ("vault.search") checked
//           against the notes, as the unlock's hooks run them.
//   after   what "both" does after the derivation, alone: the derivation's
//           spread hides changes to it.
// Notes are sealed CRDT notes, as note_create writes them; one in five embeds
// an attachment. Each side reports min and median wall and process CPU time.
//
//   attachment_refs_bench [NOTES] [ROUNDS] [--after-key]
//
// --after-key runs just the everyday unlock's steps after the derivation,
// ROUNDS times, for a profiler to watch.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/core_hooks.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "plugins/attachments/refs_index.hpp"
#include "plugins/notes/note_commands.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "argon2_reference.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using kelo_format::NoteId;

NoteId note_id(std::size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012zu", i);
  return *NoteId::parse(buf);
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Vault {
  kelo_core::VaultId id = kelo_core::VaultId::mint();
  fs::path root;
};

const std::array<std::uint8_t, 32> kItems = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x22);
  return k;
}();
const std::array<std::uint8_t, 16> kBinding = [] {
  std::array<std::uint8_t, 16> k{};
  k.fill(0x90);
  return k;
}();
const protocol::types::KdfParams kKdf = protocol::types::PERSON_KDF_PARAMS;

Vault make_vault(const fs::path& data, std::size_t count) {
  Vault v;
  v.root = kelo_core::paths::vault_root_for_id_from_base(data, v.id);
  fs::create_directories(v.root / "notes");
  protocol::vault_meta::VaultMeta meta;
  meta.account_number_hash.bytes.fill(0x44);
  meta.kdf_params = kKdf;
  write_file(v.root / "vault.meta", protocol::vault_meta::serialize_vault_meta(meta));
  namespace crdt = kelo_core::plugins::notes::crdt_note;
  const auto actor = crdt::device_actor(crdt::DeviceId{}, 0);
  std::string filler;
  for (int i = 0; i < 30; ++i) filler += "A line of ordinary note text, long enough to look like prose. ";
  for (std::size_t i = 0; i < count; ++i) {
    const NoteId id = note_id(i);
    std::string md = "# Note " + std::to_string(i) + "\n" + filler;
    if (i % 5 == 0) md += "\n![[att:" + std::string(60, 'a') + std::to_string(1000 + i % 7) + "]]\n";
    const auto doc = crdt::encode_note_at_millis(md, actor, 1766000000000);
    write_file(v.root / "notes" / id.file_name(),
               *protocol::crdt_note_blob::encode_crdt_note_blob(kItems, kBinding, id.bytes(), *doc));
  }
  return v;
}

constexpr std::string_view kPassword = "correct horse battery staple";

void derive() {
  static const std::string password(kPassword);
  std::array<std::uint8_t, 16> salt{};
  salt.fill(0x31);
  const auto key = protocol::kdf::argon2id_derive(
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt, kKdf);
  if (!key) std::abort();
}

// With `search`, both indices are checked as the unlock's hooks check them
// (the core's hooks over one read of each note's header).
std::size_t unlock(kelo::runtime::Runtime& rt, const kelo_core::HostCtx& host, const kelo_format::VaultIo& io,
                   const Vault& v, bool with_key = true, bool search = false) {
  if (with_key) derive();
  kelo_core::VaultRuntimeState state;
  std::array<std::uint8_t, 32> rk{};
  rk.fill(0x11);
  kelo_core::UnlockedVault u{.items_key = kelo_core::Key32(kItems), .meta_sha256 = {}, .binding_id = kBinding,
                             .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
  if (!state.set_unlocked_locking_others(v.id, std::move(u), state.lock_ticket())) std::abort();
  auto states = std::make_shared<kelo_core::CoreStates>();
  states->attachment_refs = std::make_shared<att::AttachmentRefsState>();
  if (!search) {
    att::hydrate_attachment_refs(host, io, state, *states->attachment_refs);
    return states->attachment_refs->size();
  }
  states->search = std::make_shared<kelo_core::search::SearchIndexState>();
  kelo_core::CoreHooks hooks(rt, host, io, states);
  hooks.hydrate_note_indices(state);
  // The index is written once, as the first unlock's persist leaves it.
  namespace ssc = kelo_core::plugins::notes::search_sync_core;
  if (!fs::exists(ssc::snapshot_path(v.root))) hooks.persist_search_index(state);
  return states->attachment_refs->size();
}

}  // namespace

using side_by_side::cpu_model;
using side_by_side::Side;

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const bool after_key_only = argc > 3 && std::string_view(argv[3]) == "--after-key";
  std::printf("cpu %s, vector path %s; load %s\n", cpu_model().c_str(),
              std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str(), side_by_side::load_average().c_str());
  const fs::path dir = fs::temp_directory_path() / ("kelo-attachment-refs-bench-" + std::to_string(::getpid()));
  kelo::runtime::Runtime rt;
  kelo_format::StdVaultIo io(rt);
  fs::create_directories(dir / "config");
  kelo_core::testing::FakeHost host(dir / "data", dir / "config");
  const Vault empty = make_vault(dir / "data", 0);
  const Vault full = make_vault(dir / "data", count);
  const auto index = full.root / att::refs_index::kFileName;
  std::printf("%zu notes, Argon2id %u KiB x %u passes x %u lanes\n", count, kKdf.memory_kib, kKdf.iterations,
              kKdf.parallelism);

  std::size_t kept_refs = 0, full_refs = 0;
  const auto floor = [] { derive(); };
  const auto reference = [] {
    std::array<std::uint8_t, 16> salt{};
    salt.fill(0x31);
    bench::reference_argon2id(kPassword, salt, kKdf);
  };
  const auto run_empty = [&] { (void)unlock(rt, host, io, empty, true, true); };
  const auto run_kept = [&] { kept_refs = unlock(rt, host, io, full); };
  const auto run_full = [&] {
    fs::remove(index);
    full_refs = unlock(rt, host, io, full);
  };
  const auto run_both = [&] { (void)unlock(rt, host, io, full, true, true); };
  const auto run_both_after_key = [&] { (void)unlock(rt, host, io, full, false, true); };
  run_full();
  if (!fs::exists(index)) std::printf("  (no index written: the kept side reads every note too)\n");
  run_kept();
  run_both_after_key();  // writes the search index the everyday unlock keeps
  if (after_key_only) {
    Side alone{"after", {}, {}};
    for (int i = 0; i < rounds; ++i) alone.add(side_by_side::time_calls(run_both_after_key, 1));
    alone.print();
    fs::remove_all(dir);
    return 0;
  }
  Side f{"floor", {}, {}}, ref{"ref", {}, {}}, e{"empty", {}, {}}, k{"kept", {}, {}}, r{"full", {}, {}};
  Side b{"both", {}, {}}, ba{"after", {}, {}};
  std::vector<double> to_empty, to_floor, to_reference, both_to_empty, both_to_floor;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      f.add(side_by_side::time_calls(floor, 1));
      ref.add(side_by_side::time_calls(reference, 1));
      e.add(side_by_side::time_calls(run_empty, 1));
      k.add(side_by_side::time_calls(run_kept, 1));
      b.add(side_by_side::time_calls(run_both, 1));
      r.add(side_by_side::time_calls(run_full, 1));
    } else {
      r.add(side_by_side::time_calls(run_full, 1));
      // The full side just wrote the index; the kept side reads it.
      k.add(side_by_side::time_calls(run_kept, 1));
      b.add(side_by_side::time_calls(run_both, 1));
      e.add(side_by_side::time_calls(run_empty, 1));
      ref.add(side_by_side::time_calls(reference, 1));
      f.add(side_by_side::time_calls(floor, 1));
    }
    to_empty.push_back(k.wall.back() / e.wall.back());
    to_floor.push_back(k.wall.back() / f.wall.back());
    to_reference.push_back(k.wall.back() / ref.wall.back());
    both_to_empty.push_back(b.wall.back() / e.wall.back());
    both_to_floor.push_back(b.wall.back() / f.wall.back());
    ba.add(side_by_side::time_calls(run_both_after_key, 1));
  }
  f.print();
  ref.print();
  e.print();
  k.print();
  r.print();
  b.print();
  ba.print();
  std::printf("  notes with references: kept %zu, full %zu\n", kept_refs, full_refs);
  std::printf("  kept / empty (wall, per round) min %.3f median %.3f; goal 1.2\n", side_by_side::minimum(to_empty),
              side_by_side::median(to_empty));
  std::printf("  kept / floor (wall, per round) min %.3f median %.3f; goal 1.1\n", side_by_side::minimum(to_floor),
              side_by_side::median(to_floor));
  std::printf("  kept / ref (wall, per round) min %.3f median %.3f\n", side_by_side::minimum(to_reference),
              side_by_side::median(to_reference));
  std::printf("  both / empty (wall, per round) min %.3f median %.3f; goal 1.2\n",
              side_by_side::minimum(both_to_empty), side_by_side::median(both_to_empty));
  std::printf("  both / floor (wall, per round) min %.3f median %.3f; goal 1.1\n",
              side_by_side::minimum(both_to_floor), side_by_side::median(both_to_floor));
  std::printf("load at end %s\n", side_by_side::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
