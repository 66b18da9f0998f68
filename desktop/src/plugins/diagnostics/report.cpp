/*
 * Gathers the caller's block, the log files and the crash record into one text and saves it where
 * the user chose. The manifest and the bundle both list their files through log_files, so the same
 * rule decides what counts as a log. save_report runs the steps in order: check the destination
 * against the guarded stores, write the bundle, then clear the crash record. write_bundle hands
 * back the crash text it included so that the last step can compare it with what is on disk.
 */
#include "desktop/plugins/diagnostics/report.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "kelo/build_info.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/title_extract.hpp"

namespace desktop::diagnostics::report {

namespace fs = std::filesystem;

namespace {

// The whole file when it reads as UTF-8 text.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One invalid byte refuses the whole file, so file contents cannot bring broken UTF-8 into the
  // bundle.
  if (in.bad() || !kelo::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Leading whitespace stays. The trimmed view points into text, so its offset plus its length is
// where the kept part ends: for "  ab " that is 2 + 2 = 4, giving "  ab". An all-blank text
// returns early, before the pointer subtraction.
std::string_view trim_end_unicode_ws(std::string_view text) {
  const std::string_view trimmed = kelo_format::title_extract::trim_unicode_ws(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

nlohmann::json to_json(const ReportManifest& m) {
  nlohmann::json j{{"log_files", m.log_files}, {"total_bytes", m.total_bytes}};
  j["crash_at_epoch_seconds"] =
      m.crash_at_epoch_seconds ? nlohmann::json(*m.crash_at_epoch_seconds) : nlohmann::json(nullptr);
  return j;
}

// The upper bound is inclusive: with retained_files at 3, indexes 0 to 3 are tried, so up to four
// paths come back, in index order.
std::vector<fs::path> log_files(const kelo::log::LogSink& sink) {
  std::vector<fs::path> files;
  for (std::uint64_t n = 0; n <= sink.retained_files(); ++n) {
    const fs::path p = sink.file_path(n);
    // A file whose stat fails for another reason, such as missing permission, stays in the list,
    // so the bundle can say it was unreadable instead of dropping it silently.
    struct stat st{};
    // Only a file known to be absent is left out.
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
    files.push_back(p);
  }
  return files;
}

ReportManifest manifest(const kelo::log::LogSink& sink) {
  ReportManifest m;
  for (const auto& p : log_files(sink)) {
    ++m.log_files;
    struct stat st{};
    // A listed file whose size cannot be read still counts in log_files but adds nothing to
    // total_bytes.
    if (::stat(p.c_str(), &st) == 0) m.total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  const auto crash = kelo::log::crash::read_state(sink.directory());
  if (crash.present) m.crash_at_epoch_seconds = crash.at_epoch_seconds;
  return m;
}

Bundle build_bundle(std::string_view block, const kelo::log::LogSink& sink) {
  Bundle b;
  std::string& t = b.text;
  t += "# kelo diagnostic report\n# version: ";
  t += kelo::build_info::version();
  t += "\n# platform: linux\n\n## diagnostics block\n\n";
  t += trim_end_unicode_ws(block);
  t += "\n";
  const auto files = log_files(sink);
  for (const auto& p : files) {
    t += "\n## log: " + p.filename().string() + "\n\n";
    if (auto content = read_text(p)) {
      t += *content;
    } else {
      t += "(this log file could not be read)\n";
    }
  }
  if (files.empty()) t += "\n## log\n\n(no log was written: logging is off, or nothing was recorded)\n";
  t += "\n## crash record\n\n";
  // Presence is asked separately from the text, so that a record that exists but cannot be read is
  // told apart from no record at all.
  const bool present = kelo::log::crash::read_state(sink.directory()).present;
  b.crash_text = read_text(sink.directory() / kelo::log::crash::kCrashFileName);
  if (b.crash_text) {
    t += *b.crash_text;
  } else {
    t += present ? "(the crash record could not be read)\n" : "(none)\n";
  }
  return b;
}

// On success the value is the crash text exactly as written to the bundle, or nullopt when none
// was included.
kelo::Result<std::optional<std::string>, std::error_code> write_bundle(std::string_view block,
                                                                        const kelo::log::LogSink& sink,
                                                                        const fs::path& destination) {
  Bundle b = build_bundle(block, sink);
  const std::vector<std::uint8_t> bytes(b.text.begin(), b.text.end());
  auto written = kelo_format::atomic_write::atomic_write_unclobbered_private(destination, bytes, true);
  if (!written) return kelo::err(written.error().code());
  return std::move(b.crash_text);
}

}  // namespace desktop::diagnostics::report

namespace desktop::diagnostics {

namespace {
constexpr const char* kTarget = "kelo_desktop_lib::plugins::diagnostics::report";
}

report::ReportManifest report_manifest(const kelo::log::LogSink& sink) { return report::manifest(sink); }

CommandResult<void> save_report(const AppDirs& dirs, const kelo::log::LogSink& sink,
                                std::string_view block, const std::string& destination) {
  std::vector<kelo_format::dest_guard::ProtectedRoot> guarded;
  // A store without a directory still gets an entry, made from nullopt, rather than being left out
  // of the list.
  for (GuardedStore store : kGuardedStores) guarded.push_back(resolve(store, dirs));
  // The bundle replaces whatever the destination names: it must not be one
  // of the guarded stores, or a link to one, either.
  if (kelo_format::dest_guard::containment_refused(destination, guarded) !=
          kelo_format::dest_guard::ContainmentVerdict::Allowed ||
      !kelo_format::dest_guard::destination_spares_roots(destination, guarded)) {
    // The log line carries the kind of error but not the refused path.
    const auto e = DiagnosticLogError::invalid_destination();
    kelo::log::warn(kTarget, "", {{"event", "diagnostic_report_refused"}, {"kind", kelo::log::Debug{debug_form(e)}}});
    return kelo::err(e);
  }
  // Nothing is cleared before this succeeds, so a failed write leaves the crash record for another
  // try.
  auto written = report::write_bundle(block, sink, destination);
  if (!written) {
    const auto e = DiagnosticLogError::io(kelo_format::from_io_error_kind(written.error()));
    kelo::log::warn(kTarget, "",
                    {{"event", "diagnostic_report_failed"}, {"stage", "write"}, {"kind", kelo::log::Debug{debug_form(e)}}});
    return kelo::err(e);
  }
  const bool included = written->has_value();
  if (included) {
    // Cleared only when it is still the record the user just reported.
    std::ifstream in(sink.directory() / kelo::log::crash::kCrashFileName, std::ios::binary);
    if (in) {
      std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Both texts were read in binary mode, so they compare byte for byte. A record that was
      // replaced since the bundle was built differs and stays on disk for a later report.
      if (!in.bad() && now == **written) {
        // A failure here is returned as an error even though the report has already been written.
        if (auto cleared = kelo::log::crash::clear(sink.directory()); !cleared) {
          const auto e = DiagnosticLogError::io(kelo_format::from_io_error_kind(cleared.error()));
          kelo::log::warn(kTarget, "",
                          {{"event", "diagnostic_report_failed"},
                           {"stage", "clear_crash_record"},
                           {"kind", kelo::log::Debug{debug_form(e)}}});
          return kelo::err(e);
        }
      }
    }
  }
  kelo::log::info(kTarget, "", {{"event", "diagnostic_report_written"}, {"crash_record_included", included}});
  return {};
}

}  // namespace desktop::diagnostics
