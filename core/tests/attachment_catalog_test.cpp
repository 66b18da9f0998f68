// The attachment store's shared layer: the lenient and strict catalog reads,
// the vault's generation from vault.meta, the rewrite start and its locks,
// the id text form and the content nonce of a sealed blob.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attachment_rig.hpp"
#include "kelo_core/attachment_nonce.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace attachment_catalog_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;
using kelo_format::IoFailureKind;
using protocol::aead::AadVersion;

// Counts the captured lines that hold both texts, in either order. Each true comparison adds 1 to
// the count.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view a, std::string_view b) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(a) != l.npos && l.find(b) != l.npos;
  return n;
}

TEST(AttachmentCatalogRead, MissingUndecodableAndOtherGeneration) {
  Rig rig;
  const auto path = rig.root() / "vault.attachments";
  const auto key = rig.catalog_key();
  // Both lambdas read the file anew on each call, so every expectation sees what was last put at
  // `path`. The strict read takes no generation from its caller.
  auto lenient = [&] { return att::read_catalog(rig.disk, path, key.span(), attachment_rig::kHash, AadVersion::V0_2); };
  auto strict = [&] { return att::read_catalog_for_write(rig.disk, path, key.span(), attachment_rig::kHash); };

  // Missing: both empty, so the first import creates the file.
  ASSERT_TRUE(lenient());
  // For the strict read, too, a missing file is an empty catalog and no error. Otherwise nothing
  // could ever be added to a new vault.
  EXPECT_TRUE(lenient()->empty());
  ASSERT_TRUE(strict());
  EXPECT_TRUE(strict()->empty());

  // Undecodable: the listing shows nothing, a rewrite refuses with one ERROR.
  rig.put(path, {'K', 'L', 'C', '5', 1, 2, 3});
  // The bytes have a known magic but a body of three bytes. The listing may show this as empty,
  // but a rewrite that did so would replace a catalog it could not read, and its entries would be
  // lost.
  ASSERT_TRUE(lenient());
  EXPECT_TRUE(lenient()->empty());
  {
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(strict().error(), (att::CatalogReadError{att::CatalogReadErrorKind::Undecodable}));
    EXPECT_EQ(lines_with(log, "ERROR", "refusing to rewrite a catalog that exists and did not decode"), 1u);
    EXPECT_EQ(lines_with(log, "candidates=1", "outcome=\"undecodable\""), 1u);
  }

  // A "KLC1" catalog read by a v0.2 caller still opens: the magic picks the
  // reader, not the caller's generation.
  const attachment_rig::catalog::AttachmentsCatalog cat{{std::string(64, 'a'), Rig::entry("image/png", 3)}};
  // Sealed in the older form with the same key and hash, so that the form is the one thing that
  // differs from what the caller asks for.
  rig.put(path, *attachment_rig::catalog::encode_attachments_catalog_versioned(AadVersion::V0_1, key.span(),
                                                                              attachment_rig::kHash, cat));
  EXPECT_EQ(*lenient(), cat);
  EXPECT_EQ(*strict(), cat);

  // A read failure of the candidates is reported by both.
  kelo_format::testing::FaultyVaultIo faulty(rig.disk);
  // Makes reading the candidates fail while the file itself is intact. Even the lenient read must
  // report this: an empty answer would make a vault it may not read look like one without
  // attachments.
  faulty.fail_on(kelo_format::testing::Op::ReadCandidates, path, IoFailureKind::PermissionDenied);
  EXPECT_EQ(att::read_catalog(faulty, path, key.span(), attachment_rig::kHash, AadVersion::V0_2).error(),
            IoFailureKind::PermissionDenied);
  EXPECT_EQ(att::read_catalog_for_write(faulty, path, key.span(), attachment_rig::kHash).error(),
            (att::CatalogReadError{att::CatalogReadErrorKind::Io, IoFailureKind::PermissionDenied}));
}

TEST(AttachmentCatalogRead, GenerationFromVaultMeta) {
  Rig rig;
  const auto meta = rig.root() / "vault.meta";
  struct Row {
    const char* name;
    attachment_rig::Bytes bytes;
    bool v0_2;
  };
  // One vault.meta per known form. NTV5 and NTV7 share a generation and KLV1 is the older one.
  const Row rows[] = {{"NTV5", attachment_rig::vault().ntv5, true},
                      {"NTV7", attachment_rig::vault().ntv7, true},
                      {"KLV1", attachment_rig::vault().klv1, false}};
  for (const auto& row : rows) {
    rig.put(meta, row.bytes);
    const auto read = att::read_account_number_hash(rig.disk, meta);
    ASSERT_TRUE(read) << row.name;
    EXPECT_EQ(att::generation_of(*read), row.v0_2 ? AadVersion::V0_2 : AadVersion::V0_1) << row.name;
  }
  fs::remove(meta);
  const auto missing = att::read_account_number_hash(rig.disk, meta);
  ASSERT_FALSE(missing);
  // Unlike a missing catalog, a missing vault.meta is an error. The cause is in the nested io
  // value, here NotFound.
  EXPECT_EQ(missing.error().failure, att::MetaIdentityFailure::Io);
  EXPECT_EQ(missing.error().io, IoFailureKind::NotFound);
}

TEST(AttachmentCatalogWrite, BeginTakesTheLocksAndRefusesAnUndecodableCatalog) {
  Rig rig;
  const auto owner = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, attachment_rig::vault().root_key);
  attachment_rig::catalog::AttachmentsCatalog cat{{std::string(64, 'b'), Rig::entry("application/pdf", 9)}};
  rig.put_catalog(cat);

  // Held in an optional so that reset() can end the rewrite, and with it the locks, in the middle
  // of the test.
  auto begun = std::make_optional(
      att::begin_catalog_write(rig.disk, rig.root(), owner, AadVersion::V0_2, attachment_rig::kHash));
  ASSERT_TRUE(*begun);
  EXPECT_EQ((*begun)->catalog, cat);
  const auto want_key = rig.catalog_key();
  // The begun write also hands over the catalog key, derived from the owner key and equal to the
  // one the rig computes on its own.
  EXPECT_TRUE(std::equal((*begun)->catalog_key.span().begin(), (*begun)->catalog_key.span().end(), want_key.span().begin()));
  // The catalog lock is held: a second rewriter waits until the first ends.
  std::atomic<bool> second_in{false};
  // Runs on a thread of its own because begin_catalog_write blocks while the first rewrite is
  // open. On this thread it would wait for itself.
  std::thread second([&] {
    auto next = att::begin_catalog_write(rig.disk, rig.root(), owner, AadVersion::V0_2, attachment_rig::kHash);
    second_in = next.has_value();
  });
  // Gives the second thread time to reach the lock. If it starts late, the check below still
  // passes, so a slow machine cannot make this test fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in.load());
  // An exclusive quiesce (a vault-wide reseal) waits for the held permit too.
  EXPECT_FALSE(kelo_core::singleton_quiesce::barrier()->try_lock());
  // Must come before the join: the second thread waits for this release, and joining first would
  // hang. Its own locks are gone when its lambda returns, before the undecodable case starts.
  begun.reset();
  second.join();
  EXPECT_TRUE(second_in.load());

  rig.put(rig.root() / "vault.attachments", {'j', 'u', 'n', 'k'});
  const auto refused = att::begin_catalog_write(rig.disk, rig.root(), owner, AadVersion::V0_2, attachment_rig::kHash);
  EXPECT_EQ(refused.error().kind, att::CatalogReadErrorKind::Undecodable);
  // Both released at once on failure.
  EXPECT_TRUE(att::catalog_write_mutex().try_lock());
  // Undoes the successful try_lock above. Left locked, the mutex would block the next catalog
  // rewrite in this process.
  att::catalog_write_mutex().unlock();
}

TEST(AttachmentIds, TextFormAndContentNonce) {
  // Digits are lower case, and a leading zero is kept, so each byte takes two characters.
  EXPECT_EQ(att::hex_encode(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff");
  const std::string good = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Row {
    std::string text;
    bool ok;
  };
  // Each refused text but the empty one is a single step from the good one: a capital digit, 63
  // characters, 65 characters, and a last character that is no hex digit. Capitals are refused so
  // that an id has a single spelling.
  const Row rows[] = {{good, true},
                      {"A" + good.substr(1), false},
                      {good.substr(1), false},
                      {good + "0", false},
                      {good.substr(0, 63) + "g", false},
                      {"", false}};
  for (const auto& row : rows) {
    const auto id = att::hex_decode_id(row.text);
    EXPECT_EQ(id.has_value(), row.ok) << row.text;
    // Compares whole optionals, so the two parsers must agree on refusals as well as on the
    // decoded bytes.
    EXPECT_EQ(kelo_core::attachment_nonce::parse_canonical_id(row.text), id) << row.text;
    if (id) {
      EXPECT_EQ(att::hex_encode(*id), row.text);
    }
  }

  // Each byte holds its own index, so a byte of the nonce tells where in the blob it was read. The
  // magic then overwrites the first four; `len` must be at least that long.
  auto blob = [](std::string_view magic, std::size_t len) {
    std::vector<std::uint8_t> b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i);
    std::copy(magic.begin(), magic.end(), b.begin());
    return b;
  };
  using kelo_core::attachment_nonce::read_attachment_content_nonce;
  // 135 bytes is one short of the minimum. The next blob is long enough but carries the magic of a
  // catalog, not of an attachment.
  EXPECT_FALSE(read_attachment_content_nonce(blob("KLA5", 135)));
  EXPECT_FALSE(read_attachment_content_nonce(blob("KLC5", 200)));
  for (const auto* magic : {"KLA1", "KLA5"}) {
    const auto nonce = read_attachment_content_nonce(blob(magic, 136));
    ASSERT_TRUE(nonce) << magic;
    // The first nonce byte comes from offset 112 and the last from 135. These are 24 bytes, and
    // they end exactly with the shortest accepted blob of 136.
    EXPECT_EQ((*nonce)[0], 112);
    EXPECT_EQ((*nonce)[23], 135);
  }
}

}  // namespace
}  // namespace attachment_catalog_test
