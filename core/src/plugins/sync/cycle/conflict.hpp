// Deterministic merges of the synchronised singletons that are not the
// preference record or the dictionary: the reconciliation of two copies of
// `vault.meta`, the catalog and theme maps, and the turns of one chat
// conversation. Every merge here gives the same result on every device that
// merges the same two copies.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/themes.hpp"
#include "kelo_core/plugins/chats/conversation_entry.hpp"
#include "kelo_core/plugins/memory/memory_entry_row.hpp"
#include "kelo_core/plugins/themes/library.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace kelo_core::plugins::sync::conflict {

// ---- vault.meta -----------------------------------------------------------

#define KELO_CONFLICT_ERROR_KINDS(X) X(RecoveryWrapMismatch) X(VaultIdMismatch) X(ItemsWrapMismatch)
enum class ConflictError : std::uint8_t { KELO_CONFLICT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(ConflictError e) noexcept;

// Two copies reconcile when only their password wraps differ (a password
// changed on one device): the vault id (first), the recovery wrap (second),
// the KDF parameters and the items wrap (last) must match, and the first
// mismatch found is the error. The merged record takes the password wrap and
// the person binding from the pulled copy when `prefer_pulled`, else from the
// local one, and always the local copy's membership section and roster.
kelo::Result<protocol::vault_meta::VaultMeta, ConflictError> merge_vault_meta(
    const protocol::vault_meta::VaultMeta& local, const protocol::vault_meta::VaultMeta& pulled,
    bool prefer_pulled);

// ---- catalog and theme maps -----------------------------------------------
// Every key of either map; for a key both hold, the greater record under a
// total order of its type that looks at every member (version first, then a
// tombstone over a live record, then the times and texts), so the result does
// not depend on the argument order. Tombstones are kept like any record.

chats::ChatsCatalog merge_chats_catalog(const chats::ChatsCatalog& first, const chats::ChatsCatalog& second);
memory::MemoryCatalog merge_memory_catalog(const memory::MemoryCatalog& first,
                                           const memory::MemoryCatalog& second);
protocol::attachments_catalog::AttachmentsCatalog merge_attachments_catalog(
    const protocol::attachments_catalog::AttachmentsCatalog& first,
    const protocol::attachments_catalog::AttachmentsCatalog& second);
themes::ThemeMap merge_custom_themes(const themes::ThemeMap& first, const themes::ThemeMap& second);

// ---- chat conversation turns ----------------------------------------------

// The common prefix of the two id lists, then their tails interleaved by
// comparing the current ids (equal ids once), then the rest of the longer.
std::vector<std::string> merge_chats_turns(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second);

// The merged turn of every id of `ids`, taking each turn out of the maps (id
// to turn, the later turn where a copy repeats an id). An id met again after
// its turn was taken is skipped, so a repeated id never leaves a null turn.
std::vector<nlohmann::json> assemble_turns(const std::vector<std::string>& ids,
                                           std::map<std::string, nlohmann::json>& first,
                                           std::map<std::string, nlohmann::json>& second);

// The first copy with the agent summary's outcome settled: "applied" over
// "rejected", a counted outcome over none.
nlohmann::json merge_turn_content(const nlohmann::json& first, const nlohmann::json& second);

}  // namespace kelo_core::plugins::sync::conflict
