// Test doubles of VaultIo.
//
// FakeVaultIo: an in-memory store (files and directories under "/"), with
// any number of candidate copies per logical file, a log of every call, and
// scripted failures: "fail exactly this call" is one line:
//   io.fail_next(Op::Rename, IoFailureKind::NoSpace);        // next rename
//   io.fail_call(Op::Write, 3, IoFailureKind::Other);        // third write from now
//   io.fail_on(Op::ReadPrefix, "/v/x.a", IoFailureKind::PermissionDenied);  // every call on a path
//
// FaultyVaultIo: forwards every call to another VaultIo (for example
// StdVaultIo over a temporary directory) with the same scripting.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_format::testing {

// The bytes of a text, for literal file contents.
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

enum class Op {
  Read,
  ReadPrefix,
  Write,
  Append,
  Truncate,
  ReadCandidates,
  RemoveFile,
  RemoveDirAll,
  CreateDirAll,
  ReadDir,
  Exists,
  IsDir,
  Stat,
  Rename,
};

std::string_view op_name(Op op) noexcept;

struct IoCall {
  Op op;
  std::filesystem::path path;
  std::filesystem::path to;  // rename target, else empty
  friend bool operator==(const IoCall&, const IoCall&) = default;
};

// The failure script and call log both doubles share.
class IoScript {
 public:
  static constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

  // The next call of `op` fails with `kind`.
  void fail_next(Op op, IoFailureKind kind) { fail_call(op, 1, kind); }
  // The nth call of `op` counted from now (1 = the next one) fails.
  void fail_call(Op op, std::size_t nth, IoFailureKind kind);
  // Calls of `op` on `path` fail, `times` times (default: until cleared).
  void fail_on(Op op, const std::filesystem::path& path, IoFailureKind kind,
               std::size_t times = kForever);
  void clear_failures();

  std::vector<IoCall> calls() const;
  std::vector<IoCall> calls_of(Op op) const;
  std::size_t count(Op op) const;
  void clear_calls();

 protected:
  // Logs the call and answers the scripted failure, if any.
  std::optional<IoFailureKind> enter(Op op, const std::filesystem::path& path,
                                     const std::filesystem::path& to = {}) const;

 private:
  struct Rule {
    Op op;
    std::optional<std::filesystem::path> path;
    std::size_t skip;       // matching calls to let through first
    std::size_t remaining;  // failures left
    IoFailureKind kind;
  };
  mutable std::mutex mu_;
  mutable std::vector<Rule> rules_;
  mutable std::vector<IoCall> calls_;
};

class FakeVaultIo : public VaultIo, public IoScript {
 public:
  FakeVaultIo();

  // --- set-up and inspection (not logged, never scripted) ---
  // Creates the file and any missing parent directories.
  void add_file(const std::filesystem::path& path, Bytes bytes);
  void add_file(const std::filesystem::path& path, std::string_view text);
  void add_dir(const std::filesystem::path& path);
  std::optional<Bytes> file(const std::filesystem::path& path) const;
  std::optional<std::string> file_text(const std::filesystem::path& path) const;
  bool has_file(const std::filesystem::path& path) const;
  bool has_dir(const std::filesystem::path& path) const;
  // Whether the file was last written as private (mode 0600).
  bool is_private(const std::filesystem::path& path) const;
  // The flags of the write that last replaced the file (all clear after
  // add_file); nothing for a missing file or a directory.
  std::optional<WriteOptions> write_options(const std::filesystem::path& path) const;
  // Every file path, sorted.
  std::vector<std::filesystem::path> file_paths() const;
  // read_candidates of `path` answers these copies (newest first) instead of
  // the file's own content, until cleared.
  void set_candidates(const std::filesystem::path& path, std::vector<Bytes> copies);
  void clear_candidates(const std::filesystem::path& path);
  // The modification time stamped on later writes.
  void set_now_ms(std::uint64_t ms);
  void set_keeps_person_credential_at_rest(bool keeps);

  // --- VaultIo ---
  IoResult<Bytes> read(const std::filesystem::path& path) const override;
  IoResult<Bytes> read_prefix(const std::filesystem::path& path,
                              std::uint64_t max_len) const override;
  IoResult<void> write(const std::filesystem::path& path, Bytes bytes,
                       WriteOptions opts) const override;
  // append and truncate keep the interface's default bodies (read + write).
  IoResult<void> append(const std::filesystem::path& path, Bytes bytes) const override;
  IoResult<void> truncate(const std::filesystem::path& path, std::uint64_t len) const override;
  bool keeps_person_credential_at_rest() const override;
  IoResult<std::vector<Bytes>> read_candidates(const std::filesystem::path& path) const override;
  IoResult<void> remove_file(const std::filesystem::path& path) const override;
  IoResult<void> remove_dir_all(const std::filesystem::path& path) const override;
  IoResult<void> create_dir_all(const std::filesystem::path& path) const override;
  IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const override;
  IoResult<bool> exists(const std::filesystem::path& path) const override;
  IoResult<bool> is_dir(const std::filesystem::path& path) const override;
  IoResult<std::optional<FileStat>> stat(const std::filesystem::path& path) const override;
  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) const override;

 private:
  struct Node {
    bool dir = false;
    Bytes data;
    std::uint64_t modified_ms = 0;
    WriteOptions written_with;  // all clear for files made by add_file
  };
  static std::filesystem::path norm(const std::filesystem::path& p);
  void make_dirs_locked(const std::filesystem::path& p) const;

  mutable std::mutex store_mu_;
  mutable std::map<std::filesystem::path, Node> nodes_;
  std::map<std::filesystem::path, std::vector<Bytes>> candidates_;
  std::uint64_t now_ms_ = 0;
  bool keeps_credential_ = true;
};

// Forwards to `inner` (which must outlive it), failing scripted calls first.
class FaultyVaultIo : public VaultIo, public IoScript {
 public:
  explicit FaultyVaultIo(const VaultIo& inner) : inner_(&inner) {}

  IoResult<Bytes> read(const std::filesystem::path& path) const override;
  IoResult<Bytes> read_prefix(const std::filesystem::path& path,
                              std::uint64_t max_len) const override;
  IoResult<void> write(const std::filesystem::path& path, Bytes bytes,
                       WriteOptions opts) const override;
  IoResult<void> append(const std::filesystem::path& path, Bytes bytes) const override;
  IoResult<void> truncate(const std::filesystem::path& path, std::uint64_t len) const override;
  bool keeps_person_credential_at_rest() const override;
  IoResult<std::vector<Bytes>> read_candidates(const std::filesystem::path& path) const override;
  IoResult<void> remove_file(const std::filesystem::path& path) const override;
  IoResult<void> remove_dir_all(const std::filesystem::path& path) const override;
  IoResult<void> create_dir_all(const std::filesystem::path& path) const override;
  IoResult<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) const override;
  IoResult<bool> exists(const std::filesystem::path& path) const override;
  IoResult<bool> is_dir(const std::filesystem::path& path) const override;
  IoResult<std::optional<FileStat>> stat(const std::filesystem::path& path) const override;
  IoResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) const override;

 private:
  const VaultIo* inner_;
};

}  // namespace kelo_format::testing
