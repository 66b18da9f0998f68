/*
 * Lists directories and reads files below an import root for three entry points that take root and
 * path as text. Both are first made canonical, and the path must lie within the root. The work
 * then runs on the blocking pool, where the canonical path is opened from "/" downwards without
 * following links, so a component replaced by a link after the check makes the open fail instead
 * of leading outside. Failures travel back as ImportReadError values and are logged in the entry
 * points.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/fd_io.hpp"
#include "kelo_format/fs_walk.hpp"

namespace kelo_core::plugins::vault_unlock::import_read {

namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;
using kelo_format::fs_walk::Fd;
using Kind = ImportReadErrorKind;

// Carries no reason: a relative path, one that does not resolve and one outside the root look
// alike to the caller.
kelo::Unexpected<ImportReadError> rejected() { return kelo::err(ImportReadError{Kind::PathRejected}); }
kelo::Unexpected<ImportReadError> io_errno(int errnum) {
  return kelo::err(ImportReadError::io_failure(kelo_format::from_errno(errnum)));
}

// canonical needs the whole path to exist, so a missing file, a dangling link and a cycle of links
// all give nullopt.
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  auto resolved = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Walks a canonical path from "/" one component at a time, never following
// a link: each directory on the way is opened O_NOFOLLOW. The open
// directory holding the last component and that component's name; an empty
// name for "/" itself. -1 in `parent` with errno on failure.
struct Walked {
  Fd parent;
  std::string name;
};
Walked walk_to_parent(const fs::path& resolved) {
  Walked w;
  std::vector<std::string> parts;
  for (const auto& part : resolved.relative_path()) parts.push_back(part.string());
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || parts.empty()) {
    w.parent = std::move(dir);
    return w;
  }
  // Stops before the last component, since the callers differ in whether it must be a directory or
  // a regular file. For "/a/b/c", a and b are opened and "c" is returned as the name.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(kelo_format::fs_walk::open_dir_at(dir.get(), parts[i]));
    if (next.get() < 0) return w;
    dir = std::move(next);
  }
  w.parent = std::move(dir);
  w.name = parts.back();
  return w;
}

// The resolved directory, open for listing; -1 with errno.
int open_resolved_dir(const fs::path& resolved) {
  Walked w = walk_to_parent(resolved);
  if (w.parent.get() < 0) return -1;
  // w closes its descriptor on return, so the caller needs a duplicate of its own.
  if (w.name.empty()) return ::dup(w.parent.get());  // the root directory "/"
  return kelo_format::fs_walk::open_dir_at(w.parent.get(), w.name);
}

// The first 16 of the 32 digest bytes, as 32 hex digits. The key is taken from the canonical path,
// so two links to one place get the same key and a follower can notice the repeat.
std::string key_of(const fs::path& target) {
  const std::string& raw = target.native();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  return kelo::hex::encode_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

nlohmann::ordered_json link_json(const EntryLink& link) {
  switch (link.status) {
    case LinkStatus::Followable: return {{"status", "followable"}, {"target_key", link.target_key}};
    case LinkStatus::Outside: return {{"status", "outside"}};
    case LinkStatus::Loop: return {{"status", "loop"}};
    // Leaves the switch so that the last return also covers a value outside the enum.
    case LinkStatus::Broken: break;
  }
  return {{"status", "broken"}};
}

// One WARN per failed call, carrying only its fields.
template <class T>
ImportReadResult<T> logged(ImportReadResult<T> result, std::string_view stage) {
  if (!result)
    kelo::log::warn(kImportReadTarget, "",
                    {{"event", "import_read_failed"}, {"stage", stage}, {"kind", debug_form(result.error())}});
  return result;
}

}  // namespace

std::string_view to_string(ImportReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ImportReadErrorKind, KELO_IMPORT_READ_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const ImportReadError& e) {
  nlohmann::json j{{"kind", std::string(to_string(e.kind))}};
  if (e.kind == Kind::Io) j["io_error_kind"] = e.io;
  return j;
}

std::string debug_form(const ImportReadError& e) {
  if (e.kind != Kind::Io) return std::string(to_string(e.kind));
  return "Io { io_error_kind: " + std::string(kelo_format::to_string(e.io)) + " }";
}

std::string to_json_text(const std::vector<ImportDirEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ImportDirEntry& e : entries) {
    out.push_back({{"name", e.name}, {"is_dir", e.is_dir}, {"link", e.link ? link_json(*e.link) : nullptr}});
  }
  // Invalid UTF-8 is replaced in the output, where the default handler would throw. The ordered
  // type keeps the fields in the order written above.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares whole components, so "/a/bc" is not within "/a/b", and a path is within itself. Nothing
// is resolved here: both arguments must already be canonical, or a ".." or a link would defeat the
// test.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

ImportReadResult<ResolvedPair> validate_within_root_pair(std::string_view root, std::string_view path) {
  const fs::path root_path(root), request(path);
  // A relative path would be resolved against the process's working directory.
  if (!root_path.is_absolute() || !request.is_absolute()) return rejected();
  auto resolved_root = resolve(root_path);
  if (!resolved_root) return rejected();
  auto resolved = resolve(request);
  // The test is on the target: a link below the root passes if it leads to a place within the
  // root, and the pair then holds that place, not the link.
  if (!resolved || !within(*resolved, *resolved_root)) return rejected();
  return ResolvedPair{std::move(*resolved_root), std::move(*resolved)};
}

// The bool tells whether the target is a directory, and is true for Followable alone. dir and root
// must be canonical.
std::pair<bool, EntryLink> classify_link(const fs::path& link, const fs::path& dir, const fs::path& root) {
  const auto target = resolve(link);
  if (!target) return {false, EntryLink{LinkStatus::Broken, {}}};
  if (!within(*target, root)) return {false, EntryLink{LinkStatus::Outside, {}}};
  // A target that is dir itself or one of its ancestors would bring a follower back here: in
  // "/r/a/b", a link to "/r/a" is a Loop, one to "/r/c" is not. A link that only leads to itself
  // never resolves and is Broken.
  if (within(dir, *target)) return {false, EntryLink{LinkStatus::Loop, {}}};
  // The canonical target holds no link, so its own type is the one a
  // follower would meet.
  struct stat st{};
  const bool is_dir = ::lstat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return {is_dir, EntryLink{LinkStatus::Followable, key_of(*target)}};
}

ImportReadResult<std::vector<ImportDirEntry>> read_dir_of_import_root(const fs::path& dir, const fs::path& root) {
  Fd listed(open_resolved_dir(dir));
  if (listed.get() < 0) return io_errno(errno);
  std::vector<std::string> names;
  int entry_error = 0;
  // Errors arrive in two ways, as the return value and in entry_error. Either one fails the call,
  // so a partial listing is never taken for a whole one.
  if (const int e = kelo_format::fs_walk::list_names(listed.get(), names, entry_error)) return io_errno(e);
  if (entry_error != 0) return io_errno(entry_error);
  std::vector<ImportDirEntry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    // The decoded name is for the caller; the lookups below use the raw bytes, as a lossy name may
    // not match the file.
    ImportDirEntry entry{kelo::utf8::decode_lossy(name), false, std::nullopt};
    struct stat st{};
    // An entry that cannot be examined, such as one just deleted, stays in the list as a
    // non-directory without a link.
    if (::fstatat(listed.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        auto [is_dir, link] = classify_link(dir / name, dir, root);
        entry.is_dir = is_dir;
        entry.link = std::move(link);
      } else {
        entry.is_dir = S_ISDIR(st.st_mode);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The whole regular file at the resolved path, at most `cap` bytes, read
// without following a link on the way.
ImportReadResult<kelo::SecretBytes> read_bounded(const fs::path& path, std::uint64_t cap) {
  Walked w = walk_to_parent(path);
  if (w.parent.get() < 0) return io_errno(errno);
  if (w.name.empty()) return io_errno(EISDIR);  // "/" itself
  Fd file(kelo_format::open_regular_file_at(w.parent.get(), w.name, O_RDONLY));
  if (file.get() < 0) return io_errno(errno);
  struct stat st{};
  // Asked of the open descriptor, so size and content belong to the same file.
  if (::fstat(file.get(), &st) != 0) return io_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return kelo::err(ImportReadError{Kind::TooLarge});
  // Bounded by the cap even when the file grows while it is read.
  kelo::SecretBytes buffer(static_cast<std::size_t>(size) + 1);
  // The buffer has one byte more than the reported size, so a file that did not grow reaches its
  // end without a resize.
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means the file outgrew its reported size. With cap 100 and size 10, the 11
    // bytes fill up and the buffer grows to min(101, 11 * 2 + 4096) = 101; if those fill too, the
    // file is over the cap. The buffer never exceeds cap + 1.
    if (filled == buffer.size()) {
      if (filled > cap) return kelo::err(ImportReadError{Kind::TooLarge});
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, filled * 2 + 4096)));
    }
    const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > cap) return kelo::err(ImportReadError{Kind::TooLarge});
  buffer.resize(filled);
  return buffer;
}

// The path as given, below the given root, names the same place as its
// resolved form below the resolved root: no link (and no ".." through one)
// on the way down from the root.
bool no_link_below_root(std::string_view root, std::string_view path, const ResolvedPair& resolved) {
  const auto trimmed = [](std::string_view p) {
    // "/r/x/" normalizes with an empty last component, which is dropped so that it equals "/r/x";
    // "/" stays as it is.
    fs::path n = fs::path(p).lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  const fs::path given = trimmed(path).lexically_relative(trimmed(root));
  if (given.empty() || *given.begin() == "..") return false;
  // The root itself may be reached through a link, as only the parts below it are compared. With
  // "/r" leading to "/data", "/r/a/b" gives "a/b" on both sides; if a links to c, the resolved
  // side is "c/b" and the answer is false.
  return given == resolved.path.lexically_relative(resolved.root);
}

}  // namespace

ImportReadResult<kelo::SecretString> read_one_import_file(const fs::path& path, std::uint64_t cap) {
  auto read = read_bounded(path, cap);
  if (!read) return kelo::err(read.error());
  const std::span<const std::uint8_t> bytes(read->data(), read->size());
  // One invalid sequence fails the whole file; content is not decoded lossily as directory names
  // are.
  if (!kelo::utf8::is_valid(bytes)) return kelo::err(ImportReadError{Kind::NotUtf8});
  return kelo::SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ImportReadResult<std::vector<ImportDirEntry>> import_read_dir(kelo::runtime::Runtime& runtime, std::string_view root,
                                                              std::string_view path) {
  auto pair = validate_within_root_pair(root, path);
  if (!pair) return logged<std::vector<ImportDirEntry>>(kelo::err(pair.error()), "read_dir");
  auto task = runtime.run_blocking([&] { return read_dir_of_import_root(pair->path, pair->root); });
  // No task result at all is reported as EIO; an error from the listing itself is inside *task.
  if (!task) return logged<std::vector<ImportDirEntry>>(io_errno(EIO), "read_dir");
  return logged(std::move(*task), "read_dir");
}

ImportReadResult<kelo::SecretString> import_read_file(kelo::runtime::Runtime& runtime, std::string_view root,
                                                      std::string_view path) {
  auto pair = validate_within_root_pair(root, path);
  if (!pair) return logged<kelo::SecretString>(kelo::err(pair.error()), "read_file");
  // Without a cap argument, the declared default applies.
  auto task = runtime.run_blocking([&] { return read_one_import_file(pair->path); });
  if (!task) return logged<kelo::SecretString>(io_errno(EIO), "read_file");
  return logged(std::move(*task), "read_file");
}

ImportReadResult<kelo::SecretBytes> import_read_embedded_file(kelo::runtime::Runtime& runtime, std::string_view root,
                                                              std::string_view path, std::uint64_t cap) {
  auto pair = validate_within_root_pair(root, path);
  if (!pair) return logged<kelo::SecretBytes>(kelo::err(pair.error()), "read_attachment");
  // Stricter than the two calls above: a link is refused even when its target lies within the
  // root, and before anything is opened.
  if (!no_link_below_root(root, path, *pair)) return logged<kelo::SecretBytes>(rejected(), "read_attachment");
  auto task = runtime.run_blocking([&] { return read_bounded(pair->path, cap); });
  if (!task) return logged<kelo::SecretBytes>(io_errno(EIO), "read_attachment");
  return logged(std::move(*task), "read_attachment");
}

}  // namespace kelo_core::plugins::vault_unlock::import_read
