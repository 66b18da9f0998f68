#include "desktop/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace desktop::update {

namespace fs = std::filesystem;

namespace {

kelo::Result<void, InstallFailure> install_io_failure(int err) {
  return kelo::err(InstallFailure{InstallError::Io, kelo_format::from_errno(err)});
}

kelo::Result<void, InstallFailure> install_bad_package() { return kelo::err(InstallFailure{InstallError::BadPackage}); }

fs::path install_sibling(const fs::path& install_dir, std::string_view suffix) {
  return install_dir.parent_path() / ("." + install_dir.filename().string() + std::string(suffix));
}

// Removes a leftover of an earlier install; never follows a link in it.
bool install_remove_leftover(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

// An entry's name inside the package: normalised, with a trailing slash
// dropped ("l/" is unpacked as "l", and its link is checked from where it
// lands); none for a name that leaves the top or cannot be recorded.
std::optional<fs::path> install_entry_name(const char* name) {
  if (!name || !*name) return std::nullopt;
  const std::string_view text(name);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  fs::path rel = fs::path(text).lexically_normal();
  if (!rel.empty() && rel.filename().empty()) rel = rel.parent_path();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// The package's links by name (generic form, as in install_entry_name).
using LinkTable = std::map<std::string, std::string>;

constexpr std::size_t kMaxLinkHops = 40;  // the kernel's own bound

// Whether `link`, followed through the links unpacked so far, stays inside
// the package's top. A name that is no link yet is walked as a directory;
// a loop or a chain past the kernel's bound is refused like an escape.
bool install_link_stays_inside(const LinkTable& links, const std::string& link) {
  std::vector<std::string> at;  // where the walk stands, from the top
  std::deque<std::string> todo;
  const auto prepend = [&todo](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p) parts.push_back(c.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  const auto found = links.find(link);
  if (found == links.end()) return false;
  if (fs::path(found->second).is_absolute()) return false;
  prepend(fs::path(found->second));
  prepend(fs::path(link).parent_path());
  std::size_t hops = 0;
  std::string joined;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    if (c.find('/') != std::string::npos) return false;  // a root component
    at.push_back(std::move(c));
    joined.clear();
    for (const auto& part : at) joined += (joined.empty() ? "" : "/") + part;
    const auto next = links.find(joined);
    if (next == links.end()) continue;
    if (++hops > kMaxLinkHops || fs::path(next->second).is_absolute()) return false;
    at.pop_back();
    prepend(fs::path(next->second));
  }
  return true;
}

// Unpacks the package into `staging`; `names` receives every name it
// placed there.
kelo::Result<void, InstallFailure> install_unpack(const fs::path& staging, std::span<const std::uint8_t> package,
                                                  std::set<std::string>& names) {
  using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
  using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
  ReadPtr in(archive_read_new(), &archive_read_free);
  WritePtr out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return install_io_failure(ENOMEM);
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_filter_none(in.get());
  archive_read_support_filter_gzip(in.get());
  // Entry names are checked below and placed under the staging directory
  // by an absolute path, so libarchive's own absolute-path guard stays off.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) return install_bad_package();
  std::uint64_t entries = 0;
  std::uint64_t written = 0;
  LinkTable links;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK || ++entries > kMaxPackageEntries) return install_bad_package();
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return install_bad_package();
    if (archive_entry_hardlink(entry) != nullptr) return install_bad_package();
    const auto rel = install_entry_name(archive_entry_pathname(entry));
    if (!rel) return install_bad_package();
    if (*rel == ".") {
      if (type != AE_IFDIR) return install_bad_package();
      continue;  // the top itself: the staging directory
    }
    const std::string key = rel->generic_string();
    // Links may point only inside the package, followed through the links
    // it holds: checked against the tree as unpacked so far here, and
    // against the whole tree once every entry is in.
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target || links.contains(key)) return install_bad_package();
      links.emplace(key, target);
      if (!install_link_stays_inside(links, key)) return install_bad_package();
    }
    // Directories the archive leaves implicit are the package's too.
    for (fs::path p = *rel; !p.empty(); p = p.parent_path()) names.insert(p.generic_string());
    const std::string dest = (staging / *rel).string();
    archive_entry_set_pathname(entry, dest.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return install_bad_package();
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return install_bad_package();
        written += size;
        if (written > kMaxUnpackedBytes) return install_bad_package();
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) return install_io_failure(EIO);
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return install_io_failure(EIO);
  }
  if (entries == 0) return install_bad_package();
  if (archive_write_close(out.get()) != ARCHIVE_OK) return install_io_failure(EIO);
  // A later link can move where an earlier one leads ("out -> x/.." before
  // "x -> d/up").
  for (const auto& [name, target] : links) {
    if (!install_link_stays_inside(links, name)) return install_bad_package();
  }
  return {};
}

// The names the last install put in its directory, read back; none when
// there is no readable record.
std::optional<std::set<std::string>> install_read_record(const fs::path& install_dir) {
  const int fd = ::open((install_dir / kInstallRecordName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxInstallRecordBytes) {
      ok = false;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::set<std::string> names;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;  // an unfinished last line is no name
    if (end > at) names.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// Writes the record of what this install puts in place into the staged
// tree; whatever the package held under that name is replaced.
kelo::Result<void, InstallFailure> install_write_record(const fs::path& staging, const std::set<std::string>& names) {
  const fs::path path = staging / kInstallRecordName;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (fs::is_directory(st)) return install_bad_package();
  if (fs::exists(st) && ::unlink(path.c_str()) != 0) return install_io_failure(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return install_io_failure(errno);
  std::string text;
  for (const auto& n : names) {
    if (n != kInstallRecordName) text += n + "\n";
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return install_io_failure(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// Whether everything in `install_dir` is the program's: named by the new
// package or by the record of the install before. Links are not followed.
// A directory holding anything else (the program unpacked into
// ~/.local/bin beside other tools) is not the program's to replace.
bool install_dir_is_owned(const fs::path& install_dir, const std::set<std::string>& package_names) {
  const auto recorded = install_read_record(install_dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(install_dir, fs::directory_options::none, ec);
  if (ec) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string rel = it->path().lexically_relative(install_dir).generic_string();
    if (rel == kInstallRecordName || package_names.contains(rel)) continue;
    if (recorded && recorded->contains(rel)) continue;
    return false;
  }
  return !ec;
}

void install_sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Flushes every file and directory of the unpacked tree (links are not
// followed), so the exchange never publishes a tree still in the page cache.
void install_sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
  install_sync_dir(root);
}

}  // namespace

kelo::Result<void, InstallFailure> install_package(const fs::path& install_dir, std::span<const std::uint8_t> package,
                                                   const std::function<void(InstallStep)>& at_step,
                                                   std::string_view required_program) {
  const auto step = [&](InstallStep s) {
    if (at_step) at_step(s);
  };
  const fs::path parent = install_dir.parent_path();
  // A system package (a directory this user cannot replace) is updated by
  // the system's package manager, not here.
  if (::access(install_dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
    return kelo::err(InstallFailure{InstallError::Unsupported});
  const fs::path staging = install_sibling(install_dir, ".update-new");
  const fs::path retired = install_sibling(install_dir, ".update-old");
  if (!install_remove_leftover(staging) || !install_remove_leftover(retired)) return install_io_failure(EIO);
  step(InstallStep::Cleaned);

  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return install_io_failure(ec.value());
  std::set<std::string> names;
  if (auto unpacked = install_unpack(staging, package, names); !unpacked) {
    install_remove_leftover(staging);
    return unpacked;
  }
  // Swapping in a tree without the program would leave nothing to restart.
  if (!required_program.empty() && !fs::is_regular_file(fs::symlink_status(staging / required_program))) {
    install_remove_leftover(staging);
    return install_bad_package();
  }
  // The exchange replaces the whole directory: anything in it that the
  // program did not put there would be deleted with the old tree.
  if (!install_dir_is_owned(install_dir, names)) {
    install_remove_leftover(staging);
    return kelo::err(InstallFailure{InstallError::Unsupported});
  }
  if (auto recorded = install_write_record(staging, names); !recorded) {
    install_remove_leftover(staging);
    return recorded;
  }
  install_sync_tree(staging);
  step(InstallStep::Unpacked);

  // One atomic exchange: the install path names the old tree or the new one.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), 2 /* RENAME_EXCHANGE */) !=
      0) {
    const int err = errno;
    install_remove_leftover(staging);
    return install_io_failure(err);
  }
  install_sync_dir(parent);
  step(InstallStep::Exchanged);
  // The old tree now sits at the staging name.
  fs::rename(staging, retired, ec);
  install_remove_leftover(ec ? staging : retired);
  step(InstallStep::Done);
  return {};
}

}  // namespace desktop::update
