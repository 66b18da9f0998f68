/*
 * Exports one saved view as a manifest file and reads such a file back. Each direction has a
 * blocking half, which does the file work and returns a typed error, and a front half, which runs
 * it through Runtime::run_blocking, logs its failure and adds JoinFailure for a task that gave no
 * result. An export encodes the view, checks size and destination, then writes atomically; a read
 * opens the file, takes a bounded number of bytes and parses them. The JSON conversions turn
 * either error type into the command error a caller receives.
 */
#include "kelo_core/prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_format/atomic_write.hpp"
#include "plugins/prefs/view_manifest_files.hpp"

namespace kelo_core::plugins::prefs::view_manifest_files {

namespace fs = std::filesystem;
namespace dest_guard = kelo_format::dest_guard;
using kelo_format::IoFailureKind;
using protocol::saved_view::SavedView;
using protocol::view_manifest::kMaxManifestBytes;

namespace {

// Names a refusal for the log. The one caller passes a verdict other than Allowed, which is listed
// only so that the switch covers the enum without a default and a compiler can warn about a new
// enumerator.
std::string_view manifest_refusal_name(dest_guard::ContainmentVerdict v) noexcept {
  switch (v) {
    case dest_guard::ContainmentVerdict::ParentUnusable:
      return "ParentNotADirectory";
    case dest_guard::ContainmentVerdict::Unverifiable:
      return "Unresolvable";
    case dest_guard::ContainmentVerdict::Refused:
    case dest_guard::ContainmentVerdict::Allowed:
      break;
  }
  return "InsideRoot";
}

// The log's own codes for an export failure, separate from the to_string names used in the JSON
// errors. JoinFailure shares "io_failure" with Io.
std::string_view manifest_export_code(ViewManifestExportErrorKind kind) noexcept {
  switch (kind) {
    case ViewManifestExportErrorKind::InvalidDestination:
      return "invalid_destination";
    case ViewManifestExportErrorKind::TargetAlreadyExists:
      return "target_already_exists";
    case ViewManifestExportErrorKind::TooLarge:
      return "too_large";
    case ViewManifestExportErrorKind::Io:
    case ViewManifestExportErrorKind::JoinFailure:
      break;
  }
  return "io_failure";
}

// `io` carries meaning only for kind Io. With the other kinds the default Other fills the field,
// and to_json_value does not show it.
ViewManifestExportError manifest_export_error(ViewManifestExportErrorKind kind,
                                              IoFailureKind io = IoFailureKind::Other) {
  return {kind, io};
}

ViewManifestReadError manifest_unreadable(IoFailureKind io) {
  return {ViewManifestReadErrorKind::Unreadable, io, {}};
}

// The verdict on a destination, or the refusal's name.
std::optional<std::string_view> manifest_destination_refusal(const fs::path& target,
                                                             std::span<const dest_guard::ProtectedRoot> roots) {
  // The system calls stop at a NUL: the file written would not be the one
  // whose parent was checked.
  if (target.native().find('\0') != std::string::npos) return "Unresolvable";
  // Two checks have to pass. The containment verdict comes first because it can name its reason; a
  // destination that passes it but does not spare the roots is still refused, as "InsideRoot".
  const auto verdict = dest_guard::containment_refused(target, roots);
  if (verdict != dest_guard::ContainmentVerdict::Allowed) return manifest_refusal_name(verdict);
  if (!dest_guard::destination_spares_roots(target, roots)) return "InsideRoot";
  return std::nullopt;
}

// Reads at most `limit` bytes of an open descriptor.
kelo::Result<std::string, IoFailureKind> manifest_read_bounded(int fd, std::size_t limit) {
  // The buffer has its full size from the start so that read can fill it in place, which makes
  // `limit` the memory cost even for a tiny file.
  std::string out(limit, '\0');
  std::size_t got = 0;
  // One read may return less than was asked for. With a limit of 100 and a first read of 60, the
  // next asks for 40 at offset 60.
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    // A signal that interrupts the read is no failure; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kelo::err(kelo_format::from_io_error_kind(std::error_code(errno, std::generic_category())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unread tail, which would otherwise reach the parser as NUL bytes.
  out.resize(got);
  return out;
}

}  // namespace

std::string_view to_string(ViewManifestExportErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ViewManifestExportErrorKind, KELO_VIEW_MANIFEST_EXPORT_ERROR_KINDS).name(kind, "JoinFailure");
}

std::string_view to_string(ViewManifestReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ViewManifestReadErrorKind, KELO_VIEW_MANIFEST_READ_ERROR_KINDS).name(kind, "JoinFailure");
}

// Only Io has a detail worth sending, the kind of the I/O failure; the other kinds stand alone.
nlohmann::json to_json_value(const ViewManifestExportError& e) {
  if (e.kind == ViewManifestExportErrorKind::Io)
    return kelo::command_error_json(to_string(e.kind), std::string(kelo_format::to_string(e.io)));
  return kelo::command_error_json(to_string(e.kind));
}

nlohmann::json to_json_value(const ViewManifestReadError& e) {
  switch (e.kind) {
    case ViewManifestReadErrorKind::Unreadable:
      return kelo::command_error_json(to_string(e.kind), std::string(kelo_format::to_string(e.io)));
    case ViewManifestReadErrorKind::Invalid:
      // error_json_text yields JSON as text. Parsing it nests the detail as a JSON value, where
      // passing the string on would deliver quoted JSON inside JSON.
      return kelo::command_error_json(to_string(e.kind),
                                      nlohmann::json::parse(protocol::view_manifest::error_json_text(e.invalid)));
    case ViewManifestReadErrorKind::JoinFailure:
      break;
  }
  return kelo::command_error_json(to_string(e.kind));
}

kelo::Result<void, ViewManifestExportError> write_manifest_to(const fs::path& target, const SavedView& view,
                                                              bool overwrite,
                                                              std::span<const dest_guard::ProtectedRoot> roots) {
  const std::string text = protocol::saved_view::canonical_encode_saved_view(view);
  // A text of exactly kMaxManifestBytes passes. The test comes before the destination is looked
  // at, so an oversized view leaves the file system untouched.
  if (text.size() > kMaxManifestBytes) return kelo::err(manifest_export_error(ViewManifestExportErrorKind::TooLarge));
  if (const auto refusal = manifest_destination_refusal(target, roots)) {
    // The caller learns only InvalidDestination, so this entry is where the precise reason is
    // kept.
    kelo::log::error(kLogTarget, "view manifest destination refused",
                     {{"event", "view_manifest_export_failed"},
                      {"stage", "dest_check"},
                      {"error_kind", std::string(*refusal)}});
    return kelo::err(manifest_export_error(ViewManifestExportErrorKind::InvalidDestination));
  }
  // A view into `text`, not a copy: `text` must stay alive and unchanged until the write returns.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = kelo_format::atomic_write::atomic_write_unclobbered(target, bytes, overwrite);
  if (written) return {};
  // Split from the other I/O errors so that the caller can tell an occupied target apart and, for
  // example, ask before trying again with `overwrite`.
  if (written.error().code() == std::errc::file_exists)
    return kelo::err(manifest_export_error(ViewManifestExportErrorKind::TargetAlreadyExists));
  return kelo::err(
      manifest_export_error(ViewManifestExportErrorKind::Io, kelo_format::from_io_error_kind(written.error().code())));
}

kelo::Result<SavedView, ViewManifestReadError> read_manifest_from(const fs::path& source) {
  // Not blocking on open: a FIFO would otherwise hold this thread until a
  // writer came.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return kelo::err(
        manifest_unreadable(kelo_format::from_io_error_kind(std::error_code(errno, std::generic_category()))));
  }
  struct stat st {};
  // This starting value is the result for anything that opens but is no regular file: a directory
  // or a FIFO ends as Unreadable with kind Other, without a read.
  kelo::Result<std::string, IoFailureKind> bytes = kelo::err(IoFailureKind::Other);
  if (::fstat(fd, &st) != 0) {
    // errno is turned into a result before close, which may overwrite it.
    bytes = kelo::err(kelo_format::from_io_error_kind(std::error_code(errno, std::generic_category())));
  } else if (S_ISREG(st.st_mode)) {
    // The extra byte makes an oversized file visible: it yields kMaxManifestBytes + 1 bytes, where
    // a read stopping at the limit would pass off its beginning as the whole file. Counting bytes
    // read also bounds a file that grows after fstat.
    bytes = manifest_read_bounded(fd, kMaxManifestBytes + 1);
  }
  ::close(fd);
  if (!bytes) return kelo::err(manifest_unreadable(bytes.error()));
  auto parsed = protocol::view_manifest::parse_view_manifest(*bytes);
  if (!parsed) return kelo::err(ViewManifestReadError{ViewManifestReadErrorKind::Invalid, {}, parsed.error()});
  return std::move(*parsed);
}

kelo::Result<void, ViewManifestExportError> export_view_manifest(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                                 const ViewManifestExport& request) {
  const auto& [view, target, overwrite] = request;
  // A host without one of the directories has nothing there to protect.
  std::vector<dest_guard::ProtectedRoot> roots;
  for (auto dir : {host.app_data_dir(), host.app_config_dir(), host.app_log_dir()})
    if (dir) roots.emplace_back(std::move(dir));
  // The lambda borrows the request and `roots` by reference, so both must outlive the task. The
  // result has two layers: the outer one tells whether the task finished, the inner one whether
  // the export worked.
  auto joined = runtime.run_blocking([&] { return write_manifest_to(target, view, overwrite, roots); });
  if (!joined) return kelo::err(manifest_export_error(ViewManifestExportErrorKind::JoinFailure));
  if (!*joined) {
    // A refused destination is logged twice under the same event, first by write_manifest_to with
    // its stage and reason, then here with the general code.
    kelo::log::error(kLogTarget, "view manifest export failed",
                     {{"event", "view_manifest_export_failed"},
                      {"error_kind", std::string(manifest_export_code(joined->error().kind))}});
  }
  return std::move(*joined);
}

kelo::Result<SavedView, ViewManifestReadError> read_view_manifest(kelo::runtime::Runtime& runtime,
                                                                  const fs::path& source) {
  auto joined = runtime.run_blocking([&] { return read_manifest_from(source); });
  if (!joined) return kelo::err(ViewManifestReadError{ViewManifestReadErrorKind::JoinFailure, {}, {}});
  if (!*joined) {
    // read_manifest_from returns only Invalid or Unreadable, so two names cover its failures;
    // JoinFailure has already returned above.
    const bool invalid = joined->error().kind == ViewManifestReadErrorKind::Invalid;
    kelo::log::warn(kLogTarget, "view manifest read failed",
                    {{"event", "view_manifest_read_failed"}, {"error_kind", invalid ? "invalid" : "unreadable"}});
  }
  return std::move(*joined);
}

}  // namespace kelo_core::plugins::prefs::view_manifest_files
