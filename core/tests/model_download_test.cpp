// The model download against a loopback HTTPS release server with a test CA: each framing (length,
// chunked with extensions, the end of the connection), the cap on both sides of its edge, statuses,
// broken framing, cancellation of a stalled body, and the Tor route (fail closed by hand, and through
// Debian's microsocks).
#include "kelo_core/model_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo_core/testing/log_capture.hpp"
#include "tls_fakes.hpp"

namespace model_download_test {

namespace {

using namespace kelo_core::inference;
using namespace kelo_core::inference::model_download;
using kelo_core::plugins::sync::proxy_gate::ProxyGate;
using kelo_core::plugins::sync::proxy_gate::TorProxyState;
using kelo_core::plugins::sync::proxy_gate::TorProxyStateKind;
using kelo_core::testing::FakeHttps;
namespace fs = std::filesystem;

// Keeps the served file twice, on disk for the server and in memory for comparing with what a
// download delivered.
struct Served {
  ::testkit::TempDir dir;
  std::vector<std::uint8_t> model;
  Served() {
    // A fixed seed gives the same bytes in every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    // The odd size cannot be filled by whole even-sized buffers, so a download has to deliver a
    // short last piece as well.
    model.resize(700001);
    for (auto& b : model) b = static_cast<std::uint8_t>(rng());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the fixture starts its server.
    std::ofstream(dir.path() / "model.gguf", std::ios::binary)
        .write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
  }
};

class ModelDownloadTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
  // without a port.
  void SetUp() override { ASSERT_NE(fake.port(), 0); }

  struct Got {
    kelo::Result<std::uint64_t, ModelDownloadError> result = kelo::err(ModelDownloadError{});
    std::vector<std::uint8_t> bytes;
  };
  // Runs one download from the fake server with its test CA as trust. Bytes are collected as they
  // are written and returned even when the result is an error, so a test can check how much got
  // through before the failure.
  Got get(const std::string& path, std::uint64_t cap = kDownloadCap, CancelCheck cancel = never_cancelled(),
          std::optional<ProxyGate> gate = std::nullopt, const std::function<void(std::size_t)>& after_write = {}) {
    Got g;
    DownloadTrust trust{fake.anchors(), gate ? *gate : ProxyGate()};
    g.result = download_https_with(
        "127.0.0.1", fake.port(), path,
        [&](std::span<const std::uint8_t> b) {
          g.bytes.insert(g.bytes.end(), b.begin(), b.end());
          // The callback gets the running total, not the size of this piece; an empty
          // std::function tests false and is skipped.
          if (after_write) after_write(g.bytes.size());
          return true;
        },
        cap, cancel, trust);
    return g;
  }

  // Declared before the server, whose argument is this directory; members are destroyed in
  // reverse, so the directory outlives the server object.
  Served served;
  FakeHttps fake{"fake_release_server.py", {served.dir.path().string()}};
};

ModelDownloadError kind(ModelDownloadErrorKind k) { return {k, 0}; }

TEST_F(ModelDownloadTest, EachFramingDeliversTheServedBytes) {
  for (const char* path : {"/files/model.gguf", "/chunked/model.gguf", "/eof/model.gguf"}) {
    const auto g = get(path);
    ASSERT_TRUE(g.result) << path << " " << to_string(g.result.error().kind);
    EXPECT_EQ(*g.result, served.model.size()) << path;
    // Comparing inside EXPECT_TRUE keeps the byte lists out of a failure message.
    EXPECT_TRUE(g.bytes == served.model) << path;
  }
  ASSERT_TRUE(fake.wait_requests(3));
  EXPECT_EQ(fake.requests()[0]["method"], "GET");
}

TEST_F(ModelDownloadTest, FailureTable) {
  struct Row {
    std::string path;
    std::uint64_t cap;
    ModelDownloadError want;
    // Compared exactly, except in a TooLarge row with a non-zero value: there the check is that no
    // more than the cap was written.
    std::size_t written;
  };
  // An announced length above the cap fails before anything is written: 1001 against 1000 leaves 0
  // bytes. Chunked bodies and bodies ended by the connection carry no total, so the cap can be
  // noticed only while they arrive, and some bytes may already be written.
  const Row rows[] = {
      {"/missing", kDownloadCap, {ModelDownloadErrorKind::HttpStatus, 404}, 0},
      {"/redirect", kDownloadCap, {ModelDownloadErrorKind::HttpStatus, 301}, 0},
      {"/bytes/1001", 1000, kind(ModelDownloadErrorKind::TooLarge), 0},
      {"/chunked/model.gguf", 100000, kind(ModelDownloadErrorKind::TooLarge), 80000},
      {"/eof/model.gguf", 100000, kind(ModelDownloadErrorKind::TooLarge), 1},
      {"/announce/100/50", kDownloadCap, kind(ModelDownloadErrorKind::Network), 50},
      {"/bad-chunk", kDownloadCap, kind(ModelDownloadErrorKind::Network), 4},
      // A caller's cap above 1 GiB is lowered to it; nothing of the body is read.
      {"/announce/1073741825/0", 4ull << 30, kind(ModelDownloadErrorKind::TooLarge), 0},
  };
  for (const auto& row : rows) {
    const auto g = get(row.path, row.cap);
    ASSERT_FALSE(g.result) << row.path;
    EXPECT_EQ(g.result.error(), row.want) << row.path << " " << to_string(g.result.error().kind);
    if (row.want.kind != ModelDownloadErrorKind::TooLarge || row.written == 0)
      EXPECT_EQ(g.bytes.size(), row.written) << row.path;
    else
      EXPECT_LE(g.bytes.size(), row.cap) << row.path;
  }
  // The cap is inclusive: 1000 bytes pass a cap of 1000, while the 1001 of the table do not.
  const auto exact = get("/bytes/1000", 1000);
  ASSERT_TRUE(exact.result);
  EXPECT_EQ(*exact.result, 1000u);
  // nlohmann's default object sorts its keys, which puts "detail" before "kind"; an error whose
  // detail is 0 is expected without that key.
  EXPECT_EQ(nlohmann::json(ModelDownloadError{ModelDownloadErrorKind::HttpStatus, 404}).dump(),
            R"({"detail":404,"kind":"http_status"})");
  EXPECT_EQ(nlohmann::json(kind(ModelDownloadErrorKind::TooLarge)).dump(), R"({"kind":"too_large"})");
}

TEST_F(ModelDownloadTest, CancelEndsAStalledBody) {
  // Raised from another thread once the first bytes are written, while the next read waits on a server
  // that sends nothing more.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::thread raiser([&] {
    std::unique_lock lock(mu);
    // The predicate covers a notification sent before this wait begins, and the time limit lets
    // the thread end, and the join return, even if no byte ever arrives.
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; })) flag->store(true);
  });
  const auto g = get("/stall/50000", kDownloadCap, make_cancel_check([flag] { return flag->load(); }), std::nullopt,
                     [&](std::size_t) {
                       std::lock_guard lock(mu);
                       started = true;
                       cv.notify_all();
                     });
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread calls std::terminate.
  raiser.join();
  ASSERT_FALSE(g.result);
  EXPECT_EQ(g.result.error(), kind(ModelDownloadErrorKind::Cancelled));
  // An upper bound, since the flag may be raised before all of the 50000 bytes have been read.
  EXPECT_LE(g.bytes.size(), 50000u);
}

TEST_F(ModelDownloadTest, NamesAndTrust) {
  EXPECT_EQ(download_https_with("bad host", fake.port(), "/files/model.gguf", [](auto) { return true; }, kDownloadCap,
                                never_cancelled(), DownloadTrust{fake.anchors(), ProxyGate()})
                .error(),
            kind(ModelDownloadErrorKind::BadRequest));
  EXPECT_EQ(download_https_with("127.0.0.1", fake.port(), "/files/model.gguf", [](auto) { return true; },
                                kDownloadCap, never_cancelled(),
                                DownloadTrust{std::vector<std::vector<std::uint8_t>>{}, ProxyGate()})
                .error(),
            kind(ModelDownloadErrorKind::Tls));
  // The shipped roots do not trust the test CA.
  EXPECT_EQ(download_https("127.0.0.1", fake.port(), "/files/model.gguf", [](auto) { return true; }, kDownloadCap,
                           never_cancelled())
                .error(),
            kind(ModelDownloadErrorKind::Tls));
  // A writer that returns false ends the download as Io, which tells a local write failure from a
  // network one.
  const auto failing_writer = download_https_with("127.0.0.1", fake.port(), "/files/model.gguf",
                                                  [](auto) { return false; }, kDownloadCap, never_cancelled(),
                                                  DownloadTrust{fake.anchors(), ProxyGate()});
  EXPECT_EQ(failing_writer.error(), kind(ModelDownloadErrorKind::Io));
}

TEST_F(ModelDownloadTest, TorRoutingOnWithTheProxyNotReadyFailsClosed) {
  const ProxyGate gate;
  gate.set_enabled(true);
  for (const auto state : {TorProxyStateKind::Starting, TorProxyStateKind::Failed, TorProxyStateKind::Stopped}) {
    gate.set_state(TorProxyState::of(state));
    // Created anew in each pass, so the count of one line below belongs to a single refusal.
    const kelo_core::testing::LogCapture log;
    EXPECT_EQ(get("/files/model.gguf", kDownloadCap, never_cancelled(), gate).result.error(),
              kind(ModelDownloadErrorKind::Network));
    ASSERT_EQ(log.lines->size(), 1u);
    EXPECT_NE((*log.lines)[0].find(
              "WARN kelo_core::inference::model_download: Tor routing is on and the proxy is not ready; refusing to "
              "fetch a model event=\"model_download_tor_fail_closed\" reason=\"" +
                  std::string(to_string(state)) + "\"\n"),
              std::string::npos)
        << (*log.lines)[0];
  }
  // The refusal comes before any request: after three attempts the server has seen none.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ModelDownloadTest, TorReadyFetchesThroughTheProxy) {
  kelo_core::testing::Microsocks socks;
  ASSERT_TRUE(socks.up());
  const ProxyGate gate;
  gate.set_enabled(true);
  gate.set_state(TorProxyState::ready(socks.port));
  const auto g = get("/files/model.gguf", kDownloadCap, never_cancelled(), gate);
  ASSERT_TRUE(g.result);
  EXPECT_TRUE(g.bytes == served.model);
  ASSERT_TRUE(fake.wait_requests(1));
  EXPECT_EQ(fake.requests()[0]["peer"], "127.0.0.3");
}

}  // namespace

}  // namespace model_download_test
