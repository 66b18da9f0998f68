// The diagnostic log file end to end: the first init of this program has
// the switch on, so every event below goes through the real outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "desktop/logging.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"
#include "desktop/plugins/diagnostics/report.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/vault_sweep.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/note_decode.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/blob.hpp"
#include "testkit/temp_dir.hpp"

namespace logging_file_test {

using testkit::file_mode;
using testkit::put_file;
using testkit::read_text;

namespace fs = std::filesystem;

namespace {

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) {
    out.push_back("0123456789abcdef"[c >> 4]);
    out.push_back("0123456789abcdef"[c & 15]);
  }
  return out;
}

// One log for every test here, installed over whatever came before.
struct Home {
  // Members are built in this order and destroyed in reverse: dirs takes its paths from tmp, and
  // scope, being first, outlives both the sink and the directory.
  kelo::log::InstallScope scope;
  testkit::TempDir tmp;
  desktop::AppDirs dirs{tmp / "share/app", tmp / "share/app/logs", tmp / "config/app"};
  std::shared_ptr<kelo::log::LogSink> sink;
  Home() {
    fs::create_directories(*dirs.config);
    // An ofstream makes no directories, hence the step above; the temporary closes at the end of
    // this statement, so init finds the switch on disk.
    std::ofstream(*dirs.config / "diagnostic-log.json") << R"({"enabled":true})";
    sink = desktop::logging::init(dirs);
  }
  fs::path log() const { return *dirs.log / "kelo.log"; }
};

// Built on the first call and kept until exit: whichever test runs first does the init, and later
// ones find its records in the same file.
Home& home() {
  static Home h;
  return h;
}

// regex_match needs the whole line to fit, and INFO and WARN are padded to five characters.
const std::regex kRecordLine(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z0-9_:]+: [^\n]*)");

}  // namespace

TEST(DiagnosticLogFile, HeaderThenStrictRecordLinesInPrivateFiles) {
  Home& h = home();
  ASSERT_TRUE(h.sink && h.sink->enabled());
  // The accepted event comes first and is expected to be the last record; if either of the next
  // two got through, records.back() would differ.
  kelo::log::debug("kelo_core::agent::run", "agent step", {{"event", "agent_step"}});
  kelo::log::debug("kelo_core::notes", "own debug: not in the file");
  kelo::log::info("webkit::net", "library info: not in the file");
  const std::string text = read_text(h.log());
  std::istringstream lines(text);
  std::string line;
  // One getline per prefix fixes both the number and the order of the header lines; whatever
  // follows the seventh must be a record.
  for (const char* header : {"# kelo diagnostic log", "# log_format: 1", "# version: ", "# channel: ",
                             "# platform: linux", "# max_file_bytes: 1048576", "# retained_files: 3"}) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(header)) << line;
  }
  std::vector<std::string> records;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, kRecordLine)) << line;
    // The message part of kRecordLine accepts anything but a newline, so a colour code there has
    // to be looked for separately.
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // Cuts the 27-character timestamp and the space after it, which leaves the padded level in
    // front, as in " INFO" or "DEBUG".
    records.push_back(line.substr(28));
  }
  // Keeps records[0] and back() off an empty vector; the two are init's app_started and the agent
  // step.
  ASSERT_GE(records.size(), 2u);
  EXPECT_TRUE(records[0].starts_with(" INFO kelo_desktop_lib::logging: event=\"app_started\" version=\"")) << records[0];
  EXPECT_TRUE(records[0].ends_with("\" platform=\"linux\""));
  EXPECT_EQ(records.back(), "DEBUG kelo_core::agent::run: agent step event=\"agent_step\"");
  EXPECT_EQ(text.find("not in the file"), std::string::npos);
  EXPECT_EQ(file_mode(*h.dirs.log), 0700u);
  EXPECT_EQ(file_mode(h.log()), 0600u);
}

// The secrets of a scenario through the sealing, note and report paths
// never reach the log.
TEST(DiagnosticLogFile, NoSecretIsEverLogged) {
  Home& h = home();
  const std::string password = "correct horse battery staple 7731";
  const std::string note_text = "# Diary\nthe launch code is 0451-TANGERINE\n";
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  protocol::types::AccountNumberHash account{};
  const protocol::types::KdfParams cheap{8, 1, 1, 0x13};
  auto wrap = protocol::kdf::derive_password_wrap_key(
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), account, salt, cheap);
  ASSERT_TRUE(wrap.has_value());
  std::array<std::uint8_t, 32> items_key{};
  // The derived key also serves as the items key, so one value stands for both in the search
  // below. std::copy checks no bounds: the key must fit in 32 bytes.
  std::copy(wrap->begin(), wrap->end(), items_key.begin());
  const std::array<std::uint8_t, 16> items_key_id{0x22};
  const auto note_id = *kelo_format::NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");

  // Seal, store, open, fail to open with a wrong key, then sweep the vault.
  const fs::path vault = *h.dirs.data / "vaults" / kelo_core::vault_registry::mint_unique_vault_id(*h.dirs.data).to_string();
  auto blob = protocol::blob::encode_new_note(
      items_key, items_key_id, note_id.bytes(),
      std::span(reinterpret_cast<const std::uint8_t*>(note_text.data()), note_text.size()));
  ASSERT_TRUE(blob.has_value());
  fs::create_directories(vault / "notes");
  ASSERT_TRUE(kelo_format::atomic_write::atomic_write_private(vault / "notes/n.kln", *blob, true).has_value());
  auto opened = kelo_format::note_decode::decode_note_any(*blob, {items_key_id, items_key}, note_id);
  ASSERT_TRUE(opened.has_value());
  auto wrong = items_key;
  wrong[0] ^= 1;
  EXPECT_FALSE(kelo_format::note_decode::decode_note_any(*blob, {items_key_id, wrong}, note_id).has_value());
  kelo_core::vault_sweep::sweep(vault, false);
  kelo_core::vault_registry::sweep_empty_vault_dirs(*h.dirs.data);

  // A report carrying the note text in its block, refused and then saved.
  EXPECT_FALSE(desktop::diagnostics::save_report(h.dirs, *h.sink, note_text, (vault.parent_path() / "r.txt").string()).has_value());
  // The refused path was in the vaults folder under the app's data directory; this one is in a
  // temporary directory of its own.
  testkit::TempDir out;
  EXPECT_TRUE(desktop::diagnostics::save_report(h.dirs, *h.sink, note_text, (out / "r.txt").string()).has_value());

  const std::string log = read_text(h.log());
  // These two events show that the log was recording during the scenario. Without them the
  // searches for secrets would also succeed on an empty file.
  EXPECT_NE(log.find("event=\"diagnostic_report_refused\" kind=InvalidDestination"), std::string::npos) << log;
  EXPECT_NE(log.find("event=\"diagnostic_report_written\" crash_record_included=false"), std::string::npos);
  std::string upper_key_hex = hex(items_key);
  for (auto& c : upper_key_hex) c = static_cast<char>(std::toupper(c));
  // The first 8 bytes in hex also catch a shortened print of the key. The raw form is built with a
  // length, so a zero byte cannot cut it short.
  for (const std::string& secret :
       {password, std::string("0451-TANGERINE"), std::string("launch code"), hex(items_key), upper_key_hex,
        hex(std::span(wrap->data(), 8)), std::string(reinterpret_cast<const char*>(items_key.data()), 8)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace logging_file_test
