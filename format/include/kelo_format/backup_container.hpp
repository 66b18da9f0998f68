// The backup container: one file holding a vault's files ("members") behind
// a table of their paths, sizes and SHA-256 digests. This is its reader and
// verifier; the backup writer uses the same path checks, classes and digest.
//
// Layout, integers big-endian: "KLB1", version 1, reserved 0, member count
// (u32), data length (u64), table length (u32), the member table, then every
// member's bytes in table order. A table entry is the path length (u16), the
// path, the member size (u64) and the digest: SHA-256 over the path length,
// the path and the member bytes. Paths are sorted strictly by their bytes.
//
// The functions hold no shared state; each call owns its source, buffer and
// hooks. Progress is sent from the calling thread. Given the process
// runtime, a verification hashes members on blocking-pool threads as well
// (sources that read at offsets only), which then call check_cancel too; a
// cancel flag it reads may be raised from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_format::backup_container {

inline constexpr std::array<std::uint8_t, 4> MAGIC = {'K', 'L', 'B', '1'};
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::uint64_t HEADER_LEN = 22;
inline constexpr std::uint32_t MAX_MEMBERS = 1'048'576;
inline constexpr std::uint32_t MAX_TABLE_LEN = 16'777'216;
inline constexpr std::size_t MAX_PATH_LEN = 1024;
// Entry bytes besides the path: length, size and digest.
inline constexpr std::uint64_t ENTRY_OVERHEAD = 42;
inline constexpr std::size_t CHUNK_LEN = 65'536;

// The kind of a failed read or seek of the source.
#define KELO_BACKUP_IO_ERROR_KINDS(X)                                        \
  X(NotFound)                                                                \
  X(PermissionDenied)                                                        \
  X(StorageFull)                                                             \
  X(QuotaExceeded)                                                           \
  X(Interrupted)                                                             \
  X(UnexpectedEof) /* a read ran out of bytes */                             \
  X(Uncategorized) /* an operating-system error without a kind of its own */ \
  X(Other)
enum class IoErrorKind { KELO_BACKUP_IO_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(IoErrorKind e) noexcept;

IoErrorKind io_error_kind_from_errno(int errnum) noexcept;

#define KELO_BACKUP_CONTAINER_ERROR_KINDS(X) \
  X(Io)                                      \
  X(TooShort)                                \
  X(BadMagic)                                \
  X(UnsupportedVersion)                      \
  X(NonZeroReserved)                         \
  X(TooManyMembers)                          \
  X(TableTooLarge)                           \
  X(InvalidMemberPath)                       \
  X(UnrecognisedMemberPath)                  \
  X(DuplicateMemberPath)                     \
  X(MemberPathsOutOfOrder)                   \
  X(MemberTooLarge)                          \
  X(Malformed)                               \
  X(HashMismatch)                            \
  X(Cancelled)
enum class BackupContainerErrorKind { KELO_BACKUP_CONTAINER_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

struct BackupContainerError {
  BackupContainerErrorKind kind = BackupContainerErrorKind::Malformed;
  // Meaningful only when kind is Io.
  IoErrorKind io = IoErrorKind::Other;

  static BackupContainerError from_io(IoErrorKind k) noexcept { return {BackupContainerErrorKind::Io, k}; }
  friend bool operator==(const BackupContainerError&, const BackupContainerError&) = default;
};

std::string_view to_string(BackupContainerErrorKind kind) noexcept;

// A seekable byte source: an open file in practice.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Seeks to the end and returns the length.
  virtual kelo::Result<std::uint64_t, IoErrorKind> seek_end() = 0;
  virtual kelo::Result<void, IoErrorKind> seek(std::uint64_t offset) = 0;
  // Fills the whole buffer or fails (UnexpectedEof when bytes run out).
  virtual kelo::Result<void, IoErrorKind> read_exact(std::span<std::uint8_t> out) = 0;
  // True when read_exact_at may be called from several threads at once.
  virtual bool reads_at_offsets() const noexcept { return false; }
  // As read_exact, at `offset`, leaving the position alone. Only for a
  // source whose reads_at_offsets() is true; others answer Other.
  virtual kelo::Result<void, IoErrorKind> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out);
};

// A read-only regular file (a link to one is followed). Not copyable;
// closes the file when destroyed.
class FileSource final : public ByteSource {
 public:
  static kelo::Result<FileSource, IoErrorKind> open(const std::string& path);
  FileSource(FileSource&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileSource& operator=(FileSource&&) = delete;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  kelo::Result<std::uint64_t, IoErrorKind> seek_end() override;
  kelo::Result<void, IoErrorKind> seek(std::uint64_t offset) override;
  kelo::Result<void, IoErrorKind> read_exact(std::span<std::uint8_t> out) override;
  bool reads_at_offsets() const noexcept override { return true; }
  kelo::Result<void, IoErrorKind> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  int fd() const noexcept { return fd_; }

 private:
  explicit FileSource(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// Bytes already in memory; the source does not own them.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  kelo::Result<std::uint64_t, IoErrorKind> seek_end() override;
  kelo::Result<void, IoErrorKind> seek(std::uint64_t offset) override;
  kelo::Result<void, IoErrorKind> read_exact(std::span<std::uint8_t> out) override;
  bool reads_at_offsets() const noexcept override { return true; }
  kelo::Result<void, IoErrorKind> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

enum class MemberClass {
  VaultMeta,
  Prefs,
  Dictionary,
  Themes,
  Note,
  Snapshot,
  AttachmentsCatalog,
  Attachment,
  ChatsCatalog,
  Chat,
  AgentMemoryCatalog,
  Memory,
  Personality,
  MemberNames,
  DeviceBindings,
};

// The largest member size accepted for a class.
std::uint64_t member_size_cap(MemberClass cls) noexcept;

struct MemberRecord {
  std::string path;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  friend bool operator==(const MemberRecord&, const MemberRecord&) = default;
};

// Supplied by the caller of a verification.
class VerifyHooks {
 public:
  virtual ~VerifyHooks() = default;
  // Called before every member and before every 64 KiB chunk of its data;
  // an error stops the verification and is returned unchanged.
  virtual kelo::Result<void, BackupContainerError> check_cancel() = 0;
  // Called after each verified member: `done` is 1-based, `stage` "verify".
  virtual void tick(std::uint32_t done, std::uint32_t total, std::string_view stage) = 0;
};

// SHA-256 state seeded with a member path (its length as two big-endian
// bytes, then the path); feeding the member bytes and finishing gives the
// member's table digest.
class MemberHasher {
 public:
  MemberHasher();
  MemberHasher(MemberHasher&&) noexcept;
  MemberHasher& operator=(MemberHasher&&) noexcept;
  ~MemberHasher();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

MemberHasher path_seeded_hasher(std::string_view path);

// The member class a path names, or none.
std::optional<MemberClass> classify_member_path(std::string_view path);

// 1 to 1024 bytes, no leading "/", no "\" or zero byte, and no component
// that is empty, "." or "..". Refusal: InvalidMemberPath.
kelo::Result<void, BackupContainerError> validate_member_path(std::string_view path);

// Parses the header and table and verifies every member; the members in table
// order, or the first error in table order. With `runtime` (and a source
// that reads at offsets) the members are hashed on the blocking pool and the
// calling thread at once; the answer is the same.
kelo::Result<std::vector<MemberRecord>, BackupContainerError> read_and_verify_container_hooked(
    ByteSource& source, VerifyHooks& hooks, kelo::runtime::Runtime* runtime = nullptr);

// Parses and checks the header and the table only, as the verification
// does, without reading the members' bytes.
kelo::Result<std::vector<MemberRecord>, BackupContainerError> read_member_table(ByteSource& source);

struct TolerantVerification {
  std::vector<MemberRecord> members;
  std::vector<std::string> failed_paths;  // digest mismatches, in table order
};

// As read_and_verify_container_hooked, except that a digest mismatch is
// recorded and verification goes on; every other error still stops it.
kelo::Result<TolerantVerification, BackupContainerError> read_and_verify_members_tolerant(
    ByteSource& source, VerifyHooks& hooks, kelo::runtime::Runtime* runtime = nullptr);

// The bytes of the first member named exactly `path`, or none without
// reading. Not checked against the digest: extract only from a container
// that has been verified.
kelo::Result<std::optional<std::vector<std::uint8_t>>, BackupContainerError> extract_member(
    ByteSource& source, const std::vector<MemberRecord>& members, std::string_view path);

// The absolute file offset of each member's data, in table order.
std::vector<std::uint64_t> member_data_offsets(const std::vector<MemberRecord>& members);

}  // namespace kelo_format::backup_container
