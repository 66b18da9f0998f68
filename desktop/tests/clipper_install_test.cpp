// The browsers' registration on a private home: the flag read leniently,
// manifests written only where a browser's directory is and only when their
// bytes differ, all removed when the switch is off, the wrapper quoting its
// executable, and a crash before a rename leaving the old files whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "desktop/clipper/install.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "testkit/temp_dir.hpp"
#include "unlocked_app.hpp"

namespace clipper_install_test {

namespace {

namespace fs = std::filesystem;
namespace in = desktop::clipper::install;

// Returns the permission bits in octal without a leading zero, so a mode of 0755 reads "755". The
// mask 07777 drops the file type but keeps setuid, setgid and sticky, which would show as a fourth
// digit. A failed stat gives "missing", so a comparison with a mode also fails when there is no
// file.
std::string mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%o", st.st_mode & 07777);
  return buf;
}

// A private HOME and XDG config home for one test; restored after.
struct Home {
  // Declared first because home and data are built from it, and members are initialised in
  // declaration order.
  testkit::TempDir tmp;
  fs::path home = tmp / "home";
  // The constructor does not create this directory. A test that writes into it directly must
  // create it first; set_enabled manages without.
  fs::path data = tmp / "home/.local/share/app";
  // nullopt records that the variable was not set, which differs from set but empty: an empty
  // value is put back as empty.
  std::optional<std::string> saved_home, saved_config;
  // A fixed executable path lets the tests spell out the expected JSON and wrapper. The empty
  // before_rename means no hook runs; the crash test puts its own there.
  in::Seams seams{.binary_path = [] { return std::optional<std::string>("/opt/kelo/kelo-desktop"); }, .before_rename = {}};

  // The environment belongs to the whole process, so two of these must not be alive at once.
  Home() {
    // Copied into strings before setenv runs, because the pointer getenv returns may stop being
    // valid once the variable changes.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config = c;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // XDG_CONFIG_HOME is written back only if it was set before, so a test that sets it itself also
  // has to unset it at its end.
  ~Home() {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    else ::unsetenv("HOME");
    if (saved_config) ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
  }
  // Only builds the path; nothing is created or checked. Any name other than "firefox" and
  // "chrome" gives the Edge path.
  fs::path manifest(std::string_view browser) const {
    const std::string name = std::string(KELO_TEST_CLIPPER_HOST_NAME) + ".json";
    if (browser == "firefox") return home / ".mozilla/native-messaging-hosts" / name;
    if (browser == "chrome") return home / ".config/google-chrome/NativeMessagingHosts" / name;
    return home / ".config/microsoft-edge/NativeMessagingHosts" / name;
  }
  // The directory whose presence marks a browser as installed. It is a parent of the manifest's
  // path, so creating the manifest's folder creates this one too.
  fs::path root(std::string_view browser) const {
    if (browser == "firefox") return home / ".mozilla";
    if (browser == "chrome") return home / ".config/google-chrome";
    return home / ".config/microsoft-edge";
  }
};

TEST(ClipperInstall, TheFlagReadsTrueOnlyForABooleanTrue) {
  Home h;
  fs::create_directories(h.data);
  // nullopt stands for no file and "" for an empty one. Besides wrong types, a repeated key, text
  // after the object and an "enabled" nested in an array or another object all read as off.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {R"({"enabled":true})", true},
      {R"({"enabled":true,"x":1})", true},
      {" {\"enabled\" : true}\n", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":"yes"})", false},
      {R"({})", false},
      {"", false},
      {R"({"enabled":true,"enabled":true})", false},
      {R"({"enabled":true} x)", false},
      {R"([{"enabled":true}])", false},
      {R"({"x":{"enabled":true}})", false},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    // Clears the file of the case before, so that a nullopt case really finds none. Removing a
    // file that is not there is no error.
    fs::remove(h.data / in::kFlagFile);
    if (content) testkit::put_file(h.data / in::kFlagFile, *content);
    EXPECT_EQ(in::read_enabled(h.data), want);
  }
}

TEST(ClipperInstall, ManifestsAndWrapperMatchTheirGoldens) {
  EXPECT_EQ(in::firefox_manifest_json("/d/clipper-native-host"),
            testkit::read_text(KELO_TEST_DATA_DIR "/clipper_install/firefox.json"));
  EXPECT_EQ(in::chromium_manifest_json("/d/clipper-native-host", "abcdefghijklmnopabcdefghijklmnop"),
            testkit::read_text(KELO_TEST_DATA_DIR "/clipper_install/chromium.json"));
  // A single quote cannot be escaped inside single quotes in sh, so it's becomes it'\''s: close
  // the string, add an escaped quote, open it again. "$@" hands on the browser's own arguments
  // unsplit.
  const std::pair<const char*, const char*> wrappers[] = {
      {"/usr/bin/kelo-desktop", "#!/bin/sh\nexec '/usr/bin/kelo-desktop' --native-messaging-host \"$@\"\n"},
      {"/opt/my apps/it's/kelo-desktop",
       "#!/bin/sh\nexec '/opt/my apps/it'\\''s/kelo-desktop' --native-messaging-host \"$@\"\n"},
  };
  for (const auto& [exe, want] : wrappers) EXPECT_EQ(in::wrapper_text(exe), want) << exe;
}

TEST(ClipperInstall, OnWritesWhereABrowserIsAndOffRemovesEverywhere) {
  Home h;
  fs::create_directories(h.root("firefox"));
  kelo_core::testing::LogCapture log;
  auto on = in::set_enabled(h.data, true, h.seams);
  ASSERT_TRUE(on);
  EXPECT_EQ(in::status_json(*on),
            R"({"enabled":true,"host_path":"/opt/kelo/kelo-desktop","installed_browsers":["firefox"]})");
  EXPECT_EQ(testkit::read_text(h.manifest("firefox")), in::firefox_manifest_json((h.data / "clipper-native-host").string()));
  EXPECT_FALSE(fs::exists(h.manifest("chrome")));
  // The installer must not create a browser's directory itself, or the next run would take that
  // browser for installed.
  EXPECT_FALSE(fs::exists(h.root("edge")));
  EXPECT_EQ(mode_of(h.data / "clipper-native-host"), "755");
  EXPECT_EQ(testkit::read_text(h.data / "clipper-native-host"), in::wrapper_text("/opt/kelo/kelo-desktop"));
  EXPECT_EQ(testkit::read_text(h.data / in::kFlagFile), R"({"enabled":true})");
  // Browsers passed over because they are absent must not be named in the log either.
  for (const auto& line : *log.lines) {
    EXPECT_EQ(line.find("chrome"), std::string::npos) << line;
    EXPECT_EQ(line.find("edge"), std::string::npos) << line;
  }

  // A stale manifest where the browser is gone is still removed.
  fs::create_directories(h.manifest("edge").parent_path());
  // Removal goes by the path alone: this content is nothing the installer would have written.
  testkit::put_file(h.manifest("edge"), "{}");
  auto off = in::set_enabled(h.data, false, h.seams);
  ASSERT_TRUE(off);
  EXPECT_EQ(in::status_json(*off), R"({"enabled":false,"host_path":"/opt/kelo/kelo-desktop","installed_browsers":[]})");
  for (const char* b : {"firefox", "chrome", "edge"}) EXPECT_FALSE(fs::exists(h.manifest(b))) << b;
  // Off removes the manifests but leaves the wrapper, and the flag file stays with an explicit
  // false instead of being deleted.
  EXPECT_TRUE(fs::exists(h.data / "clipper-native-host"));
  EXPECT_EQ(testkit::read_text(h.data / in::kFlagFile), R"({"enabled":false})");
}

TEST(ClipperInstall, WithoutAFlagTheStartRemovesManifests) {
  Home h;
  fs::create_directories(h.manifest("chrome").parent_path());
  testkit::put_file(h.manifest("chrome"), "old");
  // No flag file reads as false, so reconcile takes the removing branch. It must not create the
  // wrapper on that way.
  in::reconcile(h.data, in::read_enabled(h.data), h.seams);
  EXPECT_FALSE(fs::exists(h.manifest("chrome")));
  EXPECT_FALSE(fs::exists(h.data / "clipper-native-host"));
  EXPECT_EQ(in::status_json(in::status(h.data, h.seams)),
            R"({"enabled":false,"host_path":"/opt/kelo/kelo-desktop","installed_browsers":[]})");
}

TEST(ClipperInstall, OnlyTheSecondTargetsRootListsOnlyIt) {
  Home h;
  fs::create_directories(h.root("chrome"));
  auto on = in::set_enabled(h.data, true, h.seams);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->installed_browsers, std::vector<std::string>{"chrome"});
  // Three characters mean a plain mode such as "644": a file that is not there would give
  // "missing", which has seven. The exact bits are left open.
  EXPECT_EQ(mode_of(h.manifest("chrome")).size(), 3u);
}

// Debian's Chromium keeps its profile in ~/.config/chromium, Brave and
// Vivaldi in folders of their own: each found is registered with the
// Chromium form of the manifest, and the status names the browsers found.
TEST(ClipperInstall, ChromiumAndTheBrowsersBuiltOnItAreRegisteredWhereTheyAre) {
  Home h;
  const fs::path config = h.home / ".config";
  for (const char* folder : {"chromium", "BraveSoftware/Brave-Browser", "vivaldi"})
    fs::create_directories(config / folder);
  auto on = in::set_enabled(h.data, true, h.seams);
  ASSERT_TRUE(on);
  // The order counts: the names come in the order of the targets, not of the alphabet.
  EXPECT_EQ(on->installed_browsers, (std::vector<std::string>{"chromium", "brave", "vivaldi"}));
  const std::string name = std::string(KELO_TEST_CLIPPER_HOST_NAME) + ".json";
  for (const char* folder : {"chromium", "BraveSoftware/Brave-Browser", "vivaldi"}) {
    const fs::path manifest = config / folder / "NativeMessagingHosts" / name;
    ASSERT_TRUE(fs::exists(manifest)) << folder;
    // "allowed_origins" is the key Chromium browsers read; Firefox's form has "allowed_extensions"
    // in its place.
    EXPECT_NE(testkit::read_text(manifest).find("\"allowed_origins\""), std::string::npos) << folder;
  }
  auto off = in::set_enabled(h.data, false, h.seams);
  ASSERT_TRUE(off);
  // The browsers' folders still exist here, so the list does not merely say which folders are
  // present.
  EXPECT_TRUE(off->installed_browsers.empty());
  EXPECT_FALSE(fs::exists(config / "chromium/NativeMessagingHosts" / name));
}

TEST(ClipperInstall, AManifestIsRewrittenOnlyWhenItsBytesDiffer) {
  Home h;
  fs::create_directories(h.root("chrome"));
  ASSERT_TRUE(in::set_enabled(h.data, true, h.seams));
  const auto file = h.manifest("chrome");
  const auto current = testkit::read_text(file);
  // An hour back, so that a rewrite shows even where the file system keeps coarse times.
  const auto old_time = fs::last_write_time(file) - std::chrono::hours(1);

  fs::last_write_time(file, old_time);
  in::reconcile(h.data, true, h.seams);
  EXPECT_EQ(fs::last_write_time(file), old_time);

  auto changed = current;
  // Swaps the last byte for a different one whatever it was, and keeps the length, so a check of
  // the size alone would miss the change.
  changed.back() = changed.back() == '}' ? ']' : '}';
  testkit::put_file(file, changed);
  // Set again because writing the changed bytes has just renewed the time.
  fs::last_write_time(file, old_time);
  in::reconcile(h.data, true, h.seams);
  EXPECT_EQ(testkit::read_text(file), current);
  EXPECT_NE(fs::last_write_time(file), old_time);
}

TEST(ClipperInstall, ACrashBeforeARenameLeavesTheOldFilesWhole) {
  Home h;
  ASSERT_TRUE(in::set_enabled(h.data, true, h.seams));
  const auto wrapper = testkit::read_text(h.data / "clipper-native-host");
  auto crashing = h.seams;
  // Returning false stops the write after the temporary file and before the rename, which stands
  // for the crash.
  crashing.before_rename = [](const fs::path&) { return false; };
  // A different path makes the new wrapper text differ from the old. With the same path, the
  // comparison below would hold even if the wrapper had been replaced.
  crashing.binary_path = [] { return std::optional<std::string>("/elsewhere/kelo-desktop"); };
  EXPECT_FALSE(in::set_enabled(h.data, false, crashing));
  // The failed switch to off must leave the earlier true in place, not a half-written or missing
  // flag.
  EXPECT_TRUE(in::read_enabled(h.data));
  in::reconcile(h.data, true, crashing);
  EXPECT_EQ(testkit::read_text(h.data / "clipper-native-host"), wrapper);
  EXPECT_EQ(mode_of(h.data / "clipper-native-host"), "755");
  // The interrupted writes must not leave their temporary files in the data directory.
  for (const auto& e : fs::directory_iterator(h.data)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

TEST(ClipperInstall, TargetsFollowHomeAndTheConfigHome) {
  Home h;
  // Asks afresh on every call, so each change of the environment below shows in the next result.
  const auto names = [] {
    std::vector<std::string> out;
    for (const auto& t : in::resolve_targets()) out.push_back(t.manifest_dir.string());
    return out;
  };
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // Firefox's entry is always under the home directory and does not move with XDG_CONFIG_HOME; the
  // other five follow the base. The comparison includes the order.
  const auto config = [&](const fs::path& base) {
    std::vector<std::string> out{(h.home / ".mozilla/native-messaging-hosts").string()};
    for (const char* folder :
         {"chromium", "google-chrome", "microsoft-edge", "BraveSoftware/Brave-Browser", "vivaldi"})
      out.push_back((base / folder / "NativeMessagingHosts").string());
    return out;
  };
  // An empty XDG_CONFIG_HOME counts as unset, so the base falls back to .config in the home
  // directory.
  EXPECT_EQ(names(), config(h.home / ".config"));
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(names(), config("/cfg"));
  ::setenv("HOME", "relative", 1);
  // A home that is not absolute gives no targets at all, even though XDG_CONFIG_HOME still names
  // an absolute directory.
  EXPECT_TRUE(names().empty());
  ::unsetenv("HOME");
  EXPECT_TRUE(names().empty());
  ::unsetenv("XDG_CONFIG_HOME");
}

// The commands on the application: the status in its key order, the switch,
// and a data directory that cannot be written.
TEST(ClipperInstall, TheCommandsReportAndSwitchTheRegistration) {
  // Comes before the application so that the application starts with the private home and is gone
  // before the real one is restored.
  Home h;
  fs::create_directories(h.root("chrome"));
  unlocked_app::UnlockedApp app;
  // The commands do not use the fixture's seams, so the expected path is looked up at run time;
  // dumping it as JSON adds the quotes and any escapes.
  const auto exe = in::real_binary_path();
  ASSERT_TRUE(exe);
  const auto status = app.call_text("clipper-pairing", "clipper_install_status", "{}");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, R"({"enabled":false,"host_path":)" + nlohmann::json(*exe).dump() + R"(,"installed_browsers":[]})");

  const auto on = app.call_text("clipper-pairing", "clipper_install_set_enabled", R"({"enabled":true})");
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.json, R"({"enabled":true,"host_path":)" + nlohmann::json(*exe).dump() + R"(,"installed_browsers":["chrome"]})");
  EXPECT_EQ(testkit::read_text(*app.dirs.data / "clipper-native-host"), in::wrapper_text(*exe));

  // Where the data directory should be there is a file.
  fs::remove_all(*app.dirs.data);
  // A plain file in the directory's place makes the write fail for root too, which taking away
  // permissions would not.
  testkit::put_file(*app.dirs.data, "in the way");
  const auto failed = app.call_text("clipper-pairing", "clipper_install_set_enabled", R"({"enabled":false})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"({"kind":"WriteFailed"})");
  fs::remove(*app.dirs.data);
}

}  // namespace

}  // namespace clipper_install_test
