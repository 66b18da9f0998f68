// One sync cycle of the active vault: the process-wide cycle mutex, the
// upload gate, the preparation that reads everything the cycle needs
// (endpoint, vault, identity, bearer token, keys, provenance of vault.meta,
// live notes, head authority) and either ends the cycle early or hands on a
// plan, and the driver that runs the orchestrator on the blocking pool and
// turns its result into the cycle's outcome.
//
// The bearer token of a vault is taken only through the origin-checked
// reader: a token issued by another server than the configured one ends the
// cycle NotReady without a request. A token is claimed only when the vault
// has none at all, and stored with the issuing origin and the identity in
// one change, only while the device id is still the one that logged in.
//
// Lock order: the cycle mutex comes first of all; the authentication permit
// after it is only ever tried.
//
// Thread safety: run_active_cycle_from_host from any thread but a
// blocking-pool one (it waits for the orchestrator there); the plan belongs
// to one cycle.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/sync_cycle.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle_result.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
}  // namespace kelo_core
namespace kelo_core::plugins::live {
class LiveSessionRegistry;
}

namespace kelo_core::plugins::sync::head_authority {
class SignedHeadCtx;
}

namespace kelo_core::plugins::sync::cycle {

inline constexpr std::string_view kCycleLogTarget = "kelo_core::plugins::sync::cycle";

// ---- head authority and its verdict -----------------------------------------

// Why this device cannot sign the vault head; None when nothing is missing.
#define KELO_SYNC_AUTHORITY_CAUSES(X) \
  X(NoHeadContext)                    \
  X(NoPersonSession)                  \
  X(NoDeviceId)                       \
  X(NoKeyAtRest)                      \
  X(KeyUnreadable)                    \
  X(NoBindingRow)                     \
  X(RowNamesDifferentKey)             \
  X(RowUnverified)                    \
  X(KeyMissingWhileBound)             \
  X(None)
enum class AuthorityCause : std::uint8_t { KELO_SYNC_AUTHORITY_CAUSES(KELO_ENUM_ENUMERATOR) };
// "no_head_context", ..., "none".
std::string_view cause_name(AuthorityCause c) noexcept;
bool identity_unlock_would_fix(AuthorityCause c) noexcept;

enum class Verdict : std::uint8_t { Author = 0, ReadOnly = 1, Refuse = 2 };
// "author", "read_only", "refuse".
std::string_view verdict_name(Verdict v) noexcept;

enum class DeviceResolution : std::uint8_t { Bound, Missing };

// What the signed-head context of a group vault can do.
struct SignedHeadFacts {
  bool full = false;  // a context that may sign, not a person-only reader
  bool holds_device_key = false;
  bool holds_person_pair_with_author_id = false;
};

// What the signed-head step found this device able to do for the vault
// head. A vault without the group tail needs none of it.
struct HeadAuthority {
  std::optional<SignedHeadFacts> context;
  DeviceResolution resolution = DeviceResolution::Missing;
  AuthorityCause cause = AuthorityCause::NoHeadContext;  // why Missing
  bool person_identity_held = false;
  // The context itself, when one was built; shared so the plan stays movable.
  std::shared_ptr<const head_authority::SignedHeadCtx> signed_ctx = nullptr;

  // A reader that never signs and accepts only the one person's heads.
  static HeadAuthority person_reader(bool person_identity_held);
};

struct VerdictAndCause {
  Verdict verdict = Verdict::Author;
  AuthorityCause cause = AuthorityCause::None;
  friend bool operator==(const VerdictAndCause&, const VerdictAndCause&) = default;
};
VerdictAndCause decide_verdict(bool group_tail, const HeadAuthority& authority) noexcept;

// Logs the verdict at INFO when it differs from the last one logged in this
// process.
void note_authority_verdict(Verdict verdict, AuthorityCause cause);

// "identity_locked", "device_key_missing" or "uploads_blocked" for a
// pull-only cycle of this cause.
std::string_view blocked_detail_for(AuthorityCause cause) noexcept;
// The failure of a refused cycle: IdentityLocked (DeviceKeyMissing for a
// key missing while bound) when an identity unlock would help and the
// identity is not held, else LocalFailure.
CycleErrorKind refusal_kind(AuthorityCause cause, bool person_identity_held) noexcept;

// The gate and blocked detail of a cycle after the verdict: unchanged for
// author, pull-only with the cause's detail for read_only, a refusal for
// refuse.
struct GateAfterVerdict {
  UploadGate gate = UploadGate::PullOnly;
  std::optional<std::string> blocked_detail;
  std::optional<CycleErrorKind> refused;
};
GateAfterVerdict gate_after_verdict(UploadGate claimed, const VerdictAndCause& decided, bool person_identity_held);

// The person public halves of the live rows, in order; a row whose parts do
// not parse is left out.
std::vector<protocol::person_key::PersonPublicHalf> public_halves_of_live_members(
    std::span<const protocol::person_invite::GroupRosterMember> rows);

// ---- the plan ---------------------------------------------------------------

using Id16 = std::array<std::uint8_t, 16>;

// Everything the orchestrator needs; its keys are wiped when it is dropped.
struct CyclePlan {
  std::string endpoint_url;
  std::filesystem::path vault_root;
  std::filesystem::path notes_dir;
  kelo::SecretString token_hex;
  std::optional<std::string> namespace_hex;
  HeadAuthority head_authority;
  std::set<Id16> live_note_blob_ids;
  Id16 account_id{};
  Id16 device_id{};
  Key32 items_key;
  Id16 key_id{};
  // The items keys this session's re-keys retired, newest first.
  std::vector<Key32> retired_items_keys = {};
  std::optional<std::string> blocked_detail;
  std::optional<Key32> owner_root_key;
  std::optional<SharedSingletonKey> shared_singleton_key;
  std::uint8_t generation = 0;  // 0 for "KLV1", 1 for "NTV5" to "NTV8"
  bool owner_key_held = false;
  // The vault's stored preference: the memory and personality planes run.
  bool ai_enabled = false;
  UploadGate upload_gate = UploadGate::PullOnly;
  // The process's vault state, for the singleton phases' slot guard under
  // their locks; none runs without it.
  const VaultRuntimeState* state = nullptr;
  // The process runtime, whose blocking pool reads and opens the notes the
  // walk sends; without it they are read one after another.
  kelo::runtime::Runtime* runtime = nullptr;
  // What the last cycles read of notes/, so unchanged notes are not opened
  // again; without it every note is.
  note_nonce::StampedNonceScan* note_scan = nullptr;
};

// What the driver keeps for the finish while the orchestrator holds the plan.
struct CycleTail {
  std::filesystem::path vault_root;
  std::filesystem::path notes_dir;
  Key32 items_key;
  Id16 key_id{};
  std::optional<std::string> blocked_detail;
  std::optional<VaultId> active_vault_id;
  bool owner_key_held = false;
};

// ---- seams ------------------------------------------------------------------

// Runs the pull, merge and push of one cycle on a blocking-pool thread,
// ending early (its last result as is) when `stop` fires at a wait. A throw
// is the task's failure.
class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  virtual kelo::Result<SyncSummary, SyncCycleError> run_orchestrator(CyclePlan plan, const HostCtx& host,
                                                                     const kelo_format::VaultIo& io,
                                                                     std::uint8_t generation, UploadGate gate,
                                                                     std::stop_token stop) = 0;
};

// Builds the signed-head record of a group vault. The base knows of no
// context; the cycle's default is the real one (signed_head.hpp).
class HeadContextSource {
 public:
  virtual ~HeadContextSource() = default;
  virtual HeadAuthority signed_head_ctx(const HostCtx& host, const kelo_format::VaultIo& io,
                                        const std::filesystem::path& vault_root, const VaultRuntimeState& state,
                                        const SharedSingletonKey& key, bool owner_key_held) const;
};

struct CycleEnv;
class FinishSteps;

// Publishing an unpublished person-born vault, and re-publishing a
// published one the server lost, before a cycle that pushes. Each answers
// the namespace of a publication it made, none when it made none, or the
// failure's description (the cycle then goes on as it was). The default
// makes none.
class PublicationSteps {
 public:
  virtual ~PublicationSteps() = default;
  using Published = kelo::Result<std::optional<std::string>, std::string>;
  virtual Published publish_if_due(const CycleEnv& env, const std::filesystem::path& vault_root,
                                   const state::SyncState& sync_state) const;
  virtual Published repair_if_unbound(const CycleEnv& env, const std::filesystem::path& vault_root,
                                      const state::SyncState& sync_state) const;
};

// The program's head context and publication. The groups room signs heads and
// the people room publishes vaults, both above this one, so each defines its
// own (signed_head.cpp, publish.cpp) and the cycle only names them.
const HeadContextSource& default_head_context();
const PublicationSteps& default_publication();

// What a cycle runs with besides the host's states. Null members take the
// process defaults.
struct CycleDeps {
  Orchestrator* orchestrator = nullptr;
  const HeadContextSource* head_context = nullptr;
  std::stop_token stop{};
  const PublicationSteps* publication = nullptr;
  const FinishSteps* finish = nullptr;  // cycle_finish.hpp
};

// The orchestrator used when none is given: the engine's (cycle_attempt).
Orchestrator& default_orchestrator();

// ---- the cycle --------------------------------------------------------------

// Locks the cycle mutex, waiting while another holder has it; none when
// `stop` fired first.
std::optional<std::unique_lock<std::timed_mutex>> lock_cycle_mutex(std::stop_token stop);

// PullOnly without a push request; Held while the verification hold holds
// at `now_unix_ms`; else Open.
UploadGate claim_gate(bool push_requested, std::uint64_t now_unix_ms) noexcept;

struct CycleEnv {
  kelo::runtime::Runtime& runtime;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  VaultRuntimeState& state;
  VaultLifecycleHooks& hooks;
  live::LiveSessionRegistry& live;
};

using Prepared = std::variant<CycleOutcome, CyclePlan>;
Prepared prepare_cycle(const CycleEnv& env, const CycleDeps& deps, UploadGate gate, bool push_requested);

struct CycleClocks {
  std::optional<std::uint64_t> last_success_at_ms;
  std::optional<std::uint64_t> last_upload_at_ms;
  // The success time is this run's record of the cycle, not the hourly stamp.
  bool last_success_exact = false;
};
CycleClocks read_clocks(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state);
// The same of the vault with this id, open or not.
CycleClocks read_clocks(const HostCtx& host, const kelo_format::VaultIo& io, const std::optional<VaultId>& vault);

// The outcome of an orchestrator result (none: the task failed, LocalFailure);
// a summary carries the tail's blocked detail.
CycleOutcome finish_cycle(const CycleTail& tail, std::optional<kelo::Result<SyncSummary, SyncCycleError>> result);
// The same, after what only the application applies (cycle_finish.hpp):
// for a cycle that ran, the binding repair, the re-index of the written
// notes, the live notes, the cycle's events, the reloads and the hourly
// clock stamps; an integrity failure raises "sync://integrity-alert",
// staged vault metadata "sync://vault-rekeyed" and a lock; then the common
// tail. Holds no slot guard across a writer. Null steps: the defaults.
CycleOutcome finish_cycle(const CycleEnv& env, const CycleTail& tail,
                          std::optional<kelo::Result<SyncSummary, SyncCycleError>> result,
                          const FinishSteps* steps = nullptr);

// One cycle, start to end, under the cycle mutex. A stop before the mutex
// was won is NotReady. A member device first follows a re-key the server
// holds (FinishSteps::follow_member_rotation) and only pulls while it
// cannot, so nothing goes out under a retired key.
CycleOutcome run_active_cycle_from_host(const CycleEnv& env, const CycleDeps& deps, bool push_requested);

}  // namespace kelo_core::plugins::sync::cycle
