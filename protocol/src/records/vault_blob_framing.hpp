// The three framings of the per-vault record and singleton blobs, each
// described by a small table row. Private to the protocol layer; the public
// modules (chats_catalog_blob, search_blob, chats_blob, ...) are thin
// wrappers over these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::vault_blob_framing {

namespace env = protocol::blob_envelope;
using env::EnvelopeError;
using Sealed = kelo::Result<std::vector<std::uint8_t>, EnvelopeError>;
using Opened = kelo::Result<kelo::SecretBytes, EnvelopeError>;
using Key = std::span<const std::uint8_t, 32>;
using VaultId = protocol::types::AccountNumberHash;

// Singleton framing: magic ending in 1 with v0.1 associated data, ending in 5
// with v0.2, over the purpose label and the vault id.
struct SingletonKind {
  env::Magic magic_v0_1;
  env::Magic magic_v0_2;
  std::uint8_t format;
  std::string_view label;
  std::size_t cap;
  bool exact_end;  // bytes after the sealed part are refused (after opening)
};
Sealed seal_singleton(const SingletonKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                      std::span<const std::uint8_t> plaintext, std::uint8_t format);
Opened open_singleton(const SingletonKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                      std::span<const std::uint8_t> blob, std::span<const std::uint8_t> formats);
// Version by magic: v0.2 magic, v0.1 magic, else MagicMismatch (over 33
// bytes) or TooShort.
Opened open_singleton_by_magic(const SingletonKind& k, Key key, const VaultId& vault_id,
                               std::span<const std::uint8_t> blob);

// Envelope framing with associated data the module builds itself.
struct EnvelopeKind {
  env::Magic magic;
  protocol::aead::AadVersion version;
  std::uint8_t format;
  std::string_view label;
  std::size_t cap;
};
std::vector<std::uint8_t> envelope_aad(const EnvelopeKind& k, std::span<const std::uint8_t> ids);
Sealed seal_envelope(const EnvelopeKind& k, Key key, std::span<const std::uint8_t> ids,
                     std::span<const std::uint8_t> plaintext);
Opened open_envelope(const EnvelopeKind& k, Key key, std::span<const std::uint8_t> ids,
                     std::span<const std::uint8_t> blob);

// Record framing: the envelope layout with the protocol version in byte 4,
// associated data binding the record's own id and the vault id.
struct RecordKind {
  env::Magic magic_v0_1;
  env::Magic magic_v0_2;
  std::string_view label;
  std::size_t cap;
  bool end_checked_before_open;  // else after opening
};
std::vector<std::uint8_t> record_aad(const RecordKind& k, aead::AadVersion version,
                                     std::span<const std::uint8_t, 16> record_id, const VaultId& vault_id);
Sealed seal_record_raw(const RecordKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                       std::span<const std::uint8_t, 16> record_id, std::span<const std::uint8_t> plaintext,
                       std::span<const std::uint8_t, 24> nonce);
Sealed seal_record(const RecordKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                   std::span<const std::uint8_t, 16> record_id, std::span<const std::uint8_t> plaintext);
Opened open_record(const RecordKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                   std::span<const std::uint8_t, 16> record_id, std::span<const std::uint8_t> blob);

}  // namespace protocol::vault_blob_framing
