// Calendar text files moved between the web UI and a path the user chose:
// the plugin "text-file". The text is carried unchanged, never parsed, and
// never lands in (or is read from) the application's own directories.
//
// Log events under kelo_desktop_lib::plugins::text_file::commands; they carry
// sizes and error codes, never the path or the text.
//
// Thread safety: the file work blocks; the commands run it on the blocking
// pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/app_dirs.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace desktop::text_file {

inline constexpr std::string_view kLogTarget = "kelo_desktop_lib::plugins::text_file::commands";

// Both directions; a text of exactly this many bytes passes.
inline constexpr std::size_t kMaxTextBytes = 1'048'576;

#define KELO_TEXT_FILE_ERROR_KINDS(X) \
  X(InvalidDestination) X(TargetAlreadyExists) X(TooLarge) X(NotUtf8) X(Io) X(JoinFailure)
enum class TextFileErrorKind : std::uint8_t { KELO_TEXT_FILE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(TextFileErrorKind kind) noexcept;
// The failure event's code; empty for JoinFailure, which is not logged.
std::string_view log_code(TextFileErrorKind kind) noexcept;

struct TextFileError {
  TextFileErrorKind kind = TextFileErrorKind::Io;
  // Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  friend bool operator==(const TextFileError& a, const TextFileError& b) noexcept {
    return a.kind == b.kind && (a.kind != TextFileErrorKind::Io || a.io == b.io);
  }
};

// {"kind": K}, with "detail": the IoFailureKind name for Io only.
nlohmann::json to_json_value(const TextFileError& e);

template <class T>
using TextFileResult = kelo::Result<T, TextFileError>;

struct ImportedText {
  std::string name;  // the path's last component
  std::string content;
};
// {"name": ..., "content": ...}, in this order.
std::string to_json_text(const ImportedText& t);

// The data, log and config directories, each none when unresolved.
std::vector<kelo_format::dest_guard::ProtectedRoot> protected_stores(const AppDirs& dirs);

// The file work, blocking. The checks run in this order: size, extension
// (".ics" in any ASCII case), containment, then the write through the
// atomic unclobbered write with `overwrite` honoured.
TextFileResult<void> write_text_to(const std::filesystem::path& target, std::string_view content, bool overwrite,
                                   std::span<const kelo_format::dest_guard::ProtectedRoot> protected_list);
// Extension and containment before the open; the open never waits (a FIFO,
// socket or device is Io Other) and at most one byte over the cap is read.
TextFileResult<ImportedText> read_text_from(const std::filesystem::path& target,
                                            std::span<const kelo_format::dest_guard::ProtectedRoot> protected_list);

struct ExportTextFileRequest {
  std::filesystem::path target;
  std::string content;
  bool overwrite = false;
};

// The commands: the file work on the blocking pool, its outcome logged.
TextFileResult<void> export_text_file(kelo::runtime::Runtime& runtime, const AppDirs& dirs,
                                      const ExportTextFileRequest& request);
TextFileResult<ImportedText> import_text_file(kelo::runtime::Runtime& runtime, const AppDirs& dirs,
                                              const std::filesystem::path& target);

}  // namespace desktop::text_file
