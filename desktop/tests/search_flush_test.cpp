// The periodic flush of the search index, on a manual clock over the whole
// application: what a check writes and when it writes nothing, a flush that
// meets a lock, and the delta log read back by an independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>

#include "desktop/plugins/notes/search_sync.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "unlocked_app.hpp"

namespace search_flush_test {
namespace {

namespace fs = std::filesystem;
using unlocked_app::json;
using unlocked_app::UnlockedApp;

// Every file under `dir` with its bytes, in path order.
std::vector<std::pair<std::string, std::string>> files_under(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.emplace_back(fs::relative(e.path(), dir).string(), e.is_regular_file() ? testkit::read_text(e.path()) : "");
  std::sort(out.begin(), out.end());
  return out;
}

// The flush check on a manual clock, counting the checks that ran.
class Flusher {
 public:
  explicit Flusher(desktop::App& app)
      : task_("flush-test", clock_, desktop::search_sync::kFlushPeriod, [this, &app] {
          desktop::search_sync::flush_tick(app);
          const std::lock_guard hold(mu_);
          ++checks_;
          cv_.notify_all();
        }) {
    clock_.wait_for_sleepers(1);
  }
  // Moves one period on, once the task waits for it, and waits for that
  // check to finish.
  void next_period() {
    clock_.wait_for_sleepers(1);
    std::unique_lock hold(mu_);
    const int want = checks_ + 1;
    hold.unlock();
    clock_.advance(desktop::search_sync::kFlushPeriod);
    hold.lock();
    cv_.wait(hold, [&] { return checks_ >= want; });
  }
  int checks() {
    const std::lock_guard hold(mu_);
    return checks_;
  }

 private:
  kelo::runtime::ManualClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int checks_ = 0;
  kelo::runtime::PeriodicTask task_;  // last: stopped first
};

// The plaintext length of the record the next persist would plan.
std::size_t planned_record_len(UnlockedApp& a) {
  const auto dirty = a.search().dirty_snapshot();
  const auto index = a.search().snapshot();
  const auto on_disk = kelo_core::note_nonce::scan_on_disk_manifest_io(a.io, a.root() / "notes");
  kelo_core::search::CoveredManifest covered;
  for (const auto& [note, nonce] : *on_disk)
    if (index->contains_doc(note)) covered.emplace(note, nonce);
  auto ops = kelo_core::search::plan_delta_ops(dirty.inputs, covered, *index);
  if (!ops) return 0;
  const auto payload = kelo_core::search::encode_delta_record(*ops);
  kelo_core::search::wipe_delta_ops(*ops);
  return payload ? payload->size() : 0;
}

// The delta log as search_delta_reader.py reads it.
json read_log_apart(const fs::path& vault_dir) {
  const std::string command =
      "/usr/bin/python3 '" + std::string(KELO_TEST_DATA_DIR) + "/search_delta_reader.py' '" + vault_dir.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  return json::parse(out, nullptr, false);
}

TEST(SearchFlush, EachEditIsOneAppendedRecordWithinOnePeriod) {
  UnlockedApp a;
  a.create_and_unlock();
  const auto note = a.create_note("# Apples\nred fruit\n");
  a.hooks().persist_search_index(a.state());  // the snapshot the log extends
  a.update_note(note, "# Apples\ngreen fruit\n");
  const auto before = files_under(a.root());

  // The first check comes a whole period after the start.
  Flusher flusher(*a.app);
  EXPECT_EQ(flusher.checks(), 0);
  EXPECT_EQ(files_under(a.root()), before);

  const std::size_t plaintext = planned_record_len(a);
  ASSERT_GT(plaintext, 0u);
  flusher.next_period();
  EXPECT_TRUE(a.search().is_clean());
  const auto log = read_log_apart(a.root());
  ASSERT_TRUE(log.is_object()) << log.dump();
  EXPECT_EQ(log.at("magic"), "KLS2");
  EXPECT_EQ(log.at("version"), 1);
  EXPECT_EQ(log.at("kind"), 1);
  EXPECT_EQ(log.at("tag_matches"), true);
  ASSERT_EQ(log.at("records").size(), 2u) << log.dump();  // the first persist's and this one
  EXPECT_EQ(log.at("records")[1].at("length"), plaintext + 68);
  EXPECT_EQ(log.at("records")[1].at("generation"), log.at("generation"));
  EXPECT_EQ(fs::file_size(a.root() / "vault.search.delta"),
            30 + log.at("records")[0].at("length").get<std::size_t>() + plaintext + 68);

  // Nothing changed since: nothing written.
  const auto flushed = files_under(a.root());
  flusher.next_period();
  EXPECT_EQ(files_under(a.root()), flushed);
}

TEST(SearchFlush, ALockedVaultIsNeverWritten) {
  UnlockedApp a;
  a.create_and_unlock();
  a.create_note("# Apples\nred fruit\n");
  a.lock();
  fs::remove(a.root() / "vault.search");
  fs::remove(a.root() / "vault.search.delta");
  a.search().upsert("0190a1b2-c3d4-7e5f-8a6b-000000000001", "Stray", "left behind");
  ASSERT_FALSE(a.search().is_clean());
  const auto before = files_under(a.root());

  Flusher flusher(*a.app);
  flusher.next_period();
  flusher.next_period();
  EXPECT_EQ(files_under(a.root()), before);
  EXPECT_FALSE(fs::exists(a.root() / "vault.search"));
}

TEST(SearchFlush, AFlushMeetingALockLeavesALogTheNextUnlockAccepts) {
  UnlockedApp a;
  a.create_and_unlock_unstamped();
  const auto first = a.create_note("# Apples\nred fruit\n");
  a.hooks().persist_search_index(a.state());
  Flusher flusher(*a.app);

  a.update_note(first, "# Apples\nalpine fruit\n");
  a.create_note("# Berries\nbramble fruit\n");
  std::latch start(2);
  std::thread locking([&] {
    start.arrive_and_wait();
    a.lock();
  });
  std::thread flushing([&] {
    start.arrive_and_wait();
    flusher.next_period();
  });
  locking.join();
  flushing.join();

  kelo_core::testing::LogCapture log;
  a.unlock_unstamped();
  EXPECT_EQ(std::count_if(log.lines->begin(), log.lines->end(),
                          [](const std::string& l) {
                            return l.find("search_index_hydrated") != l.npos && l.find("reindexed=0") != l.npos &&
                                   l.find("total=2") != l.npos;
                          }),
            1)
      << [&] {
           std::string all;
           for (const auto& l : *log.lines)
             if (l.find("search_index") != l.npos) all += l + "\n";
           return all;
         }();
  EXPECT_EQ(a.search_rows("alpine").size(), 1u);
  EXPECT_EQ(a.search_rows("bramble").size(), 1u);
  EXPECT_TRUE(a.search_rows("red").empty());
}

}  // namespace
}  // namespace search_flush_test
