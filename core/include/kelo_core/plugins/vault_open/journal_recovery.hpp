// Finishing or rolling back the journalled multi-file writes of a vault at
// unlock: the multi-note transaction (`.rename-journal` in notes/, staged
// notes published by rename) and the group-key rotation (`.rekey-journal` in
// the vault root holding the rotated vault.meta, staged files named with
// ".rekeytmp"). A present journal means the unit committed: every staged
// file is published; an absent one means it never did: every staged file
// is removed. A recovery that fails keeps its journal for the next unlock.
//
// When they run: an unlock recovers both units before it reads vault.meta
// and before its slot is installed, while it holds the authentication
// permit: no writer can touch a vault that is not open yet, and the keys
// are then derived from the vault.meta the rotation published. The
// pipeline's pass (for activations that did not recover before their
// install) holds the vault's slot read guard and the note-write mutex, and
// for the rotation also the singleton quiesce lock exclusively, while it
// publishes, so no note or singleton writer of the open vault runs beside
// it. Its re-keying of the open slot needs the slot map's write lock, which
// the lock order forbids taking under those locks, so it follows their
// release: an activation that can recover before its install should, as
// the unlock does. Every write of vault.meta holds the vault.meta writer
// lock.
//
// Log events (WARN, target kelo_core::plugins::vault_unlock::commands):
// "rename_recovery_skipped", "rename_recovery_failed",
// "rekey_recovery_failed", "rekey_recovery_key_derive_failed".
//
// Thread safety: free functions calling VaultIo inline.
#pragma once

#include <filesystem>
#include <optional>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

inline constexpr const char* kRekeyJournal = ".rekey-journal";
inline constexpr const char* kRekeyTmpSuffix = ".rekeytmp";

// The multi-note transaction of one notes directory; a missing directory
// has nothing to recover. On failure the journal stays.
kelo::Result<void, kelo_format::IoFailureKind> recover_pending_rename(const kelo_format::VaultIo& io,
                                                                      const std::filesystem::path& notes_dir);
// The same, logging "rename_recovery_failed" with the failure's kind.
void recover_pending_rename_in_dir(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir);

// The outcome of the rotation's file phase.
struct RekeyOutcome {
  enum class Kind { Failed, NothingToDo, Completed };
  Kind kind = Kind::NothingToDo;
  kelo_format::Bytes meta;  // Completed: the vault.meta now published
};

// The rotation's file phase on a vault root: with the journal every staged
// ".rekeytmp" regular file of the root, notes, attachments, snapshots,
// conflicts and quarantine is written over its target (a failure marks the
// run failed but never stops the scan); when nothing failed the journal's
// bytes become vault.meta, the group tail's key epoch the content epoch, and
// the journal is removed. Without the journal the staged files are removed.
RekeyOutcome recover_pending_rekey(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// Both recoveries of a vault whose slot is not installed yet; failures are
// logged and leave their journal.
void recover_journals_before_install(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// The sync cycle's plain temporaries in the vault root, by their exact names:
// what a killed cycle left. Only for a vault that is not open, where no
// cycle runs.
void remove_sync_file_temporaries(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// The pipeline's steps 2 and 3, on the active vault.
void recover_pending_rename_on_unlock(const HostCtx& host, const kelo_format::VaultIo& io,
                                      VaultRuntimeState& state);
// After a completed rotation the open vault's items key (and group key) are
// re-opened from the published vault.meta under the slot's root key and its
// meta digest moved along; a member-held slot keeps its keys.
void recover_pending_rekey_on_unlock(const HostCtx& host, const kelo_format::VaultIo& io,
                                     VaultRuntimeState& state);

}  // namespace kelo_core::plugins::vault_unlock
