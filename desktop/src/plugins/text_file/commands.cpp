/*
 * Exports and imports the text of a chosen .ics file. export_text_file and import_text_file
 * collect the protected roots, run write_text_to or read_text_from through run_blocking and pass
 * the outcome to logged. Both workers check the destination before they touch the disk, then clear
 * stale temporaries beside it. Errors travel as a TextFileError, whose I/O detail reaches the JSON
 * answer only for the kind Io. The log receives event names, error codes and byte counts, not the
 * path or the text.
 */
#include "desktop/plugins/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/fd_io.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"

namespace fs = std::filesystem;
namespace dest_guard = kelo_format::dest_guard;

namespace desktop::text_file {

namespace {

TextFileError failure(TextFileErrorKind kind) { return {kind}; }
TextFileError io_failure(kelo_format::IoFailureKind io) { return {TextFileErrorKind::Io, io}; }

// A leading dot starts no extension, so ".ics" alone has none.
bool has_ics_extension(const fs::path& target) {
  // "Plan.ICS" passes, while "plan.ics.txt" fails because only the last extension counts. The
  // length test comes first so that the loop can index three characters after the dot. Case is
  // folded by hand for ASCII, so the locale has no say.
  const std::string ext = target.filename().extension().string();
  if (ext.size() != 4 || ext[0] != '.') return false;
  constexpr std::string_view want = "ics";
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = ext[i + 1];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != want[i]) return false;
  }
  return true;
}

// The system calls stop at a NUL: the file touched would not be the one
// whose parent was checked.
bool destination_allowed(const fs::path& target, std::span<const dest_guard::ProtectedRoot> protected_list) {
  if (target.native().find('\0') != std::string::npos) return false;
  // Comparing with Allowed, rather than with the refusals, means that a verdict added later is
  // refused until it is handled here.
  return has_ics_extension(target) &&
         dest_guard::containment_refused(target, protected_list) == dest_guard::ContainmentVerdict::Allowed;
}

// Hands the result through unchanged after logging it. A JoinFailure is not logged here. The byte
// count appears only on success, and failure_is_error picks the level: exports fail as errors,
// imports as warnings.
template <class T>
TextFileResult<T> logged(TextFileResult<T> result, std::string_view done, std::string_view failed, bool failure_is_error,
                         std::size_t bytes) {
  if (result) {
    kelo::log::info(kLogTarget, "", {{"event", done}, {"bytes", bytes}});
  } else if (result.error().kind != TextFileErrorKind::JoinFailure) {
    const kelo::log::Fields fields{{"event", failed}, {"error_kind", log_code(result.error().kind)}};
    if (failure_is_error) kelo::log::error(kLogTarget, "", fields);
    else kelo::log::warn(kLogTarget, "", fields);
  }
  return result;
}

}  // namespace

std::string_view to_string(TextFileErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(TextFileErrorKind, KELO_TEXT_FILE_ERROR_KINDS).name(kind, "Io");
}

std::string_view log_code(TextFileErrorKind kind) noexcept {
  // There is no default case, so a compiler can point out a new kind that lacks a code. The empty
  // code of JoinFailure does not reach the log, because logged skips that kind. The return after
  // the switch covers values outside the enumeration.
  switch (kind) {
    case TextFileErrorKind::InvalidDestination: return "invalid_destination";
    case TextFileErrorKind::TargetAlreadyExists: return "target_already_exists";
    case TextFileErrorKind::TooLarge: return "too_large";
    case TextFileErrorKind::NotUtf8: return "not_utf8";
    case TextFileErrorKind::Io: return "io_failure";
    case TextFileErrorKind::JoinFailure: return "";
  }
  return "io_failure";
}

nlohmann::json to_json_value(const TextFileError& e) {
  if (e.kind == TextFileErrorKind::Io) return kelo::command_error_json(to_string(e.kind), kelo_format::to_string(e.io));
  return kelo::command_error_json(to_string(e.kind));
}

std::string to_json_text(const ImportedText& t) {
  nlohmann::ordered_json j;
  j["name"] = t.name;
  j["content"] = t.content;
  return j.dump();
}

// Resolved from dirs for each export and import, so a store added to kGuardedStores is covered in
// both directions without a change here.
std::vector<dest_guard::ProtectedRoot> protected_stores(const AppDirs& dirs) {
  std::vector<dest_guard::ProtectedRoot> out;
  for (auto store : diagnostics::kGuardedStores) out.push_back(diagnostics::resolve(store, dirs));
  return out;
}

TextFileResult<void> write_text_to(const fs::path& target, std::string_view content, bool overwrite,
                                   std::span<const dest_guard::ProtectedRoot> protected_list) {
  // Counts bytes, not characters; a text of exactly kMaxTextBytes is accepted. Failing here leaves
  // the disk untouched.
  if (content.size() > kMaxTextBytes) return kelo::err(failure(TextFileErrorKind::TooLarge));
  // Must come before the cleanup below, which deletes files next to the target and so may run only
  // beside an allowed one.
  if (!destination_allowed(target, protected_list)) return kelo::err(failure(TextFileErrorKind::InvalidDestination));
  // What an earlier save killed before its rename left beside the file.
  (void)kelo_format::atomic_write::remove_stale_unclobbered_temporaries(target);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  auto written = kelo_format::atomic_write::atomic_write_unclobbered(target, {bytes, content.size()}, overwrite);
  if (written) return {};
  const std::error_code& code = written.error().code();
  // Split off from the other I/O errors so that the caller can tell a file already in the way from
  // a failing disk. With overwrite false, an existing target is expected to end here.
  if (code == std::errc::file_exists) return kelo::err(failure(TextFileErrorKind::TargetAlreadyExists));
  return kelo::err(io_failure(kelo_format::from_io_error_kind(code)));
}

TextFileResult<ImportedText> read_text_from(const fs::path& target,
                                            std::span<const dest_guard::ProtectedRoot> protected_list) {
  // Reading is held to the same destination rule as writing, both to keep guarded stores from
  // being imported and because the cleanup that follows deletes files.
  if (!destination_allowed(target, protected_list)) return kelo::err(failure(TextFileErrorKind::InvalidDestination));
  (void)kelo_format::atomic_write::remove_stale_unclobbered_temporaries(target);
  // Never waits for a FIFO's writer and never reads through a link the user
  // did not choose as the file itself into a guarded store.
  const int fd = kelo_format::open_regular_file(target, O_RDONLY);
  // errno has to be read before another call can change it.
  if (fd < 0) return kelo::err(io_failure(kelo_format::from_errno(errno)));
  // One byte more than the limit tells a full file from one that is too long. If the limit were
  // 10, a 10-byte file would end with got = 10 and pass, while a 12-byte file would fill all 11
  // bytes and be refused, its rest unread.
  std::string content(kMaxTextBytes + 1, '\0');
  std::size_t got = 0;
  int read_errno = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    // A signal interrupted the call before data arrived, so it is simply repeated. Short reads are
    // normal too; the loop carries on from got until end of file or a full buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because the close after the loop may overwrite errno.
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_errno != 0) return kelo::err(io_failure(kelo_format::from_errno(read_errno)));
  if (got > kMaxTextBytes) return kelo::err(failure(TextFileErrorKind::TooLarge));
  // Cuts off the unused zero bytes, which would otherwise pass as valid UTF-8 and end up in the
  // content.
  content.resize(got);
  // to_json_text relies on this for the content: dump() throws on a string that is not valid
  // UTF-8.
  if (!kelo::utf8::is_valid(content)) return kelo::err(failure(TextFileErrorKind::NotUtf8));
  return ImportedText{target.filename().string(), std::move(content)};
}

TextFileResult<void> export_text_file(kelo::runtime::Runtime& runtime, const AppDirs& dirs,
                                      const ExportTextFileRequest& request) {
  const auto roots = protected_stores(dirs);
  // The lambda borrows roots and request, so both must stay alive until the work has ended. The
  // outer result tells whether the work ran to its end, the inner one whether the write succeeded.
  auto joined = runtime.run_blocking([&] { return write_text_to(request.target, request.content, request.overwrite, roots); });
  if (!joined) return kelo::err(failure(TextFileErrorKind::JoinFailure));
  return logged(std::move(*joined), "text_file_exported", "text_file_export_failed", true, request.content.size());
}

TextFileResult<ImportedText> import_text_file(kelo::runtime::Runtime& runtime, const AppDirs& dirs,
                                              const fs::path& target) {
  const auto roots = protected_stores(dirs);
  auto joined = runtime.run_blocking([&] { return read_text_from(target, roots); });
  if (!joined) return kelo::err(failure(TextFileErrorKind::JoinFailure));
  // Taken in a statement of its own, before the move: inside the call below, the order in which
  // arguments are evaluated is not fixed, and the content could already be gone. A failed import
  // counts as 0.
  const std::size_t bytes = *joined ? (*joined)->content.size() : 0;
  return logged(std::move(*joined), "text_file_imported", "text_file_import_failed", false, bytes);
}

}  // namespace desktop::text_file
