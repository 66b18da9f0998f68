// What one sync cycle ends with: the summary of a cycle that ran, the
// orchestrator's failure, the failure kinds the loop and the status use, the
// upload gate a cycle runs under, and the cycle's outcome.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo_core/host.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/keep_both.hpp"

namespace kelo_core::plugins::sync::cycle {

// A pulled note a live session held when the pull ran: nothing was written
// for it; the finish merges it into the session, or writes it when the
// session has gone.
struct DeferredLiveNote {
  std::vector<std::uint8_t> blob;  // sealed, as served
  std::array<std::uint8_t, 16> note_id{};
  // The nonce of the synchronised copy (48 lower-case hex); none: the note
  // had no baseline, so only a missing file may be created.
  std::optional<std::string> expected_nonce_hex;
  std::uint64_t version = 0;  // the server's version of the blob
};

// What a cycle that ran moved. The orchestrator fills what it did; the
// blocked detail comes from the preparation of a pull-only cycle.
struct SyncSummary {
  // Device-binding rows in conflict, 32 lower-case hex digits each.
  std::vector<std::string> binding_conflicts;
  // Hyphenated note ids the cycle wrote to notes/.
  std::vector<std::string> written_note_ids;
  // Hyphenated note ids the cycle removed from notes/: deleted on another
  // device, or marked for deletion here.
  std::vector<std::string> deleted_note_ids;
  std::vector<std::string> merged_note_ids;
  // Pulled notes a live session held, in pull order.
  std::vector<DeferredLiveNote> deferred_live_notes;
  // Server copies kept beside local notes this cycle.
  std::vector<conflict::ConflictCopyPlan> conflict_copies;
  // "identity_locked", "uploads_blocked" or "device_key_missing".
  std::optional<std::string> blocked_detail;
  std::uint64_t pulled = 0;       // the change count
  std::uint64_t quarantined = 0;  // the second change count: notes removed
  std::uint64_t pushed = 0;
  std::uint64_t tombstones_pushed = 0;
  std::uint64_t attachments_uploaded = 0;
  std::uint64_t skipped = 0;  // pulled records not used
  std::uint64_t cursor = 0;   // the stored pull cursor after the cycle
  bool head_advanced = false;
  bool reconciled = false;
  bool credential_ambiguous = false;
  // A served head this owner device could not verify was set aside.
  bool head_set_aside = false;
  bool prefs_changed = false;
  bool dictionary_changed = false;
  bool themes_changed = false;
  // Names of members pulled: the screens listing members read them again.
  bool member_names_changed = false;
};

// The orchestrator's failure of a cycle.
enum class SyncCycleErrorKind : std::uint8_t { Pull, Push, Local, StorageFull, NoHeadAuthority, MetaStaged };
struct SyncCycleError {
  SyncCycleErrorKind kind = SyncCycleErrorKind::Local;
  engine::PullError pull{};  // Pull only
  engine::PushError push{};  // Push only
  static SyncCycleError of(SyncCycleErrorKind k) noexcept { return {k, {}, {}}; }
  static SyncCycleError of(engine::PullError e) noexcept { return {SyncCycleErrorKind::Pull, e, {}}; }
  static SyncCycleError of(engine::PushError e) noexcept { return {SyncCycleErrorKind::Push, {}, e}; }
  friend bool operator==(const SyncCycleError&, const SyncCycleError&) = default;
};

// The kind of a failed cycle; the numbers are the loop's outcome codes.
#define KELO_SYNC_CYCLE_ERROR_KINDS(X) \
  X(RateLimited)                       \
  X(AuthFailed)                        \
  X(DeviceRevoked)                     \
  X(SyncFailed)                        \
  X(TlsFailure)                        \
  X(QuotaExceeded)                     \
  X(PayloadTooLarge)                   \
  X(Frozen)                            \
  X(StorageFull)                       \
  X(DeviceKeyMissing)                  \
  X(IdentityLocked)                    \
  X(LocalFailure)
enum class CycleErrorKind : std::uint8_t { KELO_SYNC_CYCLE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(CycleErrorKind k) noexcept;
// The code the status shows: "rate_limited", ..., "sync_failed" for both
// SyncFailed and LocalFailure.
std::string_view status_code(CycleErrorKind k) noexcept;

// The failure kind of an orchestrator failure.
CycleErrorKind classify(const SyncCycleError& e) noexcept;

// Why a cycle failed, for the words the page shows beside a status code
// that several causes share ("sync_failed"); the code itself stays what
// peers and logs read. The status carries its token as "cause".
#define KELO_SYNC_FAILURE_CAUSES(X) \
  X(Offline)                         \
  X(ServerRefused)                   \
  X(ServerOlder)                     \
  X(ConflictUnsettled)               \
  X(SignerUnverified)                \
  X(VaultRekeyed)                    \
  X(Local)                           \
  X(MembershipEnded)                 \
  X(VaultLocked)
enum class FailureCause : std::uint8_t { KELO_SYNC_FAILURE_CAUSES(KELO_ENUM_ENUMERATOR) };
// "offline", "server_refused", "server_older", "conflict_unsettled",
// "signer_unverified", "vault_rekeyed", "local", "membership_ended",
// "vault_locked". VaultLocked is no failure of sync: sync_now answers it
// when the vault was locked (or another opened) before its cycle was done.
// MembershipEnded rides on "auth_failed" of a member-held vault: a member
// has no enrolment of its own to redo, so the refusal means the server no
// longer takes it as a member (most likely removed by the owner).
std::string_view cause_token(FailureCause c) noexcept;
// Only a failure whose status code is "sync_failed" has a cause: every
// other code already says what happened.
std::optional<FailureCause> failure_cause(const SyncCycleError& e) noexcept;

// Whether a cycle may upload: only Open does; PullOnly and Held pull and
// merge but skip every upload step.
enum class UploadGate : std::uint8_t { Open = 0, PullOnly = 1, Held = 2 };

struct CycleOutcome {
  enum class Kind : std::uint8_t { NotConfigured, NotReady, Ran, Failed };
  Kind kind = Kind::NotReady;
  SyncSummary summary;                              // Ran only
  CycleErrorKind error = CycleErrorKind::LocalFailure;  // Failed only
  // Failed with a shared status code only; a preparation failure of this
  // device's own files is Local.
  std::optional<FailureCause> cause;
  // NotReady only: a lock ended the cycle, or held it off before it began
  // (the slot may still be there: the lock takes it once the cycle ended).
  bool ended_by_lock = false;

  static CycleOutcome not_configured() { return {Kind::NotConfigured, {}, {}, {}}; }
  static CycleOutcome not_ready() { return {Kind::NotReady, {}, {}, {}}; }
  static CycleOutcome locked() { return {Kind::NotReady, {}, {}, {}, true}; }
  static CycleOutcome ran(SyncSummary s) { return {Kind::Ran, std::move(s), {}, {}}; }
  static CycleOutcome failed(CycleErrorKind k) {
    return {Kind::Failed, {}, k, k == CycleErrorKind::LocalFailure ? std::optional(FailureCause::Local) : std::nullopt};
  }
  static CycleOutcome failed(CycleErrorKind k, std::optional<FailureCause> c) { return {Kind::Failed, {}, k, c}; }
  // The status's "cause" token; empty without one.
  std::string_view cause_text() const noexcept;
};

// The loop's outcome code: the kind's number for Failed, 12 for Ran, 13
// for a cycle that did not run.
inline constexpr std::uint8_t kOutcomeRan = 12;
inline constexpr std::uint8_t kOutcomeSkipped = 13;
std::uint8_t outcome_code(const CycleOutcome& o) noexcept;

// "sync://changed" is due when either change count is not zero or members'
// names were pulled; its payload
// is the written note ids when there are some and no note was removed,
// otherwise the change count.
bool summary_changed(const SyncSummary& s) noexcept;
EventPayload changed_payload(const SyncSummary& s);

}  // namespace kelo_core::plugins::sync::cycle
