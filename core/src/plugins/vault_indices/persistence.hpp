// Saving and restoring the vault indices: "vault.indices" in the vault root
// holds the whole state sealed ("KLI1"), with the covered manifest (the
// content nonce of every note file the saved records reflect). A restore
// installs the saved records and hands back the ids of the notes whose
// files changed, appeared or lost their record since, for the web UI to
// extract again; records of notes whose files are gone are dropped.
//
// Both run only when the web UI asks. Each holds the active slot's read
// guard for its whole run, so a lock cannot wipe the state while records
// are still being installed, and the save also holds the singleton quiesce
// lock shared (slot guard first, then the quiesce lock, as everywhere).
//
// Thread safety: every function may be called from any worker thread; they
// call VaultIo inline and seal on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_indices::persistence {

using kelo_core::note_nonce::ContentNonce;
using kelo_core::note_nonce::NonceManifest;
// Note id -> nonce of the note file the saved record reflects.
using CoveredManifest = std::map<std::string, ContentNonce>;

inline constexpr const char* kFileName = "vault.indices";

struct SnapshotOwned {
  CoveredManifest covered;
  RecordMap records;
};

struct ReconcileDelta {
  std::vector<std::string> stale;    // to extract again, ascending
  std::vector<std::string> dropped;  // covered, file gone, ascending
  friend bool operator==(const ReconcileDelta&, const ReconcileDelta&) = default;
};

struct HydratePlan {
  std::optional<RecordMap> replacement;
  std::vector<std::string> remove;
  std::vector<std::string> stale;
};

struct MetaBinding {
  // v0.2 for the "NTV5".."NTV8" generations of vault.meta.
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_1;
  protocol::types::AccountNumberHash account_number_hash;
};
// InvalidVaultMeta when the file cannot be read or does not parse.
IndicesResult<MetaBinding> read_account_number_hash(const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& vault_root);

CoveredManifest covered_manifest(const NonceManifest& on_disk, const RecordMap& records);

// The plaintext; none when a text is not UTF-8.
std::optional<kelo::SecretBytes> encode_payload(const CoveredManifest& covered, const RecordMap& records);
std::optional<SnapshotOwned> decode_payload(std::span<const std::uint8_t> payload);

// None when the payload cannot be encoded or sealed.
std::optional<std::vector<std::uint8_t>> encode_snapshot(std::span<const std::uint8_t, 32> key,
                                                         const protocol::types::AccountNumberHash& hash,
                                                         const CoveredManifest& covered, const RecordMap& records);
// None when the blob does not open or its payload does not decode; the
// plaintext is wiped either way.
std::optional<SnapshotOwned> decode_snapshot(std::span<const std::uint8_t, 32> key,
                                             const protocol::types::AccountNumberHash& hash,
                                             std::span<const std::uint8_t> blob);

ReconcileDelta reconcile_delta(const CoveredManifest& covered, const NonceManifest& on_disk, const RecordMap& records);
HydratePlan plan_hydrate(std::optional<SnapshotOwned> snapshot, const std::optional<NonceManifest>& on_disk,
                         const std::vector<std::string>& ids_in_state);

// Save. Logs "vault_indices_persisted".
IndicesResult<void> vault_indices_persist_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                    const kelo_format::VaultIo& io, const VaultRuntimeState& runtime,
                                                    const VaultIndicesState& indices);
// Restore; the ids to extract again, ascending. Logs "vault_indices_hydrated"
// with "stale" and "total".
IndicesResult<std::vector<std::string>> vault_indices_hydrate_from_host(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const VaultRuntimeState& runtime,
                                                                        VaultIndicesState& indices);

}  // namespace kelo_core::plugins::vault_indices::persistence
