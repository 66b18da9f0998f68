// Backup export and restore of one vault beside the floor of the same bytes
// through `tar | zstd -1 | age` (and back: `age -d | zstd -d | tar -x`), in
// one run, alternated. Both sides end durable: ours flushes as it writes,
// the floor is followed by `sync` of its output (the file, or the restored
// tree's file system). Members are random bytes, as sealed files are.
// Reports min and median wall and process CPU time (children included for
// the floor) and the ratio floor / ours per round. Ours runs with the
// process runtime, as the application does. Removing the tree the last
// restore left is not timed, on either side.
//
//   backup_bench [MIB] [ROUNDS]       (default 400 MiB, 5 rounds)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/backup_writer.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace bc = kelo_format::backup_container;

void write_random(const fs::path& p, std::size_t len, std::mt19937_64& rng) {
  std::vector<std::uint64_t> words(len / 8 + 1);
  for (auto& w : words) w = rng();
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(len));
}

std::string hex(std::uint64_t v, int width) {
  static const char* d = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 15];
  return s;
}

// Notes of 16 KiB make a fifth of the bytes, attachments of 1 MiB the rest.
void make_vault(const fs::path& root, std::size_t mib) {
  std::mt19937_64 rng(7);
  fs::create_directories(root / "notes");
  fs::create_directories(root / "attachments");
  write_random(root / "vault.meta", 300, rng);
  write_random(root / "vault.attachments", 20000, rng);
  const std::size_t notes = mib * 1024 / 5 / 16;
  for (std::size_t i = 0; i < notes; ++i)
    write_random(root / "notes" / ("0190a1b2-c3d4-7e5f-8a6b-" + hex(i, 12) + ".kln"), 16 * 1024, rng);
  const std::size_t atts = mib * 4 / 5;
  for (std::size_t i = 0; i < atts; ++i) write_random(root / "attachments" / hex(i, 64), 1024 * 1024, rng);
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

}  // namespace

using side_by_side::cpu_model;
using side_by_side::Side;

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("cpu %s, vector path %s; load %s\n", cpu_model().c_str(),
              std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str(), side_by_side::load_average().c_str());
  if (sh("command -v age >/dev/null && command -v zstd >/dev/null") != 0) {
    std::printf("needs age and zstd (apt-get install age zstd)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("kelo-backup-bench-" + std::to_string(::getpid()));
  const fs::path vault = dir / "vault", ours = dir / "ours.kbk", floor = dir / "floor.tar.zst.age";
  const fs::path key = dir / "age.key";
  make_vault(vault, mib);
  if (sh("age-keygen -o '" + key.string() + "' 2>/dev/null") != 0) return 1;
  const std::string recipient = [&] {
    std::ifstream in(key);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("# public key: ", 0) == 0) return line.substr(14);
    return std::string();
  }();
  std::printf("vault %zu MiB in %s\n", mib, dir.c_str());

  kelo::runtime::Runtime runtime;
  const auto export_ours = [&] {
    bc::ContainerHooks hooks;
    auto w = bc::export_phase_one(vault, ours, {}, hooks, &runtime);
    if (!w || !bc::export_finalize(std::move(*w), ours, hooks, &runtime)) std::abort();
  };
  const auto export_floor = [&] {
    if (sh("tar -C '" + vault.string() + "' -cf - . | zstd -1 -q | age -r " + recipient + " > '" + floor.string() +
           "' && sync '" + floor.string() + "'") != 0)
      std::abort();
  };
  const auto fresh = [](const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    sh("sync -f '" + to.string() + "'");
  };
  const fs::path restored_ours = dir / "restored-ours", restored_floor = dir / "restored-floor";
  const auto restore_ours = [&] {
    const fs::path& to = restored_ours;
    bc::ContainerHooks hooks;
    auto members = bc::read_and_verify_container_hooked(ours, hooks, &runtime);
    if (!members || !bc::extract_all_members(ours, *members, to, hooks, {}, &runtime)) std::abort();
  };
  const auto restore_floor = [&] {
    const fs::path& to = restored_floor;
    if (sh("age -d -i '" + key.string() + "' '" + floor.string() + "' | zstd -d -q | tar -C '" + to.string() +
           "' -xf - && sync -f '" + to.string() + "'") != 0)
      std::abort();
  };
  export_ours();
  export_floor();
  fresh(restored_ours);
  restore_ours();
  fresh(restored_floor);
  restore_floor();
  Side eo{"export ours", {}, {}}, ef{"export floor", {}, {}}, ro{"restore ours", {}, {}}, rf{"restore floor", {}, {}};
  std::vector<double> er, rr;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      eo.add(timed(export_ours));
      ef.add(timed(export_floor));
      fresh(restored_ours);
      ro.add(timed(restore_ours));
      fresh(restored_floor);
      rf.add(timed(restore_floor));
    } else {
      ef.add(timed(export_floor));
      eo.add(timed(export_ours));
      fresh(restored_floor);
      rf.add(timed(restore_floor));
      fresh(restored_ours);
      ro.add(timed(restore_ours));
    }
    er.push_back(ef.wall.back() / eo.wall.back());
    rr.push_back(rf.wall.back() / ro.wall.back());
  }
  eo.print(16);
  ef.print(16);
  ro.print(16);
  rf.print(16);
  std::printf("  export  floor / ours (wall, per round) min %.2f median %.2f; goal 0.7\n", side_by_side::minimum(er),
              side_by_side::median(er));
  std::printf("  restore floor / ours (wall, per round) min %.2f median %.2f; goal 0.7\n", side_by_side::minimum(rr),
              side_by_side::median(rr));
  std::printf("load at end %s\n", side_by_side::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
