// The extracted-text record, its byte form and the sealed text cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "attachment_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"

namespace attachment_text_cache_test {
namespace {

namespace fs = std::filesystem;
namespace tc = kelo_core::plugins::attachments::text_cache;
using attachment_rig::Rig;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const kelo::SecretBytes& b) { return Bytes(b.begin(), b.end()); }

TEST(ExtractedText, ByteForm) {
  tc::ExtractedText abc;
  abc.status = tc::ExtractStatus::Ok;
  abc.source_format = tc::SourceFormat::Text;
  abc.text = "abc";
  abc.char_count = 3;
  // Status 0, format 2, text length 3, the text, char count 3, not truncated, no model hash: nine
  // bytes. Sealed entries hold this form, so a changed enum value or field order would make
  // existing ones unreadable or misread.
  EXPECT_EQ(bytes_of(abc.encode()), (Bytes{0x00, 0x02, 0x03, 0x61, 0x62, 0x63, 0x03, 0x00, 0x00}));
  EXPECT_EQ(tc::ExtractedText::from_blob_plaintext(abc.encode()), abc);

  tc::ExtractedText heard = abc;
  heard.source_format = tc::SourceFormat::Audio;
  // 300 is 2 * 128 + 44, so it is written as 0xAC 0x02. The text is still only three characters
  // long: the count is not checked against it on decoding.
  heard.char_count = 300;  // two LEB128 bytes
  heard.truncated = true;
  heard.model_hash = std::array<std::uint8_t, 32>{7};
  EXPECT_EQ(tc::ExtractedText::from_blob_plaintext(heard.encode()), heard);

  struct Row {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // For the char count, FF FF FF FF 0F is 4,294,967,295, the largest 32-bit value, and 10 in the
  // fifth byte would set bit 32. The six-byte row encodes zero and is refused for its length
  // alone. In the cut hash row the tag promises 32 bytes and only two follow.
  const Row rows[] = {
      {"trailing bytes ignored", {0, 2, 3, 'a', 'b', 'c', 3, 0, 0, 9, 9}, true},
      {"status 4", {4, 2, 0, 0, 0, 0}, false},
      {"format 6", {0, 6, 0, 0, 0, 0}, false},
      {"truncated 2", {0, 2, 0, 0, 2, 0}, false},
      {"hash tag 2", {0, 2, 0, 0, 0, 2}, false},
      {"hash cut short", {0, 2, 0, 0, 0, 1, 1, 2}, false},
      {"text past the end", {0, 2, 9, 'a'}, false},
      {"text not UTF-8", {0, 2, 1, 0xFF, 0, 0, 0}, false},
      {"char count of five bytes", {1, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}, true},
      {"char count beyond 32 bits", {1, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0}, false},
      {"char count of six bytes", {1, 2, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0}, false},
      {"ends early", {0, 2, 0, 0, 0}, false},
      {"empty", {}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(tc::ExtractedText::from_blob_plaintext(row.bytes).has_value(), row.ok) << row.name;
}

TEST(ExtractedText, Finalize) {
  // NFC: e and a combining acute accent become one character.
  const auto composed = tc::ExtractedText::finalize("e\xCC\x81", tc::SourceFormat::Pdf);
  EXPECT_EQ(composed.status, tc::ExtractStatus::Ok);
  EXPECT_EQ(composed.text, "\xC3\xA9");
  EXPECT_EQ(composed.char_count, 1u);

  const std::string exact(tc::kTextCap, 'a');
  const auto whole = tc::ExtractedText::finalize(exact, tc::SourceFormat::Text);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text.size(), tc::kTextCap);
  const auto cut = tc::ExtractedText::finalize(exact + "b", tc::SourceFormat::Text);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, exact);
  // The count covers the whole text, the dropped `b` included, so a reader can tell how long the
  // source was.
  EXPECT_EQ(cut.char_count, tc::kTextCap + 1);
  // A two-byte character straddling the limit is dropped whole.
  const auto straddle =
      tc::ExtractedText::finalize(std::string(tc::kTextCap - 1, 'a') + "\xC3\xA9", tc::SourceFormat::Text);
  EXPECT_TRUE(straddle.truncated);
  // Cutting at the cap would leave 0xC3 alone, so the text ends one byte short of it. The text
  // preview handles the same case differently and puts in U+FFFD.
  EXPECT_EQ(straddle.text, std::string(tc::kTextCap - 1, 'a'));

  const auto blank = tc::ExtractedText::finalize(" \n\t \n", tc::SourceFormat::Text);
  EXPECT_EQ(blank.status, tc::ExtractStatus::Empty);
  EXPECT_TRUE(blank.text.empty());
  EXPECT_EQ(blank.char_count, 5u);
}

// Folders and extracted text agree with Python's str.strip() and
// unicodedata on the same inputs.
TEST(ExtractedText, AgreesWithPythonUnicode) {
  // These reach the hard cases of NFC: U+212B becomes U+00C5, the three jamo join into one
  // syllable, and in e with U+0301 U+0323 the marks are reordered first. U+0915 U+093C has a
  // composed form that NFC excludes, so it stays two characters.
  const std::vector<std::string> inputs = {
      "Cafe\u0301", " Projects//2024 ", "a / b", "\u3000Notes\u2003/x\u00a0", "\u212b ngstr\u00f6m",
      "\u1100\u1161\u11a8", "e\u0301\u0323", "a/./b", "../x", "\t\n", "/", "\u0915\u093c",
      "\u00c5/\u0041\u030a"};
  // A braced list of pairs that start with a string becomes a JSON object, here with two arrays.
  // The rows pushed to them are input with folder or null, and input with text and count.
  nlohmann::json data = {{"folders", nlohmann::json::array()}, {"finalized", nlohmann::json::array()}};
  for (const auto& in : inputs) {
    const auto folder = kelo_core::plugins::attachments::canonical_display_folder(in);
    data["folders"].push_back({in, folder ? nlohmann::json(*folder) : nlohmann::json(nullptr)});
    const auto done = tc::ExtractedText::finalize(in, tc::SourceFormat::Text);
    // Blank input such as a tab and a newline has its text dropped, so there is nothing to compare
    // for it.
    if (done.status == tc::ExtractStatus::Ok) data["finalized"].push_back({in, done.text, done.char_count});
  }
  testkit::TempDir dir;
  const auto file = dir / "pairs.json";
  // The stream is a temporary, so it is flushed and closed at the semicolon, before the script
  // opens the file.
  std::ofstream(file) << data.dump();
  const std::string cmd =
      "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/attachment_text_check.py' '" + file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct CacheRig : Rig {
  // Rig's constructor has finished before this initialiser runs, so `generation` already has its
  // final value.
  kelo_core::Key32 key = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, attachment_rig::vault().root_key)
                             .derive(generation, protocol::subkey::VaultPurpose::ExtractedTextKey);
  // No blob has this id: cache entries are written and read without the attachment itself being
  // there.
  std::array<std::uint8_t, 32> id{};
  CacheRig() { id.fill(0x3C); }
};

TEST(TextCache, WriteReadRemove) {
  CacheRig rig;
  const auto record = tc::ExtractedText::finalize("quarterly report", tc::SourceFormat::Pdf);
  ASSERT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, record));
  EXPECT_EQ(tc::read_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id), record);

  // Owner-only directory and entry, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((rig.root() / "attachments-text").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tc::cache_path(rig.root(), rig.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tc::cache_path(rig.root(), rig.id).filename().string(), kelo::hex::encode_lower(rig.id));

  // Another id, another key or damaged bytes read as nothing.
  auto other = rig.id;
  // Flipping one bit names another file, so this read finds none. The wrong key below does reach
  // the stored file and fails to open it.
  other[0] ^= 1;
  EXPECT_FALSE(tc::read_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, other));
  auto wrong_key = attachment_rig::vault().items_key;
  EXPECT_FALSE(tc::read_extracted(rig.disk, rig.root(), wrong_key, attachment_rig::kHash, rig.id));

  // Two writers of one entry at once each land whole.
  std::thread a([&] {
    // Only EXPECT is used until the join: an ASSERT that returned early would destroy a joinable
    // thread and end the program. Both writers store the same record, so whichever lands last, the
    // read below has one right answer.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, record));
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, record));
  a.join();
  EXPECT_EQ(tc::read_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id), record);

  ASSERT_TRUE(tc::remove_extracted(rig.disk, rig.root(), rig.id));
  EXPECT_TRUE(tc::remove_extracted(rig.disk, rig.root(), rig.id));  // already gone
  EXPECT_FALSE(tc::read_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id));
}

// Every file of the cache goes through the vault I/O: its failures reach
// the caller, and nothing half-written is left.
TEST(TextCache, VaultIoFailures) {
  using kelo_format::IoFailureKind;
  using kelo_format::testing::Op;
  const auto record = tc::ExtractedText::finalize("quarterly report", tc::SourceFormat::Pdf);
  struct Row {
    const char* name;
    Op op;
    IoFailureKind kind;
    std::errc want;
  } rows[] = {
      {"directory not made", Op::CreateDirAll, IoFailureKind::PermissionDenied, std::errc::permission_denied},
      {"write refused", Op::Write, IoFailureKind::PermissionDenied, std::errc::permission_denied},
      {"disk full", Op::Write, IoFailureKind::NoSpace, std::errc::no_space_on_device},
      {"other", Op::Write, IoFailureKind::Other, std::errc::io_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new vault for each row, with no entry in it, so the file checks below can only find what a
    // failed write left.
    CacheRig rig;
    kelo_format::testing::FaultyVaultIo faulty(rig.disk);
    faulty.fail_next(row.op, row.kind);
    const auto written = tc::write_extracted(faulty, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::make_error_code(row.want));
    EXPECT_FALSE(fs::exists(tc::cache_path(rig.root(), rig.id)));
    // fail_next covers a single call, so the fault is armed again for the transcript.
    faulty.fail_next(row.op, row.kind);
    EXPECT_FALSE(
        tc::write_transcript(faulty, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, "words", std::nullopt));
    EXPECT_FALSE(fs::exists(tc::cache_path(rig.root(), rig.id)));
  }

  CacheRig rig;
  ASSERT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, record));
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // This fault stays until clear_failures(). A refused read looks to the caller like a missing
  // entry, and the entry itself is unharmed, as the read after it shows.
  faulty.fail_on(Op::ReadPrefix, tc::cache_path(rig.root(), rig.id), IoFailureKind::PermissionDenied);
  EXPECT_FALSE(tc::read_extracted(faulty, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id));
  faulty.clear_failures();
  EXPECT_EQ(tc::read_extracted(faulty, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id), record);
  // A file past the largest sealed entry is not read at all.
  testkit::put_file(tc::cache_path(rig.root(), rig.id), std::string(4 * 1024 * 1024 + 65, 'x'));
  // The calls so far include prefix reads, so they are cleared before counting. The count is what
  // matters: 4,194,369 bytes of `x` would not open in any case, so the empty result alone would
  // not show that the read was skipped.
  faulty.clear_calls();
  EXPECT_FALSE(tc::read_extracted(faulty, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id));
  EXPECT_EQ(faulty.count(Op::ReadPrefix), 0u);
}

TEST(TextCache, TranscriptsAndNoteTexts) {
  CacheRig rig;
  const auto stored = tc::write_transcript(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, "e\xCC\x81",
                                           std::array<std::uint8_t, 32>{1});
  ASSERT_TRUE(stored);
  // finalize() counts the same three bytes as one character; write_transcript leaves the accent
  // apart.
  EXPECT_EQ(stored->char_count, 2u);  // not normalised
  EXPECT_EQ(stored->source_format, tc::SourceFormat::Audio);
  // Replaces the transcript just stored, so from here on rig.id has an entry without text.
  const auto blank = tc::write_transcript(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, rig.id, "   ", std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, tc::ExtractStatus::Empty);
  EXPECT_EQ(blank->char_count, 0u);

  std::array<std::uint8_t, 32> ok_id{};
  ok_id.fill(0x11);
  ASSERT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, ok_id,
                                  tc::ExtractedText::finalize("slides", tc::SourceFormat::Pdf)));
  const auto ok_hex = kelo::hex::encode_lower(ok_id);
  const auto empty_hex = kelo::hex::encode_lower(rig.id);
  std::string upper = ok_hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  tc::TextMemo memo;
  const auto texts = tc::collect_attachment_texts(
      rig.disk, "![[att:" + ok_hex + "]] ![[att:" + ok_hex + "|again]] ![[att:" + empty_hex + "]] ![[att:" + upper + "]]",
      rig.root(), rig.key.span(), attachment_rig::kHash, memo);
  // The id linked twice gives one pair, and the entry without text gives none.
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{ok_hex, "slides"}}));
  EXPECT_EQ(memo.size(), 2u);
}


// The back-fill over a fake extractor that answers by content type and
// counts its calls.
TEST(TextCache, BackfillExtractsOnlyWhatHasNoEntry) {
  CacheRig rig;
  protocol::attachments_catalog::AttachmentsCatalog cat;
  // The made-up types serve as labels: the fake extractor records the type of each call, which
  // shows which attachment it was given.
  const auto pdf = rig.add("%PDF text layer", "application/pdf", cat);
  const auto scan = rig.add("%PDF scanned pages", "application/x-scanned-pdf", cat);
  const auto image = rig.add("PNG pixels", "image/png", cat);
  const auto empty = rig.add("%PDF blank", "application/pdf-empty", cat);
  const auto failed = rig.add("%PDF broken", "application/pdf-failed", cat);
  const auto stray = rig.put_blob("not catalogued", "text/plain");
  // Catalogued under another type than it was sealed with: does not open.
  const auto sealed_apart = rig.put_blob("sealed as text", "text/plain");
  // `sealed as text` is 14 bytes, so the size agrees and the type alone is wrong.
  cat[sealed_apart] = Rig::entry("text/markdown", 14);
  const auto raw = [](const std::string& hex) { return *kelo::hex::decode_lower<32>(hex); };
  // An entry without text still counts as an entry. This one and the failed one below must keep
  // the extractor from being called for them.
  ASSERT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, raw(empty),
                                  tc::ExtractedText::finalize("  ", tc::SourceFormat::Pdf)));
  tc::ExtractedText failure;
  failure.status = tc::ExtractStatus::Failed;
  ASSERT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, raw(failed), failure));

  std::vector<std::string> extracted;
  const tc::Extractor extract = [&](std::string_view type, std::string_view, std::span<const std::uint8_t> content) {
    extracted.emplace_back(type);
    if (type == "application/pdf") return std::optional(tc::ExtractedText::finalize(
                                         std::string(content.begin(), content.end()), tc::SourceFormat::Pdf));
    tc::ExtractedText deferred;  // OCR's to do, or no text layer
    deferred.status = tc::ExtractStatus::Unsupported;
    return std::optional(deferred);
  };
  const auto material = rig.state.peek_unlocked_attachment_material();
  ASSERT_TRUE(material);
  std::string note;
  for (const auto& id : {pdf, scan, image, empty, failed, stray, sealed_apart}) note += "![[att:" + id + "]]\n";
  note += "![[att:" + pdf + "]]";  // named twice, handled once

  tc::TextMemo memo;
  tc::backfill_note_attachment_text(rig.disk, note, rig.root(), rig.key.span(), attachment_rig::kHash, *material, cat, memo,
                                    extract);
  std::sort(extracted.begin(), extracted.end());
  // Seven ids, less the two with entries and the two whose blobs can't be opened through the
  // catalog, leave three calls.
  EXPECT_EQ(extracted, (std::vector<std::string>{"application/pdf", "application/x-scanned-pdf", "image/png"}));
  // Every id named gets a place, also those that gave no text, and the second link to `pdf` adds
  // none.
  EXPECT_EQ(memo.size(), 7u);
  for (const auto& [id, text] : memo) EXPECT_EQ(text.has_value(), kelo::hex::encode_lower(id) == pdf);
  const auto cached = tc::read_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, raw(pdf));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, tc::ExtractStatus::Ok);
  EXPECT_EQ(cached->text, "%PDF text layer");
  // For `scan` and `image` the Unsupported result is kept out of the cache, which leaves the place
  // free for a later OCR result.
  for (const auto& id : {scan, image, stray, sealed_apart})
    EXPECT_FALSE(fs::exists(tc::cache_path(rig.root(), raw(id)))) << id;
  EXPECT_EQ(tc::collect_attachment_texts(rig.disk, note, rig.root(), rig.key.span(), attachment_rig::kHash, memo),
            (std::vector<std::pair<std::string, std::string>>{{pdf, "%PDF text layer"}}));

  // OCR's later result is not seen through the same memo, and nothing is
  // extracted again; a new memo sees it.
  ASSERT_TRUE(tc::write_extracted(rig.disk, rig.root(), rig.key.span(), attachment_rig::kHash, raw(image),
                                  tc::ExtractedText::finalize("whiteboard", tc::SourceFormat::Image)));
  extracted.clear();
  tc::backfill_note_attachment_text(rig.disk, note, rig.root(), rig.key.span(), attachment_rig::kHash, *material, cat, memo,
                                    extract);
  EXPECT_TRUE(extracted.empty());
  // The memo still holds its nothing for `image` though the cache now has text: a memo is a
  // snapshot, to be replaced and not refreshed.
  EXPECT_FALSE(memo.at(raw(image)).has_value());
  tc::TextMemo fresh;
  tc::backfill_note_attachment_text(rig.disk, note, rig.root(), rig.key.span(), attachment_rig::kHash, *material, cat, fresh,
                                    extract);
  EXPECT_EQ(fresh.at(raw(image)), "whiteboard");
  // With a new memo the cache is asked again. `pdf` was stored by the first pass and `image` by
  // the write above, so only `scan` can be opened and still lacks an entry, and it is tried once
  // more.
  EXPECT_EQ(extracted, (std::vector<std::string>{"application/x-scanned-pdf"}));
}

}  // namespace
}  // namespace attachment_text_cache_test
