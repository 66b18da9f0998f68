// Turning a vault's `vault.meta` and a credential into the keys an
// UnlockedVault holds: the checks on the stored Argon2id parameters, the
// unwrapping of the root, items and group keys for each generation, the host
// capability check that comes first, and the error each failure maps to.
//
// A wrong password or phrase surfaces only as InvalidCredentialOrVault (the
// authentication of the sealed root key); parameters, format and later
// unwraps as InvalidVaultMeta; an unknown or newer magic as
// VaultUpgradedUnsupported. No key outlives a failed derivation.
//
// Thread safety: pure functions. The derivation tasks run Argon2id with the
// stored cost: run them on the blocking pool (derive_keys_from_meta_candidate
// does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/vault_unlock/unlock_error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock {

template <class T>
using UnlockResult = kelo::Result<T, VaultUnlockError>;

// What the user typed, owned by the unlock and wiped when it ends.
struct PasswordCredential {
  kelo::SecretString password;
};
struct PersonPhraseCredential {
  kelo::SecretString normalized_phrase;
};
using UnlockCredential = std::variant<PasswordCredential, PersonPhraseCredential>;

// The keys a derivation yields, each in a wiping container; the caller moves
// them into an UnlockedVault.
struct DerivedKeys {
  Key32 root_key;
  Key32 items_key;
  std::optional<Key32> group_key;  // shared vaults
  Id16 binding_id{};
  Digest32 meta_sha256{};  // of the exact bytes the keys came from
  protocol::vault_meta::VaultMeta meta;
  std::optional<protocol::vault_meta_v0_2::B2bVaultMeta> group_meta;
  // Person-phrase unlocks only: who opened it.
  std::optional<Id16> person_id;
  std::unique_ptr<PersonKeyPair> person_key_pair;

  // The slot value; the keys move out, `unlocked_at_ms` is the install time.
  UnlockedVault into_unlocked(std::uint64_t unlocked_at_ms) &&;
};

// ProtocolError AeadFailure -> InvalidCredentialOrVault; any other ->
// InvalidVaultMeta.
VaultUnlockError map_protocol_error(protocol::ProtocolError e) noexcept;

// The path of a vault's vault.meta: the id's vault root, else the current
// root; IoError(Other) when the host has no app data directory.
UnlockResult<std::filesystem::path> vault_meta_path(const HostCtx& host,
                                                    const std::optional<VaultId>& id);

// A copy of the password of a password credential; empty for a phrase.
kelo::SecretString staged_password(const UnlockCredential& credential);

// Exactly 32 lower-case hex digits; anything else is none.
std::optional<Id16> decode_person_id_hex(std::string_view text) noexcept;

// v0.1: the stored parameters' range, the v0.1 password wrap key, the root
// key opened under it.
UnlockResult<Key32> derive_root_key(std::span<const std::uint8_t> password,
                                    const protocol::vault_meta::VaultMeta& meta);
// v0.1: the items key under the root key's v0.1 items-key subkey; any
// failure is InvalidVaultMeta (the root key already proved the credential).
UnlockResult<Key32> derive_items_key(KeySpan32 root_key, const protocol::vault_meta::VaultMeta& meta);
UnlockResult<Key32> derive_root_key_v0_2(std::span<const std::uint8_t> password,
                                         const protocol::vault_meta::VaultMeta& meta);
UnlockResult<Key32> derive_items_key_v0_2(KeySpan32 root_key,
                                          const protocol::vault_meta::VaultMeta& meta);

// The password task: "KLV1" or "NTV5" bytes (any other magic, or fewer than 4
// bytes, is VaultUpgradedUnsupported). The password is wiped whatever the
// outcome.
UnlockResult<DerivedKeys> derive_keys_password_task(std::span<const std::uint8_t> meta_bytes,
                                                    kelo::SecretString password);
// The group task with a password: an NTV6 candidate, or an NTV7 or NTV8 one
// read in the NTV6 shape.
UnlockResult<DerivedKeys> derive_keys_group_task(std::span<const std::uint8_t> meta_bytes,
                                                 kelo::SecretString password);
// The person-phrase task: a person-wrapped (NTV7) vault opened with the
// person phrase: person id and identity seed from the phrase, the person's
// key pair from the seeds, the root key sealed to that pair, then the group
// and items keys through the NTV6 view. `person_params` is the fixed person
// cost except in tests.
UnlockResult<DerivedKeys> derive_keys_person_phrase_task(
    std::span<const std::uint8_t> meta_bytes, kelo::SecretString normalized_phrase,
    const protocol::types::KdfParams& person_params = protocol::types::PERSON_KDF_PARAMS);

// KdfMemoryExceedsHostCapability (both values in whole MiB, rounded down)
// when the host reports a ceiling strictly below the stored memory cost.
UnlockResult<void> check_kdf_capability(const HostCtx& host,
                                        const protocol::types::KdfParams& stored);

// The capability check on the candidate's parameters, then the password task
// on the blocking pool; a task that threw or was dropped is JoinFailure.
// Bytes whose parameters cannot be read go straight to the task, which
// reports them.
UnlockResult<DerivedKeys> derive_keys_from_meta_candidate(kelo::runtime::Runtime& runtime,
                                                          const HostCtx& host,
                                                          kelo::SecretString password,
                                                          std::vector<std::uint8_t> meta_bytes);

// The same for a group-tailed candidate opened with the password: an NTV6
// file, or an NTV8 one read in the NTV6 shape (`meta`), and an NTV7 file
// opened with the password. The capability check reads the parsed meta's
// stored cost; the task re-reads the bytes.
UnlockResult<DerivedKeys> derive_keys_from_ntv6_candidate(
    kelo::runtime::Runtime& runtime, const HostCtx& host, kelo::SecretString password,
    std::vector<std::uint8_t> meta_bytes, const protocol::vault_meta_v0_2::B2bVaultMeta& meta);
UnlockResult<DerivedKeys> derive_keys_from_ntv7_candidate(
    kelo::runtime::Runtime& runtime, const HostCtx& host, kelo::SecretString password,
    std::vector<std::uint8_t> meta_bytes, const protocol::vault_meta::VaultMeta& meta);

// The person-phrase derivation of an NTV7 candidate on the blocking pool,
// after checking the host's ceiling against the person cost (262144 KiB in
// production; `person_params` is lowered only by tests).
UnlockResult<DerivedKeys> derive_keys_from_person_phrase(
    kelo::runtime::Runtime& runtime, const HostCtx& host, kelo::SecretString normalized_phrase,
    std::vector<std::uint8_t> meta_bytes,
    const protocol::types::KdfParams& person_params = protocol::types::PERSON_KDF_PARAMS);

}  // namespace kelo_core::plugins::vault_unlock
