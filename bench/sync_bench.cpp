// A sync cycle against the loopback fake sync server (tests/syncserver)
// beside the floor of the same bytes, in one run, alternated:
//   first        a first sync of NOTES CRDT notes of KIB each, against
//                one keep-alive curl POSTing the same sealed bytes to the
//                same server's push route (a fresh account each round on
//                both sides, so both store every byte);
//   incremental  a cycle after one note was edited in a vault of NOTES
//                notes, already synchronised, against curl POSTing the
//                changed note and rsync copying the notes to a mirror
//                (finding the one changed file); also how much of the sync state (the
//                file replaced, its journal grown) each cycle wrote. The edit
//                is saved as the program saves a note (through its vault
//                I/O, which tells the cycle what it wrote).
// Each round also runs "ours before": the same cycle with the notes read
// one after another and every note opened for its nonce, as the cycle was
// before the walk read ahead on the blocking pool and unchanged notes were
// known by their stamps.
// Reports min and median wall and process CPU time (children included for
// the floor) and the ratio floor / ours per round.
//
//   sync_bench first [NOTES] [KIB] [ROUNDS]         (default 100 200 7)
//   sync_bench incremental [NOTES] [KIB] [ROUNDS]   (default 10000 1 9)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kelo/base64.hpp"
#include "kelo/cpu_path.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "plugins/notes/note_commands.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "side_by_side.hpp"
#include "testkit/fake_sync_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace cn = kelo_core::plugins::notes::crdt_note;
using Bytes = std::vector<std::uint8_t>;
using BlobId = sync::engine::BlobId;

constexpr std::int64_t kT0 = 1'700'000'000'000;
const std::array<std::uint8_t, 32> kItems = [] {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x40 + i);
  return a;
}();
const std::array<std::uint8_t, 16> kKeyId = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
                                             0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};

std::string hex_n(std::uint64_t v, int width) {
  static const char* d = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
  return s;
}

BlobId note_id(std::size_t i) {
  BlobId id{};
  id[0] = static_cast<std::uint8_t>(i >> 8);
  id[1] = static_cast<std::uint8_t>(i);
  id[2] = static_cast<std::uint8_t>(i >> 16);
  id[6] = 0x70;
  id[8] = 0x80;
  return id;
}
std::string file_name(const BlobId& id) { return kelo::Uuid{id}.to_string() + ".kln"; }
cn::BlobContext ctx_of(const BlobId& id) { return {kItems, kKeyId, id}; }

// Text that deflates about as typed prose with its names and numbers does
// not: random printable characters, lines of about 60.
std::string words(std::size_t len, std::mt19937_64& rng) {
  std::string s(len, ' ');
  for (std::size_t i = 0; i < len; ++i) s[i] = i % 61 == 60 ? '\n' : static_cast<char>(' ' + rng() % 95);
  return s;
}

// A note typed in four saves, as a long note usually is.
Bytes make_note(const BlobId& id, std::size_t len, std::mt19937_64& rng) {
  cn::DeviceId d{};
  d.fill(0xa1);
  const std::string text = words(len, rng);
  const std::size_t step = std::max<std::size_t>(len / 4, 1);
  auto saved = cn::encode_note_at_millis(text.substr(0, step), cn::device_actor(d, 0), kT0);
  Bytes blob = *protocol::crdt_note_blob::encode_crdt_note_blob(kItems, kKeyId, id, *saved);
  for (std::size_t at = 2 * step, n = 1; at < len + step; at += step, ++n)
    blob = cn::encode_note_edit_at_millis(blob, text.substr(0, std::min(at, len)), cn::device_actor(d, 0), ctx_of(id),
                                          kT0 + static_cast<std::int64_t>(n))
               ->blob;
  return blob;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double children_cpu_us() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

template <class F>
side_by_side::Sample timed(F&& f) {
  const double ch0 = children_cpu_us();
  auto s = side_by_side::time_calls(f, 1);
  s.cpu_us += children_cpu_us() - ch0;
  return s;
}

struct Rig {
  testkit::FakeSyncServer server;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 8}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  int accounts = 0;

  std::string fresh_account() { return hex_n(0xa1000000u + static_cast<unsigned>(++accounts), 32); }

  kelo_core::note_nonce::StampedNonceScan scan;

  // `before`: as the cycle ran before the notes were read ahead on the
  // blocking pool and unchanged ones were known by their stamps.
  bool cycle(const fs::path& root, const std::string& account, const std::string& device, const std::string& token,
             bool before = false) {
    sync::cycle::CyclePlan plan;
    plan.endpoint_url = server.endpoint();
    plan.vault_root = root;
    plan.notes_dir = root / "notes";
    plan.token_hex = kelo::SecretString(token);
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    plan.owner_root_key.emplace(kelo_core::Key32(k).span());
    plan.shared_singleton_key.emplace(kelo_core::SingletonTier::Owner, plan.owner_root_key->span());
    plan.owner_key_held = true;
    plan.generation = 1;
    plan.account_id = *kelo::hex::decode_lower<16>(account);
    plan.device_id = *kelo::hex::decode_lower<16>(device);
    plan.items_key = kelo_core::Key32(kItems);
    plan.key_id = kKeyId;
    if (!before) {
      plan.runtime = &rt;
      plan.note_scan = &scan;
    }
    sync::attempt::EngineOrchestrator orchestrator;
    return static_cast<bool>(orchestrator.run_orchestrator(std::move(plan), host, io, 1,
                                                           sync::cycle::UploadGate::Open, {}));
  }
};

// The push body of `ids`, as the client's: the sealed bytes in base 64.
std::string push_body(const std::vector<std::pair<BlobId, Bytes>>& notes, std::size_t from, std::size_t to,
                      const std::vector<std::uint64_t>& base) {
  std::string out = "{\"blobs\":[";
  for (std::size_t i = from; i < to; ++i) {
    const auto& [id, blob] = notes[i];
    if (i != from) out += ",";
    out += "{\"blob_id_hex\":\"" + kelo::hex::encode_lower(id) + "\",\"base_version\":" + std::to_string(base[i]) +
           ",\"content_nonce_hex\":\"" + kelo::hex::encode_lower(*kelo_core::note_nonce::read_kln_content_nonce(blob)) +
           "\",\"ciphertext_b64\":\"" + kelo::base64::encode(blob) + "\"}";
  }
  return out + "]}";
}

std::string curl_post(const std::string& url, const std::string& token, const fs::path& body) {
  // A bare Host, as the client writes it (the server checks the framing).
  return "curl -sS -o /dev/null --fail -H 'Host: 127.0.0.1' -H 'Authorization: Bearer " + token +
         "' -H 'Content-Type: application/json' --data-binary @'" + body.string() + "' '" + url + "/sync/push'";
}

void report(side_by_side::Side& ours, side_by_side::Side& floor, const std::vector<double>& ratio, const char* goal) {
  ours.print(16);
  floor.print(16);
  std::printf("  floor / ours (wall, per round) min %.3f median %.3f; goal %s\n", side_by_side::minimum(ratio),
              side_by_side::median(ratio), goal);
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "first";
  const bool first = mode == "first";
  const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : (first ? 100 : 10000);
  const std::size_t kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : (first ? 200 : 1);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : (first ? 7 : 9);
  std::printf("cpu %s, vector path %s; load %s\n", side_by_side::cpu_model().c_str(),
              std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str(), side_by_side::load_average().c_str());
  std::printf("%s sync, %zu notes of %zu KiB, %d rounds\n", mode.c_str(), n, kib, rounds);
  if (sh("command -v curl >/dev/null") != 0) {
    std::printf("needs curl\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("kelo-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937_64 rng(7);
  std::vector<std::pair<BlobId, Bytes>> notes;
  for (std::size_t i = 0; i < n; ++i) {
    const BlobId id = note_id(i);
    notes.emplace_back(id, make_note(id, kib * 1024, rng));
  }
  Rig rig;
  const std::string device = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
  side_by_side::Side ours{"ours", {}, {}}, before{"ours before", {}, {}}, floor{"curl", {}, {}};
  std::vector<double> ratio, before_ratio;

  if (first) {
    const fs::path body = dir / "push.json";
    {
      std::ofstream(body, std::ios::binary) << push_body(notes, 0, notes.size(), std::vector<std::uint64_t>(n, 0));
    }
    std::uintmax_t sealed = 0;
    for (const auto& [id, blob] : notes) sealed += blob.size();
    std::printf("sealed bytes %.1f MiB, push body %.1f MiB\n", static_cast<double>(sealed) / 1048576.0,
                static_cast<double>(fs::file_size(body)) / 1048576.0);
    int vaults = 0;
    // Each side's setup (a fresh vault, a fresh account) stays out of its time.
    auto run_ours = [&](bool old) {
      const fs::path root = dir / ("v" + std::to_string(++vaults));
      fs::create_directories(root / "notes");
      for (const auto& [id, blob] : notes) std::ofstream(root / "notes" / file_name(id), std::ios::binary)
                                               .write(reinterpret_cast<const char*>(blob.data()),
                                                      static_cast<std::streamsize>(blob.size()));
      const std::string account = rig.fresh_account();
      const std::string token = rig.server.provision(account, device);
      const auto s = timed([&] {
        if (!rig.cycle(root, account, device, token, old)) std::abort();
      });
      fs::remove_all(root);
      return s;
    };
    auto run_floor = [&] {
      const std::string account = rig.fresh_account();
      const std::string token = rig.server.provision(account, device);
      const std::string cmd = curl_post(rig.server.endpoint(), token, body);
      return timed([&] {
        if (sh(cmd) != 0) std::abort();
      });
    };
    run_ours(false);
    run_floor();
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        before.add(run_ours(true));
        ours.add(run_ours(false));
        floor.add(run_floor());
      } else {
        floor.add(run_floor());
        ours.add(run_ours(false));
        before.add(run_ours(true));
      }
      ratio.push_back(floor.wall.back() / ours.wall.back());
      before_ratio.push_back(floor.wall.back() / before.wall.back());
    }
    before.print(16);
    std::printf("  floor / before (wall, per round) min %.3f median %.3f\n", side_by_side::minimum(before_ratio),
                side_by_side::median(before_ratio));
    report(ours, floor, ratio, n >= 10000 ? "0.5 (10,000 small notes)" : "0.3 (100 large notes)");
  } else {
    const fs::path root = dir / "vault";
    fs::create_directories(root / "notes");
    auto put = [&](const BlobId& id, const Bytes& blob) {
      std::ofstream(root / "notes" / file_name(id), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    };
    for (const auto& [id, blob] : notes) put(id, blob);
    const std::string account = rig.fresh_account();
    const std::string token = rig.server.provision(account, device);
    if (!rig.cycle(root, account, device, token)) return 1;
    if (!rig.cycle(root, account, device, token)) return 1;
    std::printf("sync-state.json %ju bytes\n", file_size_or_zero(root / "sync-state.json"));
    // The floor sends the same edited note, to an account of its own.
    const std::string floor_account = rig.fresh_account();
    const std::string floor_token = rig.server.provision(floor_account, device);
    std::vector<std::uint64_t> floor_version(1, 0);
    cn::DeviceId d{};
    d.fill(0xa1);
    int edits = 0;
    std::uintmax_t state_written = 0;
    auto run_ours = [&](bool old) {
      auto& [id, blob] = notes[static_cast<std::size_t>(edits) % notes.size()];
      auto text = cn::open_note_saved(blob, ctx_of(id));
      const std::string body = std::string(text->text->view()) + " edit " + std::to_string(++edits);
      blob = cn::encode_note_edit_at_millis(blob, body, cn::device_actor(d, 0), ctx_of(id), kT0 + 1000 + edits)->blob;
      // Saved as the program saves a note, through its vault I/O.
      if (!rig.io.write(root / "notes" / file_name(id), blob, kelo_format::WriteOptions::vault_file())) std::abort();
      const auto before = fs::last_write_time(root / "sync-state.json");
      const auto journal_before = file_size_or_zero(root / "sync-state.journal");
      const auto s = timed([&] {
        if (!rig.cycle(root, account, device, token, old)) std::abort();
      });
      if (fs::last_write_time(root / "sync-state.json") != before) state_written += file_size_or_zero(root / "sync-state.json");
      // The journal grows by what each fold appends; one begun anew counts whole.
      const auto journal_after = file_size_or_zero(root / "sync-state.journal");
      state_written += journal_after >= journal_before ? journal_after - journal_before : journal_after;
      return s;
    };
    const fs::path body = dir / "push.json";
    auto run_floor = [&] {
      const std::size_t last = static_cast<std::size_t>(edits == 0 ? 0 : edits - 1) % notes.size();
      {
        std::vector<std::pair<BlobId, Bytes>> one{notes[last]};
        std::ofstream(body, std::ios::binary) << push_body(one, 0, 1, floor_version);
      }
      const std::string cmd = curl_post(rig.server.endpoint(), floor_token, body);
      auto s = timed([&] {
        if (sh(cmd) != 0) std::abort();
      });
      ++floor_version[0];
      return s;
    };
    // The second floor: rsync of the notes to a mirror, which finds the one
    // changed file among them and copies it (the mirror filled beforehand).
    const bool have_rsync = sh("command -v rsync >/dev/null") == 0;
    const fs::path mirror = dir / "mirror";
    const std::string rsync_cmd = "rsync -a --delete '" + (root / "notes").string() + "/' '" + mirror.string() + "/'";
    side_by_side::Side rsync_side{"rsync", {}, {}};
    std::vector<double> rsync_ratio;
    auto run_rsync = [&] {
      // The edited note written again, so rsync has it to find and copy.
      const std::size_t last = static_cast<std::size_t>(edits == 0 ? 0 : edits - 1) % notes.size();
      put(notes[last].first, notes[last].second);
      return timed([&] {
        if (sh(rsync_cmd) != 0) std::abort();
      });
    };
    if (have_rsync && sh(rsync_cmd) != 0) return 1;
    (void)run_ours(false);
    state_written = 0;
    // The floor's versions are one account's: each push takes the next one.
    floor_version[0] = 0;
    {
      // Align the floor's note with the account's version of it.
      std::vector<std::pair<BlobId, Bytes>> one{notes[0]};
      std::ofstream(body, std::ios::binary) << push_body(one, 0, 1, floor_version);
      if (sh(curl_post(rig.server.endpoint(), floor_token, body)) != 0) return 1;
      floor_version[0] = 1;
    }
    for (int i = 0; i < rounds; ++i) {
      // One note edited each round, always the same one, so the floor's
      // base version is known.
      if (i % 2 == 0) {
        edits = 0;
        before.add(run_ours(true));
        edits = 0;
        ours.add(run_ours(false));
        floor.add(run_floor());
        if (have_rsync) rsync_side.add(run_rsync());
      } else {
        if (have_rsync) rsync_side.add(run_rsync());
        floor.add(run_floor());
        edits = 0;
        ours.add(run_ours(false));
        edits = 0;
        before.add(run_ours(true));
      }
      ratio.push_back(floor.wall.back() / ours.wall.back());
      if (have_rsync) rsync_ratio.push_back(rsync_side.wall.back() / ours.wall.back());
    }
    before.print(16);
    report(ours, floor, ratio, "(ours <= 50 ms)");
    if (have_rsync) {
      rsync_side.print(16);
      std::printf("  rsync / ours (wall, per round) min %.3f median %.3f; goal 1.0\n", side_by_side::minimum(rsync_ratio),
                  side_by_side::median(rsync_ratio));
    } else {
      std::printf("  no rsync here: its floor is left out\n");
    }
    // Counted once for a cycle that replaced the file, however many times;
    // both variants run one cycle each per round.
    std::printf("sync state written per cycle: %.0f bytes at least (sync-state.json %ju bytes, its journal %ju)\n",
                static_cast<double>(state_written) / (2.0 * rounds), file_size_or_zero(root / "sync-state.json"),
                file_size_or_zero(root / "sync-state.journal"));
  }
  std::printf("load at end %s\n", side_by_side::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
