/*
 * Runs one sync cycle for the active vault and turns its end into a CycleOutcome.
 * run_active_cycle_from_host takes the process-wide mutex, registers the run so that a vault lock
 * can stop it, claims an upload gate, and lets prepare_cycle gather endpoint, identity, keys,
 * token and head authority into a CyclePlan. The orchestrator consumes that plan on the blocking
 * pool, while a CycleTail copied beforehand serves the finish steps. Engine errors are then
 * reduced to a kind, a status code and sometimes a cause. On its way through, the gate may drop to
 * PullOnly but is never raised again.
 */
#include "plugins/sync/cycle/cycle.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "plugins/sync/account/change_gate.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/account/verify_hold.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/cycle/note_pull.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::cycle {

namespace fs = std::filesystem;

// ---- results ------------------------------------------------------------------

std::string_view to_string(CycleErrorKind k) noexcept {
  // Built from the same list macro as the enum, so names and values stay in step. The index is
  // unchecked: `k` must be a real enumerator.
  static constexpr std::string_view kNames[] = {KELO_SYNC_CYCLE_ERROR_KINDS(KELO_ENUM_NAME)};
  return kNames[static_cast<std::size_t>(k)];
}

std::string_view status_code(CycleErrorKind k) noexcept {
  // Indexed by the enum's value, so a new kind needs its code at the same position. "sync_failed"
  // stands here twice; failure_cause tells such failures apart.
  static constexpr std::string_view kCodes[] = {
      "rate_limited", "auth_failed", "device_revoked",  "sync_failed",        "tls_failure",     "quota_exceeded",
      "payload_too_large", "frozen", "storage_full", "device_key_missing", "identity_locked", "sync_failed"};
  return kCodes[static_cast<std::size_t>(k)];
}

namespace {

// The kinds both sides share; none for the rest.
std::optional<CycleErrorKind> common_kind(bool unauthenticated, bool revoked, bool rate_limited, bool transport,
                                          engine::TransportError t) noexcept {
  // Pull and push have separate error enums, so the callers pass the tests as flags. `t` is looked
  // at only when `transport` is set.
  if (unauthenticated) return CycleErrorKind::AuthFailed;
  if (revoked) return CycleErrorKind::DeviceRevoked;
  if (rate_limited) return CycleErrorKind::RateLimited;
  if (transport) return t == engine::TransportError::Tls ? CycleErrorKind::TlsFailure : CycleErrorKind::SyncFailed;
  return std::nullopt;
}

}  // namespace

CycleErrorKind classify(const SyncCycleError& e) noexcept {
  using PullK = engine::PullErrorKind;
  using PushK = engine::PushErrorKind;
  switch (e.kind) {
    case SyncCycleErrorKind::Pull: {
      const auto k = e.pull.kind;
      // Any pull error outside the shared kinds, a rejected head for instance, ends as
      // LocalFailure.
      return common_kind(k == PullK::Unauthenticated, k == PullK::DeviceRevoked, k == PullK::RateLimited,
                         k == PullK::Transport, e.pull.transport)
          .value_or(CycleErrorKind::LocalFailure);
    }
    case SyncCycleErrorKind::Push: {
      const auto k = e.push.kind;
      // The shared kinds come first; the size, quota and frozen answers exist on the push side
      // only.
      if (auto common = common_kind(k == PushK::Unauthenticated, k == PushK::DeviceRevoked, k == PushK::RateLimited,
                                    k == PushK::Transport, e.push.transport))
        return *common;
      if (k == PushK::QuotaExceeded) return CycleErrorKind::QuotaExceeded;
      if (k == PushK::PayloadTooLarge) return CycleErrorKind::PayloadTooLarge;
      if (k == PushK::Frozen) return CycleErrorKind::Frozen;
      return CycleErrorKind::LocalFailure;
    }
    case SyncCycleErrorKind::StorageFull: return CycleErrorKind::StorageFull;
    case SyncCycleErrorKind::Local:
    case SyncCycleErrorKind::NoHeadAuthority:
    case SyncCycleErrorKind::MetaStaged: return CycleErrorKind::LocalFailure;
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is not handled.
  return CycleErrorKind::LocalFailure;
}

std::string_view cause_token(FailureCause c) noexcept {
  static constexpr std::string_view kTokens[] = {"offline",           "server_refused",    "server_older",
                                                 "conflict_unsettled", "signer_unverified", "vault_rekeyed",
                                                 "local",             "membership_ended",  "vault_locked"};
  // Range-checked, unlike the other name tables here: an unknown cause reads as "local" instead of
  // indexing past the end.
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kTokens) ? kTokens[i] : std::string_view("local");
}

std::optional<FailureCause> failure_cause(const SyncCycleError& e) noexcept {
  using PullK = engine::PullErrorKind;
  using PushK = engine::PushErrorKind;
  const auto code = status_code(classify(e));
  // A cause is given only where the code is the general one. A TLS failure, for example, already
  // has its own code and gets none, so the lambda below never has to deal with it.
  if (code != "sync_failed") return std::nullopt;
  // A transport that connected and read an answer too large to take heard
  // the server; every other transport failure may be this computer's.
  const auto transport = [](engine::TransportError t) {
    return t == engine::TransportError::ResponseTooLarge ? FailureCause::ServerRefused : FailureCause::Offline;
  };
  switch (e.kind) {
    case SyncCycleErrorKind::Pull:
      switch (e.pull.kind) {
        case PullK::Transport: return transport(e.pull.transport);
        case PullK::RollbackRejected: return FailureCause::ServerOlder;
        case PullK::HeadSignerUnknown: return FailureCause::SignerUnverified;
        default: return FailureCause::ServerRefused;
      }
    case SyncCycleErrorKind::Push:
      switch (e.push.kind) {
        case PushK::Transport: return transport(e.push.transport);
        case PushK::HeadStale:
        case PushK::BlobStale: return FailureCause::ConflictUnsettled;
        default: return FailureCause::ServerRefused;
      }
    case SyncCycleErrorKind::MetaStaged: return FailureCause::VaultRekeyed;
    case SyncCycleErrorKind::StorageFull:
    case SyncCycleErrorKind::Local:
    case SyncCycleErrorKind::NoHeadAuthority: return FailureCause::Local;
  }
  return FailureCause::Local;
}

std::string_view CycleOutcome::cause_text() const noexcept {
  // Empty for every outcome that is not a failure, and for failures whose status code already says
  // enough.
  return kind == Kind::Failed && cause ? cause_token(*cause) : std::string_view();
}

std::uint8_t outcome_code(const CycleOutcome& o) noexcept {
  switch (o.kind) {
    case CycleOutcome::Kind::Ran: return kOutcomeRan;
    // A failure is reported as the number of its kind, so kOutcomeRan and kOutcomeSkipped have to
    // differ from every CycleErrorKind value.
    case CycleOutcome::Kind::Failed: return static_cast<std::uint8_t>(o.error);
    case CycleOutcome::Kind::NotConfigured:
    case CycleOutcome::Kind::NotReady: return kOutcomeSkipped;
  }
  return kOutcomeSkipped;
}

bool summary_changed(const SyncSummary& s) noexcept {
  // Pushed items do not count: only what came in, was quarantined or renamed a member makes the
  // summary a change.
  return s.pulled != 0 || s.quarantined != 0 || s.member_names_changed;
}

EventPayload changed_payload(const SyncSummary& s) {
  // The list of ids is sent only when notes were written and nothing was quarantined; otherwise
  // the payload is the pull count, capped at 32 bits. A count of 5,000,000,000 is sent as
  // 4,294,967,295.
  if (s.quarantined != 0 || s.written_note_ids.empty())
    return EventPayload::number(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(s.pulled, std::numeric_limits<std::uint32_t>::max())));
  return EventPayload::text_list(s.written_note_ids);
}

// ---- verdict --------------------------------------------------------------------

std::string_view cause_name(AuthorityCause c) noexcept {
  // Positional like the tables above: the order must follow AuthorityCause.
  static constexpr std::string_view kNames[] = {
      "no_head_context", "no_person_session",        "no_device_id",  "no_key_at_rest",          "key_unreadable",
      "no_binding_row",  "row_names_different_key", "row_unverified", "key_missing_while_bound", "none"};
  return kNames[static_cast<std::size_t>(c)];
}

bool identity_unlock_would_fix(AuthorityCause c) noexcept {
  switch (c) {
    case AuthorityCause::NoPersonSession:
    case AuthorityCause::NoKeyAtRest:
    case AuthorityCause::NoBindingRow:
    case AuthorityCause::RowNamesDifferentKey:
    case AuthorityCause::RowUnverified:
    case AuthorityCause::KeyMissingWhileBound: return true;
    // NoHeadContext and None are among the causes that land here; unlocking the identity would not
    // change them.
    default: return false;
  }
}

std::string_view verdict_name(Verdict v) noexcept {
  static constexpr std::string_view kNames[] = {"author", "read_only", "refuse"};
  return kNames[static_cast<std::size_t>(v)];
}

HeadAuthority HeadAuthority::person_reader(bool person_identity_held) {
  HeadAuthority out;
  // Just one of the three facts is set, while authoring under a group tail needs `full` and one of
  // the other two. Such a reader therefore cannot get the Author verdict there.
  out.context = SignedHeadFacts{false, false, true};
  out.person_identity_held = person_identity_held;
  return out;
}

VerdictAndCause decide_verdict(bool group_tail, const HeadAuthority& a) noexcept {
  // Without the group tail the authority is not consulted at all, so such a vault may author
  // whatever `a` holds.
  if (!group_tail) return {Verdict::Author, AuthorityCause::None};
  if (!a.context) return {Verdict::Refuse, AuthorityCause::NoHeadContext};
  // Holding a key is not enough without the full context, nor is the full context without a key.
  if (a.context->full && (a.context->holds_device_key || a.context->holds_person_pair_with_author_id))
    return {Verdict::Author, AuthorityCause::None};
  // The device is bound and still cannot sign, so the cause is derived here instead of taken from
  // `a.cause`. With no person identity held it is NoPersonSession, which blocked_detail_for later
  // turns into "identity_locked".
  if (a.resolution == DeviceResolution::Bound)
    return {Verdict::ReadOnly, a.person_identity_held ? AuthorityCause::NoHeadContext : AuthorityCause::NoPersonSession};
  return {Verdict::ReadOnly, a.cause};
}

void note_authority_verdict(Verdict verdict, AuthorityCause cause) {
  const auto hash = change_gate::pair_hash(verdict_name(verdict), cause_name(cause));
  // Only a verdict and cause pair that the gate reports as a first sighting goes on, so a state
  // that lasts for many cycles does not fill the log.
  if (!change_gate::first_sighting("authority_verdict", hash)) return;
  if (!kelo::log::enabled(kelo::log::Level::Info, kCycleLogTarget)) return;
  kelo::log::info(kCycleLogTarget, "the head-authority verdict for this cycle changed",
                  {{"stage", "sync_cycle"},
                   {"event", "head_authority_verdict"},
                   {"verdict", std::string(verdict_name(verdict))},
                   {"cause", std::string(cause_name(cause))}});
}

std::string_view blocked_detail_for(AuthorityCause cause) noexcept {
  // Must come before the next test, which is also true for this cause and would report the missing
  // key as a locked identity.
  if (cause == AuthorityCause::KeyMissingWhileBound) return "device_key_missing";
  if (identity_unlock_would_fix(cause)) return "identity_locked";
  return "uploads_blocked";
}

GateAfterVerdict gate_after_verdict(UploadGate claimed, const VerdictAndCause& decided, bool person_identity_held) {
  switch (decided.verdict) {
    case Verdict::Author: return {claimed, std::nullopt, std::nullopt};
    case Verdict::ReadOnly:
      // PullOnly replaces even a Held gate. The detail goes through the plan and the tail into the
      // summary, so a cycle that ran can still tell why nothing was uploaded.
      return {UploadGate::PullOnly, std::string(blocked_detail_for(decided.cause)), std::nullopt};
    // The gate in this result goes unused, since prepare_cycle returns as soon as `refused` is
    // set.
    case Verdict::Refuse: return {claimed, std::nullopt, refusal_kind(decided.cause, person_identity_held)};
  }
  return {claimed, std::nullopt, CycleErrorKind::LocalFailure};
}

CycleErrorKind refusal_kind(AuthorityCause cause, bool person_identity_held) noexcept {
  // The only refusal decide_verdict gives carries NoHeadContext, which no identity unlock cures,
  // so through prepare_cycle a refusal ends as LocalFailure.
  if (person_identity_held || !identity_unlock_would_fix(cause)) return CycleErrorKind::LocalFailure;
  return cause == AuthorityCause::KeyMissingWhileBound ? CycleErrorKind::DeviceKeyMissing
                                                       : CycleErrorKind::IdentityLocked;
}

std::vector<protocol::person_key::PersonPublicHalf> public_halves_of_live_members(
    std::span<const protocol::person_invite::GroupRosterMember> rows) {
  std::vector<protocol::person_key::PersonPublicHalf> out;
  for (const auto& row : rows) {
    if (row.state != protocol::person_invite::GroupMemberState::Live) continue;
    // A live row whose key texts do not parse is left out without an error, so the result can be
    // shorter than the roster and its indices do not match the rows.
    auto half = protocol::person_key::PersonPublicHalf::from_parts_hex(row.member_kem_ek_hex, row.member_ed_pk_hex,
                                                                       row.member_mldsa_vk_hex);
    if (half) out.push_back(std::move(*half));
  }
  return out;
}

// ---- seams --------------------------------------------------------------------

HeadAuthority HeadContextSource::signed_head_ctx(const HostCtx&, const kelo_format::VaultIo&, const fs::path&,
                                                 const VaultRuntimeState&, const SharedSingletonKey&, bool) const {
  // No head context at all: with this default source, a vault that carries the group tail gets the
  // Refuse verdict.
  return HeadAuthority{};
}

PublicationSteps::Published PublicationSteps::publish_if_due(const CycleEnv&, const fs::path&,
                                                            const state::SyncState&) const {
  // An empty optional inside a successful result means that nothing was published; prepare_cycle
  // then keeps the sync state it has read.
  return std::optional<std::string>{};
}

PublicationSteps::Published PublicationSteps::repair_if_unbound(const CycleEnv&, const fs::path&,
                                                               const state::SyncState&) const {
  return std::optional<std::string>{};
}

Orchestrator& default_orchestrator() {
  // One instance serves every cycle whose CycleDeps name no orchestrator.
  static attempt::EngineOrchestrator o;
  return o;
}

// ---- the gate and the mutex -------------------------------------------------------

std::timed_mutex& sync_cycle_mutex() {
  // Timed, so that lock_cycle_mutex can wait in slices and look at its stop token in between.
  static std::timed_mutex mu;
  return mu;
}

std::optional<std::unique_lock<std::timed_mutex>> lock_cycle_mutex(std::stop_token stop) {
  // The stop token is read only after a slice has failed: a free mutex is taken even when a stop
  // was already requested, and a waiting caller notices a stop after about 50 ms.
  std::unique_lock lock(sync_cycle_mutex(), std::defer_lock);
  // Short slices, so a shutdown is not kept waiting behind a long cycle.
  while (!lock.try_lock_for(std::chrono::milliseconds(50)))
    if (stop.stop_requested()) return std::nullopt;
  return lock;
}

UploadGate claim_gate(bool push_requested, std::uint64_t now_unix_ms) noexcept {
  // A cycle that does not push never asks for the verify hold; the hold matters only to uploads.
  if (!push_requested) return UploadGate::PullOnly;
  return verify_hold().is_held(now_unix_ms) ? UploadGate::Held : UploadGate::Open;
}

// ---- preparation ------------------------------------------------------------------

namespace {

std::optional<Id16> hex_id(std::string_view text) { return kelo::hex::decode_ci<16>(text); }

bool is_lower_hex_token(std::string_view text) noexcept {
  // Two digits make one byte, so an odd length is refused: "ab" passes, "abc" and "aB" do not.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view magic_of(std::span<const std::uint8_t> bytes) {
  // Shorter input gives an empty view, which equals none of the four-letter magics. Otherwise the
  // view points into `bytes` and must not outlive them.
  if (bytes.size() < 4) return {};
  return {reinterpret_cast<const char*>(bytes.data()), 4};
}

// The vault id a person-born vault.meta carries; none for another kind.
std::optional<Id16> person_born_namespace(const kelo_format::VaultIo& io, const fs::path& root) {
  auto meta = io.read(root / "vault.meta");
  if (!meta) return std::nullopt;
  const auto magic = magic_of(*meta);
  // The id occupies bytes 6 to 21, so a file needs at least 22 bytes before the copy below may
  // run.
  if ((magic != "NTV7" && magic != "NTV8") || meta->size() < 22) return std::nullopt;
  Id16 id{};
  std::copy(meta->begin() + 6, meta->begin() + 22, id.begin());
  return id;
}

CycleOutcome local_failure() { return CycleOutcome::failed(CycleErrorKind::LocalFailure); }

// The vault format as the later steps need it: 0 for the "KLV1" magic, 1 for any other that
// parses. claim_token picks the AAD version by it.
struct Provenance {
  std::uint8_t generation = 0;
};

// The first candidate copy of vault.meta that parses must be this account's.
std::optional<Provenance> check_provenance(const kelo_format::VaultIo& io, const fs::path& root, const Id16& account) {
  auto copies = io.read_candidates(root / "vault.meta");
  // Points into `copies`, which has to stay alive and unchanged until the last use below.
  const std::vector<std::uint8_t>* winner = nullptr;
  if (copies) {
    for (const auto& copy : *copies)
      if (protocol::vault_meta_v0_2::parse_vault_meta_any(copy)) {
        winner = &copy;
        break;
      }
  }
  // Covers unreadable candidates, none that parses, and a winner too short to hold the 16 id bytes
  // compared next.
  if (winner == nullptr || winner->size() < 22) {
    kelo::log::error(kCycleLogTarget, "no parsable vault.meta beside the enrolled state; cycle refused",
                     {{"stage", "read_vault_meta"}});
    return std::nullopt;
  }
  // Keeps sync state that belongs to another vault from being used here: its account and token
  // would be paired with this vault's keys.
  if (!std::equal(account.begin(), account.end(), winner->begin() + 6)) {
    kelo::log::error(kCycleLogTarget, "the enrolled account is not this vault's; cycle refused",
                     {{"stage", "account_hash_provenance"}});
    return std::nullopt;
  }
  return Provenance{magic_of(*winner) == "KLV1" ? std::uint8_t{0} : std::uint8_t{1}};
}

// A token travels with the server it is meant for, so that it is never combined with an endpoint
// read from somewhere else.
struct Token {
  kelo::SecretString hex;
  std::string endpoint_url;
};

// The claim of a vault that has no token at all: a fresh login as the
// recorded device at the configured server, the token stored with that
// server's origin and the identity in one change, only while the record
// still names the device that logged in.
std::optional<Token> claim_token(const CycleEnv& env, const fs::path& root, const std::string& endpoint_url,
                                 const Id16& account, const Id16& device, const Key32& root_key,
                                 std::uint8_t generation) {
  // Worked out before the login, so an endpoint without a usable origin costs no request and
  // leaves no token that could not be bound.
  const auto origin = http_transport::endpoint_origin(endpoint_url);
  if (!origin) return std::nullopt;
  const auto version = generation == 0 ? protocol::aead::AadVersion::V0_1 : protocol::aead::AadVersion::V0_2;
  // The lambda captures by reference, which holds because this call waits for the result.
  auto claimed = env.runtime.run_blocking([&] {
    return enroll::try_claim_token(endpoint_url, account, device, root_key.span(), version);
  });
  // The outer result is that of the blocking pool, the inner one that of the login; both must have
  // succeeded.
  if (!claimed || !*claimed) return std::nullopt;
  const auto& token = **claimed;
  auto stored = enroll::store_claimed_token(env.io, root, kelo::hex::encode_lower(account),
                                            kelo::hex::encode_lower(device), *origin, token);
  // A token that was not stored is not used either, so the cycle never runs on a credential the
  // vault has no record of.
  if (!stored || !*stored) return std::nullopt;
  return Token{token_store::hex_secret(token), endpoint_url};
}

}  // namespace

// Each step builds on the ones before it, and a step that cannot be met returns an outcome in
// place of the plan: not configured without an endpoint, not ready while a vault, identity, key or
// token is lacking, and a local failure where files cannot be read or contradict each other.
Prepared prepare_cycle(const CycleEnv& env, const CycleDeps& deps, UploadGate gate, bool push_requested) {
  // 1. Endpoint.
  auto config_path = config::config_path_from_host(env.host, env.io);
  if (!config_path) return local_failure();
  auto config = config::read_config(env.io, *config_path);
  if (!config) return local_failure();
  if (!config->endpoint_url) return CycleOutcome::not_configured();
  const std::string endpoint_url = *config->endpoint_url;

  // 2. Vault.
  const auto active = env.state.active_vault_id();
  if (!active) return CycleOutcome::not_ready();
  auto root_r = paths::active_vault_root_io_from_host(env.host, active);
  if (!root_r) return CycleOutcome::not_ready();
  const fs::path root = *root_r;

  // 3. Sync state; an absent file is the state before enrolment. The plan
  // reads none of its blobs, which the attempt reads afresh.
  auto sync_state = state::read_sync_state_fields(env.io, root);
  if (!sync_state) {
    kelo::log::error(kCycleLogTarget, "sync-state.json unreadable; cycle refused (this is NOT the pre-enrolment path)",
                     {{"stage", "read_sync_state"}});
    return local_failure();
  }

  // 4. Publication, only before a cycle that pushes.
  if (push_requested) {
    const auto& steps = deps.publication != nullptr ? *deps.publication : default_publication();
    // Remembered before the step runs, because the step may add the namespace and the messages
    // below speak of the state before it.
    const bool published = sync_state->namespace_hex.has_value();
    auto outcome = published ? steps.repair_if_unbound(env, root, *sync_state)
                             : steps.publish_if_due(env, root, *sync_state);
    // A failed publication is logged and the cycle goes on with the state already read.
    if (!outcome) {
      kelo::log::warn(kCycleLogTarget,
                      published ? "a published vault could not be re-published after a server-side loss"
                                : "an unpublished person-born vault could not be published",
                      {{"stage", published ? "repair_if_unbound" : "publish_if_due"}, {"error", outcome.error()}});
    } else if (*outcome) {
      // The step has changed the sync state on disk, so the copy read earlier is out of date for
      // the steps that follow.
      if (auto again = state::read_sync_state_fields(env.io, root)) {
        sync_state = std::move(again);
      } else {
        if (!published)
          kelo::log::warn(kCycleLogTarget,
                          "published, but sync-state.json could not be re-read; carrying the outcome's namespace",
                          {{"stage", "publish_if_due"}});
        sync_state->namespace_hex = **outcome;
      }
    }
  }

  // 5. Namespace: the recorded one, else a person-born vault's own id.
  std::optional<Id16> ns;
  // A recorded namespace that does not decode to 16 bytes leaves `ns` empty, and the vault's own
  // id is tried next.
  if (sync_state->namespace_hex) ns = hex_id(*sync_state->namespace_hex);
  if (!ns) ns = person_born_namespace(env.io, root);

  // 6. Account and device.
  Id16 account{};
  Id16 device{};
  // With a namespace the device comes from the person's sign-in, and the account and device ids in
  // the sync state are not looked at.
  if (ns) {
    account = *ns;
    const auto person_device = device_actor::from_person_auth(env.host, env.io);
    if (!person_device) return CycleOutcome::not_ready();
    device = *person_device;
  } else {
    if (!sync_state->account_hash_hex || !sync_state->device_id_hex) return CycleOutcome::not_ready();
    // Absent ids mean not enrolled yet, hence not ready above; ids that are present but malformed
    // are a local failure.
    const auto a = sync_state->account_hash_hex->size() == 32 ? hex_id(*sync_state->account_hash_hex) : std::nullopt;
    const auto d = sync_state->device_id_hex->size() == 32 ? hex_id(*sync_state->device_id_hex) : std::nullopt;
    if (!a || !d) return local_failure();
    account = *a;
    device = *d;
  }

  // 7. Keys, copied under a brief read guard.
  CyclePlan plan;
  {
    // `unlocked` is valid only under this guard. The block copies what the cycle needs and ends
    // before further file and network work, so the guard is not held during it.
    auto guard = env.state.slot_read_active();
    const auto* unlocked = guard->unlocked();
    // The vault can have been locked since its id was read in step 2.
    if (unlocked == nullptr) return CycleOutcome::not_ready();
    plan.items_key = Key32(unlocked->items_key.span());
    plan.key_id = unlocked->binding_id;
    for (const auto& k : unlocked->retired_items_keys) plan.retired_items_keys.emplace_back(k.span());
    // The root key is there only for an owner. It allows a token claim in step 9, and
    // `owner_key_held` later decides how a refused token is explained.
    if (unlocked->root_key) {
      plan.owner_root_key.emplace(unlocked->root_key->span());
      plan.owner_key_held = true;
    }
    plan.shared_singleton_key.emplace(unlocked->shared_singleton_key());
    // The first cycle of an unlock walks the notes: what was written while
    // the vault was locked is not vouched for by this program's writes.
    static std::atomic<std::uint64_t> last_unlock{0};
    // The exchange stores the new time and returns the old one in a single step. For an unlock at
    // 1000 the first cycle gets 0 back and forgets the scan; the next gets 1000 and keeps it.
    if (last_unlock.exchange(unlocked->unlocked_at_ms) != unlocked->unlocked_at_ms)
      note_pull::cycle_note_scan().forget();
  }

  // 8. Provenance.
  const auto provenance = check_provenance(env.io, root, account);
  if (!provenance) return local_failure();
  plan.generation = provenance->generation;

  // 9. Token, only ever through the origin-checked readers.
  std::optional<Token> token;
  // A vault with a namespace uses the person's credential, any other the token stored for the
  // vault. The two sources are never mixed or tried in turn.
  if (ns) {
    auto credential = devices::person_plane_credential_from_host(env.host, env.io);
    if (!credential || !is_lower_hex_token(credential->token.view())) return CycleOutcome::not_ready();
    token = Token{std::move(credential->token), std::move(credential->endpoint_url)};
  } else {
    auto stored = token_store::FileTokenStore::read(env.io, root);
    const bool has_token = stored && *stored;
    if (has_token) {
      // A stored token that fails the bound read ends the cycle as not ready; it is not replaced
      // by a fresh claim.
      auto bound = token_store::read_bound_token(env.host, env.io, root, token_store::VaultBearer::SyncToken);
      if (!bound) return CycleOutcome::not_ready();
      token = Token{std::move(bound->token_hex), std::move(bound->endpoint_url)};
    } else if (plan.owner_root_key) {
      // Only an owner can log in this way; without the root key the token stays empty and the
      // cycle is not ready.
      token = claim_token(env, root, endpoint_url, account, device, *plan.owner_root_key, plan.generation);
    }
    if (!token) return CycleOutcome::not_ready();
  }

  // The address that came with the token, not the configured one, is where the cycle connects.
  plan.endpoint_url = std::move(token->endpoint_url);
  plan.token_hex = std::move(token->hex);
  plan.vault_root = root;
  plan.notes_dir = root / "notes";
  if (ns) plan.namespace_hex = kelo::hex::encode_lower(*ns);
  plan.account_id = account;
  plan.device_id = device;
  plan.upload_gate = gate;
  // The state, the runtime and the note scan are borrowed, so the environment must outlive the
  // plan.
  plan.state = &env.state;
  plan.runtime = &env.runtime;
  plan.note_scan = &note_pull::cycle_note_scan();

  // A missing or unreadable preference record keeps memory off.
  if (auto prefs = prefs::commands::prefs_read_with_dir_reporting_origin(root, env.state, env.io))
    plan.ai_enabled = prefs->origin == prefs::commands::PrefsOrigin::Stored && prefs->record.ai_enabled;

  // 10. Live notes.
  plan.live_note_blob_ids = env.live.live_note_blob_ids();

  // 11. Head context.
  const auto& source = deps.head_context != nullptr ? *deps.head_context : default_head_context();
  plan.head_authority =
      source.signed_head_ctx(env.host, env.io, root, env.state, *plan.shared_singleton_key, plan.owner_key_held);

  // 12. Whether the vault carries the group tail.
  bool group_tail = false;
  // A missing file leaves `group_tail` false. Any other read error has to stop the cycle, because
  // a false here would make decide_verdict answer Author without looking at the authority.
  if (auto meta = env.io.read(root / "vault.meta"); meta) {
    group_tail = protocol::vault_meta_v0_2::has_b2b_tail(*meta);
  } else if (meta.error() != kelo_format::IoFailureKind::NotFound) {
    kelo::log::warn(kCycleLogTarget, "cannot classify the vault generation, so the cycle will not author a head",
                    {{"stage", "sync_cycle"},
                     {"event", "vault_meta_unreadable"},
                     {"reason", std::string(kelo_format::to_string(meta.error()))}});
    return local_failure();
  }

  // 13. Verdict.
  const auto decided = decide_verdict(group_tail, plan.head_authority);
  note_authority_verdict(decided.verdict, decided.cause);
  const bool held = plan.head_authority.person_identity_held;
  const auto gated = gate_after_verdict(plan.upload_gate, decided, held);
  if (decided.verdict != Verdict::Author) {
    const char* message = decided.verdict == Verdict::ReadOnly
                              ? "this device cannot sign the vault head; running a pull-only cycle to fetch the "
                                "state that would let it"
                              : "this device has no head context at all; refusing to run the cycle";
    kelo::log::warn(kCycleLogTarget, message,
                    {{"stage", "sync_cycle"},
                     {"event", "b2b_head_authority_missing"},
                     {"cause", std::string(cause_name(decided.cause))},
                     {"person_identity_held", held},
                     {"identity_unlock_would_fix", identity_unlock_would_fix(decided.cause)}});
  }
  // Checked before the gate is taken over: a refusal ends the cycle before the orchestrator sees
  // the plan.
  if (gated.refused) return CycleOutcome::failed(*gated.refused);
  plan.upload_gate = gated.gate;
  plan.blocked_detail = gated.blocked_detail;
  return plan;
}

CycleClocks read_clocks(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state) {
  return read_clocks(host, io, state.active_vault_id());
}

// An unresolved vault root or an unreadable sync state gives default clocks, not an error, so
// callers cannot tell those cases from one another.
CycleClocks read_clocks(const HostCtx& host, const kelo_format::VaultIo& io, const std::optional<VaultId>& vault) {
  auto root = paths::active_vault_root_io_from_host(host, vault);
  if (!root) return {};
  auto s = state::read_sync_state_fields(io, *root);
  if (!s) return {};
  const auto last = state::last_success(*root, s->last_success_at_ms);
  return {last.at_ms, s->last_upload_at_ms, last.exact};
}

// ---- driver -----------------------------------------------------------------------

CycleOutcome finish_cycle(const CycleTail& tail, std::optional<kelo::Result<SyncSummary, SyncCycleError>> result) {
  // No result means that the blocking run itself did not deliver one, so there is no engine error
  // to classify.
  if (!result) return CycleOutcome::failed(CycleErrorKind::LocalFailure);
  if (!*result) {
    const auto kind = classify(result->error());
    // A member-held vault syncs on the person's standing in the vault, not
    // on an enrolment of its own: a refused bearer there is a membership
    // the server no longer honours, and enrolling again is no remedy.
    if (kind == CycleErrorKind::AuthFailed && !tail.owner_key_held)
      return CycleOutcome::failed(kind, FailureCause::MembershipEnded);
    return CycleOutcome::failed(kind, failure_cause(result->error()));
  }
  auto summary = std::move(**result);
  // Set on success too: a pull-only cycle counts as having run and carries the reason its uploads
  // were blocked.
  summary.blocked_detail = tail.blocked_detail;
  return CycleOutcome::ran(std::move(summary));
}

namespace {

bool integrity_failure(const SyncCycleError& e) noexcept {
  if (e.kind != SyncCycleErrorKind::Pull) return false;
  using K = engine::PullErrorKind;
  const auto k = e.pull.kind;
  // These pull errors concern the vault head itself, not the connection or the sign-in, and make
  // the caller emit the integrity alert.
  return k == K::HeadInvalid || k == K::HeadSignerUnknown || k == K::HeadIdMismatch || k == K::RollbackRejected;
}

}  // namespace

CycleOutcome finish_cycle(const CycleEnv& env, const CycleTail& tail,
                          std::optional<kelo::Result<SyncSummary, SyncCycleError>> result, const FinishSteps* steps) {
  const FinishSteps& finish = steps != nullptr ? *steps : default_finish_steps();
  // Three cases meet here: an error, a summary, or no result at all. The last skips both branches
  // and gets only the common tail.
  if (result && !*result) {
    const auto& e = result->error();
    if (integrity_failure(e)) env.host.emit("sync://integrity-alert", EventPayload::empty());
    // The event goes out before the vault is locked, so listeners learn why the lock follows.
    if (e.kind == SyncCycleErrorKind::MetaStaged) {
      env.host.emit("sync://vault-rekeyed", EventPayload::empty());
      // The next unlock adopts the staged metadata.
      vault_unlock::lock_from_host(env.state, env.hooks);
    }
  } else if (result) {
    // Works on the summary inside `result`, so it has to come before the last line moves that
    // away.
    finish_ran(env, tail, **result, finish);
  }
  // Runs for failures as well, also after the re-key branch has locked the vault.
  finish_common_tail(env, tail, finish);
  return finish_cycle(tail, std::move(result));
}

namespace {

// A cycle a lock ended: what it wrote is kept (its notes re-indexed before
// the index is persisted), but no further request goes out and its failure,
// which the stop caused, is no failure of sync.
CycleOutcome finish_before_lock(const CycleEnv& env, const CycleTail& tail,
                                std::optional<kelo::Result<SyncSummary, SyncCycleError>> result,
                                const FinishSteps* steps) {
  kelo::log::info(kCycleLogTarget, "a lock ended the running sync cycle",
                  {{"stage", "sync_cycle"}, {"event", "sync_cycle_ended_for_lock"}, {"completed", result && *result}});
  // Without a finished summary there is nothing to re-index, and the engine's error is dropped in
  // favour of the locked outcome.
  if (!result || !*result) return CycleOutcome::locked();
  finish_ran(env, tail, **result, steps != nullptr ? *steps : default_finish_steps());
  return finish_cycle(tail, std::move(result));
}

// An open vault this device holds as a member: group keys, no owner key.
bool member_held(const VaultRuntimeState& state) {
  const auto guard = state.slot_read_active();
  const auto* open = guard->unlocked();
  // The guard lives until the return, so `open` stays valid throughout the test.
  return open != nullptr && !open->root_key && open->group_key;
}

// A member learns of a re-key before it sends anything, so what it changed
// meanwhile is re-sealed under the new keys first; while it cannot follow
// yet, whatever it would push under the old ones waits. No server is
// trusted to refuse them.
bool follows_served_epoch(const CycleEnv& env, const CycleDeps& deps) {
  const FinishSteps& steps = deps.finish != nullptr ? *deps.finish : default_finish_steps();
  auto standing = steps.follow_member_rotation(env);
  // Only Current lets the push go ahead; an error and a standing that lags behind both end in
  // pulling only.
  if (standing && *standing == RotationStanding::Current) return true;
  kelo::log::warn(kCycleLogTarget, "the vault was re-keyed and this device does not hold the new key yet; pulling only",
                  {{"stage", "member_rotation_adopt"},
                   {"event", "member_rotation_pending"},
                   {"error", standing ? std::string("no package for the served epoch yet") : standing.error()}});
  return false;
}

}  // namespace

CycleOutcome run_active_cycle_from_host(const CycleEnv& env, const CycleDeps& deps, bool push_requested) {
  // Taken first and released last: locals are destroyed in reverse, so the registered work ends
  // before the next cycle can get the mutex.
  auto lock = lock_cycle_mutex(deps.stop);
  if (!lock) return CycleOutcome::not_ready();
  // Registered for its whole run, so a lock stops it at its next request
  // and waits for it; none starts while a lock is under way.
  const auto work = env.state.unguarded_work().begin(deps.stop);
  if (!work) return CycleOutcome::locked();
  // This token belongs to the registered work, so a vault lock can trigger it; the orchestrator
  // gets it in place of `deps.stop`.
  const std::stop_token stop = work->stop_token();
  auto gate = claim_gate(push_requested, env.host.now_unix_millis());
  // The tests run from left to right, so the rotation step is taken only by a member about to
  // push. It has to precede prepare_cycle, which copies the keys and would otherwise plan with
  // those from before a re-key.
  if (gate == UploadGate::Open && member_held(env.state) && !follows_served_epoch(env, deps)) gate = UploadGate::PullOnly;
  auto prepared = prepare_cycle(env, deps, gate, push_requested);
  if (auto* early = std::get_if<CycleOutcome>(&prepared)) return std::move(*early);
  auto& plan = std::get<CyclePlan>(prepared);

  // Copied now because the plan is moved into the lambda below, while the finish steps still need
  // these values afterwards.
  CycleTail tail;
  tail.vault_root = plan.vault_root;
  tail.notes_dir = plan.notes_dir;
  tail.items_key = Key32(plan.items_key.span());
  tail.key_id = plan.key_id;
  tail.blocked_detail = plan.blocked_detail;
  tail.owner_key_held = plan.owner_key_held;
  tail.active_vault_id = env.state.active_vault_id();

  auto& orchestrator = deps.orchestrator != nullptr ? *deps.orchestrator : default_orchestrator();
  // Read before the move for the same reason: the lambda takes the plan over when it is created,
  // ahead of the call inside it.
  const std::uint8_t generation = plan.generation;
  const UploadGate run_gate = plan.upload_gate;
  // `mutable` lets the lambda move its captured plan on to the orchestrator. The other captures
  // are references, valid because this function waits here.
  auto joined = env.runtime.run_blocking([&, plan = std::move(plan)]() mutable {
    return orchestrator.run_orchestrator(std::move(plan), env.host, env.io, generation, run_gate, stop);
  });
  std::optional<kelo::Result<SyncSummary, SyncCycleError>> result;
  // If the pool returned no value, `result` stays empty and finish_cycle reports a local failure.
  if (joined) result = std::move(*joined);
  // Asked before the normal finish, since an error brought about by the lock would otherwise be
  // reported as a sync failure.
  if (work->ended_by_lock()) return finish_before_lock(env, tail, std::move(result), deps.finish);
  return finish_cycle(env, tail, std::move(result), deps.finish);
}

}  // namespace kelo_core::plugins::sync::cycle
