// Unused attachments: listing the live ones that no note, snapshot or saved
// conversation refers to (imported at least seven days ago), and deleting
// those the user picks. Both refuse unless every place a reference could hide
// is on this device (the corpus gate, no per-person conversations), and both
// scan the vault's files rather than trusting the in-memory reference map.
//
// The clean-up holds the note-write mutex from its scan to its catalog
// commit, so a note saved meanwhile cannot embed an attachment that is then
// deleted; what the open live sessions embed in text not yet flushed counts
// as referenced (read under the same mutex); ids younger than the listing's grace period are left alone, so an
// attachment just imported into a note not yet saved survives; a repeated id
// counts once.
//
// Lock order of the clean-up: the slot read guard, a shared quiesce permit,
// the note-write mutex, the catalog mutex; released in reverse.
//
// Thread safety: run on a worker; file work goes through the VaultIo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/plugins/attachments/crud.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kCleanupLogTarget = "kelo_core::attachments";
inline constexpr std::uint64_t kUnusedGraceSecs = 604800;

enum class CleanupErrorKind : std::uint8_t {
  Locked,
  InvalidId,
  Io,
  InvalidVaultMeta,
  NoteScanFailed,
  ConversationsNotProvable,  // listing
  ConversationScanFailed,    // clean-up
  CorpusIncomplete,
  EncodeFailed,
  JoinFailure,
  CatalogUndecodable,
};
struct CleanupError {
  CleanupErrorKind kind = CleanupErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  friend bool operator==(const CleanupError&, const CleanupError&) = default;
};
std::string_view to_string(CleanupErrorKind kind) noexcept;
nlohmann::json to_json_value(const CleanupError& e);

enum class PersonScoped : std::uint8_t { Yes, No, CannotTell };
// "NTV6", or "NTV5" with a membership roster: a member's conversations may
// live in that person's private store. An "NTV5" with the owner's own
// membership and no roster is a personal vault.
PersonScoped vault_conversations_may_be_person_scoped(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& vault_root);

struct CleanupNeighbours {
  AttachmentSyncQueue& sync;
  ConversationReferences& conversations;
  const OpenSessionEmbeds& sessions;
};

kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list_with_dir(
    const HostCtx& host, const VaultRuntimeState& state, const std::filesystem::path& dir,
    const kelo_format::VaultIo& io, const CleanupNeighbours& neighbours);

struct CleanUnusedReport {
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes_reclaimed = 0;
  friend bool operator==(const CleanUnusedReport&, const CleanUnusedReport&) = default;
};
// {"deleted", "skipped", "bytes_reclaimed"}, the keys in that order.
std::string to_json_text(const CleanUnusedReport& r);

kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused_with_dir(
    const HostCtx& host, const VaultRuntimeState& state, const std::filesystem::path& dir,
    const kelo_format::VaultIo& io, const CleanupNeighbours& neighbours, const std::vector<std::string>& ids);

kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list_from_host(
    const HostCtx& host, const VaultRuntimeState& state, const kelo_format::VaultIo& io,
    const CleanupNeighbours& neighbours);
// bump_local_change after a success that deleted something.
kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused_from_host(
    const HostCtx& host, const VaultRuntimeState& state, const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
    const CleanupNeighbours& neighbours, const std::vector<std::string>& ids);

}  // namespace kelo_core::plugins::attachments
