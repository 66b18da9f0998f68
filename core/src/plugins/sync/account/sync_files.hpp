// The three small per-vault sync files beside sync-state.json:
// "vault.content-epoch" (the epoch of a shared vault's content),
// "vault.head-state" (the head baseline: the last vault head the sync cycle
// accepted, as a "KLH1" head-state record) and "vault.meta-dirty" (an empty
// marker: the local vault.meta still has to be pushed).
//
// No lock: each operation is one read, write, test or removal of one file,
// every write an atomic 0600 replacement, so a reader sees the old content or
// the new and of two writers the last one wins.
//
// Thread safety: every function may be called from any thread; they call
// VaultIo inline and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"
#include "plugins/sync/account/config.hpp"
#include "protocol/identity/vault_head.hpp"

namespace kelo_core::plugins::sync::state {

using config::SyncConfigError;
using config::SyncConfigErrorKind;

inline constexpr std::string_view kContentEpochFileName = "vault.content-epoch";
inline constexpr std::string_view kMetaDirtyFileName = "vault.meta-dirty";

// ---- content epoch -------------------------------------------------------------

// Absent when the file does not exist; Parse for a damaged record or one of
// another version.
kelo::Result<std::optional<std::uint64_t>, SyncConfigError> read_content_epoch(const kelo_format::VaultIo& io,
                                                                             const std::filesystem::path& vault_dir);
kelo::Result<void, SyncConfigError> write_content_epoch(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir, std::uint64_t epoch);

// ---- head baseline -------------------------------------------------------------

// How the sync cycle's head authority judges a stored baseline: which state
// bytes suit the vault (1 without a signed-head context, 2 or 3 with one) and
// whether the stored head opens under it.
class HeadBaselineAuthority {
 public:
  virtual ~HeadBaselineAuthority() = default;
  virtual bool has_signed_head_context() const = 0;
  virtual kelo::Result<protocol::vault_head::VaultHead, protocol::vault_head::VaultHeadError> open(
      std::span<const std::uint8_t> stored_head) const = 0;
};

struct HeadBaseline {
  std::uint8_t state = 0;
  std::vector<std::uint8_t> stored_head;
  protocol::vault_head::VaultHead head;
};

// Listing the copies failed (Io), or every copy was rejected: the reason of
// the first (ModeMismatch for a state byte that does not suit the authority).
using HeadBaselineError = std::variant<kelo_format::IoFailureKind, protocol::vault_head::VaultHeadError>;

kelo::Result<void, SyncConfigError> write_head_baseline(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> stored_head, std::uint8_t state);
// The first good candidate copy; nothing when the file does not exist.
kelo::Result<std::optional<HeadBaseline>, HeadBaselineError> read_head_baseline(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, const HeadBaselineAuthority& authority);

// ---- meta-dirty marker ---------------------------------------------------------

kelo::Result<void, SyncConfigError> mark_vault_meta_dirty(const kelo_format::VaultIo& io,
                                                          const std::filesystem::path& vault_dir);
// A missing marker counts as cleared.
kelo::Result<void, SyncConfigError> clear_vault_meta_dirty(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& vault_dir);
// A failed test reads as clean: the push then waits for the next change.
bool is_vault_meta_dirty(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir);

}  // namespace kelo_core::plugins::sync::state
