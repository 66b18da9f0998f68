// Importing attachments: deduplication and revival, the size cap from every
// source, base64, names, recompression and its preference, the owner check,
// a failure at each write, modes, the extractor after the locks, and the
// import-source reseal through the store's import target.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <latch>
#include <png.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "attachment_fakes.hpp"
#include "attachment_rig.hpp"
#include "kelo/base64.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/attachments/library.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "plugins/attachments/import.hpp"

namespace attachment_import_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
namespace tc = att::text_cache;
using attachment_rig::Rig;
using K = att::AttachmentImportErrorKind;
using kelo_format::IoFailureKind;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;

// Runs imports against a real directory and checks the returned record, the catalog and the files
// on disk together. ImportRig fixes the clock and sends an import through either the plain disk or
// a fault-injecting one, while bytes_source and gradient_png build the input. Identical content
// leads to the same id, so tests that need a new entry use different bytes. The two extraction
// tests hold the extractor on latches, so that a rename or a deletion can run in the middle of an
// import.
const std::string kPdf = "%PDF-1.7 minutes of the meeting";

att::ImportSource bytes_source(std::string_view content, std::optional<std::string> name = std::nullopt) {
  att::ImportSource s;
  s.kind = att::ImportSource::Kind::Bytes;
  // The view's length decides what is copied, so content with zero bytes, such as the size cap
  // input, arrives whole.
  s.bytes.assign(content.begin(), content.end());
  s.filename = std::move(name);
  return s;
}

std::string gradient_png(std::uint32_t w, std::uint32_t h) {
  // Three bytes per pixel with no row padding, which is what the zero row stride passed to libpng
  // below means. Blue stays zero, while red and green wrap at 256: column 300 gets red 44.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      px[(y * w + x) * 3] = static_cast<std::uint8_t>(x);
      px[(y * w + x) * 3 + 1] = static_cast<std::uint8_t>(y);
    }
  png_image image{};
  // libpng's simplified API refuses an image whose version field is not set.
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t len = 0;
  // With no buffer this call just reports the size needed; the second call writes the picture, and
  // the string is then cut to the length it reports.
  png_image_write_to_memory(&image, nullptr, &len, 0, px.data(), 0, nullptr);
  std::string out(len, '\0');
  png_image_write_to_memory(&image, out.data(), &len, 0, px.data(), 0, nullptr);
  out.resize(len);
  return out;
}

struct ImportRig : Rig {
  kelo_core::testing::FakeHost& clock() {
    // The host clock counts milliseconds and the catalog seconds, so an entry created now gets
    // created_at 1'760'000'000.
    host.set_now_millis(1'760'000'000'000);
    return host;
  }
  ImportRig() { clock(); }
  // Passing via replaces the disk for this one call; files are still under the same root, so the
  // rig can inspect them afterwards.
  auto import(att::ImportSource source, att::ImportOptions options = {}, const kelo_format::VaultIo* via = nullptr) {
    return att::attachment_import_with_dir_ext(rt, state, via ? *via : disk, host, root(), std::move(source), options);
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits. If stat fails, the zeroed struct yields 0, so the caller's
  // comparison fails as well.
  return st.st_mode & 0777;
}

TEST(AttachmentImport, SameContentTwiceIsDeduplicated) {
  ImportRig rig;
  const auto first = rig.import(bytes_source(kPdf, "minutes.pdf"), {.created_at = 1'700'000'000});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content_type, "application/pdf");
  EXPECT_EQ(first->filename, "minutes.pdf");
  EXPECT_EQ(first->created_at, 1'700'000'000u);
  EXPECT_FALSE(first->deduplicated);
  EXPECT_EQ(mode_of(rig.root() / "attachments" / first->id), 0600u);
  EXPECT_EQ(mode_of(rig.root() / "vault.attachments"), 0600u);
  // The comparison is on text, which fixes the field order and the explicit nulls too. Size 31 is
  // the length of kPdf and has to change with it.
  EXPECT_EQ(att::to_json_text(*first),
            R"({"id":")" + first->id +
                R"(","content_type":"application/pdf","filename":"minutes.pdf","size":31,"created_at":1700000000,)"
                R"("deduplicated":false,"original_size":null,"container_changed":false})");

  const auto catalog_before = rig.read(rig.root() / "vault.attachments");
  // The duplicate brings a new name and no creation time; the first import's name and time stand,
  // and the catalog file stays byte for byte the same.
  const auto second = rig.import(bytes_source(kPdf, "other.pdf"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->deduplicated);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->filename, "minutes.pdf");
  EXPECT_EQ(second->created_at, 1'700'000'000u);
  EXPECT_EQ(rig.read(rig.root() / "vault.attachments"), catalog_before);

  // A tombstone is revived as a new entry, created now.
  auto cat = rig.read_catalog();
  cat[first->id] = attachment_rig::catalog::AttachmentMeta(cat[first->id]).into_tombstone(1'700'000'100);
  rig.put_catalog(cat);
  // The requested created_at of 5 must lose to the clock: a revival counts as new, whatever time
  // the caller gives.
  const auto revived = rig.import(bytes_source(kPdf), {.created_at = 5});
  ASSERT_TRUE(revived);
  EXPECT_FALSE(revived->deduplicated);
  EXPECT_EQ(revived->created_at, 1'760'000'000u);
  // Version 3 shows that the revived entry continues from the tombstone's history rather than
  // starting afresh.
  EXPECT_EQ(rig.read_catalog().at(first->id).version, 3u);
}

TEST(AttachmentImport, SizeCapFromEverySource) {
  ImportRig rig;
  std::string at_cap(att::kImportCap, '\0');
  // Five bytes replace five, so the length stays exactly at the cap and one more character goes
  // over it.
  at_cap.replace(0, 5, "%PDF-");
  std::string over = at_cap + "x";
  const auto path_at = rig.tmp / "at.bin";
  const auto path_over = rig.tmp / "over.bin";
  testkit::put_file(path_over, over);

  att::ImportSource b64;
  b64.kind = att::ImportSource::Kind::BytesB64;
  // The cap applies to the decoded content: this text encodes the same bytes that the path source
  // reads from disk.
  b64.bytes_b64 = kelo::SecretString(kelo::base64::encode(attachment_rig::bytes_of(over)));
  att::ImportSource path;
  path.kind = att::ImportSource::Kind::Path;
  path.path = path_over.string();
  for (auto* source : {&b64, &path}) {
    // Each source is moved into its import and is not used again.
    const auto refused = rig.import(std::move(*source));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::Oversize);
  }
  const auto refused = rig.import(bytes_source(over));
  ASSERT_FALSE(refused);
  // The error carries the limit in bytes: 64 * 1024 * 1024 = 67108864.
  EXPECT_EQ(att::to_json_value(refused.error()).dump(), R"({"detail":{"cap_bytes":67108864},"kind":"Oversize"})");
  fs::remove(path_over);
  over.clear();

  testkit::put_file(path_at, at_cap);
  att::ImportSource at;
  at.kind = att::ImportSource::Kind::Path;
  at.path = path_at.string();
  const auto accepted = rig.import(std::move(at));
  ASSERT_TRUE(accepted);
  // The cap is inclusive: content of exactly kImportCap bytes is accepted. With no name given, the
  // last part of the path becomes the filename.
  EXPECT_EQ(accepted->size, att::kImportCap);
  EXPECT_EQ(accepted->filename, "at.bin");

  att::ImportSource missing;
  missing.kind = att::ImportSource::Kind::Path;
  missing.path = (rig.tmp / "nothing-here").string();
  // The whole error is compared, so the detail must say that the file was missing, not just that
  // reading failed.
  EXPECT_EQ(rig.import(std::move(missing)).error(), (att::AttachmentImportError{K::Io, IoFailureKind::NotFound}));
}

TEST(AttachmentImport, SourcesAndNames) {
  ImportRig rig;
  struct B64 {
    std::string text;
    bool ok;
  };
  // The first row decodes to "%PDF-". The others lack padding, use a character of the URL-safe
  // alphabet, and end in "1", whose value 53 leaves a nonzero bit among those that padding
  // discards ("0" is 52 and leaves none). Decoding is strict about all three.
  const B64 b64_rows[] = {{"JVBERi0=", true}, {"JVBERi0", false}, {"JVBER-0=", false}, {"JVBERi1=", false}};
  for (const auto& row : b64_rows) {
    att::ImportSource s;
    s.kind = att::ImportSource::Kind::BytesB64;
    s.bytes_b64 = kelo::SecretString(row.text);
    const auto r = rig.import(std::move(s));
    EXPECT_EQ(r.has_value(), row.ok) << row.text;
    if (!r) {
      // Text that does not decode is reported as an unsupported type, not as an error kind of its
      // own.
      EXPECT_EQ(r.error().kind, K::UnsupportedType) << row.text;
    }
  }

  // A name made of spaces counts as no name, so a default one is used that fits the detected type.
  const auto blank = rig.import(bytes_source("\x01\x02 plain", "   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->content_type, "application/octet-stream");
  EXPECT_EQ(blank->filename, "attachment.bin");

  // The JSON reader.
  const auto read = att::read_import_source(nlohmann::json::parse(R"({"kind":"bytes","bytes":[37,80],"filename":null})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes.size(), 2u);
  // An explicit null reads the same as a filename that was left out.
  EXPECT_FALSE(read->filename);
  EXPECT_NE(att::read_import_source(nlohmann::json::parse(R"({"kind":"bytes"})")).error().find("bytes"),
            std::string::npos);
  EXPECT_NE(att::read_import_source(nlohmann::json::parse(R"({"kind":"url"})")).error().find("unknown variant"),
            std::string::npos);
  // The ephemeral source has the one variant "bytes".
  const auto eph = att::read_ephemeral_source(nlohmann::json::parse(R"({"kind":"bytes","bytes":[1,2],"other":3})"));
  ASSERT_TRUE(eph);
  // The unknown field "other" is ignored rather than refused.
  EXPECT_EQ(eph->bytes.size(), 2u);
  EXPECT_FALSE(eph->filename);
  EXPECT_NE(att::read_ephemeral_source(nlohmann::json::parse(R"({"kind":"path","path":"/x"})")).error().find("`bytes`"),
            std::string::npos);
  EXPECT_NE(att::read_ephemeral_source(nlohmann::json::parse(R"(["bytes",[1]])"))
                .error()
                .find("struct variant EphemeralSource::Bytes with 2 elements"),
            std::string::npos);
  EXPECT_NE(att::read_ephemeral_source(nlohmann::json::parse("7")).error().find("internally tagged enum EphemeralSource"),
            std::string::npos);
  // The import source also accepts an array with the tag first and its content second, a form the
  // ephemeral reader refuses above.
  const auto arr = att::read_import_source(nlohmann::json::parse(R"(["path","/tmp/x"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->path, "/tmp/x");
}

TEST(AttachmentImport, RecompressionFollowsThePreference) {
  ImportRig rig;
  const auto png = gradient_png(600, 400);
  const auto shot = rig.import(bytes_source(png, "shot.png"));
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->content_type, "image/webp");
  // The extension follows the new container, so the stored name and type agree.
  EXPECT_EQ(shot->filename, "shot.webp");
  EXPECT_TRUE(shot->container_changed);
  // original_size keeps the length from before recompression, while size is that of the stored
  // WebP.
  EXPECT_EQ(shot->original_size, png.size());
  EXPECT_LT(shot->size, png.size());

  // The reseal path never recompresses.
  att::CoreAttachmentImportTarget target(rig.rt, rig.state);
  // Each picture in this test has its own dimensions and so its own content, which keeps an import
  // from being answered with an earlier entry.
  const auto png2 = gradient_png(300, 200);
  const auto resealed = target.attachment_import_with_dir_ext(
      rig.host, rig.disk, rig.root(),
      {"copy.png", attachment_rig::bytes_of(png2), 1'600'000'000, attachment_rig::catalog::Scope::Chat});
  ASSERT_TRUE(resealed);
  EXPECT_FALSE(resealed->deduplicated);
  // The entry is read back from the saved catalog, which shows that the type, time and scope were
  // stored and not merely returned.
  const auto entry = rig.read_catalog().at(resealed->target_id);
  EXPECT_EQ(entry.content_type, "image/png");
  EXPECT_EQ(entry.size, png2.size());
  EXPECT_EQ(entry.created_at, 1'600'000'000u);
  EXPECT_EQ(entry.scope, attachment_rig::catalog::Scope::Chat);

  // A preference record that exists but does not open: no recompression.
  testkit::put_file(rig.root() / "vault.prefs", "KLP5 damaged");
  const auto png3 = gradient_png(500, 300);
  const auto kept = rig.import(bytes_source(png3, "kept.png"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content_type, "image/png");
  // An empty original_size is the sign that the content was stored as it came.
  EXPECT_FALSE(kept->original_size);
}

TEST(AttachmentImport, RefusalsAndFailedWrites) {
  ImportRig rig;
  // A member holds no root key.
  {
    Rig member;
    member.lock();
    // The member's vault is built without setting a root key. It lives in a separate rig, so the
    // rows below still run as the owner.
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(attachment_rig::vault().items_key);
    v.group_key = kelo_core::Key32(attachment_rig::vault().group_key);
    v.binding_id = attachment_rig::vault().binding_id;
    ASSERT_TRUE(member.state.set_unlocked_locking_others(attachment_rig::kVault, std::move(v), member.state.lock_ticket()));
    const auto r = att::attachment_import_with_dir_ext(member.rt, member.state, member.disk, member.host, member.root(),
                                                       bytes_source(kPdf), {});
    EXPECT_EQ(r.error().kind, K::NotOwner);
    // The refusal has to come before any blob is written.
    EXPECT_TRUE(fs::is_empty(member.root() / "attachments"));
  }

  struct Row {
    const char* name;
    Op op;
    fs::path path;
    IoFailureKind kind;
    bool blob_left;
  };
  const Row rows[] = {
      {"attachments dir", Op::CreateDirAll, rig.root() / "attachments", IoFailureKind::PermissionDenied, false},
      {"blob write", Op::Write, fs::path(), IoFailureKind::NoSpace, false},
      {"catalog write", Op::Write, rig.root() / "vault.attachments", IoFailureKind::NoSpace, true},
  };
  for (const auto& row : rows) {
    // The catalog row leaves a blob behind on purpose, so the directory is emptied before each
    // row; otherwise the check for leftovers would depend on the row order.
    fs::remove_all(rig.root() / "attachments");
    fs::create_directories(rig.root() / "attachments");
    FaultyVaultIo faulty(rig.disk);
    // An empty path means the next operation of that type fails. The blob's file name comes from
    // its id, so the table does not spell it out; the row relies on the blob being the first
    // write.
    if (row.path.empty()) {
      faulty.fail_next(row.op, row.kind);
    } else {
      faulty.fail_on(row.op, row.path, row.kind);
    }
    const auto r = rig.import(bytes_source(kPdf), {}, &faulty);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), (att::AttachmentImportError{K::Io, row.kind})) << row.name;
    // The blob is written before the catalog. A failure between the two leaves a blob that no
    // entry names, never an entry whose blob is missing.
    EXPECT_EQ(!fs::is_empty(rig.root() / "attachments"), row.blob_left) << row.name;
    EXPECT_FALSE(fs::exists(rig.root() / "vault.attachments")) << row.name;
  }

  rig.put(rig.root() / "vault.attachments", {'j', 'u', 'n', 'k'});
  EXPECT_EQ(rig.import(bytes_source(kPdf)).error().kind, K::CatalogUndecodable);
  // The damaged catalog is still there, so this also shows that the meta file is judged before the
  // catalog. The same holds for the lock below, which is reported although the meta file is gone.
  rig.put(rig.root() / "vault.meta", {'j', 'u', 'n', 'k'});
  EXPECT_EQ(rig.import(bytes_source(kPdf)).error().kind, K::InvalidVaultMeta);
  fs::remove(rig.root() / "vault.meta");
  EXPECT_EQ(rig.import(bytes_source(kPdf)).error(), (att::AttachmentImportError{K::Io, IoFailureKind::NotFound}));
  rig.lock();
  EXPECT_EQ(rig.import(bytes_source(kPdf)).error().kind, K::Locked);
}

TEST(AttachmentImport, ExtractorRunsAfterTheLocks) {
  ImportRig rig;
  const auto earlier = rig.import(bytes_source("%PDF-1.7 earlier", "earlier.pdf"));
  ASSERT_TRUE(earlier);

  // The first latch tells the test that extraction has begun; the second holds the extractor until
  // the test lets it go.
  std::latch extracting(1), release(1);
  att::ImportOptions slow;
  slow.extract = [&](std::string_view type, std::string_view name, std::span<const std::uint8_t>) {
    EXPECT_EQ(type, "application/pdf");
    EXPECT_EQ(name, "slow.pdf");
    extracting.count_down();
    release.wait();
    return std::optional(tc::ExtractedText::finalize("agenda", tc::SourceFormat::Pdf));
  };
  // The importer thread writes this, and the test reads it after join, which orders the two
  // accesses without a mutex.
  std::optional<kelo::Result<att::ImportedAttachment, att::AttachmentImportError>> done;
  std::thread importer([&] { done = rig.import(bytes_source(kPdf, "slow.pdf"), slow); });
  extracting.wait();
  // The catalog and the vault are free while the text is extracted.
  auto renamed = std::async(std::launch::async, [&] {
    return att::attachment_rename_with_dir(rig.host, rig.state, rig.root(), rig.disk, earlier->id, "renamed.pdf");
  });
  // The wait ends before the extractor is released. If the import still held a lock that the
  // rename needs, the rename would time out here instead of finishing late and hiding it.
  EXPECT_EQ(renamed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.count_down();
  EXPECT_TRUE(renamed.get());
  importer.join();
  ASSERT_TRUE(done && *done);
  // The rename made during extraction survives, so the import does not write an older copy of the
  // catalog back afterwards.
  EXPECT_EQ(rig.read_catalog().at(earlier->id).filename, "renamed.pdf");
  const auto id = *att::hex_decode_id((**done).id);
  // Reading the cache takes the same key that the import used: derived from the root key for the
  // current generation and this one purpose.
  const auto text_key =
      kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, attachment_rig::vault().root_key)
          .derive(rig.generation, protocol::subkey::VaultPurpose::ExtractedTextKey);
  const auto cached = tc::read_extracted(rig.disk, rig.root(), text_key.span(), attachment_rig::kHash, id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->text, "agenda");

  // Nothing extracted, or Unsupported: no cache entry.
  att::ImportOptions unsupported;
  unsupported.extract = [](std::string_view, std::string_view, std::span<const std::uint8_t>) {
    return std::optional(tc::ExtractedText{});
  };
  const auto plain = rig.import(bytes_source("%PDF-1.7 scanned"), unsupported);
  ASSERT_TRUE(plain);
  // The import succeeds without usable text; what is missing is just the cache file.
  EXPECT_FALSE(fs::exists(tc::cache_path(rig.root(), *att::hex_decode_id(plain->id))));
}

// An attachment deleted while its text is extracted gets no cache entry:
// the deletion removed none then, and nothing would remove it later.
TEST(AttachmentImport, TextOfAnAttachmentDeletedDuringExtractionIsNotCached) {
  ImportRig rig;
  attachment_fakes::FakeSync queue;
  std::latch extracting(1), release(1);
  att::ImportOptions slow;
  slow.extract = [&](std::string_view, std::string_view, std::span<const std::uint8_t>) {
    extracting.count_down();
    release.wait();
    return std::optional(tc::ExtractedText::finalize("minutes", tc::SourceFormat::Pdf));
  };
  std::optional<kelo::Result<att::ImportedAttachment, att::AttachmentImportError>> done;
  std::thread importer([&] { done = rig.import(bytes_source(kPdf, "deleted.pdf"), slow); });
  extracting.wait();
  // The import has not returned yet, so its id is computed here from the root key and the content,
  // the way the import derives it.
  const auto id_text = att::hex_encode(protocol::attachment_blob::compute_attachment_id(
      attachment_rig::vault().root_key, attachment_rig::bytes_of(kPdf)));
  // The deletion runs while the extractor is held, after the entry was saved and before any text
  // could be cached.
  ASSERT_TRUE(att::attachment_delete_with_dir(rig.host, rig.state, rig.root(), rig.disk, queue, id_text));
  release.count_down();
  importer.join();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((**done).id, id_text);
  // The import still reports success, but it must not bring the deleted entry back when it
  // finishes.
  EXPECT_TRUE(rig.read_catalog().at(id_text).deleted_at);
  EXPECT_FALSE(fs::exists(tc::cache_path(rig.root(), *att::hex_decode_id(id_text))));
}

}  // namespace
}  // namespace attachment_import_test
