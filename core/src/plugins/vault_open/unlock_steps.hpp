// What the feature keeps to itself of its commands: called from its own
// sources and tests only.
#pragma once

#include "kelo_core/vault_open.hpp"

namespace kelo_core::plugins::vault_unlock {

// The key derivation of a group-tailed candidate opened with the password: an NTV6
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

// One row per vault directory under "vaults", in discovery order (id bytes
// ascending), with the label from the session's cache or else the sealed
// label file (a file that can never open again is deleted), the cached icon,
// the registry's last unlock and the publication flag (false without a
// source). The registry is rebuilt when missing or damaged. Only a host
// without an app data directory fails.
StatusResult<std::vector<VaultSummary>> vault_list_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                             const VaultRuntimeState& state,
                                                             const vault_label::LabelKeychain& keychain,
                                                             const PublicationSource* publication);

std::vector<VaultSummary> vault_list_from_base(const std::filesystem::path& data_dir, const kelo_format::VaultIo& io,
                                               const VaultRuntimeState& state,
                                               const vault_label::LabelKeychain& keychain,
                                               const PublicationSource* publication);

}  // namespace kelo_core::plugins::vault_unlock

namespace kelo_core::plugins::vault_unlock::import_source {

// The source's root key from its recovery phrase through the meta's recovery
// wrap (v0.1 or v0.2 rules by `v0_2`), then its items key. A phrase that does
// not open the wrap is InvalidCredentialOrVault; every other failure
// InvalidVaultMeta. The phrase is wiped. Memory-hard: run on the blocking pool.
UnlockResult<ImportSourceMaterial> derive_from_phrase(const protocol::vault_meta::VaultMeta& meta, bool v0_2,
                                                      kelo::SecretString phrase, std::uint64_t opened_at_ms,
                                                      std::filesystem::path root);

// The source's attachment `id` opened and imported into the active vault
// at `target_root`.
kelo::Result<ImportedAttachment, ImportSourceAttachmentError> reseal_attachment(
    const CommandEnv& env, AttachmentImportTarget& target, const VaultId& source,
    const std::array<std::uint8_t, 32>& id, const std::filesystem::path& target_root);

}  // namespace kelo_core::plugins::vault_unlock::import_source
