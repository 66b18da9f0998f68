/*
 * Counts leftovers under the current vault root and, on request, deletes them when no vault is
 * there to lose. The scan only resolves the root and counts. The repair first takes the auth
 * permit, then goes on only if the active slot is Empty, vault.meta is known to be absent and the
 * directory has at least one entry. After that it sweeps on the blocking pool and forgets the
 * vault's label. Refusals come back as typed errors, which to_json_value turns into the command's
 * answer.
 */
#include "kelo_core/vault_repair.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/plugins/vault_label/writeback.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_sweep.hpp"

namespace kelo_core::plugins::vault_repair {

namespace fs = std::filesystem;

namespace {

// The zero count and Other are fillers: to_json_value reads the count for PartialDelete and the
// I/O kind for Io. An Io refusal built here therefore reports Other as its detail.
VaultRepairError repair_refusal(VaultRepairErrorKind kind) { return {kind, 0, kelo_format::IoFailureKind::Other}; }

void repair_rejected(std::string_view message, std::string_view stage, std::string_view kind) {
  kelo::log::debug(kLogTarget, message, {{"stage", std::string(stage)}, {"error_kind", std::string(kind)}});
}

}  // namespace

std::string_view to_string(VaultRepairErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(VaultRepairErrorKind, KELO_VAULT_REPAIR_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const VaultRepairError& e) {
  // The detail of a PartialDelete is a number, that of an Io error a string; the remaining kinds
  // carry none.
  if (e.kind == VaultRepairErrorKind::PartialDelete) return kelo::command_error_json(to_string(e.kind), e.failed);
  if (e.kind == VaultRepairErrorKind::Io)
    return kelo::command_error_json(to_string(e.kind), std::string(kelo_format::to_string(e.io)));
  return kelo::command_error_json(to_string(e.kind));
}

// Takes no permit and looks at neither the slot nor vault.meta, so a count above zero does not
// mean that a repair would be accepted.
RepairResult vault_residue_scan(const HostCtx& host) {
  const auto root = paths::current_vault_root_from_host(host);
  if (!root) return kelo::err(repair_refusal(VaultRepairErrorKind::Io));
  return vault_sweep::count_residue(*root);
}

RepairResult vault_repair_with_dir(const CommandEnv& env, const vault_label::LabelKeychain& keychain,
                                   const fs::path& root) {
  // Held until the function returns, so that no other operation needing this permit can start
  // between the checks below and the end of the sweep. A busy permit refuses at once instead of
  // waiting.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit) {
    repair_rejected("vault_repair rejected: another vault.meta-lifecycle op in flight", "auth_permits",
                    "VaultBusyAuth");
    return kelo::err(repair_refusal(VaultRepairErrorKind::VaultBusyAuth));
  }
  if (env.state.slot_kind_active() != SlotKind::Empty) {
    repair_rejected("vault_repair rejected: slot non-Empty (active session = live vault)", "slot_check",
                    "VaultPresent");
    return kelo::err(repair_refusal(VaultRepairErrorKind::VaultPresent));
  }
  // Not knowing whether vault.meta is there refuses the repair: it could be
  // a live vault.
  const auto meta = env.io.exists(root / "vault.meta");
  if (!meta) {
    kelo::log::warn(kLogTarget, "vault_repair aborted: indeterminate vault.meta byte-presence (fail-closed)",
                    {{"stage", "meta_check"}, {"io_failure_kind", std::string(kelo_format::to_string(meta.error()))}});
    return kelo::err(VaultRepairError{VaultRepairErrorKind::Io, 0, meta.error()});
  }
  if (*meta) {
    repair_rejected("vault_repair rejected: vault.meta present (vault_delete's gated territory)", "meta_check",
                    "VaultPresent");
    return kelo::err(repair_refusal(VaultRepairErrorKind::VaultPresent));
  }
  // With an error_code the iterator does not throw. A root that is missing or cannot be opened
  // sets `ec` and gets the same answer as an empty one, NothingToRepair.
  std::error_code ec;
  const fs::directory_iterator first(root, ec);
  if (ec || first == fs::directory_iterator()) {
    repair_rejected("vault_repair rejected: slot Empty, no vault.meta, no residue", "residue_check",
                    "NothingToRepair");
    return kelo::err(repair_refusal(VaultRepairErrorKind::NothingToRepair));
  }
  auto swept = env.runtime.run_blocking([&] { return vault_sweep::sweep(root, true); });
  // An empty `swept` means that the job itself did not finish; entries that could not be deleted
  // are listed in its `failures` instead.
  if (!swept) {
    kelo::log::error(kLogTarget, "vault_repair spawn_blocking join failure",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "Io"}});
    return kelo::err(repair_refusal(VaultRepairErrorKind::Io));
  }
  // Runs before the failures are looked at, so the label is forgotten even when some entries
  // remain.
  vault_label::forget_label(env.io, keychain, root, paths::vault_id_from_root(root));
  // One failure is enough to make the answer an error: with 5 removed and 2 failures the caller
  // gets PartialDelete with 2, and the 5 is not reported.
  if (!swept->failures.empty()) {
    const auto failed = static_cast<std::uint64_t>(swept->failures.size());
    kelo::log::warn(kLogTarget, "vault_repair completed with partial-fail",
                    {{"event", "vault_repair_partial"}, {"remaining_count", failed}});
    return kelo::err(VaultRepairError{VaultRepairErrorKind::PartialDelete, failed, kelo_format::IoFailureKind::Other});
  }
  kelo::log::info(kLogTarget, "vault_repair complete", {{"event", "vault_repaired"}, {"removed", swept->removed}});
  return swept->removed;
}

RepairResult vault_repair(const CommandEnv& env) {
  const auto root = paths::current_vault_root_from_host(env.host);
  if (!root) return kelo::err(repair_refusal(VaultRepairErrorKind::Io));
  return vault_repair_with_dir(env, vault_label::platform_keychain(), *root);
}

}  // namespace kelo_core::plugins::vault_repair
