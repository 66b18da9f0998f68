// The front door of the core's "chats" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "kelo/result.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_format/vault_io.hpp"

// Which attachments the vault's saved assistant conversations mention, so
// that the clean-up of unused attachments never removes one a conversation
// still shows. Reads the sealed conversation catalog "vault.chats" and every
// conversation file "chats/<32 hex>" of the vault; a vault without them
// mentions none. Conversations kept in a person's private AI store are not
// part of this build: there is no such store on this desktop yet.
//
// Thread safety: stateless; blocking file reads (call on the blocking pool).

namespace kelo_core::plugins::chats {

class VaultConversationReferences final : public kelo_core::plugins::attachments::ConversationReferences {
 public:
  kelo::Result<std::set<std::string>, std::string> referenced_attachment_ids_with_dir(
      const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const AttachmentMaterial& keys) override;
};

}  // namespace kelo_core::plugins::chats
