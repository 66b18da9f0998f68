// Full-text search against SQLite FTS5 (porter tokenizer, bm25 ranking) on
// the same corpus in the same run: index build, 100 queries (single words,
// prefixes, two-word AND), index bytes on disk, and the start of a session
// (our unlock's own hydrate on a vault of sealed notes, header scan and
// reconcile included, to the first answer; FTS5's open to its first
// answer). Each measure alternates the two engines and reports the
// minimum and the median of its rounds. The builds on the pool are also set
// beside FTS5's CPU for one copy while a copy is built in a process on
// every CPU, the load the pool puts the machine under. Run pinned to one
// CPU (taskset -c N) the pooled builds do the same work on one core as
// FTS5 does, which sets their own CPU beside FTS5's without the cost a
// full machine adds to every CPU second.
//
//   search_bench [CORPUS] [ROUNDS] [no-open]
//
// CORPUS is built by scripts/build-search-corpus (default
// build/search-corpus.txt); ROUNDS defaults to 5; "no-open" leaves out the
// session start (its vault of sealed notes takes a while to write).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
#include "plugins/notes/note_commands.hpp"
#include "protocol/records/search_delta.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "search_corpus.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace search = kelo_core::search;
namespace sd = protocol::search_delta;
namespace ssc = kelo_core::plugins::notes::search_sync_core;
using Clock = std::chrono::steady_clock;

using Note = bench::CorpusNote;

std::vector<Note> load_corpus(const std::string& path) { return bench::load_search_corpus(path); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  std::vector<double> v;
  double min() const { return side_by_side::minimum(v); }
  double median() const { return side_by_side::median(v); }
};

void report(const char* what, const Stats& ours, const Stats& fts, const char* unit = "ms") {
  std::printf("%-28s ours min %9.3f median %9.3f %s | fts5 min %9.3f median %9.3f %s | ratio (median) %.2f\n", what,
              ours.min(), ours.median(), unit, fts.min(), fts.median(), unit, ours.median() / fts.median());
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

void build_fts_db(const std::vector<Note>& notes, const fs::path& file) {
  fs::remove(file);
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  exec(db, "CREATE VIRTUAL TABLE notes USING fts5(title, body, tokenize='porter unicode61')");
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO notes(title, body) VALUES(?, ?)", -1, &st, nullptr), db, "prepare");
  for (const Note& n : notes) {
    sqlite3_bind_text(st, 1, n.title.data(), static_cast<int>(n.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, n.body.data(), static_cast<int>(n.body.size()), SQLITE_STATIC);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Top 50 by bm25 with the title weighted three times, as our ranking does.
constexpr const char* kFtsQuery =
    "SELECT rowid, bm25(notes, 3.0, 1.0) AS s FROM notes WHERE notes MATCH ? ORDER BY s LIMIT 50";

std::size_t fts_query(sqlite3* db, sqlite3_stmt* st, const std::string& q) {
  sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
  std::size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  check(rc, db, "query");
  sqlite3_reset(st);
  return rows;
}

std::size_t our_query(const search::InvertedIndex& ix, const std::string& q) {
  // As the search pass asks: the 50 best.
  return ix.query_exact(q, 50).size();
}

struct Query {
  std::string ours;
  std::string fts;
};

// 40 single words, 30 prefixes, 30 two-word ANDs, drawn with a fixed seed
// from the corpus's own lower-case ASCII words of 5 to 10 letters.
std::vector<Query> make_queries(const std::vector<Note>& notes) {
  std::map<std::string, int> freq;
  for (std::size_t i = 0; i < notes.size(); i += 7) {
    std::string w;
    for (char c : notes[i].body + " ") {
      if (c >= 'a' && c <= 'z') {
        w.push_back(c);
      } else {
        if (w.size() >= 5 && w.size() <= 10) ++freq[w];
        w.clear();
      }
    }
  }
  std::vector<std::string> words;
  for (const auto& [w, n] : freq) {
    if (n >= 3) words.push_back(w);
  }
  std::mt19937 rng(20261217);
  auto pick = [&] { return words[rng() % words.size()]; };
  std::vector<Query> qs;
  for (int i = 0; i < 40; ++i) {
    const auto w = pick();
    qs.push_back({w, w});
  }
  for (int i = 0; i < 30; ++i) {
    const auto p = pick().substr(0, 3 + i % 2);
    qs.push_back({p, p + "*"});
  }
  for (int i = 0; i < 30; ++i) {
    const auto a = pick();
    const auto b = pick();
    qs.push_back({a + " " + b, a + " " + b});
  }
  return qs;
}

void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class NoAttachments : public kelo_core::plugins::notes::search_sync_core::AttachmentDocs {
 public:
  std::vector<kelo_core::search::AttachmentDoc> for_note(std::string_view, std::string_view,
                                                         std::string_view) const override {
    return {};
  }
};

void print_cpu() {
  std::ifstream f("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(f, line)) {
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = line + " ";
  }
  std::string features;
  for (const char* want : {"sse4_2", "avx2", "bmi2", "avx512f", "avx512bw", "avx512vl"})
    if (flags.find(std::string(" ") + want + " ") != std::string::npos) features += std::string(" ") + want;
  std::printf("CPU: %s;%s; %u threads\n", model.c_str(), features.c_str(), std::thread::hardware_concurrency());
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "build/search-corpus.txt";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool with_open = !(argc > 3 && std::string_view(argv[3]) == "no-open");
  const auto notes = load_corpus(corpus);
  std::size_t chars = 0;
  for (const auto& n : notes) chars += n.title.size() + n.body.size();
  print_cpu();
  std::printf("vector path %s\n", std::string(kelo::cpu::path_name(kelo::cpu::path())).c_str());
  std::printf("corpus %s: %zu notes, %zu bytes; load average at start: %s\n", corpus.c_str(), notes.size(), chars,
              loadavg().c_str());
  if (notes.empty()) return 1;

  const fs::path dir = fs::temp_directory_path() / ("kelo-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path fts_file = dir / "fts5.db";

  // --- Build ---
  // Each side ends with its file written: FTS5 its database, ours the sealed
  // snapshot. One note after another on one thread; then as an unlock
  // rebuilds: the notes tokenised on the runtime's pool, the index taking
  // them in order. CPU time is the process's, beside the wall time.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);
  protocol::types::AccountNumberHash anh;
  anh.bytes.fill(0x44);
  search::CoveredManifest covered;
  for (const Note& n : notes) covered.emplace(n.id, search::ContentNonce{});
  const auto write_snapshot = [&](const search::InvertedIndex& ix) {
    const auto blob = search::encode_snapshot(key, anh, covered, ix);
    if (!blob) std::abort();
    write_bytes(dir / "build.search", *blob);
  };
  Stats build_ours, build_pool, build_fts, cpu_build_ours, cpu_build_pool, cpu_build_fts;
  Stats build_shards, cpu_build_shards;
  // FTS5 builds on one thread, and a core does less when every other core is
  // busy too (shared cache, memory bandwidth): its CPU for one copy while a
  // copy is built on every CPU at once is the reference the pooled builds'
  // CPU meets under the same load.
  Stats build_fts_all, cpu_build_fts_all;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // Of the pooled build's wall: the index taking the notes in order (on the
  // calling thread, beside the pool's tokenising), and the snapshot written.
  Stats build_pool_take, build_pool_write;
  search::InvertedIndex index;
  kelo::runtime::Runtime build_rt;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    double c = cpu_ms();
    search::InvertedIndex ix;
    for (const Note& n : notes) ix.add({n.id, n.title, n.body});
    write_snapshot(ix);
    build_ours.v.push_back(ms_since(t));
    cpu_build_ours.v.push_back(cpu_ms() - c);
    if (r == 0) index = ix;
    t = Clock::now();
    c = cpu_ms();
    build_fts_db(notes, fts_file);
    build_fts.v.push_back(ms_since(t));
    cpu_build_fts.v.push_back(cpu_ms() - c);
    t = Clock::now();
    c = cpu_ms();
    {
      search::InvertedIndex pooled;
      std::vector<search::DocumentTerms> terms(notes.size());
      double taking = 0;
      // As the unlock's rebuild does: the terms come hashed under the
      // index's key.
      search::StemMemo memo(pooled.term_key());
      kelo::runtime::for_each_in_order(
          build_rt, notes.size(),
          [&](std::size_t i) {
            terms[i] = search::document_terms({notes[i].id, notes[i].title, notes[i].body}, &memo);
          },
          [&](std::size_t i) {
            const auto t0 = Clock::now();
            pooled.add_prepared({notes[i].id, notes[i].title, notes[i].body}, std::move(terms[i]));
            taking += ms_since(t0);
          });
      const auto t1 = Clock::now();
      write_snapshot(pooled);
      build_pool_take.v.push_back(taking);
      build_pool_write.v.push_back(ms_since(t1));
      build_pool.v.push_back(ms_since(t));
      cpu_build_pool.v.push_back(cpu_ms() - c);
    }
    t = Clock::now();
    {
      // A process a copy: threads in one process would also share SQLite's
      // global mutexes, which a single build never waits on.
      std::vector<pid_t> copies;
      for (unsigned k = 0; k < cpus; ++k) {
        const pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
          build_fts_db(notes, dir / ("fts5-" + std::to_string(k) + ".db"));
          ::_exit(0);
        }
        copies.push_back(pid);
      }
      double children_ms = 0;
      for (const pid_t pid : copies) {
        int status = 0;
        rusage use{};
        if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        children_ms += (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
                       (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
      }
      build_fts_all.v.push_back(ms_since(t));
      cpu_build_fts_all.v.push_back(children_ms / cpus);
    }
    for (unsigned k = 0; k < cpus; ++k) fs::remove(dir / ("fts5-" + std::to_string(k) + ".db"));
    // As an unlock's rebuild fills it: every note tokenised on the pool,
    // then the index filled there too, a shard of its terms per call.
    t = Clock::now();
    c = cpu_ms();
    {
      search::InvertedIndex sharded;
      std::vector<search::DocumentTerms> terms(notes.size());
      // Keyed as the unlock's memo is: its terms come hashed under the
      // index's key, and the fill takes the hashes as they are.
      search::StemMemo memo(sharded.term_key());
      kelo::runtime::for_each_in_order(
          build_rt, notes.size(),
          [&](std::size_t i) {
            terms[i] = search::document_terms({notes[i].id, notes[i].title, notes[i].body}, &memo);
            sharded.hash_terms(terms[i]);
          },
          [](std::size_t) {});
      std::vector<search::InvertedIndex::PreparedDoc> docs;
      docs.reserve(notes.size());
      for (std::size_t i = 0; i < notes.size(); ++i) docs.push_back({notes[i].id, notes[i].title, &terms[i]});
      sharded.add_prepared_sharded(build_rt, docs);
      write_snapshot(sharded);
      build_shards.v.push_back(ms_since(t));
      cpu_build_shards.v.push_back(cpu_ms() - c);
    }
  }
  report("build, file written", build_ours, build_fts);
  report("  process CPU time", cpu_build_ours, cpu_build_fts);
  report("build, tokenised on the pool", build_pool, build_fts);
  report("  process CPU time", cpu_build_pool, cpu_build_fts);
  std::printf("  of its wall: the index taking the notes min %.1f median %.1f ms, the snapshot written min %.1f median %.1f ms\n",
              build_pool_take.min(), build_pool_take.median(), build_pool_write.min(), build_pool_write.median());
  report("build, filled by shards", build_shards, build_fts);
  report("  process CPU time", cpu_build_shards, cpu_build_fts);
  std::printf("fts5, a process a copy on each of %u CPUs at once: wall min %.1f median %.1f ms, CPU a copy min %.1f median %.1f ms\n",
              cpus, build_fts_all.min(), build_fts_all.median(), cpu_build_fts_all.min(), cpu_build_fts_all.median());
  report("  tokenised on the pool, CPU", cpu_build_pool, cpu_build_fts_all);
  report("  filled by shards, CPU", cpu_build_shards, cpu_build_fts_all);

  // --- Queries ---
  const auto queries = make_queries(notes);
  sqlite3* db = nullptr;
  check(sqlite3_open(fts_file.c_str(), &db), db, "open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, kFtsQuery, -1, &st, nullptr), db, "prepare");
  const char* kinds[] = {"single word", "prefix", "two-word AND"};
  const std::size_t bounds[] = {0, 40, 70, 100};
  Stats all_ours, all_fts;
  std::array<Stats, 3> kind_ours, kind_fts;
  std::size_t rows_ours = 0, rows_fts = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      auto t = Clock::now();
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) rows_ours += our_query(index, queries[i].ours);
      kind_ours[k].v.push_back(ms_since(t) / double(bounds[k + 1] - bounds[k]));
      t = Clock::now();
      for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) rows_fts += fts_query(db, st, queries[i].fts);
      kind_fts[k].v.push_back(ms_since(t) / double(bounds[k + 1] - bounds[k]));
    }
    double o = 0, f = 0;
    for (int k = 0; k < 3; ++k) {
      o += kind_ours[k].v.back() * double(bounds[k + 1] - bounds[k]);
      f += kind_fts[k].v.back() * double(bounds[k + 1] - bounds[k]);
    }
    all_ours.v.push_back(o / 100.0);
    all_fts.v.push_back(f / 100.0);
  }
  // Each query alone, the engines taking turns query by query (the first of
  // the pair swapping every round); per query the median over the rounds,
  // then the 95th percentile over the 100 queries, each engine's own.
  std::vector<std::vector<double>> one_ours(queries.size()), one_fts(queries.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const auto ours_one = [&] {
        const auto t0 = Clock::now();
        rows_ours += our_query(index, queries[i].ours);
        one_ours[i].push_back(ms_since(t0));
      };
      const auto fts_one = [&] {
        const auto t0 = Clock::now();
        rows_fts += fts_query(db, st, queries[i].fts);
        one_fts[i].push_back(ms_since(t0));
      };
      if ((r + i) % 2 == 0) {
        ours_one();
        fts_one();
      } else {
        fts_one();
        ours_one();
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  report("query, mean of 100", all_ours, all_fts, "ms");
  for (int k = 0; k < 3; ++k) report(kinds[k], kind_ours[k], kind_fts[k], "ms");
  const auto p95 = [](const std::vector<std::vector<double>>& per_query) {
    std::vector<double> med;
    for (const auto& v : per_query) med.push_back(side_by_side::median(v));
    std::sort(med.begin(), med.end());
    return med[std::min(med.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(med.size() - 1) + 0.5))];
  };
  const double p95_ours = p95(one_ours), p95_fts = p95(one_fts);
  std::printf("%-28s ours %9.3f ms | fts5 %9.3f ms | fts5 / ours %.2f\n", "query p95 of 100 (one by one)", p95_ours,
              p95_fts, p95_fts / p95_ours);
  std::printf("rows returned per round: ours %zu, fts5 %zu\n", rows_ours / (2 * rounds), rows_fts / (2 * rounds));

  // --- Bytes on disk ---
  auto t = Clock::now();
  const auto blob = search::encode_snapshot(key, anh, covered, index);
  const double encode_ms = ms_since(t);
  if (!blob) return 1;
  std::ofstream(dir / "vault.search", std::ios::binary).write(reinterpret_cast<const char*>(blob->data()),
                                                               static_cast<std::streamsize>(blob->size()));
  std::printf("%-28s ours %zu bytes sealed snapshot, encode+seal %.1f ms | fts5 %ju bytes (holds the note text too)\n",
              "index on disk", blob->size(), encode_ms, static_cast<std::uintmax_t>(fs::file_size(fts_file)));

  if (!with_open) {
    std::printf("load average at end: %s\n", loadavg().c_str());
    fs::remove_all(dir);
    return 0;
  }

  // --- Session start: files to the first answer ---
  // Through the call an unlock makes: the notes' headers scanned, the
  // snapshot and its log read and replayed, the notes reconciled. The vault
  // holds the corpus as sealed CRDT notes, as note_create writes them; its
  // snapshot and log are the program's own persists after each run of edits
  // (a persist per 20 edits, as a session's timer leaves them).
  kelo::runtime::Runtime rt;
  const kelo_format::StdVaultIo io(rt);
  kelo_core::testing::FakeHost host;
  const NoAttachments no_attachments;
  const fs::path root = dir / "vault";
  std::array<std::uint8_t, 32> items{};
  items.fill(0x22);
  std::array<std::uint8_t, 16> binding{};
  binding.fill(0x90);
  fs::create_directories(root / "notes");
  {
    protocol::vault_meta::VaultMeta meta;
    meta.account_number_hash = anh;
    write_bytes(root / "vault.meta", protocol::vault_meta::serialize_vault_meta(meta));
  }
  const auto actor = kelo_core::plugins::notes::crdt_note::device_actor(kelo_core::plugins::notes::crdt_note::DeviceId{}, 0);
  const auto seal = [&](std::size_t i, const std::string& md) {
    const auto id = *kelo_format::NoteId::parse(notes[i].id);
    const auto doc = kelo_core::plugins::notes::crdt_note::encode_note_at_millis(md, actor, 1766000000000);
    const auto blob = protocol::crdt_note_blob::encode_crdt_note_blob(items, binding, id.bytes(), *doc);
    write_bytes(root / "notes" / id.file_name(), *blob);
  };
  for (std::size_t i = 0; i < notes.size(); ++i) seal(i, "# " + notes[i].title + "\n" + notes[i].body);
  kelo_core::VaultRuntimeState state;
  {
    std::array<std::uint8_t, 32> rk{};
    rk.fill(0x11);
    kelo_core::UnlockedVault u{.items_key = kelo_core::Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(rk), .group_key = std::nullopt};
    if (!state.set_unlocked_locking_others(kelo_core::VaultId::mint(), std::move(u), state.lock_ticket())) return 1;
  }
  kelo_core::search::SearchIndexState session;
  t = Clock::now();
  if (!ssc::hydrate_search_index_core(rt, host, state, io, root, session, no_attachments)) return 1;
  std::printf("%-28s %.1f ms (no snapshot: every note opened)\n", "first unlock", ms_since(t));
  if (!ssc::persist_search_index_core(rt, state, io, root, session)) return 1;
  const std::string first = queries[0].ours;
  std::size_t edited = 0;
  for (const std::size_t edits : {std::size_t{0}, std::size_t{200}, std::size_t{1000}, std::size_t{2000}}) {
    for (; edited < edits && edited < notes.size(); ++edited) {
      const std::string body = notes[edited].body + " edited";
      seal(edited, "# " + notes[edited].title + "\n" + body);
      session.upsert(notes[edited].id, notes[edited].title, body);
      if ((edited + 1) % 20 == 0 && !ssc::persist_search_index_core(rt, state, io, root, session)) return 1;
    }
    if (!ssc::persist_search_index_core(rt, state, io, root, session)) return 1;
    Stats hyd_ours, hyd_fts, cpu_ours, cpu_fts;
    std::size_t hits = 0;
    // A session keeps its index: dropping it is not part of the start.
    std::optional<kelo_core::search::SearchIndexState> kept;
    const auto ours = [&] {
      kept.emplace();
      if (!ssc::hydrate_search_index_core(rt, host, state, io, root, *kept, no_attachments)) std::abort();
      hits = kept->query_exact(first, 50).size();
    };
    const auto fts = [&] {
      sqlite3* d = nullptr;
      check(sqlite3_open(fts_file.c_str(), &d), d, "open");
      sqlite3_stmt* s = nullptr;
      check(sqlite3_prepare_v2(d, kFtsQuery, -1, &s, nullptr), d, "prepare");
      (void)fts_query(d, s, queries[0].fts);
      sqlite3_finalize(s);
      sqlite3_close(d);
    };
    ours();  // warm
    kept.reset();
    fts();
    for (int r = 0; r < rounds; ++r) {
      const auto run = [&](auto& f, Stats& wall, Stats& cpu) {
        const auto t0 = Clock::now();
        const double c = cpu_ms();
        f();
        wall.v.push_back(ms_since(t0));
        cpu.v.push_back(cpu_ms() - c);
      };
      if (r % 2 == 0) {
        run(ours, hyd_ours, cpu_ours);
        kept.reset();
        run(fts, hyd_fts, cpu_fts);
      } else {
        run(fts, hyd_fts, cpu_fts);
        run(ours, hyd_ours, cpu_ours);
        kept.reset();
      }
    }
    char label[128];
    std::snprintf(label, sizeof label, "open to first answer, %zu edits (%ju KB snapshot, %ju KB log, %zu hits)", edits,
                  static_cast<std::uintmax_t>(fs::file_size(root / "vault.search") / 1024),
                  static_cast<std::uintmax_t>(fs::file_size(root / "vault.search.delta") / 1024), hits);
    report(label, hyd_ours, hyd_fts);
    report("  process CPU time", cpu_ours, cpu_fts);
  }
  std::printf("load average at end: %s\n", loadavg().c_str());
  fs::remove_all(dir);
  return 0;
}
