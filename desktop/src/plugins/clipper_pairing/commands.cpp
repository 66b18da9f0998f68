// The "clipper-pairing" plugin: the page's handle on browser pairing (the
// pending request, accept and reject of the request the user was shown,
// the paired list, revoke) and its answers to relayed clips and pairing
// requests. Accepts and revokes write the whole registry into the unlocked
// vault's preference record; the copy is taken under the preference write
// lock, so overlapping writes leave the newest registry stored.
//
// Lock order: the pairing state's lock (a leaf) is taken for that copy
// inside the preference write lock; no pairing lock is held while a
// command waits for the write.
#include <nlohmann/json.hpp>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/clipper_pairing/dispatch.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/adapter.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace cp = clipper_pairing;
namespace prefs = kelo_core::plugins::prefs::commands;

constexpr std::string_view kTarget = "kelo_desktop_lib::plugins::clipper_pairing::commands";

// Every caller passes a fixed word, so neither extension ids nor tokens reach the log.
void pairing_event(std::string_view outcome) {
  kelo::log::debug(kTarget, "", {{"stage", "ext_pairing"}, {"outcome", std::string(outcome)}});
}

nlohmann::json command_error(std::string_view kind) { return kelo::command_error_json(kind); }

// The registry as it is when the write lock is held, into the vault that
// is active now; false for any refusal (the pipeline logs its own).
bool persist_registry(App& app, const AppDirs& dirs, const cp::PairingState& pairing,
                      kelo_core::VaultRuntimeState& state, kelo_core::VaultLifecycleHooks& hooks) {
  const auto host = desktop_host(app, dirs);
  const auto io = desktop_vault_io(app);
  // The active vault is looked up when the body runs, not when the command arrived. Without a
  // directory for it nothing is written.
  const auto root = prefs::vault_dir_from_host(*host, state.active_vault_id());
  if (!root) return false;
  // The registry goes in as a callback, not as a finished copy. Suppose accepts of X and Y
  // overlap: a copy made for X before waiting could be stored after Y's and drop Y, whereas one
  // made at its turn contains both.
  const auto written = prefs::persist_paired_extensions_with_dir(
      *host, *root, *io, state, hooks, [&] { return clipper::token::to_stored(pairing.registry_snapshot()); });
  return written.has_value();
}

nlohmann::ordered_json pending_view(const std::optional<cp::PendingPairing>& pending) {
  // Nothing pending is a normal answer, the JSON null, and not an error.
  if (!pending) return nullptr;
  nlohmann::ordered_json j;
  j["extension_id"] = pending->extension_id;
  // The page gets the code derived from the challenge, not the challenge itself.
  j["challenge"] = cp::challenge_code(pending->challenge);
  j["request_id"] = pending->request_id ? nlohmann::ordered_json(*pending->request_id) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json paired_view(const cp::TokenRegistry& registry) {
  // Starts as an array so that an empty registry gives [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& [id, at] : registry.live_paired()) {
    nlohmann::ordered_json row;
    row["extension_id"] = id;
    // A pairing without a recorded time is still listed, with null in its place.
    row["paired_at"] = at ? nlohmann::ordered_json(*at) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

struct WriteStates {
  std::shared_ptr<kelo_core::VaultRuntimeState> vault;
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks;
};

// When a state is missing, managed_or_fail has already answered the call; on nullopt the caller
// only has to return.
std::optional<WriteStates> write_states(Invocation& inv) {
  WriteStates s;
  s.vault = managed_or_fail<kelo_core::VaultRuntimeState>(inv, "VaultRuntimeState");
  if (!s.vault) return std::nullopt;
  s.hooks = managed_or_fail<kelo_core::VaultLifecycleHooks>(inv, "VaultLifecycleHooks");
  if (!s.hooks) return std::nullopt;
  return s;
}

// True means the command was taken, even if it was answered with a refusal; false leaves it to
// others. Arguments and states are read here, and the work is spawned with its own copies, since
// inv is not captured.
bool handle(const Options& o, Invocation& inv) {
  if (handle_clipper_install(o, inv)) return true;
  const std::string_view c = inv.command();
  App& app = inv.app();
  ArgReader args(inv);

  if (c == "clip_dispatch_complete") {
    auto id = args.text("requestId");
    auto outcome = args.text("outcome");
    if (!args.ok()) return true;
    inv.spawn([&app, id = std::move(id), outcome = std::move(outcome)](Responder& r) {
      // The page is answered null whatever becomes of the id.
      cp::clip_dispatch_complete(app, id, outcome);
      r.resolve(nullptr);
    });
    return true;
  }
  if (c == "pairing_dispatch_complete") {
    auto id = args.text("requestId");
    auto outcome = args.text("outcome");
    auto token = args.optional_secret("token");
    if (!args.ok()) return true;
    // mutable, because captures are otherwise const: the token can be moved on instead of being
    // copied out of the closure.
    inv.spawn([&app, id = std::move(id), outcome = std::move(outcome), token = std::move(token)](Responder& r) mutable {
      cp::pairing_dispatch_complete(app, id, outcome, std::move(token));
      r.resolve(nullptr);
    });
    return true;
  }

  // Has to stay in step with the branches below. Revoke is the fall-through at the end, so a name
  // let past this test without a branch of its own would be handled as a revoke. Testing before
  // any argument is read also keeps foreign commands from being refused here.
  const bool known = c == "pairing_pending" || c == "pairing_accept" || c == "pairing_reject" ||
                     c == "pairing_list_paired" || c == "pairing_revoke";
  if (!known) return false;

  if (c == "pairing_pending" || c == "pairing_list_paired") {
    const auto pairing = managed_or_fail<cp::PairingState>(inv, "PairingState");
    if (!pairing) return true;
    // Decided now, because c is a view of the invocation's command and is not carried into the
    // task.
    const bool list = c == "pairing_list_paired";
    inv.spawn([pairing, list](Responder& r) {
      const auto out = list ? paired_view(pairing->registry_snapshot()) : pending_view(pairing->pending());
      r.resolve_text(out.dump());
    });
    return true;
  }

  if (c == "pairing_reject") {
    auto id = args.text("requestId");
    if (!args.ok()) return true;
    const auto pairing = managed_or_fail<cp::PairingState>(inv, "PairingState");
    if (!pairing) return true;
    inv.spawn([pairing, id = std::move(id)](Responder& r) {
      // Only the pending request is dropped; the registry is unchanged, so nothing is written to
      // the vault.
      if (!pairing->reject_pending_request(id)) {
        pairing_event("reject_no_session");
        return r.reject(command_error("NoPendingPairing"));
      }
      pairing_event("rejected");
      r.resolve(nullptr);
    });
    return true;
  }

  if (c == "pairing_accept") {
    auto id = args.text("requestId");
    if (!args.ok()) return true;
    const auto pairing = managed_or_fail<cp::PairingState>(inv, "PairingState");
    if (!pairing) return true;
    // Fetched before the accept, so a missing state leaves the request pending.
    auto states = write_states(inv);
    if (!states) return true;
    inv.spawn([&app, o, pairing, states = std::move(*states), id = std::move(id)](Responder& r) {
      // Has to be taken before the accept, because the rollback needs the request as it was.
      const auto before = pairing->pending();
      auto issued = pairing->accept_pending_request(id);
      if (!issued) {
        // A failed random source is kept apart from a request that is no longer there, so the page
        // can tell the two.
        if (issued.error() == cp::AcceptError::RandomSourceFailed) return r.reject(command_error("CsprngUnavailable"));
        pairing_event("accept_no_session");
        return r.reject(command_error("NoPendingPairing"));
      }
      // The token is handed out only once the registry is stored. If the write fails, the accept
      // is undone and the caller gets PersistFailed without a token; otherwise the browser would
      // hold a pairing the vault does not know.
      if (!persist_registry(app, o->dirs, *pairing, *states.vault, *states.hooks)) {
        if (before) pairing->rollback_accept(*before, *issued);
        pairing_event("accept_persist_failed");
        return r.reject(command_error("PersistFailed"));
      }
      pairing_event("accepted");
      r.resolve_secret_text(issued->value.view());
    });
    return true;
  }

  // pairing_revoke
  auto extension = args.text("extensionId");
  if (!args.ok()) return true;
  const auto pairing = managed_or_fail<cp::PairingState>(inv, "PairingState");
  if (!pairing) return true;
  auto states = write_states(inv);
  if (!states) return true;
  inv.spawn([&app, o, pairing, states = std::move(*states), extension = std::move(extension)](Responder& r) {
    // Taken out of the registry in memory first, then stored. Unlike accept, a failed write is not
    // rolled back: the page gets PersistFailed and the extension stays revoked in memory. A count
    // of 0 is not an error; the registry is written and null is answered all the same.
    const std::size_t count = pairing->revoke_extension(extension);
    if (!persist_registry(app, o->dirs, *pairing, *states.vault, *states.hooks))
      return r.reject(command_error("PersistFailed"));
    kelo::log::debug(kTarget, "", {{"stage", "ext_pairing"}, {"outcome", "revoked"}, {"count", count}});
    r.resolve(nullptr);
  });
  return true;
}

}  // namespace

Plugin clipper_pairing_plugin(Options options) {
  Plugin p = make_plugin("clipper-pairing", std::move(options), handle);
  // The commands above only look these states up, so they have to be managed before the first
  // call; without PairingState the pending, list, accept, reject and revoke commands fail.
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    (void)app.states().manage_new<cp::PairingState>();
    (void)app.states().manage_new<cp::ClipDispatchRegistry>();
    (void)app.states().manage_new<cp::PairingDispatchRegistry>();
    return {};
  };
  return p;
}

}  // namespace desktop::plugins
