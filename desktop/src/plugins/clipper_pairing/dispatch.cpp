/*
 * Sends clips and pairing requests out as app events and blocks until an answer comes back or the
 * wait runs out. Each request gets an id and an answer channel, whose sender is registered as
 * pending under that id before the event is emitted. The completion functions take the sender by
 * id and send the verdict through it. A clip does all this in one call, while a pairing is split:
 * begin_pair returns the challenge code and stashes the receiver by extension id, and await_pair
 * picks it up. The registries are looked up in the app's states on every call, and a missing one
 * is answered as a failure.
 */
#include "desktop/plugins/clipper_pairing/dispatch.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "desktop/plugins/clipper_pairing/state.hpp"
#include "desktop/screen_capture.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace desktop::clipper_pairing {

namespace {

constexpr std::string_view kTarget = "kelo_desktop_lib::plugins::clipper_pairing::dispatch";
constexpr std::string_view kClipEvent = "clipper://dispatch";
constexpr std::string_view kPairingEvent = "pairing://dispatch";

// Callers pass fixed words only, so ids, challenge codes and tokens stay out of the log. It
// returns void, which lets the completion functions log and leave in one statement.
void log_stage(std::string_view stage, std::string_view outcome) {
  kelo::log::debug(kTarget, "", {{"stage", std::string(stage)}, {"outcome", std::string(outcome)}});
}

namespace ingest = clipper::ingest;

}  // namespace

// ---- clips ---------------------------------------------------------------

ClipOutcome clip_outcome_from(std::string_view outcome) noexcept {
  // The match is exact, so an unknown word or "Accepted" with a capital counts as Failed.
  if (outcome == "accepted") return ClipOutcome::Accepted;
  if (outcome == "locked") return ClipOutcome::Locked;
  return ClipOutcome::Failed;
}

// fetch_add returns the value before the increment: a counter at 7 gives "clip-7" and moves to 8.
// Being atomic, it gives concurrent callers different ids.
std::string ClipDispatchRegistry::next_request_id() { return "clip-" + std::to_string(next_id_.fetch_add(1)); }

std::string clip_dispatch_payload(std::string_view request_id, const clipper::envelope::HandoffEnvelope& envelope) {
  nlohmann::ordered_json j;
  j["requestId"] = request_id;
  j["markdownBody"] = envelope.markdown_body;
  // An absent optional is written as an empty string, so the payload has the same six keys for
  // every clip.
  j["captureKind"] = envelope.capture_kind ? std::string(clipper::envelope::wire(*envelope.capture_kind)) : "";
  j["sourceUrl"] = envelope.source_url.value_or("");
  j["clipDate"] = envelope.clip_date.value_or("");
  auto images = nlohmann::ordered_json::array();
  for (const auto& image : envelope.image_bytes) images.push_back(image);
  j["imageBytes"] = std::move(images);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw out of the dispatch.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Blocks the calling thread for up to registry->wait(), so the completion has to arrive on another
// thread.
kelo::Result<void, std::string> ClipDispatch::assemble(const clipper::envelope::HandoffEnvelope& envelope) {
  const auto registry = app_.states().get<ClipDispatchRegistry>();
  if (!registry) return kelo::err(std::string("clip_dispatch_unavailable"));
  const std::string id = registry->next_request_id();
  auto [sender, receiver] = AnswerChannel<ClipOutcome>::open();
  // Must come before the emit: an answer that arrives at once would otherwise find no sender and
  // be dropped as no_pending.
  registry->pending().register_sender(id, std::move(sender));
  if (!app_.try_emit(kClipEvent, clip_dispatch_payload(id, envelope))) {
    (void)registry->pending().take(id);
    log_stage("clip_dispatch", "emit_failed");
    return kelo::err(std::string("clip_dispatch_emit_failed"));
  }
  // On a timeout the pending entry is taken out as well, so a late completion ends in no_pending
  // and the table does not grow.
  const auto answer = receiver.wait_for(registry->wait());
  if (!answer) {
    (void)registry->pending().take(id);
    log_stage("clip_dispatch", "timeout");
    return kelo::err(std::string("clip_dispatch_timeout"));
  }
  switch (*answer) {
    case ClipOutcome::Accepted:
      return {};
    case ClipOutcome::Locked:
      return kelo::err(std::string("vault_not_unlocked"));
    case ClipOutcome::Failed:
      break;
  }
  return kelo::err(std::string("clip_assembly_failed"));
}

// Taking the sender removes it, so a second completion with the same id finds nothing. An unknown
// outcome is still delivered, as Failed, which releases the waiting call at once and not at its
// timeout.
void clip_dispatch_complete(App& app, std::string_view request_id, std::string_view outcome) {
  const ClipOutcome verdict = clip_outcome_from(outcome);
  const auto registry = app.states().get<ClipDispatchRegistry>();
  if (!registry) return log_stage("clip_dispatch_complete", "no_registry");
  auto sender = registry->pending().take(request_id);
  if (!sender) return log_stage("clip_dispatch_complete", "no_pending");
  sender->send(verdict);
  log_stage("clip_dispatch_complete", "delivered");
}

// ---- pairings ------------------------------------------------------------

PairResult pair_result_from(std::string_view outcome, std::optional<kelo::SecretString> token) {
  if (outcome == "accepted") {
    // Accepted requires a token that is present and not empty; without one the answer becomes
    // Failed.
    if (token && !token->empty()) return pair_result::Accepted{std::move(*token)};
    return pair_result::Failed{};
  }
  if (outcome == "rejected") return pair_result::Rejected{};
  return pair_result::Failed{};
}

std::string PairingDispatchRegistry::next_request_id() { return "pair-" + std::to_string(next_id_.fetch_add(1)); }

// Holds one outcome per extension. The replaced one is handed back because its sender is still
// pending under the older request id, and the caller has to take that out.
std::optional<PairingDispatchRegistry::Stashed> PairingDispatchRegistry::stash_outcome(std::string extension_id,
                                                                                       Stashed stashed) {
  std::lock_guard lock(outcomes_mu_);
  std::optional<Stashed> replaced;
  if (const auto it = outcomes_.find(extension_id); it != outcomes_.end()) {
    replaced.emplace(std::move(it->second));
    outcomes_.erase(it);
  }
  // The key is moved only here, after the lookup above has used it.
  outcomes_.emplace(std::move(extension_id), std::move(stashed));
  return replaced;
}

// The entry is removed with the read, so a second await for the same pairing gets nothing.
std::optional<PairingDispatchRegistry::Stashed> PairingDispatchRegistry::take_outcome(std::string_view extension_id) {
  std::lock_guard lock(outcomes_mu_);
  const auto it = outcomes_.find(std::string(extension_id));
  if (it == outcomes_.end()) return std::nullopt;
  std::optional<Stashed> out(std::move(it->second));
  outcomes_.erase(it);
  return out;
}

// Lets one raise through per wait_ interval. With a wait of 60 s and a raise at 0 s, a call at 59
// s is refused and one at 60 s passes. A refusal leaves the stored time alone, so steady requests
// cannot push the next raise further away.
bool PairingDispatchRegistry::may_raise_while_locked(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(raise_mu_);
  if (last_locked_raise_ && now - *last_locked_raise_ < wait_) return false;
  last_locked_raise_ = now;
  return true;
}

std::string challenge_code(std::uint32_t challenge) {
  char digits[16];
  // Zero-padded to six digits: 42 gives "000042" and 1234567 gives "234567".
  std::snprintf(digits, sizeof(digits), "%06u", static_cast<unsigned>(challenge % 1000000u));
  return digits;
}

ingest::PairBeginOutcome PairingDispatch::begin_pair(std::string_view extension_id) {
  const auto state = app_.states().get<PairingState>();
  const auto registry = app_.states().get<PairingDispatchRegistry>();
  if (!state || !registry) return ingest::pair_begin::Failed{"pairing_dispatch_unavailable"};
  const auto vault = app_.states().get<kelo_core::VaultRuntimeState>();
  // A missing vault state counts as locked. When unlocked, the condition below short-circuits, so
  // a real prompt does not use up the locked raise interval.
  const bool unlocked = vault && vault->slot_kind_active() == kelo_core::SlotKind::Unlocked;
  // A real prompt needs the window each time; a locked application comes
  // to the front too, but not at the pace of a local program's requests.
  if (unlocked || registry->may_raise_while_locked(std::chrono::steady_clock::now()))
    screen_capture::show_protected(app_, "clipper_raise");
  if (!unlocked) {
    log_stage("pair_dispatch", "locked");
    return ingest::pair_begin::Locked{};
  }
  const std::string id = registry->next_request_id();
  auto [sender, receiver] = AnswerChannel<PairResult>::open();
  registry->pending().register_sender(id, std::move(sender));
  // The pairing is recorded with the request id, so that it can later be accepted or rejected by
  // that id alone.
  const auto challenge = state->begin_pairing_with_request(std::string(extension_id), id);
  if (!challenge) {
    (void)registry->pending().take(id);
    log_stage("pair_dispatch", "challenge_unavailable");
    return ingest::pair_begin::Failed{"pairing_challenge_unavailable"};
  }
  std::string code = challenge_code(*challenge);
  nlohmann::ordered_json payload;
  payload["requestId"] = id;
  payload["extensionId"] = extension_id;
  payload["challenge"] = code;
  if (!app_.try_emit(kPairingEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    (void)registry->pending().take(id);
    log_stage("pair_dispatch", "emit_failed");
    return ingest::pair_begin::Failed{"pairing_dispatch_emit_failed"};
  }
  // A repeated begin for one extension replaces the earlier receiver. Its sender is dropped too,
  // so an answer to the older prompt ends in no_pending.
  if (auto older = registry->stash_outcome(std::string(extension_id), {id, std::move(receiver)}))
    (void)registry->pending().take(older->request_id);
  log_stage("pair_dispatch", "challenge");
  // The caller gets the same code that went out in the event, so both sides can show matching
  // digits.
  return ingest::pair_begin::Challenge{std::move(code)};
}

ingest::PairAwaitOutcome PairingDispatch::await_pair(std::string_view extension_id) {
  const auto registry = app_.states().get<PairingDispatchRegistry>();
  if (!registry) return ingest::pair_await::Failed{"pairing_dispatch_unavailable"};
  // Taken before the wait, so the registry's lock is not held while this call blocks.
  auto stashed = registry->take_outcome(extension_id);
  if (!stashed) {
    log_stage("pair_dispatch", "no_pending");
    return ingest::pair_await::Failed{"pairing_no_pending"};
  }
  auto answer = stashed->receiver.wait_for(registry->wait());
  if (!answer) {
    (void)registry->pending().take(stashed->request_id);
    if (const auto state = app_.states().get<PairingState>()) (void)state->reject_pending();
    log_stage("pair_dispatch", "timeout");
    return ingest::pair_await::Failed{"pairing_timeout"};
  }
  // get_if gives a pointer into the answer, so the token can be moved out and not copied.
  if (auto* accepted = std::get_if<pair_result::Accepted>(&*answer))
    return ingest::pair_await::Paired{std::move(accepted->token)};
  if (std::holds_alternative<pair_result::Rejected>(*answer)) return ingest::pair_await::Rejected{};
  return ingest::pair_await::Failed{"pairing_failed"};
}

void pairing_dispatch_complete(App& app, std::string_view request_id, std::string_view outcome,
                               std::optional<kelo::SecretString> token) {
  // Built first, so the token has been moved out of the argument whichever way the function ends.
  PairResult result = pair_result_from(outcome, std::move(token));
  const auto registry = app.states().get<PairingDispatchRegistry>();
  if (!registry) return log_stage("pairing_dispatch_complete", "no_registry");
  auto sender = registry->pending().take(request_id);
  if (!sender) return log_stage("pairing_dispatch_complete", "no_pending");
  sender->send(std::move(result));
  log_stage("pairing_dispatch_complete", "delivered");
}

}  // namespace desktop::clipper_pairing
