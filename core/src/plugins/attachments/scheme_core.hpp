// The decryption every in-process reader of attachment content goes
// through, with the key material it copies out of the Unlocked slot.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments {

// The key material decryption needs, copied out of the Unlocked slot; wiped
// when dropped.
struct ServeKeys {
  SharedSingletonKey key;  // group key (tier group) or root key
  Key32 items_key;
  Id16 binding_id{};

  static ServeKeys from(const AttachmentMaterial& material) {
    return {material.key.clone(), copy_key(material.items_key), material.binding_id};
  }
};

// The attachment's plaintext. Refused: a malformed id or a blob that does
// not open; NotFound: no catalog entry (a missing or unopenable catalog
// included) or no blob file; Internal: vault.meta unreadable or unparseable,
// or a blob file that cannot be read (logged at ERROR).
kelo::Result<kelo::SecretBytes, PlaintextError> decode_attachment_plaintext(const kelo_format::VaultIo& io,
                                                                            const std::filesystem::path& vault_dir,
                                                                            const ServeKeys& keys,
                                                                            std::string_view id);

// 200 with the sniffed type, or the canned answer of the failure's status.
SchemeResponse build_response(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              const ServeKeys& keys, std::string_view id);

kelo::Result<AttachmentText, PlaintextError> read_attachment_text(const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& vault_dir,
                                                                  const ServeKeys& keys, std::string_view id);

// Refused is Denied, Internal is Io.
AttachmentReadError read_error_of(PlaintextError e) noexcept;

}  // namespace kelo_core::plugins::attachments
