// The diagnostic report: one UTF-8 text file at a path the user chose,
// gathering the block of diagnostics text the web UI composed, the
// diagnostic log files and the crash record, verbatim and untruncated. The
// destination is refused inside the application's own data, log and config
// directories (links resolved). A crash record the report carried is
// cleared afterwards, unless it changed in between.
//
// Thread safety: the report reads the log files while the sink may still be
// appending; the copy ends wherever the file ended at that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/app_dirs.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"
#include "kelo/log/sink.hpp"
#include "kelo/result.hpp"

namespace desktop::diagnostics::report {

struct ReportManifest {
  std::uint64_t log_files = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> crash_at_epoch_seconds;  // nothing: no crash record
  friend bool operator==(const ReportManifest&, const ReportManifest&) = default;
};
nlohmann::json to_json(const ReportManifest& m);

// kelo.log, then kelo.log.1 .. .<retained>, each unless it does not exist.
std::vector<std::filesystem::path> log_files(const kelo::log::LogSink& sink);
ReportManifest manifest(const kelo::log::LogSink& sink);

// The whole report text, and the crash record text it included (if any).
struct Bundle {
  std::string text;
  std::optional<std::string> crash_text;
};
Bundle build_bundle(std::string_view block, const kelo::log::LogSink& sink);

// Writes the report (mode 0600, atomically, replacing an existing file);
// answers the crash record text it included, or the write failure.
kelo::Result<std::optional<std::string>, std::error_code> write_bundle(
    std::string_view block, const kelo::log::LogSink& sink, const std::filesystem::path& destination);

}  // namespace desktop::diagnostics::report

namespace desktop::diagnostics {

// The command: guard the destination, write the report, clear the crash
// record it reported.
CommandResult<void> save_report(const AppDirs& dirs, const kelo::log::LogSink& sink,
                                std::string_view block, const std::string& destination);
report::ReportManifest report_manifest(const kelo::log::LogSink& sink);

}  // namespace desktop::diagnostics
