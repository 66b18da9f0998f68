/*
 * Runs PDF exports from the IPC call to the published file, with a headless shell standing in for
 * the window system and a script deciding what each print writes. A render call blocks until the
 * hidden window's page has fetched its payload and reported ready and the print has ended, so the
 * tests run it on a second thread and play the page on their own. They then check the JSON answer,
 * the target directory, the window and the export state, which must be back to idle. The last test
 * skips the app and calls the finalizing step directly, with a write function that fails on
 * demand.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugins/pdf_export/plugin.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "pdf_fixture.hpp"

namespace pdf_export_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pe = desktop::pdf_export;
using namespace std::chrono_literals;

// A one-page PDF the footer can stamp.
std::string small_pdf() {
  // The strings become objects 1, 2 and 3 in list order, which is what the references 2 0 R and 3
  // 0 R rely on. The page has no content of its own, so text found in an export comes from the
  // footer.
  return pdf_fixture::make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] >>",
  });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PdfExport : public ::testing::Test {
 protected:
  PdfExport() {
    // Process id and test name keep parallel runs apart; a directory left by an earlier run with
    // the same id is cleared first.
    dir_ = fs::temp_directory_path() / ("kelo-pdf-export-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    builder.plugin(pe::init());
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
    state_ = app_->states().get<pe::PdfExportState>();
    // The test keeps a shared pointer to the managed timings, so it can shorten one deadline after
    // the app is built and before it renders.
    timings_ = std::make_shared<pe::PdfExportTimings>(pe::PdfExportTimings{{2000ms, 2000ms}});
    app_->states().manage(timings_);
    desktop::HeadlessShell::PrintScript script;
    script.bytes = small_pdf();
    shell_.set_print_script(script);
  }
  // The runtime stops first, so that no task of it still uses the app or writes into the directory
  // while they go away.
  ~PdfExport() override {
    rt_.shutdown();
    fs::remove_all(dir_);
  }

  desktop::IpcAnswer call(std::string label, std::string command, std::string args = "{}") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{label, label, desktop::CallOrigin::local_asset(),
                                                            "pdf-export", std::move(command), std::move(args)});
  }
  // A null title leaves the key out of the arguments instead of sending a JSON null.
  desktop::IpcAnswer render(const fs::path& target, bool overwrite = false, json title = "Notes") {
    json args = {{"html", "<h1>Notes</h1>"}, {"targetPath", target.string()}, {"overwrite", overwrite}};
    if (!title.is_null()) args["title"] = title;
    return call("main", "pdf_export_render", args.dump());
  }
  std::future<desktop::IpcAnswer> render_async(const fs::path& target, bool overwrite = false) {
    // The path is captured by value because callers pass a temporary that is gone before the
    // thread reads it. The future of std::async waits in its destructor, so a test that returns
    // early still joins the render, which ends at its deadline if the page never answers.
    return std::async(std::launch::async, [this, target, overwrite] { return render(target, overwrite); });
  }
  // Waits for the hidden window, as the page's load would.
  bool window_opened() {
    // At most 400 waits of 5 ms, about two seconds.
    for (int i = 0; i < 400; ++i) {
      if (shell_.find_window(pe::kWindowLabel)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The page's side of a render: payload, then ready.
  void page_lays_out() {
    // A failed ASSERT leaves this helper but not the calling test, which goes on to collect the
    // render's answer.
    ASSERT_TRUE(window_opened());
    const auto payload = call("pdf-export", "pdf_export_payload");
    ASSERT_TRUE(payload.ok) << payload.json;
    EXPECT_EQ(json::parse(payload.json), (json{{"html", "<h1>Notes</h1>"}, {"title", "Notes"}}));
    const auto ready = call("pdf-export", "pdf_export_ready");
    EXPECT_TRUE(ready.ok) << ready.json;
  }

  // Members are destroyed in reverse order, so the app goes before the shell and the runtime it
  // was built with. Keep those two declared ahead of it.
  kelo::runtime::Runtime rt_{{.workers = 4, .blocking = 2}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
  std::shared_ptr<pe::PdfExportState> state_;
  std::shared_ptr<pe::PdfExportTimings> timings_;
  fs::path dir_;
};

}  // namespace

TEST_F(PdfExport, ARenderPublishesTheStampedPrintAndLeavesNothingBehind) {
  auto answer = render_async(dir_ / "Notes.pdf");
  page_lays_out();
  const auto result = answer.get();
  ASSERT_TRUE(result.ok) << result.json;
  EXPECT_EQ(result.json, "null");
  const std::string published = read_file(dir_ / "Notes.pdf");
  EXPECT_TRUE(published.starts_with("%PDF"));
  // Tj is PDF's operator for showing text: page 1 of 1, then the title. The search runs over the
  // raw bytes, so it depends on the footer's stream being written uncompressed.
  EXPECT_NE(published.find("(1 / 1) Tj"), std::string::npos);
  EXPECT_NE(published.find("(Notes) Tj"), std::string::npos);
  // The single name also shows that the temporary file is gone.
  EXPECT_EQ(dir_names(dir_), std::vector<std::string>{"Notes.pdf"});
  EXPECT_FALSE(shell_.find_window(pe::kWindowLabel));
  EXPECT_EQ(state_->phase(), pe::ExportPhase::Idle);
  EXPECT_FALSE(state_->has_payload());
  const auto info = shell_.window_calls();
  EXPECT_NE(std::find(info.begin(), info.end(), "print pdf-export"), info.end());
}

TEST_F(PdfExport, BadDestinationsAreRefusedBeforeAnythingIsStaged) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "taken.pdf") << "mine";
  struct Case {
    fs::path target;
    bool overwrite;
    const char* kind;
  };
  // In order: a parent directory that does not exist, a relative path, a directory as the target
  // even with overwrite set, and an existing file without overwrite.
  const Case cases[] = {
      {dir_ / "missing" / "Notes.pdf", true, "InvalidDestination"},
      {"Notes.pdf", false, "InvalidDestination"},
      {dir_ / "sub", true, "InvalidDestination"},
      {dir_ / "taken.pdf", false, "TargetAlreadyExists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Called without a second thread, since the refusal comes before a window opens and there is
    // no page to play.
    const auto answer = render(c.target, c.overwrite);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json), (json{{"kind", c.kind}}));
    // A phase left busy here would turn the next case's answer into ExportInProgress.
    EXPECT_EQ(state_->phase(), pe::ExportPhase::Idle);
  }
  EXPECT_TRUE(shell_.print_paths().empty());
  EXPECT_FALSE(shell_.find_window(pe::kWindowLabel));
  EXPECT_EQ(read_file(dir_ / "taken.pdf"), "mine");
}

TEST_F(PdfExport, ASecondRenderIsRefusedAndTheFirstCompletes) {
  auto first = render_async(dir_ / "a.pdf");
  // The open window proves that the first render holds the slot; without this wait the second
  // could get there first.
  ASSERT_TRUE(window_opened());
  const auto second = render(dir_ / "b.pdf");
  EXPECT_EQ(json::parse(second.json), (json{{"kind", "ExportInProgress"}}));
  page_lays_out();
  const auto done = first.get();
  EXPECT_TRUE(done.ok) << done.json;
  EXPECT_EQ(dir_names(dir_), std::vector<std::string>{"a.pdf"});
}

TEST_F(PdfExport, ThePageCallsAnswerPayloadMissingWithNothingStaged) {
  EXPECT_EQ(json::parse(call("pdf-export", "pdf_export_payload").json), (json{{"kind", "PayloadMissing"}}));
  EXPECT_EQ(json::parse(call("pdf-export", "pdf_export_ready").json), (json{{"kind", "PayloadMissing"}}));
  // Ready twice within one render: the second finds nothing staged.
  shell_.set_print_script({.bytes = small_pdf(), .failure = std::nullopt, .hold = true});
  // The held print keeps the render in progress, so the second ready call arrives during it and
  // not after it has ended.
  auto answer = render_async(dir_ / "Notes.pdf");
  page_lays_out();
  EXPECT_EQ(json::parse(call("pdf-export", "pdf_export_ready").json), (json{{"kind", "PayloadMissing"}}));
  // The print may start some time after ready has answered. Releasing too early returns 0 and
  // would leave the print held until the capture deadline, so this repeats until one is released.
  for (int i = 0; i < 400 && shell_.release_held_prints() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(answer.get().ok);
}

TEST_F(PdfExport, NoReadyInTimeIsARenderTimeoutAndTheWindowGoes) {
  timings_->timings.ready = 100ms;
  // Nobody plays the page, so the blocking call comes back through the 100 ms deadline.
  const auto answer = render(dir_ / "Notes.pdf");
  EXPECT_EQ(json::parse(answer.json), (json{{"kind", "RenderTimeout"}}));
  EXPECT_FALSE(shell_.find_window(pe::kWindowLabel));
  EXPECT_EQ(state_->phase(), pe::ExportPhase::Idle);
  EXPECT_TRUE(dir_names(dir_).empty());
}

TEST_F(PdfExport, ALockWhileWaitingCancelsAndWipesThePayload) {
  auto answer = render_async(dir_ / "Notes.pdf");
  ASSERT_TRUE(window_opened());
  pe::teardown_on_lock(*app_);
  // Checked before the render's answer is collected: the payload must be gone when the teardown
  // returns, not just once the render has wound up.
  EXPECT_FALSE(state_->has_payload());
  EXPECT_EQ(json::parse(answer.get().json), (json{{"kind", "PayloadMissing"}}));
  EXPECT_FALSE(shell_.find_window(pe::kWindowLabel));
  EXPECT_EQ(state_->phase(), pe::ExportPhase::Idle);
  EXPECT_TRUE(dir_names(dir_).empty());
}

TEST_F(PdfExport, CaptureFailuresRemoveTheTemporaryFile) {
  struct Case {
    const char* name;
    desktop::HeadlessShell::PrintScript script;
    json error;
  };
  // A print that reports success still fails if its output is empty or does not look like a PDF.
  // The third case is the reverse: the bytes are a good PDF, but the reported failure decides.
  const Case cases[] = {
      {"empty", {.bytes = std::string(), .failure = std::nullopt}, {{"kind", "CaptureFailed"}, {"detail", "OutputMissing"}}},
      {"not a pdf", {.bytes = std::string("<html>"), .failure = std::nullopt}, {{"kind", "CaptureFailed"}, {"detail", "OutputMissing"}}},
      {"print failed", {.bytes = small_pdf(), .failure = desktop::CaptureFailureKind::NativePrintFailed},
       {{"kind", "CaptureFailed"}, {"detail", "NativePrintFailed"}}},
      {"no dispatch", {.failure = std::nullopt, .dispatch_fails = true}, {{"kind", "CaptureFailed"}, {"detail", "Dispatch"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.set_print_script(c.script);
    auto answer = render_async(dir_ / "Notes.pdf");
    page_lays_out();
    EXPECT_EQ(json::parse(answer.get().json), c.error);
    // An empty directory after each case also means that the next one starts without leftovers.
    EXPECT_TRUE(dir_names(dir_).empty());
  }
}

TEST_F(PdfExport, ALatePrintAfterTheTimeOutRemovesWhatItWrote) {
  timings_->timings.capture = 100ms;
  shell_.set_print_script({.bytes = small_pdf(), .failure = std::nullopt, .hold = true});
  // A file of the old temporary name is the user's.
  std::ofstream(dir_ / "Notes.pdf.capture-tmp") << "user";
  auto answer = render_async(dir_ / "Notes.pdf");
  page_lays_out();
  EXPECT_EQ(json::parse(answer.get().json), (json{{"kind", "CaptureFailed"}, {"detail", "Timeout"}}));
  // The count of 1 shows that the print outlived the time-out. Its bytes arrive after the render
  // has answered, and the listing follows without a wait, so the clean-up has to be done by the
  // time the release returns.
  EXPECT_EQ(shell_.release_held_prints(), 1u);
  EXPECT_EQ(dir_names(dir_), std::vector<std::string>{"Notes.pdf.capture-tmp"});
  EXPECT_EQ(read_file(dir_ / "Notes.pdf.capture-tmp"), "user");
}

TEST_F(PdfExport, TheTemporaryFileIsPrivateAndNotTheOldName) {
  shell_.set_print_script({.bytes = small_pdf(), .failure = std::nullopt, .hold = true});
  auto answer = render_async(dir_ / "Notes.pdf");
  page_lays_out();
  // The held print keeps the temporary file in place while its path, directory and mode are
  // examined.
  for (int i = 0; i < 400 && shell_.print_paths().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(shell_.print_paths().size(), 1u);
  const fs::path tmp = shell_.print_paths()[0];
  EXPECT_EQ(tmp.parent_path(), dir_);
  EXPECT_NE(tmp.filename(), "Notes.pdf.capture-tmp");
  // Read and write for the owner and nothing else, mode 0600; the mask drops the set-id and sticky
  // bits from the comparison.
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  shell_.release_held_prints();
  EXPECT_TRUE(answer.get().ok);
}

TEST(PdfExportFinalize, PublicationFaultsLeaveTheDestinationAsItWas) {
  const fs::path dir = fs::temp_directory_path() / ("kelo-pdf-finalize-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path dest = dir / "Notes.pdf";
  std::ofstream(dest) << "old";
  // Makes a new capture for each call. The stream is a temporary, so the file is flushed and
  // closed before its path is handed on.
  auto with_tmp = [&](const std::string& bytes) {
    const fs::path tmp = dir / "capture.tmp";
    std::ofstream(tmp, std::ios::binary) << bytes;
    return tmp;
  };
  // Stands in for the real writer and fails without touching the disk; its error code must come
  // out as Io with the detail NoSpace.
  const pe::WriteFn disk_full = [](const fs::path&, std::span<const std::uint8_t>, bool)
      -> kelo::Result<void, std::system_error> {
    return kelo::err(std::system_error(std::make_error_code(std::errc::no_space_on_device)));
  };
  auto full = pe::finalize_capture_output(with_tmp(small_pdf()), dest, true, "Notes", disk_full);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(pe::to_json(full.error()), (json{{"kind", "Io"}, {"detail", "NoSpace"}}));
  EXPECT_EQ(read_file(dest), "old");

  auto taken = pe::finalize_capture_output(with_tmp(small_pdf()), dest, false, std::nullopt);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(pe::to_json(taken.error()), (json{{"kind", "TargetAlreadyExists"}}));
  EXPECT_EQ(read_file(dest), "old");

  // A capture the footer cannot read is published as it is.
  kelo_core::testing::LogCapture log;
  // The text begins with %PDF, so it passes as a capture, yet it has no structure to stamp. It is
  // published byte for byte, with a warning that names the Parse error.
  ASSERT_TRUE(pe::finalize_capture_output(with_tmp("%PDF-garbage"), dest, true, "Notes").has_value());
  EXPECT_EQ(read_file(dest), "%PDF-garbage");
  // The three captures share one name, so this listing speaks for the last call alone.
  EXPECT_EQ(dir_names(dir), std::vector<std::string>{"Notes.pdf"});
  bool warned = false;
  for (const auto& l : *log.lines)
    warned = warned || (l.find("publishing the unstamped capture") != std::string::npos && l.find("Parse") != std::string::npos);
  EXPECT_TRUE(warned);
  fs::remove_all(dir);
}

}  // namespace pdf_export_test
