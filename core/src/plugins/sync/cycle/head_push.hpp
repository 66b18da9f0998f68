// The close of a cycle's push: whether the attempt moves the vault head,
// the new head sealed over the content this device holds, the push list in
// chunks with the head on the last, the baselines of every accepted blob
// saved chunk by chunk, a pending re-key rebase completed by replacing the
// account's verifier, the queued deletions cleared of what the server took,
// the re-key's stranded singleton blobs marked for reclaim, and last the
// head baseline.
//
// Only ids the server lists as accepted leave a queue: a tombstone it did
// not take is pushed again by a later cycle. A pull-only or held attempt
// sends nothing and only keeps the served head as its baseline.
//
// Thread safety: blocking, for the cycle's thread.
#pragma once

#include "kelo/result.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"

namespace kelo_core::plugins::sync::head_push {

// Logs "verifier_replace_failed" and keeps the flag when this fails.
kelo::Result<void, attempt::SyncCycleError> push_with_head(attempt::AttemptContext& ctx);

// The push of an attempt that may upload: the note walk, then the push
// with the new head; pull-only and held attempts only keep the served head.
class EnginePushStep final : public attempt::PushStep {
 public:
  kelo::Result<void, attempt::SyncCycleError> run(attempt::AttemptContext& ctx) const override;
  // Deletions queued for notes a reconcile quarantined: nothing is left to delete.
  void clear_note_tombstones(const attempt::AttemptContext& ctx, std::span<const std::string> ids) const override;
};

}  // namespace kelo_core::plugins::sync::head_push
