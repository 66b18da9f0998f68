// View manifest files: the export's size cap, destination guard and
// overwrite choice, and the bounded import of regular files only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace view_manifest_files_test {

namespace {

namespace fs = std::filesystem;
namespace vm = kelo_core::plugins::prefs::view_manifest_files;
using protocol::saved_view::SavedView;

// Fixed field values make two calls compare equal, so a test can build the expected view afresh.
// The name is plain ASCII that JSON does not escape, so each extra character adds one byte to the
// encoded text.
SavedView manifest_view(std::size_t name_len = 4) {
  SavedView v;
  v.id = "0190f3a0-0000-7000-8000-00000000000a";
  v.name = std::string(name_len, 'n');
  v.version = 1;
  v.columns = {"title", "tags"};
  return v;
}

// A view whose canonical text is exactly `len` bytes.
SavedView view_of_length(std::size_t len) {
  // Measures the text with an empty name, then makes up the rest with name characters: if the base
  // were 150 bytes, a length of 65536 would need a name of 65386. A length below the base would
  // wrap round, as the subtraction is unsigned.
  const std::size_t base = protocol::saved_view::canonical_encode_saved_view(manifest_view(0)).size();
  return manifest_view(len - base);
}

// Gives each test its own data and config directories, which the host is told about, and a sibling
// "out" that lies in neither, so exports there pass the destination guard.
class ViewManifests : public ::testing::Test {
 protected:
  ViewManifests() : host(tmp / "data", tmp / "config") {
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "config");
    fs::create_directories(tmp / "out");
  }

  kelo::Result<void, vm::ViewManifestExportError> export_to(const fs::path& target, const SavedView& v,
                                                            bool overwrite = false) {
    return vm::export_view_manifest(rt, host, {v, target, overwrite});
  }

  // Declared before the host because the constructor builds the host's paths from it; members are
  // initialised in this order and destroyed in reverse, so it also outlives the runtime and the
  // host.
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_core::testing::FakeHost host;
};

}  // namespace

TEST_F(ViewManifests, AnExportedViewReadsBack) {
  const fs::path target = tmp / "out" / "view";  // no extension needed
  ASSERT_TRUE(export_to(target, manifest_view()));
  // Compares bytes, not parsed values, so even an added trailing newline would fail here.
  EXPECT_EQ(testkit::read_text(target), protocol::saved_view::canonical_encode_saved_view(manifest_view()));
  const auto read = vm::read_view_manifest(rt, target);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, manifest_view());
}

TEST_F(ViewManifests, TheExportCapIsInclusive) {
  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(export_to(tmp / "out" / "full.json", view_of_length(65536)));
  EXPECT_EQ(fs::file_size(tmp / "out" / "full.json"), 65536u);
  const auto over = export_to(tmp / "out" / "over.json", view_of_length(65537));
  ASSERT_FALSE(over);
  EXPECT_EQ(to_json_value(over.error()).dump(), R"({"kind":"TooLarge"})");
  EXPECT_FALSE(fs::exists(tmp / "out" / "over.json"));
  // One line for both exports: the accepted one adds nothing to the capture, and the refused one
  // is logged once.
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find(R"(error_kind="too_large")"), std::string::npos);
}

// The application's own directories are refused, also through a link; the
// refusal is logged at the check and again as the command's failure.
TEST_F(ViewManifests, DestinationsInsideTheAppsDirectoriesAreRefused) {
  // By its text a path through this link lies in "out"; the guard has to follow the link to see
  // that it ends in the config directory.
  fs::create_directory_symlink(tmp / "config", tmp / "out" / "settings");
  struct Case {
    const char* name;
    fs::path target;
    const char* check_kind;
  } cases[] = {
      {"the config directory", tmp / "config" / "view.json", "InsideRoot"},
      {"a link to it", tmp / "out" / "settings" / "view.json", "InsideRoot"},
      {"the data directory", tmp / "data" / "view.json", "InsideRoot"},
      {"a missing parent", tmp / "out" / "missing" / "view.json", "ParentNotADirectory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lines on one thread: started on the blocking pool, the export
    // runs its file step in place.
    std::vector<std::string> lines;
    // The outer dereference unwraps the pool's result, leaving the export's own result in got.
    const auto got = *rt.run_blocking([&] {
      kelo_core::testing::LogCapture log;
      auto r = export_to(c.target, manifest_view());
      // Copied out because the capture ends with this lambda, while the checks run after it.
      lines = *log.lines;
      return r;
    });
    ASSERT_FALSE(got);
    // The caller gets the same error in every case; whether the root or the parent was at fault
    // shows only in the first log line.
    EXPECT_EQ(to_json_value(got.error()).dump(), R"({"kind":"InvalidDestination"})");
    EXPECT_FALSE(fs::exists(c.target));
    ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.front());
    EXPECT_NE(lines.at(0).find(std::string(R"(ERROR kelo_core::plugins::prefs::view_manifest_files: )"
                                                R"(view manifest destination refused event="view_manifest_export_failed" )"
                                                R"(stage="dest_check" error_kind=")") +
                                    c.check_kind + "\""),
              std::string::npos)
        << lines.at(0);
    EXPECT_NE(lines.at(1).find(R"(event="view_manifest_export_failed" error_kind="invalid_destination")"),
              std::string::npos)
        << lines.at(1);
  }
}

TEST_F(ViewManifests, AnExistingFileIsReplacedOnlyWhenAsked) {
  const fs::path target = tmp / "out" / "view.json";
  testkit::put_file(target, "mine");
  const auto kept = export_to(target, manifest_view(), false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(to_json_value(kept.error()).dump(), R"({"kind":"TargetAlreadyExists"})");
  EXPECT_EQ(testkit::read_text(target), "mine");
  ASSERT_TRUE(export_to(target, manifest_view(), true));
  EXPECT_EQ(testkit::read_text(target), protocol::saved_view::canonical_encode_saved_view(manifest_view()));
  // A single entry means that neither the refused export nor the replacing one left a temporary
  // file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "out"), fs::directory_iterator()), 1);
}

TEST_F(ViewManifests, ImportFailures) {
  // Spaces alone are not valid JSON either, so the TooLarge expected below shows that size is
  // judged before the content is parsed.
  testkit::put_file(tmp / "out" / "big.json", std::string(65537, ' '));
  // Dropping the canonical text's opening brace splices the extra key in front, so the file stays
  // one well-formed object whose only fault is "colour".
  testkit::put_file(tmp / "out" / "unknown.json",
                    "{\"colour\":\"x\"," + protocol::saved_view::canonical_encode_saved_view(manifest_view()).substr(1));
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo((tmp / "out" / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path source;
    const char* kind;
    const char* detail;  // the JSON text of "detail"
    const char* logged;
  } cases[] = {
      {"65,537 bytes", tmp / "out" / "big.json", "Invalid", R"({"kind":"TooLarge"})", "invalid"},
      {"an unknown key", tmp / "out" / "unknown.json", "Invalid", R"({"detail":"colour","kind":"UnknownKey"})",
       "invalid"},
      {"a missing file", tmp / "out" / "none.json", "Unreadable", R"("NotFound")", "unreadable"},
      {"a FIFO", tmp / "out" / "pipe", "Unreadable", R"("Other")", "unreadable"},
      {"a directory", tmp / "out", "Unreadable", R"("Other")", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_core::testing::LogCapture log;
    const auto got = vm::read_view_manifest(rt, c.source);
    ASSERT_FALSE(got);
    const auto j = to_json_value(got.error());
    EXPECT_EQ(j.at("kind"), c.kind) << j.dump();
    // Compared as dumped text because the detail is an object for Invalid but a bare string for
    // Unreadable; the dump sorts object keys, hence "detail" before "kind" in the table.
    EXPECT_EQ(j.at("detail").dump(), c.detail) << j.dump();
    ASSERT_EQ(log.lines->size(), 1u);
    EXPECT_NE(log.lines->front().find(std::string(R"(WARN kelo_core::plugins::prefs::view_manifest_files: )") +
                                      R"(view manifest read failed event="view_manifest_read_failed" error_kind=")" +
                                      c.logged + "\""),
              std::string::npos)
        << log.lines->front();
  }
}

}  // namespace view_manifest_files_test
