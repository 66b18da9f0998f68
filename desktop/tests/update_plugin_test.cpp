// The "update" plugin against a loopback HTTPS release host whose authority
// only this test trusts, with packages signed by Debian's minisign: checks,
// installs with their progress events, the classification of server faults,
// one install at a time, and the restart after an install.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/update_http.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "release_host.hpp"
#include "testkit/temp_dir.hpp"

namespace update_plugin_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every log line of the process while a test's install scope has this
// subscriber installed.
struct LogLines {
  // Guards `lines`: the runtime's threads append while the test thread searches.
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<const kelo::log::Subscriber> subscriber;
};
LogLines& log_lines() {
  // Built once, on first use, and never deleted, so the pointer held by the write callback stays
  // valid for threads that log while the process ends. The lines gather over all tests of the
  // process.
  static LogLines* logs = [] {
    auto* l = new LogLines;
    kelo::log::Output out;
    // The diagnostic log file's own filter: what is checked here reaches the file.
    out.filter = kelo::log::file_filter();
    out.write = [l](std::string_view line) {
      std::lock_guard lock(l->mu);
      l->lines.emplace_back(line);
    };
    l->subscriber = std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{std::move(out)});
    return l;
  }();
  return *logs;
}
// The lines holding every one of `parts`.
std::vector<std::string> logged(std::initializer_list<std::string_view> parts) {
  auto& l = log_lines();
  std::lock_guard lock(l.mu);
  std::vector<std::string> found;
  for (const auto& line : l.lines) {
    bool all = true;
    // Plain substring search, in any order, so the parts need not follow the order of the fields
    // in the line.
    for (const auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

using release_host::Host;
using release_host::put;
using release_host::slurp;

Host& host() {
  // One host serves every test of the process and starts on the first call. A failed start is
  // reported on each call without stopping the caller, which is why users check the port first.
  static Host h;
  static const bool started = h.start();
  if (!started) ADD_FAILURE() << "the release host did not start (openssl, minisign, python3)";
  return h;
}

// Runs the real plugin inside an application with a headless shell. Commands go in through call(),
// and the outcome is read from four places: the answer, the shell's events, the log lines and the
// files under install_. A restart is only counted.
class UpdatePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelo::log::install(log_lines().subscriber));
    ASSERT_GT(host().port, 0);
    fs::create_directories(install_);
    // The old program, recognisable by its "1". Failing installs must leave these files as they
    // are, and a successful one turns both to version 2.
    put(install_ / "kelo-desktop", "#!/bin/sh\necho 1\n");
    put(install_ / "VERSION", "1");
    settings_.base_url = host().base();
    settings_.pubkey = host().pubkey;
    // Offers are compared with this version: 1.0.0 is nothing newer, 2.0.0 is an update.
    settings_.current_version = "1.0.0";
    settings_.install_dir = install_;
    settings_.program_name = "kelo-desktop";
    settings_.http.ca_file = host().ca();
    build();
  }
  // Stops the runtime before any member is destroyed, so no task still works on the fixture. It
  // must tolerate a second call, since one test shuts the runtime down itself.
  void TearDown() override { rt_.shutdown(); }

  void build() {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    desktop::PluginTableOptions options{dirs_, {}, {}};
    // The settings are handed over as a function, not as a value. Tests change settings_ after the
    // application is built, and the next command works with the change.
    options.updater_settings = [this] { return settings_; };
    // Nothing is relaunched here, so after a successful install the process lives on with the
    // install's claim still held.
    options.restart = [this] { ++restarts_; };
    for (auto& p : desktop::plugin_table(options))
      if (p.name == "update") builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  // Blocks until the command is answered. A successful update_install never answers while the
  // application runs, so such a call belongs in install_async.
  desktop::IpcAnswer call(std::string command) {
    return desktop::invoke_and_wait(
        *app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(), "update", std::move(command), "{}"});
  }
  // Starts update_install without waiting; the answer arrives in `answer`.
  std::thread install_async(desktop::IpcAnswer& answer) {
    // `answer` is captured by reference: it must outlive the thread and may be read only after
    // join().
    return std::thread([this, &answer] { answer = call("update_install"); });
  }

  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : shell_.events())
      if (e.event == "update:progress") out.push_back(json::parse(e.payload_json));
    return out;
  }

  kelo::log::InstallScope log_scope_;  // first: it outlives the runtime
  testkit::TempDir tmp_;
  fs::path install_ = tmp_ / "opt" / "kelo";
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  desktop::update::UpdaterSettings settings_;
  // Atomic because the test thread polls it while the restart callback counts from another thread.
  std::atomic<int> restarts_{0};
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  // Declared last and so destroyed first, while the shell and the runtime it was built on still
  // exist.
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

TEST(UpdateHttp, FetchesOnlyOverTrustedHttpsWithinItsBound) {
  auto& h = host();
  ASSERT_GT(h.port, 0);
  // Exactly 1000 bytes, to pin the bound as inclusive: a bound of 1000 accepts the file and 999
  // refuses it.
  put(h.root / "small", std::string(1000, 'x'));
  desktop::update::HttpOptions trusted;
  trusted.ca_file = h.ca();
  namespace du = desktop::update;

  auto ok = du::https_get(h.url("small"), 1000, trusted);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1000u);

  // `status` is nonzero only where the server's status is the failure, as with 404; the other
  // failures report 0.
  struct Case {
    std::string url;
    std::uint64_t bound;
    bool trust;
    du::HttpFailure failure;
    long status;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(h.port) + "/pkg/small";
  const Case cases[] = {
      {plain, 1000, true, du::HttpFailure::UrlInvalid, 0},
      {h.url("small"), 1000, false, du::HttpFailure::Client, 0},  // the system does not trust the test authority
      {h.url("missing"), 1000, true, du::HttpFailure::Status, 404},
      {h.url("small"), 999, true, du::HttpFailure::Client, 0},   // announced beyond the bound
      {"https://127.0.0.1:1/x", 1000, true, du::HttpFailure::Client, 0},
  };
  put(h.root / "small.nolength", std::string(1000, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Default options name no authority file, which leaves only what the system trusts.
    auto got = du::https_get(c.url, c.bound, c.trust ? trusted : du::HttpOptions{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().failure, c.failure);
    EXPECT_EQ(got.error().status, c.status);
  }
  // Without an announced length the bound still holds, counted as it arrives.
  EXPECT_FALSE(du::https_get(h.url("small.nolength"), 999, trusted));
  // The same file that failed with a bound of 999 arrives whole with 1000, so the refusal came
  // from counting bytes and not from the missing length.
  auto unannounced = du::https_get(h.url("small.nolength"), 1000, trusted);
  ASSERT_TRUE(unannounced);
  EXPECT_EQ(unannounced->size(), 1000u);
}

TEST_F(UpdatePlugin, CheckAnswersWhatTheManifestOffers) {
  auto& h = host();
  const json entry = h.publish("check.tar", "2.0.0");
  json bad_base64 = entry;
  bad_base64["signature"] = "***";
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: no manifest at the endpoint
    bool ok;
    std::string answer;
  };
  // The third case has no "platforms" and puts the url and signature at the top level, a form the
  // check accepts as well. A manifest that lists only other platforms is "other", while one that
  // cannot be parsed, or whose signature is not base64, is "verification".
  const Case cases[] = {
      {"nothing newer", json{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump(), true,
       R"({"kind":"up_to_date"})"},
      {"newer with notes", json{{"version", "2.0.0"}, {"notes", "Faster"}, {"platforms", {{"linux-x86_64", entry}}}}.dump(),
       true, R"({"kind":"available","version":"2.0.0","notes":"Faster"})"},
      {"newer without notes", json{{"version", "2.0.0"}, {"url", entry["url"]}, {"signature", entry["signature"]}}.dump(),
       true, R"({"kind":"available","version":"2.0.0","notes":null})"},
      {"no manifest", std::nullopt, false, R"("unreachable")"},
      {"not JSON", std::string("{\"version\":"), false, R"("verification")"},
      {"platform missing", json{{"version", "2.0.0"}, {"platforms", {{"windows-x86_64", entry}}}}.dump(), false,
       R"("other")"},
      {"bad base64", json{{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", bad_base64}}}}.dump(), false,
       R"("verification")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Without this the "no manifest" case would be served the previous case's file. The error code
    // keeps an already missing file from throwing.
    fs::remove(h.root / "latest-nightly.json", ec);
    if (c.manifest) h.manifest(*c.manifest);
    const auto answer = call("update_check");
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    // Both sides are parsed, so key order and spacing in the answer do not matter.
    EXPECT_EQ(json::parse(answer.json), json::parse(c.answer));
  }
}

TEST_F(UpdatePlugin, AnUnreachableHostIsLoggedAtTheCheckStage) {
  // Set after build(), and still used, because the plugin asks for its settings anew.
  settings_.base_url = "https://127.0.0.1:1/releases/";
  const auto answer = call("update_check");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("unreachable")");
  EXPECT_FALSE(logged({"WARN", "update_step_failed", "stage=\"check\"", "kind=\"Unreachable\""}).empty());
}

TEST_F(UpdatePlugin, ConfigurationsItCannotUseAreRefused) {
  struct Case {
    std::string name;
    std::function<void(desktop::update::UpdaterSettings&)> change;
    std::string answer;
  };
  const Case cases[] = {
      {"no endpoint", [](auto& s) { s.base_url.clear(); }, R"("unsupported")"},
      {"no key", [](auto& s) { s.pubkey.clear(); }, R"("unsupported")"},
      {"plain http", [](auto& s) { s.base_url = "http://127.0.0.1/releases/"; }, R"("other")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is put back after the round, so each case departs from working settings by one
    // change only.
    auto saved = settings_;
    c.change(settings_);
    for (const char* command : {"update_check", "update_install"}) {
      const auto answer = call(command);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, c.answer);
    }
    settings_ = saved;
  }
  // The refused installs left no claim behind.
  host().manifest(json{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", host().publish("c.tar", "1.0.0")}}}});
  EXPECT_EQ(call("update_install").json, R"("other")");
  // The answer "other" alone would not prove the point, since a claim left behind also answers
  // "other". This line shows that the install got past the claim and stopped because the manifest
  // offers nothing newer than 1.0.0.
  EXPECT_FALSE(logged({"update_offer_gone", "stage=\"check\""}).empty());
}

// Installs that fail: each answers its class, logs its stage, reports no
// "installing" unless the signature held, leaves the old program and frees
// the claim for the next one.
TEST_F(UpdatePlugin, InstallFailuresAreClassified) {
  auto& h = host();
  struct Case {
    std::string name;
    // A function, so that a package is published when its case runs and "package gone" can delete
    // the file again after its entry is made.
    std::function<json()> entry;
    std::string answer;
    std::string stage;
    bool verifying;  // the transfer ended, so "verifying" was reported
  };
  // "another version" is validly signed but contains 1.5.0 where the manifest offers 2.0.0. It
  // therefore passes the signature and fails at the install stage, before "installing" is
  // reported.
  const Case cases[] = {
      {"another key", [&] { return h.publish("other-key.tar", "2.0.0", 0, "o"); }, R"("verification")", "verify", true},
      {"another version", [&] { return h.publish("old.tar", "1.5.0"); }, R"("other")", "install", true},
      {"package gone",
       [&] {
         auto e = h.publish("gone.tar", "2.0.0");
         fs::remove(h.root / "gone.tar");
         return e;
       },
       R"("unreachable")", "download", false},
      {"no program in it", [&] { return h.publish("empty.tar", "2.0.0", 0, "k", false); }, R"("other")", "install",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell keeps events for the whole test, so the previous case's phases would otherwise be
    // counted here.
    shell_.clear_events();
    h.manifest(json{{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", c.entry()}}}});
    const auto answer = call("update_install");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.answer);
    const auto events = progress();
    const bool verifying = std::any_of(events.begin(), events.end(), [](const json& e) { return e["phase"] == "verifying"; });
    const bool installing = std::any_of(events.begin(), events.end(), [](const json& e) { return e["phase"] == "installing"; });
    EXPECT_EQ(verifying, c.verifying);
    // Only this package has both a valid signature and the offered version, so only it gets as far
    // as "installing".
    EXPECT_EQ(installing, c.name == "no program in it");
    EXPECT_FALSE(logged({"WARN", "update_step_failed", "stage=\"" + c.stage + "\"", "bytes=", "elapsed_ms="}).empty());
    EXPECT_EQ(slurp(install_ / "VERSION"), "1");
    EXPECT_EQ(restarts_, 0);
  }
}

// Without a Content-Length the step is 256 KiB and the total is null.
TEST_F(UpdatePlugin, ProgressWithoutAnAnnouncedSize) {
  auto& h = host();
  // Signed with the other key on purpose: the whole transfer runs, then verification fails, so the
  // command answers and call() can return.
  json entry = h.publish("quiet.tar", "2.0.0", 2'000'000, "o");
  // The bytes stay the same under the new name; only the url in the entry has to follow.
  fs::rename(h.root / "quiet.tar", h.root / "quiet.tar.nolength");
  entry["url"] = h.url("quiet.tar.nolength");
  h.manifest(json{{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", entry}}}});
  EXPECT_EQ(call("update_install").json, R"("verification")");
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last = 0;
  // Leaves out the final event, which is "verifying". With steps of at least 262,144 bytes, a
  // package of a little over 2,000,000 gives about seven events at most.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["phase"], "downloading");
    EXPECT_TRUE(events[i]["total"].is_null());
    const auto downloaded = events[i]["downloaded"].get<std::uint64_t>();
    EXPECT_GE(downloaded - last, 262'144u);
    last = downloaded;
  }
  EXPECT_EQ(events.back(), json({{"phase", "verifying"}}));
}

// A 10,000,000-byte package: progress in steps of a hundredth, the last at
// the total, then verifying and installing; the new tree is in place and the
// program restarts; the command never answers.
TEST_F(UpdatePlugin, InstallsWithThinnedProgressAndRestarts) {
  auto& h = host();
  const json entry = h.publish("big.tar", "2.0.0", 10'000'000);
  // The size of the archive, which exceeds the 10,000,000 bytes of content by the tar headers and
  // padding. Progress counts these bytes.
  const auto size = fs::file_size(h.root / "big.tar");
  h.manifest(json{{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", entry}}}});

  desktop::IpcAnswer answer;
  std::thread t = install_async(answer);
  // Waits up to 60 seconds, 600 rounds of 100 ms. The restart count is the signal to wait for, as
  // the command itself gives no answer.
  for (int i = 0; i < 600 && restarts_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(restarts_, 1);
  EXPECT_EQ(slurp(install_ / "VERSION"), "2");
  EXPECT_EQ(slurp(install_ / "kelo-desktop"), "#!/bin/sh\necho 2\n");

  const auto events = progress();
  ASSERT_GE(events.size(), 3u);
  // Integer division: an archive of 10,010,240 bytes would give a step of 100,102, and so about a
  // hundred events.
  const std::uint64_t step = size / 100;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    const auto& e = events[i];
    ASSERT_EQ(e["phase"], "downloading") << e;
    EXPECT_EQ(e["total"], size);
    const auto downloaded = e["downloaded"].get<std::uint64_t>();
    // The event at the total is exempt, because the rest after the last full step may be smaller
    // than a step.
    if (downloaded != size) {
      EXPECT_GE(downloaded - last, step) << e;
    }
    last = downloaded;
  }
  EXPECT_EQ(last, size);
  EXPECT_EQ(events[events.size() - 2], json({{"phase", "verifying"}}));
  EXPECT_EQ(events.back(), json({{"phase", "installing"}}));
  EXPECT_FALSE(logged({"update_installed", "bytes=" + std::to_string(size)}).empty());
  EXPECT_FALSE(logged({"update_restarting", "offered=\"2.0.0\""}).empty());
  // A second install is refused while this one's claim stands.
  EXPECT_EQ(call("update_install").json, R"("other")");
  // Many failures answer "other"; the logged reason shows that this one was turned away at the
  // claim, before any check or download.
  EXPECT_FALSE(logged({"update_install_refused", "reason=\"in_flight\"", "stage=\"claim\""}).empty());
  // The install itself was never answered: only the application's end drops it.
  rt_.shutdown();
  app_.reset();
  // Returns only because ending the application drops the pending command, which releases the
  // waiting call. `answer` may be read from here on.
  t.join();
  EXPECT_NE(answer.json.find("CommandDropped"), std::string::npos) << answer.json;
}

}  // namespace update_plugin_test
