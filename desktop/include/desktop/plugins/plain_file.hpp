// Markdown files outside any vault ("plain files"): the file on disk is the
// user's only copy, so nothing of it is sealed, indexed or synced. The
// registry hands out numbered handles to open files; a save replaces the
// file whole (a temporary beside it renamed over it), keeps its line
// endings and permission bits, and refuses when another program changed the
// file since the editor's base version. The device-wide gate in
// "plain-file.json" allows or forbids opening; open handles keep working
// when it is turned off.
//
// Every file is opened once, never through a link at its last component,
// and read bounded by the 64 MiB limit. A copy saved elsewhere never lands
// inside the application's own directories.
//
// Thread safety: PlainFileRegistry is not; SharedPlainFileRegistry is its
// one mutex, held over every operation including its file I/O (lock order:
// a leaf, taken after every core lock, never while a dialog is open). The
// gate has no state. Everything here blocks; callers use the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::plain_file {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;
inline constexpr int kTempAttempts = 16;
inline constexpr std::uint32_t kNewFileMode = 0600;
inline constexpr const char* kGateFileName = "plain-file.json";
inline constexpr const char* kOpenedEvent = "plain-file:opened";

#define KELO_PLAIN_FILE_ERROR_KINDS(X) \
  X(gate_off)                          \
  X(unsupported_extension)             \
  X(not_a_file)                        \
  X(not_utf8)                          \
  X(too_large)                         \
  X(conflict)                          \
  X(unknown_handle)                    \
  X(io)                                \
  X(invalid_destination)
struct PlainFileError {
  enum class Kind : std::uint8_t { KELO_PLAIN_FILE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::io;
  kelo_format::IoFailureKind detail = kelo_format::IoFailureKind::Other;  // io only

  static PlainFileError of(Kind k) { return {k, kelo_format::IoFailureKind::Other}; }
  static PlainFileError io(kelo_format::IoFailureKind k) { return {Kind::io, k}; }
  static PlainFileError io(const std::error_code& ec);
  friend bool operator==(const PlainFileError&, const PlainFileError&) = default;
};
// {"kind":"conflict"}, {"kind":"io","detail":"NotFound"}.
std::string to_json_text(const PlainFileError& e);

template <class T>
using PlainResult = kelo::Result<T, PlainFileError>;

struct OpenedFile {
  std::uint64_t handle = 0;
  std::string name;
  std::string content;  // editor text: line feeds only
  std::string base_hash;
  friend bool operator==(const OpenedFile&, const OpenedFile&) = default;
};
// {"handle","name","content","baseHash"} in this order.
std::string to_json_text(const OpenedFile& f);
std::string to_json_text(const std::vector<OpenedFile>& files);

struct FileContent {
  std::string content;
  std::string base_hash;
  friend bool operator==(const FileContent&, const FileContent&) = default;
};
// {"content","baseHash"} in this order.
std::string to_json_text(const FileContent& c);

// ---- the gate ----

struct PlainFileGateError {
  kelo_format::IoFailureKind detail = kelo_format::IoFailureKind::Other;
  friend bool operator==(const PlainFileGateError&, const PlainFileGateError&) = default;
};
// {"kind":"Io","detail":"PermissionDenied"}.
std::string to_json_text(const PlainFileGateError& e);

fs::path gate_path(const fs::path& config_dir);
// On when the file does not exist; off when it cannot be read, is not one
// JSON object, or its "enabled" is missing, twice or not a boolean.
bool read_gate(const fs::path& gate_file);
// Creates the parent directories, then replaces the file atomically with
// exactly {"enabled":true} or {"enabled":false}.
kelo::Result<void, PlainFileGateError> write_gate(const fs::path& gate_file, bool enabled);

// ---- the pure rules ----

// "md" or "markdown" in any ASCII case; a name whose only dot leads has none.
bool extension_allowed(const fs::path& path);
// At least one line feed, and every line feed right after a carriage return.
bool detect_crlf(std::string_view bytes);
// CRLF to LF, then every remaining CR to LF.
std::string to_editor_text(std::string_view text);
// SHA-256 as 64 lower-case hex digits.
std::string hash_bytes(std::string_view bytes);
// A file URL with no host or "localhost" gives its decoded path; any other
// text is the path itself.
fs::path path_from_input(std::string_view input);

// The checks before an open, in order: the gate, the extension of the given
// path, its canonical form, a regular file, the canonical extension, the
// size. Gives the canonical path.
PlainResult<fs::path> resolve_openable(const fs::path& config_dir, const fs::path& path);

// The file a save expects to replace, as its inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Writes `bytes` to a fresh temporary ".<name>.<pid>-<n>.kelo-tmp" beside
// `target` (16 attempts), 0600 or exactly `mode` when `keep_mode`, flushes
// it and renames it over the target. With `expected`, the rename happens
// only while the target still is that file; else `conflict`.
PlainResult<void> write_atomic_mode(const fs::path& target, std::string_view bytes, bool keep_mode,
                                    std::uint32_t mode, std::optional<FileIdentity> expected = std::nullopt);

class PlainFileRegistry {
 public:
  PlainResult<OpenedFile> open(const fs::path& config_dir, const fs::path& path);
  PlainResult<FileContent> read(std::uint64_t id);
  // The new base hash.
  PlainResult<std::string> write(std::uint64_t id, std::string_view text, std::string_view expected_base);
  // The copy's file name. A destination inside one of `guarded` (or one
  // that cannot be checked) is refused as invalid_destination.
  PlainResult<std::string> write_copy(std::uint64_t id, std::string_view text, const fs::path& destination,
                                      std::span<const kelo_format::dest_guard::ProtectedRoot> guarded);
  PlainResult<std::string> copy_name(std::uint64_t id) const;
  void close(std::uint64_t id);
  std::vector<OpenedFile> take_unclaimed();

 private:
  struct HandleEntry {
    fs::path path;
    bool crlf = false;
  };
  std::vector<std::uint64_t> unclaimed_;
  std::map<std::uint64_t, HandleEntry> entries_;
  std::uint64_t next_id_ = 0;
};

// The managed registry behind its one mutex. An operation that throws under
// the lock breaks it for the rest of the run: every later one gives io
// "Other".
class SharedPlainFileRegistry {
 public:
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<PlainFileRegistry&>())) {
    std::lock_guard lock(mu_);
    if (broken_) return kelo::err(PlainFileError::io(kelo_format::IoFailureKind::Other));
    try {
      return f(registry_);
    } catch (...) {
      broken_ = true;
      return kelo::err(PlainFileError::io(kelo_format::IoFailureKind::Other));
    }
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
  PlainFileRegistry registry_;
};

// Opens the first path of the list that opens and announces it to the
// window "main" ("plain-file:opened" with the OpenedFile); the error of the
// last path tried when none opens. An empty list reads nothing. Blocking.
PlainResult<void> ingest_paths_reporting(App& app, const AppDirs& dirs, const std::vector<std::string>& paths);

// The opener of files named at start or by a second launch: ingests them
// and drops the outcome (a file that does not open simply does not show).
std::function<void(App&, const std::vector<std::string>&)> command_line_opener(AppDirs dirs);

}  // namespace desktop::plain_file
