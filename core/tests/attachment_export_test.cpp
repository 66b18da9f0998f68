// "attachment_export": the decrypted attachment written to a file the user
// chose, and every refusal (the destination guard over the application's own
// directories and the vault, links included).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attachment_rig.hpp"
#include "kelo_core/attachments.hpp"
#include "plugins/attachments/library.hpp"

namespace attachment_export_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;
using attachment_rig::Rig;
using K = att::AttachmentExportErrorKind;

// Stores a PDF through the rig, exports it to a scratch directory, and checks the bytes written or
// the kind of refusal. ExportRig prepares the shared state: one attachment, a saved catalog that
// names it, an output directory and a log directory known to the host. The tests reach the export
// call through its run method. The refusal test adds broken entries first, runs a table against
// them, and then breaks the vault in stages, each left in place for the next, so its closing steps
// depend on their order.
const std::string kPdf = "%PDF-1.7 the quarterly report";

struct ExportRig : Rig {
  attachment_rig::catalog::AttachmentsCatalog cat;
  std::string id;
  fs::path out;
  ExportRig() {
    id = add(kPdf, "application/pdf", cat);
    // The catalog is edited in memory and saved as a whole: a test that adds entries later has to
    // save it again before exporting.
    put_catalog(cat);
    out = tmp / "out";
    fs::create_directories(out);
    fs::create_directories(tmp / "logs");
    host.set_app_log_dir(tmp / "logs");
  }
  kelo::Result<void, att::AttachmentExportError> run(std::string_view which, const fs::path& dest,
                                                     bool overwrite = false) {
    return att::attachment_export_with_dir(rt, host, state, disk, which, dest, overwrite);
  }
};

TEST(AttachmentExport, WritesTheDecryptedAttachment) {
  ExportRig rig;
  const auto dest = rig.out / "report.pdf";
  ASSERT_TRUE(rig.run(rig.id, dest));
  EXPECT_EQ(testkit::read_text(dest), kPdf);

  // An existing file: kept unless overwriting is allowed.
  testkit::put_file(dest, "older");
  // The refusal must also leave the old content alone, hence the read that follows.
  EXPECT_EQ(rig.run(rig.id, dest).error().kind, K::TargetAlreadyExists);
  EXPECT_EQ(testkit::read_text(dest), "older");
  ASSERT_TRUE(rig.run(rig.id, dest, true));
  EXPECT_EQ(testkit::read_text(dest), kPdf);
}

TEST(AttachmentExport, Refusals) {
  ExportRig rig;
  // A tombstone with its blob left behind, a blob gone, another vault's blob.
  const auto tomb = rig.add("%PDF-1.7 deleted", "application/pdf", rig.cat);
  rig.cat[tomb] = attachment_rig::catalog::AttachmentMeta(rig.cat[tomb]).into_tombstone(1'700'000'500);
  const auto gone = rig.add("%PDF-1.7 gone", "application/pdf", rig.cat);
  fs::remove(rig.root() / "attachments" / gone);
  const auto damaged = rig.add("%PDF-1.7 damaged", "application/pdf", rig.cat);
  {
    auto bytes = rig.read(rig.root() / "attachments" / damaged);
    // Flipping one bit keeps the length, so the refusal has to come from the content, not from a
    // size check.
    bytes.back() ^= 1;
    rig.put(rig.root() / "attachments" / damaged, bytes);
  }
  rig.put_catalog(rig.cat);
  fs::create_directories(rig.tmp / "config" / "sub");
  // The link sits in a permitted directory, so the destination's spelling looks harmless; it has
  // to be resolved to show that it ends in the log directory.
  fs::create_directory_symlink(rig.tmp / "logs", rig.out / "to-logs");

  struct Row {
    const char* name;
    std::string id;
    fs::path dest;
    K want;
  };
  const fs::path ok = rig.out / "x.pdf";
  // The short id row also has a missing parent directory, and InvalidId is expected: the id is
  // judged before the destination.
  const Row rows[] = {
      {"upper case id", std::string(64, 'A'), ok, K::InvalidId},
      {"short id", rig.id.substr(2), rig.out / "missing-dir" / "x", K::InvalidId},
      {"existing directory", rig.id, rig.out, K::InvalidDestination},
      {"missing parent", rig.id, rig.out / "missing-dir" / "x.pdf", K::InvalidDestination},
      {"inside the vault", rig.id, rig.root() / "x.pdf", K::InvalidDestination},
      {"inside the data directory", rig.id, rig.tmp / "data" / "x.pdf", K::InvalidDestination},
      {"inside the config directory", rig.id, rig.tmp / "config" / "sub" / "x.pdf", K::InvalidDestination},
      {"inside the log directory", rig.id, rig.tmp / "logs" / "x.pdf", K::InvalidDestination},
      {"log directory through a link", rig.id, rig.out / "to-logs" / "x.pdf", K::InvalidDestination},
      {"unknown id", std::string(64, 'e'), ok, K::NotFound},
      {"blob gone", gone, ok, K::NotFound},
      {"tombstone with its blob", tomb, ok, K::Corrupt},
      {"damaged blob", damaged, ok, K::Corrupt},
  };
  for (const auto& row : rows) {
    // Overwriting is allowed here, so no row can be refused merely because its target exists.
    const auto r = rig.run(row.id, row.dest, true);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, row.want) << row.name;
  }
  EXPECT_FALSE(fs::exists(ok));
  EXPECT_TRUE(fs::is_empty(rig.tmp / "logs"));

  rig.put(rig.root() / "vault.meta", {'j', 'u', 'n', 'k'});
  EXPECT_EQ(rig.run(rig.id, ok).error().kind, K::InvalidVaultMeta);
  fs::remove(rig.root() / "vault.meta");
  EXPECT_EQ(rig.run(rig.id, ok).error(), (att::AttachmentExportError{K::Io, kelo_format::IoFailureKind::NotFound}));
  rig.lock();
  // The meta file is still missing at this point, yet Locked is reported: the lock state is
  // decided before that file matters.
  EXPECT_EQ(rig.run(rig.id, ok).error().kind, K::Locked);
  EXPECT_FALSE(fs::exists(ok));

  // The JSON object sorts its keys, so detail precedes kind; an error without a detail leaves that
  // key out.
  EXPECT_EQ(att::to_json_value({K::Io, kelo_format::IoFailureKind::NoSpace}).dump(),
            R"({"detail":"NoSpace","kind":"Io"})");
  EXPECT_EQ(att::to_json_value({K::TargetAlreadyExists}).dump(), R"({"kind":"TargetAlreadyExists"})");
}

}  // namespace
}  // namespace attachment_export_test
