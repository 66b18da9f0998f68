// Attachment texts in the search index, through the whole application: the
// hydration's provider (with the back-fill over a stand-in extractor), the
// refresh after a note is saved, and the refresh of the notes embedding an
// attachment whose text has just arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/attachment_extractors.hpp"
#include "desktop/plugins/notes/attachment_docs.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "unlocked_app.hpp"

namespace attachment_docs_test {
namespace {

namespace att = kelo_core::plugins::attachments;
using unlocked_app::json;
using unlocked_app::UnlockedApp;

// While on, extracts every attachment as its own bytes; the
// backlog finds nothing to do.
class TextExtractors final : public desktop::AttachmentExtractors {
 public:
  // Read on every call, not when the extractor is handed out, so a test can switch extraction on
  // or off for an app that already holds the extractor.
  std::atomic<bool> on{true};

  att::Extractor full() const override { return deferring_ocr(); }
  // The lambda keeps a bare pointer to this object, so it must not be called after the object is
  // gone; the tests hold a shared_ptr for their whole length. While off it returns an empty
  // optional, meaning no text.
  att::Extractor deferring_ocr() const override {
    return [this](std::string_view, std::string_view, std::span<const std::uint8_t> content) {
      if (!on) return std::optional<att::text_cache::ExtractedText>();
      return std::optional(att::text_cache::ExtractedText::finalize(
          std::string(content.begin(), content.end()), att::text_cache::SourceFormat::Text));
    };
  }
  bool ocr_models_loaded() const override { return false; }
  Format format_of(std::string_view, std::string_view) const override { return Format::Other; }
};

// The attachment ids of the rows, in order ("" for a note's own row).
std::vector<std::string> attachment_ids(const json& rows) {
  std::vector<std::string> ids;
  // A note's own row must still carry the key with a null value, since at() throws when the key is
  // absent.
  for (const auto& row : rows) ids.push_back(row.at("attachment_id").is_null() ? "" : row.at("attachment_id").get<std::string>());
  return ids;
}

// Locks, then drops the persisted index so that the next unlock reads every
// note again.
void lock_and_forget_index(UnlockedApp& a) {
  // The lock comes first, so that the files are removed once the vault is closed. A missing delta
  // is no error: remove then just returns false.
  a.lock();
  std::filesystem::remove(a.root() / "vault.search");
  std::filesystem::remove(a.root() / "vault.search.delta");
}

TEST(AttachmentDocs, HydrationBackfillsAndIndexesAttachmentTexts) {
  const auto extractors = std::make_shared<TextExtractors>();
  UnlockedApp a(extractors);
  a.create_and_unlock();
  extractors->on = false;  // the import caches nothing
  const auto id = a.import_text("the okapi grazes");
  const auto note = a.create_note("# Zoo\n![[att:" + id + "]]\n");
  // The note's own words lack "okapi", so a later hit can only come from the attachment's text.
  EXPECT_TRUE(a.search_rows("okapi").empty());
  extractors->on = true;

  lock_and_forget_index(a);
  a.unlock();
  const auto rows = a.search_rows("okapi");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].at("note_id"), note);
  EXPECT_EQ(rows[0].at("title"), "Zoo");
  // The hit is the attachment's row, not the note's own, which would give "" here.
  EXPECT_EQ(attachment_ids(rows), std::vector<std::string>{id});
  // The back-fill also leaves the extracted text on disk, under the attachment's id.
  EXPECT_TRUE(std::filesystem::exists(a.root() / "attachments-text" / id));
}

TEST(AttachmentDocs, AMissingOrUndecodableCatalogStillHydratesTheNotes) {
  // First round: the catalog is absent. Second round: it exists but holds bytes that are no
  // catalog.
  for (const bool present : {false, true}) {
    const auto extractors = std::make_shared<TextExtractors>();
    UnlockedApp a(extractors);
    a.create_and_unlock();
    extractors->on = false;
    const auto id = a.import_text("the okapi grazes");
    a.create_note("# Zoo\nzebras ![[att:" + id + "]]\n");
    // Extraction is on again before the unlock, so the missing "okapi" below is due to the catalog
    // and not to the extractor.
    extractors->on = true;
    lock_and_forget_index(a);
    std::filesystem::remove(a.root() / "vault.attachments");
    if (present) testkit::put_file(a.root() / "vault.attachments", "not a catalog");
    a.unlock();
    EXPECT_EQ(a.search_rows("zebras").size(), 1u) << present;
    EXPECT_TRUE(a.search_rows("okapi").empty()) << present;
    EXPECT_FALSE(std::filesystem::exists(a.root() / "attachments-text" / id)) << present;
  }
}

TEST(AttachmentDocs, ASavedNoteGetsTheCachedTextsOfWhatItEmbeds) {
  UnlockedApp a;
  a.create_and_unlock();
  const auto id = a.import_text("a tapir swims");
  a.cache_text(id, "tapir");
  const auto note = a.create_note("# Pond\nnothing yet\n");

  // The same attachment is embedded twice, once with a label, yet must give one row.
  a.update_note(note, "# Pond\n![[att:" + id + "]] and again ![[att:" + id + "|small]]\n");
  EXPECT_EQ(attachment_ids(a.search_rows("tapir")), std::vector<std::string>{id});

  // The cached text stays where it is; dropping the embed alone must take the row out of the
  // index.
  a.update_note(note, "# Pond\nno embed\n");
  EXPECT_TRUE(a.search_rows("tapir").empty());
}

TEST(AttachmentDocs, RefreshReindexesEveryNoteThatEmbedsTheAttachment) {
  UnlockedApp a;
  a.create_and_unlock();
  const auto id = a.import_text("a whiteboard photo");
  const auto first = a.create_note("# One\n![[att:" + id + "]]\n");
  const auto second = a.create_note("# Two\n![[att:" + id + "]]\n");
  // The references are set by hand, because the refresh looks up here which notes embed the
  // attachment.
  const auto refs = a.app->states().get<att::AttachmentRefsState>();
  refs->apply(first, {id});
  refs->apply(second, {id});
  // Referenced, but its file is gone: skipped.
  refs->apply("0190a1b2-c3d4-7e5f-8a6b-00000000dead", {id});
  EXPECT_TRUE(a.search_rows("quarterly").empty());

  // Cached only after both notes were saved, so the index learns of it through the refresh alone.
  a.cache_text(id, "quarterly roadmap");
  {
    // The inner scope ends this capture before the second one below begins.
    kelo_core::testing::LogCapture log;
    desktop::search_sync::refresh_attachment_docs_for(*a.app, id);
    const auto lines = std::count_if(log.lines->begin(), log.lines->end(), [](const std::string& l) {
      // Three notes are referenced, but the one without a file is not counted: 3 - 1 = 2.
      return l.find("transcript_search_docs_refreshed") != l.npos && l.find("notes=2") != l.npos;
    });
    EXPECT_EQ(lines, 1) << log.lines->size();
  }
  std::vector<std::string> notes;
  for (const auto& row : a.search_rows("quarterly")) notes.push_back(row.at("note_id"));
  // Both lists are sorted, so the test does not depend on the order of the search results.
  std::sort(notes.begin(), notes.end());
  std::vector<std::string> want{first, second};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(notes, want);

  kelo_core::testing::LogCapture log;
  // No note references this id, so the refresh must not log that it refreshed anything.
  desktop::search_sync::refresh_attachment_docs_for(*a.app, std::string(64, 'b'));
  EXPECT_TRUE(std::none_of(log.lines->begin(), log.lines->end(), [](const std::string& l) {
    return l.find("transcript_search_docs_refreshed") != l.npos;
  }));
}

// Leaves everything to the backlog, which extracts every attachment as its
// own bytes once switched on.
class BacklogOnlyExtractors final : public desktop::AttachmentExtractors {
 public:
  // Starts off, so that the import and the first unlock yield no text.
  std::atomic<bool> on{false};

  att::Extractor full() const override {
    return [this](std::string_view, std::string_view, std::span<const std::uint8_t> content) {
      if (!on) return std::optional<att::text_cache::ExtractedText>();
      return std::optional(att::text_cache::ExtractedText::finalize(std::string(content.begin(), content.end()),
                                                                    att::text_cache::SourceFormat::Pdf));
    };
  }
  att::Extractor deferring_ocr() const override { return att::no_op_extract; }
  bool ocr_models_loaded() const override { return false; }
  // The format follows the switch: Pdf gives the backlog something to extract, Other leaves it
  // nothing.
  Format format_of(std::string_view, std::string_view) const override { return on ? Format::Pdf : Format::Other; }
};

TEST(AttachmentDocs, TheBacklogsTextsReachTheNotesThatEmbedThem) {
  const auto extractors = std::make_shared<BacklogOnlyExtractors>();
  UnlockedApp a(extractors);
  a.create_and_unlock();
  const auto id = a.import_text("scanned minutes");
  const auto note = a.create_note("# Meeting\n![[att:" + id + "]]\n");
  EXPECT_TRUE(a.search_rows("scanned").empty());
  a.lock();
  // Switched while locked, so the backlog started by the next unlock already sees it on.
  extractors->on = true;
  a.unlock();  // the references rebuilt, then the backlog started

  json rows;
  // The backlog's text may arrive after unlock returns, so the search is polled: 200 tries with
  // 199 pauses of 50 ms, about 10 seconds at most. A default json is null and counts as empty, so
  // the loop is entered.
  for (int i = 0; i < 200 && rows.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = a.search_rows("scanned");
  }
  // Also catches a timeout, and stops the test before rows[0] is read.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("note_id"), note);
  EXPECT_EQ(rows[0].at("attachment_id"), id);
}

}  // namespace
}  // namespace attachment_docs_test
