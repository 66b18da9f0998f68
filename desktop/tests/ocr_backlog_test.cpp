// The OCR backlog over a real vault with a stand-in extractor: progress
// events, a lock in the middle of an item, preferences that switch OCR off,
// results that are cached for good and those that are retried.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/ocr_backlog.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "unlocked_app.hpp"

namespace ocr_backlog_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace tc = kelo_core::plugins::attachments::text_cache;
using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

json gif_bytes(std::uint8_t variant) {
  return json::array({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
                      0xff, 0x00, 0x00, variant, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b});
}

// Images are read by "OCR"; each call counted; `on_call` runs inside it.
struct FakeExtractors final : desktop::AttachmentExtractors {
  bool models = true;
  tc::ExtractStatus status = tc::ExtractStatus::Ok;
  mutable std::atomic<int> calls{0};
  std::function<void(int)> on_call;

  kelo_core::plugins::attachments::Extractor full() const override {
    return [this](std::string_view, std::string_view, std::span<const std::uint8_t> bytes) {
      const int n = ++calls;
      if (on_call) on_call(n);
      EXPECT_FALSE(bytes.empty());
      const std::string_view raw = status == tc::ExtractStatus::Empty ? " " : "harbour";
      auto text = tc::ExtractedText::finalize(raw, tc::SourceFormat::Image);
      if (status == tc::ExtractStatus::Unsupported || status == tc::ExtractStatus::Failed) {
        text.status = status;
        text.text.clear();
      }
      return std::optional(text);
    };
  }
  // As the engine does: nothing once `stop` says so.
  kelo_core::plugins::attachments::Extractor full_until(std::function<bool()> stop) const override {
    return [inner = full(), stop](std::string_view ct, std::string_view name, std::span<const std::uint8_t> bytes)
               -> std::optional<tc::ExtractedText> {
      auto out = inner(ct, name, bytes);
      if (stop()) return std::nullopt;
      return out;
    };
  }
  kelo_core::plugins::attachments::Extractor deferring_ocr() const override {
    return kelo_core::plugins::attachments::no_op_extract;
  }
  bool ocr_models_loaded() const override { return models; }
  Format format_of(std::string_view content_type, std::string_view) const override {
    if (content_type == "application/pdf") return Format::Pdf;
    return content_type.starts_with("image/") ? Format::Image : Format::Other;
  }
};

class OcrBacklog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(rig_.create_and_unlock().empty()); }

  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return rig_.call_text(std::move(plugin), std::move(command), std::move(args));
  }

  void import_images(int n) {
    for (int i = 0; i < n; ++i) {
      const json args{{"source", {{"kind", "bytes"}, {"bytes", gif_bytes(static_cast<std::uint8_t>(i + 1))}}}};
      const auto answer = call("attachments", "attachment_import", args.dump());
      ASSERT_TRUE(answer.ok) << answer.json;
    }
  }

  // One run; the progress events it emitted.
  Events run() {
    Events events;
    std::mutex mu;
    const auto host = rig_.app->states().get<desktop::DesktopHost>();
    const auto state = rig_.app->states().get<kelo_core::VaultRuntimeState>();
    const auto io = desktop::desktop_vault_io(*rig_.app);
    const desktop::ocr_queue::BacklogEnv env{
        rig_.rt, *host, *state, *io, fake_, [](std::string_view) {}, [this] { ++persisted_; },
        [&](std::uint64_t remaining, std::uint64_t done) {
          std::lock_guard lock(mu);
          events.emplace_back(remaining, done);
        }};
    desktop::ocr_queue::drain_backlog(env);
    return events;
  }

  FakeExtractors fake_;
  int persisted_ = 0;
  unlocked_app::UnlockedApp rig_;
};

}  // namespace

TEST_F(OcrBacklog, ThreeImagesReportEachStepThenPersist) {
  import_images(3);
  EXPECT_EQ(run(), (Events{{3, 0}, {2, 1}, {1, 2}, {0, 3}, {0, 3}}));
  EXPECT_EQ(persisted_, 1);
  // Cached now: the next run finds nothing and says nothing.
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(fake_.calls, 3);
}

// The item in flight ends with the lock (its job holds the decrypted
// attachment and the keys), is not written, and waits for the next unlock.
TEST_F(OcrBacklog, ALockDuringAnItemEndsItUnwritten) {
  import_images(5);
  fake_.on_call = [this](int n) {
    if (n == 2) {
      EXPECT_TRUE(call("vault-unlock", "lock").ok);
    }
  };
  const auto events = run();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(fake_.calls, 2);
  EXPECT_EQ(persisted_, 0);
  fake_.on_call = nullptr;
  rig_.unlock();
  EXPECT_EQ(run(), (Events{{4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}, {0, 4}}));
}

// Another vault unlocked mid-run: its keys never meet this vault's files.
TEST_F(OcrBacklog, AnotherVaultUnlockedStopsTheRun) {
  import_images(3);
  fake_.on_call = [this](int n) {
    if (n != 1) return;
    ASSERT_FALSE(rig_.create_and_unlock().empty());
  };
  const auto events = run();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(fake_.calls, 1);
  EXPECT_EQ(persisted_, 0);  // stopped, not finished
}

TEST_F(OcrBacklog, NothingRunsWithOcrOffOrWithoutModels) {
  import_images(2);
  ASSERT_TRUE(call("prefs", "set_attachment_ocr_enabled", R"({"enabled":false})").ok);
  EXPECT_TRUE(run().empty());
  ASSERT_TRUE(call("prefs", "set_attachment_ocr_enabled", R"({"enabled":true})").ok);
  fake_.models = false;
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(fake_.calls, 0);  // not one image decrypted
}

// Empty and Failed are answers, cached for good; Unsupported is retried.
TEST_F(OcrBacklog, WhichResultsAreCached) {
  struct Case {
    tc::ExtractStatus status;
    Events first;
    bool retried;
  } cases[] = {
      {tc::ExtractStatus::Unsupported, {{2, 0}, {0, 0}}, true},
      {tc::ExtractStatus::Empty, {{2, 0}, {1, 1}, {0, 2}, {0, 2}}, false},
  };
  import_images(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    fake_.status = c.status;
    fake_.calls = 0;
    EXPECT_EQ(run(), c.first);
    fake_.calls = 0;
    const auto again = run();
    EXPECT_EQ(!again.empty(), c.retried);
    EXPECT_EQ(fake_.calls > 0, c.retried);
  }
  import_images(3);  // the third is new
  fake_.status = tc::ExtractStatus::Failed;
  fake_.calls = 0;
  EXPECT_EQ(run(), (Events{{1, 0}, {0, 1}, {0, 1}}));
  fake_.calls = 0;
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(fake_.calls, 0);
}

}  // namespace ocr_backlog_test
