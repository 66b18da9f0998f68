// Unlock to the first search answer when the index must be rebuilt (no
// "vault.search" on disk), beside its floor: one Argon2id at the vault's
// stored cost plus opening every note file once, given twice: one note
// after the other, and in runs on the runtime's blocking pool, the pool the
// rebuild reads its notes on. The notes are sealed CRDT notes, as
// note_create writes them. All three run on the same vault in one run,
// alternated, at 2,000 and 10,000 notes; each reports the minimum and the
// median of its rounds in wall-clock and process CPU time. The rebuild is
// timed once more without its key derivation, whose spread hides changes to
// the rebuild itself. The index a rebuild made is let go after its timing.
//
//   unlock_search_bench [CORPUS] [ROUNDS] [--rebuild-only]
//
// CORPUS is built by scripts/build-search-corpus (default
// build/search-corpus-10k.txt); ROUNDS defaults to 5. --rebuild-only runs
// just the rebuild without its key derivation, ROUNDS times at the largest
// size, for a profiler to watch.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "search_corpus.hpp"
#include "argon2_reference.hpp"
#include "side_by_side.hpp"
#include "plugins/notes/note_commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace ssc = kelo_core::plugins::notes::search_sync_core;
using kelo_format::NoteId;

using Note = bench::CorpusNote;

std::vector<Note> load_corpus(const std::string& path, std::size_t limit) {
  return bench::load_search_corpus(path, limit);
}

NoteId note_id(std::size_t i) {
  char buf[48];  // room for any size_t
  std::snprintf(buf, sizeof buf, "0190a1b2-c3d4-7e5f-8a6b-%012zu", i);
  return *NoteId::parse(buf);
}

class NoAttachments : public ssc::AttachmentDocs {
 public:
  std::vector<kelo_core::search::AttachmentDoc> for_note(std::string_view, std::string_view,
                                                         std::string_view) const override {
    return {};
  }
};

struct Vault {
  fs::path root;
  std::vector<NoteId> ids;
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  std::array<std::uint8_t, 16> salt{};
  protocol::types::KdfParams kdf = protocol::types::PERSON_KDF_PARAMS;
};

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Vault make_vault(const fs::path& root, const std::vector<Note>& notes) {
  Vault v;
  v.root = root;
  v.items.fill(0x22);
  v.binding.fill(0x90);
  v.salt.fill(0x31);
  fs::create_directories(root / "notes");
  protocol::vault_meta::VaultMeta meta;
  meta.account_number_hash.bytes.fill(0x44);
  meta.kdf_params = v.kdf;
  write_file(root / "vault.meta", protocol::vault_meta::serialize_vault_meta(meta));
  namespace crdt = kelo_core::plugins::notes::crdt_note;
  const auto actor = crdt::device_actor(crdt::DeviceId{}, 0);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const NoteId id = note_id(i);
    const std::string md = "# " + notes[i].title + "\n" + notes[i].body;
    const auto doc = crdt::encode_note_at_millis(md, actor, 1766000000000);
    const auto blob = protocol::crdt_note_blob::encode_crdt_note_blob(v.items, v.binding, id.bytes(), *doc);
    write_file(root / "notes" / id.file_name(), *blob);
    v.ids.push_back(id);
  }
  return v;
}

// The unlock's one key derivation at the stored cost.
void derive(const Vault& v) {
  static const std::string password = "correct horse battery staple";
  const auto key = protocol::kdf::argon2id_derive(
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), v.salt, v.kdf);
  if (!key) std::abort();
}

}  // namespace

using side_by_side::cpu_model;
using side_by_side::Side;

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "build/search-corpus-10k.txt";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool rebuild_only = argc > 3 && std::string_view(argv[3]) == "--rebuild-only";
  const auto all = load_corpus(corpus, 10000);
  if (all.empty()) return 1;
  std::printf("cpu %s, vector path %s; load %s\n", cpu_model().c_str(),
              std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str(), side_by_side::load_average().c_str());

  kelo::runtime::Runtime rt;
  kelo_format::StdVaultIo io(rt);
  kelo_core::testing::FakeHost host;
  NoAttachments attachments;
  const fs::path dir = fs::temp_directory_path() / ("kelo-unlock-search-bench-" + std::to_string(::getpid()));

  for (const std::size_t count : {std::size_t{2000}, std::size_t{10000}}) {
    if (count > all.size()) break;
    if (rebuild_only && count != std::min<std::size_t>(10000, all.size())) continue;
    const std::vector<Note> notes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    const Vault v = make_vault(dir / std::to_string(count), notes);
    std::printf("%zu notes, Argon2id %u KiB x %u passes x %u lanes\n", count, v.kdf.memory_kib, v.kdf.iterations,
                v.kdf.parallelism);

    // Read as the rebuild reads them: by name in the held notes directory.
    const auto held = io.hold_dir(v.root / "notes");
    if (!held) std::abort();
    const auto open_one = [&](const NoteId& id) {
      const auto blob = io.read_in(*held, id.file_name());
      if (!blob || !protocol::crdt_note_blob::decode_crdt_note_blob(*blob, id.bytes(), v.items, v.binding)) std::abort();
    };
    const auto floor = [&] {
      derive(v);
      for (const NoteId& id : v.ids) open_one(id);
    };
    const auto open_all_pooled = [&] {
      constexpr std::size_t kRun = 64;
      kelo::runtime::for_each_in_order(
          rt, (v.ids.size() + kRun - 1) / kRun,
          [&](std::size_t run) {
            (void)rt.run_blocking([&] {
              for (std::size_t i = run * kRun; i < std::min(v.ids.size(), (run + 1) * kRun); ++i) open_one(v.ids[i]);
            });
          },
          [](std::size_t) {});
    };
    const auto floor_pooled = [&] {
      derive(v);
      open_all_pooled();
    };
    const auto floor_reference = [&] {
      bench::reference_argon2id("correct horse battery staple", v.salt, v.kdf);
      open_all_pooled();
    };
    std::size_t answers = 0;
    // What a rebuild made is let go after its timing: an unlock ends with
    // the index in hand, not with tearing it down.
    std::unique_ptr<kelo_core::VaultRuntimeState> kept_state;
    std::unique_ptr<kelo_core::search::SearchIndexState> kept;
    const auto rebuild = [&] {
      auto held_state = std::make_unique<kelo_core::VaultRuntimeState>();
      kelo_core::VaultRuntimeState& state = *held_state;
      const auto vid = kelo_core::VaultId::mint();
      std::array<std::uint8_t, 32> rk{};
      rk.fill(0x11);
      kelo_core::UnlockedVault u{.items_key = kelo_core::Key32(v.items), .meta_sha256 = {}, .binding_id = v.binding,
                                 .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
      if (!state.set_unlocked_locking_others(vid, std::move(u), state.lock_ticket())) std::abort();
      auto search = std::make_unique<kelo_core::search::SearchIndexState>();
      if (!ssc::hydrate_search_index_core(rt, host, state, io, v.root, *search, attachments)) std::abort();
      answers = search->query_exact("the", 50).size();
      kept = std::move(search);
      kept_state = std::move(held_state);
    };
    const auto timed = [&](const auto& call) {
      auto t = side_by_side::time_calls(call, 1);
      kept.reset();
      kept_state.reset();
      return t;
    };
    const auto rebuilt = [&] {
      derive(v);
      rebuild();
    };
    if (rebuild_only) {
      Side alone;
      for (int i = 0; i < rounds; ++i) alone.add(timed(rebuild));
      std::printf("  rebuilt, key already derived   wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms\n",
                  side_by_side::minimum(alone.wall), side_by_side::median(alone.wall),
                  side_by_side::minimum(alone.cpu), side_by_side::median(alone.cpu));
      continue;
    }
    // One of each to warm the page cache and the allocator.
    floor();
    floor_pooled();
    rebuilt();
    Side f, fp, fr, r, alone;
    std::vector<double> ratio, ratio_pooled, ratio_reference;
    for (int i = 0; i < rounds; ++i) {
      // Each order in turn, so no side always runs on a cache the other warmed.
      if (i % 2 == 0) {
        f.add(side_by_side::time_calls(floor, 1));
        fp.add(side_by_side::time_calls(floor_pooled, 1));
        r.add(timed(rebuilt));
      } else {
        r.add(timed(rebuilt));
        fp.add(side_by_side::time_calls(floor_pooled, 1));
        f.add(side_by_side::time_calls(floor, 1));
      }
      // The rebuild without its key derivation, whose spread hides the
      // rebuild's own changes.
      alone.add(timed(rebuild));
      fr.add(side_by_side::time_calls(floor_reference, 1));
      ratio.push_back(r.wall.back() / f.wall.back());
      ratio_reference.push_back(r.wall.back() / fr.wall.back());
      ratio_pooled.push_back(r.wall.back() / fp.wall.back());
    }
    using side_by_side::median;
    using side_by_side::minimum;
    std::printf("  floor, one note after another  wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms\n",
                minimum(f.wall), median(f.wall), minimum(f.cpu), median(f.cpu));
    std::printf("  floor, on the blocking pool    wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms\n",
                minimum(fp.wall), median(fp.wall), minimum(fp.cpu), median(fp.cpu));
    std::printf("  floor, pool, reference Argon2  wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms\n",
                minimum(fr.wall), median(fr.wall), minimum(fr.cpu), median(fr.cpu));
    std::printf("  rebuilt                        wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms (%zu hits)\n",
                minimum(r.wall), median(r.wall), minimum(r.cpu), median(r.cpu), answers);
    std::printf("  rebuilt, key already derived   wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms\n",
                minimum(alone.wall), median(alone.wall), minimum(alone.cpu), median(alone.cpu));
    // The goal is set against the floor that opens the notes one after
    // another; the pooled floor, which only opens them on every core, is
    // the stricter one and is printed beside it.
    std::printf("  rebuilt / floor one after another (wall, per round) min %.2f median %.2f; goal 1.10\n",
                minimum(ratio), median(ratio));
    std::printf("  rebuilt / floor on the pool (wall, per round) min %.2f median %.2f; the stricter floor\n",
                minimum(ratio_pooled), median(ratio_pooled));
    std::printf("  rebuilt / floor on the pool with the reference Argon2 (wall, per round) min %.2f median %.2f\n",
                minimum(ratio_reference), median(ratio_reference));
  }
  std::printf("load at end %s\n", side_by_side::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
