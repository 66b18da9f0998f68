// The per-vault preference store: reading vault.prefs with where the record
// came from, the read entry points and the "prefs_read" command, and the one
// read-modify-seal-write pipeline every preference writer shares.
//
// A read never fails because of vault.prefs itself: a missing, unreadable or
// undecodable file gives the defaults, and PrefsOrigin tells them apart. A
// write refuses to replace a record it could not read, refuses a directory
// that is not the unlocked vault's, stamps field clocks, keeps the record
// under its plaintext cap and bumps the local-change counter when the
// synchronised subset changed.
//
// Lock order of a write: the unlocked vault's slot read guard, a shared
// singleton quiesce permit, write_mutex() (a single-file lock, last);
// released in reverse.
//
// Thread safety: every function may be called from any worker; writes are
// serialised by write_mutex() in arrival order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/runtime/sync.hpp"
#include "kelo_core/plugins/prefs/error.hpp"
#include "kelo_core/plugins/vault_unlock/neighbours.hpp"
#include "kelo_core/vault_paths.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::prefs::commands {

using protocol::prefs::PrefsView;

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::prefs::commands";

enum class PrefsOrigin : std::uint8_t { Stored = 0, Absent = 1, Degraded = 2 };

struct OriginRead {
  PrefsView record;
  PrefsOrigin origin = PrefsOrigin::Absent;
};

// The first candidate copy of the file that decodes, else the defaults.
// Warns "prefs_io_failed" or "prefs_decrypt_failed" on a degraded read.
// Never writes, moves or removes a file.
OriginRead read_or_default_reporting_origin(const kelo_format::VaultIo& io, const std::filesystem::path& prefs_path,
                                            std::span<const std::uint8_t, 32> prefs_key,
                                            const protocol::types::AccountNumberHash& account_number_hash);

// The unlocked vault's record in `root`, with its origin. Fails only before
// vault.prefs is touched.
kelo::Result<OriginRead, PrefsReadError> prefs_read_with_dir_reporting_origin(const std::filesystem::path& root,
                                                                              VaultRuntimeState& state,
                                                                              const kelo_format::VaultIo& io);
kelo::Result<PrefsView, PrefsReadError> prefs_read_with_dir(const std::filesystem::path& root,
                                                            VaultRuntimeState& state, const kelo_format::VaultIo& io);
kelo::Result<PrefsView, PrefsReadError> prefs_read_from_host(const HostCtx& host, VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io);
// The "prefs_read" command.
kelo::Result<PrefsView, PrefsReadError> prefs_read(const HostCtx& host, VaultRuntimeState& state,
                                                   const kelo_format::VaultIo& io);

// The root of `id`, else the host's sole vault, else the current root.
paths::PathResult vault_dir_from_host(const HostCtx& host, const std::optional<VaultId>& id);

// The process-wide preference write lock, taken exclusively; grants in
// arrival order. The sync cycle holds it around its own merge and rewrite.
kelo::runtime::FairRwLock& write_mutex();

struct MetaForWrite {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash account_number_hash{};
};
kelo::Result<MetaForWrite, PrefsWriteError> read_account_number_hash_for_write(const kelo_format::VaultIo& io,
                                                                               const std::filesystem::path& meta_path);

enum class Mutated : std::uint8_t { Write, NothingToWrite };

// Asked after the read: false ends the write with success and nothing done.
using WriteCondition = std::function<bool(PrefsOrigin)>;
// Changes `record` (`before` is the record as read).
using WriteMutation = std::function<Mutated(PrefsView& record, const PrefsView& before)>;
using PrefsChange = std::function<void(PrefsView& record)>;

kelo::Result<void, PrefsWriteError> update_prefs_with_dir_if(const std::filesystem::path& root,
                                                             const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                             VaultLifecycleHooks& hooks,
                                                             const WriteCondition& condition,
                                                             const WriteMutation& mutation);
// The change, then the field clocks stamped with the host's clock; always
// writes.
kelo::Result<void, PrefsWriteError> update_prefs_with_dir(const std::filesystem::path& root,
                                                          const kelo_format::VaultIo& io, const HostCtx& host,
                                                          VaultRuntimeState& state, VaultLifecycleHooks& hooks,
                                                          const PrefsChange& change);

// One optional-text field replaced through the pipeline; logs
// "prefs_written" with the field name, never the value.
kelo::Result<void, PrefsWriteError> set_typography_field_with_dir(
    const std::filesystem::path& root, const kelo_format::VaultIo& io, const HostCtx& host, VaultRuntimeState& state,
    VaultLifecycleHooks& hooks, std::string_view field, std::optional<std::string> value,
    std::optional<std::string> PrefsView::* member);

// last_backup_at, in whole Unix seconds.
kelo::Result<void, PrefsWriteError> record_last_backup_at_with_dir(const std::filesystem::path& root,
                                                                   VaultRuntimeState& state,
                                                                   VaultLifecycleHooks& hooks,
                                                                   const kelo_format::VaultIo& io, const HostCtx& host,
                                                                   std::uint64_t unix_secs);

// The platform label recorded with a device name.
std::string_view device_platform() noexcept;

// The read seam of the unlock's post-unlock pipeline and of note field
// checks, backed by this store.
class CorePrefsSource final : public vault_unlock::PrefsSource {
 public:
  kelo::Result<PrefsView, vault_unlock::PrefsReadErrorKind> prefs_read_with_dir(
      const std::filesystem::path& root, VaultRuntimeState& state, const kelo_format::VaultIo& io) override;
};

}  // namespace kelo_core::plugins::prefs::commands
