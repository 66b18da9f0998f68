// Saving a secret text to a file the user chose: destinations inside the
// application's own directories (data, config, logs, also through a link)
// are refused, the write replaces an existing file privately, and neither
// the path nor the text reaches the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/secret_export.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace secret_export_test {
namespace {

namespace fs = std::filesystem;
namespace se = kelo_core::plugins::secret_export;
using kelo_format::IoFailureKind;
using se::SecretExportError;

constexpr const char* kText = "correct horse battery staple";

struct ExportRig {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{1, 1}};
  fs::path data = tmp / "app" / "data";
  fs::path config = tmp / "app" / "config";
  fs::path logs = tmp / "app" / "logs";
  fs::path out = tmp / "out";
  kelo_core::testing::FakeHost host{data, config};

  ExportRig() {
    for (const auto& d : {data, config, logs, out}) fs::create_directories(d);
    host.set_app_log_dir(logs);
  }
  se::SecretExportResult<void> save(const fs::path& path, std::string_view text = kText) {
    return se::save_secret_text(rt, host, {path, kelo::SecretString(text)});
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The log lines carry the outcome but never the destination or the text.
void expect_quiet_log(const kelo_core::testing::LogCapture& log, std::string_view kind, const fs::path& destination) {
  ASSERT_EQ(log.lines->size(), 1u);
  const auto& line = log.lines->front();
  EXPECT_NE(line.find(kind), std::string::npos) << line;
  EXPECT_EQ(line.find(destination.string()), std::string::npos) << line;
  EXPECT_EQ(line.find(destination.filename().string()), std::string::npos) << line;
  EXPECT_EQ(line.find("horse"), std::string::npos) << line;
}

TEST(SecretExport, DestinationsTheGuardRefuses) {
  struct Case {
    const char* name;
    std::function<fs::path(ExportRig&)> destination;
  };
  const Case cases[] = {
      {"inside app data", [](ExportRig& r) { return r.data / "secret.txt"; }},
      {"deep inside app data", [](ExportRig& r) {
         fs::create_directories(r.data / "vaults");
         return r.data / "vaults" / "secret.txt";
       }},
      {"inside app config", [](ExportRig& r) { return r.config / "secret.txt"; }},
      {"inside the log directory", [](ExportRig& r) { return r.logs / "secret.txt"; }},
      {"through a link into app data", [](ExportRig& r) {
         fs::create_directory_symlink(r.data, r.out / "link");
         return r.out / "link" / "secret.txt";
       }},
      {"through a link into the log directory", [](ExportRig& r) {
         fs::create_directory_symlink(r.logs, r.out / "link");
         return r.out / "link" / "secret.txt";
       }},
      // The destination itself: the write would replace the link (or fail
      // on the directory) and cut the application off from its data.
      {"the app data directory, a link", [](ExportRig& r) {
         fs::rename(r.data, r.tmp / "real-data");
         fs::create_directory_symlink(r.tmp / "real-data", r.data);
         return r.data;
       }},
      {"the log directory itself", [](ExportRig& r) { return r.logs; }},
      {"a link resolving to app config", [](ExportRig& r) {
         fs::create_directory_symlink(r.config, r.out / "link");
         return r.out / "link";
       }},
      {"a link resolving to a directory above app data", [](ExportRig& r) {
         fs::create_directory_symlink(r.tmp / "app", r.out / "link");
         return r.out / "link";
       }},
      {"missing parent", [](ExportRig& r) { return r.out / "missing" / "secret.txt"; }},
      {"parent is a file", [](ExportRig& r) {
         testkit::put_file(r.out / "file", "x");
         return r.out / "file" / "secret.txt";
       }},
      {"bare file name", [](ExportRig&) { return fs::path("kelo-secret-export-bare.txt"); }},
      // The system calls stop at the NUL: the name written is not the one
      // whose parent passes the check (here a link in app data).
      {"NUL byte in the path", [](ExportRig& r) {
         fs::create_directory_symlink(r.out, r.data / "outside");
         return fs::path((r.data / "outside").native() + std::string(1, '\0') + "/secret.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRig rig;
    const fs::path dest = c.destination(rig);
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(rig.save(dest).error(), SecretExportError::invalid_destination());
    // (Where the path holds a NUL, the name before it stays a link.)
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dest)));
    EXPECT_FALSE(fs::exists(rig.out / "missing"));
    expect_quiet_log(log, "WARN kelo_core::plugins::secret_export::commands: event=\"secret_export_failed\" "
                          "stage=\"write\" kind=\"invalid_destination\"",
                     dest);
  }
}

TEST(SecretExport, AcceptedDestinationsGetTheWholeTextPrivately) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file there before
    std::string text;
    bool data_dir_exists;
  };
  const Case cases[] = {
      {"new file", nullptr, kText, true},
      {"existing file replaced", "an older and much longer content than the new one", kText, true},
      {"empty text, empty file", "old", "", true},
      {"app data directory not created yet", nullptr, kText, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRig rig;
    if (!c.data_dir_exists) fs::remove_all(rig.data);
    const fs::path dest = rig.out / "secret.txt";
    if (c.existing) {
      testkit::put_file(dest, c.existing);
      ::chmod(dest.c_str(), 0644);
    }
    kelo_core::testing::LogCapture log;
    ASSERT_TRUE(rig.save(dest, c.text));
    EXPECT_EQ(testkit::read_text(dest), c.text);
    EXPECT_EQ(mode_of(dest), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.out), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(rig.data) && !c.data_dir_exists);
    expect_quiet_log(log, "INFO kelo_core::plugins::secret_export::commands: event=\"secret_export_written\" "
                          "stage=\"write\"",
                     dest);
  }
}

TEST(SecretExport, IoFailures) {
  {
    SCOPED_TRACE("no app data directory");
    ExportRig rig;
    rig.host.set_app_data_dir(std::nullopt);
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(rig.save(rig.out / "secret.txt").error(), SecretExportError::io_failure(IoFailureKind::Other));
    EXPECT_FALSE(fs::exists(rig.out / "secret.txt"));
    expect_quiet_log(log, "kind=\"io\"", rig.out / "secret.txt");
  }
  {
    // The rename cannot replace a directory: the directory stays and no
    // temporary file is left beside it.
    SCOPED_TRACE("destination is a directory");
    ExportRig rig;
    fs::create_directories(rig.out / "secret.txt" / "inner");
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(rig.save(rig.out / "secret.txt").error(), SecretExportError::io_failure(IoFailureKind::Other));
    EXPECT_TRUE(fs::is_directory(rig.out / "secret.txt" / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.out), fs::directory_iterator()), 1);
    expect_quiet_log(log, "kind=\"io\"", rig.out / "secret.txt");
  }
}

// A link at the destination is replaced by the new file, never written
// through: what it pointed at inside the application stays as it was.
TEST(SecretExport, ALinkAtTheDestinationIsReplacedNotFollowed) {
  ExportRig rig;
  testkit::put_file(rig.data / "vault.meta", "keep");
  fs::create_symlink(rig.data / "vault.meta", rig.out / "secret.txt");
  ASSERT_TRUE(rig.save(rig.out / "secret.txt"));
  EXPECT_FALSE(fs::is_symlink(rig.out / "secret.txt"));
  EXPECT_EQ(testkit::read_text(rig.out / "secret.txt"), kText);
  EXPECT_EQ(testkit::read_text(rig.data / "vault.meta"), "keep");
}

// A host that serves no config or log directory has nothing there to
// protect; the data directory still is.
TEST(SecretExport, OnlyTheRootsAHostHasAreProtected) {
  ExportRig rig;
  rig.host.set_app_config_dir(std::nullopt);
  rig.host.set_app_log_dir(std::nullopt);
  EXPECT_TRUE(rig.save(rig.config / "secret.txt"));
  EXPECT_EQ(rig.save(rig.data / "secret.txt").error(), SecretExportError::invalid_destination());
}

TEST(SecretExport, ArgumentsMoveTheTextOutOfTheRequest) {
  nlohmann::json args = {{"path", "/tmp/x"}, {"contents", kText}};
  auto request = se::read_save_secret_text_args(args);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, fs::path("/tmp/x"));
  EXPECT_EQ(request->contents.view(), kText);
  EXPECT_EQ(args["contents"], "");

  const std::pair<nlohmann::json, std::string_view> refused[] = {
      {{{"path", "/tmp/x"}}, "contents"},
      {{{"path", "/tmp/x"}, {"contents", 1}}, "contents"},
      {{{"contents", "t"}}, "path"},
      {{{"path", false}, {"contents", "t"}}, "path"},
      {nlohmann::json::array(), "contents"},
  };
  for (auto [j, name] : refused) {
    EXPECT_EQ(se::read_save_secret_text_args(j).error(), name) << j.dump();
    if (j.is_object() && j.contains("contents") && j["contents"].is_string()) {
      EXPECT_EQ(j["contents"], "");
    }
  }
}

TEST(SecretExportError, JsonForm) {
  EXPECT_EQ(nlohmann::json(SecretExportError::invalid_destination()).dump(), R"({"kind":"InvalidDestination"})");
  EXPECT_EQ(nlohmann::json(SecretExportError::io_failure(IoFailureKind::NoSpace)).dump(),
            R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
}

}  // namespace
}  // namespace secret_export_test
