#include "kelo_format/backup_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/backup_writer_steps.hpp"
#include "kelo_format/fd_io.hpp"
#include "backup_parallel.hpp"

namespace kelo_format::backup_container {
namespace fs = std::filesystem;
using EK = BackupExportError::Kind;
using fs_walk::Fd;

namespace {

std::atomic<WriteStepObserver> g_observer{nullptr};

void step(WriteStep s) {
  if (auto* o = g_observer.load()) o(s);
}

kelo::Unexpected<BackupExportError> fail(EK k) { return kelo::err(BackupExportError::of(k)); }
kelo::Unexpected<BackupExportError> fail_errno(int errnum) { return kelo::err(BackupExportError::from_errno(errnum)); }
kelo::Unexpected<BackupExportError> fail_ec(const std::error_code& ec) {
  return kelo::err(BackupExportError::from_os(ec));
}

// Writes every byte at `offset`; a write accepting nothing is write-zero.
std::error_code pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return write_zero_error();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Up to `out.size()` bytes at the source's position; 0 at its end.
kelo::Result<std::size_t, int> read_some(int fd, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return kelo::err(errno);
  }
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A regular file inside an open directory, never through a link.
int open_member_source(int dirfd, const std::string& name) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A ByteSource over a borrowed descriptor, reading by position.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  kelo::Result<std::uint64_t, IoErrorKind> seek_end() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return kelo::err(io_error_kind_from_errno(errno));
    pos_ = static_cast<std::uint64_t>(st.st_size);
    return pos_;
  }
  kelo::Result<void, IoErrorKind> seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  kelo::Result<void, IoErrorKind> read_exact(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return kelo::err(io_error_kind_from_errno(errno));
      }
      if (n == 0) return kelo::err(IoErrorKind::UnexpectedEof);
      done += static_cast<std::size_t>(n);
    }
    pos_ += done;
    return {};
  }

 private:
  int fd_;
  std::uint64_t pos_ = 0;
};

// Removes the staging file on every way out but a handed-back writer.
class StagingGuard {
 public:
  StagingGuard(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (armed_) ::unlinkat(dirfd_, name_.c_str(), 0);  // a failure to remove changes nothing
  }
  void release() { armed_ = false; }

 private:
  int dirfd_;
  std::string name_;
  bool armed_ = true;
};

constexpr std::string_view kRootFiles[] = {
    "vault.meta",       "vault.prefs",        "vault.dictionary",  "vault.themes",       "vault.attachments",
    "vault.chats",      "vault.agent-memory", "vault.personality", "vault.member-names", "vault.device-bindings",
};
constexpr std::string_view kMemberDirs[] = {"notes", "snapshots", "attachments", "chats", "memories"};

struct Collected {
  std::string path;
  int dirfd = -1;  // borrowed: the vault root or one of the member directories
  std::string name;
  MemberClass cls = MemberClass::VaultMeta;
  bool deferred = false;
  std::uint64_t listed_size = 0;  // as the listing found it
};

bool is_regular_nofollow(int dirfd, const std::string& name, int& err, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return false;
  }
  err = 0;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return S_ISREG(st.st_mode);
}

// The destination's directory as opened, by the path the kernel gives it,
// held to the rule every export keeps: nothing inside the application's
// own folders, nothing in the place of one. A directory that has no path
// any more (removed meanwhile) is refused as well.
bool destination_spares_app(int dest_dir, const std::string& name, std::span<const dest_guard::ProtectedRoot> roots) {
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(dest_dir), ec);
  if (ec || !opened.is_absolute()) return false;
  const fs::path target = opened / name;
  return dest_guard::containment_refused(target, roots) == dest_guard::ContainmentVerdict::Allowed &&
         dest_guard::destination_spares_roots(target, roots);
}

}  // namespace

void set_write_step_observer(WriteStepObserver observer) noexcept { g_observer.store(observer); }

// ---- errors --------------------------------------------------------------------

std::string_view to_string(BackupExportError::Kind k) noexcept {
  return KELO_ENUM_NAMES(BackupExportError::Kind, KELO_BACKUP_EXPORT_ERROR_KINDS).name(k, "Io");
}

std::string_view to_string(BackupRestoreError::Kind k) noexcept {
  return KELO_ENUM_NAMES(BackupRestoreError::Kind, KELO_BACKUP_RESTORE_ERROR_KINDS).name(k, "Io");
}

std::string_view backup_export_error_kind(const BackupExportError& e) noexcept { return to_string(e.kind); }

nlohmann::json to_json_value(const BackupExportError& e) {
  if (e.kind == EK::Io) {
    return kelo::command_error_json(to_string(e.kind), nlohmann::json{{"io_error_kind", to_string(e.io)}});
  }
  return kelo::command_error_json(to_string(e.kind));
}

nlohmann::json to_json_value(const BackupRestoreError& e) {
  using RK = BackupRestoreError::Kind;
  if (e.kind == RK::Io) {
    return kelo::command_error_json(to_string(e.kind), nlohmann::json{{"io_error_kind", to_string(e.io)}});
  }
  if (e.kind == RK::VaultAlreadyExists) {
    return kelo::command_error_json(to_string(e.kind), nlohmann::json{{"vault_id", e.vault_id}});
  }
  return kelo::command_error_json(to_string(e.kind));
}

IoFailureKind io_failure_kind(IoErrorKind k) noexcept {
  switch (k) {
    case IoErrorKind::NotFound: return IoFailureKind::NotFound;
    case IoErrorKind::PermissionDenied: return IoFailureKind::PermissionDenied;
    case IoErrorKind::StorageFull: return IoFailureKind::NoSpace;
    default: return IoFailureKind::Other;
  }
}

BackupExportError export_error_from_container(const BackupContainerError& e) noexcept {
  using CK = BackupContainerErrorKind;
  switch (e.kind) {
    case CK::TooManyMembers:
    case CK::TableTooLarge:
    case CK::MemberTooLarge: return BackupExportError::of(EK::MemberTooLarge);
    case CK::Cancelled: return BackupExportError::of(EK::Cancelled);
    case CK::Io: return BackupExportError::io_error(io_failure_kind(e.io));
    default: return BackupExportError::of(EK::VerifyFailed);
  }
}

// ---- hooks ---------------------------------------------------------------------

void ProgressChannel::send(ProgressMessage m) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return;
    queue_.push_back(m);
  }
  cv_.notify_one();
}

std::optional<ProgressMessage> ProgressChannel::recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  const ProgressMessage m = queue_.front();
  queue_.pop_front();
  return m;
}

void ProgressChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  queue_.clear();
}

ProgressSender::ProgressSender(std::shared_ptr<ProgressChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mu_);
  ++channel_->senders_;
}

ProgressSender::ProgressSender(const ProgressSender& o) : ProgressSender(o.channel_) {}

ProgressSender::~ProgressSender() {
  {
    std::lock_guard lock(channel_->mu_);
    --channel_->senders_;
  }
  channel_->cv_.notify_all();
}

std::pair<std::shared_ptr<ProgressChannel>, std::shared_ptr<ProgressSender>> make_progress_channel() {
  auto channel = std::make_shared<ProgressChannel>();
  auto sender = std::make_shared<ProgressSender>(channel);
  return {std::move(channel), std::move(sender)};
}

kelo::Result<void, BackupContainerError> ContainerHooks::check_cancel() {
  if (cancelled()) return kelo::err(BackupContainerError{BackupContainerErrorKind::Cancelled, IoErrorKind::Other});
  return {};
}

void ContainerHooks::tick(std::uint32_t done, std::uint32_t total, std::string_view phase) {
  if (progress_) progress_->send({done, total, phase});
}

// ---- reading by path -------------------------------------------------------------

kelo::Result<std::vector<MemberRecord>, BackupContainerError> read_and_verify_container_hooked(
    const fs::path& path, VerifyHooks& hooks, kelo::runtime::Runtime* runtime) {
  auto source = FileSource::open(path.string());
  if (!source) return kelo::err(BackupContainerError::from_io(source.error()));
  return read_and_verify_container_hooked(*source, hooks, runtime);
}

namespace {

// Writes member `m` (its bytes at `offset` of the container) below `root`,
// making or opening every directory on the way, never through a link. The
// file is handed back open and its writeback started, so the disk works on
// it while later members are copied.
kelo::Result<Fd, BackupContainerError> extract_one(ByteSource& source, int root, const MemberRecord& m,
                                                   std::uint64_t offset, ContainerHooks& hooks) {
  const auto io_fail = [](int errnum) {
    return kelo::err(BackupContainerError::from_io(io_error_kind_from_errno(errnum)));
  };
  Fd dir(::dup(root));
  if (dir.get() < 0) return io_fail(errno);
  std::string_view rest = m.path;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    const std::string part(rest.substr(0, slash));
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return io_fail(errno);
    Fd next(fs_walk::open_dir_at(dir.get(), part));
    if (next.get() < 0) return io_fail(errno);
    dir = std::move(next);
  }
  const std::string leaf(rest);
  Fd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return io_fail(errno);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(m.size, CHUNK_LEN)));
  std::uint64_t done = 0;
  while (done < m.size) {
    if (auto c = hooks.check_cancel(); !c) return kelo::err(c.error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m.size - done, CHUNK_LEN));
    const std::span<std::uint8_t> chunk(buffer.data(), n);
    if (auto r = source.read_exact_at(offset + done, chunk); !r) {
      return kelo::err(BackupContainerError::from_io(r.error()));
    }
    if (const auto ec = write_all(out.get(), chunk)) {
      return kelo::err(BackupContainerError::from_io(
          ec == write_zero_error() ? IoErrorKind::StorageFull : io_error_kind_from_errno(ec.value())));
    }
    done += n;
    step(WriteStep::ExtractChunk);
  }
  // Only a head start: the flush once all is written makes it durable.
  if (m.size > 0) (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return out;
}

// The directory `dir` ("" for `root` itself, else slash-separated parts)
// below `root`, open, reached without crossing a link; -1 with errno.
int open_below(int root, std::string_view dir) {
  Fd at(::dup(root));
  if (at.get() < 0 || dir.empty()) return at.release();
  for (std::size_t from = 0; from <= dir.size();) {
    const std::size_t slash = std::min(dir.find('/', from), dir.size());
    Fd next(fs_walk::open_dir_at(at.get(), std::string(dir.substr(from, slash - from))));
    if (next.get() < 0) return -1;
    at = std::move(next);
    from = slash + 1;
  }
  return at.release();
}

// Makes durable what extraction wrote below `root`: the data of each file
// at `paths`, then every directory that holds one of them or one of those
// directories, the deepest first, `root` last. 0 or the first errno.
int flush_extracted(int root, std::vector<std::string_view> paths) {
  std::sort(paths.begin(), paths.end());
  std::set<std::string_view> dirs;
  std::optional<std::string_view> open_name;
  Fd dir;
  for (const std::string_view path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (open_name != parent) {
      dir = Fd(open_below(root, parent));
      if (dir.get() < 0) return errno;
      open_name = parent;
      for (std::size_t at = parent.size(); at != 0 && at != std::string_view::npos; at = parent.rfind('/', at - 1))
        if (!dirs.insert(parent.substr(0, at)).second) break;
    }
    const std::string leaf(slash == std::string_view::npos ? path : path.substr(slash + 1));
    Fd file(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return errno;
    if (::fdatasync(file.get()) != 0) return errno;
    if (const int e = fs_walk::close_now(file)) return e;
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    Fd d(open_below(root, *it));
    if (d.get() < 0 || ::fsync(d.get()) != 0) return errno;
  }
  if (::fsync(root) != 0) return errno;
  return 0;
}

}  // namespace

kelo::Result<void, BackupContainerError> extract_all_members(const fs::path& container,
                                                             const std::vector<MemberRecord>& members,
                                                             const fs::path& root, ContainerHooks& hooks,
                                                             const std::vector<std::string>& skip,
                                                             kelo::runtime::Runtime* runtime) {
  const auto io_fail = [](int errnum) {
    return kelo::err(BackupContainerError::from_io(io_error_kind_from_errno(errnum)));
  };
  auto source = FileSource::open(container.string());
  if (!source) return kelo::err(BackupContainerError::from_io(source.error()));
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return io_fail(errno);
  const std::vector<std::uint64_t> offsets = member_data_offsets(members);
  const auto total = static_cast<std::uint32_t>(members.size());
  // Members are copied side by side a batch at a time, which bounds the
  // files held open; each batch's files are closed with their writeback
  // under way. Everything is flushed once at the end, file by file and
  // then the directories: a syncfs per batch waited each time for the
  // whole file system, other programs' dirty pages included.
  constexpr std::size_t kCopyBatch = 256;
  std::vector<Fd> written;
  written.reserve(kCopyBatch);
  std::vector<std::string_view> written_paths;
  const auto close_written = [&]() -> int {
    for (Fd& fd : written)
      if (const int e = fs_walk::close_now(fd)) return e;
    written.clear();
    return 0;
  };
  std::vector<kelo::Result<Fd, BackupContainerError>> outs;
  for (std::size_t start = 0; start < total; start += kCopyBatch) {
    const std::size_t count = std::min<std::size_t>(kCopyBatch, total - start);
    outs.clear();
    outs.resize(count);
    kelo::Result<void, BackupContainerError> outcome;
    detail::for_each_member(
        runtime, count,
        [&](std::size_t k) {
          const std::size_t i = start + k;
          if (auto c = hooks.check_cancel(); !c) {
            outs[k] = kelo::err(c.error());
          } else if (std::find(skip.begin(), skip.end(), members[i].path) == skip.end()) {
            outs[k] = extract_one(*source, root_fd.get(), members[i], offsets[i], hooks);
          }
        },
        [&](std::size_t k) {
          if (!outs[k]) {
            outcome = kelo::err(outs[k].error());
            return false;
          }
          if (outs[k]->valid()) {
            written.push_back(std::move(*outs[k]));
            written_paths.push_back(members[start + k].path);
          }
          hooks.tick(static_cast<std::uint32_t>(start + k + 1), total, "restore");
          return true;
        },
        detail::kExtractWriters);
    if (!outcome) return kelo::err(outcome.error());
    if (const int e = close_written()) return io_fail(e);
  }
  if (const int e = flush_extracted(root_fd.get(), std::move(written_paths))) return io_fail(e);
  return {};
}

// ---- writing ---------------------------------------------------------------------

std::string export_summary_json(const ExportSummary& s) {
  nlohmann::ordered_json j;
  j["members"] = s.members;
  j["bytes"] = s.bytes;
  j["notes"] = s.notes;
  j["snapshots"] = s.snapshots;
  j["attachments"] = s.attachments;
  j["prefs_included"] = s.prefs_included;
  return j.dump();
}

namespace {

struct CopiedMember {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};
};

// Streams one member's source into the staging file at `at`, hashing the
// very buffers written. With `listed`, a source found longer or shorter than
// that answers none (nothing after it may be placed by the listing).
kelo::Result<std::optional<CopiedMember>, BackupExportError> copy_member(const Collected& c, int staging,
                                                                         std::uint64_t at,
                                                                         std::optional<std::uint64_t> listed,
                                                                         std::span<std::uint8_t> buffer) {
  const std::uint64_t cap = member_size_cap(c.cls);
  Fd src(open_member_source(c.dirfd, c.name));
  if (src.get() < 0) return fail_errno(errno);
  MemberHasher hasher = path_seeded_hasher(c.path);
  std::uint64_t size = 0;
  while (true) {
    auto n = read_some(src.get(), buffer);
    if (!n) return fail_errno(n.error());
    if (*n == 0) break;
    size += *n;
    if (size > cap) return fail(EK::MemberTooLarge);
    if (listed && size > *listed) return std::optional<CopiedMember>();
    const std::span<const std::uint8_t> chunk(buffer.data(), *n);
    hasher.update(chunk);
    if (const auto ec = pwrite_all(staging, chunk, at + size - *n)) return fail_ec(ec);
    step(WriteStep::MemberChunk);
  }
  if (listed && size != *listed) return std::optional<CopiedMember>();
  return std::optional<CopiedMember>(CopiedMember{size, hasher.finish()});
}

// A deferred member's size, read again now; over its cap is MemberTooLarge.
kelo::Result<std::uint64_t, BackupExportError> reserved_size(const Collected& c) {
  struct stat st {};
  if (::fstatat(c.dirfd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > member_size_cap(c.cls)) return fail(EK::MemberTooLarge);
  return size;
}

// The table being built: its records, the attachments left for finalize and
// where each member's bytes were put.
struct Placement {
  std::vector<MemberRecord> records;
  std::vector<PendingMember> pending;
  std::vector<std::uint64_t> offsets;

  void add(const Collected& c, std::uint64_t at, std::uint64_t size, const std::array<std::uint8_t, 32>& digest) {
    if (c.deferred) pending.push_back({c.name, records.size(), at});
    offsets.push_back(at);
    records.push_back({c.path, size, digest});
  }
};

// Step 9 one member after another, each placed after the last: what every
// file holds is what goes in. The end of the data, or the first failure.
kelo::Result<std::uint64_t, BackupExportError> copy_members_in_turn(const std::vector<Collected>& collected,
                                                                    std::uint64_t start, int staging,
                                                                    ContainerHooks& hooks, Placement& out) {
  std::uint64_t pos = start;
  std::vector<std::uint8_t> buffer(CHUNK_LEN, 0);
  const auto total = static_cast<std::uint32_t>(collected.size());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (hooks.cancelled()) return fail(EK::Cancelled);
    const Collected& c = collected[i];
    if (c.deferred) {
      auto size = reserved_size(c);
      if (!size) return kelo::err(size.error());
      out.add(c, pos, *size, {});
      pos += *size;
    } else {
      auto copied = copy_member(c, staging, pos, std::nullopt, buffer);
      if (!copied) return kelo::err(copied.error());
      out.add(c, pos, (*copied)->size, (*copied)->digest);
      pos += (*copied)->size;
    }
    hooks.tick(static_cast<std::uint32_t>(i + 1), total, "copy");
  }
  return pos;
}

// Step 9 with the members placed by the sizes the listing found, so that
// they copy side by side on the blocking pool; records, progress and the
// first failure still come in table order. None when a file's size was no
// longer the listed one (something wrote the vault meanwhile): the caller
// then copies in turn, and progress starts again from the first member.
kelo::Result<std::optional<std::uint64_t>, BackupExportError> copy_members_side_by_side(
    const std::vector<Collected>& collected, std::uint64_t start, int staging, ContainerHooks& hooks,
    kelo::runtime::Runtime& runtime, Placement& out) {
  const std::size_t n = collected.size();
  std::vector<std::uint64_t> at(n);
  std::uint64_t pos = start;
  for (std::size_t i = 0; i < n; ++i) {
    // A listed size over its cap fails in turn, where the order of errors is plain.
    if (collected[i].listed_size > member_size_cap(collected[i].cls)) return std::optional<std::uint64_t>();
    at[i] = pos;
    pos += collected[i].listed_size;
  }
  std::vector<kelo::Result<std::optional<CopiedMember>, BackupExportError>> copied(n);
  kelo::Result<void, BackupExportError> outcome;
  bool moved = false;
  const auto total = static_cast<std::uint32_t>(n);
  detail::for_each_member(
      &runtime, n,
      [&](std::size_t i) {
        const Collected& c = collected[i];
        if (hooks.cancelled()) {
          copied[i] = fail(EK::Cancelled);
        } else if (c.deferred) {
          auto size = reserved_size(c);
          if (!size) copied[i] = kelo::err(size.error());
          else if (*size == c.listed_size) copied[i] = std::optional<CopiedMember>(CopiedMember{*size, {}});
          else copied[i] = std::optional<CopiedMember>();
        } else {
          std::vector<std::uint8_t> buffer(
              static_cast<std::size_t>(std::min<std::uint64_t>(c.listed_size + 1, CHUNK_LEN)));
          copied[i] = copy_member(c, staging, at[i], c.listed_size, buffer);
        }
      },
      [&](std::size_t i) {
        if (!copied[i]) {
          outcome = kelo::err(copied[i].error());
          return false;
        }
        if (!*copied[i]) {
          moved = true;
          return false;
        }
        out.add(collected[i], at[i], (*copied[i])->size, (*copied[i])->digest);
        hooks.tick(static_cast<std::uint32_t>(i + 1), total, "copy");
        return true;
      },
      detail::kStagingWriters);
  if (!outcome) return kelo::err(outcome.error());
  if (moved) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(pos);
}

}  // namespace

kelo::Result<PhasedWriter, BackupExportError> export_phase_one(const fs::path& vault_dir, const fs::path& destination,
                                                               std::span<const dest_guard::ProtectedRoot> protected_roots,
                                                               ContainerHooks& hooks, kelo::runtime::Runtime* runtime) {
  // 1. The vault: its directory is ours to name; nothing inside it is
  // reached through a link.
  Fd vault(::open(vault_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = 0;
  if (vault.get() < 0 || !is_regular_nofollow(vault.get(), "vault.meta", err)) return fail(EK::VaultNotFound);

  // 2. The destination's directory, opened once for every later step.
  const fs::path dest = fs_walk::without_trailing_separators(destination);
  const fs::path parent = dest.parent_path();
  const std::string dest_name = dest.filename().string();
  if (parent.empty() || dest_name.empty() || dest_name == "." || dest_name == "..") {
    return fail(EK::InvalidDestination);
  }
  PhasedWriter w;
  w.dest_dir_ = Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (w.dest_dir_.get() < 0) return fail(EK::InvalidDestination);
  if (!destination_spares_app(w.dest_dir_.get(), dest_name, protected_roots)) return fail(EK::InvalidDestination);
  w.destination_name_ = dest_name;

  // 3. The members.
  std::vector<Collected> collected;
  for (std::string_view name : kRootFiles) {
    const std::string n(name);
    std::uint64_t size = 0;
    if (is_regular_nofollow(vault.get(), n, err, &size)) {
      collected.push_back({n, vault.get(), n, *classify_member_path(n), false, size});
    } else if (err != 0 && err != ENOENT) {
      return fail_errno(err);
    }
  }
  std::vector<Fd> dirs;
  for (std::string_view dir_name : kMemberDirs) {
    const std::string d(dir_name);
    Fd dir(fs_walk::open_dir_at(vault.get(), d));
    if (dir.get() < 0) {
      // Absent, or not a directory (a link included): no members from it.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return fail_errno(errno);
    }
    std::vector<std::string> names;
    int entry_error = 0;
    if (const int e = fs_walk::list_names(dir.get(), names, entry_error); e != 0) return fail_errno(e);
    if (entry_error != 0) return fail_errno(entry_error);
    for (const std::string& name : names) {
      if (!kelo::utf8::is_valid(name)) continue;
      const std::string path = d + "/" + name;
      const auto cls = classify_member_path(path);
      if (!cls) continue;
      std::uint64_t size = 0;
      if (!is_regular_nofollow(dir.get(), name, err, &size)) {
        if (err != 0 && err != ENOENT) return fail_errno(err);
        continue;
      }
      collected.push_back({path, dir.get(), name, *cls, *cls == MemberClass::Attachment, size});
    }
    if (d == "attachments") w.attachments_dir_ = Fd(::dup(dir.get()));
    dirs.push_back(std::move(dir));
  }

  // 4, 5. The table's rules, checked before anything is written.
  for (const Collected& c : collected) {
    if (!validate_member_path(c.path) || !classify_member_path(c.path)) return fail(EK::VerifyFailed);
  }
  std::stable_sort(collected.begin(), collected.end(),
                   [](const Collected& a, const Collected& b) { return std::string_view(a.path) < b.path; });
  std::uint64_t table_len = 0;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0 && collected[i].path == collected[i - 1].path) return fail(EK::VerifyFailed);
    table_len += collected[i].path.size() + ENTRY_OVERHEAD;
  }
  if (collected.size() > MAX_MEMBERS || table_len > MAX_TABLE_LEN) return fail(EK::MemberTooLarge);

  // 6. The staging file: created exclusively and private, under a name no
  // file of the user's has.
  int staging = -1;
  for (int attempt = 0; attempt < 16 && staging < 0; ++attempt) {
    const std::uint64_t n = atomic_write::UNCLOBBERED_TEMP_COUNTER.fetch_add(1);
    w.staging_path_ = atomic_write::unclobbered_tmp_path(dest, n);
    w.staging_name_ = w.staging_path_.filename().string();
    staging = ::openat(w.dest_dir_.get(), w.staging_name_.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (staging < 0 && errno != EEXIST) return fail_errno(errno);
  }
  if (staging < 0) return fail_errno(EEXIST);
  w.staging_ = Fd(staging);
  StagingGuard guard(w.dest_dir_.get(), w.staging_name_);

  // 7, 8. Header and table, sizes and digests left zero for now.
  std::vector<std::uint8_t> head(MAGIC.begin(), MAGIC.end());
  head.push_back(VERSION);
  head.push_back(0);
  put_be(head, collected.size(), 4);
  put_be(head, 0, 8);
  put_be(head, table_len, 4);
  if (const auto ec = pwrite_all(staging, head, 0)) return fail_ec(ec);
  step(WriteStep::HeaderWritten);
  std::vector<std::uint8_t> table;
  table.reserve(static_cast<std::size_t>(table_len));
  for (const Collected& c : collected) {
    put_be(table, c.path.size(), 2);
    table.insert(table.end(), c.path.begin(), c.path.end());
    w.size_offsets_.push_back(HEADER_LEN + table.size());
    table.insert(table.end(), 40, 0);
  }
  if (const auto ec = pwrite_all(staging, table, HEADER_LEN)) return fail_ec(ec);

  // 9. The members; attachments only reserve their space.
  const std::uint64_t start = HEADER_LEN + table_len;
  std::optional<std::uint64_t> end;
  Placement placement;
  if (runtime != nullptr) {
    auto placed = copy_members_side_by_side(collected, start, staging, hooks, *runtime, placement);
    if (!placed) return kelo::err(placed.error());
    end = *placed;
  }
  if (!end) {
    placement = {};
    auto placed = copy_members_in_turn(collected, start, staging, hooks, placement);
    if (!placed) return kelo::err(placed.error());
    end = *placed;
  }
  const std::uint64_t pos = *end;
  w.records_ = std::move(placement.records);
  w.pending_ = std::move(placement.pending);
  w.data_offsets_ = std::move(placement.offsets);

  // 10-12. Length, data size, and every entry's size and digest.
  if (::ftruncate(staging, static_cast<off_t>(pos)) != 0) return fail_errno(errno);
  w.file_length_ = pos;
  std::vector<std::uint8_t> data_size;
  put_be(data_size, pos - HEADER_LEN - table_len, 8);
  if (const auto ec = pwrite_all(staging, data_size, 10)) return fail_ec(ec);
  for (std::size_t i = 0; i < w.records_.size(); ++i) {
    std::vector<std::uint8_t> entry;
    put_be(entry, w.records_[i].size, 8);
    entry.insert(entry.end(), w.records_[i].sha256.begin(), w.records_[i].sha256.end());
    if (const auto ec = pwrite_all(staging, entry, w.size_offsets_[i])) return fail_ec(ec);
  }
  guard.release();
  step(WriteStep::PhaseOneDone);
  return w;
}

namespace {

// Copies one reserved attachment into its space, hashing the very buffers
// written; the member's digest, or the first failure. Its writeback is
// started at once, so the flush at the end finds less left to write.
kelo::Result<std::array<std::uint8_t, 32>, BackupExportError> copy_pending(const PhasedWriter& w,
                                                                           const PendingMember& p, int attachments_dir,
                                                                           int staging, ContainerHooks& hooks) {
  if (hooks.cancelled()) return fail(EK::Cancelled);
  const MemberRecord& rec = w.records()[p.record];
  MemberHasher hasher = path_seeded_hasher(rec.path);
  Fd src(open_member_source(attachments_dir, p.source));
  if (src.get() < 0) return fail_errno(errno);
  // One byte more than the member holds shows a grown file in its last read.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(rec.size + 1, CHUNK_LEN)));
  std::uint64_t copied = 0;
  while (true) {
    if (hooks.cancelled()) return fail(EK::Cancelled);
    auto got = read_some(src.get(), buffer);
    if (!got) return fail_errno(got.error());
    if (*got == 0) break;
    copied += *got;
    // A grown attachment would spill into the next member.
    if (copied > rec.size) return fail(EK::VerifyFailed);
    const std::span<const std::uint8_t> chunk(buffer.data(), *got);
    hasher.update(chunk);
    if (const auto ec = pwrite_all(staging, chunk, p.offset + copied - *got)) return fail_ec(ec);
    step(WriteStep::AttachmentChunk);
  }
  if (copied != rec.size) return fail(EK::VerifyFailed);
  if (rec.size > 0) {
    (void)::sync_file_range(staging, static_cast<off_t>(p.offset), static_cast<off_t>(rec.size),
                            SYNC_FILE_RANGE_WRITE);
  }
  return hasher.finish();
}

}  // namespace

kelo::Result<ExportSummary, BackupExportError> export_finalize(PhasedWriter w, const fs::path& destination,
                                                               ContainerHooks& hooks, kelo::runtime::Runtime* runtime) {
  (void)destination;  // the writer holds the destination's directory and name since phase one
  StagingGuard guard(w.dest_dir_.get(), w.staging_name_);
  const int staging = w.staging_.get();

  // Attachments are copied side by side, each into its own reserved space;
  // their digests are stored, and progress sent, in table order.
  const auto pending_total = static_cast<std::uint32_t>(w.pending_.size());
  std::vector<kelo::Result<std::array<std::uint8_t, 32>, BackupExportError>> digests(pending_total);
  kelo::Result<void, BackupExportError> outcome;
  detail::for_each_member(
      runtime, pending_total,
      [&](std::size_t n) { digests[n] = copy_pending(w, w.pending_[n], w.attachments_dir_.get(), staging, hooks); },
      [&](std::size_t n) {
        if (!digests[n]) {
          outcome = kelo::err(digests[n].error());
          return false;
        }
        const PendingMember& p = w.pending_[n];
        w.records_[p.record].sha256 = *digests[n];
        if (const auto ec = pwrite_all(staging, *digests[n], w.size_offsets_[p.record] + 8)) {
          outcome = fail_ec(ec);
          return false;
        }
        hooks.tick(static_cast<std::uint32_t>(n + 1), pending_total, "blobs");
        return true;
      },
      detail::kStagingWriters);
  if (!outcome) return kelo::err(outcome.error());
  if (::fsync(staging) != 0) return fail_errno(errno);
  step(WriteStep::Synced);

  // Every member was hashed from the buffers written, so its bytes need no
  // second reading; what could still be wrong is where they went. The header
  // and table are read back through the very file written and parsed as a
  // reader would (which also checks the file's length against them); the
  // table must be the writer's records, and each member's bytes must have
  // been written at the offset that table gives it. Together the members
  // then fill the data area end to end, with no gap and no overlap.
  if (hooks.cancelled()) return fail(EK::Cancelled);
  FdSource source(staging);
  auto table = read_member_table(source);
  if (!table) return kelo::err(export_error_from_container(table.error()));
  if (*table != w.records_ || member_data_offsets(*table) != w.data_offsets_) return fail(EK::VerifyFailed);
  const auto total = static_cast<std::uint32_t>(table->size());
  for (std::uint32_t i = 0; i < total; ++i) hooks.tick(i + 1, total, "verify");
  step(WriteStep::Verified);
  if (const int e = fs_walk::close_now(w.staging_)) return fail_errno(e);

  if (::renameat(w.dest_dir_.get(), w.staging_name_.c_str(), w.dest_dir_.get(), w.destination_name_.c_str()) != 0) {
    return fail_errno(errno);
  }
  guard.release();
  step(WriteStep::Renamed);
  if (::fsync(w.dest_dir_.get()) != 0) return fail_errno(errno);

  ExportSummary s;
  s.members = static_cast<std::uint32_t>(w.records_.size());
  for (const MemberRecord& r : w.records_) {
    s.bytes += r.size;
    switch (*classify_member_path(r.path)) {
      case MemberClass::Note: ++s.notes; break;
      case MemberClass::Snapshot: ++s.snapshots; break;
      case MemberClass::Attachment: ++s.attachments; break;
      case MemberClass::Prefs: s.prefs_included = true; break;
      default: break;
    }
  }
  return s;
}

}  // namespace kelo_format::backup_container
