// The scan of the vault's saved conversations behind the front door's
// VaultConversationReferences.
#pragma once

#include <string_view>

#include "kelo_core/chats.hpp"

namespace kelo_core::plugins::chats {

// Every run of exactly 64 hex digits in `text`, in lower case.
std::set<std::string> hex_id_runs(std::string_view text);

// The ids the vault's conversations mention. Fails with the error kind
// "InvalidVaultMeta" (vault.meta unreadable or unparseable),
// "CatalogUnreadable" (vault.chats there but not readable or not opening)
// or "ConversationUnreadable" (a conversation file likewise, or the chats
// directory not listable).
kelo::Result<std::set<std::string>, std::string> referenced_attachment_ids_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, const AttachmentMaterial& keys);

}  // namespace kelo_core::plugins::chats
