// The engine behind a cycle: the orchestrator that builds the transport,
// reads the sync state and the head baseline and runs the attempt, and the
// attempt's opening (content-epoch stand-down, the local inventory, the
// pull to a verified head with its recoveries: a cursor restarted once, a
// head signer looked up once in the served binding store, weighed by the
// server's roster when that verifies at this epoch (and, on the owner's
// device, a head no live member vouches for set aside), a newer vault
// metadata staged; baseline seeding, the head observation) followed by the
// singleton phases, the note pull and, after a restarted pull, the full
// reconcile. The push is a seam: PushStep (the
// engine's is head_push::EnginePushStep).
//
// Cursor: checkpoints inside an attempt store the cursor it started from;
// the pull's new cursor is stored only by the final save, and only when no
// record was held back (not served, locally changed, open in a live
// session), so every change that was not applied is listed again.
//
// Thread safety: the orchestrator runs on one blocking-pool thread under the
// cycle mutex; the context belongs to that one attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/head_authority.hpp"
#include "plugins/sync/cycle/note_pull.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/cycle/planes.hpp"
#include "plugins/sync/cycle/push_list.hpp"
#include "plugins/sync/cycle/singleton_phases.hpp"
#include "protocol/vault/manifest.hpp"

namespace kelo_core::plugins::sync::attempt {

using cycle::SyncCycleError;
using cycle::SyncSummary;

// What the opening and the note pull hand to the push.
struct AttemptContext {
  AttemptContext(const cycle::CyclePlan& plan_, const engine::SyncTransport& transport_, engine::Bearer bearer_,
                 const orchestrator::Waits& waits_, const kelo_format::VaultIo& io_,
                 const head_authority::CycleAuthority& authority_, const std::optional<state::HeadBaseline>& baseline_,
                 state::SyncState& working_, state::SyncState& snapshot_, cycle::UploadGate gate_)
      : plan(plan_), transport(transport_), bearer(bearer_), waits(waits_), io(io_), authority(authority_),
        baseline(baseline_), working(working_), snapshot(snapshot_), gate(gate_) {}

  const cycle::CyclePlan& plan;
  const engine::SyncTransport& transport;
  engine::Bearer bearer;
  const orchestrator::Waits& waits;
  const kelo_format::VaultIo& io;
  const head_authority::CycleAuthority& authority;
  const std::optional<state::HeadBaseline>& baseline;
  state::SyncState& working;
  state::SyncState& snapshot;
  cycle::UploadGate gate;

  note_pull::NoteManifest notes;
  note_pull::AttachmentManifest attachments;
  std::set<engine::BlobId> non_note_ids;
  engine::PullPage page;
  bool full_resync = false;
  // Device signers a served binding store vouched for, trusted by this
  // attempt alone; the store is fetched at most once per attempt.
  bool signers_refreshed = false;
  std::vector<protocol::vault_head::BoundDevice> extra_signers;
  // On the owner's device: the served head names a device no live member
  // vouches for (a member removed since it signed); this attempt reads past
  // it and the owner's own head follows the last one it verified.
  bool head_set_aside = false;
  // Changed note records the pull left alone because the local copy
  // changed too; the push merges them or they stay held.
  std::vector<engine::SyncMeta> deferred;
  // Records not applied this attempt; any holds the cursor.
  std::uint64_t held = 0;
  std::uint64_t pulled_from = 0;  // the cursor the pull started at
  // The versions the server gave every blob this attempt pushed, and
  // whether it took this attempt's head on the last chunk.
  std::vector<std::uint64_t> pushed_versions;
  bool head_accepted = false;
  // Set before the push: the notes and attachments here hash to the
  // verified head's manifest (or the server holds nothing yet).
  bool manifest_matched = false;
  // The last manifest hashed and its hash: the push's head hashes the same
  // entries again unless the walk changed a note.
  mutable std::optional<std::pair<std::vector<protocol::manifest::ManifestEntry>, engine::Id32>> manifest_memo;
  SyncSummary summary;
  // What this attempt pushes; the planes add their rows (push_list.hpp).
  push_list::PushList push_list;
  // What the singleton phases left for the push list; none when they did
  // not run (no vault state or key in the plan).
  std::optional<singletons::SingletonPhases> singletons;
  // The chats, memory, personality and attachment planes' outcomes.
  planes::PlaneState planes;

  // persist_cycle_state of the working copy; false on failure.
  bool checkpoint() const;
};

// Runs after the note pull. The default pushes nothing: it stores the
// verified server head as the head baseline and leaves every deferred
// record held.
class PushStep {
 public:
  virtual ~PushStep() = default;
  virtual kelo::Result<void, SyncCycleError> run(AttemptContext& ctx) const;
  // The push owns the queue of note deletions: removes these notes (32
  // lower-case hex) from it; a failure is its own to log. The default
  // pushes no deletions and keeps no queue.
  virtual void clear_note_tombstones(const AttemptContext&, std::span<const std::string>) const {}
};

// A head's version vector as the sync state records it.
std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> vv_pairs(
    const std::vector<protocol::vault_head::VersionVectorEntry>& vv);

// The manifest hash of the notes and attachments the attempt holds; none
// when it cannot be computed.
std::optional<engine::Id32> local_manifest_hash(const AttemptContext& ctx);

// Whether the notes and attachments on disk are provably the content the
// standing head names: before the push they hashed to the verified head's
// manifest (an empty server: the push sealed the first head), no record
// was skipped, deferred or held, and the push succeeded (the caller asks
// only then). A head this device sealed from its own manifest proves
// nothing: a note it never pulled would be missing from both.
bool manifest_matches_served_head(const AttemptContext& ctx);
bool recompute_corpus_complete(const AttemptContext& ctx);

// The cursor after a push, from the one the pull ended at. The server
// numbers each accepted write with the next place in its change feed and
// answers that number as the version, so when this device's versions are
// exactly the places after `pulled` and its head was taken on top of the
// pulled one, nothing of another device lies among them and the cursor
// moves past them; any gap (another device wrote in between) leaves it.
std::uint64_t cursor_past_own_push(std::uint64_t pulled, std::vector<std::uint64_t> versions,
                                   bool head_accepted) noexcept;

// One attempt, start to end.
kelo::Result<SyncSummary, SyncCycleError> sync_cycle_attempt(AttemptContext& ctx, const PushStep& push);

// The orchestrator of the default cycle; without a push step, the engine's.
class EngineOrchestrator final : public cycle::Orchestrator {
 public:
  explicit EngineOrchestrator(const PushStep* push = nullptr, kelo::runtime::WaitClock* clock = nullptr)
      : push_(push), clock_(clock) {}
  kelo::Result<SyncSummary, SyncCycleError> run_orchestrator(cycle::CyclePlan plan, const HostCtx& host,
                                                             const kelo_format::VaultIo& io, std::uint8_t generation,
                                                             cycle::UploadGate gate, std::stop_token stop) override;

 private:
  const PushStep* push_;
  kelo::runtime::WaitClock* clock_;
};

}  // namespace kelo_core::plugins::sync::attempt
