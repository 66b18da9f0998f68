/*
 * Turns one decoded request into a reply, or into nullopt when there is none to give. The
 * request's kind picks the path: clips and unlock probes must carry a token that the pairing state
 * accepts, while the two pairing steps need only an extension id of acceptable size. The services
 * in IngestContext do the actual work, and their outcomes are mapped here to reply types and debug
 * events.
 */
#include "desktop/clipper/ingest.hpp"

#include "desktop/clipper/host.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "kelo/log/log.hpp"

namespace desktop::clipper::ingest {

namespace {

constexpr std::string_view kIngestTarget = "kelo_desktop_lib::clipper::ingest";

void ingest_event(std::initializer_list<kelo::log::Field> fields) { kelo::log::debug(kIngestTarget, "", fields); }

bool id_well_sized(const HandoffEnvelope& e) {
  return !e.extension_id.empty() && e.extension_id.size() <= kMaxExtensionIdLen;
}

// A null pairing state counts as not paired, so the request ends in nullopt just as it does with a
// bad token.
bool paired_live(const HandoffEnvelope& e, const IngestContext& ctx) {
  return ctx.pairing && ctx.pairing->validate(e.extension_id, e.token.bytes()) == clipper_pairing::TokenCheck::Valid;
}

RelayReply accepted() { return envelope::reply::Accepted{host::mint_confirm()}; }

}  // namespace

std::optional<RelayReply> ingest_relayed_frame(const HandoffEnvelope& request, const IngestContext& ctx,
                                               Arrival arrival) {
  // Against the live registry, each request: a revocation reaches the
  // connections already open.
  if (!paired_live(request, ctx)) return std::nullopt;
  // Answered ahead of the size and rate checks, so a status probe never consults the limiter. A
  // true vault_status() means the vault is not unlocked.
  if (request.kind == envelope::HandoffKind::IsUnlockedStatus) {
    if (ctx.status.vault_status()) return envelope::reply::Locked{};
    return accepted();
  }
  if (request.markdown_body.size() > kMaxNoteBodyLen) return envelope::reply::Error{"note_body_oversized"};
  if (ctx.limiter.check(arrival)) return envelope::reply::Error{"rate_limited"};
  // Comes after the limiter, so a clip over the rate gets rate_limited even while the vault is
  // locked. Nothing is assembled unless this check passes.
  if (ctx.status.vault_status()) return envelope::reply::Locked{};
  auto assembled = ctx.clips.assemble(request);
  if (!assembled) {
    // Must run before the return below, which moves the error string out.
    ingest_event({{"stage", "clip_ingest"}, {"outcome", "write_failed"}, {"reason", assembled.error()}});
    return envelope::reply::Error{std::move(assembled.error())};
  }
  ingest_event({{"stage", "clip_ingest"}, {"outcome", "written"}});
  return accepted();
}

std::optional<RelayReply> ingest_pair_begin(const HandoffEnvelope& request, const IngestContext& ctx,
                                            Arrival arrival) {
  if (!id_well_sized(request)) return std::nullopt;
  // A begin over the rate gets no reply at all, where a clip would get rate_limited.
  if (ctx.limiter.check(arrival)) return std::nullopt;
  return std::visit(
      [](auto&& outcome) -> std::optional<RelayReply> {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, pair_begin::Challenge>) {
          ingest_event({{"stage", "pair_ingest"}, {"outcome", "challenge"}});
          return envelope::reply::Challenge{std::move(outcome.code)};
        } else if constexpr (std::is_same_v<O, pair_begin::Locked>) {
          ingest_event({{"stage", "pair_ingest"}, {"outcome", "locked"}});
          return envelope::reply::Locked{};
        } else {
          // The reason is logged while it still holds its text; the next statement moves it into
          // the reply.
          ingest_event({{"stage", "pair_ingest"}, {"outcome", "error"}, {"reason", outcome.reason}});
          return envelope::reply::Error{std::move(outcome.reason)};
        }
      },
      ctx.pairings.begin_pair(request.extension_id));
}

// Waits on or polls nothing itself: the outcome comes from await_pair, keyed by the extension id
// alone. The limiter is not consulted, which is why no Arrival is taken.
std::optional<RelayReply> ingest_pair_await(const HandoffEnvelope& request, const IngestContext& ctx) {
  if (!id_well_sized(request)) return std::nullopt;
  return std::visit(
      [](auto&& outcome) -> std::optional<RelayReply> {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, pair_await::Paired>) {
          ingest_event({{"stage", "pair_ingest"}, {"outcome", "accepted"}});
          return envelope::reply::Paired{std::move(outcome.token)};
        } else if constexpr (std::is_same_v<O, pair_await::Rejected>) {
          ingest_event({{"stage", "pair_ingest"}, {"outcome", "rejected"}});
          return envelope::reply::Error{"pairing_rejected"};
        } else {
          ingest_event({{"stage", "pair_ingest"}, {"outcome", "error"}, {"reason", outcome.reason}});
          return envelope::reply::Error{std::move(outcome.reason)};
        }
      },
      ctx.pairings.await_pair(request.extension_id));
}

std::optional<RelayReply> ingest(const HandoffEnvelope& request, const IngestContext& ctx, Arrival arrival) {
  switch (request.kind) {
    case envelope::HandoffKind::CreateClip:
    case envelope::HandoffKind::IsUnlockedStatus:
      return ingest_relayed_frame(request, ctx, arrival);
    case envelope::HandoffKind::PairBegin:
      return ingest_pair_begin(request, ctx, arrival);
    case envelope::HandoffKind::PairAwait:
      // Leaves the switch for the return below, so the function returns a value on every path.
      break;
  }
  return ingest_pair_await(request, ctx);
}

}  // namespace desktop::clipper::ingest
