// The key hierarchy of a new vault: the session `begin` parks (an owner
// vault with account number, recovery phrase and both wrap keys, or a vault
// of the signed-in person wrapped by the password alone), and the vault.meta
// bytes `commit` writes from it: "NTV5" for an owner vault (345 bytes, 417
// with the membership field), "NTV8" for a person vault, whose content keys
// hang off a fresh group key and whose sealed roster lists the person as its
// one live owner. Also the test for a directory that already holds a vault.
//
// Thread safety: pure functions but for the random source and, in
// vault_artifacts_present, the disk. The session builders run Argon2id and
// the person vault's roster signature: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/plugins/vault_creation/error.hpp"
#include "kelo_core/plugins/vault_creation/sessions.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/vault/vault_meta.hpp"

namespace kelo_core::plugins::vault_creation {

// The Argon2id cost of every new vault; the host's memory cap is not
// consulted here.
inline constexpr protocol::types::KdfParams NEW_VAULT_KDF_PARAMS{262144, 3, 2, 0x13};

inline constexpr std::size_t kOwnerMetaLen = 345;
inline constexpr std::size_t kOwnerMetaWithMembershipLen = 417;

struct SealedSecret {
  protocol::vault_meta::Nonce24 nonce{};
  protocol::vault_meta::Sealed64 sealed{};
};

// An owner vault: a new account number and phrase, a root key, both salts,
// the password and recovery wrap keys. Protocol errors as the failing step
// gives them (Csprng, KdfFailure).
CreationResult<VaultCreationSession> build_session(const VaultId& vault_id, std::span<const std::uint8_t> password,
                                                   const protocol::types::KdfParams& kdf);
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
// Exactly 345 bytes ("NTV5", flags 0).
CreationResult<kelo_format::Bytes> build_and_serialize_vault_meta(const VaultCreationSession& session,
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

// Whether `dir` already holds anything of a vault: one of the vault.meta,
// vault.prefs and vault.attachments files (or their staged forms) as a
// regular file, a ".kln" entry in "notes" or "snapshots", any regular file
// in "attachments". A directory that cannot be examined is false; an error
// while listing one of the three subdirectories is returned. Blocking.
kelo::Result<bool, kelo_format::IoFailureKind> vault_artifacts_present(const std::filesystem::path& dir);

}  // namespace kelo_core::plugins::vault_creation
