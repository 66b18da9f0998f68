// The unlock's work on `vault.meta` before and around the key derivation:
// resuming an interrupted owner-to-group migration, the generation opener
// that reads a candidate copy into one of four shapes, the derivation from
// the local file for each shape and credential, and a newer meta staged by
// sync in `vault.meta.incoming`: tried with the password, then adopted
// (promoted over `vault.meta`, dropping the files sealed under a replaced
// root key) or discarded.
//
// A staged meta is discarded only when the local meta opens with the
// password and the staged one does not: a wrong password, or a failure that
// says nothing about the staged file (a derivation that could not run),
// leaves it on disk for the next unlock.
//
// Every write of `vault.meta` here holds the process-wide vault.meta writer
// lock.
//
// Thread safety: free functions; the caller holds the authentication permit
// for the whole unlock, and the derivations run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/error.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_unlock {

// The shape a candidate was parsed into.
enum class MetaShape : std::uint8_t { Core = 0, Ntv6 = 1, Ntv7 = 2, Ntv8 = 3 };

// One accepted candidate: its shape, the parsed core, the group-tail view
// (NTV6, and NTV8 through as_ntv6_tail), the NTV7 form, and its bytes.
struct AcceptedCandidate {
  MetaShape shape = MetaShape::Core;
  protocol::vault_meta::VaultMeta core;
  std::optional<protocol::vault_meta_v0_2::B2bVaultMeta> group;
  std::optional<protocol::vault_meta_ntv7::PersonWrappedVaultMeta> person_wrapped;
  std::vector<std::uint8_t> bytes;
};

// The generation opener: "NTV6", "NTV7", "NTV8" by their own parsers,
// anything else by parse_vault_meta_any (KLV1 and NTV5 parse). A parser's
// refusal is the candidate's error.
kelo::Result<AcceptedCandidate, protocol::ProtocolError> open_meta_generation(
    const kelo_format::Bytes& bytes);

// The keys from the local candidate: by shape for a password; a person
// phrase opens only an NTV7 meta (any other shape is
// InvalidCredentialOrVault, without a log line).
// `person_kdf`: the person-phrase cost.
UnlockResult<DerivedKeys> derive_from_local(const CommandEnv& env, const protocol::types::KdfParams& person_kdf,
                                            const UnlockCredential& credential,
                                            const AcceptedCandidate& local);

// The keys of a staged meta's bytes under the password, by their magic:
// NTV7 and NTV8 by the group derivation (a refusal of their parser counts as
// a failed derivation), anything else by the core derivation.
UnlockResult<DerivedKeys> derive_from_staged(const CommandEnv& env,
                                             const kelo::SecretString& password,
                                             const kelo_format::Bytes& staged,
                                             const protocol::vault_meta::VaultMeta& staged_core);

// The keys an unlock goes on with, and the staged bytes when they came from
// an adopted vault.meta.incoming (promotion still to do).
struct PreparedKeys {
  DerivedKeys keys;
  std::optional<kelo_format::Bytes> adopted;
};

// The staged-meta step and the local derivation together, for a password:
//  - no readable staged file: the local derivation;
//  - a staged file that does not parse: discarded, then the local derivation;
//  - a staged file that opens: adopted (the local file is not derived from);
//  - one that does not open: the local derivation; when that succeeds the
//    staged file is discarded (logged "not_opened"), when it fails the
//    staged file stays and the local failure is returned. A staged
//    derivation that could not run (JoinFailure) never discards.
UnlockResult<PreparedKeys> derive_with_staged_meta(const CommandEnv& env, const UnlockNeighbours& neighbours,
                                                   const std::filesystem::path& root,
                                                   const UnlockCredential& credential,
                                                   const AcceptedCandidate& local);

// Replaces vault.meta with the adopted staged bytes: when a KLV1 or NTV5
// meta (or one shorter than 4 bytes) gives way to a group-tailed one, first
// drops the artefacts sealed under the owner's root key, which the group
// tier no longer opens; records the new meta's digest as the sync
// baseline when the vault has a sync state; then discards the staged file.
// A failed write ends it (the staged file stays for the next unlock).
void promote_incoming_meta(const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                           VaultMetaLifecycle& lifecycle, const std::filesystem::path& root,
                           const kelo_format::Bytes& staged);

// The artefacts sealed under a replaced owner root key, every result
// ignored: lists A and B of single files, attachments-text, the quick-unlock
// credential (through the hook), chats, memories and vault.dictionary.
void drop_artefacts_under_replaced_root(const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                        const std::filesystem::path& root);

}  // namespace kelo_core::plugins::vault_unlock
