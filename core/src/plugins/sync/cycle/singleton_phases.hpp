// The per-vault singleton files every device of a vault shares, reconciled
// once per cycle after the pull: the preference record, the custom themes,
// the personal dictionary and, in a shared group vault, the member names and
// the device bindings. Each phase finds the server's entry for its file,
// downloads it only when this device has not seen that copy, merges, writes
// the local file when the merge gave something new, records the baseline and
// says whether the local copy must go up. The uploads are the push list's
// (singleton_push_records), after the note walk.
//
// A copy that exists but does not open (local or served) is never taken as
// empty: the phase stands down with one WARN and writes, uploads and records
// nothing, so neither the user's settings nor an undecodable blob spread.
// A read failure other than not-found is a stand-down too.
//
// Locks: the download runs before any lock, so a user's edit never waits for
// the network; the phase then takes the store's locks in the store's own
// order (preferences and themes: the slot read guard, the quiesce lock
// shared, the file's mutex; dictionary: the same; member names and device
// bindings: the slot read guard, the store's mutex, the quiesce lock shared),
// re-reads the local copy and merges against what it finds then. The cycle
// holds no slot guard of its own across a phase. The key under the guard must
// be the plan's: a vault locked, switched or re-keyed meanwhile fails the
// phase (Local).
//
// The gate baselines are two process-wide maps from vault directory to a
// hash of the content last known on the server; never persisted. Each has
// its own mutex, a leaf of the lock order held for one lookup or insert.
//
// Thread safety: run_singleton_phases on the cycle's blocking thread; the
// gate-baseline functions from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/plugins/spell_dictionary/dictionary_payload.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle_result.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::sync::singletons {

using cycle::SyncCycleError;
using engine::BlobId;
using Blob = std::vector<std::uint8_t>;

struct SingletonOutcome {
  std::optional<Blob> blob;  // the sealed file to upload
  bool push = false;
  bool changed = false;
};

struct DictionaryPhase {
  std::string payload_hash;  // empty when the phase failed or stood down
  std::optional<Blob> blob;
  bool push = false;
  bool changed = false;
};

struct SingletonPhases {
  std::string prefs_hash;  // empty when the prefs phase failed or stood down
  bool prefs_push = false;
  bool prefs_changed = false;
  DictionaryPhase dictionary;
  // Device ids (32 lower-case hex digits) bound to two people at one version.
  std::vector<std::string> binding_conflicts;
  SingletonOutcome device_bindings;
  SingletonOutcome themes;
  SingletonOutcome member_names;
};

// The blob ids of the five files; the group ones only in a group vault.
struct SingletonSyncIds {
  BlobId prefs{};
  BlobId themes{};
  BlobId dictionary{};
  std::optional<BlobId> member_names;
  std::optional<BlobId> device_bindings;
};
SingletonSyncIds singleton_sync_ids(const SharedSingletonKey& key);

struct SingletonInputs {
  const kelo_format::VaultIo& io;
  const orchestrator::Waits& waits;
  const engine::SyncTransport& transport;
  engine::Bearer bearer;
  const std::filesystem::path& vault_root;
  std::span<const engine::SyncMeta> pulled;
  // The source of the key and the slot guard under the locks.
  const VaultRuntimeState& state;
  // The cycle plan's key: the sync ids and the pre-lock reads use it.
  const SharedSingletonKey& key;
  state::SyncState& sync_state;
};

// The five phases in order. Prefs and dictionary failures are logged
// ("phase_skipped") and leave their outcome empty; a themes, member-names or
// device-bindings failure ends the run: a failed download with Pull and its
// error, a failed seal or write (or a key that moved) with Local.
kelo::Result<SingletonPhases, SyncCycleError> run_singleton_phases(const SingletonInputs& in);

// ---- pieces with rules of their own

// An enrolment seed adopts no consent and no enablement of the other device.
void withhold_from_enrollment_seed(protocol::prefs::PrefsView& view);

// None for a blob of 5 bytes or less (no format byte), an unknown format or
// a malformed payload; format 1 is lifted with no clocks.
std::optional<dictionary_payload::PersonalDictionaryData> parse_dictionary_payload(
    bool has_format_byte, std::uint8_t format_byte, std::span<const std::uint8_t> plaintext);

// Lower-case hex SHA-256 of the canonical dictionary's format-2 payload.
std::string dictionary_payload_hash(const dictionary_payload::PersonalDictionaryData& dictionary);

// The first candidate copy of `path` that `opens` accepts, told apart from
// no copy at all, copies none of which open, and a failed read.
struct CopyRead {
  enum class Kind : std::uint8_t { Absent, Opened, Unopenable, Unreadable };
  Kind kind = Kind::Absent;
  Blob bytes;  // Opened only
};
template <class Opens>
CopyRead first_openable_copy(const kelo_format::VaultIo& io, const std::filesystem::path& path, Opens&& opens) {
  auto candidates = io.read_candidates(path);
  if (!candidates) {
    if (candidates.error() == kelo_format::IoFailureKind::NotFound) return {};
    return {CopyRead::Kind::Unreadable, {}};
  }
  if (candidates->empty()) return {};
  for (auto& c : *candidates)
    if (opens(static_cast<const Blob&>(c))) return {CopyRead::Kind::Opened, std::move(c)};
  return {CopyRead::Kind::Unopenable, {}};
}

// ---- gate baselines

std::optional<std::string> prefs_gate_baseline(const std::filesystem::path& vault_root);
void set_prefs_gate_baseline(const std::filesystem::path& vault_root, std::string hash);
std::optional<std::string> dictionary_gate_baseline(const std::filesystem::path& vault_root);
void set_dictionary_gate_baseline(const std::filesystem::path& vault_root, std::string hash);

// ---- the push list's singleton rows

// `vault.prefs` as it may leave this device: the record without the
// device-local provider key (re-sealed when the file holds one, else the
// file's bytes as they are). None when the file is absent or does not open.
std::optional<Blob> prefs_upload_copy(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
                                      const SharedSingletonKey& key);

// Appends, in order, a record for each phase that set its push flag:
// preferences (prefs_upload_copy, read now), themes, dictionary, member
// names, device bindings (the phases' blobs). Base version: the baseline's,
// else 0; a blob whose nonce does not read gets no record.
void singleton_push_records(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
                            const SharedSingletonKey& key, const SingletonSyncIds& ids,
                            const SingletonPhases& phases, const state::SyncState& sync_state,
                            std::vector<engine::PushBlob>& out);

// After the server listed `accepted` among its results: the gate baseline
// of an accepted preferences or dictionary blob becomes the phase's hash.
// Any other id is left alone.
void note_singleton_accepted(const std::filesystem::path& vault_root, const SingletonSyncIds& ids,
                             const SingletonPhases& phases, const BlobId& accepted);

// What the cycle summary carries of a run.
void summarise(const SingletonPhases& phases, cycle::SyncSummary& summary);

}  // namespace kelo_core::plugins::sync::singletons
