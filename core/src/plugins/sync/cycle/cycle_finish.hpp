// The application's half of a cycle's finish: the re-index of the notes
// the pull wrote, the pulled notes a live session held (merged into the
// session, or written once it has gone), the reloads after a remote change
// (preferences and the cached label, themes, the spell dictionary), the
// repair of this device's own binding row, and the common tail every
// result runs (the person's AI profile, a member's group-key rotation, the
// owner's rotation outbox).
//
// A note whose live session is open is never written here: the session
// holds the merge and writes it at its own flush. A pulled note neither
// merged nor written keeps the pull's cursor where it was (the pull holds
// it for every live note), so the next cycle lists it again.
//
// Lock order: a fallback write takes the note-write mutex alone; the live
// merge takes only the registry's lock; a baseline is recorded under the
// sync-state write lock after the note-write mutex is released.
//
// Thread safety: for the cycle's thread, under the cycle mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/vault_label.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/note_pull.hpp"

namespace kelo_core::plugins::sync::cycle {

// Whether one of the conflicting device ids is this device's, compared
// byte for byte.
bool conflict_is_ours(std::span<const std::string> conflicts, std::string_view device_hex) noexcept;

// The events announcing a change the cycle applied locally, in order.
std::vector<std::string_view> remote_apply_events(const SyncSummary& summary);

// Search and attachment references of notes sync wrote; a note that does
// not read is skipped, a deleted one leaves the index. Stops once another
// vault is active than the one the cycle ran on.
void reindex_pulled_notes(const CycleEnv& env, const CycleTail& tail, std::span<const std::string> note_ids);
// The same for one note, only when the write put it on disk.
void index_fallback_written_note(const CycleEnv& env, const CycleTail& tail, std::string_view note_id,
                                 const kelo::Result<note_pull::PulledNoteWrite, kelo_format::IoFailureKind>& wrote);

// Whether a member device holds the keys of the group-key epoch the server
// serves: Behind while the owner's package for a newer one is not there yet
// (or could not be taken), when nothing may be pushed under the old keys.
enum class RotationStanding : std::uint8_t { Current, Behind };

// What the finish reaches outside the cycle; the defaults are the
// platform's, and the common-tail steps of subsystems this build lacks do
// nothing.
class FinishSteps {
 public:
  virtual ~FinishSteps() = default;
  virtual const vault_label::LabelKeychain& label_keychain() const;
  virtual const device_binding::ClaimServices& claim_services() const;
  // None on success, else the failure's description.
  virtual std::optional<std::string> person_ai_sync(const CycleEnv& env) const;
  // A member device's adoption of a newer group-key epoch the server holds
  // (person_account::member_adopt_rotation_from_host).
  virtual std::optional<std::string> adopt_member_rotation(const CycleEnv& env) const;
  // The same adoption, run before a cycle sends anything; the error
  // describes a failure, after which the device counts as Behind.
  virtual kelo::Result<RotationStanding, std::string> follow_member_rotation(const CycleEnv& env) const;
  // Whether a delivery left the outbox (a push is then due).
  virtual kelo::Result<bool, std::string> drain_rotation_outbox(const CycleEnv& env) const;
};
const FinishSteps& default_finish_steps();

// Steps of a cycle that ran, in order: the binding repair, the re-index,
// the live notes, the merged notes' events, the reconcile and credential
// events (an integrity alert for a head set aside), the reloads and the
// clock stamps.
void finish_ran(const CycleEnv& env, const CycleTail& tail, const SyncSummary& summary, const FinishSteps& steps);
// For every result, last.
void finish_common_tail(const CycleEnv& env, const CycleTail& tail, const FinishSteps& steps);

}  // namespace kelo_core::plugins::sync::cycle
