/*
 * Checks the interfaces between the core and its surroundings: event payloads as JSON, clocks and
 * settings of the host, event names and lifecycle hooks. The no-op implementations show what a
 * caller gets when nothing is provided. The fake host keeps emitted events and has a clock moved
 * by hand, and the recording hooks keep calls with their arguments and give back results set
 * beforehand. Apart from the test of the real clocks, nothing here depends on the time of day.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/recording_hooks.hpp"

namespace host_hooks_test {

using namespace kelo_core;
using kelo_core::testing::FakeHost;
using kelo_core::testing::RecordingHooks;

// A payload is written as the bare JSON value, with no name for its kind, so a receiver sees null,
// a number, a string, a list or an object. The number 4294967295 is the largest 32-bit value and
// must not turn negative.
TEST(EventPayload, SerialisesWithoutAVariantTag) {
  struct Row {
    EventPayload payload;
    const char* json;
  } rows[] = {
      {EventPayload::empty(), "null"},
      {EventPayload::number(0), "0"},
      {EventPayload::number(4294967295u), "4294967295"},
      {EventPayload::text("5f1c-note"), R"("5f1c-note")"},
      {EventPayload::text("quote \" and\nnewline"), R"("quote \" and\nnewline")"},
      {EventPayload::text_list({}), "[]"},
      {EventPayload::text_list({"a", "b"}), R"(["a","b"])"},
      {EventPayload::progress(0, 0, ""), R"({"done":0,"total":0,"phase":""})"},
      {EventPayload::progress(3, 10, "notes"), R"({"done":3,"total":10,"phase":"notes"})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.payload.to_json_text(), r.json);
    // The JSON value form agrees with the text (up to key order).
    nlohmann::json j = r.payload;
    EXPECT_EQ(j, nlohmann::json::parse(r.json)) << r.json;
  }
  // Broken UTF-8 never makes the text form fail.
  EXPECT_EQ(EventPayload::text("a\xff").to_json_text(), "\"a\xEF\xBF\xBD\"");
  // The phase inside an object gets the same treatment as plain text: the lone byte 0xFF becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(EventPayload::progress(1, 2, "\xff").to_json_text(),
            "{\"done\":1,\"total\":2,\"phase\":\"\xEF\xBF\xBD\"}");
}

// No preference means 300 seconds; a given one is held between 30 and 3600. Zero is therefore no
// way to switch the lock off, it becomes 30.
TEST(EffectiveAutoLockSecs, ClampsIntoRange) {
  struct Row {
    std::optional<std::uint32_t> pref;
    std::uint32_t want;
  } rows[] = {{std::nullopt, 300}, {0, 30},       {30, 30},     {31, 31},
              {3599, 3599},        {3600, 3600}, {4294967295u, 3600}};
  NoopHooks hooks;
  for (const auto& r : rows) {
    EXPECT_EQ(effective_auto_lock_secs(r.pref), r.want);
    // The hook's default has to agree with the free function for the same preference.
    EXPECT_EQ(hooks.effective_auto_lock_secs(r.pref), r.want);
  }
}

TEST(HostCtx, ClockDefaults) {
  NoopHost noop;
  EXPECT_EQ(noop.now_unix_secs(), 0u);
  EXPECT_EQ(noop.now_unix_millis(), 0u);
  EXPECT_EQ(noop.monotonic_millis(), 0u);
  EXPECT_FALSE(noop.app_data_dir());
  EXPECT_FALSE(noop.app_config_dir());
  EXPECT_FALSE(noop.max_kdf_memory_kib());
  EXPECT_FALSE(noop.sole_vault_id());
  noop.emit("notes://deleted", EventPayload::text("x"));  // discarded

  FakeHost host;
  // Whole seconds are cut, not rounded: 1999 ms is still second 1.
  host.set_now_millis(1999);
  EXPECT_EQ(host.now_unix_secs(), 1u);
  host.set_now_millis(2000);
  EXPECT_EQ(host.now_unix_secs(), 2u);
}

TEST(HostCtx, RealClocks) {
  // The monotonic origin is fixed by the first call, even when many threads
  // race to make it.
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> first_max{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto v = process_monotonic_millis();
      auto prev = first_max.load();
      // A failed exchange loads the current maximum into prev, so the loop ends as soon as another
      // thread has stored a value at least as large.
      while (v > prev && !first_max.compare_exchange_weak(prev, v)) {
      }
    });
  for (auto& t : threads) t.join();
  // The readings must start near zero, which a count from system start would not do. As the origin
  // belongs to the process, no earlier test may call this function more than a second before.
  EXPECT_LT(first_max.load(), 1000u);
  std::uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    auto v = process_monotonic_millis();
    // Equal values are fine, since many calls fall within one millisecond.
    EXPECT_GE(v, last);
    last = v;
  }
  // 2020-01-01 as a floor for a sane system clock.
  EXPECT_GT(system_unix_millis(), 1577836800000u);
}

// Letters, "-", "/", ":" and "_" may appear in a name; the empty name, spaces, dots and letters
// outside ASCII are refused.
TEST(HostCtx, DeliverableEventNames) {
  struct Row {
    const char* name;
    bool ok;
  } rows[] = {{"notes://deleted", true},        {"vault-lock-imminent", true},
              {"meeting:clip", true},            {"local_inference", true},
              {"", false},                       {"has space", false},
              {"dot.name", false},               {"ümlaut", false}};
  for (const auto& r : rows) EXPECT_EQ(is_deliverable_event_name(r.name), r.ok) << r.name;
}

TEST(FakeHost, RecordsEventsAndSettings) {
  FakeHost host("/data", std::filesystem::path("/config"));
  EXPECT_EQ(host.app_data_dir(), std::filesystem::path("/data"));
  EXPECT_EQ(host.app_config_dir(), std::filesystem::path("/config"));
  host.set_max_kdf_memory_kib(65536);
  EXPECT_EQ(host.max_kdf_memory_kib(), 65536u);
  host.emit("sync://changed", EventPayload::text_list({"a"}));
  host.emit("notes://deleted", EventPayload::text("n1"));
  ASSERT_EQ(host.events().size(), 2u);
  auto deleted = host.events_named("notes://deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].payload, EventPayload::text("n1"));
  // One step moves both the wall clock and the monotonic clock, which start from zero here.
  host.advance_millis(1500);
  EXPECT_EQ(host.now_unix_millis(), 1500u);
  EXPECT_EQ(host.monotonic_millis(), 1500u);
}

TEST(LifecycleHooks, DefaultSnapshotReportingCapturesNothing) {
  // capture_snapshot would write (it reports no failure), yet an
  // implementation without its own reporting body reports nothing captured.
  RecordingHooks hooks;
  // The result holds a failure if there was one, so false means the capture went well.
  EXPECT_FALSE(hooks.capture_snapshot({.vault_root = "/v", .note_id = "n1", .previous_text = "old", .now_ms = 5, .force = true}));
  auto outcome = hooks.capture_snapshot_reporting({.vault_root = "/v", .note_id = "n1", .previous_text = "old", .now_ms = 5, .force = true});
  EXPECT_TRUE(std::holds_alternative<SnapshotNothingCaptured>(outcome));

  NoopHooks noop;
  EXPECT_FALSE(noop.capture_snapshot({.vault_root = "/v", .note_id = "n1", .previous_text = "old", .now_ms = 5, .force = false}));
  EXPECT_TRUE(std::holds_alternative<SnapshotNothingCaptured>(
      noop.capture_snapshot_reporting({.vault_root = "/v", .note_id = "n1", .previous_text = "old", .now_ms = 5, .force = false})));
  auto purged = noop.purge_note_snapshots("/v", "n1");
  // Here the truth value has the opposite sense: the result is true on success and then holds the
  // number of purged snapshots.
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0u);
}

TEST(RecordingHooks, RecordsCallsInOrder) {
  RecordingHooks hooks;
  hooks.search_upsert("n1", "Title", "body");
  hooks.bump_local_change();
  hooks.zeroize_search_index();
  hooks.apply_screen_capture(true, "lock_reset");
  // Other calls may lie in between, as bump_local_change does; just the relative order counts.
  EXPECT_TRUE(hooks.called_in_order({"search_upsert", "zeroize_search_index"}))
      << hooks.joined_names();
  EXPECT_FALSE(hooks.called_in_order({"zeroize_search_index", "search_upsert"}));
  // Arguments are kept as text, so the flag appears as "true".
  EXPECT_EQ(hooks.calls()[3].args, (std::vector<std::string>{"true", "lock_reset"}));
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);

  hooks.set_capture_snapshot_fails(true);
  EXPECT_TRUE(hooks.capture_snapshot({.vault_root = "/v", .note_id = "n", .previous_text = "t", .now_ms = 1, .force = false}));
  // The reporting call has its own scripted answer: it returns the snapshot although
  // capture_snapshot is still set to fail.
  hooks.set_capture_snapshot_reporting(SnapshotCaptured{"s1"});
  EXPECT_EQ(std::get<SnapshotCaptured>(hooks.capture_snapshot_reporting({.vault_root = "/v", .note_id = "n", .previous_text = "t", .now_ms = 1, .force = false}))
                .snapshot_id,
            "s1");
  hooks.set_purge_result(kelo::err(kelo_format::IoFailureKind::NoSpace));
  EXPECT_EQ(hooks.purge_note_snapshots("/v", "n").error(), kelo_format::IoFailureKind::NoSpace);
}

}  // namespace host_hooks_test
