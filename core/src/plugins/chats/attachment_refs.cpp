/*
 * Collects the attachment ids that a vault's conversations mention, so that a caller can tell
 * which attachments are still in use. It reads the account hash and generation from the vault's
 * meta file, checks that each live conversation in the catalog has its file, then decrypts the
 * conversation files and scans their plain text for ids. The result is all or nothing: anything
 * that cannot be read or decoded ends the call with an error, because a partial set would make
 * used attachments look unused.
 */
#include "plugins/chats/attachment_refs.hpp"

#include <cctype>

#include "kelo/hex.hpp"
#include "plugins/chats/store.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"

namespace kelo_core::plugins::chats {

namespace {

constexpr std::string_view kChatsCatalogFile = "vault.chats";
constexpr std::string_view kChatsDir = "chats";

// The cast is needed because isxdigit is undefined for negative values, which a plain char above
// 127 can have.
bool hex_digit(char c) noexcept { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::set<std::string> hex_id_runs(std::string_view text) {
  std::set<std::string> ids;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!hex_digit(text[at])) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < text.size() && hex_digit(text[at])) ++at;
    // Only a run of exactly 64 digits counts. A run of 65 is skipped whole, not cut down to its
    // first 64.
    if (at - start != 64) continue;
    std::string id(text.substr(start, 64));
    // Lower case gives both spellings of an id the same set entry.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ids.insert(std::move(id));
  }
  return ids;
}

kelo::Result<std::set<std::string>, std::string> referenced_attachment_ids_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, const AttachmentMaterial& keys) {
  namespace att = kelo_core::plugins::attachments;
  using protocol::subkey::VaultPurpose;
  const auto meta = att::read_account_number_hash(io, vault_dir / att::kMetaFile);
  if (!meta) return kelo::err(std::string("InvalidVaultMeta"));
  const auto generation = att::generation_of(*meta);

  // The live conversations the catalog names: one whose file is missing
  // here mentions what cannot be read, so nothing can be proven unused.
  std::vector<std::string> live;
  if (auto catalog = io.read(vault_dir / kChatsCatalogFile); catalog) {
    const auto key = keys.key.derive(generation, VaultPurpose::ChatsCatalogKey);
    const auto plain = protocol::chats_catalog_blob::decode_chats_catalog_blob(key.span(), meta->account_number_hash, *catalog);
    if (!plain) return kelo::err(std::string("CatalogUnreadable"));
    const auto parsed = parse_catalog({reinterpret_cast<const char*>(plain->data()), plain->size()});
    if (!parsed) return kelo::err(std::string("CatalogUnreadable"));
    // Entries marked deleted may lack a file, so they are not required below. An id must decode as
    // 16 bytes, 32 lower-case hex digits, the same form the directory scan accepts.
    for (const auto& [id, entry] : *parsed)
      if (!entry.deleted_at && kelo::hex::decode_lower<16>(id)) live.push_back(id);
  } else if (catalog.error() != kelo_format::IoFailureKind::NotFound) {
    return kelo::err(std::string("CatalogUnreadable"));
  }
  for (const auto& id : live) {
    auto there = io.exists(vault_dir / kChatsDir / id);
    if (!there || !*there) return kelo::err(std::string("ConversationUnreadable"));
  }

  std::set<std::string> ids;
  const auto dir = vault_dir / kChatsDir;
  auto entries = io.read_dir(dir);
  if (!entries) {
    // A vault without the directory has no mentions. This is reached only when the existence check
    // above found no live conversation missing.
    if (entries.error() == kelo_format::IoFailureKind::NotFound) return ids;
    return kelo::err(std::string("ConversationUnreadable"));
  }
  const auto key = keys.key.derive(generation, VaultPurpose::ChatsKey);
  for (const auto& entry : *entries) {
    const auto conversation = kelo::hex::decode_lower<16>(entry.name);
    // The scan goes by file name, not by the catalog, so a conversation marked deleted still
    // counts while its file exists.
    if (entry.is_dir || !conversation) continue;
    const auto sealed = io.read(dir / entry.name);
    if (!sealed) {
      // Removed since the listing: it mentions nothing any more.
      if (sealed.error() == kelo_format::IoFailureKind::NotFound) continue;
      return kelo::err(std::string("ConversationUnreadable"));
    }
    const auto plain = protocol::chats_blob::decode_chats_blob_versioned(generation, key.span(),
                                                                        meta->account_number_hash, *conversation,
                                                                        *sealed);
    if (!plain) return kelo::err(std::string("ConversationUnreadable"));
    ids.merge(hex_id_runs({reinterpret_cast<const char*>(plain->data()), plain->size()}));
  }
  return ids;
}

kelo::Result<std::set<std::string>, std::string> VaultConversationReferences::referenced_attachment_ids_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const AttachmentMaterial& keys) {
  // The qualifier selects the free function; the bare name would find this method and call it
  // without end.
  return chats::referenced_attachment_ids_with_dir(io, vault_root, keys);
}

}  // namespace kelo_core::plugins::chats
