// The parts of a new vault's key hierarchy below the front door: the person
// session, the sealing of a 32-byte secret, and the vault.meta records of
// both kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kelo_core/vault_creation.hpp"

namespace kelo_core::plugins::vault_creation {

struct SealedSecret {
  protocol::vault_meta::Nonce24 nonce{};
  protocol::vault_meta::Sealed64 sealed{};
};

// A person vault: a root key, 16 random bytes as its account-number hash, a
// password salt and wrap key; a zero recovery salt and no phrase.
CreationResult<VaultCreationSession> build_person_session(const VaultId& vault_id,
                                                          std::span<const std::uint8_t> password,
                                                          const protocol::types::KdfParams& kdf,
                                                          CreationPerson person);

// A fresh nonce, and the 32-byte secret sealed under the wrapping key (64
// bytes: ciphertext and the key-committing tag).
CreationResult<SealedSecret> seal_32_byte_secret(KeySpan32 wrapping_key, KeySpan32 secret,
                                                 std::span<const std::uint8_t> aad);

// The v0.2 record of an owner session (Protocol InvalidVaultMeta without a
// recovery wrap key); `now_unix_ms` stamps the items-key id (UUIDv7).
CreationResult<protocol::vault_meta::VaultMeta> build_vault_meta(
    const VaultCreationSession& session, std::optional<protocol::vault_meta::MembershipSection> membership,
    std::uint64_t now_unix_ms);
// "NTV5" with the membership section (flags 1: 417 bytes; 2 with a roster).
CreationResult<kelo_format::Bytes> build_and_serialize_vault_meta_with_membership(
    const VaultCreationSession& session, protocol::vault_meta::MembershipSection membership,
    std::uint64_t now_unix_ms);

struct PersonVaultMeta {
  kelo_format::Bytes bytes;
  Key32 group_key;
};
// "NTV8": the group key (epoch 1) under the root key's owner subkey, the
// items key under the group key, and the roster signed by the person and
// sealed under the group key.
CreationResult<PersonVaultMeta> build_person_vault_meta(const VaultCreationSession& session,
                                                        const CreationPerson& person, std::uint64_t now_unix_ms);

struct SerializedMeta {
  kelo_format::Bytes bytes;
  std::optional<Key32> group_key;  // a person vault's
};
// By the session's kind; a person vault ignores `membership`.
CreationResult<SerializedMeta> serialize_meta(const VaultCreationSession& session,
                                              std::optional<protocol::vault_meta::MembershipSection> membership,
                                              std::uint64_t now_unix_ms);

}  // namespace kelo_core::plugins::vault_creation
