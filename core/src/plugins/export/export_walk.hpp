// The markdown export's walk and publishing, below its commands
// (kelo_core/export.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/export.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"

// The markdown export of one unlocked vault: the walk turns every note into a
// ".md" file whose folder follows its "folder:" frontmatter, with names made
// collision-free per directory and attachment embeds resolved against the
// attachments catalog, inside a staging directory beside the destination;
// publishing then decrypts the embedded attachments into it and renames it
// onto the destination. Nothing appears at the destination until that one
// rename, and every failure removes the staging directory.
//
// Vault files are read through VaultIo; the staging tree, which the walk
// creates itself, is written directly. No step follows a link it did not
// create: the staging directory is made with mkdir (never through an existing
// entry) and removed by a walk that unlinks links instead of entering them.
//
// Blocking code: callers run both steps on the blocking pool. The caller keeps
// the vault open (a slot read guard) while the walk uses its keys.

namespace kelo_core::plugins::export_::export_walk {

// Progress and cancellation, asked by the walk and publishing from their own
// thread. Implementations must be callable from any thread and never block.
class ExportHooks {
 public:
  virtual ~ExportHooks() = default;
  // `phase` is "notes" during the walk and "attachments" during publishing.
  virtual void tick(std::uint32_t done, std::uint32_t total, std::string_view phase) const = 0;
  // Cancelled when the caller asked to stop.
  virtual kelo::Result<void, VaultExportError> check_cancel() const = 0;
};

struct StageParams {
  std::filesystem::path vault_root;
  // The destination must not lie inside any of these; an absent entry makes
  // the destination unverifiable.
  std::vector<std::optional<std::filesystem::path>> forbidden_roots;
  std::filesystem::path destination;
  // normalize_scope's segments; none exports the whole vault.
  std::optional<std::vector<std::string>> scope;
  Key32 items_key;
  Id16 binding_id{};
  // The root key (owner tier) or the group key (group tier) of the vault.
  SharedSingletonKey singleton_key;
  // The protocol generation of the root key.
  protocol::aead::AadVersion root_key_version = protocol::aead::AadVersion::V0_1;
};

struct PendingTreeAttachment {
  std::string id;  // 64 lower-case hex characters, as embedded
  std::string file_name;
  std::string content_type;
  friend bool operator==(const PendingTreeAttachment&, const PendingTreeAttachment&) = default;
};

// A tree written to its staging directory; `summary` counts all but the
// attachments, which are written (and counted) when it is finalised.
struct StagedExport {
  std::filesystem::path staging_dir;
  std::filesystem::path destination;
  std::vector<PendingTreeAttachment> pending_attachments;
  VaultExportSummary summary;
};

// Highest collision number tried before a name is given up.
inline constexpr std::uint32_t kMaxDedupSuffix = 9999;

// "/"-split, empty segments dropped, segments kept exactly; none when nothing
// is left.
std::optional<std::vector<std::string>> normalize_scope(std::optional<std::string_view> scope);

// <parent>/<name>.staging-<pid>; none without a parent or a UTF-8 last
// component.
std::optional<std::filesystem::path> staging_sibling(const std::filesystem::path& destination);

// Removes the staging directories an earlier process left beside
// `destination` when it died mid-export (they hold decrypted notes): entries
// named exactly <name>.staging-<decimal pid>, directories (a link is never
// followed nor removed), owned by this user, that no writer holds locked
// (an export holds an flock on its staging directory until it is done). Best
// effort; gives how many it removed.
std::size_t sweep_stale_staging(const std::filesystem::path& destination);

// Joins the components with "/" and records every prefix in `folders`.
std::string record_dir_chain(std::set<std::string>& folders, const std::vector<std::string>& components);

// The candidate, or its first free suffixed variant; Io(Other) past the cap.
kelo::Result<std::string, VaultExportError> pick_deduped(const std::unordered_set<std::string>& taken,
                                                        std::string_view candidate);

// The account-number hash vault.meta carries; none when it does not parse.
kelo::Result<std::optional<protocol::types::AccountNumberHash>, kelo_format::IoFailureKind>
read_account_number_hash_blocking(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);

// The destination checks: nothing at the destination (a dangling link counts),
// not inside a forbidden root (links in the parent resolved), a usable staging
// name. Gives the staging path.
kelo::Result<std::filesystem::path, VaultExportError> validate_destination(
    const std::filesystem::path& destination,
    const std::vector<std::optional<std::filesystem::path>>& forbidden_roots);

// Validates, creates the staging directory (0700) and fills it; on failure
// the staging directory is gone again. On success the caller owns it and
// must publish or remove it.
kelo::Result<StagedExport, VaultExportError> stage_export_tree(const kelo_format::VaultIo& io,
                                                              StageParams params, const ExportHooks& hooks);

// Decrypts the pending attachments into <staging>/attachments and renames the
// staging directory onto the destination. Afterwards the staging name is gone:
// published, or removed after a failure.
kelo::Result<VaultExportSummary, VaultExportError> finalize_export(const kelo_format::VaultIo& io,
                                                                  StagedExport staged,
                                                                  const std::filesystem::path& vault_root,
                                                                  const Key32& items_key, const Id16& binding_id,
                                                                  const ExportHooks& hooks);

// Removes a staging tree without following links; the result is ignored by
// every caller, as there is nothing left to do about a failure.
void remove_staging(const std::filesystem::path& staging);

}  // namespace kelo_core::plugins::export_::export_walk

