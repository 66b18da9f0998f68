// The model-file commands of the "local-inference" plugin on the headless shell, and the tag-model
// download against a scripted transfer (bytes through the writer, its errors, its cancel check) on a held
// clock: what is installed, what a failure leaves, the progress events, cancel and a repeated id.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <openssl/sha.h>

#include "desktop/plugins/local_inference.hpp"
#include "desktop/plugins/local_inference_models.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "unlocked_app.hpp"

namespace model_download_test {

namespace li = desktop::local_inference;
namespace inf = kelo_core::inference;
namespace md = kelo_core::inference::model_download;
namespace fs = std::filesystem;
using nlohmann::json;
using unlocked_app::UnlockedApp;

// Checks model downloads from the command down to the files on disk, without network or real time.
// A fake release serves fixed bytes in blocks through the downloader hook and moves a held clock
// with each block, so progress times can be compared exactly. The rig plugs that release, its
// clock and an engine that counts unloads into a headless app. Some tests go through the app's
// commands, while others call the install function or the throttle directly. The cancel test runs
// a download on a second thread and meets it at a hold point, so the state they share is locked or
// atomic.
std::string sha_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const auto b : d) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

// A missing file reads as an empty string, so comparing with the expected bytes also proves that
// the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A model file and a tokenizer that are not multiples of the block size.
const std::string kModel = [] {
  // 100,017 bytes make 24 full blocks of 4096 and one of 1713. The pattern repeats every 251
  // bytes, which does not divide the block size, so neighbouring blocks differ and a swapped or
  // repeated one would change the digest.
  std::string s(100'000 + 17, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}();
const std::string kTokenizer = std::string(R"({"model":{"vocab":{}}})") + std::string(9000, ' ');

// The digests and the total are computed from the fixtures, so these can change without other
// edits here.
li::ModelBundle local_bundle() { return li::make_tag_bundle(sha_hex(kModel), sha_hex(kTokenizer), kModel.size() + kTokenizer.size()); }

// The release as the transfer would fetch it: files by path, served in blocks through the caller's writer,
// the clock moved on by each block; a file can fail, and one can stop after its first block until the
// cancel check is raised or the test lets it go.
struct FakeRelease {
  std::map<std::string, std::string> files;
  std::size_t block = 4096;
  // Looked up before the files, so a path listed here fails without sending a byte.
  std::map<std::string, md::ModelDownloadError> failing;
  std::optional<std::string> hold;
  // Atomic because it is advanced and read without the mutex, possibly on the download's own
  // thread.
  std::atomic<std::int64_t> clock_ms{0};
  std::int64_t step_ms = 50;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> requested;
  bool holding = false;
  bool released = false;
  // Counts across both files and is not reset between downloads, so the map below matches progress
  // events only for the first download of a release.
  std::uint64_t running = 0;
  std::map<std::uint64_t, std::int64_t> time_at;  // bundle bytes so far -> the held clock then

  explicit FakeRelease(const li::ModelBundle& b) {
    files[b.base_path + "/model.gguf"] = kModel;
    files[b.base_path + "/tokenizer.json"] = kTokenizer;
  }

  // The returned function points back at this object, which must therefore outlive whatever holds
  // it.
  li::SteadyClock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); };
  }

  bool wait_holding() {
    std::unique_lock lock(mu);
    // The predicate also covers a hold reached before this call. After 60 seconds it gives false,
    // so the test fails instead of hanging.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; });
  }
  void release() {
    const std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  kelo::Result<std::uint64_t, md::ModelDownloadError> get(std::string_view path, const md::BodyWriter& write,
                                                          const inf::CancelCheck& cancelled) {
    {
      const std::lock_guard lock(mu);
      // Recorded before any failure is decided, so the list also counts requests that fail.
      requested.emplace_back(path);
    }
    if (const auto f = failing.find(std::string(path)); f != failing.end()) return kelo::err(f->second);
    const auto it = files.find(std::string(path));
    if (it == files.end()) return kelo::err(md::ModelDownloadError{md::ModelDownloadErrorKind::HttpStatus, 404});
    const std::string& body = it->second;
    std::uint64_t sent = 0;
    while (sent < body.size()) {
      // Looked at before each block. A cancel raised during the hold below is therefore answered
      // here, on the next turn of the loop.
      if (inf::raised(cancelled)) return kelo::err(md::ModelDownloadError{md::ModelDownloadErrorKind::Cancelled, 0});
      const std::size_t n = std::min(block, body.size() - sent);
      // The clock moves before the writer runs, so progress reported from inside the writer
      // carries the same time that is stored for this block afterwards.
      clock_ms += step_ms;
      if (!write({reinterpret_cast<const std::uint8_t*>(body.data()) + sent, n}))
        return kelo::err(md::ModelDownloadError{md::ModelDownloadErrorKind::Io, 0});
      sent += n;
      {
        const std::lock_guard lock(mu);
        running += n;
        time_at[running] = clock_ms.load();
      }
      // The hold comes after the block was written, so a partial file of one block is on disk
      // while the test looks around.
      if (hold && *hold == path) {
        std::unique_lock lock(mu);
        holding = true;
        cv.notify_all();
        // Until the cancel check is raised (it is no event of ours: looked at between short waits).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waiting gives up the mutex, which lets the test thread see the hold or release it. The
        // time limit uses the real clock, as the held one stands still here.
        while (!released && !inf::raised(cancelled) && std::chrono::steady_clock::now() < give_up)
          cv.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    return sent;
  }

  li::Downloader downloader() {
    return [this](std::string_view, std::uint16_t, std::string_view path, const md::BodyWriter& write, std::uint64_t cap,
                  const inf::CancelCheck& cancelled) {
      // Checked on each request, so no file is fetched under a different size limit.
      EXPECT_EQ(cap, md::kDownloadCap);
      return get(path, write, cancelled);
    };
  }
};

// Stands in for a loaded model: it refuses to infer and only counts how often the models are
// dropped.
class CountingEngine : public inf::Engine {
 public:
  inf::EngineResult<std::string> infer(std::string_view) override { return kelo::err(inf::EngineError::NotReady); }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  void invalidate_models() override { ++unloads; }
  std::atomic<int> unloads{0};
};

// Member order matters. The bundle comes before the release built from it, and both come before
// the app, whose callbacks point into the rig: the app is destroyed first, while they still exist.
// The app starts unbuilt so that the constructor can pass its hooks to the build.
struct Rig {
  explicit Rig(bool with_bundle = true) {
    app.build({.inference = [this, with_bundle](li::PluginOptions& o) {
      o.backends_wrap = [this](std::vector<inf::Backend> list) {
        // Replaces the engine of the first backend, so the list must not be empty.
        list[0].engine = engine;
        return list;
      };
      if (with_bundle) o.models.tag_bundle = bundle;
      o.models.downloader = release.downloader();
      o.models.clock = release.clock();
      // The folder is not created here; a test that wants a shipped model writes it there itself.
      o.models.resource_dir = [this] { return std::optional<fs::path>(app.tmp / "res"); };
    }});
  }
  fs::path data() const { return *app.dirs.data; }
  fs::path models() const { return data() / "models"; }
  // Returns when the download has ended, which is why the cancel test calls it from a second
  // thread.
  desktop::IpcAnswer download(const std::string& id, const std::string& artifact = "tag") {
    return app.call("local-inference", "download_model", {{"artifact", artifact}, {"downloadId", id}});
  }
  std::vector<json> progress_events() {
    std::vector<json> out;
    for (const auto& e : app.shell.events())
      if (e.event == li::kProgressEvent) out.push_back(json::parse(e.payload_json));
    return out;
  }
  std::shared_ptr<li::DownloadCancels> cancels() { return app.app->states().get<li::DownloadCancels>(); }

  li::ModelBundle bundle = local_bundle();
  FakeRelease release{bundle};
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

TEST(ModelDownload, TheInstalledFilesAreTheServedOnesAndProgressIsThrottled) {
  Rig rig;
  const auto a = rig.download("first");
  ASSERT_TRUE(a.ok) << a.json;
  const fs::path installed = rig.models() / rig.bundle.bundle_name / "model.gguf";
  EXPECT_EQ(json::parse(a.json), installed.string());
  EXPECT_EQ(read_file(installed), kModel);
  EXPECT_EQ(read_file(installed.parent_path() / "tokenizer.json"), kTokenizer);
  EXPECT_EQ(rig.app.ok("local-inference", "get_model_path", {{"role", "tag"}}), installed.string());
  EXPECT_FALSE(fs::exists(rig.models() / ".staging" / "first"));
  EXPECT_TRUE(fs::is_directory(rig.models() / ".staging")) << "the staging area itself stays";
  // The model is fetched before the tokenizer; the request counts in the failure test rest on this
  // order.
  EXPECT_EQ(rig.release.requested, (std::vector<std::string>{rig.bundle.base_path + "/model.gguf",
                                                               rig.bundle.base_path + "/tokenizer.json"}));
  EXPECT_EQ(rig.engine->unloads.load(), 2) << "before the download and after the install";
  EXPECT_EQ(rig.cancels()->size(), 0u);

  const auto events = rig.progress_events();
  const std::uint64_t total = rig.bundle.expected_bytes;
  ASSERT_GE(events.size(), 3u);
  // The first block is reported at once, without waiting for the throttle interval.
  EXPECT_EQ(events.front().dump(), json::parse(li::progress_json("first", "tag", 4096, total)).dump());
  EXPECT_EQ(events.back()["downloaded"], total);
  std::optional<std::int64_t> last;
  for (const auto& e : events) {
    EXPECT_EQ(e["downloadId"], "first");
    EXPECT_EQ(e["total"], total);
    const auto n = e["downloaded"].get<std::uint64_t>();
    // A reported count must fall on a block boundary, where the release noted the time.
    ASSERT_TRUE(rig.release.time_at.contains(n)) << n;
    const auto t = rig.release.time_at.at(n);
    // The final count is exempt, as it is sent however short the gap.
    if (last && n < total) {
      EXPECT_GE(t - *last, 120) << "at " << n;
    }
    last = t;
  }
  // The throttle let through far fewer events than there were blocks.
  EXPECT_LT(events.size(), rig.release.time_at.size() / 2);
}

TEST(ModelDownload, AFailedDownloadLeavesTheEarlierBundleAndNoStaging) {
  // The size stays the same, so the digest has to catch this one.
  const auto flip = [](FakeRelease& r, const li::ModelBundle& b) { r.files[b.base_path + "/tokenizer.json"][100] ^= 1; };
  const auto missing = [](FakeRelease& r, const li::ModelBundle& b) { r.files.erase(b.base_path + "/model.gguf"); };
  const auto too_large = [](FakeRelease& r, const li::ModelBundle& b) {
    r.failing[b.base_path + "/tokenizer.json"] = {md::ModelDownloadErrorKind::TooLarge, 0};
  };
  const auto tls = [](FakeRelease& r, const li::ModelBundle& b) {
    r.failing[b.base_path + "/model.gguf"] = {md::ModelDownloadErrorKind::Tls, 0};
  };
  // The request count shows where the download stopped: 1 at the model file, 2 at the tokenizer.
  // The label is the coarse kind in the log, so too_large and tls share one there and differ only
  // in the error.
  const struct {
    const char* why;
    std::function<void(FakeRelease&, const li::ModelBundle&)> fault;
    const char* error;
    std::size_t requests;
    const char* label;
  } cases[] = {
      {"a flipped byte", flip, R"({"detail":"DigestMismatch","kind":"store"})", 2, "digest_mismatch"},
      {"404 for the model file", missing, R"({"detail":{"detail":404,"kind":"http_status"},"kind":"download"})", 1, "download"},
      {"the tokenizer over the cap", too_large, R"({"detail":{"kind":"too_large"},"kind":"download"})", 2, "download"},
      {"a TLS failure", tls, R"({"detail":{"kind":"tls"},"kind":"download"})", 1, "download"},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    const fs::path data = tmp / "data";
    const auto bundle = local_bundle();
    // The bundle installed by an earlier download.
    FakeRelease good(bundle);
    ASSERT_TRUE(li::download_and_install(data, bundle, "earlier", inf::never_cancelled(), {}, good.downloader(), {}));
    const fs::path installed = data / "models" / bundle.bundle_name / "model.gguf";

    // A second release keeps its own request list, so the earlier install is not counted.
    FakeRelease bad(bundle);
    c.fault(bad, bundle);
    // Capturing starts after the good install, so the log lines belong to the failing run.
    const kelo_core::testing::LogCapture logs;
    const auto r = li::download_and_install(data, bundle, "again", inf::never_cancelled(), {}, bad.downloader(), {});
    const auto warned = std::count_if(logs.lines->begin(), logs.lines->end(), [&](const std::string& line) {
      return line.find("WARN") != std::string::npos && line.find("model_download_failed") != std::string::npos &&
             line.find(std::string("kind=\"") + c.label + "\"") != std::string::npos;
    });
    EXPECT_EQ(warned, 1) << c.why << (logs.lines->empty() ? "" : ": " + logs.lines->back());
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(json(r.error()).dump(), c.error) << c.why;
    EXPECT_EQ(bad.requested.size(), c.requests) << c.why;
    EXPECT_FALSE(fs::exists(data / "models" / ".staging" / "again")) << c.why;
    EXPECT_EQ(read_file(installed), kModel) << c.why;
    // The earlier bundle must also remain the selected model, not just remain on disk.
    EXPECT_EQ(*li::model_store::selected_model(data, li::ModelRole::Tag), installed) << c.why;
  }
}

TEST(ModelDownload, CancelAndARepeatedIdWhileItRuns) {
  Rig rig;
  // An earlier bundle, which the cancelled download must leave alone.
  ASSERT_TRUE(rig.download("earlier").ok);
  const fs::path installed = rig.models() / rig.bundle.bundle_name / "model.gguf";
  // Set while no download runs, since the download thread reads it without a lock.
  rig.release.hold = rig.bundle.base_path + "/model.gguf";
  // A cancel with nothing to stop leaves no mark behind: the download started below under the same
  // id still runs.
  EXPECT_FALSE(rig.app.ok("local-inference", "cancel_model_download", {{"downloadId", "d1"}}).get<bool>())
      << "nothing runs under that id";

  desktop::IpcAnswer first;
  std::thread running([&] { first = rig.download("d1"); });
  ASSERT_TRUE(rig.release.wait_holding());
  const fs::path partial = rig.models() / ".staging" / "d1" / "model.gguf";
  ASSERT_TRUE(fs::exists(partial));

  // The same id again is refused before it touches the first one's staging or flag.
  const auto again = rig.download("d1");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, R"({"detail":{"kind":"bad_request"},"kind":"download"})");
  // Still exactly one block, so the refused call neither cleared nor extended the first one's
  // file.
  EXPECT_EQ(read_file(partial).size(), 4096u);
  EXPECT_EQ(rig.cancels()->size(), 1u);

  EXPECT_TRUE(rig.app.ok("local-inference", "cancel_model_download", {{"downloadId", "d1"}}).get<bool>());
  // The answer is written by the other thread and may be read only after this join.
  running.join();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.json, R"({"detail":{"kind":"cancelled"},"kind":"download"})");
  EXPECT_FALSE(fs::exists(rig.models() / ".staging" / "d1"));
  EXPECT_EQ(read_file(installed), kModel);
  // The flag goes away with a failed download too, so a late cancel finds nothing and answers
  // false.
  EXPECT_EQ(rig.cancels()->size(), 0u);
  EXPECT_FALSE(rig.app.ok("local-inference", "cancel_model_download", {{"downloadId", "d1"}}).get<bool>());
}

TEST(ModelDownload, RefusedBeforeAnythingIsTouched) {
  {
    Rig rig(false);
    EXPECT_EQ(rig.download("d").json, R"({"kind":"unknown_artifact"})") << "this build publishes no bundle";
  }
  Rig rig;
  // Names match exactly: another case or a trailing space is unknown.
  for (const std::string artifact : {"Tag", "tag ", "", "whisper"})
    EXPECT_EQ(rig.download("d", artifact).json, R"({"kind":"unknown_artifact"})") << artifact;
  // The id becomes a folder name under the staging area, so separators, dot names and an empty id
  // are refused.
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "/abs"})
    EXPECT_EQ(rig.download(id).json, R"({"detail":"InvalidRole","kind":"store"})") << id;
  EXPECT_FALSE(fs::exists(rig.models()));
  EXPECT_TRUE(rig.progress_events().empty());
  EXPECT_TRUE(rig.release.requested.empty());
  // Loaded models are dropped only once the request has passed its checks.
  EXPECT_EQ(rig.engine->unloads.load(), 0);
}

TEST(ModelDownload, ProgressThrottleOnAHeldClock) {
  std::int64_t now = 0;
  std::vector<std::uint64_t> emitted;
  // The total is 260, and reaching it overrides the interval.
  li::ProgressThrottle throttle([&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now)); }, 260,
                                [&](std::uint64_t n) { emitted.push_back(n); });
  for (const auto& [t, n] : std::vector<std::pair<std::int64_t, std::uint64_t>>{
           {0, 10}, {50, 50}, {119, 119}, {130, 130}, {200, 200}, {250, 250}, {260, 260}, {261, 260}})
    now = t, throttle(n);
  // 10 goes out first. 130 is 130 ms later, 200 only 70 ms after that and is dropped, and 250 is
  // exactly 120 ms after 130, which is enough. 260 is the total and goes out after 10 ms, and
  // again when it is repeated.
  EXPECT_EQ(emitted, (std::vector<std::uint64_t>{10, 130, 250, 260, 260}));
}

TEST(ModelPathCommands, ShowChooseAndForget) {
  Rig rig;
  const auto call = [&](const char* cmd, const json& args) { return rig.app.call("local-inference", cmd, args); };
  EXPECT_EQ(call("get_model_path", {{"role", "Tag"}}).json, R"("InvalidRole")");
  EXPECT_EQ(call("set_model_path", {{"role", "speech"}, {"path", "/x"}}).json, R"("InvalidRole")");
  EXPECT_EQ(call("remove_model", {{"role", ""}}).json, R"("InvalidRole")");
  EXPECT_TRUE(rig.app.ok("local-inference", "get_model_path", {{"role", "tag"}}).is_null());
  EXPECT_TRUE(rig.app.ok("local-inference", "get_model_path", {{"role", "transcription"}}).is_null());
  // With no choice made, transcription falls back to the model in the resource folder.
  const fs::path shipped = rig.app.tmp / "res/models/whisper/model.gguf";
  write_file(shipped, "shipped");
  EXPECT_EQ(rig.app.ok("local-inference", "get_model_path", {{"role", "transcription"}}), shipped.string());

  const fs::path mine = rig.app.tmp / "mine" / "speech.gguf";
  write_file(mine, "my speech model");
  // The folder "x" does not exist: the path is tidied before it is stored, and the answer is the
  // plain one.
  const std::string messy = (rig.app.tmp / "mine" / "." / "x" / ".." / "speech.gguf").string();
  EXPECT_EQ(rig.app.ok("local-inference", "set_model_path", {{"role", "transcription"}, {"path", messy}}), mine.string());
  EXPECT_TRUE(fs::exists(rig.models() / "transcription.hash"));
  EXPECT_EQ(rig.app.ok("local-inference", "get_model_path", {{"role", "transcription"}}), mine.string());
  EXPECT_EQ(rig.engine->unloads.load(), 1);

  // This file was never created, yet the answer names the location: the vault folder is ruled out
  // before the file is looked for.
  const auto inside = call("set_model_path", {{"role", "generation"}, {"path", (rig.data() / "vaults" / "m.gguf").string()}});
  EXPECT_EQ(inside.json, R"("InsideVaultTree")");
  EXPECT_EQ(rig.engine->unloads.load(), 1) << "a refused choice keeps the loaded models";
  const auto missing = call("set_model_path", {{"role", "generation"}, {"path", (rig.app.tmp / "none.gguf").string()}});
  EXPECT_EQ(missing.json, R"({"Io":{"kind":"NotFound"}})");

  EXPECT_TRUE(rig.app.ok("local-inference", "remove_model", {{"role", "transcription"}}).is_null());
  EXPECT_TRUE(fs::exists(mine)) << "a file outside the models folder stays";
  // Forgetting the choice brings the shipped model back.
  EXPECT_EQ(rig.app.ok("local-inference", "get_model_path", {{"role", "transcription"}}), shipped.string());
  EXPECT_TRUE(rig.app.ok("local-inference", "remove_model", {{"role", "transcription"}}).is_null());
  // One for the accepted choice and one for each removal, even the second, which had no choice
  // left to forget.
  EXPECT_EQ(rig.engine->unloads.load(), 3) << "each removal drops the loaded models first";
}

}  // namespace model_download_test
