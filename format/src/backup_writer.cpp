#include "kelo_format/backup_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/backup_writer_steps.hpp"
#include "kelo_format/fd_io.hpp"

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
};

bool is_regular_nofollow(int dirfd, const std::string& name, int& err) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return false;
  }
  err = 0;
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
    const fs::path& path, VerifyHooks& hooks) {
  auto source = FileSource::open(path.string());
  if (!source) return kelo::err(BackupContainerError::from_io(source.error()));
  return read_and_verify_container_hooked(*source, hooks);
}

kelo::Result<void, BackupContainerError> extract_all_members(const fs::path& container,
                                                             const std::vector<MemberRecord>& members,
                                                             const fs::path& root, ContainerHooks& hooks,
                                                             const std::vector<std::string>& skip) {
  const auto io_fail = [](int errnum) {
    return kelo::err(BackupContainerError::from_io(io_error_kind_from_errno(errnum)));
  };
  auto source = FileSource::open(container.string());
  if (!source) return kelo::err(BackupContainerError::from_io(source.error()));
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return io_fail(errno);
  const std::vector<std::uint64_t> offsets = member_data_offsets(members);
  std::vector<std::uint8_t> buffer(CHUNK_LEN, 0);
  const auto total = static_cast<std::uint32_t>(members.size());
  // Every member is flushed before success is answered, but in batches: one
  // syncfs commits the batch's files and directories together, after which
  // each file's own fsync finds nothing left to write. A flush per member
  // in turn waited for a journal commit of its own, most of a restore's time.
  constexpr std::size_t kFlushBatch = 256;
  std::vector<Fd> written;
  written.reserve(kFlushBatch);
  const auto flush_written = [&]() -> int {
    if (written.empty()) return 0;
    if (::syncfs(root_fd.get()) != 0) return errno;
    for (Fd& fd : written) {
      if (::fsync(fd.get()) != 0) return errno;
      if (const int e = fs_walk::close_now(fd)) return e;
    }
    written.clear();
    return 0;
  };
  for (std::size_t i = 0; i < std::min(offsets.size(), members.size()); ++i) {
    if (auto c = hooks.check_cancel(); !c) return kelo::err(c.error());
    const MemberRecord& m = members[i];
    if (std::find(skip.begin(), skip.end(), m.path) != skip.end()) {
      hooks.tick(static_cast<std::uint32_t>(i + 1), total, "restore");
      continue;
    }
    // Every directory on the way is made or opened here, never through a link.
    Fd dir(::dup(root_fd.get()));
    if (dir.get() < 0) return io_fail(errno);
    std::string_view rest = m.path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
      const std::string part(rest.substr(0, slash));
      if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return io_fail(errno);
      Fd next(fs_walk::open_dir_at(dir.get(), part));
      if (next.get() < 0) return io_fail(errno);
      dir = std::move(next);
    }
    if (auto r = source->seek(offsets[i]); !r) return kelo::err(BackupContainerError::from_io(r.error()));
    const std::string leaf(rest);
    Fd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return io_fail(errno);
    std::uint64_t remaining = m.size;
    while (remaining > 0) {
      if (auto c = hooks.check_cancel(); !c) return kelo::err(c.error());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, CHUNK_LEN));
      const std::span<std::uint8_t> chunk(buffer.data(), n);
      if (auto r = source->read_exact(chunk); !r) return kelo::err(BackupContainerError::from_io(r.error()));
      if (const auto ec = write_all(out.get(), chunk)) {
        return kelo::err(BackupContainerError::from_io(
            ec == write_zero_error() ? IoErrorKind::StorageFull : io_error_kind_from_errno(ec.value())));
      }
      remaining -= n;
      step(WriteStep::ExtractChunk);
    }
    written.push_back(std::move(out));
    if (written.size() == kFlushBatch) {
      if (const int e = flush_written()) return io_fail(e);
    }
    hooks.tick(static_cast<std::uint32_t>(i + 1), total, "restore");
  }
  if (const int e = flush_written()) return io_fail(e);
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

kelo::Result<PhasedWriter, BackupExportError> export_phase_one(const fs::path& vault_dir, const fs::path& destination,
                                                               std::span<const dest_guard::ProtectedRoot> protected_roots,
                                                               ContainerHooks& hooks) {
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
    if (is_regular_nofollow(vault.get(), n, err)) {
      collected.push_back({n, vault.get(), n, *classify_member_path(n), false});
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
      if (!is_regular_nofollow(dir.get(), name, err)) {
        if (err != 0 && err != ENOENT) return fail_errno(err);
        continue;
      }
      collected.push_back({path, dir.get(), name, *cls, *cls == MemberClass::Attachment});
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
  std::uint64_t pos = HEADER_LEN + table_len;
  std::vector<std::uint8_t> buffer(CHUNK_LEN, 0);
  const auto total = static_cast<std::uint32_t>(collected.size());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (hooks.cancelled()) return fail(EK::Cancelled);
    const Collected& c = collected[i];
    const std::uint64_t cap = member_size_cap(c.cls);
    if (c.deferred) {
      struct stat st {};
      if (::fstatat(c.dirfd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > cap) return fail(EK::MemberTooLarge);
      w.pending_.push_back({c.name, w.records_.size(), pos});
      w.records_.push_back({c.path, size, {}});
      pos += size;
    } else {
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
        const std::span<const std::uint8_t> chunk(buffer.data(), *n);
        hasher.update(chunk);
        if (const auto ec = pwrite_all(staging, chunk, pos + size - *n)) return fail_ec(ec);
        step(WriteStep::MemberChunk);
      }
      w.records_.push_back({c.path, size, hasher.finish()});
      pos += size;
    }
    hooks.tick(static_cast<std::uint32_t>(i + 1), total, "copy");
  }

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

kelo::Result<ExportSummary, BackupExportError> export_finalize(PhasedWriter w, const fs::path& destination,
                                                               ContainerHooks& hooks) {
  (void)destination;  // the writer holds the destination's directory and name since phase one
  StagingGuard guard(w.dest_dir_.get(), w.staging_name_);
  const int staging = w.staging_.get();

  std::vector<std::uint8_t> buffer(CHUNK_LEN, 0);
  const auto pending_total = static_cast<std::uint32_t>(w.pending_.size());
  for (std::size_t n = 0; n < w.pending_.size(); ++n) {
    if (hooks.cancelled()) return fail(EK::Cancelled);
    const PendingMember& p = w.pending_[n];
    MemberRecord& rec = w.records_[p.record];
    MemberHasher hasher = path_seeded_hasher(rec.path);
    Fd src(open_member_source(w.attachments_dir_.get(), p.source));
    if (src.get() < 0) return fail_errno(errno);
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
    rec.sha256 = hasher.finish();
    if (const auto ec = pwrite_all(staging, rec.sha256, w.size_offsets_[p.record] + 8)) return fail_ec(ec);
    hooks.tick(static_cast<std::uint32_t>(n + 1), pending_total, "blobs");
  }
  if (::fsync(staging) != 0) return fail_errno(errno);
  step(WriteStep::Synced);

  // Read back through the very file written, as a reader would.
  FdSource source(staging);
  auto table = read_and_verify_container_hooked(source, hooks);
  if (!table) return kelo::err(export_error_from_container(table.error()));
  if (*table != w.records_) return fail(EK::VerifyFailed);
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
