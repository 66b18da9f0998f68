// The single-note export writers without a vault: the image signature, and
// the destination guard over the application's own directories.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kelo_core/plugins/export/note_exports.hpp"
#include "testkit/temp_dir.hpp"

namespace note_exports_test {

namespace {

namespace fs = std::filesystem;
namespace ex = kelo_core::plugins::notes::note_exports;
using kelo_format::dest_guard::ProtectedRoot;
using Bytes = std::vector<std::uint8_t>;

// Drives the image writer and the text writer on scratch directories and compares the error kind
// returned or the bytes left on disk. The protected roots are passed to each call as a list, so
// each test builds its own data, log and config paths under one temporary directory. The guard
// test gives both writers the same refused targets, then shows that a plain neighbouring directory
// is accepted. Files are read back in binary so that exact bytes are compared.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(NoteExports, ImageSignatures) {
  const struct {
    const char* name;
    Bytes bytes;
    bool image;
  } rows[] = {
      {"JPEG signature alone", {0xFF, 0xD8, 0xFF}, true},
      {"PNG signature alone", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, true},
      {"PNG signature cut short", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, false},
      {"two bytes of JPEG", {0xFF, 0xD8}, false},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, false},
      {"WebP", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, false},
      {"empty", {}, false},
  };
  testkit::TempDir tmp;
  // None of these directories is created in this test, so the accepted rows also show that a root
  // absent from disk does not block a write beside it.
  const std::vector<ProtectedRoot> roots{tmp / "data", tmp / "logs", tmp / "config"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ex::has_image_signature(row.bytes), row.image);
    // Both accepted rows write the same file, so `overwrite` has to be true: otherwise the PNG row
    // would meet the JPEG row's file.
    const auto written = ex::write_image_to(roots, tmp / "out.img", row.bytes, true);
    if (row.image) {
      EXPECT_TRUE(written);
    } else {
      EXPECT_EQ(written.error().kind, ex::NoteImageExportErrorKind::InvalidImage);
    }
  }
}

// The image export is held to the text exports' guard: nothing inside the
// data, log or config directory is replaced, whatever `overwrite` says, and
// a directory the host cannot name refuses every destination.
TEST(NoteExports, TheGuardKeepsWritersOutOfTheApplicationsDirectories) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "data" / "vaults");
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "out");
  std::ofstream(tmp / "config" / "sync-config.json") << "{}";
  // By its spelling a path through this link lies in out/, but it leads into data/vaults, so
  // comparing path text alone would let it pass.
  fs::create_directory_symlink(tmp / "data" / "vaults", tmp / "out" / "vaults-link");
  const std::vector<ProtectedRoot> roots{tmp / "data", tmp / "logs", tmp / "config"};
  // The bytes carry a valid signature, so a refusal below can only be about the destination.
  const Bytes jpeg{0xFF, 0xD8, 0xFF, 0x00};
  // The last two targets lie in no protected root: one has no parent directory in its path, the
  // other a parent that does not exist.
  for (const fs::path& target : {tmp / "config" / "sync-config.json", tmp / "data" / "vaults" / "x.jpg",
                                 tmp / "out" / "vaults-link" / "x.jpg", fs::path("bare.jpg"),
                                 tmp / "missing" / "x.jpg"}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(ex::write_image_to(roots, target, jpeg, true).error().kind,
              ex::NoteImageExportErrorKind::InvalidDestination);
    EXPECT_EQ(ex::note_export_text_to_path(roots, target, "<p>x</p>", true).error().kind,
              ex::NoteExportErrorKind::InvalidDestination);
  }
  EXPECT_EQ(file_text(tmp / "config" / "sync-config.json"), "{}");
  // This covers the symlink target too, as both paths lead to the same file.
  EXPECT_FALSE(fs::exists(tmp / "data" / "vaults" / "x.jpg"));

  const std::vector<ProtectedRoot> unresolved{tmp / "data", tmp / "logs", std::nullopt};
  EXPECT_EQ(ex::write_image_to(unresolved, tmp / "out" / "x.jpg", jpeg, true).error().kind,
            ex::NoteImageExportErrorKind::InvalidDestination);
  EXPECT_EQ(ex::note_export_text_to_path(unresolved, tmp / "out" / "x.html", "x", true).error().kind,
            ex::NoteExportErrorKind::InvalidDestination);

  // Outside them: written; an existing target is kept without `overwrite`.
  ASSERT_TRUE(ex::note_export_text_to_path(roots, tmp / "out" / "x.html", "<p>x</p>", false));
  // The second text differs from the first, so the read that follows can tell a kept file from a
  // replaced one.
  EXPECT_EQ(ex::note_export_text_to_path(roots, tmp / "out" / "x.html", "<p>y</p>", false).error().kind,
            ex::NoteExportErrorKind::TargetAlreadyExists);
  EXPECT_EQ(file_text(tmp / "out" / "x.html"), "<p>x</p>");
  ASSERT_TRUE(ex::write_image_to(roots, tmp / "out" / "x.jpg", jpeg, false));
  EXPECT_EQ(ex::write_image_to(roots, tmp / "out" / "x.jpg", jpeg, false).error().kind,
            ex::NoteImageExportErrorKind::TargetAlreadyExists);
}

}  // namespace note_exports_test
