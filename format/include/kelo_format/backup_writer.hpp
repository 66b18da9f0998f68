// The backup container's writer, its hooks and its errors. A backup holds
// the vault's sealed files as they lie on disk, so writing one needs no key.
//
// The writer runs in two phases so that the large attachment files are not
// copied while the vault is held still: phase one writes every member but
// the attachments and reserves their space; finalize copies them, verifies
// the file and moves it over the destination. Every member is hashed once,
// from the very buffer written; the verification reads the header and table
// back with the reader's strict parser and checks that the members' bytes
// were written exactly where that table puts them, end to end, so a file
// the reader would refuse is never published. The
// destination changes only by that rename: the staging file is created
// exclusively (0600) under a name nobody else uses, so no file of the
// user's is ever opened for writing, and a crash leaves the destination
// as it was.
//
// The vault directory is read through open directories, never following a
// link inside it; the destination's directory is opened once and every
// later step works relative to it.
//
// Thread safety: the functions block and are reentrant; the hooks' cancel
// flag may be raised from any thread, progress goes through a channel that
// never blocks its sender. Given the process runtime, the functions hand
// members to its blocking pool besides working on the calling thread;
// progress is still sent in member order from the calling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_format/backup_container.hpp"
#include "kelo_format/dest_guard.hpp"
#include "kelo_format/fs_walk.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_format::backup_container {

// ---- errors ------------------------------------------------------------------

struct BackupExportError {
  // Declaration order is part of the contract.
#define KELO_BACKUP_EXPORT_ERROR_KINDS(X) \
  X(VaultNotFound)                        \
  X(InvalidDestination)                   \
  X(MemberTooLarge)                       \
  X(VerifyFailed)                         \
  X(AuthOperationInProgress)              \
  X(Io)                                   \
  X(Cancelled)                            \
  X(JoinFailure)
  enum class Kind : std::uint8_t { KELO_BACKUP_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::Io;
  // Meaningful for Io only.
  IoFailureKind io = IoFailureKind::Other;

  static BackupExportError of(Kind k) { return {k, IoFailureKind::Other}; }
  static BackupExportError io_error(IoFailureKind k) { return {Kind::Io, k}; }
  static BackupExportError from_os(const std::error_code& ec) { return io_error(from_io_error_kind(ec)); }
  static BackupExportError from_errno(int errnum) {
    return from_os(std::error_code(errnum, std::generic_category()));
  }
  friend bool operator==(const BackupExportError&, const BackupExportError&) = default;
};

struct BackupRestoreError {
  // Declaration order is part of the contract.
#define KELO_BACKUP_RESTORE_ERROR_KINDS(X) \
  X(NotABackupFile)                        \
  X(FutureVersionBackup)                   \
  X(DamagedBackup)                         \
  X(MissingVaultMeta)                      \
  X(InvalidVaultMeta)                      \
  X(VaultAlreadyExists)                    \
  X(AuthOperationInProgress)               \
  X(Cancelled)                             \
  X(Io)                                    \
  X(JoinFailure)
  enum class Kind : std::uint8_t { KELO_BACKUP_RESTORE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  std::string vault_id;                     // VaultAlreadyExists only

  static BackupRestoreError of(Kind k) { return {k, IoFailureKind::Other, {}}; }
  static BackupRestoreError io_error(IoFailureKind k) { return {Kind::Io, k, {}}; }
  static BackupRestoreError from_os(const std::error_code& ec) { return io_error(from_io_error_kind(ec)); }
  static BackupRestoreError already_exists(std::string id) {
    return {Kind::VaultAlreadyExists, IoFailureKind::Other, std::move(id)};
  }
  friend bool operator==(const BackupRestoreError&, const BackupRestoreError&) = default;
};

std::string_view to_string(BackupExportError::Kind k) noexcept;
std::string_view to_string(BackupRestoreError::Kind k) noexcept;
// The kind's name, as in the JSON and the failure log's error_kind.
std::string_view backup_export_error_kind(const BackupExportError& e) noexcept;
// {"kind":"Cancelled"}, {"kind":"Io","detail":{"io_error_kind":"NoSpace"}},
// {"kind":"VaultAlreadyExists","detail":{"vault_id":"…"}}.
nlohmann::json to_json_value(const BackupExportError& e);
nlohmann::json to_json_value(const BackupRestoreError& e);

// The reader's kind of a failed read as the coarse kind the UI sees.
IoFailureKind io_failure_kind(IoErrorKind k) noexcept;
// A container error met while writing or verifying: the size limits are
// MemberTooLarge, every structural or digest failure VerifyFailed.
BackupExportError export_error_from_container(const BackupContainerError& e) noexcept;

// ---- hooks -------------------------------------------------------------------

struct ProgressMessage {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::string_view phase;  // a static text
  friend bool operator==(const ProgressMessage&, const ProgressMessage&) = default;
};

// An unbounded channel of progress messages: any number of senders (copies
// of one ProgressSender), one receiver. The channel closes when the last
// sender is gone; a sender whose receiver is gone drops what it sends.
class ProgressChannel {
 public:
  void send(ProgressMessage m);
  // The next message; none once the channel is closed and drained.
  std::optional<ProgressMessage> recv();
  void close_receiver();

 private:
  friend class ProgressSender;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProgressMessage> queue_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

class ProgressSender {
 public:
  explicit ProgressSender(std::shared_ptr<ProgressChannel> channel);
  ProgressSender(const ProgressSender& o);
  ProgressSender& operator=(const ProgressSender&) = delete;
  ~ProgressSender();
  void send(ProgressMessage m) const { channel_->send(m); }

 private:
  std::shared_ptr<ProgressChannel> channel_;
};

// The channel and its first sender.
std::pair<std::shared_ptr<ProgressChannel>, std::shared_ptr<ProgressSender>> make_progress_channel();

// The progress sender and the cancel flag of one container operation;
// either may be absent (no progress shown, not cancellable).
class ContainerHooks final : public VerifyHooks {
 public:
  ContainerHooks() = default;
  ContainerHooks(std::shared_ptr<ProgressSender> progress, std::shared_ptr<const std::atomic<bool>> cancel)
      : progress_(std::move(progress)), cancel_(std::move(cancel)) {}

  // One atomic load.
  bool cancelled() const noexcept { return cancel_ && cancel_->load(); }
  kelo::Result<void, BackupContainerError> check_cancel() override;
  // Never blocks, never fails.
  void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) override;

 private:
  std::shared_ptr<ProgressSender> progress_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

// ---- reading by path ---------------------------------------------------------

// Opens the file read-only (a link to it is followed: the user named it)
// and verifies it strictly; a failed open is Io.
kelo::Result<std::vector<MemberRecord>, BackupContainerError> read_and_verify_container_hooked(
    const std::filesystem::path& path, VerifyHooks& hooks, kelo::runtime::Runtime* runtime = nullptr);

// Writes every member not in `skip` below `root` (directories created as
// needed). Only for a table a verification of the same file returned: the
// table parser has refused every path that could leave `root`. A link met
// below `root` is not followed. Success means every file is on the disk
// (flushed in batches, each file's writeback started as it is finished).
// Files written so far stay on a failure; callers extract into a scratch
// directory.
kelo::Result<void, BackupContainerError> extract_all_members(const std::filesystem::path& container,
                                                             const std::vector<MemberRecord>& members,
                                                             const std::filesystem::path& root,
                                                             ContainerHooks& hooks,
                                                             const std::vector<std::string>& skip,
                                                             kelo::runtime::Runtime* runtime = nullptr);

// ---- writing -----------------------------------------------------------------

struct ExportSummary {
  std::uint32_t members = 0;
  std::uint64_t bytes = 0;
  std::uint32_t notes = 0;
  std::uint32_t snapshots = 0;
  std::uint32_t attachments = 0;
  bool prefs_included = false;
  friend bool operator==(const ExportSummary&, const ExportSummary&) = default;
};
// Keys in declared order.
std::string export_summary_json(const ExportSummary& s);

// An attachment whose bytes finalize copies into its reserved space.
struct PendingMember {
  std::string source;   // its name in the vault's "attachments" directory
  std::size_t record = 0;
  std::uint64_t offset = 0;  // of its data in the container
};

// The container between the two phases. Owns the open staging file and the
// open directories; dropping it closes them and removes nothing.
class PhasedWriter {
 public:
  PhasedWriter(PhasedWriter&&) noexcept = default;
  PhasedWriter& operator=(PhasedWriter&&) noexcept = default;

  // The staging file's path (beside the destination).
  const std::filesystem::path& staging_path() const noexcept { return staging_path_; }
  const std::vector<MemberRecord>& records() const noexcept { return records_; }
  std::uint64_t file_length() const noexcept { return file_length_; }

 private:
  friend kelo::Result<PhasedWriter, BackupExportError> export_phase_one(
      const std::filesystem::path&, const std::filesystem::path&, std::span<const dest_guard::ProtectedRoot>,
      ContainerHooks&, kelo::runtime::Runtime*);
  friend kelo::Result<ExportSummary, BackupExportError> export_finalize(PhasedWriter, const std::filesystem::path&,
                                                                        ContainerHooks&, kelo::runtime::Runtime*);
  PhasedWriter() = default;

  std::filesystem::path staging_path_;
  std::string staging_name_;
  std::string destination_name_;
  fs_walk::Fd dest_dir_;
  fs_walk::Fd staging_;  // open for reading and writing
  fs_walk::Fd attachments_dir_;
  std::vector<MemberRecord> records_;
  std::vector<std::uint64_t> size_offsets_;  // of each entry's size field
  std::vector<std::uint64_t> data_offsets_;  // where each member's bytes were put
  std::vector<PendingMember> pending_;
  std::uint64_t file_length_ = 0;
};

// Collects the vault's members, creates the staging file and writes all but
// the attachments. The caller holds the vault still (no vault write runs).
// A destination inside one of `protected_roots` (the application's own
// folders), or one that would take the place of such a folder, is
// InvalidDestination; the directory judged is the one opened, resolved.
kelo::Result<PhasedWriter, BackupExportError> export_phase_one(
    const std::filesystem::path& vault_dir, const std::filesystem::path& destination,
    std::span<const dest_guard::ProtectedRoot> protected_roots, ContainerHooks& hooks,
    kelo::runtime::Runtime* runtime = nullptr);
// Copies the attachments, flushes, verifies the file as a reader would and
// renames it over the destination. Any failure removes the staging file.
kelo::Result<ExportSummary, BackupExportError> export_finalize(PhasedWriter writer,
                                                               const std::filesystem::path& destination,
                                                               ContainerHooks& hooks,
                                                               kelo::runtime::Runtime* runtime = nullptr);

}  // namespace kelo_format::backup_container
