#include "desktop/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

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

kelo::Result<void, InstallFailure> install_unpack(const fs::path& staging, std::span<const std::uint8_t> package) {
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
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK || ++entries > kMaxPackageEntries) return install_bad_package();
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return install_bad_package();
    if (archive_entry_hardlink(entry) != nullptr) return install_bad_package();
    const char* name = archive_entry_pathname(entry);
    if (!name || !*name) return install_bad_package();
    const fs::path rel = fs::path(name).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return install_bad_package();
    // Links may point only inside the package.
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target) return install_bad_package();
      const fs::path resolved = (rel.parent_path() / target).lexically_normal();
      if (fs::path(target).is_absolute() || resolved.empty() || *resolved.begin() == "..") return install_bad_package();
    }
    const std::string dest = (staging / rel).string();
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
  return {};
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
  if (auto unpacked = install_unpack(staging, package); !unpacked) {
    install_remove_leftover(staging);
    return unpacked;
  }
  // Swapping in a tree without the program would leave nothing to restart.
  if (!required_program.empty() && !fs::is_regular_file(fs::symlink_status(staging / required_program))) {
    install_remove_leftover(staging);
    return install_bad_package();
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
